#include <core/system/FileDescriptors.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/system/FileScanner.hpp>
#include <core/system/ProcessSupport.hpp>

#include "DescriptorDirectory.hpp"

namespace core::system {

namespace {

// An entry as getdents64 returns it.
struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The highest descriptor count the kernel allows any process. A child whose close_range is
// missing sweeps up to it, because a descriptor opened under a higher soft limit can sit
// above the limit the parent passes. Read once while the program loads, never after a fork.
long readMaxDescriptorCount() {
  long value = 0;
  if (std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "re")) {
    if (std::fscanf(file, "%ld", &value) != 1)
      value = 0;
    std::fclose(file);
  }
  return value > 0 ? value : 1048576;
}

const long kMaxDescriptorCount = readMaxDescriptorCount();

void closeRetryingInterrupts(int fd) {
  while (::close(fd) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor in [low, high]; async-signal-safe.
void closeRange(unsigned int low, unsigned int high, RLimitType fdLimit) {
  if (low > high)
    return;
  if (::close_range(low, high, 0) == 0)
    return;

  // No close_range (old kernel, or filtered): one close per number up to the largest count
  // a descriptor number can have reached.
  const RLimitType top = descriptorSweepEnd(fdLimit);
  if (top == 0)
    return;
  const RLimitType last = std::min<RLimitType>(high, top - 1);
  for (RLimitType fd = low; fd <= last; ++fd)
    closeRetryingInterrupts(static_cast<int>(fd));
}

// Closes the listed numbers of a child, gathering consecutive ones into one call; every
// number given is closed, and nothing else. Async-signal-safe.
class ClosingRuns {
 public:
  void add(std::int32_t fd) {
    if (count_ > 0 && fd == first_ + count_) {
      ++count_;
      return;
    }
    flush();
    first_ = fd;
    count_ = 1;
  }

  void flush() {
    if (count_ == 0)
      return;
    const auto low = static_cast<unsigned int>(first_);
    const auto high = static_cast<unsigned int>(first_ + count_ - 1);
    if (count_ == 1 || ::close_range(low, high, 0) != 0) {
      for (std::int64_t fd = first_; fd < first_ + count_; ++fd)
        closeRetryingInterrupts(static_cast<int>(fd));
    }
    count_ = 0;
  }

 private:
  std::int64_t first_ = 0;
  std::int64_t count_ = 0;
};

Error writeInts(int fd, const std::int32_t* values, std::size_t count) {
  const char* data = reinterpret_cast<const char*>(values);
  const std::size_t size = count * sizeof(std::int32_t);
  std::size_t written = 0;
  while (written < size) {
    std::int64_t result = 0;
    Error error = retrySystemCall(
        [&]() -> std::int64_t { return ::write(fd, data + written, size - written); },
        ERROR_LOCATION, &result);
    if (error)
      return error;
    written += static_cast<std::size_t>(result);
  }
  return Success();
}

// Room for the numbers a quick listing collects, and the end marker.
constexpr std::size_t kQuickListSize = 1024;

struct QuickList {
  std::int32_t* numbers;
  std::size_t count;
};

bool addToQuickList(void* context, int number) {
  auto* list = static_cast<QuickList*>(context);
  if (list->count + 1 >= kQuickListSize)
    return false;
  list->numbers[list->count++] = number;
  return true;
}

// The numbers in /proc/<pid>/fd in the order the directory gives them. False when the
// directory cannot be read this way or holds more than kQuickListSize - 1 numbers; the caller
// then takes the general listing.
bool listDescriptorsQuickly(pid_t pid, std::int32_t* numbers, std::size_t* pCount) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/fd", static_cast<int>(pid));
  const int directory = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0)
    return false;
  QuickList list{numbers, 0};
  const bool complete = readDescriptorDirectory(directory, addToQuickList, &list);
  ::close(directory);
  if (!complete)
    return false;
  *pCount = list.count;
  return true;
}

}  // namespace

VX_UNINSTRUMENTED bool readDescriptorDirectory(int directory,
                                               bool (*visit)(void* context, int number),
                                               void* context) {
  alignas(8) char entries[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, directory, entries, sizeof(entries));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return got == 0;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const linux_dirent64*>(entries + at);
      at += entry->d_reclen;
      // Names are decimal numbers; "." and ".." are the only others.
      const char* name = entry->d_name;
      if (*name < '0' || *name > '9')
        continue;
      std::int64_t value = 0;
      for (; *name >= '0' && *name <= '9' && value <= INT_MAX; ++name)
        value = value * 10 + (*name - '0');
      if (*name != '\0' || value > INT_MAX)
        continue;
      if (!visit(context, static_cast<int>(value)))
        return false;
    }
  }
}

RLimitType descriptorSweepEnd(RLimitType fdLimit) {
  if (fdLimit == RLIM_INFINITY)
    return static_cast<RLimitType>(kMaxDescriptorCount);
  return std::max<RLimitType>(fdLimit, static_cast<RLimitType>(kMaxDescriptorCount));
}

Error getOpenFileDescriptors(pid_t pid, std::vector<int>* pFds) {
  const std::string path = "/proc/" + safe_convert::numberToString(pid) + "/fd";
  // Every child launch lists its descriptors, so the names are read straight from the
  // directory; the scanner below (which examines every entry) only reports why it cannot be
  // opened.
  if (DIR* directory = ::opendir(path.c_str())) {
    std::vector<int> fds;
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
      if (const auto fd = safe_convert::stringTo<int>(entry->d_name))
        fds.push_back(*fd);
    }
    const int readError = errno;
    ::closedir(directory);
    if (readError == 0) {
      pFds->insert(pFds->end(), fds.begin(), fds.end());
      return Success();
    }
  }
  tree<FileInfo> entries(FileInfo(path, true));
  Error error = scanFiles(entries.begin(), FileScannerOptions(), &entries);
  if (error)
    return error;
  for (auto it = tree<FileInfo>::begin(entries.begin()); it != tree<FileInfo>::end(entries.begin());
       ++it) {
    const auto fd = safe_convert::stringTo<int>(FilePath(it->absolutePath()).getFilename());
    if (fd)
      pFds->push_back(*fd);
  }
  return Success();
}

Error getOpenFileDescriptors(std::vector<int>* pFds) {
  return getOpenFileDescriptors(::getpid(), pFds);
}

Error closeFileDescriptorsFrom(int fdStart) {
  std::vector<int> fds;
  Error error = getOpenFileDescriptors(&fds);
  if (error)
    return error;
  for (int fd : fds) {
    if (fd < fdStart)
      continue;
    // The listing's own directory descriptor is among them and already closed.
    if (::close(fd) < 0 && errno != EBADF)
      return systemError(errno, ERROR_LOCATION);
  }
  return Success();
}

Error closeAllFileDescriptors() {
  return closeFileDescriptorsFrom(0);
}

Error closeNonStdFileDescriptors() {
  return closeFileDescriptorsFrom(3);
}

void closeNonStdFileDescriptorsBelow(RLimitType fdLimit) {
  const RLimitType limit = fdLimit == RLIM_INFINITY ? 1024 : fdLimit;
  for (RLimitType fd = 3; fd < limit; ++fd) {
    while (::close(static_cast<int>(fd)) < 0 && errno == EINTR) {
    }
  }
}

Error closeChildFileDescriptorsFrom(pid_t childPid, int pipeFd, int /*fdStart*/) {
  // The child waits for this list before it can exec, and until then every page either side
  // writes is copied: the usual case reads the directory into buffers on the stack and sends
  // the numbers and the end marker in one write. The end marker also goes out after a failed
  // listing, so that the child sweeps at once instead of waiting for the pipe to close.
  std::int32_t numbers[kQuickListSize];
  std::size_t count = 0;
  if (listDescriptorsQuickly(childPid, numbers, &count)) {
    numbers[count++] = -1;
    return writeInts(pipeFd, numbers, count);
  }

  std::vector<int> fds;
  Error result = getOpenFileDescriptors(childPid, &fds);
  std::vector<std::int32_t> list;
  if (!result)
    list.assign(fds.begin(), fds.end());
  list.push_back(-1);
  Error error = writeInts(pipeFd, list.data(), list.size());
  if (!result && error)
    result = error;
  return result;
}

void closeFileDescriptorsFromParent(int pipeFd, int fdStart, RLimitType fdLimit) {
  if (fdStart < 0)
    fdStart = 0;

  // The parent sends the whole list in one write: it is read in large pieces into a buffer on
  // the stack (nothing may be allocated between fork and exec), and the numbers are closed
  // as runs of consecutive ones.
  ClosingRuns runs;
  bool received = false;
  bool ended = false;
  char buffer[4096];
  std::size_t held = 0;
  while (!ended) {
    const ssize_t n = ::read(pipeFd, buffer + held, sizeof(buffer) - held);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      break;
    held += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; held - at >= sizeof(std::int32_t); at += sizeof(std::int32_t)) {
      std::int32_t value = 0;
      std::memcpy(&value, buffer + at, sizeof(value));
      if (value == -1) {
        if (received) {
          runs.flush();
          return;
        }
        ended = true;
        break;
      }
      // Numbers above the limit are closed too: a descriptor opened before the soft limit
      // was lowered would otherwise reach the program.
      if (value >= fdStart && value != pipeFd)
        runs.add(value);
      received = true;
    }
    if (ended)
      break;
    // A number split between two reads: its first bytes move to the front.
    std::memmove(buffer, buffer + at, held - at);
    held -= at;
  }
  runs.flush();

  const auto start = static_cast<unsigned int>(fdStart);
  if (pipeFd >= fdStart) {
    if (pipeFd > fdStart)
      closeRange(start, static_cast<unsigned int>(pipeFd) - 1, fdLimit);
    closeRange(static_cast<unsigned int>(pipeFd) + 1, UINT_MAX, fdLimit);
  } else {
    closeRange(start, UINT_MAX, fdLimit);
  }
}

void closeStdFileDescriptors() {
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
}

void attachStdFileDescriptorsToDevNull() {
  const int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0)
    log::logError(systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
  if (::dup(fd) < 0)
    log::logError(systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
  if (::dup(fd) < 0)
    log::logError(systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
}

void reattachStdStreamsToDevNull() {
  closeStdFileDescriptors();
  attachStdFileDescriptorsToDevNull();
  std::ios::sync_with_stdio(true);
}

bool stdoutIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool stderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

pid_t posixGetpid() {
  return ::getpid();
}

}  // namespace core::system
