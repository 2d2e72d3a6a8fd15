// Queries about paths and the host: real paths, the program's location, read-only and remote
// file-system tests, per-user settings folders, program lookup on PATH, the file-creation
// mask, processor count and load, and the cached host name.

#ifndef CORE_SYSTEM_HOST_INFO_HPP
#define CORE_SYSTEM_HOST_INFO_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::system {

struct SysInfo {
  unsigned int cores = 0;
  double load1 = 0.0;
  double load5 = 0.0;
  double load15 = 0.0;
};

// A fixed type, so that any int is a value of it (setUMask ignores all but these two).
enum UMask : int { UMaskNoWriteByOthers = 0, UMaskNoAccessByOthers = 1 };

// realpath(3); on failure the out path is unchanged and the error carries "path".
Error realPath(const std::string& path, FilePath* pRealPath);
Error realPath(const FilePath& path, FilePath* pRealPath);

// The real path of this process's executable; the argument is not consulted.
Error executablePath(const char* argv0, FilePath* pExecutablePath);
Error executablePath(int argc, const char* const argv[], FilePath* pExecutablePath);
// The real path of `relativePath` taken from the executable's directory.
Error installPath(const std::string& relativePath, const char* argv0, FilePath* pInstallPath);

// Only a refused write permission (EACCES) counts; other failures are logged and give false.
bool isReadOnly(const FilePath& path);
// True on network and user-space (FUSE) file systems; a failure is logged and gives false.
bool isRemotePath(const FilePath& path);

// parent/"." + the lower-cased name, created when asked (a failure is only logged).
FilePath userSettingsPath(const FilePath& parent, const std::string& appName, bool create);

// A name with "/" must be an executable regular file; a bare name is searched on PATH.
Error findProgramOnPath(const std::string& program, FilePath* pProgramPath);

// Any value outside the enumeration leaves the mask unchanged.
void setUMask(UMask mask);

Error systemInformation(SysInfo* pSysInfo);

bool isPermissionDeniedError(const Error& error);

// HOSTNAME when set, else the system's host name; cached once found.
std::string getHostname();
std::string currentProcessId();
bool realPathsEqual(const FilePath& a, const FilePath& b);

}  // namespace core::system

#endif  // CORE_SYSTEM_HOST_INFO_HPP
