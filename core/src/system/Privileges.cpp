// Privilege changes and users' identities.

#include <core/system/Privileges.hpp>

#include <grp.h>
#include <linux/keyctl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <boost/optional.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/RefreshParams.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/Environment.hpp>
#include <shared_core/system/PosixSystem.hpp>

#include <core/system/Group.hpp>
#include <core/system/UserCache.hpp>

namespace core::system {

namespace {

// The user and the group a drop switches to; no group means the user's primary group.
Error chooseUserAndGroup(const std::string& username, const std::string& groupName, User* user,
                         boost::optional<gid_t>* groupId) {
  Error error = getUserFromUsername(username, user);
  if (error)
    return error;
  if (groupName.empty())
    return Success();

  bool belongs = false;
  error = userBelongsToGroup(*user, groupName, &belongs);
  if (error)
    return error;
  if (!belongs)
    return systemError(EACCES, ERROR_LOCATION);

  group::Group group;
  error = group::groupFromName(groupName, &group);
  if (error)
    return error;
  *groupId = group.groupId;
  return Success();
}

long keyctl(int operation, unsigned long arg2, unsigned long arg3) {
  return ::syscall(SYS_keyctl, operation, arg2, arg3, 0UL, 0UL);
}

cap_value_t capabilityValue(FileCapability capability) {
  switch (capability) {
    case CapDacReadSearch:
      return CAP_DAC_READ_SEARCH;
    case CapAuditWrite:
      return CAP_AUDIT_WRITE;
    case CapSetUid:
      return CAP_SETUID;
    case CapSetGid:
      return CAP_SETGID;
  }
  return -1;
}

}  // namespace

bool realUserIsRoot() {
  return posix::realUserIsRoot();
}

bool effectiveUserIsRoot() {
  return ::geteuid() == 0;
}

UidType effectiveUserId() {
  return ::geteuid();
}

bool effectiveUserIdIsBelow(UidType userId) {
  return ::geteuid() < userId;
}

int posixSetuid(UidType userId) {
  return ::setuid(userId);
}

int posixSetuidRoot() {
  return ::setuid(0);
}

Error restorePriv() {
  return posix::restorePrivileges();
}

Error restoreRootPriv() {
  return posix::restoreRoot();
}

Error temporarilyDropPriv(const std::string& username, bool chownLogDir) {
  return temporarilyDropPriv(username, std::string(), chownLogDir);
}

Error temporarilyDropPriv(const std::string& username, const std::string& group, bool chownLogDir) {
  User user;
  boost::optional<gid_t> groupId;
  Error error = chooseUserAndGroup(username, group, &user, &groupId);
  if (error)
    return error;

  // Reopen the logs while still privileged, so that the dropped user owns the files it goes
  // on writing (they are created with mode 0600).
  log::RefreshParams params;
  params.newUser = user;
  params.chownLogDir = chownLogDir;
  log::refreshAllLogDestinations(params);

  return posix::temporarilyDropPrivileges(user, groupId);
}

Error permanentlyDropPriv(const std::string& username) {
  return permanentlyDropPriv(username, std::string());
}

Error permanentlyDropPriv(const std::string& username, const std::string& group) {
  const bool wasRoot = realUserIsRoot();

  User user;
  boost::optional<gid_t> groupId;
  Error error = chooseUserAndGroup(username, group, &user, &groupId);
  if (error)
    return error;
  const gid_t targetGroup = groupId ? *groupId : user.getGroupId();
  const uid_t targetUser = user.getUserId();

  log::refreshAllLogDestinations(log::RefreshParams());

  errno = 0;
  if (::initgroups(user.getUsername().c_str(), user.getGroupId()) < 0)
    return systemError(errno, ERROR_LOCATION);

  if (::setresgid(targetGroup, targetGroup, targetGroup) < 0)
    return systemError(errno, ERROR_LOCATION);
  gid_t realGroup, effectiveGroup, savedGroup;
  if (::getresgid(&realGroup, &effectiveGroup, &savedGroup) < 0)
    return systemError(errno, ERROR_LOCATION);
  if (realGroup != targetGroup || effectiveGroup != targetGroup || savedGroup != targetGroup)
    return systemError(EACCES, ERROR_LOCATION);

  if (::setresuid(targetUser, targetUser, targetUser) < 0)
    return systemError(errno, ERROR_LOCATION);
  uid_t realUser, effectiveUser, savedUser;
  if (::getresuid(&realUser, &effectiveUser, &savedUser) < 0)
    return systemError(errno, ERROR_LOCATION);
  if (realUser != targetUser || effectiveUser != targetUser || savedUser != targetUser)
    return systemError(EACCES, ERROR_LOCATION);

  // The session keyring still is the privileged process's; the user gets a fresh one.
  if (wasRoot)
    resetKeyring();
  return Success();
}

void resetKeyring() {
  if (realUserIsRoot())
    return;

  if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0) < 0) {
    const int savedErrno = errno;
    // Not allowed to have a keyring of one's own here: nothing to reset.
    if (savedErrno == EPERM)
      return;
    log::logErrorMessage(
        "Unable to create new session keyring - errno: " + safe_convert::numberToString(savedErrno),
        ERROR_LOCATION);
    return;
  }

  if (keyctl(KEYCTL_LINK, static_cast<unsigned long>(KEY_SPEC_USER_KEYRING),
             static_cast<unsigned long>(KEY_SPEC_SESSION_KEYRING)) < 0) {
    const int savedErrno = errno;
    log::logErrorMessage("Unable to link new session keyring with the user keyring - errno: " +
                             safe_convert::numberToString(savedErrno),
                         ERROR_LOCATION);
  }
}

Error userBelongsToGroup(const User& user, const std::string& groupName, bool* belongs) {
  *belongs = false;

  group::Group group;
  Error firstError = group::groupFromName(groupName, &group);
  if (!firstError) {
    std::vector<gid_t> ids = group::userGroupIds(user);
    *belongs = std::find(ids.begin(), ids.end(), group.groupId) != ids.end();
    return Success();
  }

  // A second chance, without the group list: the primary group or the member names.
  group::Group retry;
  if (!group::groupFromName(groupName, &retry)) {
    *belongs = user.getGroupId() == retry.groupId ||
               std::find(retry.members.begin(), retry.members.end(), user.getUsername()) !=
                   retry.members.end();
    return Success();
  }
  return firstError;
}

Error processBelongsToFileGroup(const std::string& path, bool* belongs) {
  *belongs = false;
  struct stat info {};
  if (::stat(path.c_str(), &info) < 0) {
    Error error = systemError(errno, ERROR_LOCATION);
    error.addProperty("path", path);
    return error;
  }
  if (info.st_gid == ::getegid()) {
    *belongs = true;
    return Success();
  }

  int count = ::getgroups(0, nullptr);
  if (count < 0)
    return systemError(errno, ERROR_LOCATION);
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = ::getgroups(count, groups.data());
  if (count < 0)
    return systemError(errno, ERROR_LOCATION);
  groups.resize(static_cast<std::size_t>(count));
  *belongs = std::find(groups.begin(), groups.end(), info.st_gid) != groups.end();
  return Success();
}

bool isPrivilegedExecutable(const FilePath& path, const std::vector<FileCapability>& capabilities) {
  if (path.isEmpty() || !path.exists())
    return false;

  struct stat info {};
  if (::stat(path.getPath().c_str(), &info) == 0 && (info.st_mode & S_ISUID) != 0 &&
      info.st_uid == 0)
    return true;

  if (capabilities.empty())
    return false;

  cap_t fileCapabilities = ::cap_get_file(path.getPath().c_str());
  if (fileCapabilities == nullptr)
    return false;

  bool all = true;
  for (FileCapability capability : capabilities) {
    cap_value_t value = capabilityValue(capability);
    cap_flag_value_t effective = CAP_CLEAR;
    cap_flag_value_t permitted = CAP_CLEAR;
    if (value < 0 || ::cap_get_flag(fileCapabilities, value, CAP_EFFECTIVE, &effective) != 0 ||
        ::cap_get_flag(fileCapabilities, value, CAP_PERMITTED, &permitted) != 0 ||
        effective != CAP_SET || permitted != CAP_SET) {
      all = false;
      break;
    }
  }
  ::cap_free(fileCapabilities);
  return all;
}

std::string username() {
  return getenv("USER");
}

FilePath userHomePath(const std::string& envOverride) {
  return User::getUserHomePath(envOverride);
}

}  // namespace core::system
