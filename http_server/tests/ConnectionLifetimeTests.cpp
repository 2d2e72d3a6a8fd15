#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConnectionHarness.hpp"

#include <testing/LogCapture.hpp>

namespace http_server_test {
namespace {

using core::log::LogLevel;
using namespace std::chrono_literals;

// close twice, then destruction: one socket close and one close callback, which carries the
// dispatched flag.
TEST(ConnectionClose, ClosesOnceHoweverOftenAsked) {
  std::mutex mutex;
  std::weak_ptr<AsyncConnection> seen;
  Behaviour behaviour;
  behaviour.handler = [&](const ConnectionPtr& connection, Recorder&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = connection;
    }
    connection->close();
    connection->close();
  };
  ConnectionHarness harness(Transport::Tcp, behaviour);
  auto client = harness.connect();
  ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(client->readAll(), "");
  Recorder& recorder = harness.recorder();
  ASSERT_TRUE(recorder.waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return recorder.requests.size() == 1 && seen.expired();
  }));
  ASSERT_EQ(recorder.closeCount(), 1u);
  EXPECT_FALSE(recorder.closes[0].destroying);
  EXPECT_TRUE(recorder.closes[0].dispatched);
}

// A handler that lets go without answering: the destructor closes and says so at DEBUG.
TEST(ConnectionClose, DroppedUnansweredIsClosedByTheDestructor) {
  test_support::LogCapture log;
  Behaviour behaviour;
  behaviour.handler = drop();
  ConnectionHarness harness(Transport::Tcp, behaviour);
  auto client = harness.connect();
  ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(client->readAll(), "");
  Recorder& recorder = harness.recorder();
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.closes.size() == 1; }));
  EXPECT_TRUE(recorder.closes[0].destroying);
  EXPECT_TRUE(recorder.closes[0].dispatched);
  EXPECT_TRUE(log.contains(LogLevel::DEBUG,
                           "Closing connection without an explicit response for URI: /x (:7)"));
}

// Clients that leave during the handshake or the request leave no ERROR line.
TEST(ConnectionClose, ClientLeavingEarlyIsNotAnError) {
  struct Row {
    std::string name;
    Transport transport;
    bool handshake;
    std::string bytes;
    bool reset;
  };
  const std::vector<Row> rows = {
      {"TLS, nothing sent", Transport::Tls, false, "", false},
      {"TLS, half a hello", Transport::Tls, false, std::string("\x16\x03\x01\x02\x00\x01", 6),
       false},
      {"TLS, half a hello, reset", Transport::Tls, false,
       std::string("\x16\x03\x01\x02\x00\x01", 6), true},
      {"TLS, mid-head", Transport::Tls, true, "GET /x HTTP/1.1\r\nHost: h\r\nHo", false},
      {"TCP, mid-head", Transport::Tcp, true, "GET /x HTTP/1.1\r\nHost: h\r\nHo", false},
      {"TCP, mid-head, reset", Transport::Tcp, true, "GET /x HTTP/1.1\r\nHost: h\r\nHo", true},
      {"unix, mid-body", Transport::Unix, true,
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nab", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::LogCapture log;
    ConnectionHarness harness(row.transport);
    {
      auto client = harness.connect(row.handshake);
      if (!row.bytes.empty()) {
        ASSERT_TRUE(client->send(row.bytes));
      }
      std::this_thread::sleep_for(50ms);
      if (row.reset)
        client->reset();
    }
    Recorder& recorder = harness.recorder();
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.closes.size() == 1; }));
    EXPECT_FALSE(recorder.closes[0].dispatched);
    EXPECT_EQ(log.count(LogLevel::ERROR, {}), 0u);
  }
}

// A read error that is not the peer leaving is logged once, labelled with the request.
TEST(ConnectionClose, OtherReadErrorIsLoggedOnceWithTheRequest) {
  test_support::LogCapture log;
  ConnectionHarness harness(Transport::Tls);
  auto client = harness.connect();
  ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n"));
  std::this_thread::sleep_for(100ms);
  // An application-data record that cannot be decrypted, straight onto the TCP stream.
  std::string record("\x17\x03\x03\x00\x20", 5);
  record += std::string(32, '\x55');
  ASSERT_EQ(::send(client->fd(), record.data(), record.size(), MSG_NOSIGNAL),
            static_cast<long>(record.size()));
  Recorder& recorder = harness.recorder();
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.closes.size() == 1; }));
  EXPECT_EQ(log.count(LogLevel::ERROR, {}), 1u);
  EXPECT_EQ(log.count(LogLevel::ERROR, {"request", "/x (:7)"}), 1u);
}

class ReadDeadline : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, ReadDeadline,
                         ::testing::Values(Transport::Tcp, Transport::Unix, Transport::Tls),
                         [](const auto& info) { return transportName(info.param); });

// Clients too slow to send their request get 408 and are closed once the deadline passes;
// another client is served meanwhile.
TEST_P(ReadDeadline, SlowClientsGet408) {
  Behaviour behaviour;
  behaviour.readTimeout = 1000ms;
  ConnectionHarness harness(GetParam(), behaviour);

  auto silent = harness.connect();
  auto stalled = harness.connect();
  ASSERT_TRUE(stalled->send("GET /x HTTP/1.1\r\nHost: a"));
  auto trickle = harness.connect();
  std::thread trickler([&] {
    std::string request = "GET /x HTTP/1.1\r\nHost: " + std::string(100, 'a') + "\r\n\r\n";
    trickle->sendByteByByte(request, 300ms);
  });

  auto served = harness.connect();
  ASSERT_TRUE(served->send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(RawResponse(served->readAll()).body, "hello");

  for (auto* client : {silent.get(), stalled.get(), trickle.get()}) {
    RawResponse response(client->readAll());
    EXPECT_EQ(response.statusLine(), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_EQ(response.body, "");
  }
  trickler.join();
  EXPECT_EQ(harness.recorder().requestCount(), 1u);
}

// A client whose first bytes are already there when the connection starts reading (a busy
// server reads them at once, before any timer is set) still meets the deadline once it must
// be waited for: a head that never ends, a body that never ends, and bytes that keep coming
// for longer than the deadline.
TEST_P(ReadDeadline, ClientsWaitingBeforeTheFirstReadStillGet408) {
  Behaviour behaviour;
  behaviour.readTimeout = 1000ms;
  behaviour.startDelay = 200ms;
  ConnectionHarness harness(GetParam(), behaviour);

  auto head = harness.connect();
  ASSERT_TRUE(head->send("GET /x HTTP/1.1\r\nHost: a"));
  auto body = harness.connect();
  ASSERT_TRUE(body->send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  auto trickle = harness.connect();
  ASSERT_TRUE(trickle->send("GET /x HTTP/1.1\r\nHost: h\r\n"));
  std::thread trickler([&] {
    // One header byte every 50 ms: the head ends only after 4 s.
    trickle->sendByteByByte("Host: " + std::string(80, 'a') + "\r\n\r\n", 50ms);
  });
  auto served = harness.connect();
  ASSERT_TRUE(served->send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(RawResponse(served->readAll()).body, "hello");

  for (auto* client : {head.get(), body.get(), trickle.get()}) {
    RawResponse response(client->readAll());
    EXPECT_EQ(response.statusLine(), "HTTP/1.1 408 Request Timeout");
  }
  trickler.join();
  EXPECT_EQ(harness.recorder().requestCount(), 1u);
}

// Once dispatched, a request has all the time its handler needs.
TEST_P(ReadDeadline, DispatchedRequestIsNeverCut) {
  static const std::string kChunks = "4\r\nlate\r\n0\r\n\r\n";
  Behaviour behaviour;
  behaviour.readTimeout = 1000ms;
  behaviour.handler = [](const ConnectionPtr& connection, Recorder& recorder) {
    if (connection->request()->uri() == "/answer") {
      later(3000ms, answer(200, "late"))(connection, recorder);
      return;
    }
    connection->response()->setHeader("Transfer-Encoding", "chunked");
    connection->writeResponseHeaders(&ignoreWrite);
    recorder.update([&] {
      recorder.threads.emplace_back([connection] {
        std::this_thread::sleep_for(2500ms);
        connection->asyncWrite(
            boost::asio::const_buffer(kChunks.data(), kChunks.size()),
            [connection](const boost::system::error_code&, std::size_t) { connection->close(); });
      });
    });
  };
  ConnectionHarness harness(GetParam(), behaviour);
  auto answered = harness.connect();
  ASSERT_TRUE(answered->send("GET /answer HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto streamed = harness.connect();
  ASSERT_TRUE(streamed->send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(RawResponse(streamed->readAll()).body, kChunks);
  RawResponse response(answered->readAll());
  EXPECT_EQ(response.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(response.body, "late");
}

// A TLS client that never finishes its handshake is closed unanswered.
TEST(ReadDeadlineTls, UnfinishedHandshakeIsClosedUnanswered) {
  test_support::LogCapture log;
  Behaviour behaviour;
  behaviour.readTimeout = 1000ms;
  ConnectionHarness harness(Transport::Tls, behaviour);
  auto client = harness.connect(false);
  ASSERT_TRUE(client->send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  auto other = harness.connect();
  ASSERT_TRUE(other->send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(RawResponse(other->readAll()).body, "hello");
  EXPECT_EQ(client->readAll(), "");
  Recorder& recorder = harness.recorder();
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.closes.size() == 2; }));
  EXPECT_EQ(log.count(LogLevel::ERROR, {}), 0u);
}

}  // namespace
}  // namespace http_server_test
