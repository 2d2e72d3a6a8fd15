#include <http_server/SocketFile.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include <shared_core/Error.hpp>

#include "Descriptor.hpp"

namespace core::http {

namespace {

bool fillAddress(const std::string& path, sockaddr_un* address) {
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path))
    return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The name that reaches the file open at `fd` itself, whatever is at its path by now.
std::string nameOfOpenFile(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

enum class Found { Ours, Other, CannotTell };

// Whether `file`, a socket file opened without following a link, is where this process's
// socket bound at `path` listens: a connection through the file itself reaches a socket that
// this process listens on (the peer's credentials are those of the process that listened) and
// that was bound at `path`. A connection to anyone else's socket is closed unused. Why it
// cannot tell goes to `failure`.
Found whoseSocketFile(int file, const std::string& path, int* failure) {
  Descriptor probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  sockaddr_un through{};
  if (probe.fd < 0 || !fillAddress(nameOfOpenFile(file), &through)) {
    *failure = probe.fd < 0 ? errno : ENAMETOOLONG;
    return Found::CannotTell;
  }
  if (::connect(probe.fd, reinterpret_cast<const sockaddr*>(&through), sizeof(through)) != 0) {
    // The name of an open file is missing only where /proc is; a socket this process may not
    // write to may be its own, under a file-creation mask that takes the owner's write away.
    *failure = errno;
    return *failure == ENOENT || *failure == EACCES ? Found::CannotTell : Found::Other;
  }
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(probe.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.pid != ::getpid())
    return Found::Other;
  sockaddr_un bound{};
  socklen_t boundLength = sizeof(bound);
  if (::getpeername(probe.fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
      boundLength <= offsetof(sockaddr_un, sun_path))
    return Found::Other;
  const std::size_t room = boundLength - offsetof(sockaddr_un, sun_path);
  return std::string(bound.sun_path, ::strnlen(bound.sun_path, room)) == path ? Found::Ours
                                                                              : Found::Other;
}

}  // namespace

bool SocketFile::isStillOurs() const {
  struct stat status {};
  return !path.empty() && ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
         status.st_dev == device && status.st_ino == inode;
}

void SocketFile::remove() const {
  if (isStillOurs())
    core::ignore(::unlink(path.c_str()),
                 "a socket file left behind is removed by the next start before it binds");
}

Result<int> listenOnSocketFile(const std::string& path, const SocketFileAccess& access,
                               SocketFile* made) {
  const std::string what = "listen unix " + path;
  sockaddr_un address{};
  if (!fillAddress(path, &address))
    return unexpected(systemFailure(what, ENAMETOOLONG, ERROR_LOCATION));
  Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0)
    return unexpected(systemFailure(what, errno, ERROR_LOCATION));
  // The bind makes the file with the socket's own mode less the file-creation mask: for this
  // process's user alone until its owner and mode are set, so no other user connects
  // meanwhile, and without touching the mask other threads create files with.
  if (access.mode && ::fchmod(socket.fd, S_IRUSR | S_IWUSR) != 0)
    return unexpected(systemFailure(what, errno, ERROR_LOCATION));
  // Bound at the path itself, which is then the socket's name. Connections that come faster
  // than they are accepted wait rather than being refused: a larger backlog is capped to
  // net.core.somaxconn by the kernel.
  if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(socket.fd, INT_MAX) != 0)
    return unexpected(systemFailure(what, errno, ERROR_LOCATION));

  // Whoever can write the directory may have put something else at the path since the bind.
  // The path is read once, without following a link, and every change below is made on the
  // file found, once it is known to be this socket's.
  const std::string replaced = "another file took the socket's place";
  Descriptor file{::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  struct stat status {};
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISSOCK(status.st_mode))
    return unexpected(systemFailure(what, EEXIST, replaced, ERROR_LOCATION));
  int failure = 0;
  switch (whoseSocketFile(file.fd, path, &failure)) {
    case Found::Ours:
      break;
    case Found::Other:
      return unexpected(systemFailure(what, EEXIST, replaced, ERROR_LOCATION));
    case Found::CannotTell:
      return unexpected(systemFailure(what, failure,
                                      "cannot tell the socket's file from another (" +
                                          nameOfOpenFile(file.fd) + ": " + std::strerror(failure) +
                                          ")",
                                      ERROR_LOCATION));
  }
  const SocketFile ours{path, status.st_dev, status.st_ino};
  // From here on every failure takes the socket file away again.
  struct RemoveOnFailure {
    const SocketFile& file;
    bool done = false;
    ~RemoveOnFailure() {
      if (!done)
        file.remove();
    }
  } removeOnFailure{ours};
  if (access.mode) {
    if ((access.owner || access.group) &&
        ::fchownat(file.fd, "", access.owner.value_or(static_cast<uid_t>(-1)),
                   access.group.value_or(static_cast<gid_t>(-1)), AT_EMPTY_PATH) != 0)
      return unexpected(systemFailure("chown " + path, errno, ERROR_LOCATION));
    if (::chmod(nameOfOpenFile(file.fd).c_str(), *access.mode) != 0)
      return unexpected(systemFailure("chmod " + path, errno, ERROR_LOCATION));
    // What changed was this socket's file all the same; but clients would reach whatever has
    // taken its place meanwhile.
    if (!ours.isStillOurs())
      return unexpected(systemFailure(what, EEXIST, replaced, ERROR_LOCATION));
  }
  removeOnFailure.done = true;
  *made = ours;
  return socket.release();
}

}  // namespace core::http
