// Shares of the connection limit per peer: the rule alone, the kernel's answer to who owns a
// loopback client's socket, and a server holding the connections of other accounts, on a
// loopback port and on a local socket.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <http_server/AsyncServers.hpp>
#include <testing/ConnectAs.hpp>
#include <testing/LogCapture.hpp>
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
// connection of one of them, and every request carries its peer's user.
template <typename Server>
void holdConnectionsOfOthers(Server& server, const testing_support::ConnectTarget& target,
                             const Endpoint& endpoint) {
  test_support::LogCapture capture;
  server.setPeerShares(true);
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

}  // namespace
}  // namespace http_server_test
