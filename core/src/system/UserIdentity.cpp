#include <core/system/UserIdentity.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <shared_core/Error.hpp>

namespace core::system::user {

Error socketPeerIdentity(int socket, UserIdentity* identity) {
  struct ucred credentials {};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return systemError(errno, ERROR_LOCATION);
  identity->userId = credentials.uid;
  identity->groupId = credentials.gid;
  return Success();
}

}  // namespace core::system::user
