// A free TCP port of 127.0.0.1 for a server a test starts.

#ifndef TESTING_LOOPBACK_PORT_HPP
#define TESTING_LOOPBACK_PORT_HPP

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>

namespace test_support {

namespace loopback_port_detail {

// One byte of this file per port; a test process holds a write lock on its ports' bytes for as
// long as it lives (an open-file-description lock, so it ends with the process, and not
// inherited by the programs the test executes).
constexpr const char* kClaimFile = "/tmp/vexmoor-test-ports.lock";

// The claim file, opened once per process; -1 when it cannot be used (claims are then skipped).
inline int claimFile() {
  static const int fd = [] {
    const int file = ::open(kClaimFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (file >= 0)
      ::fchmod(file, 0666);  // other test accounts may claim ports too; fails if not ours
    return file;
  }();
  return fd;
}

// True when `port` is now this process's (or claims cannot be made here); false when another
// live test process holds it.
inline bool claim(int port) {
  const int fd = claimFile();
  if (fd < 0)
    return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
    return true;
  return errno != EAGAIN && errno != EACCES;
}

}  // namespace loopback_port_detail

// A port that was free a moment ago (the kernel's choice for port 0) and that no other test
// process took this way. Tests run side by side each start servers on such ports; the kernel
// may hand the same free port to two of them before either server binds it, and then one
// test's requests reach the other's server (seen as a launcher whose start-up check another
// test's launcher answered, until that one stopped). A claimed port stays claimed until this
// process ends.
inline int freeLoopbackPort() {
  static std::mutex mutex;
  static std::set<int> given;  // a second call must not get the first one's port again
  std::lock_guard<std::mutex> guard(mutex);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd >= 0)
        ::close(fd);
      throw std::runtime_error("no free loopback port");
    }
    const int port = ntohs(address.sin_port);
    // Claimed while still bound, so no other process can be given it by the kernel meanwhile.
    const bool claimed = loopback_port_detail::claim(port);
    ::close(fd);
    if (claimed && given.insert(port).second)
      return port;
  }
  throw std::runtime_error("no unclaimed free loopback port");
}

}  // namespace test_support

#endif  // TESTING_LOOPBACK_PORT_HPP
