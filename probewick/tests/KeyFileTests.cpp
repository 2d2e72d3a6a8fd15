#include <probewick/cmd/KeyFile.hpp>

#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ScopedEnv.hpp>
#include <testing/TestSupport.hpp>

#include "ToolRun.hpp"

namespace probewick::cmd {
namespace {

using testing_support::ScopedEnvVar;

TEST(SystemKeyFilePaths, TakesTheConfigurationDirectoryOrTheXdgListThenTheSystemPlaces) {
  struct Row {
    const char* name;
    const char* configDir;
    const char* xdgDirs;
    std::vector<std::string> expected;
  };
  const std::string etc = "/etc/vexmoor/k";
  const std::string lib = "/var/lib/vexmoor-server/k";
  const std::vector<Row> rows = {
      {"neither", nullptr, nullptr, {etc, lib}},
      {"both empty", "", "", {etc, lib}},
      {"the configuration directory", "/opt/conf/", "/x", {"/opt/conf/vexmoor/k", etc, lib}},
      {"the XDG list", nullptr, "/a:/b//c", {"/a/vexmoor/k", "/b/c/vexmoor/k", etc, lib}},
      {"an empty XDG entry is relative",
       "",
       "/a::/b",
       {"/a/vexmoor/k", "vexmoor/k", "/b/vexmoor/k", etc, lib}},
      {"a relative configuration directory", "./conf/../c", nullptr, {"c/vexmoor/k", etc, lib}},
  };
  for (const Row& row : rows) {
    ScopedEnvVar configDir("VEXMOOR_CONFIG_DIR", row.configDir);
    ScopedEnvVar xdgDirs("XDG_CONFIG_DIRS", row.xdgDirs);
    EXPECT_EQ(row.expected, systemKeyFilePaths("k")) << row.name;
  }
}

TEST(CheckKeyFileAccess, TheFirstExistingCandidateDecides) {
  testing_support::TempDir dir;
  const std::string missing = dir.file("missing");
  const std::string first = dir.file("first");
  const std::string second = dir.file("second");
  probewick_test::writeText(first, "key");
  probewick_test::writeText(second, "key");
  const std::string user = testing_support::currentUserName();

  struct Row {
    const char* name;
    std::vector<std::string> candidates;
    // What the access test answers per path: an error number, or -1 for "readable" and -2 for
    // "not readable".
    std::map<std::string, int> answers;
    std::string expected;  // empty: the check passes
  };
  const std::vector<Row> rows = {
      {"no candidate exists", {missing}, {}, ""},
      {"readable", {first}, {{first, -1}}, ""},
      {"not readable", {first}, {{first, -2}}, user + " does not have permission to read " + first},
      {"refused with EPERM",
       {first},
       {{first, EPERM}},
       user + " does not have permission to read " + first},
      {"another failure of the test passes", {first}, {{first, EIO}}, ""},
      {"a missing first candidate is skipped",
       {missing, first},
       {{first, -2}},
       user + " does not have permission to read " + first},
      {"a later candidate is not looked at", {first, second}, {{first, -1}, {second, -2}}, ""},
  };
  for (const Row& row : rows) {
    std::vector<std::string> asked;
    const core::Error error = checkKeyFileAccess(
        row.candidates, [&](const std::string& path, bool& readable) -> core::Error {
          asked.push_back(path);
          const int answer = row.answers.at(path);
          if (answer >= 0)
            return core::systemError(answer, ERROR_LOCATION);
          readable = answer == -1;
          return core::Success();
        });
    if (row.expected.empty())
      EXPECT_FALSE(error) << row.name;
    else
      EXPECT_EQ(row.expected, error.getMessage()) << row.name;
    EXPECT_LE(asked.size(), 1u) << row.name;
  }
}

}  // namespace
}  // namespace probewick::cmd
