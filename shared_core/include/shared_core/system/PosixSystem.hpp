// Process-level operating-system services: core dumps, switching the effective user and
// back, ignored signals, the host's interface addresses, and whole writes to a descriptor.

#ifndef SHARED_CORE_SYSTEM_POSIX_SYSTEM_HPP
#define SHARED_CORE_SYSTEM_POSIX_SYSTEM_HPP

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/optional.hpp>

#include <shared_core/Error.hpp>

namespace core::system {

class User;

namespace posix {

// One address of one network interface.
struct IpAddress {
  std::string name;  // the interface's name, as the system reports it
  std::string addr;  // numeric text: dotted quad for IPv4, colon form for IPv6
};

// The real user id is 0.
bool realUserIsRoot();

// Writes all of `text` to `fd`, going on after partial writes and interruptions; false with
// errno set when a write fails. Takes no lock and allocates nothing.
bool writeAll(int fd, std::string_view text);

// Marks the process dumpable; resource limits are left alone.
Error enableCoreDumps();

// Switches only the effective ids to `user` and `group` (the user's primary group when
// empty), with the user's supplementary groups; the saved ids keep the privileged ones, so
// a restore can take them back. A failure leaves the ids as far as the steps got.
// Privilege changes affect every thread: make them from one thread at a time.
Error temporarilyDropPrivileges(const User& user,
                                const boost::optional<gid_t>& group = boost::none);

// Back to root's effective ids and (at most 16) supplementary groups.
Error restoreRoot();
// Back to the privileged identity remembered at the last drop; only root can succeed.
Error restorePrivileges();

// SIG_IGN for `signal`; a failure carries "signal" with the number.
Error ignoreSignal(int signal);

// Appends every interface address (IPv4, and IPv6 when asked) to `addresses`. An address
// that cannot be written as text is logged and skipped.
Error getIpAddresses(std::vector<IpAddress>& addresses, bool includeIPv6);

}  // namespace posix
}  // namespace core::system

#endif  // SHARED_CORE_SYSTEM_POSIX_SYSTEM_HPP
