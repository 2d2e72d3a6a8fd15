// File log destination: one file per program, kept open while its name still leads to it,
// rotated by size and by the age of its first line.
//
// Nothing here may log through the logger: writeLog runs under the logger's shared lock and
// under this destination's own mutex, so a nested line would come back to this destination
// and wait for itself. That is why the write path talks to the file system with plain
// system calls instead of the FilePath members that log their failures.

#include <shared_core/FileLogDestination.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

ptime now() {
  return boost::posix_time::microsec_clock::universal_time();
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
          (void)current.changeFileMode(Mode775);
        }
      }
    } else if (directory.getPath() == kDefaultLogDirectory) {
      // Older installs left the shared log directories open to everyone.
      for (const char* path : {kDefaultLogParent, kDefaultLogDirectory}) {
        FilePath dir(path);
        FileMode mode;
        if (!dir.getFileMode(mode) && mode == Mode777)
          (void)dir.changeFileMode(Mode775);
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
    (void)::fchmod(fd, fileMode);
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
    return (current - creationTime).total_microseconds() >= limit;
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
    (void)::lchown(file.getPath().c_str(), uid, gid);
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
    ~KeptFile() {
      if (fd >= 0)
        ::close(fd);
    }
  };

  // With the mutex held: opens the log file and remembers which file it is.
  bool openKeptFile() {
    kept.reset();
    int fd = openLogFile();
    if (fd < 0)
      return false;
    auto file = std::make_shared<KeptFile>();
    file->fd = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
      return false;
    file->device = info.st_dev;
    file->inode = info.st_ino;
    kept = std::move(file);
    return true;
  }

  void writeLine(LogLevel level, const std::string& line) {
    if (!linePathValid) {
      std::lock_guard<std::mutex> lock(mutex);
      mirrorToSyslog(level, line);
      writeToStderr(line);
      return;
    }

    // What the name leads to now, read before the mutex is taken: the kept file stays in use
    // only while it is that very file, so a file moved away or removed from outside is made
    // anew, and a link planted at the name is refused by the next open.
    struct stat info {};
    bool present = ::lstat(linePath.getPath().c_str(), &info) == 0;

    std::shared_ptr<KeptFile> file;
    std::shared_lock<std::shared_mutex> writing;
    {
      std::lock_guard<std::mutex> lock(mutex);
      mirrorToSyslog(level, line);
      if (!logFileSet) {
        logFile = linePath;
        logFileSet = true;
      }
      if (options.doRotation()) {
        double size = present ? static_cast<double>(info.st_size) : 0;
        if (size >= options.getMaxSizeMb() * 1048576.0 || shouldRotateByAge()) {
          // Lines under way still land in the file before it moves or goes.
          std::unique_lock<std::shared_mutex> rotating(writeGate);
          kept.reset();
          if (!rotateLogFile(logFile, 0)) {
            writeToStderr(line);
            return;
          }
          present = false;
        }
      }
      bool current = kept && present && info.st_dev == kept->device && info.st_ino == kept->inode;
      if (!current && !openKeptFile()) {
        writeToStderr(line);
        return;
      }
      file = kept;
      writing = std::shared_lock<std::shared_mutex>(writeGate);
    }

    // Appends of whole lines need no lock of ours: the kernel keeps each one together.
    if (system::posix::writeAll(file->fd, line))
      return;
    writing.unlock();

    std::lock_guard<std::mutex> lock(mutex);
    if (!openKeptFile()) {
      writeToStderr(line);
      return;
    }
    // A second failure (a full disk, say) must not lose the line silently.
    if (!system::posix::writeAll(kept->fd, line)) {
      kept.reset();
      writeToStderr(line);
    }
  }

  void mirrorToSyslog(LogLevel level, const std::string& line) {
    if ((level == LogLevel::ERROR || level == LogLevel::WARNING) && syslog)
      syslog->writeLog(level, line);
  }

  FileLogOptions options;
  FilePath logFile;
  // The log file's path, computed once; invalid when the directory and name make none.
  FilePath linePath;
  bool linePathValid = false;
  bool logFileSet = false;
  std::shared_ptr<KeptFile> kept;
  // Held shared by every write outside the mutex, exclusively by a rotation.
  std::shared_mutex writeGate;
  std::string fileName;
  bool warnedFallback = false;
  std::mutex mutex;
  bool creationTimeKnown = false;
  ptime creationTime;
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
    (void)::chown(impl_->options.getDirectory().getPath().c_str(), uid, gid);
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
