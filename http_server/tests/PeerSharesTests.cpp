// Shares per peer: the rule of the connection limit alone, the kernel's answer to who owns a
// client's socket on this host (on loopback and on the host's other addresses), and a server
// holding the connections of other accounts (on a loopback port and on a local socket), their
// work on its threads and the bytes of their answers.

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <http_server/AsyncServers.hpp>
#include <testing/ConnectAs.hpp>
#include <testing/LogCapture.hpp>
#include <testing/NetNamespace.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "ConnectionHarness.hpp"
#include "PeerIdentity.hpp"
#include "PeerShares.hpp"

namespace http_server_test {
namespace {

using core::http::decideShare;
using core::http::ShareDecision;
using Kind = ShareDecision::Kind;

TEST(PeerShares, DecisionTable) {
  struct Row {
    const char* name;
    std::map<std::string, std::size_t> counts;
    std::string newcomer;
    std::size_t limit;
    Kind kind;
    std::set<std::string> over;
    std::size_t share;
  };
  const std::vector<Row> rows = {
      {"the first peer", {}, "a", 10, Kind::Admit, {}, 5},
      {"one peer alone holds at most half", {{"a", 4}}, "a", 10, Kind::Admit, {}, 5},
      {"one peer alone at half", {{"a", 5}}, "a", 10, Kind::Refuse, {}, 5},
      {"a second peer beside one at half", {{"a", 5}}, "b", 10, Kind::Admit, {}, 5},
      {"the limit reached by two at their share",
       {{"a", 5}, {"b", 5}},
       "c",
       10,
       Kind::AdmitAfterClosingIdlestOf,
       {"a", "b"},
       3},
      {"only those over the share make room",
       {{"a", 3}, {"b", 7}},
       "c",
       10,
       Kind::AdmitAfterClosingIdlestOf,
       {"b"},
       3},
      {"a peer over the share of three",
       {{"a", 4}, {"b", 3}, {"c", 1}},
       "a",
       10,
       Kind::Refuse,
       {},
       3},
      {"full, and a peer below the lowered share",
       {{"a", 3}, {"b", 3}, {"c", 3}, {"d", 1}},
       "d",
       10,
       Kind::AdmitAfterClosingIdlestOf,
       {"a", "b", "c"},
       2},
      {"full, and a newcomer that lowers the share",
       {{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 2}},
       "f",
       10,
       Kind::AdmitAfterClosingIdlestOf,
       {"a", "b", "c", "d", "e"},
       1},
      {"more peers than the limit: the newcomer waits",
       {{"a", 1}, {"b", 1}},
       "c",
       2,
       Kind::Refuse,
       {},
       1},
      {"a limit of one", {}, "a", 1, Kind::Admit, {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t total = 0;
    for (const auto& [peer, count] : row.counts)
      total += count;
    const ShareDecision decision = decideShare(row.counts, row.newcomer, total, row.limit);
    EXPECT_EQ(decision.kind, row.kind);
    EXPECT_EQ(decision.over, row.over);
    EXPECT_EQ(decision.share, row.share);
  }
}

// The owner of the client's end of a loopback connection is the account that made it, also
// while another process holds it; once nobody holds it there is no owner.
TEST(PeerIdentity, LoopbackClientsSocketOwner) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> bob = testing_support::connectAs("vx-bob", {"", ntohs(address.sin_port)}, 1);
  ASSERT_EQ(bob.size(), 1u);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const core::http::PeerIdentity peer = core::http::tcpPeer(accepted);
  EXPECT_EQ(peer.address, "127.0.0.1");
  ASSERT_TRUE(peer.uid);
  EXPECT_EQ(*peer.uid, ::getpwnam("vx-bob")->pw_uid);
  EXPECT_EQ(peer.key(), "uid " + std::to_string(*peer.uid));

  testing_support::closeAll(bob);
  EXPECT_FALSE(core::http::tcpPeer(accepted).uid);
  // No such socket at all.
  EXPECT_FALSE(core::http::tcpSocketOwner("127.0.0.1", 1, "127.0.0.1", 1));
  EXPECT_FALSE(core::http::tcpSocketOwner("not an address", 1, "127.0.0.1", 1));
  ::close(accepted);
  ::close(listener);
}

// Two accounts flood a server whose limit is six: each keeps three connections (half the
// limit), the rest are closed at once; root then gets in by the close of the idlest
// connection of one of them, and every request carries its peer's user. With peers looked up
// only once they matter, the first two connections are admitted unknown and counted as bob's
// once the third comes.
template <typename Server>
void holdConnectionsOfOthers(Server& server, const testing_support::ConnectTarget& target,
                             const Endpoint& endpoint, bool lazy = false) {
  test_support::LogCapture capture;
  server.setPeerShares(true);
  server.setLazyPeerIdentity(lazy);
  server.setConnectionLimit(6);
  // Answered connections stay open and keep counting.
  core::http::ConnectionOptions options;
  options.keepAlive = true;
  server.setConnectionOptions(options);
  server.setBlockingDefaultHandler(
      [](const core::http::Request& request, core::http::Response* response) {
        response->setBody("uid " + std::to_string(request.peerIdentity().userId));
      });
  ASSERT_FALSE(server.run(2));
  auto heldOf = [](const std::vector<int>& fds) {
    std::size_t held = 0;
    for (const int fd : fds)
      held += testing_support::closedByPeer(fd) ? 0 : 1;
    return held;
  };

  std::vector<int> bob = testing_support::connectAs("vx-bob", target, 10);
  ASSERT_EQ(bob.size(), 10u);
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return heldOf(bob) == 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(server.getActiveConnectionCount(), 3);
  const std::string bobUid = std::to_string(::getpwnam("vx-bob")->pw_uid);
  EXPECT_TRUE(capture.contains(core::log::LogLevel::WARNING,
                               "Connections of uid " + bobUid + " refused: it holds 3 of 6"))
      << capture.text();

  std::vector<int> alice = testing_support::connectAs("vx-alice", target, 10);
  ASSERT_EQ(alice.size(), 10u);
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return heldOf(alice) == 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(heldOf(bob), 3u);

  // The first of bob's held connections is his idlest.
  std::size_t firstHeld = 0;
  while (firstHeld < bob.size() && testing_support::closedByPeer(bob[firstHeld]))
    ++firstHeld;
  ASSERT_LT(firstHeld, bob.size());
  // Alice's requests are answered as hers...
  std::size_t aliceHeld = 0;
  while (testing_support::closedByPeer(alice[aliceHeld]))
    ++aliceHeld;
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(alice[aliceHeld], get.data(), get.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(get.size()));
  char buffer[4096];
  const ssize_t got = ::recv(alice[aliceHeld], buffer, sizeof(buffer), 0);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(std::string(buffer, static_cast<std::size_t>(got))
                  .ends_with("uid " + std::to_string(::getpwnam("vx-alice")->pw_uid)));

  // ... and root's, with the server full, as root's.
  Client root(endpoint);
  ASSERT_TRUE(root.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(RawResponse(root.readAll()).body, "uid 0");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return testing_support::closedByPeer(bob[firstHeld]); }, std::chrono::seconds(20)));
  EXPECT_EQ(heldOf(bob), 2u);
  EXPECT_EQ(heldOf(alice), 3u);

  testing_support::closeAll(bob);
  testing_support::closeAll(alice);
  server.stop();
  server.waitUntilStopped();
}

TEST(PeerShares, AServerKeepsEachPeerToItsShare) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  VX_REQUIRE_ACCOUNT("vx-alice");
  {
    SCOPED_TRACE("loopback port");
    core::http::TcpIpAsyncServer server("Shares", "", true, {}, {}, 0, nullptr);
    ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
    const unsigned short port = server.localEndpoint().port();
    holdConnectionsOfOthers(server, {"", port}, Endpoint{Transport::Tcp, port, ""});
  }
  {
    SCOPED_TRACE("loopback port, peers looked up once they matter");
    core::http::TcpIpAsyncServer server("Shares", "", true, {}, {}, 0, nullptr);
    ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
    const unsigned short port = server.localEndpoint().port();
    holdConnectionsOfOthers(server, {"", port}, Endpoint{Transport::Tcp, port, ""}, true);
  }
  {
    SCOPED_TRACE("local socket");
    testing_support::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("shares.sock");
    core::http::LocalStreamAsyncServer server("Shares", "", true, {}, {}, 0, nullptr,
                                              core::Mode666);
    ASSERT_FALSE(server.init(core::FilePath(path)));
    holdConnectionsOfOthers(server, {path, 0}, Endpoint{Transport::Unix, 0, path});
  }
}

// Gives the host of its own `addresses` beside loopback, on one end of a veth pair whose other
// end is in there too; false when it cannot.
bool withAddresses(test_support::NetNamespace& host, const std::vector<std::string>& addresses) {
  if (!host.ok() || !host.ip("link add vxhost type veth peer name vxhostpeer"))
    return false;
  for (const std::string& address : addresses) {
    const bool v6 = address.find(':') != std::string::npos;
    if (!host.ip("addr add " + address + " dev vxhost" + (v6 ? " nodad" : "")))
      return false;
  }
  return host.ip("link set vxhost up") && host.ip("link set vxhostpeer up");
}

// A client of this host is its user on every address of the host, whichever address it
// connects from and to, IPv4 or IPv6: a server's share of connections holds for him once, not
// once for each address.
TEST(PeerIdentity, AUserOnEveryAddressOfTheHostIsOnePeer) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  // Two IPv4 and two IPv6 addresses beside loopback.
  test_support::NetNamespace host;
  if (!withAddresses(host, {"10.77.1.1/24", "10.77.1.2/24", "fd77::1/64", "fd77::2/64"}))
    GTEST_SKIP() << "no network namespace with addresses of its own could be made here";
  const std::string bobKey = "uid " + std::to_string(::getpwnam("vx-bob")->pw_uid);
  struct Path {
    const char* source;
    const char* destination;
  };
  const std::vector<Path> paths = {
      {"", "127.0.0.1"},          {"", "10.77.1.1"},          {"10.77.1.2", "10.77.1.1"},
      {"10.77.1.1", "10.77.1.2"}, {"fd77::2", "fd77::1"},     {"", "::1"},
      {"fd77::1", "fd77::2"},     {"10.77.1.2", "127.0.0.1"},
  };
  host.run([&] {
    core::http::TcpIpAsyncServer server("Addresses", "", true, {}, {}, 0, nullptr);
    // Every address, IPv6 and IPv4 alike.
    ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "::", "0"));
    const int port = server.localEndpoint().port();
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(path.source) + " to " + path.destination);
      std::vector<int> bob =
          testing_support::connectAs("vx-bob", {"", port, path.destination, path.source}, 1);
      ASSERT_EQ(bob.size(), 1u);
      const int accepted = ::accept4(server.acceptorService().acceptor().native_handle(), nullptr,
                                     nullptr, SOCK_CLOEXEC);
      ASSERT_GE(accepted, 0);
      EXPECT_EQ(core::http::tcpPeer(accepted).key(), bobKey);
      // Once nobody holds the client's end, the peer is still known to be on this host.
      testing_support::closeAll(bob);
      EXPECT_EQ(core::http::tcpPeer(accepted).key(), "this host");
      ::close(accepted);
    }

    test_support::LogCapture capture;
    server.setPeerShares(true);
    server.setConnectionLimit(8);
    core::http::ConnectionOptions options;
    options.keepAlive = true;
    server.setConnectionOptions(options);
    server.setBlockingDefaultHandler([](const core::http::Request&, core::http::Response*) {});
    ASSERT_FALSE(server.run(2));
    std::vector<int> bob;
    for (const Path& path : paths) {
      std::vector<int> more =
          testing_support::connectAs("vx-bob", {"", port, path.destination, path.source}, 2);
      bob.insert(bob.end(), more.begin(), more.end());
    }
    ASSERT_EQ(bob.size(), 2 * paths.size());
    const auto held = [&] {
      std::size_t open = 0;
      for (const int fd : bob)
        open += testing_support::closedByPeer(fd) ? 0 : 1;
      return open;
    };
    EXPECT_TRUE(testing_support::waitUntil([&] { return held() == 4; }, std::chrono::seconds(20)))
        << held();
    EXPECT_TRUE(capture.contains(core::log::LogLevel::WARNING,
                                 "Connections of " + bobKey + " refused: it holds 4 of 8"))
        << capture.text();
    testing_support::closeAll(bob);
    server.stop();
    server.waitUntilStopped();
  });
}

// A listener bound to one address lends its end to the sockets it accepts, so that only the
// peer's end is read; one bound to every address lends none, since each accepted socket's end
// is the address it was reached on. Either way the ends, and so the peer's user, are those the
// socket itself tells.
TEST(PeerIdentity, AListenerBoundToOneAddressLendsItsEndToWhatItAccepts) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  test_support::NetNamespace host;
  if (!withAddresses(host, {"10.77.1.1/24", "fd77::1/64"}))
    GTEST_SKIP() << "no network namespace with addresses of its own could be made here";
  const std::string bobKey = "uid " + std::to_string(::getpwnam("vx-bob")->pw_uid);
  struct Row {
    const char* bound;
    const char* destination;
    bool lends;
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", "127.0.0.1", true}, {"10.77.1.1", "10.77.1.1", true}, {"::1", "::1", true},
      {"fd77::1", "fd77::1", true},     {"0.0.0.0", "10.77.1.1", false},  {"::", "fd77::1", false},
      {"::", "127.0.0.1", false},
  };
  host.run([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.bound) + ", reached on " + row.destination);
      core::http::TcpIpAsyncServer server("Ends", "", true, {}, {}, 0, nullptr);
      ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), row.bound, "0"));
      const int listener = server.acceptorService().acceptor().native_handle();
      const std::optional<core::http::TcpEnds> lent = core::http::listenerEnds(listener);
      ASSERT_EQ(lent.has_value(), row.lends);
      std::vector<int> bob = testing_support::connectAs(
          "vx-bob", {"", server.localEndpoint().port(), row.destination, ""}, 1);
      ASSERT_EQ(bob.size(), 1u);
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(accepted, 0);
      const core::http::TcpEnds told = core::http::tcpEnds(accepted);
      const core::http::TcpEnds ends = lent ? core::http::tcpEnds(accepted, *lent) : told;
      EXPECT_EQ(ends.localAddress, told.localAddress);
      EXPECT_EQ(ends.localPort, told.localPort);
      EXPECT_EQ(ends.peerAddress, told.peerAddress);
      EXPECT_EQ(ends.peerPort, told.peerPort);
      EXPECT_EQ(core::http::tcpPeer(ends).key(), bobKey);
      testing_support::closeAll(bob);
      ::close(accepted);
    }
  });
}

// Holds each "/hold" request on its service thread, without saying it waits (as a long
// computation would), until released; answers any other at once with its peer's user.
class HeavyHandler {
 public:
  void serve(const std::shared_ptr<core::http::AsyncConnection>& connection) {
    const core::http::Request& request = *connection->request();
    if (request.uri() == "/hold") {
      std::unique_lock<std::mutex> lock(mutex_);
      ++holding_;
      most_ = std::max(most_, holding_);
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
      --holding_;
    }
    connection->response()->setBody(request.uri() + " of uid " +
                                    std::to_string(request.peerIdentity().userId));
    connection->writeResponse(true, {});
  }
  bool waitHolding(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_ == count; });
  }
  int holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }
  int most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  int most_ = 0;
  bool released_ = false;
};

// While one account's heavy requests hold every turn (every thread the server was given, or
// its one turn of three threads), its further requests wait without holding a thread, and
// another peer's request is read and answered at once. Then all of the heavy ones are.
TEST(PeerShares, ALightPeerIsAnsweredWhileAHeavyOneHoldsEveryTurn) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  struct Row {
    const char* name;
    std::size_t threads;
    std::size_t working;
    int heldAtOnce;
  };
  const std::vector<Row> rows = {
      {"two threads", 2, 0, 2},
      {"one turn of three threads", 3, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeavyHandler handler;
    core::http::TcpIpAsyncServer server("Heavy", "", true, {}, {}, 0, nullptr);
    ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
    server.setPeerShares(true);
    server.setConnectionLimit(64);
    if (row.working > 0)
      server.setWorkingThreads(row.working);
    server.setDefaultHandler([&handler](std::shared_ptr<core::http::AsyncConnection> connection) {
      handler.serve(connection);
    });
    ASSERT_FALSE(server.run(row.threads));
    const unsigned short port = server.localEndpoint().port();

    std::vector<int> bob = testing_support::connectAs("vx-bob", {"", port}, 8);
    ASSERT_EQ(bob.size(), 8u);
    for (const int fd : bob)
      ASSERT_TRUE(testing_support::sendAll(fd, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(handler.waitHolding(row.heldAtOnce));
    // Every one of them has been read, the ones that wait too.
    ASSERT_TRUE(testing_support::waitUntil([&] { return server.busyConnectionCount() == 8; },
                                           std::chrono::seconds(20)));

    Client root(Endpoint{Transport::Tcp, port, ""});
    ASSERT_TRUE(root.send("GET /free HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(RawResponse(root.readAll()).body, "/free of uid 0");
    EXPECT_EQ(handler.holding(), row.heldAtOnce);

    handler.release();
    const std::string bobUid = std::to_string(::getpwnam("vx-bob")->pw_uid);
    for (const int fd : bob) {
      timeval limit{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      EXPECT_EQ(RawResponse(testing_support::readToEnd(fd)).body, "/hold of uid " + bobUid);
    }
    EXPECT_EQ(handler.most(), row.heldAtOnce);
    testing_support::closeAll(bob);
    server.stop();
    server.waitUntilStopped();
  }
}

// A peer whose clients read none of their large answers has at most its share of the answer
// bytes waiting (and one answer more for each handler at work when it reached it): its other
// requests wait, and another peer's large answer is made and read whole meanwhile.
TEST(PeerShares, APeersUnreadAnswersHoldBackItsNextRequestsAndNoOneElse) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  constexpr std::size_t kAnswer = std::size_t(8) << 20;
  const std::string answer(kAnswer, 'a');
  std::mutex mutex;
  std::map<unsigned, int> made;
  core::http::TcpIpAsyncServer server("Bytes", "", true, {}, {}, 0, nullptr);
  ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
  server.setPeerShares(true);
  server.setConnectionLimit(64);
  // Half of it for a peer alone: two answers.
  server.setAnswerByteLimit(4 * kAnswer);
  server.setBlockingDefaultHandler(
      [&](const core::http::Request& request, core::http::Response* response) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++made[request.peerIdentity().userId];
        }
        response->setBody(answer);
      });
  constexpr int kThreads = 2;
  ASSERT_FALSE(server.run(kThreads));
  const unsigned short port = server.localEndpoint().port();
  const auto madeFor = [&](unsigned uid) {
    std::lock_guard<std::mutex> lock(mutex);
    return made[uid];
  };

  constexpr int kConnections = 16;
  std::vector<int> bob = testing_support::connectAs("vx-bob", {"", port}, kConnections);
  ASSERT_EQ(bob.size(), std::size_t(kConnections));
  for (const int fd : bob)
    ASSERT_TRUE(testing_support::sendAll(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return server.busyConnectionCount() == std::size_t(kConnections); },
      std::chrono::seconds(20)));
  const unsigned bobUid = ::getpwnam("vx-bob")->pw_uid;
  // A request read is not yet one handled: on a busy machine the service threads may come to his
  // first requests a while after all sixteen are in.
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return madeFor(bobUid) >= 2; }, std::chrono::seconds(20)));
  // Each of the threads (and the one to spare) may have begun one more before any was counted.
  EXPECT_LE(madeFor(bobUid), 2 + kThreads + 1);

  Client root(Endpoint{Transport::Tcp, port, ""});
  ASSERT_TRUE(root.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(RawResponse(root.readAll()).body.size(), kAnswer);
  EXPECT_LE(madeFor(bobUid), 2 + kThreads + 1);
  testing_support::closeAll(bob);
  server.stop();
  server.waitUntilStopped();
}

}  // namespace
}  // namespace http_server_test
