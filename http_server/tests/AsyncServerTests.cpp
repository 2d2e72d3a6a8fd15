// The server object in this process: service threads and their signal masks, configuration
// after run, stop in every state, the admission of a request before its body, and kept-alive
// connections.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <http_server/AsyncServers.hpp>
#include <testing/LogCapture.hpp>
#include <testing/WaitUntil.hpp>

#include "ConnectionHarness.hpp"

namespace http_server_test {
namespace {

using core::http::TcpIpAsyncServer;
using core::log::LogLevel;

std::size_t threadCount() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir))
    count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return count;
}

// The thread count once it has come down to `expected` or two seconds have passed: a thread
// that was joined is still listed until the kernel has finished its exit, which a busy
// machine can delay past the join.
std::size_t threadCountAfterExits(std::size_t expected) {
  std::size_t count = threadCount();
  for (int i = 0; i < 200 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threadCount();
  }
  return count;
}

std::set<std::string> threadIds() {
  std::set<std::string> ids;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.')
      ids.insert(entry->d_name);
  }
  ::closedir(dir);
  return ids;
}

// The "SigBlk" mask of a thread of this process.
unsigned long long blockedSignals(const std::string& id) {
  std::ifstream status("/proc/self/task/" + id + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0)
      return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

unsigned long long bit(int signal) {
  return 1ULL << (signal - 1);
}

std::unique_ptr<TcpIpAsyncServer> makeServer() {
  auto server = std::make_unique<TcpIpAsyncServer>(
      "In Process", "", true, std::vector<boost::regex>{}, core::http::Headers{}, 0, nullptr);
  core::Error error = core::http::initTcpIpAcceptor(server->acceptorService(), "127.0.0.1", "0");
  if (error)
    throw std::runtime_error(error.asString());
  server->setDefaultHandler([](std::shared_ptr<core::http::AsyncConnection> connection) {
    connection->response()->setBody("prefix=" + connection->handlerPrefix());
    connection->writeResponse(true, {});
  });
  return server;
}

Endpoint endpointOf(TcpIpAsyncServer& server) {
  Endpoint endpoint{Transport::Tcp, server.localEndpoint().port(), ""};
  return endpoint;
}

std::string body(TcpIpAsyncServer& server, const std::string& uri) {
  Client client(endpointOf(server));
  client.send("GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return RawResponse(client.readAll()).body;
}

TEST(AsyncServer, RunStartsThreadsWithSignalsBlockedOnce) {
  auto server = makeServer();
  const std::size_t before = threadCount();
  const std::set<std::string> idsBefore = threadIds();
  const unsigned long long callerMask = blockedSignals(std::to_string(::gettid()));
  ASSERT_FALSE(server->run(4));
  EXPECT_EQ(threadCount(), before + 4);
  EXPECT_TRUE(server->isRunning());
  // The caller's mask is as it was.
  EXPECT_EQ(blockedSignals(std::to_string(::gettid())), callerMask);

  const unsigned long long faults = bit(SIGSEGV) | bit(SIGBUS) | bit(SIGILL) | bit(SIGFPE);
  std::size_t serviceThreads = 0;
  for (const std::string& id : threadIds()) {
    if (idsBefore.count(id) > 0)
      continue;
    ++serviceThreads;
    // A thread still starting has every signal blocked until it puts the inherited mask on.
    unsigned long long mask = blockedSignals(id);
    for (int i = 0; i < 200 && (mask & faults) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      mask = blockedSignals(id);
    }
    EXPECT_EQ(mask & faults, 0u) << std::hex << mask;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGALRM})
      EXPECT_NE(mask & bit(signal), 0u) << signal;
  }
  EXPECT_EQ(serviceThreads, 4u);

  ASSERT_FALSE(server->run(4));
  ASSERT_FALSE(server->run(0));
  EXPECT_EQ(threadCount(), before + 4);
  EXPECT_EQ(body(*server, "/x"), "prefix=");

  server->stop();
  EXPECT_FALSE(server->isRunning());
  server->waitUntilStopped();
  EXPECT_EQ(threadCountAfterExits(before), before);
}

TEST(AsyncServer, RunWithoutThreadsStartsNone) {
  auto server = makeServer();
  const std::size_t before = threadCount();
  ASSERT_FALSE(server->run(0));
  EXPECT_TRUE(server->isRunning());
  EXPECT_EQ(threadCount(), before);
  server->stop();
  server->waitUntilStopped();
}

TEST(AsyncServer, ConfigurationAfterRunWarnsAndChangesNothing) {
  auto server = makeServer();
  ASSERT_FALSE(server->run(2));
  test_support::LogCapture log;
  auto handler = [](std::shared_ptr<core::http::AsyncConnection> connection) {
    connection->response()->setBody("late");
    connection->writeResponse(true, {});
  };
  auto blocking = [](const core::http::Request&, core::http::Response* response) {
    response->setBody("late");
  };
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"addHandler", [&] { server->addHandler("/late", handler); }},
      {"addProxyHandler", [&] { server->addProxyHandler("/late", handler); }},
      {"addUploadHandler", [&] { server->addUploadHandler("/late", {}); }},
      {"setDefaultHandler", [&] { server->setDefaultHandler(handler); }},
      {"setRequestFilter", [&] { server->setRequestFilter({}); }},
      {"setResponseFilter", [&] { server->setResponseFilter({}); }},
      {"setNotFoundHandler", [&] { server->setNotFoundHandler({}); }},
      {"setAbortOnResourceError", [&] { server->setAbortOnResourceError(true); }},
      {"addStatsIgnoredUriPrefix", [&] { server->addStatsIgnoredUriPrefix("/late"); }},
      {"setReadTimeout", [&] { server->setReadTimeout(std::chrono::milliseconds(1)); }},
      {"setMaxContentLength", [&] { server->setMaxContentLength(1); }},
      {"setScheduledCommandInterval",
       [&] { server->setScheduledCommandInterval(boost::posix_time::milliseconds(1)); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const std::size_t before = log.count(LogLevel::WARNING, {"ASSERTION FAILED: !running_"});
    call();
    EXPECT_EQ(log.count(LogLevel::WARNING, {"ASSERTION FAILED: !running_"}), before + 1);
  }
  for (const auto& [name, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"addBlockingHandler", [&] { server->addBlockingHandler("/late", blocking); }},
           {"setBlockingDefaultHandler", [&] { server->setBlockingDefaultHandler(blocking); }}}) {
    SCOPED_TRACE(name);
    const std::size_t before = log.count(LogLevel::WARNING, {"ASSERTION FAILED: !running_"});
    call();
    EXPECT_EQ(log.count(LogLevel::WARNING, {"ASSERTION FAILED: !running_"}), before + 2);
  }
  // Nothing was taken: the default handler still answers /late.
  EXPECT_EQ(body(*server, "/late"), "prefix=");
  server->stop();
  server->waitUntilStopped();
}

// A running server whose handler keeps each request's connection for the test to answer.
struct HoldingServer {
  HoldingServer() {
    EXPECT_FALSE(core::http::initTcpIpAcceptor(server->acceptorService(), "127.0.0.1", "0"));
    server->setDefaultHandler([this](std::shared_ptr<core::http::AsyncConnection> connection) {
      std::lock_guard<std::mutex> lock(mutex);
      held = std::move(connection);
      changed.notify_all();
    });
    EXPECT_FALSE(server->run(2));
    endpoint = endpointOf(*server);
  }
  ~HoldingServer() {
    held.reset();
    server->stop();
    server->waitUntilStopped();
  }
  // The connection of the request that arrived; false when none did.
  bool waitForRequest() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return held != nullptr; });
  }
  void answer() {
    held->response()->setBody("answered");
    held->writeResponse(true, {});
  }

  std::unique_ptr<TcpIpAsyncServer> server = std::make_unique<TcpIpAsyncServer>(
      "In Process", "", true, std::vector<boost::regex>{}, core::http::Headers{}, 0, nullptr);
  Endpoint endpoint;
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<core::http::AsyncConnection> held;
};

// After stopAccepting a new connection is refused, while a request already in progress is
// still answered on its connection.
TEST(AsyncServer, StopAcceptingKeepsServingOpenConnections) {
  HoldingServer holding;
  Client client(holding.endpoint);
  client.send("GET /held HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(holding.waitForRequest());
  holding.server->stopAccepting();
  EXPECT_THROW(Client{holding.endpoint}, std::runtime_error);
  holding.answer();
  EXPECT_EQ(RawResponse(client.readAll()).body, "answered");
}

// What a stop waits for: a connection counts while its client's request has begun (bytes of
// it read or waiting), is handled or is being answered; not before its first byte, nor after
// its answer.
TEST(AsyncServer, BusyConnectionsAreThoseWithARequestUnderWay) {
  HoldingServer holding;
  TcpIpAsyncServer& server = *holding.server;
  const auto busyBecomes = [&](std::size_t count) {
    return testing_support::waitUntil([&] { return server.busyConnectionCount() == count; },
                                      std::chrono::seconds(20));
  };

  Client idle(holding.endpoint);
  ASSERT_TRUE(testing_support::waitUntil([&] { return server.getActiveConnectionCount() == 1; },
                                         std::chrono::seconds(20)));
  EXPECT_EQ(server.busyConnectionCount(), 0u);
  Client partial(holding.endpoint);
  ASSERT_TRUE(partial.send("GET /half HTTP/1.1\r\nHost: loc"));
  EXPECT_TRUE(busyBecomes(1));
  Client whole(holding.endpoint);
  ASSERT_TRUE(whole.send("GET /held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(holding.waitForRequest());
  EXPECT_TRUE(busyBecomes(2));
  holding.answer();
  EXPECT_EQ(RawResponse(whole.readAll()).body, "answered");
  holding.held.reset();
  EXPECT_TRUE(busyBecomes(1));
  server.stop();
  server.waitUntilStopped();
  EXPECT_EQ(server.busyConnectionCount(), 0u);
}

TEST(AsyncServer, StopInEveryState) {
  test_support::LogCapture log;
  {
    // Never opened: nothing to close, nothing logged at ERROR.
    TcpIpAsyncServer server("Unopened", "", true, {}, {}, 0, nullptr);
    server.stop();
    server.stop();
  }
  {
    auto server = makeServer();
    ASSERT_FALSE(server->run(2));
    server->stop();
    server->stop();
    server->waitUntilStopped();
    EXPECT_FALSE(server->isRunning());
  }
  EXPECT_EQ(log.count(LogLevel::ERROR, {""}), 0u);
}

// Refuses requests from one peer port, seen on the connection's socket.
class ScreeningServer : public TcpIpAsyncServer {
 public:
  using TcpIpAsyncServer::TcpIpAsyncServer;
  std::atomic<int> refusedPort{-1};

 protected:
  bool admitRequest(boost::asio::ip::tcp::socket* socket, core::http::Request* request,
                    core::http::Response* response) override {
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint peer = socket->remote_endpoint(ec);
    if (!ec && peer.port() == refusedPort) {
      response->setStatusCode(403);
      response->setBody("refused " + request->uri());
      return false;
    }
    return true;
  }
};

// A refusal comes once the head is in, without waiting for the announced body (the client
// sends none: a server reading on would leave it waiting out its read), and no handler runs;
// an admitted request goes on to its body and handler.
TEST(AsyncServer, AdmissionDecidesBeforeTheBodyIsRead) {
  ScreeningServer server("Screening", "", true, {}, {}, 0, nullptr);
  ASSERT_FALSE(core::http::initTcpIpAcceptor(server.acceptorService(), "127.0.0.1", "0"));
  std::atomic<int> handled{0};
  server.setBlockingDefaultHandler(
      [&](const core::http::Request& request, core::http::Response* response) {
        ++handled;
        response->setBody("got " + request.body());
      });
  ASSERT_FALSE(server.run(2));
  const Endpoint endpoint = endpointOf(server);
  const std::string head = "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: ";

  Client refused(endpoint);
  sockaddr_in own{};
  socklen_t length = sizeof(own);
  ASSERT_EQ(::getsockname(refused.fd(), reinterpret_cast<sockaddr*>(&own), &length), 0);
  server.refusedPort = ntohs(own.sin_port);
  ASSERT_TRUE(refused.send(head + "1000000\r\n\r\n"));
  const RawResponse refusal(refused.readAll());
  EXPECT_EQ(refusal.statusLine(), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(refusal.header("Connection"), "close");
  EXPECT_EQ(refusal.body, "refused /x");
  EXPECT_EQ(handled, 0);

  Client admitted(endpoint);
  ASSERT_TRUE(admitted.send(head + "3\r\n\r\nabc"));
  const RawResponse answer(admitted.readAll());
  EXPECT_EQ(answer.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, "got abc");
  EXPECT_EQ(handled, 1);
  server.stop();
  server.waitUntilStopped();
}

// One answer off a kept connection: its head, then as many body bytes as it announces. What
// came after it stays for the next.
class Answers {
 public:
  explicit Answers(Client& client) : client_(client) {}
  std::string next() {
    std::size_t end;
    while ((end = bytes_.find("\r\n\r\n")) == std::string::npos) {
      const std::string more = client_.readAtLeast(1);
      if (more.empty())
        return std::exchange(bytes_, std::string());
      bytes_ += more;
    }
    const std::string length = RawResponse(bytes_.substr(0, end + 4)).header("Content-Length");
    const std::size_t size = end + 4 + (length == "<none>" ? 0 : std::stoul(length));
    while (bytes_.size() < size) {
      const std::string more = client_.readAtLeast(size - bytes_.size());
      if (more.empty())
        break;
      bytes_ += more;
    }
    std::string answer = bytes_.substr(0, size);
    bytes_.erase(0, size);
    return answer;
  }
  // Everything else until the server closes.
  std::string rest() { return std::exchange(bytes_, std::string()) + client_.readAll(); }

 private:
  Client& client_;
  std::string bytes_;
};

std::unique_ptr<TcpIpAsyncServer> makeKeptAliveServer(const core::http::ConnectionOptions& options,
                                                      std::atomic<int>& handled) {
  auto server = std::make_unique<TcpIpAsyncServer>("Kept", "", true, std::vector<boost::regex>{},
                                                   core::http::Headers{}, 0, nullptr);
  core::Error error = core::http::initTcpIpAcceptor(server->acceptorService(), "127.0.0.1", "0");
  if (error)
    throw std::runtime_error(error.asString());
  server->setReadTimeout(std::chrono::milliseconds(400));
  server->setConnectionOptions(options);
  server->setBlockingDefaultHandler(
      [&handled](const core::http::Request& request, core::http::Response* response) {
        ++handled;
        if (request.uri() == "/slow")
          std::this_thread::sleep_for(std::chrono::milliseconds(600));
        response->setBody(request.uri() + " [" + request.body() + "]");
      });
  return server;
}

core::http::ConnectionOptions keptAlive() {
  core::http::ConnectionOptions options;
  options.keepAlive = true;
  options.idleTimeout = std::chrono::milliseconds(300);
  options.maxRequests = 3;
  return options;
}

// Requests sent together are answered in order, each whole, up to the limit per connection,
// whose answer closes; a client's "Connection: close" and HTTP/1.0 without keep-alive end the
// connection after their answer, and nothing sent after them is read.
TEST(AsyncServer, KeptConnectionsAnswerRequestsInOrderUntilOneCloses) {
  std::atomic<int> handled{0};
  auto server = makeKeptAliveServer(keptAlive(), handled);
  ASSERT_FALSE(server->run(2));
  const Endpoint endpoint = endpointOf(*server);
  const std::string host = " HTTP/1.1\r\nHost: localhost\r\n";

  struct Row {
    std::string name;
    std::string sent;
    std::vector<std::string> bodies;
    // The Connection header of each answer.
    std::vector<std::string> connection;
  };
  const std::vector<Row> rows = {
      {"pipelined up to the limit",
       "GET /a" + host + "\r\nPOST /b" + host + "Content-Length: 3\r\n\r\nxyzPOST /c" + host +
           "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\nGET /d" + host + "\r\n",
       {"/a []", "/b [xyz]", "/c [hi]"},
       {"<none>", "<none>", "close"}},
      {"client closes",
       "GET /a" + host + "Connection: close\r\n\r\nGET /b" + host + "\r\n",
       {"/a []"},
       {"close"}},
      {"HTTP/1.0", "GET /old HTTP/1.0\r\n\r\nGET /b" + host + "\r\n", {"/old []"}, {"close"}},
      {"HTTP/1.0 asking to keep",
       "GET /old HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET /new" + host +
           "Connection: close\r\n\r\n",
       {"/old []", "/new []"},
       {"keep-alive", "close"}},
      {"a length beside chunks: read by the chunks, and the connection then ends",
       "POST /s" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n" +
           "GET /smuggled" + host + "\r\n",
       {"/s [hi]"},
       {"close"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(endpoint);
    Answers answers(client);
    ASSERT_TRUE(client.send(row.sent));
    for (std::size_t i = 0; i < row.bodies.size(); ++i) {
      const RawResponse answer(answers.next());
      EXPECT_EQ(answer.statusLine().substr(0, 13), "HTTP/1.1 200 ") << answer.head;
      EXPECT_EQ(answer.body, row.bodies[i]);
      EXPECT_EQ(answer.header("Connection"), row.connection[i]) << answer.head;
    }
    // Closed by the server, with nothing more on the wire.
    EXPECT_EQ(answers.rest(), "");
  }
  EXPECT_EQ(handled, 8);
  server->stop();
  server->waitUntilStopped();
}

// Requests as clients write them, each followed on its connection by another: what the first
// is answered with, and whether the second is read (and nothing a refused request carried).
TEST(AsyncServer, RequestsAsClientsWriteThemOnAKeptConnection) {
  std::atomic<int> handled{0};
  core::http::ConnectionOptions options = keptAlive();
  options.interimContinue = true;
  auto server = makeKeptAliveServer(options, handled);
  ASSERT_FALSE(server->run(2));
  const Endpoint endpoint = endpointOf(*server);
  const std::string host = " HTTP/1.1\r\nHost: localhost\r\n";
  const std::string second = "GET /second" + host + "Connection: close\r\n\r\n";
  const std::string smuggled = "GET /smuggled" + host + "\r\n";

  struct Row {
    std::string name;
    std::string sent;
    std::vector<int> statuses;
    std::vector<std::string> answered;  // in order
    std::vector<std::string> absent;
  };
  const std::vector<Row> rows = {
      {"blanks and tabs around values, tabs within",
       "GET /a HTTP/1.1\r\nHost:\tlocalhost \r\nX:  a\tb\t\r\n\r\n" + second,
       {200, 200},
       {"/a []", "/second []"},
       {}},
      {"a length with blanks around it",
       "POST /a" + host + "Content-Length:\t3 \r\n\r\nxyz" + second,
       {200, 200},
       {"/a [xyz]", "/second []"},
       {}},
      {"close on a second Connection line",
       "GET /a" + host + "Connection: keep-alive\r\nConnection: close\r\n\r\n" + smuggled,
       {200},
       {"/a []"},
       {"/smuggled"}},
      {"HTTP/1.0 asking to keep and to close",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n" + std::string("Connection: close\r\n\r\n") +
           smuggled,
       {200},
       {"/a []"},
       {"/smuggled"}},
      {"one empty line before the next request",
       "GET /a" + host + "\r\n\r\n" + second,
       {200, 200},
       {"/a []", "/second []"},
       {}},
      {"two empty lines before the next request",
       "GET /a" + host + "\r\n\r\n\r\n" + second,
       {200, 400},
       {"/a []"},
       {"/second"}},
      {"an absolute target",
       "GET http://localhost/abs?q=1" + host + "\r\n" + second,
       {200, 200},
       {"http://localhost/abs?q=1 []", "/second []"},
       {}},
      {"HEAD answered without its body",
       "HEAD /h" + host + "\r\n" + second,
       {200, 200},
       {"Content-Length: 5\r\n", "/second []"},
       {"/h ["}},
      {"no Host", "GET /a HTTP/1.1\r\n\r\n" + smuggled, {400}, {}, {"/a", "/smuggled"}},
      {"two Hosts", "GET /a" + host + "Host: other\r\n\r\n" + smuggled, {400}, {}, {"/smuggled"}},
      {"a version of two digits",
       "GET /a HTTP/1.10\r\nHost: localhost\r\n\r\n" + smuggled,
       {400},
       {},
       {"/smuggled"}},
      {"HTTP/2.0",
       "GET /a HTTP/2.0\r\nHost: localhost\r\n\r\n" + smuggled,
       {505},
       {},
       {"/smuggled"}},
      {"a blank after a chunk's size",
       "POST /a" + host + "Transfer-Encoding: chunked\r\n\r\n2 \r\nhi\r\n0\r\n\r\n" + smuggled,
       {400},
       {},
       {"/a", "/smuggled"}},
      {"CONNECT with a body that holds a request",
       "CONNECT /a" + host + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
           smuggled,
       {501},
       {},
       {"/a", "/smuggled"}},
      // What a hostile client tries with the rules above, each with a request after it.
      {"chunked with a tab after it, beside a length",
       "POST /a" + host + "Content-Length: 40\r\nTransfer-Encoding: chunked\t\r\n\r\n" +
           "2\r\nhi\r\n0\r\n\r\n" + smuggled,
       {200},
       {"/a [hi]"},
       {"/smuggled"}},
      {"a length twice, once with blanks around it",
       "POST /a" + host + "Content-Length: 3\r\nContent-Length:  3\t\r\n\r\nxyz" + second,
       {200, 200},
       {"/a [xyz]", "/second []"},
       {}},
      {"two lengths that differ",
       "POST /a" + host + "Content-Length: 3\r\nContent-Length: 40 \r\n\r\nxyz" + smuggled,
       {400},
       {},
       {"/a", "/smuggled"}},
      {"close between tabs",
       "GET /a" + host + "Connection:\tclose\t\r\n\r\n" + smuggled,
       {200},
       {"/a []"},
       {"/smuggled"}},
      {"a Host with a tab inside",
       "GET /a HTTP/1.1\r\nHost: local\thost\r\n\r\n" + smuggled,
       {400},
       {},
       {"/a", "/smuggled"}},
      {"a blank before the next request line",
       "GET /a" + host + "\r\n " + second,
       {200, 400},
       {"/a []"},
       {"/second"}},
      {"a bare LF before the next request line",
       "GET /a" + host + "\r\n\n" + second,
       {200, 400},
       {"/a []"},
       {"/second"}},
      {"a chunk's extension with a blank before the line's end",
       "POST /a" + host + "Transfer-Encoding: chunked\r\n\r\n2;x=y \r\nhi\r\n0\r\n\r\n" + smuggled,
       {400},
       {},
       {"/a", "/smuggled"}},
      // The read deadline answers a head that waits for its body.
      {"HTTP/1.1 waiting to continue",
       "POST /e" + host + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       {100, 408},
       {},
       {}},
      {"HTTP/1.0 waiting to continue: no interim answer",
       "POST /e HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       {408},
       {},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(endpoint);
    ASSERT_TRUE(client.send(row.sent));
    const std::string raw = client.readAll();
    EXPECT_EQ(testing_support::statusCodesOf(raw), row.statuses) << raw;
    EXPECT_EQ(testing_support::firstMissingInOrder(raw, row.answered), "") << raw;
    for (const std::string& text : row.absent)
      EXPECT_EQ(raw.find(text), std::string::npos) << text << " in\n" << raw;
    // The last answer closes the connection.
    EXPECT_NE(raw.rfind("Connection: close\r\n"), std::string::npos) << raw;
  }
  server->stop();
  server->waitUntilStopped();
}

// Between requests a kept connection waits out the idle deadline and closes without a word;
// once a request has begun, the read deadline answers 408 as on a first request. Refusals of
// the server itself close the connection.
TEST(AsyncServer, KeptConnectionsCloseWhenIdleAndAfterRefusals) {
  std::atomic<int> handled{0};
  core::http::ConnectionOptions options = keptAlive();
  options.maxHeadSize = 512;
  options.headTooLargeStatus = 431;
  auto server = makeKeptAliveServer(options, handled);
  server->setMaxContentLength(16);
  ASSERT_FALSE(server->run(2));
  const Endpoint endpoint = endpointOf(*server);
  const std::string get = "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n";

  Client idle(endpoint);
  Answers idleAnswers(idle);
  ASSERT_TRUE(idle.send(get));
  EXPECT_EQ(RawResponse(idleAnswers.next()).body, "/a []");
  EXPECT_TRUE(idle.closedByServer(std::chrono::milliseconds(5000)));
  EXPECT_EQ(idleAnswers.rest(), "");

  Client stalled(endpoint);
  Answers stalledAnswers(stalled);
  ASSERT_TRUE(stalled.send(get + "GET /b HTTP/1.1\r\nHost: h\r\n"));
  EXPECT_EQ(RawResponse(stalledAnswers.next()).body, "/a []");
  const RawResponse timeout(stalledAnswers.rest());
  EXPECT_EQ(timeout.statusLine(), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(timeout.header("Connection"), "close");

  struct Row {
    std::string name;
    std::string second;
    std::string statusLine;
  };
  const std::vector<Row> rows = {
      {"head past the limit",
       "GET /b HTTP/1.1\r\nHost: h\r\nX: " + std::string(600, 'x') + "\r\n\r\n" + get,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body past the limit",
       "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'y') + get,
       "HTTP/1.1 400 Bad Request"},
      {"malformed", "NOT A REQUEST\r\n\r\n" + get, "HTTP/1.1 400 Bad Request"},
      {"target past the head limit",
       "GET /" + std::string(600, 't') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"a folded header line", "GET /b HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n" + get,
       "HTTP/1.1 400 Bad Request"},
      {"chunks under another coding",
       "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + get,
       "HTTP/1.1 501 Not Implemented"},
      {"a last coding other than chunked",
       "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + get,
       "HTTP/1.1 400 Bad Request"},
      {"words after a chunk's size",
       "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5 not an "
       "extension\r\nhello\r\n"
       "0\r\n\r\n" +
           get,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(endpoint);
    Answers answers(client);
    ASSERT_TRUE(client.send(get + row.second));
    EXPECT_EQ(RawResponse(answers.next()).body, "/a []");
    const RawResponse refusal(answers.rest());
    EXPECT_EQ(refusal.statusLine(), row.statusLine);
    EXPECT_EQ(refusal.header("Connection"), "close");
  }
  EXPECT_EQ(handled, 10);
  server->stop();
  server->waitUntilStopped();
}

// A kept connection's idle deadline runs from its last answer, however many came before; it
// does not end a request that is being handled past it, nor one that has begun.
TEST(AsyncServer, AKeptConnectionsIdleDeadlineRunsFromItsLastAnswer) {
  std::atomic<int> handled{0};
  core::http::ConnectionOptions options = keptAlive();
  options.maxRequests = 10;
  auto server = makeKeptAliveServer(options, handled);
  ASSERT_FALSE(server->run(2));
  const Endpoint endpoint = endpointOf(*server);
  Client client(endpoint);
  Answers answers(client);
  // Answers 200 ms apart: each within the idle timeout (300 ms) of the one before, the later
  // ones past it counted from the first.
  for (const std::string path : {"/1", "/2", "/3", "/4"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(client.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(RawResponse(answers.next()).body, path + " []");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Handled for twice the idle timeout: answered all the same.
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(RawResponse(answers.next()).body, "/slow []");
  // A request begun and not finished meets the read deadline, not the idle one.
  ASSERT_TRUE(client.send("GET /b HTTP/1.1\r\nHost: h\r\n"));
  const RawResponse timeout(answers.rest());
  EXPECT_EQ(timeout.statusLine(), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(timeout.header("Connection"), "close");
  EXPECT_EQ(handled, 5);
  server->stop();
  server->waitUntilStopped();
}

// A client that waits for the interim answer gets it once the head is admitted, and not when
// its body came with the head; without the option (the default) a connection serves one
// request and answers no interim.
TEST(AsyncServer, InterimContinueAndTheOneRequestDefault) {
  std::atomic<int> handled{0};
  core::http::ConnectionOptions options = keptAlive();
  options.interimContinue = true;
  auto server = makeKeptAliveServer(options, handled);
  ASSERT_FALSE(server->run(2));
  const std::string head =
      "POST /e HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  Client waiting(endpointOf(*server));
  Answers answers(waiting);
  ASSERT_TRUE(waiting.send(head));
  EXPECT_EQ(answers.next(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(waiting.send("ok" + head + "ok"));
  EXPECT_EQ(RawResponse(answers.next()).body, "/e [ok]");
  // The body was there: the answer comes straight.
  const RawResponse straight(answers.next());
  EXPECT_EQ(straight.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(straight.body, "/e [ok]");
  server->stop();
  server->waitUntilStopped();

  std::atomic<int> once{0};
  auto plain = makeKeptAliveServer(core::http::ConnectionOptions(), once);
  ASSERT_FALSE(plain->run(2));
  Client client(endpointOf(*plain));
  ASSERT_TRUE(client.send(head + "okGET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  const RawResponse only(client.readAll());
  EXPECT_EQ(only.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(only.header("Connection"), "close");
  EXPECT_EQ(only.body, "/e [ok]");
  EXPECT_EQ(once, 1);
  plain->stop();
  plain->waitUntilStopped();
}

// A client that takes nothing of its answer is closed once the write deadline has passed;
// one that takes it with pauses, each well within the deadline but together far past it,
// reads the whole of it: the deadline runs from the last progress, not from the start.
TEST(AsyncServer, WriteDeadlineClosesAClientThatStopsReading) {
  test_support::LogCapture capture;
  auto server = std::make_unique<TcpIpAsyncServer>(
      "Deadline", "", true, std::vector<boost::regex>{}, core::http::Headers{}, 0, nullptr);
  ASSERT_FALSE(core::http::initTcpIpAcceptor(server->acceptorService(), "127.0.0.1", "0"));
  // Far more than the socket buffers of both ends hold.
  const std::string answer(std::size_t(32) << 20, 'w');
  server->setBlockingDefaultHandler(
      [&answer](const core::http::Request&, core::http::Response* response) {
        response->setBody(answer);
      });
  server->setWriteTimeout(std::chrono::milliseconds(2000));
  ASSERT_FALSE(server->run(2));
  const std::string get = "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n";

  {
    Client stalled(endpointOf(*server));
    ASSERT_TRUE(stalled.send(get));
    EXPECT_TRUE(testing_support::waitUntil([&] { return server->getActiveConnectionCount() == 0; },
                                           std::chrono::seconds(20)));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          return capture.contains(LogLevel::WARNING,
                                  "Closed 1 connection(s) whose client took "
                                  "no part of an answer for 2000 ms");
        },
        std::chrono::seconds(20)))
        << capture.text();
  }

  Client pausing(endpointOf(*server));
  ASSERT_TRUE(pausing.send(get));
  std::string received;
  // Until the whole body is in: the head comes before it.
  const auto bodyIn = [&] {
    const std::size_t end = received.find("\r\n\r\n");
    return end != std::string::npos && received.size() - end - 4 >= answer.size();
  };
  while (!bodyIn()) {
    const std::string piece = pausing.readAtLeast(std::size_t(4) << 20);
    if (piece.empty())
      break;
    received += piece;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::size_t head = received.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(received.size() - head - 4, answer.size());
  server->stop();
  server->waitUntilStopped();
}

// With a minimum rate, an answer must also be taken whole within the write deadline and its
// size at that rate: a client that takes a little of it often, each piece within the
// deadline, is closed once that time has passed; one that reads as it comes gets all of it.
TEST(AsyncServer, AMinimumWriteRateClosesAClientThatTakesItsAnswerInDrops) {
  test_support::LogCapture capture;
  auto server = std::make_unique<TcpIpAsyncServer>("Rate", "", true, std::vector<boost::regex>{},
                                                   core::http::Headers{}, 0, nullptr);
  ASSERT_FALSE(core::http::initTcpIpAcceptor(server->acceptorService(), "127.0.0.1", "0"));
  // 16 MiB at 4 MiB a second: 4 s beside the deadline of 2 s. The deadline is well past
  // the moments a trickle leaves the server's writes waiting: the kernel wakes a writer only
  // once a third of the socket's buffer is free.
  const std::string answer(std::size_t(16) << 20, 'r');
  server->setBlockingDefaultHandler(
      [&answer](const core::http::Request&, core::http::Response* response) {
        response->setBody(answer);
      });
  server->setWriteTimeout(std::chrono::milliseconds(2000));
  server->setMinimumWriteRate(std::uint64_t(4) << 20);
  ASSERT_FALSE(server->run(2));
  const unsigned short port = server->localEndpoint().port();

  struct Row {
    const char* name;
    // What the client reads at a time, and its pause after each read.
    std::size_t piece;
    std::chrono::milliseconds pause;
    bool whole;
  };
  const std::vector<Row> rows = {
      {"reads as it comes", 1 << 20, std::chrono::milliseconds(0), true},
      // 1.25 MiB a second: the whole would take 13 s.
      {"64 KiB every 50 ms", 64 << 10, std::chrono::milliseconds(50), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A small window, so that what the server has written is what the client took.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string get = "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::string received;
    std::vector<char> buffer(row.piece);
    for (;;) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_WAITALL);
      if (got <= 0)
        break;
      received.append(buffer.data(), static_cast<std::size_t>(got));
      std::this_thread::sleep_for(row.pause);
    }
    ::close(fd);
    const std::size_t head = received.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(received.size() - head - 4 == answer.size(), row.whole) << received.size();
  }
  EXPECT_TRUE(capture.contains(LogLevel::WARNING,
                               "Closed 1 connection(s) whose client took an answer more slowly "
                               "than 4194304 bytes a second after its first 2000 ms"))
      << capture.text();
  EXPECT_FALSE(capture.contains(LogLevel::WARNING, "took no part of an answer"));
  server->stop();
  server->waitUntilStopped();
}

}  // namespace
}  // namespace http_server_test
