// File log destination: one file per program, kept open while its name still leads to it,
// rotated by size and by the age of its first line.
//
// Nothing here may log through the logger: writeLog runs under the logger's shared lock and
// under this destination's own mutex, so a nested line would come back to this destination
// and wait for itself. That is why the write path talks to the file system with plain
// system calls instead of the FilePath members that log their failures.

#include <shared_core/FileLogDestination.hpp>

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/DateTime.hpp>
#include <shared_core/RefreshParams.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/PosixSystem.hpp>
#include <shared_core/system/SyslogDestination.hpp>

namespace core::log {

namespace {

using boost::posix_time::ptime;

constexpr const char* kDefaultLogDirectory = "/var/log/vexmoor/launcher";
constexpr const char* kDefaultLogParent = "/var/log/vexmoor";
constexpr const char* kLineTimeFormat = "%Y-%m-%dT%H:%M:%S%FZ";
constexpr const char* kOldLineTimeFormat = "%d %b %Y %H:%M:%S";
constexpr std::int64_t kMicrosecondsPerDay = 86400000000LL;
// Rotation and ownership walks stop this deep unless the configured count is larger.
constexpr int kMaxRotationDepth = 1000;
// The time sits at the start of the first line; a longer first line is not read further.
constexpr std::size_t kMaxFirstLineBytes = 64 * 1024;
const ptime kEpoch(boost::gregorian::date(1970, 1, 1));
// How long a line without the mutex trusts the kept file's size before reading it again.
constexpr std::int64_t kSizeReadMicroseconds = 10000;

ptime now() {
  return core::date_time::currentTimeWithMicroseconds();
}

// Reads a mode the way a permission text is read elsewhere ("640", "0640"). A text that is
// not octal must not widen access to the log, so it gives 600.
mode_t parseFileMode(const std::string& text) {
  std::istringstream input(text);
  input >> std::ws;
  int first = input.peek();
  unsigned int mode = 0;
  if (first >= '0' && first <= '7')
    input >> std::oct >> mode;
  else
    input.setstate(std::ios_base::failbit);
  if (input.fail())
    return 0600;
  return static_cast<mode_t>(mode & 07777);
}

bool linkExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Moves without replacing an existing target; rotation never overwrites a numbered file.
bool moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  // File systems without the no-replace flag: the walk has just cleared the target.
  if (errno != EINVAL)
    return false;
  if (linkExists(to))
    return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::optional<ptime> parseLineTime(const std::string& text, const char* format) {
  ptime time;
  if (date_time::parseTime(text, format, &time))
    return time;
  return std::nullopt;
}

// Counts the forks this process came from. A forked child shares its parent's change watch
// (one queue for both), so whichever read the queue first would hide a change from the other;
// a destination uses its watch only in the process that made it.
std::atomic<long> s_forkGeneration{0};

void countFork() {
  s_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

struct ForkCounting {
  ForkCounting() { ::pthread_atfork(nullptr, nullptr, countFork); }
};
const ForkCounting s_forkCounting;

long forkGeneration() {
  return s_forkGeneration.load(std::memory_order_relaxed);
}

// File systems whose every rename and removal passes through this kernel, so that a change
// watch sees it. On others (network and user-space file systems above all) another machine or
// a server may change a name unseen, and each line looks at the name instead.
bool watchableFileSystem(const struct statfs& info) {
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The directories above a log file whose moves would change what its absolute path leads to,
// from the top down ("/" itself never moves). Empty when the path is relative or has "." or
// ".." in it, which a watch of directories cannot follow.
std::vector<std::string> watchedDirectories(const std::string& filePath) {
  std::vector<std::string> directories;
  if (filePath.empty() || filePath.front() != '/')
    return directories;
  std::string::size_type start = 1;
  std::string current;
  for (;;) {
    std::string::size_type slash = filePath.find('/', start);
    if (slash == std::string::npos)
      break;
    std::string piece = filePath.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty())
      continue;
    if (piece == "." || piece == "..")
      return {};
    current += "/" + piece;
    directories.push_back(current);
  }
  return directories;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

FileLogOptions::FileLogOptions(FilePath directory) : directory_(std::move(directory)) {}

FileLogOptions::FileLogOptions(FilePath directory, bool warnSyslog)
    : directory_(std::move(directory)), warnSyslog_(warnSyslog) {}

FileLogOptions::FileLogOptions(FilePath directory, std::string fileMode, int rotateDays,
                               int maxRotations, int deleteDays, double maxSizeMb, bool doRotation,
                               bool includePid, bool warnSyslog, bool forceLogDirectory)
    : directory_(std::move(directory)),
      fileMode_(std::move(fileMode)),
      maxSizeMb_(maxSizeMb),
      rotateDays_(rotateDays),
      maxRotations_(maxRotations),
      deleteDays_(deleteDays),
      doRotation_(doRotation),
      includePid_(includePid),
      warnSyslog_(warnSyslog),
      forceLogDirectory_(forceLogDirectory) {}

// ---------------------------------------------------------------------------------------------
// Impl

struct FileLogDestination::Impl {
  Impl(const std::string& id, LogMessageFormatType format, const std::string& programId,
       FileLogOptions opts)
      : options(std::move(opts)),
        fileName(programId + ".log"),
        fileMode(parseFileMode(options.getFileMode())) {
    // Never registered with the logger: it only mirrors this destination's warnings.
    if (options.getWarnSyslog())
      syslog = std::make_shared<core::system::SyslogDestination>(id, LogLevel::WARNING, format,
                                                                 programId, false);
    prepareDirectory();
    FilePath child;
    linePathValid = !options.getDirectory().completeChildPath(fileName, child);
    if (linePathValid)
      linePath = child;
  }

  void prepareDirectory() {
    const FilePath& directory = options.getDirectory();
    if (!directory.exists()) {
      std::vector<std::string> pieces;
      std::string text = directory.getPath();
      boost::algorithm::split(pieces, text, [](char c) { return c == '/'; });
      FilePath current("/");
      for (const std::string& piece : pieces) {
        if (piece.empty())
          continue;
        FilePath next;
        if (current.completeChildPath(piece, next))
          return;
        current = next;
        if (!current.exists()) {
          if (current.ensureDirectory())
            return;
          core::ignore(current.changeFileMode(Mode775),
                       "this process made the folder and owns it; at worst it keeps the mode the "
                       "umask gave it");
        }
      }
    } else if (directory.getPath() == kDefaultLogDirectory) {
      // Older installs left the shared log directories open to everyone.
      for (const char* path : {kDefaultLogParent, kDefaultLogDirectory}) {
        FilePath dir(path);
        FileMode mode;
        if (!dir.getFileMode(mode) && mode == Mode777)
          core::ignore(dir.changeFileMode(Mode775),
                       "only its owner can narrow it; the log file is opened refusing links "
                       "whatever the folder's mode");
      }
    }
    FilePath child;
    if (!directory.completeChildPath(fileName, child))
      logFile = child;
  }

  // "<base>.<n>.log" in the log directory, where base is the file's stem cut at its first
  // dot, so "app.log" and "app.2.log" both rotate into "app.<n>.log".
  std::optional<FilePath> rotatedPath(const FilePath& file, int number) const {
    std::string base = file.getStem();
    std::string::size_type dot = base.find('.');
    if (dot != std::string::npos)
      base.erase(dot);
    FilePath path;
    if (options.getDirectory().completeChildPath(
            base + "." + safe_convert::numberToString(number) + ".log", path))
      return std::nullopt;
    return path;
  }

  // Opens in one step, refusing a link at the log file's name: the directory may belong to
  // the server account, which must not be able to point root's appends, chmod or chown at
  // another file.
  int openLogFile() const {
    int fd = -1;
    do {
      fd = ::open(logFile.getPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
      return -1;
    // The configured mode holds after every open, whatever the process's umask. Opens are rare:
    // the file stays open while its name leads to it.
    core::ignore(::fchmod(fd, fileMode),
                 "a file of another account keeps the mode its owner gave it");
    return fd;
  }

  ptime getLogFileCreationTime() const {
    int fd = ::open(logFile.getPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return now();
    std::string line;
    char buffer[4096];
    bool done = false;
    while (!done && line.size() < kMaxFirstLineBytes) {
      ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      std::string chunk(buffer, static_cast<std::size_t>(got));
      std::string::size_type newline = chunk.find('\n');
      if (newline != std::string::npos) {
        chunk.erase(newline);
        done = true;
      }
      line += chunk;
    }
    ::close(fd);
    if (line.empty())
      return now();

    std::string::size_type blank = line.find(' ');
    if (blank != std::string::npos) {
      if (auto time = parseLineTime(line.substr(0, blank), kLineTimeFormat))
        return *time;
    }
    std::string::size_type timeKey = line.find("\"time\":");
    if (timeKey != std::string::npos) {
      std::string::size_type start = timeKey + 8;
      std::string::size_type end = start <= line.size() ? line.find('"', start) : line.npos;
      if (end == std::string::npos)
        return now();
      if (auto time = parseLineTime(line.substr(start, end - start), kLineTimeFormat))
        return *time;
      return now();
    }
    std::string::size_type bracket = line.find('[');
    if (bracket != std::string::npos && bracket > 0) {
      if (auto time = parseLineTime(line.substr(0, bracket - 1), kOldLineTimeFormat))
        return *time;
    }
    return now();
  }

  bool shouldRotateByAge() {
    if (options.getRotateDays() == 0)
      return false;
    ptime current = now();
    std::int64_t limit = static_cast<std::int64_t>(options.getRotateDays()) * kMicrosecondsPerDay;
    if (creationTimeKnown && (current - creationTime).total_microseconds() < limit)
      return false;
    creationTime = getLogFileCreationTime();
    creationTimeKnown = true;
    ageDue.store((creationTime - kEpoch).total_microseconds() + limit, std::memory_order_relaxed);
    return (current - creationTime).total_microseconds() >= limit;
  }

  // Microseconds since 1970 on the clock that now() reads.
  static bool clockNow(std::int64_t* micros) {
    struct timespec clock {};
    if (::clock_gettime(CLOCK_REALTIME, &clock) != 0)
      return false;
    *micros = static_cast<std::int64_t>(clock.tv_sec) * 1000000 + clock.tv_nsec / 1000;
    return true;
  }

  bool rotateLogFile(const FilePath& file, int depth) {
    int d = depth + 1;
    int maxRotations = options.getMaxRotations();
    if (maxRotations < kMaxRotationDepth && d > kMaxRotationDepth)
      return false;
    std::optional<FilePath> next = rotatedPath(file, d);
    if (!next)
      return false;
    if (linkExists(next->getPath()) && !rotateLogFile(*next, d))
      return false;
    if (maxRotations > 0 && maxRotations < d) {
      ::unlink(file.getPath().c_str());
      return true;
    }
    if (options.getDeleteDays() > 0) {
      struct stat info {};
      ptime lastWrite = now();
      if (::lstat(file.getPath().c_str(), &info) == 0 && info.st_mtime != 0)
        lastWrite = boost::posix_time::from_time_t(info.st_mtime);
      std::int64_t limit = static_cast<std::int64_t>(options.getDeleteDays()) * kMicrosecondsPerDay;
      if ((now() - lastWrite).total_microseconds() > limit) {
        ::unlink(file.getPath().c_str());
        return true;
      }
    }
    return moveNoReplace(file.getPath(), next->getPath());
  }

  void changeLogFileOwnership(const FilePath& file, uid_t uid, gid_t gid, int depth) {
    int d = depth + 1;
    if (options.getMaxRotations() > kMaxRotationDepth - 1 || d <= kMaxRotationDepth) {
      std::optional<FilePath> next = rotatedPath(file, d);
      if (next && linkExists(next->getPath()))
        changeLogFileOwnership(*next, uid, gid, d);
    }
    // A link here was planted, not written by us: re-own the link, never its target.
    core::ignore(::lchown(file.getPath().c_str(), uid, gid),
                 "a file that cannot be re-owned still takes lines through the fallback");
  }

  void writeToStderr(const std::string& line) {
    if (!warnedFallback) {
      warnedFallback = true;
      system::posix::writeAll(STDERR_FILENO,
                              "Unable to write to log file " + logFile.getPath() +
                                  "; falling back to stderr. Check this location for missing "
                                  "or misconfigured directory permissions.\n");
    }
    system::posix::writeAll(STDERR_FILENO, line);
  }

  // The open log file and the identity it had when opened. Writers hold it while they write
  // outside the mutex; it closes when the last of them lets go.
  struct KeptFile {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // Its size as last read, plus what this destination appended since, and when it was read
    // (microseconds since 1970). What others append shows at the next reading.
    std::atomic<std::int64_t> size{0};
    std::atomic<std::int64_t> sizeReadAt{0};
    ~KeptFile() {
      if (fd >= 0)
        ::close(fd);
    }
    void noteSize(off_t bytes) {
      std::int64_t current = 0;
      size.store(bytes, std::memory_order_relaxed);
      sizeReadAt.store(clockNow(&current) ? current : 0, std::memory_order_relaxed);
    }
  };

  ~Impl() {
    if (watchFd >= 0)
      ::close(watchFd);
  }

  // With the mutex held: opens the log file and remembers which file it is.
  bool openKeptFile() {
    std::shared_ptr<KeptFile> file;
    int fd = openLogFile();
    if (fd >= 0) {
      file = std::make_shared<KeptFile>();
      file->fd = fd;
      struct stat info {};
      if (::fstat(fd, &info) != 0)
        file.reset();
      else {
        file->device = info.st_dev;
        file->inode = info.st_ino;
        file->noteSize(info.st_size);
      }
    }
    replaceKeptFile(std::move(file));
    if (!kept)
      return false;
    watchKeptFile();
    return true;
  }

  // With the mutex held: lines written without the mutex read the kept file under the write
  // gate, so it changes only while the gate is closed.
  void replaceKeptFile(std::shared_ptr<KeptFile> file) {
    // Unwatched first, so lines stop entering the gate without the mutex.
    unwatch();
    std::unique_lock<std::shared_mutex> closed(writeGate);
    kept = std::move(file);
  }

  // ------------------------------------------------------------------------------------------
  // The change watch: an inotify queue that hears of every move, removal or replacement of the
  // kept file and of the directories above it, so that a line can trust the kept file with one
  // cheap look at the queue instead of looking up the whole path. Everything here runs with
  // the mutex held, except the look at the queue in writeLine.

  // With the mutex held: the kept file is no longer known to be what the name leads to.
  void unwatch() { watchedGeneration.store(-1, std::memory_order_release); }

  // With the mutex held: a queue of this process's own, made on first use.
  bool haveWatchQueue() {
    if (watchFd >= 0 && watchFdGeneration == forkGeneration())
      return true;
    if (watchFd >= 0) {
      // The parent's queue: leave it to the parent.
      ::close(watchFd);
      watchFd = -1;
      watches.clear();
    }
    watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watchFdGeneration = forkGeneration();
    return watchFd >= 0;
  }

  // With the mutex held: throws away what the queue holds; true when it told of a watch that
  // is gone (its file or directory went, or its file system was unmounted).
  bool drainWatchQueue() {
    bool lost = false;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      ssize_t got = ::read(watchFd, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return lost;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if ((event->mask & IN_IGNORED) != 0)
          lost = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }

  // With the mutex held: watches the kept file and the directories above it, then confirms
  // that the name still leads to the kept file; only then may lines skip the look at the name.
  // Where a watch cannot be set (a link among the directories, a file system that changes
  // behind this kernel's back, no queue to spare), lines keep looking at the name.
  void watchKeptFile() {
    unwatch();
    if (!kept || !haveWatchQueue())
      return;
    for (int wd : watches)
      core::ignore(::inotify_rm_watch(watchFd, wd),
                   "the watch of a file that went away was removed by the kernel already");
    watches.clear();

    constexpr std::uint32_t kChanges = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
    std::vector<std::string> directories = watchedDirectories(linePath.getPath());
    if (directories.empty())
      return;
    struct statfs fileSystem {};
    if (::fstatfs(kept->fd, &fileSystem) != 0 || !watchableFileSystem(fileSystem))
      return;
    // Through the descriptor, so the watch is on the very file that is open.
    std::string opened = "/proc/self/fd/" + std::to_string(kept->fd);
    int wd = ::inotify_add_watch(watchFd, opened.c_str(), kChanges);
    if (wd < 0)
      return;
    watches.push_back(wd);
    for (const std::string& directory : directories) {
      if (::statfs(directory.c_str(), &fileSystem) != 0 || !watchableFileSystem(fileSystem))
        return;
      // A link among the directories is refused: its target may change without a move.
      wd = ::inotify_add_watch(watchFd, directory.c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0)
        return;
      watches.push_back(wd);
    }

    // Whatever happened before this point shows in the look at the name below; whatever
    // happens after it is in the queue.
    drainWatchQueue();
    struct stat info {};
    if (::lstat(linePath.getPath().c_str(), &info) != 0 || info.st_dev != kept->device ||
        info.st_ino != kept->inode)
      return;
    watchedGeneration.store(watchFdGeneration, std::memory_order_release);
  }

  // Without the mutex: true when the kept file was watched in this process and nothing has
  // happened to it or the directories above it since.
  bool nothingChanged() const {
    if (watchedGeneration.load(std::memory_order_acquire) != forkGeneration())
      return false;
    int queued = 0;
    return ::ioctl(watchFd, FIONREAD, &queued) == 0 && queued == 0;
  }

  // With the mutex held: whether lines may still skip the look at the name.
  bool watched() const {
    return kept && watchedGeneration.load(std::memory_order_relaxed) == forkGeneration();
  }

  enum class Quietly { Written, WriteFailed, NotNow };

  // Without the mutex: the common line, to a watched file that has not changed, needs neither
  // a rotation nor the system-log mirror. Anything else is left to writeLine.
  Quietly writeQuietly(const std::string& line) {
    std::shared_lock<std::shared_mutex> writing(writeGate);
    // The gate keeps the kept file and the watch as they are from here on.
    if (watchedGeneration.load(std::memory_order_acquire) != forkGeneration())
      return Quietly::NotNow;
    KeptFile& file = *kept;
    if (options.doRotation()) {
      std::int64_t current = 0;
      if (!clockNow(&current))
        return Quietly::NotNow;
      // Rotation by age: the first line's time, as last read, says it is not due yet.
      if (options.getRotateDays() != 0 && current >= ageDue.load(std::memory_order_relaxed))
        return Quietly::NotNow;
      // Rotation by size: the size is read again now and then for what others append.
      std::int64_t readAt = file.sizeReadAt.load(std::memory_order_relaxed);
      if (current - readAt >= kSizeReadMicroseconds || current < readAt) {
        struct statx info {};
        if (::statx(file.fd, "", AT_EMPTY_PATH, STATX_SIZE, &info) != 0)
          return Quietly::NotNow;
        file.size.store(static_cast<std::int64_t>(info.stx_size), std::memory_order_relaxed);
        file.sizeReadAt.store(current, std::memory_order_relaxed);
      }
      if (dueBySize(static_cast<double>(file.size.load(std::memory_order_relaxed))))
        return Quietly::NotNow;
    }
    if (!appendLine(file.fd, line))
      return Quietly::WriteFailed;
    file.size.fetch_add(static_cast<std::int64_t>(line.size()), std::memory_order_relaxed);
    return Quietly::Written;
  }

  // Appends of whole lines need no lock of ours: the kernel keeps each one together. A write
  // that appends by its own flag leaves the file position alone, so threads appending at once
  // do not queue for it as well as for the file.
  static bool appendLine(int fd, const std::string& line) {
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      struct iovec piece {
        const_cast<char*>(data), left
      };
      ssize_t written = ::pwritev2(fd, &piece, 1, 0, RWF_APPEND);
      if (written < 0) {
        if (errno == EINTR)
          continue;
        // Kernels without the flag: the descriptor appends by itself.
        if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)
          return system::posix::writeAll(fd, std::string_view(data, left));
        return false;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    return true;
  }

  void writeLine(LogLevel level, const std::string& line) {
    if (!linePathValid) {
      std::lock_guard<std::mutex> lock(mutex);
      mirrorToSyslog(level, line);
      writeToStderr(line);
      return;
    }

    // The kept file stays in use only while it is what the name leads to, so a file moved away
    // or removed from outside is made anew, and a link planted at the name is refused by the
    // next open. A watched file needs no look at the name while its queue is empty; one that
    // cannot be watched is looked at before the mutex is taken.
    bool quiet = nothingChanged();
    if (quiet && !mirrored(level)) {
      switch (writeQuietly(line)) {
        case Quietly::Written:
          return;
        case Quietly::WriteFailed:
          retryLine(line);
          return;
        case Quietly::NotNow:
          break;
      }
    }
    bool watching = quiet || watchedGeneration.load(std::memory_order_acquire) == forkGeneration();
    struct stat info {};
    bool present = false;
    if (!watching)
      present = ::lstat(linePath.getPath().c_str(), &info) == 0;

    std::shared_ptr<KeptFile> file;
    std::shared_lock<std::shared_mutex> writing;
    {
      std::lock_guard<std::mutex> lock(mutex);
      mirrorToSyslog(level, line);
      if (!logFileSet) {
        logFile = linePath;
        logFileSet = true;
      }
      bool current = false;
      if (quiet && watched()) {
        current = true;
      } else if (watching && watched()) {
        // Something changed: what the queue held is answered by a look at the name taken
        // after it was emptied, and the watch is set anew for whatever file is kept.
        bool lost = drainWatchQueue();
        unwatch();
        present = ::lstat(linePath.getPath().c_str(), &info) == 0;
        current = present && info.st_dev == kept->device && info.st_ino == kept->inode;
        // Still the same file (its mode or owner changed, say): its watches hold.
        if (current && lost)
          watchKeptFile();
        else if (current)
          watchedGeneration.store(watchFdGeneration, std::memory_order_release);
      } else {
        if (watching)
          present = ::lstat(linePath.getPath().c_str(), &info) == 0;
        current = kept && present && info.st_dev == kept->device && info.st_ino == kept->inode;
        // A forked child (a daemon, say) watches the file it inherited with a queue of its own.
        if (current && watchFd >= 0 && watchFdGeneration != forkGeneration())
          watchKeptFile();
      }
      if (options.doRotation()) {
        double size = 0;
        if (current && present) {
          size = static_cast<double>(info.st_size);
          kept->noteSize(info.st_size);
        } else if (current) {
          struct stat opened {};
          if (::fstat(kept->fd, &opened) == 0) {
            size = static_cast<double>(opened.st_size);
            kept->noteSize(opened.st_size);
          }
        } else if (present) {
          size = static_cast<double>(info.st_size);
        }
        if (dueBySize(size) || shouldRotateByAge()) {
          // Lines under way still land in the file before it moves or goes.
          unwatch();
          std::unique_lock<std::shared_mutex> rotating(writeGate);
          kept.reset();
          if (!rotateLogFile(logFile, 0)) {
            writeToStderr(line);
            return;
          }
          current = false;
        }
      }
      if (!current && !openKeptFile()) {
        writeToStderr(line);
        return;
      }
      file = kept;
      writing = std::shared_lock<std::shared_mutex>(writeGate);
    }

    if (appendLine(file->fd, line)) {
      file->size.fetch_add(static_cast<std::int64_t>(line.size()), std::memory_order_relaxed);
      return;
    }
    writing.unlock();
    retryLine(line);
  }

  // After a failed append: once more to the file the name leads to now, then to stderr.
  void retryLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!openKeptFile()) {
      writeToStderr(line);
      return;
    }
    // A second failure (a full disk, say) must not lose the line silently.
    if (!appendLine(kept->fd, line)) {
      replaceKeptFile(nullptr);
      writeToStderr(line);
    }
  }

  // Whether a file of `bytes` has reached the size at which it rotates.
  bool dueBySize(double bytes) const { return bytes >= options.getMaxSizeMb() * 1048576.0; }

  bool mirrored(LogLevel level) const {
    return (level == LogLevel::ERROR || level == LogLevel::WARNING) && syslog;
  }

  void mirrorToSyslog(LogLevel level, const std::string& line) {
    if (mirrored(level))
      syslog->writeLog(level, line);
  }

  FileLogOptions options;
  FilePath logFile;
  // The log file's path, computed once; invalid when the directory and name make none.
  FilePath linePath;
  bool linePathValid = false;
  bool logFileSet = false;
  std::shared_ptr<KeptFile> kept;
  // The change watch's queue, the process it belongs to and its watches.
  int watchFd = -1;
  long watchFdGeneration = -1;
  std::vector<int> watches;
  // The fork generation in which the kept file is watched and was found at the name; -1 while
  // it is not. Set under the mutex, read by every line before it.
  std::atomic<long> watchedGeneration{-1};
  // Held shared by every write outside the mutex, exclusively by a rotation.
  std::shared_mutex writeGate;
  std::string fileName;
  bool warnedFallback = false;
  std::mutex mutex;
  bool creationTimeKnown = false;
  ptime creationTime;
  // Microseconds since 1970 from which the kept file is old enough to rotate by age, as far as
  // the last look at its first line knows; lines before it need no mutex to know they are not.
  std::atomic<std::int64_t> ageDue{0};
  mode_t fileMode;
  std::shared_ptr<ILogDestination> syslog;
};

// ---------------------------------------------------------------------------------------------
// Destination

FileLogDestination::FileLogDestination(const std::string& id, LogLevel level,
                                       LogMessageFormatType format, const std::string& programId,
                                       FileLogOptions options, bool reloadable)
    : ILogDestination(id, level, format, reloadable),
      impl_(std::make_shared<Impl>(id, format, programId, std::move(options))) {}

// Lines are written unbuffered, so there is nothing to flush; the kept file closes with the
// implementation.
FileLogDestination::~FileLogDestination() = default;

void FileLogDestination::refresh(const RefreshParams& params) {
  // The kept file stays valid under a new owner, so only ownership and the mirror need work.
  if (params.newUser)
    refreshOwner(params.newUser->getUserId(), params.newUser->getGroupId(), params.chownLogDir);
  if (impl_->syslog)
    impl_->syslog->refresh(RefreshParams());
}

void FileLogDestination::refreshOwner(uid_t uid, gid_t gid, bool chownLogDir) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  FilePath logFile;
  if (!impl_->options.getDirectory().completeChildPath(impl_->fileName, logFile))
    impl_->changeLogFileOwnership(logFile, uid, gid, 0);
  if (chownLogDir)
    core::ignore(::chown(impl_->options.getDirectory().getPath().c_str(), uid, gid),
                 "a folder that cannot be re-owned still takes lines through the fallback");
}

void FileLogDestination::writeLog(LogLevel level, const std::string& message) {
  if (static_cast<int>(getLogLevel()) < static_cast<int>(level))
    return;
  try {
    impl_->writeLine(level, message);
  } catch (...) {
    // A line that cannot be written anywhere is dropped; logging never fails its caller.
  }
}

std::string FileLogDestination::getLogFilePath() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->logFile.getPath();
}

}  // namespace core::log
