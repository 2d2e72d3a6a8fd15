#include <core/system/Container.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>
#include "HostFixture.hpp"

using core::log::LogLevel;

namespace {

struct ContainerCase {
  const char* name;
  std::vector<std::string> files;        // created under the fixture root
  std::vector<std::string> directories;  // likewise
  std::optional<std::string> kubernetes;
  std::optional<std::string> apptainer;
  bool expected;
  std::vector<std::string> debugLines;  // "{root}" stands for the fixture root
};

std::vector<std::string> containerLines(const test_support::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& [level, text] : capture.lines()) {
    if (text.find("Detected container environment") != std::string::npos) {
      EXPECT_EQ(level, LogLevel::DEBUG) << text;
      lines.push_back(text);
    }
  }
  return lines;
}

}  // namespace

TEST(ContainerTest, MarkersDecideAndEachHitIsLoggedInOrder) {
  const std::string kFile = "Detected container environment using file: ";
  const std::string kVariable = "Detected container environment using environment variable: ";
  const std::vector<ContainerCase> cases = {
      {"no marker", {}, {}, std::nullopt, std::nullopt, false, {}},
      {"empty kubernetes variable", {}, {}, std::string(), std::nullopt, false, {}},
      {"kubernetes variable",
       {},
       {},
       std::string("10.96.0.1"),
       std::nullopt,
       true,
       {kVariable + "KUBERNETES_SERVICE_HOST"}},
      {"dockerenv and apptainer",
       {".dockerenv"},
       {},
       std::nullopt,
       std::string("1"),
       true,
       {kFile + "{root}/.dockerenv", kVariable + "APPTAINER_CONTAINER"}},
      {"singularity directory",
       {},
       {".singularity.d"},
       std::nullopt,
       std::nullopt,
       true,
       {kFile + "{root}/.singularity.d"}},
      {"containerenv and both variables",
       {"run/.containerenv"},
       {},
       std::string("h"),
       std::string("1"),
       true,
       {kFile + "{root}/run/.containerenv", kVariable + "KUBERNETES_SERVICE_HOST",
        kVariable + "APPTAINER_CONTAINER"}},
  };

  for (const ContainerCase& row : cases) {
    SCOPED_TRACE(row.name);
    test_support::HostTree tree;
    tree.mkdir("root");
    for (const std::string& file : row.files)
      tree.write("root/" + file, "");
    for (const std::string& directory : row.directories)
      tree.mkdir("root/" + directory);
    test_support::ScopedEnv kubernetes("KUBERNETES_SERVICE_HOST", row.kubernetes);
    test_support::ScopedEnv apptainer("APPTAINER_CONTAINER", row.apptainer);

    test_support::LogCapture capture;
    const std::string root = tree.path("root");
    EXPECT_EQ(core::system::container::detail::isRunningInContainer(core::FilePath(root)),
              row.expected);

    std::vector<std::string> lines = containerLines(capture);
    ASSERT_EQ(lines.size(), row.debugLines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string expected = row.debugLines[i];
      const std::size_t at = expected.find("{root}");
      if (at != std::string::npos)
        expected.replace(at, 6, root);
      EXPECT_NE(lines[i].find(expected), std::string::npos) << lines[i];
    }
    if (!row.expected) {
      EXPECT_TRUE(capture.empty());
    }
  }
}

TEST(ContainerTest, HostAnswerNamesTheHostMarkers) {
  test_support::ScopedEnv kubernetes("KUBERNETES_SERVICE_HOST", std::nullopt);
  test_support::ScopedEnv apptainer("APPTAINER_CONTAINER", std::nullopt);
  test_support::LogCapture capture;
  const bool expected = core::FilePath::exists("/.dockerenv") ||
                        core::FilePath::exists("/run/.containerenv") ||
                        core::FilePath::exists("/.singularity.d");
  EXPECT_EQ(core::system::container::isRunningInContainer(), expected);
  if (core::FilePath::exists("/.dockerenv")) {
    EXPECT_TRUE(capture.contains(LogLevel::DEBUG,
                                 "Detected container environment using file: /.dockerenv"));
  }
}
