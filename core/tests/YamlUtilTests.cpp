/*
 * Checks finding and extracting a "---" delimited header, from text in memory and from files. Each
 * text case runs through both functions, because an empty header alone cannot tell an empty block
 * from no block.
 */
#include <core/YamlUtil.hpp>

#include <string>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <testing/LogCapture.hpp>

using core::FilePath;
using core::log::LogLevel;

TEST(YamlUtil, HeaderCases) {
  struct Case {
    const char* name;
    std::string text;
    bool has;
    std::string header;
  };
  // The closing dashes count wherever they stand in a line, provided the line or text ends after
  // them. So "title: x---" yields "title: x", "----" leaves one dash in the header, and "--- b"
  // closes nothing.
  const Case cases[] = {
      {"plain", "---\ntitle: x\n---\n", true, "title: x\n"},
      {"blank lines and spaces before", "\n  \n  ---\ntitle: x\n---\nbody", true, "title: x\n"},
      {"after ordinary text", "intro\n---\ntitle: x\n---\n", true, "title: x\n"},
      {"closing dashes not at line start", "---\ntitle: x---\n", true, "title: x"},
      {"dashes with a word do not close", "---\na: 1\n--- b\nc: 2\n---\n", true,
       "a: 1\n--- b\nc: 2\n"},
      {"four closing dashes", "---\ntitle: x\n----\n", true, "title: x\n-"},
      {"word before the opening dashes", "word ---\ntitle: x\n", false, ""},
      {"empty block", "---\n---\n", true, ""},
      {"only an opening line", "---\ntitle: x\n", false, ""},
      {"windows line ends", "---\r\ntitle: x\r\n---\r\n", true, "title: x\r\n"},
      {"closing at the end of the text", "---\ntitle: x\n---", true, "title: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.has, core::yaml::hasYamlHeader(c.text));
    EXPECT_EQ(c.header, core::yaml::extractYamlHeader(c.text));
  }
}

TEST(YamlUtil, FileForms) {
  testing_support::TempDir dir;
  std::string path = dir.file("index.Rmd");
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("---\r\nsite: x\r\n---\r\n", f);
    std::fclose(f);
  }
  EXPECT_TRUE(core::yaml::hasYamlHeader(FilePath(path)));
  // Windows line ends survive reading from a file.
  EXPECT_EQ("site: x\r\n", core::yaml::extractYamlHeader(FilePath(path)));

  FilePath missing(dir.file("missing.Rmd"));
  test_support::LogCapture capture;
  // One capture serves both calls, so the check that nothing was logged must come before
  // extractYamlHeader(), which does log the missing file.
  EXPECT_FALSE(core::yaml::hasYamlHeader(missing));
  EXPECT_FALSE(capture.contains(LogLevel::ERROR, "missing.Rmd"));
  EXPECT_EQ("", core::yaml::extractYamlHeader(missing));
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "missing.Rmd"));
}
