// The monitor on real directories: a real monitor thread, real inotify events, and callbacks
// collected on the test thread through checkForChanges().

#include <core/system/file_monitor/FileMonitor.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/FileScanner.hpp>
#include <core/system/file_monitor/FileSnapshot.hpp>
#include <testing/TestSupport.hpp>

#include <testing/LogCapture.hpp>
#include "system/file_monitor/FileMonitorDetail.hpp"

namespace core::system::file_monitor {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<FileChangeEvent>;

// The monitor thread is process-wide: started once, restarted by the tests that stop it.
bool s_monitorRunning = false;

// Safe to call before each use because the flag makes repeat calls do nothing. initialize() and
// stop() do not touch the flag, so a test that calls stop() has to set it back to false itself;
// otherwise this function would skip the restart and later registrations would sit in the queue
// until waitFor() gives up.
void ensureMonitorRunning() {
  if (!s_monitorRunning) {
    initialize();
    s_monitorRunning = true;
  }
}

// Runs queued callbacks until `done` holds; false when a generous deadline passes first.
bool waitFor(const std::function<bool()>& done, int seconds = 60) {
  // The steady clock keeps the deadline independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // The callbacks run inside this call, on the calling thread, which is why `done` can read a
    // Recorder without a lock. Sleeping without this call would never let a condition on a
    // Recorder become true.
    checkForChanges();
    if (done())
      return true;
    // The deadline is looked at after `done`, so the condition is tested at least once, even with
    // a timeout of zero seconds.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What one registration reported. Shared with its callbacks, which may run after the test
// that made them has ended.
struct Recorder {
  // One entry per callback across all kinds, so tests can check the order between kinds, such as
  // an error arriving just before the end of the registration.
  std::vector<std::string> calls;  // "registered", "registrationError", ...
  // Meaningful once `registered` is true; until then it is a default-constructed handle.
  Handle handle;
  bool registered = false;
  tree<FileInfo> initialTree;
  std::vector<Error> registrationErrors;
  std::vector<Error> monitoringErrors;
  // One element per onFilesChanged call, kept apart so that a test can see an empty delivery,
  // which would leave no trace in `events`.
  std::vector<Events> batches;
  // The batches joined in order of arrival. Positions returned by find() are indexes into this
  // list.
  Events events;
  // A list and not a flag, so that a second report for the same registration shows up as a size of
  // 2.
  std::vector<Handle> unregistered;

  // Position of the first event of that type and path, or -1.
  int find(FileChangeEvent::Type type, const std::string& path) const {
    // Events are never dropped from the list, so a path that is added, removed and added again
    // still yields the position of the first addition. Waiting for a repeated event therefore
    // needs a path not yet reported with that type.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].type() == type && events[i].fileInfo().absolutePath() == path)
        return static_cast<int>(i);
    }
    return -1;
  }
  bool has(FileChangeEvent::Type type, const std::string& path) const {
    return find(type, path) >= 0;
  }
  // Matches anywhere in the full path, including the part that leads to the watched directory, so
  // the text should be distinctive enough not to occur there.
  bool mentions(const std::string& text) const {
    for (const FileChangeEvent& event : events) {
      if (event.fileInfo().absolutePath().find(text) != std::string::npos)
        return true;
    }
    return false;
  }
};

// Each callback holds its own shared pointer to the recorder, which keeps it alive for as long as
// the monitor keeps the callbacks. The recorder does not hold the callbacks in return, so there is
// no ownership cycle.
Callbacks callbacksFor(const std::shared_ptr<Recorder>& pRecorder) {
  Callbacks callbacks;
  callbacks.onRegistered = [pRecorder](Handle handle, const tree<FileInfo>& fileTree) {
    pRecorder->calls.push_back("registered");
    pRecorder->handle = handle;
    pRecorder->registered = true;
    pRecorder->initialTree = fileTree;
  };
  callbacks.onRegistrationError = [pRecorder](const Error& error) {
    pRecorder->calls.push_back("registrationError");
    pRecorder->registrationErrors.push_back(error);
  };
  callbacks.onMonitoringError = [pRecorder](const Error& error) {
    pRecorder->calls.push_back("monitoringError");
    pRecorder->monitoringErrors.push_back(error);
  };
  callbacks.onFilesChanged = [pRecorder](const Events& events) {
    pRecorder->calls.push_back("filesChanged");
    pRecorder->batches.push_back(events);
    pRecorder->events.insert(pRecorder->events.end(), events.begin(), events.end());
  };
  callbacks.onUnregistered = [pRecorder](Handle handle) {
    pRecorder->calls.push_back("unregistered");
    pRecorder->unregistered.push_back(handle);
  };
  return callbacks;
}

// A registration that ends with the test.
class Registration {
 public:
  // Returns after success, after a registration error, or after the timeout in waitFor(). The
  // constructor does not fail the test itself, so callers check `registered` or
  // `registrationErrors` before relying on the registration.
  Registration(const std::string& path, bool recursive,
               const std::function<bool(const FileInfo&)>& filter = {},
               const std::vector<FilePath>& excludePaths = {})
      : recorder_(std::make_shared<Recorder>()) {
    ensureMonitorRunning();
    registerMonitor(FilePath(path), recursive, filter, callbacksFor(recorder_), excludePaths);
    waitFor([this]() { return recorder_->registered || !recorder_->registrationErrors.empty(); });
  }
  // Does nothing for a registration that failed or has already ended, for example because its root
  // was deleted. Otherwise it waits for the report, so the end of this registration has been
  // delivered before the next test begins.
  ~Registration() {
    if (recorder_->registered && recorder_->unregistered.empty()) {
      unregisterMonitor(recorder_->handle);
      waitFor([this]() { return !recorder_->unregistered.empty(); });
    }
  }
  // A copy would share the recorder, and both destructors could then try to end the same
  // registration.
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  Recorder& operator*() const { return *recorder_; }
  Recorder* operator->() const { return recorder_.get(); }

 private:
  std::shared_ptr<Recorder> recorder_;
};

// Append mode creates a missing file and extends an existing one without truncating it. Writing
// "one" and then " and more" gives 3 + 9 = 12 bytes. The temporary stream closes at the end of the
// statement, so the text has been written out when the function returns.
void touch(const fs::path& path, const std::string& text = "") {
  std::ofstream(path, std::ios::app) << text;
}

// Uses lstat, so for a symbolic link this is the inode of the link and not of its target. A path
// that cannot be examined gives 0.
ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The inodes watched by each inotify descriptor of this process, from /proc.
std::map<int, std::multiset<ino_t>> inotifyWatches() {
  std::map<int, std::multiset<ino_t>> watches;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // Descriptors can disappear between the listing and this read. The error code overload then
    // returns an empty path, which fails the comparison and is skipped instead of throwing.
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify")
      continue;
    const int fd = std::stoi(entry.path().filename().string());
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    // Creates the entry before any line is read, so an inotify descriptor without watches appears
    // with an empty set.
    auto& inodes = watches[fd];
    std::string line;
    while (std::getline(info, line)) {
      // A watch line has the form "inotify wd:1 ino:1f sdev:...". Skipping the 5 characters of "
      // ino:" leaves "1f sdev:...", and the conversion reads hexadecimal digits up to the space,
      // giving 31.
      const auto at = line.find(" ino:");
      if (line.rfind("inotify ", 0) == 0 && at != std::string::npos)
        inodes.insert(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
    }
  }
  return watches;
}

// Looks through every inotify descriptor of the process, so a watch held by another live
// registration counts as well. Use watchesOfRegistration() where that difference matters.
bool isWatched(ino_t inode) {
  for (const auto& [fd, inodes] : inotifyWatches()) {
    if (inodes.count(inode) != 0)
      return true;
  }
  return false;
}

// The watches of the descriptor that watches `root`.
std::multiset<ino_t> watchesOfRegistration(const fs::path& root) {
  // The root is looked up by its own inode, so it must be given as the real directory; a link to
  // it would be searched for under the inode of the link. If no descriptor watches the root, the
  // result is empty, so a size of 1 means the root and nothing else.
  const ino_t rootInode = inodeOf(root);
  for (const auto& [fd, inodes] : inotifyWatches()) {
    if (inodes.count(rootInode) != 0)
      return inodes;
  }
  return {};
}

// Creates `name` in `dir` and waits for its addition: everything the monitor read before it
// has been reported by then.
void roundTrip(Recorder& recorder, const fs::path& dir, const std::string& name) {
  // The name must be new to this recorder, since an earlier addition of the same path would
  // satisfy the wait at once. A failed ASSERT here leaves this helper, not the test that called
  // it.
  touch(dir / name);
  ASSERT_TRUE(waitFor([&]() {
    return recorder.has(FileChangeEvent::FileAdded, (dir / name).string());
  })) << "no event for "
      << name;
}

// The default iteration visits a parent before its children, so the result shows both the content
// and the order of the tree.
std::vector<std::string> preOrderPaths(const tree<FileInfo>& fileTree) {
  std::vector<std::string> paths;
  for (auto it = fileTree.begin(); it != fileTree.end(); ++it)
    paths.push_back(it->absolutePath());
  return paths;
}

// Reports the offending line as a test failure here, because the boolean alone would not tell the
// caller what was logged. Stops at the first such line.
bool hasErrorOrWarning(const test_support::LogCapture& log) {
  for (const auto& [level, line] : log.lines()) {
    if (level == log::LogLevel::ERROR || level == log::LogLevel::WARNING) {
      ADD_FAILURE() << "logged: " << line;
      return true;
    }
  }
  return false;
}

TEST(FileMonitorConcurrency, RegistrationGivesAHandleAndTheTree) {
  testing_support::TempDir temp;
  fs::create_directories(temp.path() / "sub");
  touch(temp.path() / "a");
  touch(temp.path() / "sub" / "b");

  // Declared after the temporary directory and therefore destroyed first: the registration ends
  // while its root still exists. The other way round, deleting the root would end it with a
  // monitoring error.
  Registration reg(temp.str(), true);
  ASSERT_TRUE(reg->registered);
  EXPECT_TRUE(
      std::regex_match(reg->handle.id, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
      << reg->handle.id;
  EXPECT_NE(reg->handle.pData, nullptr);
  EXPECT_EQ(
      preOrderPaths(reg->initialTree),
      (std::vector<std::string>{temp.str(), temp.file("a"), temp.file("sub"), temp.file("sub/b")}));
  // Entries that already exist arrive in the initial tree alone; no filesChanged call repeats them
  // as additions.
  EXPECT_EQ(reg->calls, std::vector<std::string>{"registered"});
}

TEST(FileMonitorConcurrency, CreatedModifiedRenamedAndDeletedFiles) {
  testing_support::TempDir temp;
  Registration reg(temp.str(), true);
  ASSERT_TRUE(reg->registered);
  const std::string f = temp.file("f");
  const std::string g = temp.file("g");

  touch(f, "one");
  // Waiting here keeps the two writes apart. If both happened before the monitor looked at the
  // file, it could report a single addition with the final size and no modification.
  ASSERT_TRUE(waitFor([&]() { return reg->has(FileChangeEvent::FileAdded, f); }));
  touch(f, " and more");  // a new size, whatever the clock says
  ASSERT_TRUE(waitFor([&]() { return reg->has(FileChangeEvent::FileModified, f); }));

  fs::rename(f, g);
  ASSERT_TRUE(waitFor([&]() { return reg->has(FileChangeEvent::FileAdded, g); }));
  // Not waited for separately: by the time the new name is reported, the removal of the old one
  // must already have been.
  ASSERT_TRUE(reg->has(FileChangeEvent::FileRemoved, f));
  EXPECT_LT(reg->find(FileChangeEvent::FileRemoved, f), reg->find(FileChangeEvent::FileAdded, g));

  fs::remove(g);
  ASSERT_TRUE(waitFor([&]() { return reg->has(FileChangeEvent::FileRemoved, g); }));
  // The file is gone by now, so the size can only come from what the monitor remembered: 3 bytes
  // from the first write plus 9 from the second.
  EXPECT_EQ(reg->events.back().fileInfo().size(), 12u);  // its last known state

  for (const Events& batch : reg->batches)
    EXPECT_FALSE(batch.empty());
  EXPECT_TRUE(reg->monitoringErrors.empty());
}

TEST(FileMonitorConcurrency, NewSubdirectoriesAreWatchedOnlyWhenRecursive) {
  for (bool recursive : {true, false}) {
    SCOPED_TRACE(recursive ? "recursive" : "flat");
    testing_support::TempDir temp;
    Registration reg(temp.str(), recursive);
    ASSERT_TRUE(reg->registered);

    fs::create_directory(temp.path() / "sub");
    ASSERT_TRUE(waitFor([&]() { return reg->has(FileChangeEvent::FileAdded, temp.file("sub")); }));
    touch(temp.path() / "sub" / "inner");
    if (recursive) {
      EXPECT_TRUE(
          waitFor([&]() { return reg->has(FileChangeEvent::FileAdded, temp.file("sub/inner")); }));
      EXPECT_TRUE(isWatched(inodeOf(temp.path() / "sub")));
    } else {
      // The absence of an event cannot be waited for. The marker is created after `inner`, so once
      // it is reported, an event for `inner` would have been seen too.
      roundTrip(*reg, temp.path(), "marker");
      EXPECT_FALSE(reg->mentions("/sub/inner"));
      EXPECT_EQ(watchesOfRegistration(temp.path()).size(), 1u);
    }
  }
}

TEST(FileMonitorConcurrency, SubtreeMovedOutIsRemovedWithItsWatches) {
  testing_support::TempDir temp;
  testing_support::TempDir elsewhere;
  fs::create_directories(temp.path() / "sub" / "inner");
  touch(temp.path() / "sub" / "inner" / "file");
  touch(temp.path() / "sub" / "top");
  // Taken before the move, while the paths still resolve. A rename keeps the inodes, so a watch
  // left behind on the moved directories would still be found under these numbers.
  const ino_t subInode = inodeOf(temp.path() / "sub");
  const ino_t innerInode = inodeOf(temp.path() / "sub" / "inner");

  Registration reg(temp.str(), true);
  ASSERT_TRUE(reg->registered);
  ASSERT_TRUE(isWatched(subInode));
  ASSERT_TRUE(isWatched(innerInode));

  fs::rename(temp.path() / "sub", elsewhere.path() / "sub");
  ASSERT_TRUE(waitFor([&]() { return reg->has(FileChangeEvent::FileRemoved, temp.file("sub")); }));

  std::vector<std::string> removed;
  // The wait ended at the removal of `sub`, yet the whole subtree is expected here: the removals
  // of its content have to arrive in the same round of callbacks, parents before children.
  for (const FileChangeEvent& event : reg->events) {
    EXPECT_EQ(event.type(), FileChangeEvent::FileRemoved);
    removed.push_back(event.fileInfo().absolutePath());
  }
  EXPECT_EQ(removed, (std::vector<std::string>{temp.file("sub"), temp.file("sub/inner"),
                                               temp.file("sub/inner/file"), temp.file("sub/top")}));
  EXPECT_FALSE(isWatched(subInode));
  EXPECT_FALSE(isWatched(innerInode));
  EXPECT_EQ(watchesOfRegistration(temp.path()).size(), 1u);

  // What happens in the moved directory is no longer ours.
  touch(elsewhere.path() / "sub" / "inner" / "later");
  roundTrip(*reg, temp.path(), "marker");
  EXPECT_FALSE(reg->mentions("later"));
}

TEST(FileMonitorConcurrency, DeletedSubtreeLeavesNoWatchAndLogsNothing) {
  testing_support::TempDir temp;
  fs::create_directories(temp.path() / "sub" / "inner");
  touch(temp.path() / "sub" / "inner" / "file");
  // Installed before the registration, so that messages from the first scan are covered as well.
  test_support::LogCapture log;

  Registration reg(temp.str(), true);
  ASSERT_TRUE(reg->registered);
  // The root, `sub` and `sub/inner` make three; the file inside has no watch of its own.
  ASSERT_EQ(watchesOfRegistration(temp.path()).size(), 3u);

  fs::remove_all(temp.path() / "sub");
  ASSERT_TRUE(waitFor([&]() { return reg->has(FileChangeEvent::FileRemoved, temp.file("sub")); }));
  EXPECT_TRUE(reg->has(FileChangeEvent::FileRemoved, temp.file("sub/inner/file")));
  EXPECT_EQ(watchesOfRegistration(temp.path()).size(), 1u);

  // A directory made again under the same name is watched afresh.
  fs::create_directory(temp.path() / "sub");
  // The first `sub` was part of the initial tree and never reported as added, so the addition
  // found here can only be the new directory.
  ASSERT_TRUE(
      waitFor([&]() { return reg->find(FileChangeEvent::FileAdded, temp.file("sub")) >= 0; }));
  touch(temp.path() / "sub" / "again");
  EXPECT_TRUE(
      waitFor([&]() { return reg->has(FileChangeEvent::FileAdded, temp.file("sub/again")); }));
  // The kernel drops the watch of a deleted directory by itself. Cleaning up after that must not
  // end in a logged error.
  EXPECT_FALSE(hasErrorOrWarning(log));
}

TEST(FileMonitorConcurrency, MissingDirectoryFailsToRegister) {
  testing_support::TempDir temp;
  const std::string missing = temp.file("missing");
  Registration reg(missing, true);
  ASSERT_EQ(reg->registrationErrors.size(), 1u);
  const Error& error = reg->registrationErrors.front();
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getCode(), ENOENT);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(error.getMessage().rfind("inotify_add_watch", 0), 0u) << error.getMessage();
  EXPECT_EQ(error.getProperty("path"), missing);
  EXPECT_FALSE(reg->registered);

  // The back end itself answers with the empty handle.
  auto pRecorder = std::make_shared<Recorder>();
  // This call goes past the command queue: the error callback has run by the time it returns,
  // without any checkForChanges().
  Handle handle =
      detail::registerMonitor(FilePath(missing), false, {}, callbacksFor(pRecorder), {});
  EXPECT_TRUE(handle.empty());
  EXPECT_EQ(handle.pData, nullptr);
  EXPECT_EQ(pRecorder->calls, std::vector<std::string>{"registrationError"});
}

TEST(FileMonitorConcurrency, SymbolicLinks) {
  testing_support::TempDir temp;
  testing_support::TempDir outside;
  fs::create_directories(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "root-link");
  fs::create_directory_symlink(outside.path(), temp.path() / "real" / "inside-link");

  // Registered through the link: the link's target is watched and paths keep the link.
  const std::string root = temp.file("root-link");
  Registration reg(root, true);
  ASSERT_TRUE(reg->registered);
  std::vector<FileInfo> entries(reg->initialTree.begin(), reg->initialTree.end());
  // The root and the link inside it. Had the scan followed the link, or failed to enter the root
  // through its own link, the count or the entry below would differ.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].absolutePath(), root + "/inside-link");
  EXPECT_TRUE(entries[1].isSymlink());

  // The link inside is an entry, never watched.
  EXPECT_FALSE(isWatched(inodeOf(outside.path())));
  touch(outside.path() / "not-ours");
  // Created through the link, so the expected path begins with `root-link` and not with `real`.
  // The event also proves that the earlier change in `outside` has had its chance to appear.
  roundTrip(*reg, root, "through-link");
  EXPECT_FALSE(reg->mentions("not-ours"));

  // A link to a directory that appears later is not watched either.
  fs::create_directory_symlink(outside.path(), temp.path() / "real" / "later-link");
  ASSERT_TRUE(
      waitFor([&]() { return reg->has(FileChangeEvent::FileAdded, root + "/later-link"); }));
  EXPECT_FALSE(isWatched(inodeOf(outside.path())));
}

TEST(FileMonitorConcurrency, FilteredEntriesProduceNothing) {
  testing_support::TempDir temp;
  fs::create_directories(temp.path() / "skip");
  touch(temp.path() / "old.tmp");
  touch(temp.path() / "kept");
  const auto noTemporaryFiles = [](const FileInfo& info) {
    const std::string& path = info.absolutePath();
    // The length check comes first because size() - 4 is unsigned and would wrap for a shorter
    // path, making compare() throw. For "/t/old.tmp" the last four characters are ".tmp", so the
    // filter returns false and the entry is left out.
    return path.size() < 4 || path.compare(path.size() - 4, 4, ".tmp") != 0;
  };
  const auto excludeSkip = excludeDirectoriesFilter("skip");
  const auto both = [=](const FileInfo& info) {
    return noTemporaryFiles(info) && excludeSkip(info);
  };

  Registration reg(temp.str(), true, both);
  ASSERT_TRUE(reg->registered);
  EXPECT_EQ(preOrderPaths(reg->initialTree),
            (std::vector<std::string>{temp.str(), temp.file("kept")}));
  EXPECT_FALSE(isWatched(inodeOf(temp.path() / "skip")));

  touch(temp.path() / "new.tmp", "x");
  // The second write changes a file that exists, so creation, modification and, below, deletion of
  // filtered names are covered.
  touch(temp.path() / "new.tmp", "y");
  fs::remove(temp.path() / "old.tmp");
  touch(temp.path() / "skip" / "inside");
  fs::create_directory(temp.path() / "skip2");  // only the exact name is excluded
  roundTrip(*reg, temp.path(), "marker");
  EXPECT_FALSE(reg->mentions(".tmp"));
  EXPECT_FALSE(reg->mentions("inside"));
  EXPECT_TRUE(reg->has(FileChangeEvent::FileAdded, temp.file("skip2")));
}

TEST(FileMonitorConcurrency, ExcludePathsChangeNothing) {
  testing_support::TempDir temp;
  fs::create_directories(temp.path() / "sub");
  // The directory is named as excluded and still reports its new file: the list has no influence
  // on what is watched.
  Registration reg(temp.str(), true, {}, {FilePath(temp.file("sub"))});
  ASSERT_TRUE(reg->registered);
  touch(temp.path() / "sub" / "x");
  EXPECT_TRUE(waitFor([&]() { return reg->has(FileChangeEvent::FileAdded, temp.file("sub/x")); }));
}

TEST(FileMonitorConcurrency, RemovedRootEndsTheRegistration) {
  testing_support::TempDir temp;
  testing_support::TempDir other;
  fs::create_directories(temp.path() / "root");
  const std::string root = temp.file("root");
  Registration reg(root, true);
  ASSERT_TRUE(reg->registered);
  // Watches a different directory, so it survives the deletion of the first root and can later
  // show that the monitor has moved on.
  Registration witness(other.str(), false);
  ASSERT_TRUE(witness->registered);

  fs::remove_all(root);
  ASSERT_TRUE(waitFor([&]() { return !reg->unregistered.empty(); }));
  ASSERT_EQ(reg->monitoringErrors.size(), 1u);
  EXPECT_EQ(reg->monitoringErrors[0].getCode(), ENOENT);
  EXPECT_EQ(reg->monitoringErrors[0].getProperty("path"), root);
  EXPECT_EQ(reg->unregistered[0], reg->handle);
  // Guards the index below. The sequence is "registered", possibly some "filesChanged", then the
  // error and the end.
  ASSERT_GE(reg->calls.size(), 3u);
  EXPECT_EQ(reg->calls[reg->calls.size() - 2], "monitoringError");
  EXPECT_EQ(reg->calls.back(), "unregistered");

  // Nothing after: recreate the root and let another registration see a later event.
  const std::size_t calls = reg->calls.size();
  fs::create_directories(root);
  touch(fs::path(root) / "late");
  roundTrip(*witness, other.path(), "marker");
  EXPECT_EQ(reg->calls.size(), calls);
}

TEST(FileMonitorConcurrency, UnregistrationIsReportedAtTheNextCheckAndOnlyOnce) {
  testing_support::TempDir temp;
  testing_support::TempDir syncDir;
  // Gives the filter below an entry to be called with, which is how the test learns that the scan
  // has begun.
  touch(syncDir.path() / "entry");
  Registration reg(temp.str(), false);
  ASSERT_TRUE(reg->registered);

  unregisterMonitor(reg->handle);
  // The second request names a registration that is already on its way out and must not lead to
  // another report.
  unregisterMonitor(reg->handle);
  // Commands run in order: once the monitor scans a later registration, both unregistrations
  // have been carried out.
  auto scanned = std::make_shared<std::atomic<bool>>(false);
  auto sync = std::make_shared<Recorder>();
  registerMonitor(
      FilePath(syncDir.str()), false,
      [scanned](const FileInfo&) {
        *scanned = true;
        return true;
      },
      callbacksFor(sync));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A plain sleep loop on purpose: waitFor() would call checkForChanges() and deliver the very
  // report that must still be pending below. The flag is atomic because the filter sets it on the
  // monitor thread.
  while (!*scanned && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(*scanned);
  EXPECT_TRUE(reg->unregistered.empty());  // not before checkForChanges()

  ASSERT_TRUE(waitFor([&]() { return sync->registered; }));
  EXPECT_EQ(reg->unregistered.size(), 1u);

  // A second round through the monitor brings no second report.
  unregisterMonitor(sync->handle);
  ASSERT_TRUE(waitFor([&]() { return !sync->unregistered.empty(); }));
  EXPECT_EQ(reg->unregistered.size(), 1u);
}

TEST(FileMonitorConcurrency, StopEndsLiveRegistrationsAndTheMonitorStartsAgain) {
  testing_support::TempDir temp;
  // A bare recorder instead of a Registration, because stop() ends this registration and there is
  // nothing left for a destructor to do.
  auto pRecorder = std::make_shared<Recorder>();
  ensureMonitorRunning();
  registerMonitor(FilePath(temp.str()), true, {}, callbacksFor(pRecorder));
  ASSERT_TRUE(waitFor([&]() { return pRecorder->registered; }));

  test_support::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  stop();
  const auto took = std::chrono::steady_clock::now() - started;
  s_monitorRunning = false;
  ::testing::Test::RecordProperty(
      "stopMilliseconds",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Abandoning the thread after 3 s would log this; the thread ended on its own instead.
  EXPECT_FALSE(log.contains(log::LogLevel::WARNING, "did not stop on its own"));
  // A single check is enough, with no waiting: the thread has ended, so its last report is already
  // queued.
  checkForChanges();
  EXPECT_EQ(pRecorder->unregistered.size(), 1u);

  // Queued while no thread runs: carried out once one does.
  auto pLater = std::make_shared<Recorder>();
  registerMonitor(FilePath(temp.str()), false, {}, callbacksFor(pLater));
  // Shows that checking for changes does not carry out commands; that is the work of the monitor
  // thread.
  checkForChanges();
  EXPECT_FALSE(pLater->registered);
  ensureMonitorRunning();
  ASSERT_TRUE(waitFor([&]() { return pLater->registered; }));
  unregisterMonitor(pLater->handle);
  ASSERT_TRUE(waitFor([&]() { return !pLater->unregistered.empty(); }));

  // With nothing registered, in the loop and still waiting for a first command.
  stop();
  s_monitorRunning = false;
  stop();  // no thread: nothing to do
  ensureMonitorRunning();
  stop();
  s_monitorRunning = false;
  EXPECT_FALSE(log.contains(log::LogLevel::WARNING, "did not stop on its own"));
  ensureMonitorRunning();
}

TEST(FileMonitorConcurrency, OverflowRescanCatchesUpWithTheDirectory) {
  // Stays 0 when the limit cannot be read, which skips the test. Very large limits are skipped
  // too, since the number of writes below grows with them.
  int maxQueued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
  if (maxQueued <= 0 || maxQueued > 1000000)
    GTEST_SKIP() << "max_queued_events is " << maxQueued;

  testing_support::TempDir temp;
  fs::create_directories(temp.path() / "sub");
  for (int i = 0; i < 40; ++i)
    touch(temp.path() / ("old-" + std::to_string(i)));
  touch(temp.path() / "A");
  touch(temp.path() / "B");

  // The filter runs on the monitor thread: the first sight of "gate" holds the monitor there
  // while the test floods the event queue.
  struct Gate {
    // Guards the three flags, which the filter uses on the monitor thread and the test on its own.
    std::mutex mutex;
    std::condition_variable changed;
    // Makes the gate work once. The rescan meets the same file again and must pass without
    // stopping.
    bool used = false;
    bool entered = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  auto filter = [gate](const FileInfo& info) {
    const std::string& path = info.absolutePath();
    // The slash is part of the comparison, so "/t/gate" matches and "/t/newgate" does not.
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, "/gate") == 0) {
      std::unique_lock<std::mutex> lock(gate->mutex);
      if (!gate->used) {
        gate->used = gate->entered = true;
        gate->changed.notify_all();
        // Waiting gives up the mutex, so the test can take it to see `entered` and later to set
        // `released`. The predicate also covers a release that comes before the wait and wakeups
        // without one.
        gate->changed.wait(lock, [&]() { return gate->released; });
      }
    }
    return true;
  };
  auto release = [gate]() {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->released = true;
    gate->changed.notify_all();
  };

  Registration reg(temp.str(), true, filter);
  // The file "gate" does not exist yet, so the registration scan runs through without being held.
  ASSERT_TRUE(reg->registered);

  touch(temp.path() / "gate");
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    if (!gate->changed.wait_for(lock, std::chrono::seconds(60), [&]() { return gate->entered; })) {
      // release() locks the same mutex, which is not recursive, so keeping it here would block
      // this thread forever. The monitor has to be let go before the test fails, because the
      // destructor of the registration waits for it.
      lock.unlock();
      release();
      FAIL() << "the monitor never reached the gate";
    }
  }

  // Alternating writes never merge, so three times the queue's size overflows it; what
  // follows reaches the monitor only through the rescan.
  const int fdA = ::open(temp.file("A").c_str(), O_WRONLY | O_APPEND);
  const int fdB = ::open(temp.file("B").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fdA, 0);
  ASSERT_GE(fdB, 0);
  // Even numbers write to A and odd ones to B. With a limit of 16384 events this makes 49152
  // writes.
  for (int i = 0; i < 3 * maxQueued; ++i)
    ASSERT_EQ(::write(i % 2 ? fdB : fdA, "x", 1), 1);
  ::close(fdA);
  ::close(fdB);
  for (int i = 0; i < 100; ++i)
    touch(temp.path() / ("new-" + std::to_string(i)));
  // Removes the 20 even-numbered files and leaves the odd ones, so the rescan has to tell missing
  // entries from unchanged ones.
  for (int i = 0; i < 40; i += 2)
    fs::remove(temp.path() / ("old-" + std::to_string(i)));
  fs::create_directories(temp.path() / "newdir" / "deeper");
  touch(temp.path() / "newdir" / "deeper" / "f");
  fs::remove_all(temp.path() / "sub");
  release();

  // Apply every reported change to the first snapshot until it matches a fresh scan.
  std::map<std::string, FileInfo> applied;
  for (auto it = reg->initialTree.begin(); it != reg->initialTree.end(); ++it)
    applied[it->absolutePath()] = *it;
  // Kept outside the condition, which runs many times, so each event is applied once and in order.
  std::size_t used = 0;
  std::string difference;
  const bool caughtUp = waitFor(
      [&]() {
        for (; used < reg->events.size(); ++used) {
          const FileChangeEvent& event = reg->events[used];
          // Additions and modifications are handled alike: both carry the current state, which
          // replaces whatever was stored for the path.
          if (event.type() == FileChangeEvent::FileRemoved)
            applied.erase(event.fileInfo().absolutePath());
          else
            applied[event.fileInfo().absolutePath()] = event.fileInfo();
        }
        tree<FileInfo> fresh(FileInfo(FilePath(temp.str())));
        FileScannerOptions options;
        options.recursive = true;
        // A failed scan counts as not caught up yet, and the next round tries again.
        if (scanFiles(fresh.begin(), options, &fresh))
          return false;
        std::vector<FileInfo> snapshot;
        for (const auto& [path, info] : applied)
          snapshot.push_back(info);
        Events differences;
        impl::diffFileLists(snapshot, std::vector<FileInfo>(fresh.begin(), fresh.end()), {},
                            &differences);
        // Remembers one differing path for the failure message; it is rewritten on each round, so
        // it describes the last comparison.
        difference =
            differences.empty() ? std::string() : differences.front().fileInfo().absolutePath();
        return differences.empty();
      },
      240);
  EXPECT_TRUE(caughtUp) << "still differs at " << difference;
  // An overflow is recovered from internally and must not surface as an error of the registration.
  EXPECT_TRUE(reg->monitoringErrors.empty());

  // Still watching afterwards, below the root too.
  touch(temp.path() / "newdir" / "deeper" / "after");
  // `newdir/deeper` was created after the queue had filled up, so an event from inside it shows
  // that the rescan added watches and did not just report entries.
  EXPECT_TRUE(waitFor(
      [&]() { return reg->has(FileChangeEvent::FileAdded, temp.file("newdir/deeper/after")); }));
}

}  // namespace
}  // namespace core::system::file_monitor
