// Process-level operating-system services.

#include <shared_core/system/PosixSystem.hpp>

#include <grp.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

namespace core::system::posix {

namespace {

constexpr int kMaxRememberedGroups = 16;

// The identity a restore returns to. Only a restore to user id 0 can succeed, so in practice
// this is root's identity. Privilege changes are made from one thread at a time by contract,
// hence no lock.
struct PrivilegedIdentity {
  bool loaded = false;
  uid_t userId = 0;
  gid_t groupId = 0;
  std::string username;
  int groupCount = 0;
  gid_t groups[kMaxRememberedGroups] = {};
};

PrivilegedIdentity& privilegedIdentity() {
  static PrivilegedIdentity identity;
  return identity;
}

Error initSystemPriv(uid_t userId) {
  PrivilegedIdentity& identity = privilegedIdentity();
  if (identity.loaded && identity.userId == userId)
    return Success();

  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 4096 ? static_cast<std::size_t>(suggested) : 4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int result;
  while ((result = ::getpwuid_r(userId, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < 65536)
    buffer.resize(buffer.size() * 2);
  // A missing entry gives code 0: not an error, and the identity stays unloaded.
  if (found == nullptr)
    return systemError(result, ERROR_LOCATION);

  identity.userId = userId;
  identity.groupId = found->pw_gid;
  identity.username = found->pw_name;

  int count = kMaxRememberedGroups;
  int rc = ::getgrouplist(identity.username.c_str(), identity.groupId, identity.groups, &count);
  if (rc == -1 && count == kMaxRememberedGroups) {
    identity.groups[0] = 0;
    identity.groupCount = 1;
  } else {
    // getgrouplist stored the first 16 when there are more; those are what we keep.
    identity.groupCount = count > kMaxRememberedGroups ? kMaxRememberedGroups : count;
  }
  identity.loaded = true;
  return Success();
}

Error restorePrivilegesImpl(uid_t userId) {
  errno = 0;
  if (::seteuid(userId) < 0)
    return systemError(errno, ERROR_LOCATION);
  if (::geteuid() != 0)
    return systemError(EACCES, ERROR_LOCATION);

  Error error = initSystemPriv(userId);
  if (error)
    return error;

  const PrivilegedIdentity& identity = privilegedIdentity();
  if (::setgroups(static_cast<std::size_t>(identity.groupCount), identity.groups) < 0)
    return systemError(errno, ERROR_LOCATION);
  if (::setegid(identity.groupId) < 0)
    return systemError(errno, ERROR_LOCATION);
  if (::getegid() != identity.groupId)
    return systemError(EACCES, ERROR_LOCATION);
  return Success();
}

}  // namespace

bool writeAll(int fd, std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

bool realUserIsRoot() {
  return ::getuid() == 0;
}

Error enableCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 1) == -1)
    return systemError(errno, ERROR_LOCATION);
  return Success();
}

Error temporarilyDropPrivileges(const User& user, const boost::optional<gid_t>& group) {
  errno = 0;
  gid_t targetGroup = group ? *group : user.getGroupId();

  // The supplementary groups are always the user's own, also with another target group.
  if (::initgroups(user.getUsername().c_str(), user.getGroupId()) < 0)
    return systemError(errno, ERROR_LOCATION);

  // setregid with the current effective group makes it the saved set-group-ID, so that the
  // privileged group can be taken back later; the same below for the user ids.
  if (::setregid(::getgid(), ::getegid()) < 0)
    return systemError(errno, ERROR_LOCATION);
  if (::setegid(targetGroup) < 0)
    return systemError(errno, ERROR_LOCATION);
  if (::getegid() != targetGroup)
    return systemError(EACCES, ERROR_LOCATION);

  if (::setreuid(::getuid(), ::geteuid()) < 0)
    return systemError(errno, ERROR_LOCATION);
  if (::seteuid(user.getUserId()) < 0)
    return systemError(errno, ERROR_LOCATION);
  if (::geteuid() != user.getUserId())
    return systemError(EACCES, ERROR_LOCATION);

  core::ignore(initSystemPriv(privilegedIdentity().userId),
               "a failure here only means that a later restore loads the identity itself, and "
               "that one is returned");
  return Success();
}

Error restoreRoot() {
  return restorePrivilegesImpl(0);
}

Error restorePrivileges() {
  return restorePrivilegesImpl(privilegedIdentity().userId);
}

Error ignoreSignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (::sigaction(signal, &action, nullptr) != 0) {
    Error error = systemError(errno, ERROR_LOCATION);
    error.addProperty("signal", safe_convert::numberToString(signal));
    return error;
  }
  return Success();
}

Error getIpAddresses(std::vector<IpAddress>& addresses, bool includeIPv6) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == -1)
    return systemError(errno, ERROR_LOCATION);

  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr)
      continue;
    socklen_t length;
    int family = entry->ifa_addr->sa_family;
    if (family == AF_INET)
      length = sizeof(struct sockaddr_in);
    else if (family == AF_INET6 && includeIPv6)
      length = sizeof(struct sockaddr_in6);
    else
      continue;

    char host[NI_MAXHOST] = {};
    int rc = ::getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      // getnameinfo answers with an EAI_* code; errno means something only for EAI_SYSTEM,
      // and a code of 0 would make the logged error a success.
      int code = (rc == EAI_SYSTEM && errno != 0) ? errno : EINVAL;
      log::logError(systemCallError("getnameinfo", code, ::gai_strerror(rc), ERROR_LOCATION),
                    ERROR_LOCATION);
      continue;
    }
    addresses.push_back(IpAddress{entry->ifa_name != nullptr ? entry->ifa_name : "", host});
  }

  ::freeifaddrs(list);
  return Success();
}

}  // namespace core::system::posix
