// The server with several service threads under parallel clients, and stop while handlers
// still hold connections: the statistics events balance and no connection stays behind.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <core/http/AsyncServerStatsProvider.hpp>
#include <http_server/AsyncServers.hpp>

#include "ConnectionHarness.hpp"

namespace http_server_test {
namespace {

struct Counting : core::http::AsyncServerStatsProvider {
  void requestStarted(core::http::AsyncConnection*) override { ++started; }
  void requestFinished(const core::http::Request&, const core::http::Response&, bool) override {
    ++finished;
  }
  void requestDropped() override { ++dropped; }
  std::atomic<int> started{0}, finished{0}, dropped{0};
};

TEST(AsyncServerConcurrency, ParallelClientsAndStopWithHeldConnections) {
  auto stats = std::make_shared<Counting>();
  core::http::TcpIpAsyncServer server("Parallel", "", true, {}, {}, 0, stats);
  ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
  std::mutex heldMutex;
  std::vector<std::shared_ptr<core::http::AsyncConnection>> held;
  server.addHandler("/hold", [&](std::shared_ptr<core::http::AsyncConnection> connection) {
    std::lock_guard<std::mutex> lock(heldMutex);
    held.push_back(connection);
  });
  server.setDefaultHandler([](std::shared_ptr<core::http::AsyncConnection> connection) {
    connection->response()->setBody(connection->request()->uri());
    connection->writeResponse(true, {});
  });
  ASSERT_FALSE(server.run(4));
  const Endpoint endpoint{Transport::Tcp, server.localEndpoint().port(), ""};

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        Client client(endpoint);
        const std::string uri = "/r" + std::to_string(t) + "-" + std::to_string(i);
        client.send("GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (RawResponse(client.readAll()).body == uri)
          ++answered;
      }
    });
  }
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<Client>(endpoint));
    waiting.back()->send("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(answered, 240);
  for (int i = 0; i < 200 && stats->started < 245; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(stats->started, 245);

  server.stop();
  server.waitUntilStopped();
  for (auto& client : waiting)
    EXPECT_TRUE(client->closedByServer());
  {
    std::lock_guard<std::mutex> lock(heldMutex);
    held.clear();
  }
  EXPECT_EQ(server.getActiveConnectionCount(), 0);
  EXPECT_EQ(stats->finished + stats->dropped, 245);
}

}  // namespace
}  // namespace http_server_test
