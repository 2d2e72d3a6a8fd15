// Last-known-good copies of the profile files on a real file system.

#include <plugin_sdk/LastKnownGood.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

using testing_support::readFile;

// The existing copy is longer than the new text, so writing over it in place without cutting it
// would leave a tail and fail the exact comparison. A false return is an empty error, which means
// success.
TEST(LastKnownGood, CopiesReplaceOlderOnes) {
  testing_support::TempDir dir;
  std::ofstream(dir.file("profiles.conf")) << "[p]\ncpus=2\n";
  std::ofstream(dir.file(".profiles.conf.active")) << "old and longer content\n";
  std::ofstream(dir.file("resources.conf")) << "[r]\n";

  EXPECT_FALSE(writeLastKnownGoodFilesCopy(dir.file("resources.conf"), dir.file("profiles.conf")));
  EXPECT_EQ(readFile(dir.file(".profiles.conf.active")), "[p]\ncpus=2\n");
  EXPECT_EQ(readFile(dir.file(".resources.conf.active")), "[r]\n");
  // Nothing else is left behind in the directory.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++entries;
  // Two sources and two copies: one copy took the place of the old one and the other is new. A
  // fifth entry would be a leftover, such as a temporary file.
  EXPECT_EQ(entries, 4);
}

TEST(LastKnownGood, RelativePathCopiesBesideIt) {
  testing_support::TempDir dir;
  std::ofstream(dir.file("profiles.conf")) << "x=1\n";
  // The working directory belongs to the whole process, so it is changed in a child and the other
  // tests keep theirs. The exit code tells the outcomes apart: 1 for a failed chdir, 2 for a
  // failed copy, 0 for success.
  const int status = core::testing::runInChild([&](int) {
                       if (::chdir(dir.str().c_str()) != 0)
                         return 1;
                       return writeLastKnownGoodFileCopy("profiles.conf") ? 2 : 0;
                     }).exitCode;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(dir.file(".profiles.conf.active")), "x=1\n");
}

TEST(LastKnownGood, MissingSourcesAreNoError) {
  testing_support::TempDir dir;
  // Absent sources count as success, and no empty copy may appear in their place.
  EXPECT_FALSE(writeLastKnownGoodFilesCopy(dir.file("a.conf"), dir.file("b.conf")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The copies' directory is not writable: the copy reports both files in one error; the form
// for a load whose profiles are in force logs one WARNING naming both copies and why instead,
// and fails nothing.
TEST(LastKnownGood, UnwritableDirectoryReportsBothFiles) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  testing_support::TempDir dir;
  // With root as the owner, mode 0755 lets vx-bob search the directory but not create entries in
  // it, so it is the creation of the copies that fails.
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
  std::ofstream(dir.file("resources.conf")) << "[r]\n";
  std::ofstream(dir.file("profiles.conf")) << "[p]\n";
  const std::string resourcesCopy = dir.file(".resources.conf.active");
  const std::string profilesCopy = dir.file(".profiles.conf.active");

  // The outcome comes back as a status, so each check returns its own number: 1 means there was no
  // error at all, 2 to 5 name the check that failed.
  const int status = core::testing::runAsUser("vx-bob", [&] {
    core::Error error =
        writeLastKnownGoodFilesCopy(dir.file("resources.conf"), dir.file("profiles.conf"));
    if (!error)
      return 1;
    if (error.getCode() != EINVAL || error.getProperty("errorType") != "Save")
      return 2;
    const std::string text = error.getProperty("description");
    const std::string first = "Error writing backup of resource profiles (" + resourcesCopy + "): ";
    const std::string second = "Error writing backup of user profiles (" + profilesCopy + "): ";
    const std::size_t newline = text.find('\n');
    // One description holds two lines: the resource message has to start at position 0, the user
    // profile message right after the first line break, and the whole text has to end in a line
    // break.
    if (text.rfind(first, 0) != 0 || newline == std::string::npos ||
        text.compare(newline + 1, second.size(), second) != 0 || text.back() != '\n')
      return 3;

    test_support::LogCapture log;
    keepLastKnownGoodFilesCopy(dir.file("resources.conf"), dir.file("profiles.conf"));
    const std::vector<std::string> parts{"could not be kept", "(" + resourcesCopy + ")",
                                         "(" + profilesCopy + ")", "Permission denied"};
    if (log.count(core::log::LogLevel::WARNING, parts) != 1)
      return 4;
    return log.count(core::log::LogLevel::ERROR, {"backup"}) == 0 ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(resourcesCopy));

  // Written, nothing is logged.
  test_support::LogCapture log;
  // Root is not held back by the mode bits, so the same call now writes the copies and has no
  // reason to warn.
  keepLastKnownGoodFilesCopy(dir.file("resources.conf"), dir.file("profiles.conf"));
  EXPECT_EQ(log.count(core::log::LogLevel::WARNING, {"could not be kept"}), 0u);
  EXPECT_EQ(readFile(profilesCopy), "[p]\n");
}

}  // namespace
}  // namespace job_launcher::impls
