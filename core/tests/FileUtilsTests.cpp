#include <core/FileUtils.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include <testing/TestSupport.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include "FileUtilsForTest.hpp"

namespace core::file_utils {
namespace {

namespace stdfs = std::filesystem;
using core::testing::runAsUser;
using log::LogLevel;
using test_support::LogCapture;

void writeRaw(const stdfs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string readRaw(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::set<std::string> namesIn(const stdfs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// A directory that another account can reach: the per-test directory itself is private.
void openUp(const testing_support::TempDir& dir) {
  stdfs::permissions(dir.path(), stdfs::perms::owner_all | stdfs::perms::group_read |
                                     stdfs::perms::group_exec | stdfs::perms::others_read |
                                     stdfs::perms::others_exec);
}

TEST(IsDirectoryWriteable, WritableDirectoryLeavesNothing) {
  testing_support::TempDir dir;
  writeRaw(dir.path() / "keep", "k");
  EXPECT_TRUE(isDirectoryWriteable(FilePath(dir.str())));
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"keep"});
}

TEST(IsDirectoryWriteable, MissingDirectoryIsFalseAndNotCreated) {
  testing_support::TempDir dir;
  LogCapture capture;
  EXPECT_FALSE(isDirectoryWriteable(FilePath(dir.file("missing"))));
  EXPECT_TRUE(namesIn(dir.path()).empty());
  EXPECT_EQ(capture.count(LogLevel::ERROR, {dir.file("missing")}), 1u);
}

TEST(IsDirectoryWriteable, ReadOnlyDirectoryForAnotherUser) {
  // Root may write anywhere, so the refusal is seen only by an ordinary account.
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  testing_support::TempDir dir;
  openUp(dir);
  stdfs::path readOnly = dir.path() / "ro";
  stdfs::create_directory(readOnly);
  ::chmod(readOnly.c_str(), 0555);

  int code = runAsUser("vx-bob", [&] {
    LogCapture capture;
    if (isDirectoryWriteable(FilePath(readOnly.string())))
      return 1;
    return capture.count(LogLevel::ERROR, {readOnly.string()}) == 1 ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: answered writable, 2: the failed write was not logged";
  EXPECT_TRUE(namesIn(readOnly).empty());
}

TEST(UniqueChildPath, NamesAndFallback) {
  testing_support::TempDir dir;
  FilePath parent(dir.str());

  FilePath path = uniqueChildPath(parent, "p-", ".txt");
  EXPECT_EQ(path.getParent(), parent);
  EXPECT_TRUE(boost::regex_match(path.getFilename(), boost::regex("p-[0-9A-F]{8}\\.txt")))
      << path.getFilename();
  EXPECT_FALSE(path.exists());
  EXPECT_TRUE(boost::regex_match(uniqueChildPath(parent, "", "").getFilename(),
                                 boost::regex("[0-9A-F]{8}")));

  // Every short name taken: one unchecked long name after 100 tries.
  writeRaw(dir.path() / "p-0000BEEF.txt", "taken");
  int calls = 0;
  FilePath fallback = uniqueChildPathForTest(parent, "p-", ".txt", [&calls] {
    ++calls;
    return std::string("0000BEEF");
  });
  EXPECT_EQ(calls, 100);
  EXPECT_EQ(fallback.getParent(), parent);
  EXPECT_TRUE(boost::regex_match(fallback.getFilename(), boost::regex("p-[0-9a-f]{32}\\.txt")))
      << fallback.getFilename();

  // A free name on the third try is taken at once.
  calls = 0;
  FilePath third = uniqueChildPathForTest(parent, "p-", ".txt", [&calls] {
    return ++calls < 3 ? std::string("0000BEEF") : std::string("0000CAFE");
  });
  EXPECT_EQ(third.getFilename(), "p-0000CAFE.txt");
}

TEST(UniqueChildPath, NameLeavingTheParentGivesTheEmptyPath) {
  testing_support::TempDir dir;
  LogCapture capture;
  for (const char* prefix : {"../p-", "/tmp/p-"}) {
    FilePath path = uniqueChildPath(FilePath(dir.str()), prefix, ".txt");
    EXPECT_TRUE(path.isEmpty()) << prefix << " gave " << path.getPath();
  }
  EXPECT_GE(capture.count(LogLevel::ERROR, {}), 2u);
}

TEST(ReadTextFileViaStream, ByteExact) {
  testing_support::TempDir dir;
  std::string content("line\r\n\0\x01\xff end\n\n", 14);
  for (int i = 0; i < 70000; ++i)
    content += static_cast<char>(i % 256);
  writeRaw(dir.path() / "f", content);
  EXPECT_EQ(readTextFileViaStream(FilePath(dir.file("f"))), content);

  writeRaw(dir.path() / "empty", "");
  EXPECT_EQ(readTextFileViaStream(FilePath(dir.file("empty"))), "");
  EXPECT_EQ(readTextFileViaStream(FilePath(dir.file("missing"))), "");
  EXPECT_EQ(readTextFileViaStream(FilePath(dir.str())), "");
}

TEST(WriteTextFile, WritesAndReportsFailures) {
  testing_support::TempDir dir;
  FilePath file(dir.file("f"));
  std::string content("a\0b\r\n", 5);
  ASSERT_FALSE(writeTextFile(file, "longer text first"));
  ASSERT_FALSE(writeTextFile(file, content));
  EXPECT_EQ(readRaw(file.getPath()), content);

  Error error = writeTextFile(FilePath(dir.file("missing/f")), "x");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getProperty("path"), dir.file("missing/f"));

  // A device that refuses the bytes: the failure is no success.
  error = writeTextFile(FilePath("/dev/full"), "x");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EIO);
  EXPECT_EQ(error.getProperty("path"), "/dev/full");
}

class CopyDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.path() / "source";
    target_ = dir_.path() / "target";
    stdfs::create_directories(source_ / "sub" / "deeper");
    stdfs::create_directory(source_ / "empty");
    writeRaw(source_ / "a", "source a");
    writeRaw(source_ / "b", std::string("source\0b", 8));
    writeRaw(source_ / "sub" / "c", "source c");
    writeRaw(source_ / "sub" / "deeper" / "d", "source d");
  }

  Error copy() { return copyDirectory(FilePath(source_.string()), FilePath(target_.string())); }

  testing_support::TempDir dir_;
  stdfs::path source_;
  stdfs::path target_;
};

TEST_F(CopyDirectory, CopiesTheTree) {
  ASSERT_FALSE(copy());
  EXPECT_EQ(readRaw(target_ / "a"), "source a");
  EXPECT_EQ(readRaw(target_ / "b"), std::string("source\0b", 8));
  EXPECT_EQ(readRaw(target_ / "sub" / "c"), "source c");
  EXPECT_EQ(readRaw(target_ / "sub" / "deeper" / "d"), "source d");
  EXPECT_TRUE(stdfs::is_directory(target_ / "empty"));
}

TEST_F(CopyDirectory, KeepsFilesAlreadyInTheTarget) {
  stdfs::create_directories(target_ / "sub");
  writeRaw(target_ / "a", "target a");
  writeRaw(target_ / "sub" / "c", "target c");
  writeRaw(target_ / "own", "target own");
  LogCapture capture;
  ASSERT_FALSE(copy());
  EXPECT_EQ(readRaw(target_ / "a"), "target a");
  EXPECT_EQ(readRaw(target_ / "sub" / "c"), "target c");
  EXPECT_EQ(readRaw(target_ / "own"), "target own");
  EXPECT_EQ(readRaw(target_ / "b"), std::string("source\0b", 8));
  EXPECT_EQ(readRaw(target_ / "sub" / "deeper" / "d"), "source d");
  // Each kept file is a refused copy, logged.
  EXPECT_EQ(capture.count(LogLevel::ERROR, {(source_ / "a").string()}), 1u);
}

TEST_F(CopyDirectory, AnEntryThatCannotBeCopiedIsLoggedAndSkipped) {
  stdfs::create_symlink(dir_.path() / "nowhere", source_ / "dangling");
  LogCapture capture;
  ASSERT_FALSE(copy());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(target_ / "dangling")));
  EXPECT_EQ(readRaw(target_ / "sub" / "deeper" / "d"), "source d");
  EXPECT_EQ(capture.count(LogLevel::ERROR, {(source_ / "dangling").string()}), 1u);
}

TEST_F(CopyDirectory, UnreadableFileForAnotherUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  openUp(dir_);
  writeRaw(source_ / "secret", "secret");
  ::chmod((source_ / "secret").c_str(), 0);
  stdfs::create_directory(target_);
  struct passwd* bob = ::getpwnam("vx-bob");
  ASSERT_EQ(::chown(target_.c_str(), bob->pw_uid, bob->pw_gid), 0);

  int code = runAsUser("vx-bob", [&] {
    LogCapture capture;
    if (copy())
      return 1;
    return capture.count(LogLevel::ERROR, {(source_ / "secret").string()}) == 1 ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: the copy failed, 2: the unreadable file was not logged";
  EXPECT_FALSE(stdfs::exists(target_ / "secret"));
  EXPECT_EQ(readRaw(target_ / "a"), "source a");
  EXPECT_EQ(readRaw(target_ / "sub" / "deeper" / "d"), "source d");
}

TEST_F(CopyDirectory, Failures) {
  Error error = copyDirectory(FilePath(dir_.file("missing")), FilePath(target_.string()));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getProperty("path"), dir_.file("missing"));

  // The target cannot be made below a regular file.
  error = copyDirectory(FilePath(source_.string()), FilePath((source_ / "a" / "t").string()));
  ASSERT_TRUE(error);
}

}  // namespace
}  // namespace core::file_utils
