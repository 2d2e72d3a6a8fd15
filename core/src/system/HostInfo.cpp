#include <core/system/HostInfo.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <locale>
#include <mutex>

#include <shared_core/Assert.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/Environment.hpp>

#include <core/StringUtils.hpp>

namespace core::system {

namespace {

Error pathError(int code, const std::string& path, const ErrorLocation& location) {
  Error error = systemError(code, location);
  error.addProperty("path", path);
  return error;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

Error realPath(const std::string& path, FilePath* pRealPath) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr)
    return pathError(errno, path, ERROR_LOCATION);
  *pRealPath = FilePath(std::string(buffer));
  return Success();
}

Error realPath(const FilePath& path, FilePath* pRealPath) {
  FilePath resolved;
  Error error = realPath(string_utils::toSystemEncoding(path.getPath()), &resolved);
  if (error)
    return error;
  *pRealPath = FilePath(string_utils::fromSystemEncoding(resolved.getPath()));
  return Success();
}

Error executablePath(const char* /*argv0*/, FilePath* pExecutablePath) {
  return realPath(std::string("/proc/self/exe"), pExecutablePath);
}

Error executablePath(int argc, const char* const argv[], FilePath* pExecutablePath) {
  return executablePath(argc > 0 ? argv[0] : nullptr, pExecutablePath);
}

Error installPath(const std::string& relativePath, const char* argv0, FilePath* pInstallPath) {
  FilePath executable;
  Error error = executablePath(argv0, &executable);
  if (error)
    return error;
  return realPath(executable.getParent().completePath(relativePath), pInstallPath);
}

bool isReadOnly(const FilePath& path) {
  if (::access(path.getPath().c_str(), W_OK) == 0)
    return false;
  if (errno == EACCES)
    return true;
  log::logError(pathError(errno, path.getPath(), ERROR_LOCATION));
  return false;
}

bool isRemotePath(const FilePath& path) {
  if (path.isEmpty())
    return false;
  struct statfs info {};
  if (::statfs(path.getPath().c_str(), &info) != 0) {
    log::logError(pathError(errno, path.getPath(), ERROR_LOCATION));
    return false;
  }
  switch (static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x564CUL:      // NCP
    case 0x73757245UL:  // Coda
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x65735546UL:  // FUSE: any user-space file system may sit on a network
    case 0x01021997UL:  // 9P
      return true;
    default:
      return false;
  }
}

FilePath userSettingsPath(const FilePath& parent, const std::string& appName, bool create) {
  std::string folder = ".";
  const std::locale locale;
  for (char c : appName)
    folder += std::tolower(c, locale);
  FilePath path = parent.completeChildPath(folder);
  if (create) {
    Error error = path.ensureDirectory();
    if (error)
      log::logError(error, ERROR_LOCATION);
  }
  return path;
}

Error findProgramOnPath(const std::string& program, FilePath* pProgramPath) {
  if (program.empty())
    return fileNotFoundError(program, ERROR_LOCATION);
  if (program.find('/') != std::string::npos) {
    if (!isExecutableFile(program))
      return fileNotFoundError(program, ERROR_LOCATION);
    *pProgramPath = FilePath(program);
    return Success();
  }
  for (const std::string& directory : string_utils::split(getenv("PATH"), ":")) {
    if (directory.empty())
      continue;
    FilePath candidate = FilePath(directory).completePath(program);
    if (isExecutableFile(candidate.getPath())) {
      *pProgramPath = candidate;
      return Success();
    }
  }
  return fileNotFoundError(program, ERROR_LOCATION);
}

void setUMask(UMask mask) {
  switch (mask) {
    case UMaskNoWriteByOthers:
      ::umask(S_IWGRP | S_IWOTH);
      break;
    case UMaskNoAccessByOthers:
      ::umask(S_IWGRP | S_IRWXO);
      break;
    default:
      assertionFailed("mask is a known UMask", __func__, __FILE__, __LINE__);
      break;
  }
}

Error systemInformation(SysInfo* pSysInfo) {
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  pSysInfo->cores = cores > 0 ? static_cast<unsigned int>(cores) : 0;
  struct sysinfo info {};
  if (::sysinfo(&info) != 0)
    return systemError(errno, ERROR_LOCATION);
  pSysInfo->load1 = static_cast<double>(static_cast<float>(info.loads[0]) / 65536.0f);
  pSysInfo->load5 = static_cast<double>(static_cast<float>(info.loads[1]) / 65536.0f);
  pSysInfo->load15 = static_cast<double>(static_cast<float>(info.loads[2]) / 65536.0f);
  return Success();
}

bool isPermissionDeniedError(const Error& error) {
  return error.getCode() == EACCES && error.getName() == "system";
}

std::string getHostname() {
  static std::mutex mutex;
  static std::string hostname;
  try {
    std::lock_guard<std::mutex> guard(mutex);
    if (hostname.empty()) {
      std::string fromEnvironment = getenv("HOSTNAME");
      if (!fromEnvironment.empty()) {
        hostname = fromEnvironment;
      } else {
        char buffer[256] = {};
        if (::gethostname(buffer, 255) == 0)
          hostname = buffer;
      }
    }
    return hostname;
  } catch (const std::exception& e) {
    log::logErrorMessage("Unable to lock the host name: " + std::string(e.what()), ERROR_LOCATION);
    return std::string();
  }
}

std::string currentProcessId() {
  return safe_convert::numberToString(static_cast<long>(::getpid()));
}

bool realPathsEqual(const FilePath& a, const FilePath& b) {
  FilePath realA, realB;
  Error error = realPath(a, &realA);
  if (!error)
    error = realPath(b, &realB);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return false;
  }
  return realA == realB;
}

}  // namespace core::system
