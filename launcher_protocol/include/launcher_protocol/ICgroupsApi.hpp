// The control-group interface through which the launcher lays out its groups and the Local
// plugin confines its jobs. Only the unified (v2) hierarchy is supported. A group is named by
// the absolute path of its directory, as text.

#ifndef LAUNCHER_PROTOCOL_I_CGROUPS_API_HPP
#define LAUNCHER_PROTOCOL_I_CGROUPS_API_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

namespace job_launcher::cgroups {

class ICgroupsApi {
 public:
  virtual ~ICgroupsApi() = default;

  // The calling process's group: the mount point followed by its path in /proc/self/cgroup.
  // A v1 host gives EOPNOTSUPP with the property "cgroupsVersion" set to "1".
  virtual core::Result<std::string> getCurrentCgroup() = 0;
  // The "jobs" sibling of the calling process's group.
  virtual core::Result<std::string> getJobsCgroup() = 0;
  // Creates `child` under `parent`; a child that exists already (or a name that does not
  // lead below the parent) gives EEXIST and creates nothing.
  virtual core::Result<std::string> createChildCgroup(const std::string& parent,
                                                      const std::string& child) = 0;
  // Removes an empty group; callers test hasLiveProcesses first.
  virtual core::Error removeGroup(const std::string& group) = 0;
  // The lines of the group's process list, in file order.
  virtual core::Result<std::vector<std::string>> getGroupProcs(const std::string& group) = 0;
  // Moves the process into the group and checks that it arrived.
  virtual core::Error transferProcessToGroup(const std::string& group, const std::string& pid) = 0;
  // Whether any process lives in the group or below it.
  virtual core::Result<bool> hasLiveProcesses(const std::string& group) = 0;
  virtual bool groupExists(const std::string& group) = 0;
  // Controllers the group may hand to its children.
  virtual core::Result<std::vector<std::string>> getAvailableControllers(
      const std::string& group) = 0;
  // Controllers enabled for the group's children.
  virtual core::Result<std::vector<std::string>> getEnabledControllers(
      const std::string& group) = 0;
  // Enables the controllers for the group's children in one request and checks the result.
  virtual core::Error enableCgroupControllers(const std::string& group,
                                              const std::vector<std::string>& controllers) = 0;
  // The group's CPU limit in whole CPUs (the host's count when unlimited).
  virtual core::Result<std::uint64_t> getCpuLimit(const std::string& group) = 0;
  // Limits the group to `cpus` whole CPUs, 1 up to the host's count (which means no limit).
  virtual core::Error setCpuLimit(const std::string& group, std::uint64_t cpus) = 0;
  // The group's memory limit in bytes; 0 when unlimited.
  virtual core::Result<std::uint64_t> getMemoryLimit(const std::string& group) = 0;
  // Holds the group to `bytes` (0: no limit), with a hard ceiling `overheadPercent` above it.
  virtual core::Error setMemoryLimit(const std::string& group, std::uint64_t bytes,
                                     std::uint64_t overheadPercent) = 0;
  // The host's number of hardware threads.
  virtual core::Result<std::uint64_t> getCpuCount() = 0;
};

}  // namespace job_launcher::cgroups

#endif  // LAUNCHER_PROTOCOL_I_CGROUPS_API_HPP
