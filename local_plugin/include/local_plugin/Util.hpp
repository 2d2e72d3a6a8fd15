// Small helpers the Local plugin's modules share: the two values it keeps in a job's plugin
// data (the host that accepted the job and the job's cgroup), whether a job belongs to another
// node, and a job's memory request as soft and hard limits. The caller holds the job's lock
// whenever the job is shared with other threads.

#ifndef LOCAL_PLUGIN_UTIL_HPP
#define LOCAL_PLUGIN_UTIL_HPP

#include <cstdint>
#include <string>

#include <plugin_sdk/Job.hpp>
#include <shared_core/Result.hpp>

namespace job_launcher::impls::local {

// Plugin-data entry holding the host name the accepting plugin had when it started.
inline constexpr char kOriginalHostAttribute[] = "original_host";

// The "original_host" entry when it holds a string, else the job's host.
std::string getJobOriginalHost(const JobPtr& job);
// Adds or replaces the "original_host" entry.
void setJobOriginalHost(const JobPtr& job, const std::string& host);

// False for a job whose original host is the start-up host name; otherwise true exactly when
// the job's host differs from the current host name.
bool isRemoteJob(const JobPtr& job, const std::string& currentHostname,
                 const std::string& startupHostname);

// The "CgroupPathKey" entry; empty when absent, and empty with one ERROR line naming the job
// when it holds something other than a string.
std::string getJobCgroupPath(const JobPtr& job);

// What tells a process apart from a later one that reuses its pid: the boot id
// (/proc/sys/kernel/random/boot_id) + ":" + its start time in clock ticks after boot (field 22
// of /proc/<pid>/stat). ENOENT (or the read's error) when the process is gone or unreadable.
core::Result<std::string> getProcessIdentity(int pid);
// The identity recorded for the job's process at launch; empty when none is recorded.
std::string getJobProcessIdentity(const JobPtr& job);
void setJobProcessIdentity(const JobPtr& job, const std::string& identity);

// "<soft>:<hard>" in whole megabytes: soft is the amount truncated, hard the amount raised by
// `overheadPercent` and truncated. Empty for an amount that is empty, not wholly a number,
// not above 0, not finite, or whose hard limit does not fit in 64 bits.
std::string formatMemoryLimits(const std::string& memory, std::uint64_t overheadPercent);

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_UTIL_HPP
