// The file-system and system calls behind the cgroups API. Interface files of the cgroup
// file system are written with one write call each: the kernel treats every write as one
// request, so a retry of a partial write would be a second, different request.

#include <launcher_protocol/CgroupsApi.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <core/FileSerializer.hpp>
#include <shared_core/Logger.hpp>

namespace job_launcher::cgroups {

namespace {

// A failed call that left errno unset must still be reported as a failure.
int errnoOr(int fallback) {
  return errno != 0 ? errno : fallback;
}

// Closes after a failed or short write; that failure is already being returned, so a close
// failure on top of it can only be logged.
void closeAfterFailedWrite(int fd, const std::string& path) {
  if (::close(fd) != 0)
    core::log::logError(core::systemError(errno, "Failed to close file " + path, ERROR_LOCATION),
                        ERROR_LOCATION);
}

}  // namespace

bool CgroupsExternalOperations::exists(const core::FilePath& path) {
  return path.exists();
}

core::Result<std::string> CgroupsExternalOperations::readStringFromFile(
    const core::FilePath& path) {
  std::string content;
  core::Error error = core::readStringFromFile(path, &content);
  if (error)
    return core::unexpected(error);
  return content;
}

core::Error CgroupsExternalOperations::ensureDirectory(const core::FilePath& path) {
  return path.ensureDirectory();
}

core::Error CgroupsExternalOperations::removeDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0)
    return core::systemError(errno, "Failed to remove cgroup " + path, ERROR_LOCATION);
  return core::Success();
}

core::Error CgroupsExternalOperations::writeStringToFile(const core::FilePath& path,
                                                         const std::string& text) {
  const std::string& name = path.getPath();
  // Never create or truncate: a missing interface file means a missing group or controller.
  const int fd = ::open(name.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0)
    return core::systemError(errno, "Failed to open file " + name, ERROR_LOCATION);

  errno = 0;
  const ssize_t written = ::write(fd, text.data(), text.size());
  if (written < 0) {
    const int writeErrno = errno;
    closeAfterFailedWrite(fd, name);
    return core::systemError(writeErrno, "Failed to write to file " + name + " string " + text,
                             ERROR_LOCATION);
  }
  if (static_cast<std::size_t>(written) < text.size()) {
    // A short write sets no errno of its own.
    const int writeErrno = errnoOr(EIO);
    closeAfterFailedWrite(fd, name);
    return core::systemError(
        writeErrno, "Failed to write all data to file " + name + " string " + text, ERROR_LOCATION);
  }
  if (::close(fd) != 0)
    return core::systemError(errno, "Failed to close file " + name, ERROR_LOCATION);
  return core::Success();
}

core::Result<std::uint64_t> CgroupsExternalOperations::getPageSize() {
  errno = 0;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0)
    return core::unexpected(
        core::systemError(errnoOr(EINVAL), "Failed to get page size", ERROR_LOCATION));
  return static_cast<std::uint64_t>(pageSize);
}

core::Result<std::uint64_t> CgroupsExternalOperations::getCpuCount() {
  const unsigned int count = std::thread::hardware_concurrency();
  if (count == 0)
    return core::unexpected(
        core::systemError(ENOSYS, "Failed to get total CPU count", ERROR_LOCATION));
  return static_cast<std::uint64_t>(count);
}

}  // namespace job_launcher::cgroups
