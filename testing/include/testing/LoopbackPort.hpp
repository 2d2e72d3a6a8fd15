// A free TCP port of 127.0.0.1 for a server a test starts.

#ifndef TESTING_LOOPBACK_PORT_HPP
#define TESTING_LOOPBACK_PORT_HPP

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

namespace test_support {

namespace loopback_port_detail {

// One byte of this file per port; a test process holds a write lock on its ports' bytes for as
// long as it lives (an open-file-description lock, so it ends with the process, and not
// inherited by the programs the test executes).
constexpr const char* kClaimFile = "/tmp/vexmoor-test-ports.lock";

// The claim file, opened once per process; -1 when it cannot be used (claims are then skipped).
// A forked child opens it again: the descriptor it inherited shares the parent's locks, and
// would let it claim the parent's ports.
inline int claimFile() {
  static int fd = -1;
  static pid_t owner = 0;
  if (owner != ::getpid()) {
    owner = ::getpid();
    fd = ::open(kClaimFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0)
      ::fchmod(fd, 0666);  // other test accounts may claim ports too; fails if not ours
  }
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

// The first of the ports the kernel picks itself, for a server binding port 0 and for a
// client's source port; Linux's default when it cannot be read.
inline int kernelPortRangeStart() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (file >> low >> high && low > 0 && low <= high)
    return low;
  return 32768;
}

// The ports handed out: up to 16384 below the kernel's own range, so that neither a server
// binding port 0 nor a client connecting somewhere can be given a port that a test took and
// has not bound yet. {0, 0} when the kernel's range leaves too few ports below it. Read once
// per process.
inline std::pair<int, int> handedOutPortRange() {
  static const std::pair<int, int> range = [] {
    const int low = kernelPortRangeStart();
    const int first = std::max(1024, low - 16384);
    if (low - first < 4096)
      return std::pair<int, int>(0, 0);
    return std::pair<int, int>(first, low - 1);
  }();
  return range;
}

// Binds 127.0.0.1:`port` (0: the kernel's choice) and answers the bound port, the socket still
// open in `fd`; 0 when the port is in use.
inline int bindLoopback(int port, int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0)
    throw std::runtime_error("no socket for a loopback port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof(address);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(*fd);
    *fd = -1;
    return 0;
  }
  return ntohs(address.sin_port);
}

}  // namespace loopback_port_detail

// A port that is free now and that no other test process took this way. Tests run side by side
// each start servers on such ports; without the claims two of them could be given the same
// free port before either server binds it, and then one test's requests reach the other's
// server (seen as a launcher whose start-up check another test's launcher answered, until that
// one stopped). A claimed port stays claimed until this process ends.
inline int freeLoopbackPort() {
  static std::mutex mutex;
  static std::set<int> given;  // a second call must not get the first one's port again
  std::lock_guard<std::mutex> guard(mutex);
  const auto [first, last] = loopback_port_detail::handedOutPortRange();
  if (first == 0) {
    // Only the kernel's choice is left.
    for (int attempt = 0; attempt < 64; ++attempt) {
      int fd = -1;
      const int port = loopback_port_detail::bindLoopback(0, &fd);
      if (port == 0)
        throw std::runtime_error("no free loopback port");
      // Claimed while still bound, so no other process can be given it by the kernel meanwhile.
      const bool claimed = loopback_port_detail::claim(port);
      ::close(fd);
      if (claimed && given.insert(port).second)
        return port;
    }
    throw std::runtime_error("no unclaimed free loopback port");
  }
  // Each process (a forked child too) starts at a place of its own and goes on from the last
  // port it gave.
  const int count = last - first + 1;
  static int next = 0;
  static pid_t owner = 0;
  if (owner != ::getpid()) {
    owner = ::getpid();
    next = static_cast<int>(std::random_device()() % static_cast<unsigned>(count));
  }
  for (int attempt = 0; attempt < count; ++attempt) {
    const int port = first + next;
    next = (next + 1) % count;
    if (given.count(port) != 0)
      continue;
    int fd = -1;
    if (loopback_port_detail::bindLoopback(port, &fd) == 0)
      continue;
    const bool claimed = loopback_port_detail::claim(port);
    ::close(fd);
    if (claimed) {
      given.insert(port);
      return port;
    }
  }
  throw std::runtime_error("no unclaimed free loopback port");
}

}  // namespace test_support

#endif  // TESTING_LOOPBACK_PORT_HPP
