// The user and group of a peer process, and how to learn them for a local socket.

#ifndef CORE_SYSTEM_USER_IDENTITY_HPP
#define CORE_SYSTEM_USER_IDENTITY_HPP

#include <sys/types.h>

namespace core {
class Error;
}

namespace core::system::user {

// The all-ones id that the system itself uses for "no id".
inline constexpr uid_t kUnknownUserId = static_cast<uid_t>(-1);
inline constexpr gid_t kUnknownGroupId = static_cast<gid_t>(-1);

// Filled from a local socket's peer credentials; -1 (all ones) while unknown.
struct UserIdentity {
  uid_t userId = kUnknownUserId;
  gid_t groupId = kUnknownGroupId;
};

// The user and group of the process at the other end of the connected unix-domain socket
// `socket`, as they were when it connected. On failure (ENOTSOCK for a descriptor that is
// not a socket, for one) gives the system error and leaves `identity` as it was.
Error socketPeerIdentity(int socket, UserIdentity* identity);

}  // namespace core::system::user

#endif  // CORE_SYSTEM_USER_IDENTITY_HPP
