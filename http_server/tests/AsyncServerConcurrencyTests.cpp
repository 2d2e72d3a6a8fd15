// The server with several service threads under parallel clients, and stop while handlers
// still hold connections: the statistics events balance and no connection stays behind.
// Scheduled ticks while other threads add commands; snapshots while connections close.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>

#include <core/http/AsyncServerStatsProvider.hpp>
#include <http_server/AsyncServers.hpp>
#include <shared_core/WaitScope.hpp>

#include <testing/ConnectAs.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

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

// Client threads, each sending `each` GETs of its own, one connection apiece, and counting
// the answers whose body echoes the request's URI.
class EchoingClients {
 public:
  EchoingClients(const Endpoint& endpoint, int threads, int each,
                 const std::function<std::string(int thread, int request)>& uriOf) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, endpoint, each, uriOf, t] {
        for (int i = 0; i < each; ++i) {
          Client client(endpoint);
          const std::string uri = uriOf(t, i);
          client.send("GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
          if (RawResponse(client.readAll()).body == uri)
            ++echoed_;
        }
      });
    }
  }
  // Waits for every thread; the answers that echoed their URI.
  int join() {
    for (std::thread& thread : threads_)
      thread.join();
    threads_.clear();
    return echoed_.load();
  }
  ~EchoingClients() { join(); }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> echoed_{0};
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

  EchoingClients clients(endpoint, 6, 40, [](int t, int i) {
    return "/r" + std::to_string(t) + "-" + std::to_string(i);
  });
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<Client>(endpoint));
    waiting.back()->send("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  EXPECT_EQ(clients.join(), 240);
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

// Stopped while its service threads are answering pipelined requests on kept connections: the
// handlers the stop finds running still use their connections' timers and sockets, and every
// client still sees its connection end instead of waiting for it.
TEST(AsyncServerConcurrency, StopWhileAnsweringEndsEveryKeptConnection) {
  constexpr int kCycles = 5;
  constexpr int kClients = 6;
  constexpr int kPipelined = 300;
  std::string burst;
  for (int i = 0; i < kPipelined; ++i)
    burst += "GET /p HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    core::http::TcpIpAsyncServer server("Stopping", "", true, {}, {}, 0, nullptr);
    ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
    core::http::ConnectionOptions options;
    options.keepAlive = true;
    options.maxRequests = kPipelined + 1;
    server.setConnectionOptions(options);
    std::atomic<int> handled{0};
    server.setDefaultHandler([&handled](std::shared_ptr<core::http::AsyncConnection> connection) {
      ++handled;
      connection->response()->setBody("ok");
      connection->writeResponse(true, {});
    });
    ASSERT_FALSE(server.run(4));
    const Endpoint endpoint{Transport::Tcp, server.localEndpoint().port(), ""};
    // Connected here, before any stop: a client thread that the machine starts late would
    // otherwise connect after the listener has closed.
    std::vector<std::unique_ptr<Client>> connected;
    for (int c = 0; c < kClients; ++c)
      connected.push_back(std::make_unique<Client>(endpoint));
    std::atomic<int> answering{0};
    std::atomic<int> ended{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Client& client = *connected[c];
        if (!client.send(burst))
          return;
        char buffer[16384];
        bool first = true;
        for (;;) {
          const long n = ::recv(client.fd(), buffer, sizeof buffer, 0);
          if (n > 0) {
            if (first)
              ++answering;
            first = false;
            continue;
          }
          // The end or a reset; a timeout (EAGAIN) means the server left the client waiting.
          if (n == 0 || errno == ECONNRESET)
            ++ended;
          return;
        }
      });
    }
    // Stop in the middle of the answers, once every client has some.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return answering == kClients && handled >= kClients * 20; },
        std::chrono::seconds(30)));
    server.stop();
    for (auto& client : clients)
      client.join();
    server.waitUntilStopped();
    EXPECT_EQ(ended, kClients) << "cycle " << cycle;
  }
}

// Stopped while clients connect and ask as fast as they can: an accept that a service thread
// is completing as the stop begins is not touched by the stop, and the connection it yields is
// closed by that thread rather than left open with no thread to serve it. Each client that got
// a connection sees it end (after its answer, or reset) while the server object still lives;
// none waits until its receive timeout.
TEST(AsyncServerConcurrency, ConnectsDuringAStopEachSeeTheirConnectionEnd) {
  for (int cycle = 0; cycle < 10; ++cycle) {
    core::http::TcpIpAsyncServer server("StopWhileConnecting", "", true, {}, {}, 0, nullptr);
    ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
    server.setDefaultHandler([](std::shared_ptr<core::http::AsyncConnection> connection) {
      connection->response()->setBody("ok");
      connection->writeResponse(true, {});
    });
    ASSERT_FALSE(server.run(4));
    const Endpoint endpoint{Transport::Tcp, server.localEndpoint().port(), ""};
    std::atomic<int> answered{0};
    std::atomic<int> leftWaiting{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        // Until a connect is refused: the listener is closed.
        for (;;) {
          std::unique_ptr<Client> client;
          try {
            client = std::make_unique<Client>(endpoint);
          } catch (const std::exception&) {
            return;
          }
          if (!client->send("GET / HTTP/1.0\r\n\r\n"))
            continue;
          char buffer[256];
          for (;;) {
            const long n = ::recv(client->fd(), buffer, sizeof buffer, 0);
            if (n > 0)
              continue;
            if (n == 0)
              ++answered;
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
              ++leftWaiting;
            break;
          }
        }
      });
    }
    EXPECT_TRUE(testing_support::waitUntil([&] { return answered.load() >= 20 * (cycle + 1); },
                                           std::chrono::seconds(30)));
    server.stop();
    for (auto& client : clients)
      client.join();
    EXPECT_EQ(leftWaiting.load(), 0) << "cycle " << cycle;
    server.waitUntilStopped();
  }
}

// Runs three times, then finishes.
class CountdownCommand : public core::ScheduledCommand {
 public:
  explicit CountdownCommand(std::atomic<int>& finished)
      : ScheduledCommand([this, &finished] {
          if (--runsLeft_ > 0)
            return true;
          ++finished;
          return false;
        }) {}
  void execute() override {
    if (!command_())
      finished_ = true;
  }

 private:
  int runsLeft_ = 3;
};

TEST(AsyncServerConcurrency, TicksRunEveryCommandAddedFromOtherThreads) {
  core::http::TcpIpAsyncServer server("Ticking", "", true, {}, {}, 0, nullptr);
  server.setScheduledCommandInterval(boost::posix_time::milliseconds(1));
  ASSERT_FALSE(server.run(3));
  std::atomic<int> finished{0};
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        server.addScheduledCommand(std::make_shared<CountdownCommand>(finished));
    });
  }
  for (auto& adder : adders)
    adder.join();
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return finished == 200; }, std::chrono::seconds(60)));
  server.stop();
  server.waitUntilStopped();
  EXPECT_EQ(finished, 200);
}

// Every request lands in exactly one window, however the snapshots and the closes interleave.
TEST(AsyncServerConcurrency, SnapshotsWhileConnectionsCloseCountEveryRequestOnce) {
  // Handler times on; the monitor itself is not due during the test.
  core::http::TcpIpAsyncServer server("Counted", "", true, {}, {}, 3600, nullptr);
  ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
  server.setDefaultHandler([](std::shared_ptr<core::http::AsyncConnection> connection) {
    connection->setRequestLabel("counted");
    // Answered by whichever service thread takes it, perhaps before the handler returns.
    boost::asio::post(connection->ioContext(), [connection] {
      connection->response()->setBody("ok");
      connection->writeResponse(true, {});
    });
  });
  ASSERT_FALSE(server.run(4));
  const Endpoint endpoint{Transport::Tcp, server.localEndpoint().port(), ""};

  std::atomic<bool> clientsDone{false};
  std::int64_t counted = 0;
  std::thread snapshots([&] {
    bool reset = false;
    while (!clientsDone) {
      std::vector<core::http::ConnectionInfo> connections;
      core::http::ServerInfo info;
      server.getServerInfoSnapshot(connections, info, reset);
      if (reset)
        counted += info.numRequests;
      reset = !reset;
      server.getActiveConnectionCount();
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Client client(endpoint);
        client.send("GET /c HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (RawResponse(client.readAll()).body == "ok")
          ++answered;
      }
    });
  }
  for (auto& client : clients)
    client.join();
  EXPECT_TRUE(testing_support::waitUntil([&] { return server.getActiveConnectionCount() == 0; },
                                         std::chrono::seconds(30)));
  clientsDone = true;
  snapshots.join();

  std::vector<core::http::ConnectionInfo> connections;
  core::http::ServerInfo last;
  server.getServerInfoSnapshot(connections, last, true);
  EXPECT_EQ(answered, 200);
  EXPECT_EQ(counted + last.numRequests, 200);
  server.stop();
  server.waitUntilStopped();
}

// Peer shares and the write deadline while clients come and go on several threads: two other
// accounts hold idle connections, and root's clients, some reading their answers and some
// never, take their room by turns; every reader gets its answer whole, every connection goes
// in the end, and the counts of the shares come back to nothing.
TEST(AsyncServerConcurrency, SharesAndTheWriteDeadlineWhileClientsComeAndGo) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  VX_REQUIRE_ACCOUNT("vx-alice");
  test_support::LogCapture capture;
  core::http::TcpIpAsyncServer server("Shared", "", true, {}, {}, 0, nullptr);
  ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
  const std::string answer(std::size_t(4) << 20, 'a');
  server.setBlockingDefaultHandler(
      [&answer](const core::http::Request&, core::http::Response* response) {
        response->setBody(answer);
      });
  server.setPeerShares(true);
  server.setConnectionLimit(9);
  server.setWriteTimeout(std::chrono::milliseconds(300));
  ASSERT_FALSE(server.run(4));
  const unsigned short port = server.localEndpoint().port();
  const Endpoint endpoint{Transport::Tcp, port, ""};

  std::vector<int> others = testing_support::connectAs("vx-bob", {"", port}, 6);
  std::vector<int> alice = testing_support::connectAs("vx-alice", {"", port}, 6);
  others.insert(others.end(), alice.begin(), alice.end());
  std::atomic<int> whole{0};
  std::atomic<int> readers{0};
  std::mutex silentMutex;
  std::vector<int> silent;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        if ((t + i) % 2 == 0) {
          // Never reads, and takes little: its answer stalls until the deadline closes it
          // (unless it was refused at once). It stays open here until the end.
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const int small = 4096;
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(port);
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
          const std::string get = "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n";
          (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
          std::lock_guard<std::mutex> lock(silentMutex);
          silent.push_back(fd);
          continue;
        }
        Client client(endpoint);
        if (!client.send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"))
          continue;
        ++readers;
        const RawResponse response(client.readAll());
        if (response.body.size() == answer.size())
          ++whole;
      }
    });
  }
  for (auto& client : clients)
    client.join();
  testing_support::closeAll(others);
  // The silent clients are still there: the server let them go.
  EXPECT_TRUE(testing_support::waitUntil([&] { return server.getActiveConnectionCount() == 0; },
                                         std::chrono::seconds(30)));
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return capture.contains(core::log::LogLevel::WARNING,
                                "whose client took no part of an "
                                "answer for 300 ms");
      },
      std::chrono::seconds(30)));
  testing_support::closeAll(silent);
  // A refused reader sees its connection closed without an answer.
  EXPECT_GT(whole, 0);
  EXPECT_LE(whole, readers);
  // Room again for a newcomer: the counts went with the connections.
  Client last(endpoint);
  ASSERT_TRUE(last.send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(RawResponse(last.readAll()).body.size(), answer.size());
  server.stop();
  server.waitUntilStopped();
}

// Service threads working in turns while handlers wait (lending their turns) and come back
// from their waits, and a stop while threads still wait for a turn: every request is answered
// and the stop ends every thread.
TEST(AsyncServerConcurrency, WorkingInTurnsWhileHandlersWaitAndComeBack) {
  core::http::TcpIpAsyncServer server("Turns", "", true, {}, {}, 0, nullptr);
  ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
  server.setDefaultHandler([&](std::shared_ptr<core::http::AsyncConnection> connection) {
    const std::string uri = connection->request()->uri();
    if (uri.ends_with("w")) {
      core::WaitScope wait;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    connection->response()->setBody(uri);
    connection->writeResponse(true, {});
  });
  server.setWorkingThreads(2);
  ASSERT_FALSE(server.run(6));
  const Endpoint endpoint{Transport::Tcp, server.localEndpoint().port(), ""};
  EchoingClients clients(endpoint, 8, 30, [](int t, int i) {
    return "/r" + std::to_string(t) + "-" + std::to_string(i) + ((i + t) % 2 == 0 ? "w" : "");
  });
  EXPECT_EQ(clients.join(), 8 * 30);
  server.stop();
  server.waitUntilStopped();
}

}  // namespace
}  // namespace http_server_test
