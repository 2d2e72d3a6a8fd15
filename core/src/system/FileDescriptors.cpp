#include <core/system/FileDescriptors.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/system/FileScanner.hpp>
#include <core/system/ProcessSupport.hpp>

namespace core::system {

namespace {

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
  RLimitType top = std::max<RLimitType>(fdLimit, static_cast<RLimitType>(kMaxDescriptorCount));
  if (fdLimit == RLIM_INFINITY)
    top = static_cast<RLimitType>(kMaxDescriptorCount);
  if (top == 0)
    return;
  const RLimitType last = std::min<RLimitType>(high, top - 1);
  for (RLimitType fd = low; fd <= last; ++fd)
    closeRetryingInterrupts(static_cast<int>(fd));
}

// Reads exactly four bytes; false at end of file or on a failure other than EINTR/EAGAIN.
bool readInt(int fd, std::int32_t* pValue) {
  char* data = reinterpret_cast<char*>(pValue);
  std::size_t got = 0;
  while (got < sizeof(*pValue)) {
    const ssize_t n = ::read(fd, data + got, sizeof(*pValue) - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

Error writeInts(int fd, const std::vector<std::int32_t>& values) {
  const char* data = reinterpret_cast<const char*>(values.data());
  const std::size_t size = values.size() * sizeof(std::int32_t);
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

}  // namespace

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
  std::vector<int> fds;
  Error result = getOpenFileDescriptors(childPid, &fds);
  // The numbers and the end marker go out in one write. The end marker also goes out after a
  // failed listing, so that the child sweeps at once instead of waiting for the pipe to close.
  std::vector<std::int32_t> list;
  if (!result)
    list.assign(fds.begin(), fds.end());
  list.push_back(-1);
  Error error = writeInts(pipeFd, list);
  if (!result && error)
    result = error;
  return result;
}

void closeFileDescriptorsFromParent(int pipeFd, int fdStart, RLimitType fdLimit) {
  if (fdStart < 0)
    fdStart = 0;

  bool received = false;
  std::int32_t value = 0;
  while (readInt(pipeFd, &value)) {
    if (value == -1) {
      if (received)
        return;
      break;
    }
    // Numbers above the limit are closed too: a descriptor opened before the soft limit was
    // lowered would otherwise reach the program.
    if (value >= fdStart && value != pipeFd)
      closeRetryingInterrupts(value);
    received = true;
  }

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
