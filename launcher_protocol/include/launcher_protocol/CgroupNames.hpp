// Names the cgroups API works with; the Local plugin's start-up check uses them too.

#ifndef LAUNCHER_PROTOCOL_CGROUP_NAMES_HPP
#define LAUNCHER_PROTOCOL_CGROUP_NAMES_HPP

namespace job_launcher::cgroups {

// The cgroup v2 file listing the controllers available in a group.
inline constexpr char kControllersFile[] = "cgroup.controllers";
// The cgroup v2 file through which controllers are enabled for child groups.
inline constexpr char kSubtreeControlFile[] = "cgroup.subtree_control";
// The child group that holds the launcher or plugin process itself.
inline constexpr char kLauncherGroupName[] = "launcher";
// The child group under which job processes are placed.
inline constexpr char kJobsGroupName[] = "jobs";
// Error property telling which cgroup version an error concerns ("1" for cgroup v1).
inline constexpr char kCgroupsVersionProperty[] = "cgroupsVersion";

}  // namespace job_launcher::cgroups

#endif  // LAUNCHER_PROTOCOL_CGROUP_NAMES_HPP
