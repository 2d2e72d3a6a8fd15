// The statistics of a server in this process, served over loopback, with every statistics
// time read from a clock the handlers move forward: the monitor's lines are exact. Then the
// test server program with a monitor of 1 s, as an administrator sees its log.

#include <chrono>
#include <cstdint>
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
#include <testing/LogCapture.hpp>
#include <testing/WaitUntil.hpp>

#include "ConnectionHarness.hpp"
#include "ServerProcess.hpp"

namespace http_server_test {
namespace {

using boost::posix_time::ptime;
using core::http::AsyncConnection;
using core::http::ConnectionInfo;
using core::http::ServerInfo;
using core::log::LogLevel;

// A missing or empty parameter counts as 0 ms, so a URI names only the phases it wants to
// lengthen. Text that is not a number makes std::stol throw inside the filter or handler.
long msParam(const core::http::Request& request, const std::string& name) {
  const std::string text = request.queryParamValue(name);
  return text.empty() ? 0 : std::stol(text);
}

void answerOk(const std::shared_ptr<AsyncConnection>& connection) {
  connection->response()->setBody("ok");
  connection->writeResponse(true, {});
}

// A server named "Monitor" on 127.0.0.1 with one service thread and a clock that only moves
// when a request says so: "queue=N" in the request filter, "work=N" in the handler, "post=N"
// in a task that answers after the handler has returned. URIs under /stream are streaming;
// /hold keeps its connection unanswered, /respond open after writing the response.
class MonitoredServer {
 public:
  explicit MonitoredServer(
      int monitorSeconds = 60,
      const std::shared_ptr<core::http::AsyncServerStatsProvider>& provider = nullptr)
      : server_("Monitor", "", true, {}, {}, monitorSeconds, provider) {
    // Port "0" lets the system pick a free port, so tests can run side by side. endpoint() reads
    // the chosen port back from the server.
    core::Error error = core::http::initTcpIpAcceptor(server_.acceptorService(), "127.0.0.1", "0");
    if (error)
      throw std::runtime_error(error.asString());
    // The server calls this on its own threads while a test may be moving the clock, which is why
    // micros_ is atomic.
    server_.setClockForTest([this] { return now(); });
    // Requests under this prefix count as streaming in the statistics. The threshold rows further
    // down show that their queue and handler times can still make them slow, while a long post
    // time does not.
    server_.addStatsIgnoredUriPrefix("/stream");
    server_.setRequestFilter(
        [this](boost::asio::io_context&, core::http::Request* request,
               std::function<void(std::shared_ptr<core::http::Response>)> continuation) {
          // The clock moves before the handler is entered, so these milliseconds show up as queue
          // time. With "queue=3" the slow line reads "in queue: 0.003s".
          advance(msParam(*request, "queue"));
          // A null response means the filter does not answer the request itself, and it goes on to
          // its handler.
          continuation(nullptr);
        });
    server_.addHandler("/hold",
                       [this](std::shared_ptr<AsyncConnection> connection) { keep(connection); });
    server_.addHandler("/respond", [this](std::shared_ptr<AsyncConnection> connection) {
      // With false the connection stays open after the write. It is kept only afterwards, so once
      // keptCount() includes it the response has already been started.
      connection->writeResponse(false, {});
      keep(connection);
    });
    server_.setDefaultHandler([this](std::shared_ptr<AsyncConnection> connection) {
      // Moved while the handler is still running, so it counts as handler time and not as post
      // time.
      advance(msParam(*connection->request(), "work"));
      const long post = msParam(*connection->request(), "post");
      if (post == 0) {
        answerOk(connection);
        return;
      }
      // With one service thread this runs once the handler's end time is taken.
      boost::asio::post(connection->ioContext(), [this, connection, post] {
        advance(post);
        answerOk(connection);
      });
    });
  }
  // The order matters: once the service threads have ended, no handler can add to kept_, so
  // release() closes every connection still held.
  ~MonitoredServer() {
    server_.stop();
    server_.waitUntilStopped();
    release();
  }

  // run() gives back an error that tests true on failure. One thread is needed: with a second one,
  // a posted task could move the clock before the handler's end time is read.
  void start() {
    if (server_.run(1))
      throw std::runtime_error("run failed");
  }
  core::http::TcpIpAsyncServer& server() { return server_; }
  Endpoint endpoint() { return Endpoint{Transport::Tcp, server_.localEndpoint().port(), ""}; }

  ptime now() const { return kStart + boost::posix_time::microseconds(micros_.load()); }
  // The clock counts microseconds, so advance(151) adds 151000. Nothing else moves it, which makes
  // a request last exactly the sum of its queue, work and post values.
  void advance(long ms) { micros_ += static_cast<std::int64_t>(ms) * 1000; }

  // One request on its own connection, returned once the server has counted it.
  void request(const std::string& uri) {
    Client client(endpoint());
    client.send("GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    client.readAll();
    // The client can finish reading before the server has unregistered the connection. Waiting for
    // a count of 0 keeps a following report from missing the request or listing it as active. The
    // connection waiting for a next client is not part of this count.
    if (!testing_support::waitUntil([&] { return server_.getActiveConnectionCount() == 0; },
                                    std::chrono::seconds(30)))
      throw std::runtime_error("the connection of " + uri + " stayed registered");
  }

  // Closes the connections that /hold and /respond kept.
  void release() {
    // The list is swapped out under the lock and closed after it is released, so close() runs
    // without mutex_ held. A second call finds an empty list and does nothing, which lets a test
    // release early and the destructor call it again.
    std::vector<std::shared_ptr<AsyncConnection>> kept;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kept.swap(kept_);
    }
    for (auto& connection : kept)
      connection->close();
  }

  std::size_t keptCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
  }

 private:
  void keep(const std::shared_ptr<AsyncConnection>& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(connection);
  }

  // A fixed date, so the times do not depend on the day or speed of the run.
  inline static const ptime kStart{boost::gregorian::date(2026, 3, 1)};
  std::atomic<std::int64_t> micros_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<AsyncConnection>> kept_;
  // Declared last so that it is destroyed first: the clock and handlers given to it use micros_,
  // mutex_ and kept_, which must outlive it.
  core::http::TcpIpAsyncServer server_;
};

// Counts summary, idle and slow request lines alike, since all of them begin with this prefix.
std::size_t monitorLines(const test_support::LogCapture& capture) {
  return capture.count(LogLevel::INFO, {"Monitor status - "});
}

// The two rates have different bases. Ten requests of 100 ms take 1 s of handling, which gives
// rate/sec 10.000, while 10 over the 60 s interval gives requests/sec 0.167. At 100 ms none is
// slow, so the summary is the sole line.
TEST(StatsMonitor, TenRequestsOfAWindowGiveOneExactLine) {
  MonitoredServer monitored;
  monitored.start();
  for (int i = 0; i < 10; ++i)
    monitored.request("/r?work=100");

  test_support::LogCapture capture;
  EXPECT_TRUE(monitored.server().logStatsMonitor());
  // Ten connections served and the one waiting for the next client.
  EXPECT_TRUE(capture.contains(
      LogLevel::INFO,
      "Monitor status - num requests: 10, requests/sec: 0.167, rate/sec: 10.000, min: 100ms, "
      "max: 100ms (url /r?work=100), num active: 0, num streaming: 0, next seq: 11"));
  EXPECT_EQ(monitorLines(capture), 1u);
}

TEST(StatsMonitor, SlowRequestThresholds) {
  struct Row {
    std::string uri;
    bool slow;
  };
  // The rows pin the limits from both sides: 150 ms in the queue or handler is accepted and 151 is
  // slow, while a request that takes 500 ms through its post time is accepted and one of 600 is
  // slow. The last row shows that 200 ms in total is fine when no single phase is over its limit.
  const std::vector<Row> rows = {
      {"/r?work=150", false},          {"/r?work=151", true},      {"/r?queue=150", false},
      {"/r?queue=151", true},          {"/r?post=500", false},     {"/r?post=600", true},
      {"/stream?post=600", false},     {"/stream?work=151", true}, {"/stream?queue=151", true},
      {"/r?work=100&post=100", false},
  };
  MonitoredServer monitored;
  monitored.start();
  for (const Row& row : rows)
    monitored.request(row.uri);

  test_support::LogCapture capture;
  monitored.server().logStatsMonitor();
  for (const Row& row : rows) {
    // The " (" after the URI ends the match, so a longer URI that begins with the same text would
    // not be counted for this row.
    EXPECT_EQ(capture.count(LogLevel::INFO, {"Monitor status - slow uri: " + row.uri + " ("}),
              row.slow ? 1u : 0u)
        << row.uri;
  }
}

// The values check the zero padding: 1005 ms must read 1.005s and 3 ms must read 0.003s. The
// second total is 3 + 20 + 600 = 623 ms. The number after the colon is the connection's sequence
// number, starting at 0.
TEST(StatsMonitor, SlowRequestLinesGiveEachTimeInMilliseconds) {
  MonitoredServer monitored;
  monitored.start();
  monitored.request("/r?work=1005");
  monitored.request("/r?queue=3&work=20&post=600");

  test_support::LogCapture capture;
  monitored.server().logStatsMonitor();
  EXPECT_TRUE(capture.contains(LogLevel::INFO,
                               "Monitor status - slow uri: /r?work=1005 (:0): in queue: 0.000s "
                               "handler: 1.005s post: 0.000s total: 1.005s"));
  EXPECT_TRUE(capture.contains(LogLevel::INFO,
                               "Monitor status - slow uri: /r?queue=3&work=20&post=600 (:1): in "
                               "queue: 0.003s handler: 0.020s post: 0.600s total: 0.623s"));
}

TEST(StatsMonitor, TheFiftyFirstSlowRequestOfAWindowIsDropped) {
  MonitoredServer monitored;
  monitored.start();
  for (int i = 0; i < 51; ++i)
    monitored.request("/r?work=151");

  test_support::LogCapture capture;
  monitored.server().logStatsMonitor();
  // Fifty slow requests are kept for a window. The 51st loses its own line but is still in the
  // request count checked next.
  EXPECT_EQ(capture.count(LogLevel::INFO, {"Monitor status - slow uri: "}), 50u);
  EXPECT_TRUE(capture.contains(LogLevel::INFO, "Monitor status - num requests: 51,"));
  // The next window starts empty.
  monitored.server().logStatsMonitor();
  // The capture keeps lines from both reports, so an unchanged 50 means the second report added
  // none.
  EXPECT_EQ(capture.count(LogLevel::INFO, {"Monitor status - slow uri: "}), 50u);
}

// Idle windows are counted across reports. 59 of them log nothing, the window with a stream logs
// its own line without adding to the idle count or clearing it, and the next idle window is then
// the 60th.
TEST(StatsMonitor, IdleWindowsAreReportedEverySixtiethAndStreamsLeaveTheCount) {
  MonitoredServer monitored;
  monitored.start();
  test_support::LogCapture capture;
  auto reports = [&](int count) {
    for (int i = 0; i < count; ++i)
      monitored.server().logStatsMonitor();
  };
  const std::string idleHour = "Monitor status - no requests for: 60 minutes";

  reports(59);
  EXPECT_EQ(monitorLines(capture), 0u);
  monitored.request("/stream?work=1");
  reports(1);
  EXPECT_TRUE(capture.contains(
      LogLevel::INFO, "Monitor status - num requests: 0,  num streaming: 1, num active: 0"));
  reports(1);  // the 60th idle window
  EXPECT_TRUE(capture.contains(LogLevel::INFO, idleHour));
  // One line for the stream and one for the idle hour.
  EXPECT_EQ(monitorLines(capture), 2u);

  // A timed request starts the count again.
  monitored.request("/r?work=1");
  // The first of these reports covers the timed request, so just 59 are idle and the hour line
  // stays at one. The report after them makes 60.
  reports(60);
  EXPECT_EQ(capture.count(LogLevel::INFO, {idleHour}), 1u);
  reports(1);
  EXPECT_EQ(capture.count(LogLevel::INFO, {idleHour}), 2u);
}

TEST(StatsMonitor, SnapshotWithoutResetKeepsTheWindowButHandsOverSlowRequests) {
  MonitoredServer monitored;
  monitored.start();
  monitored.request("/r?work=151");
  core::http::TcpIpAsyncServer& server = monitored.server();

  std::vector<ConnectionInfo> connections;
  ServerInfo first;
  // The return value is the next sequence number: 0 went to the request and 1 to the connection
  // waiting for a client, which is not listed among the connections.
  EXPECT_EQ(server.getServerInfoSnapshot(connections, first, false), 2);
  EXPECT_TRUE(connections.empty());
  EXPECT_EQ(first.numRequests, 1);
  EXPECT_EQ(first.minTime, boost::posix_time::milliseconds(151));
  EXPECT_EQ(first.maxTime, boost::posix_time::milliseconds(151));
  EXPECT_EQ(first.totalTime, boost::posix_time::milliseconds(151));
  EXPECT_EQ(first.maxTimeUri, "/r?work=151");
  // The window began at the clock's start, and the one request moved the clock by 151 ms.
  EXPECT_EQ(first.windowDuration, boost::posix_time::milliseconds(151));
  ASSERT_EQ(first.slowRequests.size(), 1u);
  const core::http::SlowRequestInfo& slow = first.slowRequests.front();
  EXPECT_EQ(slow.uri, "/r?work=151");
  EXPECT_EQ(slow.sequenceNumber, 0);
  EXPECT_EQ(slow.handlerTime, boost::posix_time::milliseconds(151));
  EXPECT_EQ(slow.totalTime, boost::posix_time::milliseconds(151));

  ServerInfo second;
  server.getServerInfoSnapshot(connections, second, false);
  EXPECT_EQ(second.numRequests, 1);
  EXPECT_EQ(second.maxTimeUri, "/r?work=151");
  // Slow requests are handed out once, even without a reset, while the counters and the longest
  // URI stay for the next reader.
  EXPECT_TRUE(second.slowRequests.empty());

  ServerInfo reset, after;
  // The snapshot that resets still returns the old window; the cleared values are seen by the one
  // after it. That window has no length because the clock has not moved since.
  server.getServerInfoSnapshot(connections, reset, true);
  server.getServerInfoSnapshot(connections, after, false);
  EXPECT_EQ(reset.numRequests, 1);
  EXPECT_EQ(after.numRequests, 0);
  EXPECT_EQ(after.maxTimeUri, "");
  EXPECT_EQ(after.windowDuration, boost::posix_time::time_duration());
}

TEST(StatsMonitor, LiveConnectionsAreListedWithTheirStateAtDebug) {
  MonitoredServer monitored;
  monitored.start();
  core::http::TcpIpAsyncServer& server = monitored.server();
  auto seen = [&](const std::string& uri) {
    std::vector<ConnectionInfo> connections;
    ServerInfo info;
    // Passing false leaves the window's counters alone, so polling does not disturb the report
    // under test.
    server.getServerInfoSnapshot(connections, info, false);
    for (const ConnectionInfo& connection : connections) {
      if (connection.uri == uri)
        return true;
    }
    return false;
  };

  Client reading(monitored.endpoint());
  // The request line is cut short, so the connection stays in the reading state, yet its URI is
  // already known to the server.
  reading.send("GET /partial HT");
  ASSERT_TRUE(
      testing_support::waitUntil([&] { return seen("/partial"); }, std::chrono::seconds(30)));
  Client processing(monitored.endpoint());
  processing.send("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n");
  Client responding(monitored.endpoint());
  responding.send("GET /respond HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(testing_support::waitUntil([&] { return monitored.keptCount() == 2; },
                                         std::chrono::seconds(30)));
  // The clock moves only after all three connections are in place, so each one has spent exactly
  // 2.5 s in its state.
  monitored.advance(2500);

  test_support::LogCapture capture;
  server.logStatsMonitor();
  EXPECT_TRUE(capture.contains(
      LogLevel::INFO, "Monitor status - num requests: 0,  num streaming: 0, num active: 3"));
  EXPECT_EQ(capture.count(LogLevel::DEBUG, {" Monitor: active uri: /partial (:0): reading 2.500s"}),
            1u);
  // The sequence number is left out of the match, as the test does not fix which of the two later
  // connections is accepted first.
  EXPECT_EQ(
      capture.count(LogLevel::DEBUG, {" Monitor: active uri: /hold (:", "): processing 2.500s"}),
      1u);
  EXPECT_EQ(
      capture.count(LogLevel::DEBUG, {" Monitor: active uri: /respond (:", "): responding 2.500s"}),
      1u);
  monitored.release();
}

// Looks at the server from inside the close of a request, while the connection is closed
// but still registered.
struct CloseProbe : core::http::AsyncServerStatsProvider {
  // Runs on the server's side of the close and calls back into the server, so the report is made
  // before the connection is unregistered.
  void requestFinished(const core::http::Request&, const core::http::Response&, bool) override {
    activeAtClose = server->getActiveConnectionCount();
    server->logStatsMonitor();
  }
  // Not owned. The server takes the provider in its constructor, so the pointer can be set only
  // afterwards, and it has to be set before the server starts.
  core::http::TcpIpAsyncServer* server = nullptr;
  // -1 cannot be a real count, so a probe that was not called fails the check instead of passing
  // as 0.
  int activeAtClose = -1;
};

TEST(StatsMonitor, AClosedConnectionStillRegisteredIsCountedAndShownClosed) {
  auto probe = std::make_shared<CloseProbe>();
  MonitoredServer monitored(60, probe);
  probe->server = &monitored.server();
  monitored.start();
  test_support::LogCapture capture;
  monitored.request("/r?work=1");
  EXPECT_EQ(probe->activeAtClose, 1);
  EXPECT_TRUE(capture.contains(LogLevel::DEBUG, " Monitor: active uri: /r?work=1 (:0): closed"));
}

// A request needs an end later than its start to enter the statistics. This is why other tests add
// "work=1" even where the time itself does not matter.
TEST(StatsMonitor, ConnectionsWithoutADurationAreNotCounted) {
  test_support::LogCapture capture;
  {
    MonitoredServer monitored;
    monitored.start();
    // The clock does not move: the close is not after the start.
    monitored.request("/r");
    // Logged once the server has let go of its lock.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          return capture.contains(LogLevel::DEBUG, "Request start time is before current time?");
        },
        std::chrono::seconds(30)));
    // The connection waiting for a client is left to its accept, which never completes: it
    // is not counted either.
    monitored.server().stop();

    std::vector<ConnectionInfo> connections;
    ServerInfo info;
    monitored.server().getServerInfoSnapshot(connections, info, false);
    EXPECT_EQ(info.numRequests, 0);
    EXPECT_EQ(info.numStreaming, 0);
  }
}

// The set-up line stands for the monitor being installed: absent with an interval of 0, logged
// once over repeated runs with a stop between them, and absent for a single-threaded run.
TEST(StatsMonitor, RunSetsTheMonitorUpOnceAndOnlyWithAnInterval) {
  const std::string setUp = "Server: Monitor - stats monitor reporting interval: ";
  {
    test_support::LogCapture capture;
    MonitoredServer monitored(0);
    monitored.start();
    EXPECT_EQ(capture.count(LogLevel::INFO, {setUp}), 0u);
  }
  {
    test_support::LogCapture capture;
    MonitoredServer monitored(60);
    monitored.start();
    monitored.start();
    monitored.server().stop();
    monitored.start();
    EXPECT_EQ(capture.count(LogLevel::INFO, {setUp + "60s"}), 1u);
  }
  {
    test_support::LogCapture capture;
    MonitoredServer monitored(60);
    // The call blocks until the server is stopped, so it needs its own thread; stop() must come
    // before join() or the join would wait for ever.
    std::thread serving([&] { EXPECT_FALSE(monitored.server().runSingleThreaded()); });
    // Served, so the single-threaded run is past any set-up.
    Client client(monitored.endpoint());
    client.send("GET /r?work=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(RawResponse(client.readAll()).body, "ok");
    monitored.server().stop();
    serving.join();
    EXPECT_EQ(capture.count(LogLevel::INFO, {setUp}), 0u);
  }
}

TEST(StatsMonitorProgram, ReportsRequestsAndSlowUrisWhileServing) {
  // This is a separate process on real time, so the checks look for parts of lines and not for
  // exact durations.
  ServerProcess server({"--monitor-seconds", "1", "--tick-ms", "100"});
  ASSERT_TRUE(server.serving()) << server.log();
  EXPECT_EQ(server.logCount("Server: Vexmoor Test Server - stats monitor reporting interval: 1s"),
            1u);
  const Endpoint endpoint = server.endpoint();
  // This has to be the first request, because the slow line expected below carries sequence number
  // 0.
  EXPECT_NE(get(endpoint, "/sleep?ms=200").find("slept"), std::string::npos);

  // Requests go on being answered across several reports.
  const std::string report = "Vexmoor Test Server status - num requests: ";
  std::size_t answered = 0, asked = 0;
  // Each poll also sends a request, so the one-second windows have traffic to report while the
  // test waits for three summaries. A request not answered with 200 leaves answered behind asked.
  const bool reported = testing_support::waitUntil(
      [&] {
        ++asked;
        answered += RawResponse(get(endpoint, "/x")).statusLine() == "HTTP/1.1 200 OK" ? 1 : 0;
        return server.logCount(report) >= 3;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  ASSERT_TRUE(reported) << server.log();
  EXPECT_EQ(answered, asked);
  // Several reports have been written by now, so a count of 1 also shows that a slow request is
  // not repeated in later windows.
  EXPECT_EQ(
      server.logCount("Vexmoor Test Server status - slow uri: /sleep?ms=200 (:0): in queue: "), 1u)
      << server.log();
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace http_server_test
