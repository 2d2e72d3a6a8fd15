// Directory walks, recursive sizes and copies, moves (also across file systems) and changes
// of owner.

#include <shared_core/FilePath.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/system/User.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>

#include "FilePathTestSupport.hpp"

namespace core {
namespace {

namespace stdfs = std::filesystem;
using core::test::ChildReport;
using core::test::runInChild;
using testing_support::TempDir;

// Parent directories are made first because an ofstream does not create them. The content is just
// `bytes` times 'x', so a test can tell which file it reads back by length: 3 bytes read as "xxx".
// An existing file is truncated.
void writeFile(const stdfs::path& path, std::size_t bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
}

// A file that cannot be opened reads as empty text, so a missing copy shows up as a failed
// comparison and not as an exception.
std::string readFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat describes a link itself and not what it points to, which the ownership tests rely on to
// tell the two apart. The struct starts zeroed, so its fields are defined even if the call fails.
struct stat lstatOf(const stdfs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

// ---- listing and walking ------------------------------------------------------------------

TEST(FilePathWalk, GetChildren) {
  TempDir dir;
  writeFile(dir.path() / "full" / "one", 1);
  writeFile(dir.path() / "full" / "two", 1);
  stdfs::create_directory(dir.path() / "empty");
  writeFile(dir.path() / "file", 1);

  // The entry already in the vector must survive, which shows that getChildren appends. A caller
  // that reuses a vector has to clear it first, as done below.
  std::vector<FilePath> children{FilePath("/kept")};
  ASSERT_FALSE(FilePath(dir.file("full")).getChildren(children));
  std::vector<std::string> names;
  for (const FilePath& child : children)
    names.push_back(child.getPath());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"/kept", dir.file("full/one"), dir.file("full/two")}));

  children.clear();
  EXPECT_FALSE(FilePath(dir.file("empty")).getChildren(children));
  EXPECT_TRUE(children.empty());

  Error missing = FilePath(dir.file("missing")).getChildren(children);
  EXPECT_EQ(missing.getCode(), ENOENT);
  EXPECT_EQ(missing.getProperty("path"), dir.file("missing"));

  Error notDirectory = FilePath(dir.file("file")).getChildren(children);
  EXPECT_EQ(notDirectory.getCode(), ENOTDIR);
  EXPECT_EQ(notDirectory.getProperty("path"), dir.file("file"));
}

TEST(FilePathWalk, DepthsAndStopping) {
  TempDir dir;
  writeFile(dir.path() / "a" / "b", 1);
  writeFile(dir.path() / "c", 1);

  // Keyed by relative path, so the order of the walk does not matter. Direct children have depth
  // 0, and "a/b" has depth 1.
  std::map<std::string, int> depths;
  Error error = FilePath(dir.str()).getChildrenRecursive([&](int depth, const FilePath& child) {
    depths[child.getRelativePath(FilePath(dir.str()))] = depth;
    return true;
  });
  ASSERT_FALSE(error);
  EXPECT_EQ(depths, (std::map<std::string, int>{{"a", 0}, {"a/b", 1}, {"c", 0}}));

  // Returning false ends the whole walk, not just the current branch: with three entries in the
  // tree the callback still runs only once.
  int calls = 0;
  error = FilePath(dir.str()).getChildrenRecursive([&](int, const FilePath&) {
    ++calls;
    return false;
  });
  EXPECT_FALSE(error) << "a stopped walk is a success";
  EXPECT_EQ(calls, 1);

  error =
      FilePath(dir.file("missing")).getChildrenRecursive([](int, const FilePath&) { return true; });
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("path"), dir.file("missing"));
}

// Mode bits do not hold root back, so the unreadable directory only has an effect once the child
// has switched to vx-bob.
TEST(FilePathWalk, UnreadableSubdirectoryEndsTheWalkWithTheRootPath) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  TempDir dir;
  // The directory was made by root. Without this vx-bob could not create the tree inside it.
  stdfs::permissions(dir.path(), stdfs::perms::all);
  system::User bob;
  ASSERT_FALSE(system::User::getUserByName("vx-bob", &bob));
  // Failures come back as text because a gtest expectation inside the forked child would be
  // recorded only in the child's copy of memory. The child leaves through _exit, so destructors of
  // this test's own objects, such as `dir`, run only in the parent.
  std::string failures = runInChild(
      [&] {
        ChildReport report;
        stdfs::create_directories(dir.path() / "tree" / "closed");
        writeFile(dir.path() / "tree" / "closed" / "inside", 1);
        // This has to come after the file is written, since from here on vx-bob cannot enter the
        // directory either.
        stdfs::permissions(dir.path() / "tree" / "closed", stdfs::perms::none);
        std::vector<std::string> seen;
        Error error =
            FilePath(dir.file("tree")).getChildrenRecursive([&](int, const FilePath& child) {
              seen.push_back(child.getPath());
              return true;
            });
        report.expect(error.getCode() == EACCES, "walk gave " + error.asString());
        // The error names the directory the walk started from, not the closed one that stopped it.
        // The closed directory can be learned only from the last entry handed to the callback,
        // because an entry is handed over before it is entered.
        report.expect(error.getProperty("path") == dir.file("tree"), "wrong path property");
        report.expect(seen == std::vector<std::string>{dir.file("tree/closed")},
                      "the entry before the failure was not handed over");

        // A change of owner over the same tree answers for the changes it tried (each bob's
        // own to make) and logs the walk that stopped.
        test_support::LogCapture log;
        error = FilePath(dir.file("tree")).changeOwnership(bob, true);
        report.expect(!error, "changeOwnership gave " + error.asString());
        report.expect(log.count(log::LogLevel::ERROR, {dir.file("tree")}) == 1,
                      "the cut-short walk was not logged: " + log.text());
        stdfs::permissions(dir.path() / "tree" / "closed", stdfs::perms::owner_all);
        return report.text();
      },
      "vx-bob");
  EXPECT_EQ(failures, "");
}

TEST(FilePathWalk, SizeRecursive) {
  TempDir dir;
  writeFile(dir.path() / "tree" / "ten", 10);
  writeFile(dir.path() / "tree" / "deeper" / "deepest" / "twenty", 20);
  // The link points at a directory that is already in the tree. If it were followed, the 20 bytes
  // would count twice and the total would be 50 instead of 30.
  stdfs::create_directory_symlink(dir.path() / "tree" / "deeper", dir.path() / "tree" / "loop");

  EXPECT_EQ(FilePath(dir.file("tree")).getSizeRecursive(), 30u);
  EXPECT_EQ(FilePath(dir.file("tree/ten")).getSizeRecursive(), 10u);
  // A missing path counts as size 0, so a caller cannot tell it from an empty one by this value.
  EXPECT_EQ(FilePath(dir.file("missing")).getSizeRecursive(), 0u);
}

TEST(FilePathWalk, CopyDirectoryRecursive) {
  TempDir dir;
  writeFile(dir.path() / "src" / "a.txt", 3);
  writeFile(dir.path() / "src" / "sub" / "b.txt", 5);
  stdfs::create_directory(dir.path() / "elsewhere");
  writeFile(dir.path() / "elsewhere" / "not-copied", 1);
  stdfs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "src" / "link");
  writeFile(dir.path() / "dst" / "a.txt", 1);  // exists, and no overwriting

  test::CapturedLog log;
  // The call succeeds although a.txt could not be copied: one refused file is logged and the rest
  // of the tree still goes over. A caller who needs every file cannot rely on the returned Error
  // alone.
  ASSERT_FALSE(FilePath(dir.file("src")).copyDirectoryRecursive(FilePath(dir.file("dst"))));
  EXPECT_EQ(readFile(dir.path() / "dst" / "sub" / "b.txt"), "xxxxx");
  EXPECT_EQ(readFile(dir.path() / "dst" / "a.txt"), "x") << "overwritten without the flag";
  EXPECT_EQ(log.lines(log::LogLevel::ERROR).size(), 1u) << "the refused file is logged";
  // A link to a directory is not entered: it becomes an empty directory.
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "dst" / "link"));
  EXPECT_FALSE(stdfs::is_symlink(dir.path() / "dst" / "link"));
  EXPECT_TRUE(stdfs::is_empty(dir.path() / "dst" / "link"));

  // The second run also meets the directories left by the first, so existing target directories
  // are no error. With the flag set, a.txt grows from one byte to the source's three.
  ASSERT_FALSE(FilePath(dir.file("src")).copyDirectoryRecursive(FilePath(dir.file("dst")), true));
  EXPECT_EQ(readFile(dir.path() / "dst" / "a.txt"), "xxx");
}

// ---- moving -------------------------------------------------------------------------------

TEST(FilePathMove, RenameReplacesAnExistingFile) {
  TempDir dir;
  writeFile(dir.path() / "from", 4);
  writeFile(dir.path() / "to", 1);
  // Source and target lie in the same directory, so a plain rename is enough, and it silently
  // replaces the target.
  ASSERT_FALSE(FilePath(dir.file("from")).move(FilePath(dir.file("to")), FilePath::RenameOnly));
  EXPECT_EQ(readFile(dir.path() / "to"), "xxxx");
  EXPECT_FALSE(stdfs::exists(dir.path() / "from"));

  Error error = FilePath(dir.file("gone")).move(FilePath(dir.file("to")));
  EXPECT_EQ(error.getCode(), ENOENT);
  // A failed move names both ends, the source under "path" and the destination under
  // "target-path".
  EXPECT_EQ(error.getProperty("path"), dir.file("gone"));
  EXPECT_EQ(error.getProperty("target-path"), dir.file("to"));
}

// Runs `check` in a child with its own mount namespace and a fresh tmpfs on `mountPoint`.
std::string runWithTmpfs(const std::string& mountPoint, const std::function<std::string()>& check) {
  // Each early return builds a std::string because all returns of the lambda must have the same
  // type as check() for its return type to be deduced.
  return runInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("unshare failed");
    // Where "/" is a shared mount, a new namespace still passes its mounts back to the old one.
    // Making everything private first keeps the tmpfs visible to the child alone, so this must
    // come before the mount.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making mounts private failed");
    // Nothing unmounts this: the mount goes away with the namespace when the child exits. Checks
    // on files inside it therefore have to run in `check`, not in the parent.
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4m") != 0)
      return std::string("mounting a tmpfs failed");
    return check();
  });
}

TEST(FilePathMove, AcrossFileSystems) {
  // Root is needed for the new mount namespace and for mounting the tmpfs.
  VX_REQUIRE_ROOT();
  TempDir dir;
  stdfs::create_directory(dir.path() / "other");
  std::string failures = runWithTmpfs(dir.file("other"), [&] {
    ChildReport report;
    writeFile(dir.path() / "file", 6);
    // A rename cannot cross file systems, so RenameOnly reports EXDEV and leaves the source where
    // it was. The same file is then used for the move that is allowed to copy.
    Error error =
        FilePath(dir.file("file")).move(FilePath(dir.file("other/file")), FilePath::RenameOnly);
    report.expect(error.getCode() == EXDEV, "RenameOnly gave " + error.asString());
    report.expect(error.getProperty("path") == dir.file("file"), "no path property");
    report.expect(error.getProperty("target-path") == dir.file("other/file"),
                  "no target-path property");
    report.expect(stdfs::exists(dir.path() / "file"), "the refused move removed the source");

    // With no move type given, crossing file systems is allowed: the content is copied and the
    // source then removed.
    error = FilePath(dir.file("file")).move(FilePath(dir.file("other/file")));
    report.expect(!error, "file move gave " + error.asString());
    report.expect(readFile(dir.path() / "other" / "file") == "xxxxxx", "file not copied");
    report.expect(!stdfs::exists(dir.path() / "file"), "source file still there");

    writeFile(dir.path() / "d" / "a.txt", 3);
    writeFile(dir.path() / "d" / "sub" / "b.txt", 5);
    // The target directory already exists, so the source lands inside it under its own name:
    // "d/a.txt" ends up as "other/t/d/a.txt". A file target, as above, names the new file itself.
    stdfs::create_directory(dir.path() / "other" / "t");
    error = FilePath(dir.file("d")).move(FilePath(dir.file("other/t")), FilePath::AllowCrossDevice);
    report.expect(!error, "directory move gave " + error.asString());
    report.expect(readFile(dir.path() / "other" / "t" / "d" / "a.txt") == "xxx", "a.txt missing");
    report.expect(readFile(dir.path() / "other" / "t" / "d" / "sub" / "b.txt") == "xxxxx",
                  "sub/b.txt missing");
    report.expect(!stdfs::exists(dir.path() / "d"), "source directory still there");
    return report.text();
  });
  EXPECT_EQ(failures, "");
}

// ---- ownership ----------------------------------------------------------------------------

system::User account(const char* name) {
  system::User user;
  EXPECT_FALSE(system::User::getUserByName(name, &user)) << name;
  return user;
}

TEST(FilePathOwnership, FilterRefusingEverythingChangesOnlyTheTop) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  TempDir dir;
  writeFile(dir.path() / "top" / "a" / "b", 1);
  system::User alice = account("vx-alice");

  int offered = 0;
  Error error = FilePath(dir.file("top")).changeOwnership(alice, true, [&](int, const FilePath&) {
    ++offered;
    return false;
  });
  ASSERT_FALSE(error) << error;
  // The two offers are "a" and "a/b". The top is changed without being offered, and refusing "a"
  // does not keep the walk out of it. False from this filter means "leave this entry as it is",
  // unlike the callback of getChildrenRecursive, where it ends the walk.
  EXPECT_EQ(offered, 2);
  EXPECT_EQ(lstatOf(dir.path() / "top").st_uid, alice.getUserId());
  EXPECT_EQ(lstatOf(dir.path() / "top").st_gid, alice.getGroupId());
  // Owner 0 is what the entries were created with, as the test runs as root.
  EXPECT_EQ(lstatOf(dir.path() / "top" / "a").st_uid, 0u);
  EXPECT_EQ(lstatOf(dir.path() / "top" / "a" / "b").st_uid, 0u);

  // Without the flag nothing below is looked at; with it and no filter, everything changes.
  ASSERT_FALSE(FilePath(dir.file("top")).changeOwnership(alice, true));
  EXPECT_EQ(lstatOf(dir.path() / "top" / "a" / "b").st_uid, alice.getUserId());
}

TEST(FilePathOwnership, FailingChildIsNamed) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  TempDir dir;
  stdfs::permissions(dir.path(), stdfs::perms::all);
  system::User bob = account("vx-bob");
  // bob may regroup what he owns to his own group, but not take root's file.
  writeFile(dir.path() / "top" / "a" / "b", 1);
  ASSERT_EQ(::chown(dir.file("top").c_str(), bob.getUserId(), bob.getGroupId()), 0);
  // Only the owner is handed over here and the group stays 0, so the later change of group is
  // something the test can observe. "a/b" still belongs to root, and that is where vx-bob must
  // fail.
  ASSERT_EQ(::chown(dir.file("top/a").c_str(), bob.getUserId(), 0), 0);

  std::string failures = runInChild(
      [&] {
        ChildReport report;
        Error error = FilePath(dir.file("top")).changeOwnership(bob, true);
        report.expect(error.getCode() == EPERM, "changeOwnership gave " + error.asString());
        // The error names the entry that could not be changed, not the path the call was made on.
        report.expect(error.getProperty("path") == dir.file("top/a/b"),
                      "path property: " + error.getProperty("path"));
        return report.text();
      },
      "vx-bob");
  EXPECT_EQ(failures, "");
  // There is no rollback: entries changed before the failure keep their new owner and group. This
  // is checked in the parent, after the child has ended.
  EXPECT_EQ(lstatOf(dir.path() / "top" / "a").st_gid, bob.getGroupId())
      << "the first child was changed before the failure";
}

TEST(FilePathOwnership, LinksBelowTheTopAreNotFollowed) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  TempDir dir;
  writeFile(dir.path() / "outside" / "secret", 1);
  stdfs::create_directories(dir.path() / "outside" / "private");
  writeFile(dir.path() / "tree" / "own", 1);
  // One link to a file and one to a directory, both leading out of the tree. Following either
  // would hand over something that was never part of it.
  stdfs::create_symlink(dir.path() / "outside" / "secret", dir.path() / "tree" / "link");
  stdfs::create_directory_symlink(dir.path() / "outside" / "private",
                                  dir.path() / "tree" / "dirlink");
  system::User alice = account("vx-alice");

  ASSERT_FALSE(FilePath(dir.file("tree")).changeOwnership(alice, true));
  EXPECT_EQ(lstatOf(dir.path() / "tree" / "own").st_uid, alice.getUserId());
  // The links themselves do change owner, which only lstat can show, while their targets stay with
  // root.
  EXPECT_EQ(lstatOf(dir.path() / "tree" / "link").st_uid, alice.getUserId());
  EXPECT_EQ(lstatOf(dir.path() / "tree" / "dirlink").st_uid, alice.getUserId());
  EXPECT_EQ(lstatOf(dir.path() / "outside" / "secret").st_uid, 0u);
  EXPECT_EQ(lstatOf(dir.path() / "outside" / "private").st_uid, 0u);

  // The path itself is changed through a link, as asked.
  stdfs::create_directory_symlink(dir.path() / "outside" / "private", dir.path() / "top-link");
  // No recursive flag is given, so this touches the single path. Here the target behind the link
  // gets the new owner, the opposite of what happens to links found below the top.
  ASSERT_FALSE(FilePath(dir.file("top-link")).changeOwnership(alice));
  EXPECT_EQ(lstatOf(dir.path() / "outside" / "private").st_uid, alice.getUserId());
}

}  // namespace
}  // namespace core
