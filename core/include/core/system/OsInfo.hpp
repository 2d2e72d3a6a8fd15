// Which Linux distribution and version the host runs, from /etc/os-release or, on hosts
// without one, from the older distribution-specific release files.

#ifndef CORE_SYSTEM_OS_INFO_HPP
#define CORE_SYSTEM_OS_INFO_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::system {

struct OSInfo {
  std::string id;               // "ubuntu", "debian", "rhel", "centos", "fedora", "suse", ...
  std::string versionId;        // may be empty
  std::string versionCodename;  // only os-release gives one
};

// On success all three fields are replaced; on failure the destination is left unchanged.
Error getOsInfo(OSInfo* pInfo);

// The text of an os-release file; keys must start their line, the first value of a key wins
// and surrounding double quotes are dropped. Never fails.
OSInfo parseOsRelease(const std::string& text);

namespace detail {

// getOsInfo with the release files looked up under `root` instead of "/".
Error getOsInfo(const FilePath& root, OSInfo* pInfo);

}  // namespace detail

}  // namespace core::system

#endif  // CORE_SYSTEM_OS_INFO_HPP
