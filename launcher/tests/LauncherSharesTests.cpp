// The built launcher as the other users of its host meet it: one user's idle connections
// leave root and the front end served, a user is one caller whichever of the host's addresses
// he connects from and to, and a stop answers every connection it accepted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ConnectAs.hpp>
#include <testing/NetNamespace.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "LauncherProgramSupport.hpp"

namespace {

using launcher_test::clusterSection;
using test_support::LauncherRequest;
using test_support::LauncherRunner;
using testing_support::closeAll;
using testing_support::closedByPeer;
using testing_support::connectAs;

// The launcher with the scripted plugin, under a descriptor limit of `files` (its connection
// limit is three quarters of it).
LauncherRunner::Options limitedOptions(int files) {
  LauncherRunner::Options options =
      launcher_test::launcherOptions("/usr/bin/prlimit", VX_REQUEST_SIGNING_KEY);
  options.arguments = {"--nofile=" + std::to_string(files) + ":" + std::to_string(files), "--",
                       VX_LAUNCHER};
  options.clusters = {clusterSection("Local", VX_SCRIPTED_PLUGIN)};
  return options;
}

std::size_t heldOf(const std::vector<int>& fds) {
  std::size_t held = 0;
  for (const int fd : fds)
    held += closedByPeer(fd) ? 0 : 1;
  return held;
}

// This process may hold at least `files` descriptors while it lives.
class MoreDescriptors {
 public:
  explicit MoreDescriptors(rlim_t files) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit raised = before_;
    raised.rlim_cur = std::max(before_.rlim_cur, std::min(files, before_.rlim_max));
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~MoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &before_); }

 private:
  rlimit before_{};
};

// vx-bob opens 768 connections to a launcher whose limit is 768 (a descriptor limit of 1024)
// and sends nothing: he keeps his share, 384, and the others are closed at once; root's
// GET /status and a signed request of the front end are answered at their first try, and his
// further connections are still closed. Without shares his connections filled the limit and
// root waited for their read deadline.
TEST(LauncherShares, OneUsersIdleConnectionsLeaveRootAndTheFrontEndServed) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  MoreDescriptors files(4096);
  LauncherRunner runner(limitedOptions(1024));
  launcher_test::writePluginScript(runner, "Local", launcher_test::clusterInfoScript("default"));
  ASSERT_TRUE(runner.start()) << runner.stderrText();

  std::vector<int> bob = connectAs("vx-bob", {"", runner.port()}, 768);
  ASSERT_EQ(bob.size(), 768u);
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return heldOf(bob) == 384; }, std::chrono::seconds(30)))
      << heldOf(bob);

  EXPECT_EQ(runner.send(LauncherRequest{}).status, 200);
  const test_support::LauncherResponse clusters =
      runner.send(test_support::launcherRequest("vx-alice", "GET", "/v1/clusters"));
  EXPECT_EQ(clusters.status, 200) << clusters.raw;

  std::vector<int> more = connectAs("vx-bob", {"", runner.port()}, 10);
  ASSERT_EQ(more.size(), 10u);
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return heldOf(more) == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(heldOf(bob), 384u);
  closeAll(more);
  closeAll(bob);
  EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
}

// On a host with two addresses beside loopback, vx-bob connects from each address to each
// other and to loopback: all of them count as his, and he keeps his one share of the limit
// (24 of 48) rather than a share on each path.
TEST(LauncherShares, AUserThroughTheHostsAddressesIsOnePeer) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  test_support::NetNamespace host;
  if (!host.ok() || !host.ip("link add vxhost type veth peer name vxhostpeer") ||
      !host.ip("addr add 10.77.2.1/24 dev vxhost") ||
      !host.ip("addr add 10.77.2.2/24 dev vxhost") || !host.ip("link set vxhost up") ||
      !host.ip("link set vxhostpeer up"))
    GTEST_SKIP() << "no network namespace with addresses of its own could be made here";
  LauncherRunner::Options options = limitedOptions(64);
  options.netns = host.name();
  options.address = "0.0.0.0";
  LauncherRunner runner(options);
  ASSERT_TRUE(runner.start()) << runner.stderrText();

  struct Path {
    const char* source;
    const char* destination;
  };
  const std::vector<Path> paths = {
      {"", "127.0.0.1"}, {"", "10.77.2.1"}, {"10.77.2.2", "10.77.2.1"}, {"10.77.2.1", "10.77.2.2"}};
  std::vector<int> bob;
  host.run([&] {
    for (const Path& path : paths) {
      std::vector<int> more =
          connectAs("vx-bob", {"", runner.port(), path.destination, path.source}, 12);
      EXPECT_EQ(more.size(), 12u) << path.source << " to " << path.destination;
      bob.insert(bob.end(), more.begin(), more.end());
    }
  });
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return heldOf(bob) == 24; }, std::chrono::seconds(30)))
      << heldOf(bob);
  EXPECT_EQ(runner.send(LauncherRequest{}).status, 200);
  closeAll(bob);
  EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
}

// The status of the answer on the connection (0 when it ended without one); closes it.
int statusOf(int fd) {
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const std::string answer = testing_support::readToEnd(fd);
  ::close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

void burstDuringAStop(test_support::LauncherTransport transport) {
  LauncherRunner::Options options =
      launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY, transport);
  options.clusters = {clusterSection("Local", VX_SCRIPTED_PLUGIN)};
  LauncherRunner runner(options);
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  MoreDescriptors files(8192);
  const testing_support::ConnectTarget target =
      transport == test_support::LauncherTransport::Tcp
          ? testing_support::ConnectTarget("", runner.port())
          : testing_support::ConnectTarget(runner.socketPath(), 0);
  const std::string get = "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::atomic<bool> ended{false};
  std::atomic<int> connected{0};
  std::atomic<int> refused{0};
  std::vector<std::vector<int>> held(8);
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !ended && i < 400; ++i) {
        const int fd = testing_support::connectTo(target);
        if (fd < 0) {
          ++refused;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        ++connected;
        if (t % 2 == 1)
          std::this_thread::sleep_for(std::chrono::milliseconds(2 + (i * 7 + t) % 19));
        (void)testing_support::sendAll(fd, get);
        held[t].push_back(fd);
      }
    });
  }
  ASSERT_TRUE(
      testing_support::waitUntil([&] { return connected >= 200; }, std::chrono::seconds(60)));
  EXPECT_EQ(runner.stop(SIGTERM), 0) << runner.stderrText();
  ended = true;
  for (std::thread& client : clients)
    client.join();
  std::map<int, int> statuses;
  for (const std::vector<int>& fds : held) {
    for (const int fd : fds)
      ++statuses[statusOf(fd)];
  }
  EXPECT_EQ(statuses[0], 0) << statuses[0] << " of " << connected << " connections got no answer ("
                            << refused << " connects refused)";
  EXPECT_GT(statuses[200], 0);
  EXPECT_EQ(statuses[200] + statuses[503], connected.load());
}

// SIGTERM in the middle of a burst of connects from eight threads, each connection asking for
// the status at once or a few milliseconds after its connect, its answer read later, on TCP
// and on the local socket: every connect that succeeded gets its answer (200, or the stopping
// 503), and the others are refused; none is closed without one. Before, the connects still
// queued when the listener closed were reset, and those accepted whose request had not come
// yet were closed.
TEST(LauncherStopping, SigtermDuringABurstOfConnectsAnswersEveryConnectionAccepted) {
  for (const auto transport :
       {test_support::LauncherTransport::Tcp, test_support::LauncherTransport::LocalSocket}) {
    SCOPED_TRACE(transport == test_support::LauncherTransport::Tcp ? "TCP" : "local socket");
    burstDuringAStop(transport);
  }
}

}  // namespace
