// File and key names of the Local plugin, shared by its modules.

#ifndef LOCAL_PLUGIN_NAMES_HPP
#define LOCAL_PLUGIN_NAMES_HPP

namespace job_launcher::impls::local {

// Default file names of the "resource-profile-config" and "profile-config" options, in the
// system configuration directory.
inline constexpr char kResourceProfileFileName[] = "launcher.local.resources.conf";
inline constexpr char kUserProfileFileName[] = "launcher.local.profiles.conf";
// The resource profile of a job that names its own limits.
inline constexpr char kCustomProfile[] = "custom";
// Member of a job file's JSON holding the job's cgroup path.
inline constexpr char kJobFileCgroupKey[] = "cgroupPath";
// Name under which a job's cgroup path is kept among its in-memory attributes.
inline constexpr char kJobCgroupPathAttribute[] = "CgroupPathKey";
// Member of a job file's JSON, and name of the in-memory attribute, holding the identity its
// process had at launch (see getProcessIdentity).
inline constexpr char kJobFileProcessIdentityKey[] = "processIdentity";
inline constexpr char kJobProcessIdentityAttribute[] = "processIdentity";
// In-memory attribute of a job whose submission was refused after its process had started
// (its record could not be written): its exit leaves no status change and no file.
inline constexpr char kJobRefusedAttribute[] = "submissionRefused";
// In-memory attribute of a peer's job that this node failed because the peer seemed offline,
// and the start of the status message it then has.
inline constexpr char kSweptOfflineAttribute[] = "sweptOffline";
inline constexpr char kOfflineMessagePrefix[] = "node offline: ";
// In-memory attribute of a job: why the shell could not create its output files, as it said.
inline constexpr char kJobOutputFailuresAttribute[] = "outputFileFailures";

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_NAMES_HPP
