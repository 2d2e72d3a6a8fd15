#include <core/system/FileScanner.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <shared_core/FilePath.hpp>
#include <testing/TestSupport.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>

namespace core::system {
namespace {

namespace fs = std::filesystem;
using Tree = tree<FileInfo>;

void writeFile(const fs::path& path, const std::string& text, std::time_t mtime) {
  std::ofstream(path) << text;
  struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(path.c_str(), times);
}

// A directory with files, a hidden file, a subdirectory two levels deep and a symbolic link
// to that subdirectory.
class FileScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    writeFile(root_ / "b", "bbbbb", 1000);
    writeFile(root_ / "a", "aa", 2000);
    writeFile(root_ / "B", "", 3000);
    writeFile(root_ / ".hidden", "h", 4000);
    fs::create_directories(root_ / "sub" / "deeper");
    writeFile(root_ / "sub" / "x", "x", 5000);
    writeFile(root_ / "sub" / "deeper" / "y", "y", 6000);
    fs::create_directory_symlink(root_ / "sub", root_ / "link");
  }

  std::string rel(const FileInfo& info) const {
    return fs::path(info.absolutePath()).lexically_relative(root_).string();
  }

  // "name(children)" for every node below the root, by path relative to the root.
  std::string describe(const Tree::iterator_base& node) const {
    std::string text;
    for (auto child = Tree::begin(node); child != Tree::end(node); ++child) {
      text += text.empty() ? "" : " ";
      text += rel(*child);
      if (child.number_of_children() > 0)
        text += "(" + describe(child) + ")";
    }
    return text;
  }

  Tree rootTree() const { return Tree(FileInfo(root_.string(), true)); }

  testing_support::TempDir dir_;
  fs::path root_;
};

TEST_F(FileScannerTest, ChildrenInByteOrderWithTheirRecords) {
  Tree t = rootTree();
  ASSERT_FALSE(scanFiles(t.begin(), FileScannerOptions(), &t));
  EXPECT_EQ(describe(t.begin()), ".hidden B a b link sub");

  struct Expected {
    std::string name;
    bool directory;
    std::uint64_t size;
    std::time_t time;
    bool symlink;
  };
  const Expected expected[] = {{".hidden", false, 1, 4000, false}, {"B", false, 0, 3000, false},
                               {"a", false, 2, 2000, false},       {"b", false, 5, 1000, false},
                               {"link", false, 0, 0, true},        {"sub", true, 0, 0, false}};
  auto child = Tree::begin(t.begin());
  for (const Expected& e : expected) {
    ASSERT_NE(child, Tree::end(t.begin()));
    EXPECT_EQ(child->absolutePath(), (root_ / e.name).string());
    EXPECT_EQ(child->isDirectory(), e.directory) << e.name;
    EXPECT_EQ(child->isSymlink(), e.symlink) << e.name;
    if (!e.symlink) {
      EXPECT_EQ(child->size(), e.size) << e.name;
      EXPECT_EQ(child->lastWriteTime(), e.time) << e.name;
    }
    ++child;
  }
}

TEST_F(FileScannerTest, RecursiveScanDoesNotFollowLinks) {
  Tree t = rootTree();
  FileScannerOptions options;
  options.recursive = true;
  options.yield = true;
  ASSERT_FALSE(scanFiles(t.begin(), options, &t));
  EXPECT_EQ(describe(t.begin()), ".hidden B a b link sub(sub/deeper(sub/deeper/y) sub/x)");
}

TEST_F(FileScannerTest, FilterDropsEntriesWithTheirSubtrees) {
  Tree t = rootTree();
  FileScannerOptions options;
  options.recursive = true;
  options.filter = [this](const FileInfo& info) {
    return isVisibleFile(info) && rel(info) != "sub" && rel(info) != "b";
  };
  ASSERT_FALSE(scanFiles(t.begin(), options, &t));
  EXPECT_EQ(describe(t.begin()), "B a link");
}

TEST_F(FileScannerTest, RescanReplacesTheChildren) {
  Tree t = rootTree();
  FileScannerOptions options;
  options.recursive = true;
  ASSERT_FALSE(scanFiles(t.begin(), options, &t));
  fs::remove(root_ / "a");
  fs::remove_all(root_ / "sub" / "deeper");
  writeFile(root_ / "c", "c", 1);
  ASSERT_FALSE(scanFiles(t.begin(), options, &t));
  EXPECT_EQ(describe(t.begin()), ".hidden B b c link sub(sub/x)");
}

TEST_F(FileScannerTest, HookErrorsEndTheirDirectoryOnly) {
  test_support::LogCapture log;
  Tree t = rootTree();
  FileScannerOptions options;
  options.recursive = true;
  options.onBeforeScanDir = [this](const FileInfo& info) -> Error {
    if (rel(info) == "sub")
      return systemError(EPERM, ERROR_LOCATION);
    return Success();
  };
  ASSERT_FALSE(scanFiles(t.begin(), options, &t));
  EXPECT_EQ(describe(t.begin()), ".hidden B a b link sub");
  EXPECT_TRUE(log.contains(core::log::LogLevel::ERROR, "Operation not permitted"));

  // At the start directory the hook's error is returned and nothing is added.
  options.onBeforeScanDir = [](const FileInfo&) -> Error {
    return systemError(EPERM, ERROR_LOCATION);
  };
  EXPECT_EQ(scanFiles(t.begin(), options, &t).getCode(), EPERM);
  EXPECT_EQ(t.begin().number_of_children(), 0u);
}

TEST_F(FileScannerTest, MissingDirectoryIsAnErrorWithItsPath) {
  const std::string missing = (root_ / "missing").string();
  Tree t(FileInfo(missing, true));
  Error error = scanFiles(t.begin(), FileScannerOptions(), &t);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("path"), missing);
}

TEST_F(FileScannerTest, UnreadableSubdirectoryStaysChildless) {
  const struct passwd* bob = nullptr;
  if (testing_support::isRoot()) {
    VX_REQUIRE_ACCOUNT("vx-bob");
    bob = ::getpwnam("vx-bob");
  }
  fs::create_directory(root_ / "locked");
  writeFile(root_ / "locked" / "secret", "s", 1);
  fs::create_directory(root_ / "open");
  writeFile(root_ / "open" / "seen", "s", 1);
  ::chmod(root_.c_str(), 0755);
  ::chmod((root_ / "locked").c_str(), 0311);  // may be entered, not listed

  auto result = core::testing::runInChild([&](int out) {
    if (bob != nullptr &&
        (::setgroups(0, nullptr) < 0 || ::setgid(bob->pw_gid) < 0 || ::setuid(bob->pw_uid) < 0))
      return 1;
    Tree t = rootTree();
    FileScannerOptions options;
    options.recursive = true;
    if (scanFiles(t.begin(), options, &t))
      return 2;
    core::testing::writeText(out, describe(t.begin()));
    return 0;
  });
  ::chmod((root_ / "locked").c_str(), 0755);
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output,
            ".hidden B a b link locked open(open/seen) sub(sub/deeper(sub/deeper/y) sub/x)");
}

TEST_F(FileScannerTest, PendingInterruptionEndsTheScan) {
  Tree t = rootTree();
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  Error result;
  // A future's wait is no interruption point, so the request stays pending for the scan.
  boost::thread scanner([&]() {
    started.wait();
    result = scanFiles(t.begin(), FileScannerOptions(), &t);
  });
  scanner.interrupt();
  go.set_value();
  scanner.join();
  EXPECT_EQ(result.getCode(), EINTR);
  EXPECT_TRUE(result.isExpected());
  EXPECT_EQ(t.begin().number_of_children(), 0u);
}

TEST(FileScanner, HiddenNames) {
  struct Case {
    const char* path;
    bool hidden;
  };
  const Case cases[] = {{"/home/u/.profile", true},
                        {"/home/u/profile", false},
                        {"/", false},
                        {"", false},
                        {".x", true},
                        {"/a/b.c", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isHiddenFile(FilePath(c.path)), c.hidden) << c.path;
    EXPECT_EQ(isHiddenFile(FileInfo(c.path, false)), c.hidden) << c.path;
    EXPECT_EQ(isVisibleFile(FileInfo(c.path, false)), !c.hidden) << c.path;
  }
}

}  // namespace
}  // namespace core::system
