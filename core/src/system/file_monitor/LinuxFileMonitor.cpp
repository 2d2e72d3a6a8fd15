// The inotify back end: one inotify instance per registration, one watch per watched
// directory, and a snapshot of the tree that the events keep up to date. Everything here
// runs on the monitor thread, so nothing is locked.

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#include <core/system/Environment.hpp>
#include <core/system/FileScanner.hpp>
#include <core/system/file_monitor/FileSnapshot.hpp>

#include "FileMonitorDetail.hpp"

namespace core::system::file_monitor {

namespace {

using Filter = std::function<bool(const FileInfo&)>;

// IN_DELETE_SELF and IN_MOVE_SELF are not requested, so the loss of the watched root brings no
// event that processEvent acts on; run() tests for the root instead.
constexpr std::uint32_t kWatchMask =
    IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_Q_OVERFLOW;
constexpr std::size_t kReadBufferSize = 180000;

struct Watch {
  int wd = -1;
  std::string path;
};

// The watches of one registration, unique by descriptor and by path.
class Watches {
 public:
  // The first entry wins: a known descriptor or path leaves both maps untouched, which keeps them
  // mirror images. inotify returns the same descriptor when a directory is watched again, so a
  // moved directory must be erased before it is inserted under its new path.
  void insert(const Watch& watch) {
    if (byDescriptor_.count(watch.wd) != 0 || byPath_.count(watch.path) != 0)
      return;
    byDescriptor_.emplace(watch.wd, watch.path);
    byPath_.emplace(watch.path, watch.wd);
  }

  // The path watched under `wd`; empty when unknown.
  std::string pathOf(int wd) const {
    auto it = byDescriptor_.find(wd);
    return it != byDescriptor_.end() ? it->second : std::string();
  }

  bool findByPath(const std::string& path, Watch* pWatch) const {
    auto it = byPath_.find(path);
    if (it == byPath_.end())
      return false;
    pWatch->wd = it->second;
    pWatch->path = path;
    return true;
  }

  // Needs a pair as findByPath returns it; a descriptor and a path from different watches would
  // leave half of each behind.
  void erase(const Watch& watch) {
    byDescriptor_.erase(watch.wd);
    byPath_.erase(watch.path);
  }

  std::vector<Watch> all() const {
    std::vector<Watch> watches;
    watches.reserve(byDescriptor_.size());
    for (const auto& [wd, path] : byDescriptor_)
      watches.push_back(Watch{wd, path});
    return watches;
  }

  void clear() {
    byDescriptor_.clear();
    byPath_.clear();
  }

 private:
  std::unordered_map<int, std::string> byDescriptor_;
  std::unordered_map<std::string, int> byPath_;
};

// The state of one registration. The handle and the functions from watchHook hold its address, so
// it must not be copied or moved. registerMonitor creates it and detail::unregisterMonitor deletes
// it; the destructor does not close fd, so closeContext has to run first.
class FileEventContext {
 public:
  FileEventContext() = default;
  virtual ~FileEventContext() = default;
  FileEventContext(const FileEventContext&) = delete;
  FileEventContext& operator=(const FileEventContext&) = delete;

  Handle handle;
  int fd = -1;
  Watches watches;
  FilePath rootPath;
  bool recursive = false;
  Filter filter;
  tree<FileInfo> fileTree;
  // Stays empty until the first scan has succeeded; run() passes over a context without
  // onFilesChanged.
  Callbacks callbacks;
};

// Records the descriptor with the path, because later events carry only the descriptor. followRoot
// is true for scans that start at the registered root and false for directories that appear later.
Error addWatch(const FileInfo& fileInfo, const FilePath& rootPath, bool followRoot, int fd,
               Watches* pWatches) {
  std::uint32_t mask = kWatchMask;
  // Only a registered root may be a symbolic link that we watch through.
  if (!(followRoot && fileInfo.absolutePath() == rootPath.getPath()))
    mask |= IN_DONT_FOLLOW;

  const int wd = ::inotify_add_watch(fd, fileInfo.absolutePath().c_str(), mask);
  if (wd < 0) {
    // Taken at once, since building the strings below may change errno.
    const int code = errno;
    // For this call ENOSPC can mean that the limit on inotify watches is reached, while the
    // system's own text speaks of a device without space.
    const std::string message =
        code == ENOSPC ? std::string("No watches available") : systemErrorMessage(code);
    Error error = systemCallError("inotify_add_watch", code, message, ERROR_LOCATION);
    error.addProperty("path", fileInfo.absolutePath());
    return error;
  }
  pWatches->insert(Watch{wd, fileInfo.absolutePath()});
  return Success();
}

// The returned function keeps a raw pointer, so it must not outlive the context. Watching a
// directory before reading it leaves no gap: an entry created in between may show up both in the
// scan and as an event, and applyFileAdded absorbs the repeat.
impl::BeforeScan watchHook(FileEventContext* pContext, bool followRoot) {
  return [pContext, followRoot](const FileInfo& fileInfo) {
    return addWatch(fileInfo, pContext->rootPath, followRoot, pContext->fd, &pContext->watches);
  };
}

void removeWatch(int fd, const Watch& watch) {
  if (::inotify_rm_watch(fd, watch.wd) < 0) {
    // EINVAL: the kernel already dropped it, as it does for a deleted directory.
    if (errno == EINVAL)
      return;
    Error error = systemError(errno, ERROR_LOCATION);
    error.addProperty("path", watch.path);
    log::logError(error, ERROR_LOCATION);
  }
}

void removeAllWatches(FileEventContext* pContext) {
  for (const Watch& watch : pContext->watches.all())
    removeWatch(pContext->fd, watch);
  pContext->watches.clear();
}

// Watches go first, since inotify_rm_watch needs the open descriptor. A context whose
// inotify_init1 failed has no watches and an fd of -1, so nothing is done for it.
void closeContext(FileEventContext* pContext) {
  removeAllWatches(pContext);
  if (pContext->fd >= 0) {
    while (::close(pContext->fd) < 0) {
      if (errno == EINTR)
        continue;
      log::logError(systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
      break;
    }
    pContext->fd = -1;
  }
}

// A rename becomes a removal at the old name and an addition at the new one. IN_ISDIR may
// accompany these bits, so they are tested by mask and not by equality. When *pKnown comes back
// false, the returned type means nothing.
FileChangeEvent::Type changeType(std::uint32_t mask, bool* pKnown) {
  *pKnown = true;
  if (mask & IN_CREATE)
    return FileChangeEvent::FileAdded;
  if (mask & IN_DELETE)
    return FileChangeEvent::FileRemoved;
  if (mask & IN_MODIFY)
    return FileChangeEvent::FileModified;
  if (mask & IN_MOVED_TO)
    return FileChangeEvent::FileAdded;
  if (mask & IN_MOVED_FROM)
    return FileChangeEvent::FileRemoved;
  *pKnown = false;
  return FileChangeEvent::FileModified;
}

// An event names its directory only by descriptor, so the parent is found in two steps: descriptor
// to watched path, then path to tree node by a linear walk. The cost of an event therefore grows
// with the tree.
void processEvent(FileEventContext* pContext, const struct inotify_event& event,
                  const std::string& name, std::vector<FileChangeEvent>* pChanges) {
  bool known = false;
  const FileChangeEvent::Type type = changeType(event.mask, &known);
  // Events without a name concern the watched directory itself.
  if (!known || name.empty())
    return;

  // Events queued before their watch was removed still carry its descriptor; without a recorded
  // path they are dropped.
  const std::string watchPath = pContext->watches.pathOf(event.wd);
  if (watchPath.empty())
    return;

  tree<FileInfo>& fileTree = pContext->fileTree;
  auto parent = fileTree.end();
  for (auto it = fileTree.begin(); it != fileTree.end(); ++it) {
    if (impl::fileInfoHasPath(*it, watchPath)) {
      parent = it;
      break;
    }
  }
  if (parent == fileTree.end())
    return;

  const FilePath entryPath = FilePath(parent->absolutePath()).completePath(name);
  // An existing entry is read from the disk, which supplies the size and time that the snapshot
  // code compares. One that is gone cannot be examined, so IN_ISDIR is the only source for its
  // kind, and that is what the filter sees.
  const FileInfo fileInfo = entryPath.exists()
                                ? FileInfo(entryPath, entryPath.isSymlink())
                                : FileInfo(entryPath.getPath(), (event.mask & IN_ISDIR) != 0);
  if (pContext->filter && !pContext->filter(fileInfo))
    return;

  const FileChangeEvent change(type, fileInfo);
  switch (type) {
    case FileChangeEvent::FileRemoved: {
      // Collected apart from pChanges so that the loop below sees only the removals of this event.
      std::vector<FileChangeEvent> removed;
      impl::applyFileRemoved(parent, change, pContext->recursive, &removed, &fileTree);
      for (const FileChangeEvent& removal : removed) {
        Watch watch;
        if (removal.fileInfo().isDirectory() &&
            pContext->watches.findByPath(removal.fileInfo().absolutePath(), &watch)) {
          // The kernel watches the directory itself, not its name, so one that was moved away
          // would go on sending events under its old path. Moved within the tree, it would get the
          // same descriptor again, and insert would keep the stale path.
          removeWatch(pContext->fd, watch);
          pContext->watches.erase(watch);
        }
      }
      pChanges->insert(pChanges->end(), removed.begin(), removed.end());
      break;
    }
    case FileChangeEvent::FileAdded: {
      Error error = impl::applyFileAdded(parent, change, pContext->recursive, pContext->filter,
                                         watchHook(pContext, false), pChanges, &fileTree);
      // A directory may vanish before it is scanned; its removal follows.
      if (error && error != systemError(ENOENT, ERROR_LOCATION))
        log::logError(error, ERROR_LOCATION);
      break;
    }
    case FileChangeEvent::FileModified:
      impl::applyFileModified(parent, change, pChanges);
      break;
  }
}

// The unqualified call finds file_monitor::unregisterMonitor, the front end's function, and not
// the one in detail that deletes the context. The error is reported before the unregistration is
// requested.
void reportMonitoringError(FileEventContext* pContext, const Error& error) {
  pContext->callbacks.onMonitoringError(error);
  unregisterMonitor(pContext->handle);
}

// Reads every pending event of one registration and reports them in one batch.
void readEvents(FileEventContext* pContext, char* buffer) {
  std::vector<FileChangeEvent> changes;
  // The descriptor is non-blocking, so reading goes on until EAGAIN says that the queue is empty.
  for (;;) {
    ssize_t count;
    do {
      count = ::read(pContext->fd, buffer, kReadBufferSize);
    } while (count < 0 && errno == EINTR);

    if (count < 0) {
      if (errno != EAGAIN)
        reportMonitoringError(pContext, systemError(errno, ERROR_LOCATION));
      break;
    }
    if (count == 0)
      break;

    std::size_t offset = 0;
    while (offset + sizeof(struct inotify_event) <= static_cast<std::size_t>(count)) {
      struct inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof(event));
      const char* pName = buffer + offset + sizeof(event);
      // The length counts the null bytes that pad the name, so strnlen finds the true end: a.txt
      // arrives with a len of 16, has 5 characters, and moves offset by 16 + 16 = 32. The minimum
      // keeps the name within the bytes read.
      const std::size_t nameSpace = std::min<std::size_t>(
          event.len, static_cast<std::size_t>(count) - offset - sizeof(event));
      offset += sizeof(event) + event.len;

      if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: rebuild every watch while rescanning, and report what the rescan
        // finds at once; the rest of this buffer is stale.
        removeAllWatches(pContext);
        Error error = impl::discoverAndProcessFileChanges(
            FileInfo(pContext->rootPath), pContext->recursive, pContext->filter,
            watchHook(pContext, true), &pContext->fileTree, pContext->callbacks.onFilesChanged);
        if (error)
          reportMonitoringError(pContext, error);
        break;
      }
      processEvent(pContext, event, std::string(pName, ::strnlen(pName, nameSpace)), &changes);
    }
  }
  if (!changes.empty())
    pContext->callbacks.onFilesChanged(changes);
}

}  // namespace

namespace detail {

// Failures go through the callbacks argument, because the context's own copy is set only after the
// scan has succeeded. Until release() the unique_ptr deletes the context on every way out, so the
// failure paths only have to close it.
Handle registerMonitor(const FilePath& filePath, bool recursive, const Filter& filter,
                       const Callbacks& callbacks, const std::vector<FilePath>& /*excludePaths*/) {
  auto pContext = std::make_unique<FileEventContext>();
  pContext->handle = Handle(generateUuid(true), pContext.get());
  pContext->rootPath = filePath;
  pContext->recursive = recursive;
  pContext->filter = filter;

  pContext->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (pContext->fd < 0) {
    const int code = errno;
    closeContext(pContext.get());
    callbacks.onRegistrationError(systemError(code, ERROR_LOCATION));
    return Handle();
  }

  FileScannerOptions options;
  options.recursive = recursive;
  options.yield = true;
  options.filter = filter;
  options.onBeforeScanDir = watchHook(pContext.get(), true);

  // The root becomes the head and scanFiles fills in what lies below it. Changes made after a
  // directory is watched wait in the inotify queue until run() reads them.
  auto root = pContext->fileTree.set_head(FileInfo(filePath));
  Error error = scanFiles(root, options, &pContext->fileTree);
  if (error) {
    closeContext(pContext.get());
    callbacks.onRegistrationError(error);
    return Handle();
  }

  pContext->callbacks = callbacks;
  Handle handle = pContext->handle;
  callbacks.onRegistered(handle, pContext->fileTree);
  pContext.release();  // lives until unregisterMonitor
  return handle;
}

// Takes back the ownership that registerMonitor gave up, so it must run only once for a
// registration. The context outlives the onUnregistered call, whose function object is stored in
// it, and is deleted on return.
void unregisterMonitor(Handle handle) {
  std::unique_ptr<FileEventContext> pContext(static_cast<FileEventContext*>(handle.pData));
  closeContext(pContext.get());
  pContext->callbacks.onUnregistered(handle);
}

// Neither the non-blocking reads nor the loop itself waits for anything, so checkForInput sets the
// pace of the passes.
void run(const std::function<void()>& checkForInput) {
  // One buffer for the loop's whole life, aligned for the event headers.
  std::vector<std::uint64_t> storage(kReadBufferSize / sizeof(std::uint64_t) + 1);
  // 180000 / 8 + 1 gives 22501 words, or 180008 bytes, which covers the kReadBufferSize bytes that
  // one read may ask for.
  char* buffer = reinterpret_cast<char*>(storage.data());

  for (;;) {
    for (void* pData : activeEventContexts()) {
      auto* pContext = static_cast<FileEventContext*>(pData);
      if (!pContext->callbacks.onFilesChanged)
        continue;
      if (!pContext->rootPath.exists()) {
        Error error = fileNotFoundError(pContext->rootPath.getPath(), ERROR_LOCATION);
        reportMonitoringError(pContext, error);
        continue;
      }
      readEvents(pContext, buffer);
    }
    checkForInput();
  }
}

// Nothing is left to release here: each inotify descriptor belongs to its context and the read
// buffer to run().
void stop() {}

}  // namespace detail
}  // namespace core::system::file_monitor
