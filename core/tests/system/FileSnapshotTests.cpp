#include <core/system/file_monitor/FileSnapshot.hpp>

#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/FilePath.hpp>
#include <testing/TestSupport.hpp>

#include <core/system/FileScanner.hpp>

namespace core::system::file_monitor::impl {
namespace {

namespace fs = std::filesystem;
using Tree = tree<FileInfo>;
using Events = std::vector<FileChangeEvent>;

FileInfo file(const std::string& path, std::uint64_t size = 1, std::time_t mtime = 100) {
  return FileInfo(path, false, size, mtime, false);
}

FileInfo dir(const std::string& path) {
  return FileInfo(path, true);
}

const char* typeName(FileChangeEvent::Type type) {
  switch (type) {
    case FileChangeEvent::FileAdded:
      return "+";
    case FileChangeEvent::FileRemoved:
      return "-";
    case FileChangeEvent::FileModified:
      return "~";
  }
  return "?";
}

// "+/a/ -/b ~/c": type, path, and a slash after directories.
std::string describe(const Events& events) {
  std::string text;
  for (const FileChangeEvent& event : events) {
    if (!text.empty())
      text += " ";
    text += typeName(event.type()) + event.fileInfo().absolutePath() +
            (event.fileInfo().isDirectory() ? "/" : "");
  }
  return text;
}

std::string paths(const Tree& tree) {
  std::string text;
  for (auto it = tree.begin(); it != tree.end(); ++it)
    text += (text.empty() ? "" : " ") + it->absolutePath();
  return text;
}

TEST(FileSnapshot, FileInfoLessOrdersBytewiseThenDirectoriesFirst) {
  struct Case {
    FileInfo a;
    FileInfo b;
    bool less;
  };
  const Case cases[] = {
      {file("/a"), file("/b"), true},
      {file("/b"), file("/a"), false},
      {file("/x/B"), file("/x/a"), true},         // upper case before lower case
      {file("/x/~"), file("/x/\xc3\xa9"), true},  // bytes compare unsigned
      {file("/x"), file("/x/a"), true},           // a prefix first
      {file("/x.txt"), file("/x/a"), true},       // '.' (0x2e) before '/' (0x2f)
      {dir("/same"), file("/same"), true},
      {file("/same"), dir("/same"), false},
      {file("/same", 1), file("/same", 2), false},  // equal either way
      {dir("/same"), dir("/same"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileInfoLess(c.a, c.b), c.less) << c.a.absolutePath() << " vs " << c.b.absolutePath();
  }
}

TEST(FileSnapshot, DiffFileLists) {
  struct Case {
    const char* name;
    std::vector<FileInfo> previous;
    std::vector<FileInfo> current;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}, ""},
      {"unchanged", {dir("/r"), file("/r/a")}, {file("/r/a"), dir("/r")}, ""},
      {"added and removed",
       {file("/r/a"), file("/r/c")},
       {file("/r/b"), file("/r/c"), file("/r/d")},
       "-/r/a +/r/b +/r/d"},
      {"modification time", {file("/r/a", 1, 100)}, {file("/r/a", 1, 200)}, "~/r/a"},
      {"size alone is not a change", {file("/r/a", 1, 100)}, {file("/r/a", 99, 100)}, ""},
      {"file replaced by directory",
       {file("/r/x")},
       {dir("/r/x"), file("/r/x/in")},
       "+/r/x/ -/r/x +/r/x/in"},
      {"directory replaced by file",
       {dir("/r/x"), file("/r/x/in")},
       {file("/r/x")},
       "-/r/x/ +/r/x -/r/x/in"},
      {"unsorted input",
       {file("/r/c"), file("/r/a"), file("/r/b")},
       {file("/r/b"), file("/r/d"), file("/r/a")},
       "-/r/c +/r/d"},
  };
  for (const Case& c : cases) {
    Events events;
    diffFileLists(c.previous, c.current, FileFilter(), &events);
    EXPECT_EQ(describe(events), c.expected) << c.name;
  }

  // The filter sees what would be reported, whatever the kind of change.
  Events filtered;
  diffFileLists(
      {file("/r/keep-gone"), file("/r/skip-gone"), file("/r/keep-mod", 1, 1)},
      {file("/r/keep-new"), file("/r/skip-new"), file("/r/keep-mod", 1, 2)},
      [](const FileInfo& info) { return info.absolutePath().find("/skip") == std::string::npos; },
      &filtered);
  EXPECT_EQ(describe(filtered), "-/r/keep-gone ~/r/keep-mod +/r/keep-new");
}

// root(a b(b1 b2(deep)) c) held in a tree.
class SnapshotTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_.set_head(dir("/r"));
    tree_.append_child(root_, file("/r/a", 5, 100));
    auto b = tree_.append_child(root_, dir("/r/b"));
    tree_.append_child(b, file("/r/b/b1"));
    auto b2 = tree_.append_child(b, dir("/r/b/b2"));
    tree_.append_child(b2, file("/r/b/b2/deep"));
    tree_.append_child(root_, file("/r/c"));
  }

  Tree tree_;
  Tree::iterator root_;
  Events events_;
};

TEST_F(SnapshotTree, ApplyFileAddedKeepsEqualEntriesAndReportsDifferentOnesAsModified) {
  const std::string before = paths(tree_);
  ASSERT_FALSE(applyFileAdded(root_,
                              FileChangeEvent(FileChangeEvent::FileAdded, file("/r/a", 5, 100)),
                              true, FileFilter(), BeforeScan(), &events_, &tree_));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(paths(tree_), before);

  ASSERT_FALSE(applyFileAdded(root_,
                              FileChangeEvent(FileChangeEvent::FileAdded, file("/r/a", 6, 100)),
                              true, FileFilter(), BeforeScan(), &events_, &tree_));
  EXPECT_EQ(describe(events_), "~/r/a");
  EXPECT_EQ(Tree::begin(root_)->size(), 6u);
  EXPECT_EQ(paths(tree_), before);
}

TEST_F(SnapshotTree, ApplyFileAddedInsertsInOrder) {
  // A plain entry: the event as given, then the level is sorted.
  ASSERT_FALSE(applyFileAdded(root_, FileChangeEvent(FileChangeEvent::FileAdded, file("/r/bb")),
                              true, FileFilter(), BeforeScan(), &events_, &tree_));
  EXPECT_EQ(describe(events_), "+/r/bb");
  EXPECT_EQ(paths(tree_), "/r /r/a /r/b /r/b/b1 /r/b/b2 /r/b/b2/deep /r/bb /r/c");

  // Without recursion a directory is not scanned, even though nothing exists on disk here.
  events_.clear();
  ASSERT_FALSE(applyFileAdded(root_, FileChangeEvent(FileChangeEvent::FileAdded, dir("/r/0")),
                              false, FileFilter(), BeforeScan(), &events_, &tree_));
  EXPECT_EQ(describe(events_), "+/r/0/");
  EXPECT_EQ(Tree::begin(root_)->absolutePath(), "/r/0");
}

TEST_F(SnapshotTree, ApplyFileAddedScansNewDirectoriesOrChangesNothing) {
  testing_support::TempDir temp;
  fs::create_directories(temp.path() / "new" / "sub");
  std::ofstream(temp.path() / "new" / "sub" / "f") << "x";
  std::ofstream(temp.path() / "new" / "g") << "y";
  const std::string newDir = temp.file("new");
  Tree::iterator top = tree_.set_head(dir(temp.str()));

  // A failing hook: nothing is inserted or reported.
  const BeforeScan failing = [](const FileInfo& info) {
    Error error = systemError(EACCES, ERROR_LOCATION);
    error.addProperty("path", info.absolutePath());
    return error;
  };
  Error error = applyFileAdded(top, FileChangeEvent(FileChangeEvent::FileAdded, dir(newDir)), true,
                               FileFilter(), failing, &events_, &tree_);
  EXPECT_EQ(error.getCode(), EACCES);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(tree_.size(), 1u);

  std::vector<std::string> hooked;
  const BeforeScan recording = [&hooked](const FileInfo& info) {
    hooked.push_back(info.absolutePath());
    return Success();
  };
  ASSERT_FALSE(applyFileAdded(top, FileChangeEvent(FileChangeEvent::FileAdded, dir(newDir)), true,
                              FileFilter(), recording, &events_, &tree_));
  EXPECT_EQ(describe(events_),
            "+" + newDir + "/ +" + newDir + "/g +" + newDir + "/sub/ +" + newDir + "/sub/f");
  EXPECT_EQ(hooked, (std::vector<std::string>{newDir, newDir + "/sub"}));
  EXPECT_EQ(tree_.size(), 5u);
}

TEST_F(SnapshotTree, ApplyFileModifiedReportsSizeOrTimeChanges) {
  applyFileModified(root_, FileChangeEvent(FileChangeEvent::FileModified, file("/r/a", 5, 100)),
                    &events_);
  applyFileModified(root_, FileChangeEvent(FileChangeEvent::FileModified, file("/r/none", 5, 100)),
                    &events_);
  EXPECT_TRUE(events_.empty());

  // A size change alone counts here, unlike in a rescan.
  applyFileModified(root_, FileChangeEvent(FileChangeEvent::FileModified, file("/r/a", 7, 100)),
                    &events_);
  applyFileModified(root_, FileChangeEvent(FileChangeEvent::FileModified, file("/r/c", 1, 300)),
                    &events_);
  EXPECT_EQ(describe(events_), "~/r/a ~/r/c");
  EXPECT_EQ(Tree::begin(root_)->size(), 7u);
}

TEST_F(SnapshotTree, ApplyFileRemoved) {
  struct Case {
    bool recursive;
    FileInfo entry;
    std::string events;
    std::string remaining;
  };
  const Case cases[] = {
      {true, file("/r/b"), "-/r/b/ -/r/b/b1 -/r/b/b2/ -/r/b/b2/deep", "/r /r/a /r/c"},
      {false, file("/r/b"), "-/r/b/", "/r /r/a /r/c"},
      {true, file("/r/c"), "-/r/c", "/r /r/a /r/b /r/b/b1 /r/b/b2 /r/b/b2/deep"},
      {true, file("/r/none"), "", "/r /r/a /r/b /r/b/b1 /r/b/b2 /r/b/b2/deep /r/c"},
  };
  for (const Case& c : cases) {
    SetUp();
    events_.clear();
    applyFileRemoved(root_, FileChangeEvent(FileChangeEvent::FileRemoved, c.entry), c.recursive,
                     &events_, &tree_);
    EXPECT_EQ(describe(events_), c.events) << c.entry.absolutePath() << " " << c.recursive;
    EXPECT_EQ(paths(tree_), c.remaining);
  }

  // A link to a directory goes alone: nothing below it was ever scanned.
  Tree links(dir("/r"));
  auto link = links.append_child(links.begin(), FileInfo("/r/link", true, true));
  links.append_child(link, file("/r/link/odd"));
  applyFileRemoved(links.begin(), FileChangeEvent(FileChangeEvent::FileRemoved, file("/r/link")),
                   true, &events_, &links);
  EXPECT_EQ(describe(events_), "-/r/link/");
}

void setTime(const fs::path& path, std::time_t mtime) {
  struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(path.c_str(), times);
}

// A real directory and its snapshot, for rescans.
class Rescan : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_.path() / "sub");
    for (const char* name : {"a", "x", "sub/s"}) {
      std::ofstream(temp_.path() / name) << "one";
      setTime(temp_.path() / name, 1000);
    }
    snapshot_ = scan(true);
  }

  Tree scan(bool recursive) {
    Tree scanned(FileInfo(FilePath(temp_.str())));
    core::system::FileScannerOptions options;
    options.recursive = recursive;
    EXPECT_FALSE(core::system::scanFiles(scanned.begin(), options, &scanned));
    return scanned;
  }

  Error rescan(bool recursive, const BeforeScan& beforeScan = BeforeScan()) {
    calls_ = 0;
    return discoverAndProcessFileChanges(FileInfo(FilePath(temp_.str())), recursive, FileFilter(),
                                         beforeScan, &snapshot_, [this](const Events& events) {
                                           ++calls_;
                                           events_ = events;
                                         });
  }

  std::string rel(const std::string& text) {
    std::string result = text;
    const std::string prefix = temp_.str();
    for (std::size_t at; (at = result.find(prefix)) != std::string::npos;)
      result.replace(at, prefix.size(), "");
    return result;
  }

  testing_support::TempDir temp_;
  Tree snapshot_;
  Events events_;
  int calls_ = 0;
};

TEST_F(Rescan, WithoutDifferencesStillReportsAnEmptyList) {
  for (bool recursive : {true, false}) {
    ASSERT_FALSE(rescan(recursive));
    EXPECT_EQ(calls_, 1);
    EXPECT_TRUE(events_.empty()) << rel(describe(events_));
  }
}

TEST_F(Rescan, RecursiveReplacesTheSubtreeAndReportsTheDifferences) {
  // A size change without a new time, a new time, a file turned into a directory, a removed
  // subdirectory entry and a new one.
  std::ofstream(temp_.path() / "a") << "longer content";
  setTime(temp_.path() / "a", 1000);
  fs::remove(temp_.path() / "x");
  fs::create_directory(temp_.path() / "x");
  std::ofstream(temp_.path() / "x" / "in") << "";
  fs::remove(temp_.path() / "sub" / "s");
  std::ofstream(temp_.path() / "sub" / "t") << "";

  ASSERT_FALSE(rescan(true));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(rel(describe(events_)), "-/sub/s +/sub/t +/x/ -/x +/x/in");
  EXPECT_EQ(rel(paths(snapshot_)), " /a /sub /sub/t /x /x/in");
}

TEST_F(Rescan, NonRecursiveAppliesEachChange) {
  Tree flat = scan(false);
  snapshot_ = flat;
  fs::remove(temp_.path() / "a");
  std::ofstream(temp_.path() / "b") << "";
  setTime(temp_.path() / "x", 2000);

  ASSERT_FALSE(rescan(false));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(rel(describe(events_)), "-/a +/b ~/x");
  EXPECT_EQ(rel(paths(snapshot_)), " /b /sub /x");
}

TEST_F(Rescan, ErrorsAndDirectoriesOutsideTheSnapshot) {
  const std::string before = paths(snapshot_);

  // A failing scan leaves the snapshot alone and reports nothing.
  Error error = rescan(true, [](const FileInfo&) { return systemError(EIO, ERROR_LOCATION); });
  EXPECT_EQ(error.getCode(), EIO);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(paths(snapshot_), before);

  // Not in the snapshot: nothing is scanned or reported.
  error = discoverAndProcessFileChanges(
      dir("/not/in/the/snapshot"), true, FileFilter(),
      [](const FileInfo&) { return systemError(EIO, ERROR_LOCATION); }, &snapshot_,
      [this](const Events&) { ++calls_; });
  EXPECT_FALSE(error);
  EXPECT_EQ(calls_, 0);

  EXPECT_THROW(discoverAndProcessFileChanges(FileInfo(FilePath(temp_.str())), true, FileFilter(),
                                             BeforeScan(), &snapshot_, FilesChanged()),
               std::bad_function_call);
}

}  // namespace
}  // namespace core::system::file_monitor::impl
