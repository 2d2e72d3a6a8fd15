// A listening local socket at a path, given its owner and mode with no link followed: the
// servers' local sockets (the service front's, the launcher's) are all made here.
//
// The socket is bound at the path (so that it is known by that name), listens, and is then
// found again through the path without following a link and proved to be this socket's file:
// a connection through what was found reaches a socket this process listens on, bound at that
// path. Only then are its owner and mode set, on that file itself; and it must still be at the
// path afterwards. Whoever can write the socket's directory can still put something else at the
// path at any moment, but nothing this code changes is ever another file: a start that finds
// another file in its socket's place fails, naming the path.

#ifndef HTTP_SERVER_SOCKET_FILE_HPP
#define HTTP_SERVER_SOCKET_FILE_HPP

#include <sys/types.h>

#include <optional>
#include <string>

#include <shared_core/Result.hpp>

namespace core::http {

// The socket file a listener made, to remove it while it is still that file (by device and
// inode), and only then.
struct SocketFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  bool isStillOurs() const;
  void remove() const;
};

struct SocketFileAccess {
  // Without a mode the socket has the mode the process's file-creation mask gives, and
  // `owner` and `group` are not looked at. With one the socket is made for this process's user
  // alone, then given `owner` and `group` (when set) and the mode.
  std::optional<mode_t> mode;
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
};

// The listening descriptor (close-on-exec, the system's maximum backlog) of a socket bound at
// `path`, which must be free (whatever is there makes bind fail: a caller removes it first);
// `made` is its file. Errors: "listen unix <path>: <reason>" (a path of 108 bytes or more,
// a bind or listen refused, another file in the socket's place), "chown <path>: <reason>",
// "chmod <path>: <reason>", each with the system's error number. The socket file goes again
// after any failure that comes once it is known to be the socket's.
Result<int> listenOnSocketFile(const std::string& path, const SocketFileAccess& access,
                               SocketFile* made);

}  // namespace core::http

#endif  // HTTP_SERVER_SOCKET_FILE_HPP
