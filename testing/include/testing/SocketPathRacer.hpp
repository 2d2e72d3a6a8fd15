// A local user racing a service for its socket's path in a directory the user can write: a
// child process running as that account watches the path without pause (a window of a few
// microseconds is enough) and, each time a socket of someone else's appears there, renames
// something of its own over it at once: a symbolic link to a
// file of its choosing, a hard link to one (which the system allows for a regular file the
// user may read and write), or a listening socket of its own (mode 0640). A service that then
// changes "its socket" through the path changes the chosen file, or the user's socket, instead.
// The racer runs until it is dropped. RacedSocketDirectory sets the scene: the user's directory
// and the files of root's that the links lead to.

#ifndef TESTING_SOCKET_PATH_RACER_HPP
#define TESTING_SOCKET_PATH_RACER_HPP

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <testing/TestSupport.hpp>

namespace testing_support {

class SocketPathRacer {
 public:
  enum class Swap { SymbolicLink, HardLink, OwnSocket };

  // `chosen` is what the links lead to; not looked at for a socket of the user's own.
  SocketPathRacer(const std::string& account, const std::string& path, Swap swap,
                  const std::string& chosen = "") {
    const passwd* user = ::getpwnam(account.c_str());
    if (user == nullptr)
      return;
    uid_ = user->pw_uid;
    const uid_t uid = uid_;
    const gid_t gid = user->pw_gid;
    const std::string made = path + ".racer";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (made.size() >= sizeof(address.sun_path))
      return;
    std::memcpy(address.sun_path, made.c_str(), made.size() + 1);
    pid_ = ::fork();
    if (pid_ != 0)
      return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(100);
    // What goes in the socket's place is made beforehand: then one rename is all it takes.
    int listening = -1;
    const auto prepare = [&]() {
      ::unlink(made.c_str());
      if (swap == Swap::SymbolicLink)
        return ::symlink(chosen.c_str(), made.c_str()) == 0;
      if (swap == Swap::HardLink)
        return ::link(chosen.c_str(), made.c_str()) == 0;
      // The last one stays open, so that a connection through the path reaches it.
      if (listening >= 0)
        ::close(listening);
      listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
      return listening >= 0 && ::fchmod(listening, 0640) == 0 &&
             ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             ::listen(listening, 16) == 0 && ::chmod(made.c_str(), 0640) == 0;
    };
    bool ready = prepare();
    for (;;) {
      struct stat status {};
      if (ready && ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
          status.st_uid != uid)
        ready = ::rename(made.c_str(), path.c_str()) != 0;
      if (!ready)
        ready = prepare();
      ::sched_yield();
    }
  }
  ~SocketPathRacer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SocketPathRacer(const SocketPathRacer&) = delete;
  SocketPathRacer& operator=(const SocketPathRacer&) = delete;

  bool running() const { return pid_ > 0; }

  // Whether a link or socket at the path, once the service has ended, is still the racer's
  // and (a socket) still has the mode it was made with: nobody changed it through the path.
  bool leftAsMade(const std::string& path) const {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 ||
        !(S_ISSOCK(status.st_mode) || S_ISLNK(status.st_mode)))
      return true;
    return status.st_uid == uid_ && (!S_ISSOCK(status.st_mode) || (status.st_mode & 07777) == 0640);
  }

 private:
  pid_t pid_ = -1;
  uid_t uid_ = 0;
};

// A directory of the user's own for a socket's path (in a directory others may search), beside
// two files of root's: one others may only read, one open to everyone (a hard link's target).
// Their modes differ from those the services give their sockets, so that a change shows.
class RacedSocketDirectory {
 public:
  struct Race {
    std::string name;
    SocketPathRacer::Swap swap;
    // What the racer's links lead to.
    std::string chosen;
  };

  explicit RacedSocketDirectory(const std::string& account) {
    const passwd* user = ::getpwnam(account.c_str());
    ready_ = user != nullptr && ::chmod(dir_.str().c_str(), 0755) == 0 &&
             ::mkdir(dir_.file("run").c_str(), 0755) == 0 &&
             ::chown(dir_.file("run").c_str(), user->pw_uid, user->pw_gid) == 0 &&
             make(rootsOwn(), 0640) && make(openToAll(), 0666);
  }

  bool ready() const { return ready_; }
  // A path in the user's directory.
  std::string socketPath(const std::string& name) const { return dir_.file("run/" + name); }
  std::vector<Race> races() const {
    return {
        {"a symbolic link to a file of root's", SocketPathRacer::Swap::SymbolicLink, rootsOwn()},
        {"a hard link to a file of root's open to everyone", SocketPathRacer::Swap::HardLink,
         openToAll()},
        {"a socket of the user's own", SocketPathRacer::Swap::OwnSocket, rootsOwn()}};
  }
  // Whether root's two files are as they were made: mode, owner and content.
  bool untouched() const { return asMade(rootsOwn(), 0640) && asMade(openToAll(), 0666); }

 private:
  std::string rootsOwn() const { return dir_.file("roots-own"); }
  std::string openToAll() const { return dir_.file("open-to-all"); }
  static bool make(const std::string& path, mode_t mode) {
    std::ofstream(path) << "keep";
    return ::chmod(path.c_str(), mode) == 0;
  }
  static bool asMade(const std::string& path, mode_t mode) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & 07777) == mode && status.st_uid == 0 && status.st_gid == 0 &&
           testing_support::readFile(path) == "keep";
  }

  testing_support::TempDir dir_;
  bool ready_ = false;
};

}  // namespace testing_support

#endif  // TESTING_SOCKET_PATH_RACER_HPP
