// Root tests, temporary and permanent privilege drops and their restores, group-membership
// tests that guard a drop to a named group, and the current user's name and home.
//
// User and group ids are process-wide: change them during start-up before worker threads
// run, or in a forked child before it executes a program.

#ifndef CORE_SYSTEM_PRIVILEGES_HPP
#define CORE_SYSTEM_PRIVILEGES_HPP

#include <sys/types.h>

#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/system/User.hpp>

namespace core::system {

// A Linux file capability for isPrivilegedExecutable.
enum FileCapability {
  CapDacReadSearch = 0,  // CAP_DAC_READ_SEARCH
  CapAuditWrite = 1,     // CAP_AUDIT_WRITE
  CapSetUid = 2,         // CAP_SETUID
  CapSetGid = 3          // CAP_SETGID
};

bool realUserIsRoot();
bool effectiveUserIsRoot();
UidType effectiveUserId();
bool effectiveUserIdIsBelow(UidType userId);
// setuid's own result: 0 or -1.
int posixSetuid(UidType userId);
int posixSetuidRoot();

// Back to the privileged identity remembered by the last temporary drop.
Error restorePriv();
// Back to effective user id 0.
Error restoreRootPriv();

// Switches the effective user (and group: `group`, or the user's primary group when empty)
// and keeps the real ids so that a restore is possible. Every log destination reopens its
// output first and hands its files to the user (and the log directory with `chownLogDir`).
// A group the user is not in gives EACCES with the ids unchanged.
Error temporarilyDropPriv(const std::string& username, bool chownLogDir = false);
Error temporarilyDropPriv(const std::string& username, const std::string& group,
                          bool chownLogDir = false);
// Without this a literal group name would convert to the bool of the first overload.
inline Error temporarilyDropPriv(const std::string& username, const char* group,
                                 bool chownLogDir = false) {
  return temporarilyDropPriv(username, std::string(group), chownLogDir);
}

// Sets the real, effective and saved ids to the user and the group (the user's primary group
// when empty), with the user's supplementary groups, and checks them; not reversible. A drop
// made by a root process also gives the process a new session keyring.
Error permanentlyDropPriv(const std::string& username);
Error permanentlyDropPriv(const std::string& username, const std::string& group);

// Joins a new session keyring linked to the user keyring; nothing when the real user is root.
// Failures are only logged.
void resetKeyring();

// Whether `user` is in the group (primary or supplementary); an error only when the group
// cannot be looked up.
Error userBelongsToGroup(const User& user, const std::string& groupName, bool* belongs);

// Whether the file's group is the process's effective group or a supplementary group.
Error processBelongsToFileGroup(const std::string& path, bool* belongs);

// A set-user-id program owned by root, or one that carries every listed capability as both
// effective and permitted.
bool isPrivilegedExecutable(const FilePath& path, const std::vector<FileCapability>& capabilities);

// The value of USER (empty when unset).
std::string username();
// The first of the "|"-separated variables that is set and names an existing path, else HOME.
FilePath userHomePath(const std::string& envOverride = std::string());

}  // namespace core::system

#endif  // CORE_SYSTEM_PRIVILEGES_HPP
