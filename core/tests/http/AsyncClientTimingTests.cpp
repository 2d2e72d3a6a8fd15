// Request deadlines, connection retries and the TCP connector's attempts and time limit,
// against real loopback listeners, refused ports and a listener whose queue is full.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/ScriptedServer.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <core/http/Request.hpp>
#include <core/http/TcpIpAsyncConnector.hpp>

#include "ClientTestSupport.hpp"
#include "http/ClientTiming.hpp"

using test_support::Outcome;
using testing_support::Script;
using testing_support::ScriptedServer;
namespace pt = boost::posix_time;

namespace {

using test_support::kOk;

// A loopback listener whose accept queue the test has filled, so that a further connect is
// never answered.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Connect until one attempt stays unanswered: the queue is full from then on.
    for (int i = 0; i < 16; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(client);
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      pollfd wait{client, POLLOUT, 0};
      if (::poll(&wait, 1, 200) == 0)
        break;
    }
  }
  ~FullListener() {
    for (int fd : fillers_)
      ::close(fd);
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> fillers_;
};

struct ConnectOutcome {
  std::mutex mutex;
  std::condition_variable changed;
  int connected = 0;
  int failed = 0;
  core::Error error;
};

void connectOnce(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                 const std::string& host, const std::string& port, const pt::time_duration& limit,
                 ConnectOutcome& outcome) {
  auto connector = boost::make_shared<core::http::TcpIpAsyncConnector>(io, &socket);
  connector->connect(
      host, port,
      [&] {
        std::lock_guard<std::mutex> guard(outcome.mutex);
        ++outcome.connected;
      },
      [&](const core::Error& error) {
        std::lock_guard<std::mutex> guard(outcome.mutex);
        ++outcome.failed;
        outcome.error = error;
      },
      limit);
}

}  // namespace

TEST(HttpClientTiming, DurationsAtWholeMilliseconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(core::http::detail::wholeMilliseconds(pt::microseconds(1500)), milliseconds(1));
  EXPECT_EQ(core::http::detail::wholeMilliseconds(pt::microseconds(999)), milliseconds(0));
  EXPECT_EQ(core::http::detail::wholeMilliseconds(pt::seconds(2)), milliseconds(2000));
  EXPECT_FALSE(core::http::detail::isFiniteDuration(pt::pos_infin));
  EXPECT_FALSE(core::http::detail::isFiniteDuration(pt::neg_infin));
  EXPECT_FALSE(core::http::detail::isFiniteDuration(pt::not_a_date_time));
  EXPECT_TRUE(core::http::detail::isFiniteDuration(pt::microseconds(-5)));

  // Far expiries stay at the clock's end instead of wrapping into the past.
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(core::http::detail::systemTimeAfter(now, milliseconds::max()),
            std::chrono::system_clock::time_point::max());
  EXPECT_EQ(core::http::detail::systemTimeAfter(
                now, pt::hours(2000000000).total_milliseconds() * milliseconds(1)),
            std::chrono::system_clock::time_point::max());
  EXPECT_EQ(core::http::detail::systemTimeAfter(now, milliseconds(5)), now + milliseconds(5));
}

TEST(HttpClientDeadline, SilentServerTimesOutOnce) {
  ScriptedServer server({Script().readRequest().stall()});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port(), "/slow");
  client->setRequestTimeout(pt::milliseconds(200));
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  EXPECT_EQ(outcome.ends(), 1);
  ASSERT_EQ(outcome.errors, 1);
  EXPECT_EQ(outcome.error.getCode(), 110);
  EXPECT_EQ(outcome.error.getName(), "system");
  EXPECT_EQ(outcome.error.getProperty("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(outcome.error.getProperty("uri"), "/slow");
  EXPECT_EQ(outcome.error.getProperty("address"), "127.0.0.1");
  EXPECT_EQ(outcome.error.getProperty("port"), std::to_string(server.port()));
}

// Values below a millisecond or not finite set no deadline at all: a late answer still
// arrives.
TEST(HttpClientDeadline, NoDeadlineValues) {
  using namespace std::chrono_literals;
  const std::vector<std::pair<const char*, pt::time_duration>> rows = {
      {"999 us", pt::microseconds(999)}, {"zero", pt::seconds(0)},
      {"negative", pt::seconds(-3)},     {"+infinity", pt::pos_infin},
      {"-infinity", pt::neg_infin},      {"not a date time", pt::not_a_date_time},
  };
  for (const auto& [name, timeout] : rows) {
    ScriptedServer server({Script().readRequest().pause(100ms).send(kOk)});
    boost::asio::io_context io;
    auto client = test_support::plainClient(io, server.port());
    client->setRequestTimeout(timeout);
    Outcome outcome;
    test_support::runToEnd(io, *client, outcome);
    EXPECT_EQ(outcome.responses, 1) << name << ": " << outcome.error.asString();
    EXPECT_EQ(outcome.errors, 0) << name;
  }
}

TEST(HttpClientDeadline, AnswerBeforeTheDeadlineIsTheOnlyOutcome) {
  ScriptedServer server({Script().readRequest().send(kOk)});
  test_support::IoThreads threads(2);
  auto client = test_support::plainClient(threads.context(), server.port());
  client->setRequestTimeout(pt::milliseconds(300));
  Outcome outcome;
  client->execute(outcome.onResponse(), outcome.onError());
  ASSERT_TRUE(outcome.waitEnded());
  // Past the deadline: it was cancelled or finds the request ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(outcome.responses, 1);
  EXPECT_EQ(outcome.errors, 0);
}

TEST(HttpClientRetry, RefusedUntilTheListenerAppears) {
  unsigned short port = test_support::freeLoopbackPort();
  test_support::IoThreads threads(2);
  auto client = test_support::plainClient(threads.context(), port);
  std::mutex mutex;
  std::vector<bool> recoveryCalls;
  core::http::ConnectionRetrySettings settings;
  settings.maxRetryDuration = pt::seconds(10);
  settings.retryInterval = pt::seconds(2);
  settings.recoveryHandler = [&](core::http::Request& request, bool first) {
    std::lock_guard<std::mutex> guard(mutex);
    recoveryCalls.push_back(first);
    request.setHeader("X-Attempt", std::to_string(recoveryCalls.size() + 1));
    return core::Success();
  };
  client->setConnectionRetrySettings(settings);
  Outcome outcome;
  client->execute(outcome.onResponse(), outcome.onError());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ScriptedServer server({Script().readRequest().send(kOk)}, "127.0.0.1", std::nullopt, port);
  ASSERT_TRUE(outcome.waitEnded());
  EXPECT_EQ(outcome.responses, 1) << outcome.error.asString();
  std::lock_guard<std::mutex> guard(mutex);
  ASSERT_GE(recoveryCalls.size(), 2u);
  EXPECT_TRUE(recoveryCalls[0]);
  for (std::size_t i = 1; i < recoveryCalls.size(); ++i)
    EXPECT_FALSE(recoveryCalls[i]);
  // The recovery handler's change reached the server.
  EXPECT_NE(server.received(0).find("X-Attempt: "), std::string::npos);
}

TEST(HttpClientRetry, RefusedThroughTheWholeWindow) {
  unsigned short port = test_support::freeLoopbackPort();
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, port);
  int recoveries = 0;
  client->setConnectionRetrySettings(
      test_support::countingRetries(pt::milliseconds(1500), pt::milliseconds(300), recoveries));
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  ASSERT_EQ(outcome.errors, 1);
  EXPECT_EQ(outcome.error.getCode(), 111);
  EXPECT_GE(recoveries, 2);
}

// Cases that report the refusal (or the recovery handler's error) without another attempt.
TEST(HttpClientRetry, NoRetry) {
  struct Row {
    const char* name;
    pt::time_duration window;
    pt::time_duration interval;
    bool recoveryFails;
    int expectedCode;
    int expectedRecoveries;
  };
  const std::vector<Row> rows = {
      {"no window", pt::not_a_date_time, pt::seconds(1), false, 111, 0},
      {"infinite interval", pt::seconds(10), pt::pos_infin, false, 111, 0},
      {"interval not a date time", pt::seconds(10), pt::not_a_date_time, false, 111, 0},
      {"recovery handler error", pt::seconds(10), pt::milliseconds(100), true, 13, 1},
  };
  for (const auto& row : rows) {
    unsigned short port = test_support::freeLoopbackPort();
    boost::asio::io_context io;
    auto client = test_support::plainClient(io, port);
    int recoveries = 0;
    core::http::ConnectionRetrySettings settings;
    settings.maxRetryDuration = row.window;
    settings.retryInterval = row.interval;
    settings.recoveryHandler = [&](core::http::Request&, bool) {
      ++recoveries;
      return row.recoveryFails ? core::systemError(13, "no credentials", ERROR_LOCATION)
                               : core::Success();
    };
    client->setConnectionRetrySettings(settings);
    Outcome outcome;
    test_support::runToEnd(io, *client, outcome);
    ASSERT_EQ(outcome.errors, 1) << row.name;
    EXPECT_EQ(outcome.error.getCode(), row.expectedCode) << row.name;
    EXPECT_EQ(recoveries, row.expectedRecoveries) << row.name;
    EXPECT_EQ(outcome.error.getProperty("port"), std::to_string(port)) << row.name;
  }
}

TEST(HttpClientRetry, ConnectTimeoutIsNotRetried) {
  FullListener listener;
  boost::asio::io_context io;
  auto client = boost::make_shared<core::http::TcpIpAsyncClient>(
      io, "127.0.0.1", std::to_string(listener.port()), pt::milliseconds(300));
  client->request().setUri("/x");
  int recoveries = 0;
  client->setConnectionRetrySettings(
      test_support::countingRetries(pt::seconds(10), pt::milliseconds(100), recoveries));
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  ASSERT_EQ(outcome.errors, 1);
  EXPECT_EQ(outcome.error.getCode(), 110);
  EXPECT_EQ(recoveries, 0);
}

// The deadline passes while a retry wait is pending: after the timed-out report the server
// must never receive the request.
TEST(HttpClientRetry, DeadlineDuringARetryWaitStartsNoAttempt) {
  unsigned short port = test_support::freeLoopbackPort();
  test_support::IoThreads threads(2);
  auto client = test_support::plainClient(threads.context(), port);
  core::http::ConnectionRetrySettings settings;
  settings.maxRetryDuration = pt::seconds(10);
  settings.retryInterval = pt::milliseconds(1500);
  client->setConnectionRetrySettings(settings);
  client->setRequestTimeout(pt::milliseconds(400));
  Outcome outcome;
  client->execute(outcome.onResponse(), outcome.onError());
  ASSERT_TRUE(outcome.waitEnded());
  ASSERT_EQ(outcome.errors, 1);
  EXPECT_EQ(outcome.error.getCode(), 110);
  ScriptedServer server({Script().readRequest().send(kOk)}, "127.0.0.1", std::nullopt, port);
  // Well past the moment the retry wait would have ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_EQ(outcome.ends(), 1);
}

TEST(HttpConnector, EveryAddressRefuses) {
  unsigned short port = test_support::freeLoopbackPort();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  ConnectOutcome outcome;
  // "localhost" gives the IPv4 and, where configured, the IPv6 loopback address.
  connectOnce(io, socket, "localhost", std::to_string(port), pt::seconds(20), outcome);
  io.run();
  EXPECT_EQ(outcome.connected, 0);
  ASSERT_EQ(outcome.failed, 1);
  EXPECT_EQ(outcome.error.getCode(), 111);
  EXPECT_EQ(outcome.error.getName(), "system");
}

TEST(HttpConnector, NameThatDoesNotResolve) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  ConnectOutcome outcome;
  connectOnce(io, socket, "no-such-host.invalid", "80", pt::pos_infin, outcome);
  io.run();
  EXPECT_EQ(outcome.connected, 0);
  EXPECT_EQ(outcome.failed, 1);
  EXPECT_TRUE(outcome.error);
}

TEST(HttpConnector, ConnectThatNeverCompletesTimesOutOnce) {
  FullListener listener;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  ConnectOutcome outcome;
  connectOnce(io, socket, "127.0.0.1", std::to_string(listener.port()), pt::microseconds(150500),
              outcome);
  io.run();
  EXPECT_EQ(outcome.connected, 0);
  ASSERT_EQ(outcome.failed, 1);
  EXPECT_EQ(outcome.error.getCode(), 110);
}

TEST(HttpConnector, NoLimitConnects) {
  ScriptedServer server({Script().close()});
  for (auto limit : {pt::time_duration(pt::pos_infin), pt::time_duration(pt::not_a_date_time),
                     pt::time_duration(pt::seconds(20))}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    ConnectOutcome outcome;
    connectOnce(io, socket, "127.0.0.1", std::to_string(server.port()), limit, outcome);
    io.run();
    EXPECT_EQ(outcome.connected, 1) << pt::to_simple_string(limit);
    EXPECT_EQ(outcome.failed, 0) << pt::to_simple_string(limit);
  }
}

// A name with two addresses, the first refusing: the second is used. The name comes from a
// copy of /etc/hosts bound over the real one in a child's private mount namespace.
TEST(HttpConnector, SecondAddressOfAName) {
  VX_REQUIRE_ROOT();
  ScriptedServer server({Script().readRequest().send(kOk)}, "127.0.0.2");
  testing_support::TempDir dir;
  {
    std::ifstream original("/etc/hosts");
    std::ofstream hosts(dir.file("hosts"));
    hosts << original.rdbuf() << "\n127.0.0.1 vx-two-addresses.test\n"
          << "127.0.0.2 vx-two-addresses.test\n";
  }
  const std::string port = std::to_string(server.port());
  auto result = testing_support::runInChild([&]() -> int {
    if (!testing_support::enterPrivateMountNamespace())
      return 10;
    if (::mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      std::perror("bind mount of /etc/hosts");
      return 11;
    }
    boost::asio::io_context io;
    // The resolver's own order must put the refusing address first for this case to mean
    // anything.
    boost::asio::ip::tcp::resolver resolver(io);
    auto endpoints = resolver.resolve("vx-two-addresses.test", port);
    std::vector<std::string> order;
    for (const auto& entry : endpoints)
      order.push_back(entry.endpoint().address().to_string());
    if (order.size() != 2 || order[0] != "127.0.0.1") {
      std::fprintf(stderr, "resolver order: %zu entries\n", order.size());
      return 12;
    }
    // The client runs in a program of its own: threads started in a forked copy of this
    // multi-threaded test program may hang.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const std::string program = VX_HTTP_CLIENT_PROGRAM;
    ::execl(program.c_str(), program.c_str(), "address=vx-two-addresses.test",
            ("port=" + port).c_str(), "uri=/x", static_cast<char*>(nullptr));
    std::perror("exec of the client program");
    return 13;
  });
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_NE(result.stderrText.find("status=200\nbody=ok\n"), std::string::npos)
      << result.stderrText;
  ASSERT_EQ(server.connectionCount(), 1u);
  EXPECT_NE(server.received(0).find("Host: vx-two-addresses.test:" + port), std::string::npos);
}
