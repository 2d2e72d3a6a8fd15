#include <testing/LoopbackPort.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

// In a forked child: takes `count` ports, writes each to the `results` pipe, closes it, and holds
// the ports (the process lives) until the `release` pipe reaches its end.
[[noreturn]] void takePortsAndHoldThem(int count, const int results[2], const int release[2]) {
  ::close(results[0]);
  ::close(release[1]);
  for (int n = 0; n < count; ++n) {
    const int port = test_support::freeLoopbackPort();
    if (::write(results[1], &port, sizeof(port)) != sizeof(port))
      ::_exit(2);
  }
  ::close(results[1]);
  char byte;
  while (::read(release[0], &byte, 1) > 0) {
  }
  ::_exit(0);
}

// Test programs run side by side, each taking ports for its servers; the kernel alone hands the
// same free port to several of them (a released port is free again at once), so the claims are
// what keeps them apart. Four processes take ports at the same time and hold them, as tests
// holding running servers do; no port may be given twice.
TEST(LoopbackPort, ProcessesTakingPortsAtOnceNeverShareOne) {
  constexpr int kProcesses = 4;
  constexpr int kPortsEach = 150;
  int results[2];
  int release[2];
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
      takePortsAndHoldThem(kPortsEach, results, release);
    children.push_back(pid);
  }
  ::close(results[1]);
  ::close(release[0]);

  std::map<int, int> given;  // port -> times given
  int port = 0;
  for (int n = 0; n < kProcesses * kPortsEach; ++n) {
    ASSERT_EQ(::read(results[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    ++given[port];
  }
  ::close(release[1]);
  ::close(results[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const auto& [number, times] : given)
    EXPECT_EQ(times, 1) << "port " << number;
  EXPECT_EQ(given.size(), static_cast<std::size_t>(kProcesses * kPortsEach));
}

// A port already given in this process is not given again while its server may not have
// bound it yet.
TEST(LoopbackPort, OneProcessNeverGetsAPortTwice) {
  std::set<int> ports;
  for (int n = 0; n < 300; ++n)
    EXPECT_TRUE(ports.insert(test_support::freeLoopbackPort()).second);
}

// A forked child inherits its parent's claims on the descriptor it shares; ports the two take
// after the fork must still differ.
TEST(LoopbackPort, AForkedChildAndItsParentNeverShareAPort) {
  constexpr int kPortsEach = 100;
  test_support::freeLoopbackPort();  // the parent has taken ports before it forks
  int results[2];
  int release[2];
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    takePortsAndHoldThem(kPortsEach, results, release);
  ::close(results[1]);
  ::close(release[0]);
  std::set<int> parents;
  for (int n = 0; n < kPortsEach; ++n)
    parents.insert(test_support::freeLoopbackPort());
  int port = 0;
  int read = 0;
  while (::read(results[0], &port, sizeof(port)) == static_cast<ssize_t>(sizeof(port))) {
    ++read;
    EXPECT_EQ(parents.count(port), 0u) << "port " << port;
  }
  ::close(results[0]);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read, kPortsEach);
}

// Servers that bind port 0 and clients' source ports get ports from the kernel's own range; a
// port handed out there could be taken by one of them before the test's server binds it.
TEST(LoopbackPort, PortsLieBelowTheKernelsOwnRange) {
  const auto [first, last] = test_support::loopback_port_detail::handedOutPortRange();
  if (first == 0)
    GTEST_SKIP() << "the kernel's port range leaves too few ports below it";
  EXPECT_LT(last, test_support::loopback_port_detail::kernelPortRangeStart());
  for (int n = 0; n < 50; ++n) {
    const int port = test_support::freeLoopbackPort();
    EXPECT_GE(port, first);
    EXPECT_LE(port, last);
  }
}

}  // namespace
