#include <core/Settings.hpp>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>

using core::FilePath;
using core::Settings;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every write replaces the file through a rename, so an unchanged inode means no write.
bool sameInode(const std::string& path, ino_t inode) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_ino == inode;
}

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

}  // namespace

TEST(Settings, WritesSortedEscapedLinesThatReadBack) {
  testing_support::TempDir dir;
  std::string path = dir.file("settings");
  Settings settings;
  ASSERT_FALSE(settings.initialize(FilePath(path)));
  settings.set("zeta", std::string("last"));
  settings.set("alpha", std::string("say \"hi\"\\ \nnext"));
  settings.set("count", 3);
  settings.set("ratio", 2.5);
  settings.set("flag", true);
  EXPECT_EQ(
      "alpha=\"say \\\"hi\\\"\\\\ \\nnext\"\ncount=\"3\"\nflag=\"1\"\nratio=\"2.500000\"\n"
      "zeta=\"last\"\n",
      readFile(path));

  Settings reread;
  ASSERT_FALSE(reread.initialize(FilePath(path)));
  EXPECT_EQ("say \"hi\"\\ \nnext", reread.get("alpha"));
  EXPECT_EQ(3, reread.get("count", 0));
  EXPECT_DOUBLE_EQ(2.5, reread.get("ratio", 0.0));
  EXPECT_TRUE(reread.get("flag", false));
  std::string order;
  reread.forEach([&order](const std::string& name, const std::string&) { order += name + ","; });
  EXPECT_EQ("alpha,count,flag,ratio,zeta,", order);
}

TEST(Settings, ReadsHandWrittenLines) {
  testing_support::TempDir dir;
  std::string path = dir.file("settings");
  std::ofstream(path) << "name = value\n\nno equals sign\ndup=\"first\"\ndup=\"second\"\n";
  Settings settings;
  ASSERT_FALSE(settings.initialize(FilePath(path)));
  EXPECT_EQ("value", settings.get("name"));
  EXPECT_EQ("first", settings.get("dup"));
  EXPECT_FALSE(settings.contains("no equals sign"));
  EXPECT_EQ("fallback", settings.get("missing", "fallback"));

  // A missing file is no error; an unreadable path is, and names the file.
  Settings empty;
  EXPECT_FALSE(empty.initialize(FilePath(dir.file("absent"))));
  core::Error error = empty.initialize(FilePath(dir.str()));
  ASSERT_TRUE(error);
  EXPECT_EQ(dir.str(), error.getProperty("settings-file"));
}

TEST(Settings, WritesOnlyRealChanges) {
  testing_support::TempDir dir;
  std::string path = dir.file("settings");
  Settings settings;
  ASSERT_FALSE(settings.initialize(FilePath(path)));
  settings.set("a", std::string("1"));
  ino_t written = inodeOf(path);

  settings.set("a", std::string("1"));  // equal value
  settings.set("b", std::string());     // new empty value
  EXPECT_TRUE(sameInode(path, written));
  EXPECT_TRUE(settings.contains("b"));

  settings.beginUpdate();
  settings.set("a", std::string("2"));
  settings.set("c", std::string("3"));
  settings.set("d", std::string("4"));
  EXPECT_TRUE(sameInode(path, written));
  EXPECT_EQ("a=\"1\"\n", readFile(path));
  settings.endUpdate();
  EXPECT_EQ("a=\"2\"\nb=\"\"\nc=\"3\"\nd=\"4\"\n", readFile(path));
  written = inodeOf(path);

  settings.beginUpdate();
  settings.set("a", std::string("2"));
  settings.endUpdate();
  EXPECT_TRUE(sameInode(path, written));

  // Destroying an object inside a batch loses its unwritten changes.
  {
    Settings batch;
    ASSERT_FALSE(batch.initialize(FilePath(path)));
    batch.beginUpdate();
    batch.set("a", std::string("lost"));
  }
  EXPECT_EQ("a=\"2\"\nb=\"\"\nc=\"3\"\nd=\"4\"\n", readFile(path));
}

TEST(Settings, FailedWriteKeepsTheOldFileAndReportsTheError) {
  testing_support::TempDir dir;
  std::string path = dir.file("settings");
  {
    Settings settings;
    ASSERT_FALSE(settings.initialize(FilePath(path)));
    settings.set("a", std::string("old"));
  }
  ASSERT_EQ("a=\"old\"\n", readFile(path));

  // A file-size limit makes the write of the new content fail part-way, as a full disk
  // would; it is set in a child so the test program keeps its own limits.
  core::testing::ChildResult result = core::testing::runInChild([&path](int out) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4, 4
    };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return 2;
    Settings settings;
    if (settings.initialize(FilePath(path)))
      return 3;
    test_support::LogCapture capture;
    settings.set("a", std::string("a much longer new value"));
    if (!capture.contains(core::log::LogLevel::ERROR, "settings"))
      return 4;
    core::Error error = settings.writeSettings();
    if (!error)
      return 5;
    core::testing::writeText(out, error.getProperty("settings-file") + "|" + settings.get("a"));
    return 0;
  });
  ASSERT_EQ(0, result.exitCode) << result.output;
  EXPECT_EQ(path + "|a much longer new value", result.output);
  EXPECT_EQ("a=\"old\"\n", readFile(path));
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(1u, entries) << "the temporary file was left behind";
}

TEST(Settings, BooleanTexts) {
  testing_support::TempDir dir;
  Settings settings;
  ASSERT_FALSE(settings.initialize(FilePath(dir.file("settings"))));
  struct Case {
    const char* text;
    bool withFalseDefault;
    bool withTrueDefault;
  };
  const Case cases[] = {
      {"1", true, true},    {"+1", true, true},     {"001", true, true},   {"0", false, false},
      {"-0", false, false}, {"+000", false, false}, {"true", false, true}, {"-1", false, true},
      {"11", false, true},  {"", false, true},      {"+", false, true},    {"1 ", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    settings.set("v", std::string(c.text));
    EXPECT_EQ(c.withFalseDefault, settings.get("v", false));
    EXPECT_EQ(c.withTrueDefault, settings.get("v", true));
  }
  settings.set("n", std::string("abc"));
  EXPECT_EQ(7, settings.get("n", 7));
  EXPECT_DOUBLE_EQ(1.5, settings.get("n", 1.5));
}
