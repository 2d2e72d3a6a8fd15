// Network namespaces the tests make with `ip netns add` (loopback up) and remove again, a veth
// pair that joins two of them, and sockets opened inside one (`openSocketInNamespace`): a
// socket belongs to the namespace it was opened in, so a test can talk to a program that runs
// in there (`ip netns exec`) from any thread. Traffic stays on loopback or inside the namespaces
// made here. Needs root; `ok()` is false where namespaces cannot be made, so the test can skip.

#ifndef TESTING_NET_NAMESPACE_HPP
#define TESTING_NET_NAMESPACE_HPP

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include <testing/ChildProcess.hpp>

namespace test_support {

// Joins the named namespace (made by `ip netns add`) on the calling thread.
inline bool enterNetNamespace(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// A new socket opened inside the named namespace; -1 (errno set) when that failed.
inline int openSocketInNamespace(const std::string& name, int domain, int type) {
  int fd = -1;
  int error = 0;
  std::thread inside([&] {
    if (!enterNetNamespace(name)) {
      error = errno;
      return;
    }
    fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    error = errno;
  });
  inside.join();
  if (fd < 0)
    errno = error;
  return fd;
}

class NetNamespace {
 public:
  NetNamespace() : name_("vx-ns-" + std::to_string(::getpid()) + "-" + std::to_string(next())) {
    ok_ = shell("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up");
  }
  ~NetNamespace() {
    if (ok_)
      shell("ip netns del " + name_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // `ip -n <name> <arguments>`; true when it succeeded.
  bool ip(const std::string& arguments) const { return shell("ip -n " + name_ + " " + arguments); }

  // Runs `body` on a thread that entered the namespace; threads it starts stay in there.
  void run(const std::function<void()>& body) const {
    std::thread inside([&] {
      if (enterNetNamespace(name_))
        body();
    });
    inside.join();
  }

  // Joins this namespace and `other` with a veth pair, each end up with its address (a CIDR
  // such as "10.78.0.1/24"); true when every step succeeded.
  bool connect(const NetNamespace& other, const std::string& address,
               const std::string& otherAddress) const {
    const std::string mine =
        "vxv" + std::to_string(::getpid() % 100000) + "a" + std::to_string(next());
    const std::string theirs = mine + "b";
    return shell("ip link add " + mine + " type veth peer name " + theirs) &&
           shell("ip link set " + mine + " netns " + name_) &&
           shell("ip link set " + theirs + " netns " + other.name_) &&
           ip("addr add " + address + " dev " + mine) && ip("link set " + mine + " up") &&
           other.ip("addr add " + otherAddress + " dev " + theirs) &&
           other.ip("link set " + theirs + " up");
  }

 private:
  static int next() {
    static std::atomic<int> counter{0};
    return ++counter;
  }
  static bool shell(const std::string& command) {
    return core::testing::runShell(command + " >/dev/null 2>&1").status == 0;
  }

  std::string name_;
  bool ok_ = false;
};

}  // namespace test_support

#endif  // TESTING_NET_NAMESPACE_HPP
