/*
 * Checks a connection from both ends: each test fills a Behaviour, gives it to a
 * ConnectionHarness, sends raw bytes from a client and compares the raw reply with what the
 * Recorder saw on the server side. The ConnectionTransport tests run over TCP, Unix sockets and
 * TLS; the ConnectionResponse tests cover what is written back, mainly over TCP. Server callbacks
 * run apart from the test's thread, so a test waits on the recorder where the client's own reading
 * does not prove that a callback has happened. Callbacks that need the recorder get a pointer that
 * is filled in once the harness exists.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Util.hpp>

#include "ConnectionHarness.hpp"

#include <testing/LogCapture.hpp>

namespace http_server_test {
namespace {

using core::log::LogLevel;
using namespace std::chrono_literals;

// The body is the 11 bytes announced. The two spaces inside X-Long show whether inner whitespace
// survives parsing.
const std::string kPost =
    "POST /x?a=1 HTTP/1.1\r\nHost: example\r\nX-Long: one  two\r\n"
    "Content-Length: 11\r\n\r\nhello world";

// Holds no state; it only carries the transport each test is repeated for.
class ConnectionTransport : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionTransport,
                         ::testing::Values(Transport::Tcp, Transport::Unix, Transport::Tls),
                         [](const auto& info) { return transportName(info.param); });

// The same request sent a byte at a time and at once reaches the handler identical, and the
// handler's answer reaches the client.
TEST_P(ConnectionTransport, RequestReachesHandlerTheSameHoweverItArrives) {
  // The default behaviour answers "hello", which differs from the request's body, so an echo could
  // not pass for it.
  ConnectionHarness harness(GetParam());
  auto whole = harness.connect();
  ASSERT_TRUE(whole->send(kPost));
  // Read to the end before the second client connects, which fixes the order of the recorded
  // requests: 0 came whole, 1 in single bytes.
  RawResponse first(whole->readAll());
  auto bytes = harness.connect();
  ASSERT_TRUE(bytes->sendByteByByte(kPost));
  RawResponse second(bytes->readAll());

  EXPECT_EQ(first.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(first.body, "hello");
  EXPECT_EQ(second.body, "hello");
  // Fatal on mismatch, because both entries are indexed below.
  ASSERT_EQ(harness.recorder().requestCount(), 2u);
  const auto& a = harness.recorder().requests[0];
  const auto& b = harness.recorder().requests[1];
  for (const auto* request : {&a, &b}) {
    EXPECT_EQ(request->method(), "POST");
    EXPECT_EQ(request->uri(), "/x?a=1");
    EXPECT_EQ(request->headerValue("X-Long"), "one  two");
    EXPECT_EQ(request->body(), "hello world");
    EXPECT_EQ(request->httpVersionMinor(), 1);
  }
  // Equal sizes are required first, as the loop indexes both lists by the first one's size. Order
  // counts as well as content.
  ASSERT_EQ(a.headers().size(), b.headers().size());
  for (std::size_t i = 0; i < a.headers().size(); ++i) {
    EXPECT_EQ(a.headers()[i].name, b.headers()[i].name);
    EXPECT_EQ(a.headers()[i].value, b.headers()[i].value);
  }
}

// Headers and part of the body in one read: the rest of that read is parsed as body at
// once. The client keeps its side open, so a needless read would never end.
TEST_P(ConnectionTransport, HeadAndBodyInOneReadCompleteWithoutAnotherRead) {
  ConnectionHarness harness(GetParam());
  auto client = harness.connect();
  ASSERT_TRUE(client->send(kPost));
  // Waits on the server's side: the request has to be complete while the client has neither closed
  // nor sent more.
  ASSERT_TRUE(harness.recorder().waitFor([&] { return harness.recorder().requests.size() == 1; }));
  EXPECT_EQ(harness.recorder().requests[0].body(), "hello world");
  EXPECT_EQ(harness.recorder().headersParsed, 1u);
}

// Bytes after the body, and a second request, are never read.
TEST_P(ConnectionTransport, NothingAfterTheBodyIsRead) {
  Behaviour behaviour;
  // Echoing makes stray bytes visible: had "EXTRA" been taken as body, it would come back in the
  // answer.
  behaviour.handler = echo();
  ConnectionHarness harness(GetParam(), behaviour);
  auto client = harness.connect();
  // Sent in one call, so the surplus may well arrive together with the body's last bytes.
  ASSERT_TRUE(client->send(kPost + "EXTRA" + "GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawResponse response(client->readAll());
  EXPECT_EQ(response.body, "hello world");
  // Counted only after the close, when a second request would have had its chance to be
  // dispatched.
  ASSERT_TRUE(harness.recorder().waitFor([&] { return harness.recorder().closes.size() == 1; }));
  EXPECT_EQ(harness.recorder().requestCount(), 1u);
  EXPECT_EQ(harness.recorder().headersParsed, 1u);
}

TEST_P(ConnectionTransport, AnswerFromAnotherThreadLaterArrives) {
  Behaviour behaviour;
  // The connection has to stay open and usable for the 300 ms between the request and its answer.
  behaviour.handler = later(300ms, answer(201, "late"));
  ConnectionHarness harness(GetParam(), behaviour);
  auto client = harness.connect();
  ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawResponse response(client->readAll());
  EXPECT_EQ(response.statusLine(), "HTTP/1.1 201 Created");
  EXPECT_EQ(response.body, "late");
}

// Each bad request gets 400 with an empty body and is closed; a request on another
// connection meanwhile is answered.
TEST_P(ConnectionTransport, BadInputGets400AndOthersGoOn) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string logged;  // an ERROR line that must appear, or empty
  };
  // The announced length of 104857601 is 100 * 1024 * 1024 + 1, and a single body byte follows, so
  // the refusal must come from the header alone. In the last row the value of X-Big is 64 KiB by
  // itself, which puts the whole head above that size.
  const std::vector<Row> rows = {
      {"version not HTTP", "GET / HTTQ/1.1\r\n\r\n", ""},
      {"bare LF", "GET / HTTP/1.1\n\n", ""},
      {"length not a number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n",
       "Unexpected exception: Content-Length is not a number"},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 104857601\r\n\r\nx",
       ""},
      {"head over 64 KiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65536, 'b') + "\r\n\r\n",
       "Max header size exceeded"},
  };
  // Shared by all rows, so each row also shows that the bad requests before it left the server
  // working.
  ConnectionHarness harness(GetParam());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // New for each row, so a line logged for an earlier row cannot satisfy this one.
    test_support::LogCapture log;
    // Connected before the bad client and silent until that one is answered, so it is open
    // throughout the failure.
    auto other = harness.connect();
    auto bad = harness.connect();
    ASSERT_TRUE(bad->send(row.bytes));
    RawResponse response(bad->readAll());
    EXPECT_EQ(response.statusLine(), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(response.header("Content-Length"), "0");
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_EQ(response.body, "");
    // An empty entry means the log is not checked, not that nothing may be logged.
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.contains(LogLevel::ERROR, row.logged));
    }

    ASSERT_TRUE(other->send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(RawResponse(other->readAll()).body, "hello");
  }
}

// The header block as the client sees it, raw.
TEST(ConnectionResponse, HeaderBlock) {
  struct Row {
    std::string name;
    int status;
    core::http::Headers handlerHeaders;
    std::string body;
    bool close;
    std::string expectedHead;  // "DATE" stands for the current date
  };
  // Serves as the handler's own Date in one row, and its length as the expected length of a
  // generated one.
  const std::string date = "Tue, 15 Dec 2026 15:16:38 GMT";
  // The rows fix the order: the handler's headers first, then Date, Connection and nosniff, then a
  // Content-Length if none was set. A handler's Date stays, while its Connection and nosniff
  // values are replaced. 204 and 101 get no length, but 304 does. An empty length value becomes 0
  // in its own place, and a length of 5 is kept even without a body.
  const std::vector<Row> rows = {
      {"empty 200",
       200,
       {},
       "",
       true,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nConnection: close\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 0\r\n\r\n"},
      {"empty 304",
       304,
       {},
       "",
       true,
       "HTTP/1.1 304 Not Modified\r\nDate: DATE\r\nConnection: close\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 0\r\n\r\n"},
      {"empty 204",
       204,
       {},
       "",
       true,
       "HTTP/1.1 204 No Content\r\nDate: DATE\r\nConnection: close\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n"},
      {"empty 101",
       101,
       {},
       "",
       true,
       "HTTP/1.1 101 Switching Protocols\r\nDate: DATE\r\nConnection: close\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n"},
      {"handler's own date, connection and nosniff",
       200,
       {{"Date", date}, {"Connection", "keep-alive"}, {"X-Content-Type-Options", "other"}},
       "",
       true,
       "HTTP/1.1 200 OK\r\nDate: " + date +
           "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
           "Content-Length: 0\r\n\r\n"},
      {"handler's length kept",
       200,
       {{"Content-Length", "5"}},
       "",
       true,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: DATE\r\nConnection: close\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n"},
      {"empty length value",
       200,
       {{"Content-Length", ""}},
       "",
       true,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\nConnection: close\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n"},
      {"body",
       200,
       {{"Content-Length", "4"}},
       "body",
       true,
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nDate: DATE\r\nConnection: close\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Behaviour behaviour;
    // The reference to row holds because the harness ends within the same pass of the loop.
    behaviour.handler = [&row](const ConnectionPtr& connection, Recorder&) {
      connection->response()->setStatusCode(row.status);
      for (const auto& header : row.handlerHeaders)
        connection->response()->setHeader(header);
      // Rows without a body test a response on which setBody was never called.
      if (!row.body.empty())
        connection->response()->setBody(row.body);
      connection->writeResponse(row.close, &ignoreWrite);
    };
    ConnectionHarness harness(Transport::Tcp, behaviour);
    auto client = harness.connect();
    ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    RawResponse response(client->readAll());
    std::string expected = row.expectedHead;
    // The row with its own date has no placeholder and is compared as it stands.
    auto at = expected.find("DATE");
    if (at != std::string::npos) {
      std::string sent = response.header("Date");
      EXPECT_EQ(sent.size(), date.size()) << sent;
      EXPECT_EQ(sent.substr(sent.size() - 4), " GMT");
      // With the date actually sent put in, the whole block can be compared exactly, order and
      // line ends included.
      expected.replace(at, 4, sent);
    }
    EXPECT_EQ(response.head, expected);
    EXPECT_EQ(response.body, row.body);
  }
}

// The response filter runs last and may replace what the connection set.
TEST(ConnectionResponse, FilterRunsAfterTheStandardHeaders) {
  Behaviour behaviour;
  behaviour.responseFilter = [](const core::http::Request& request,
                                core::http::Response* response) {
    // One header is new, one overrides a standard header, and one copies from the request to show
    // that the filter is given it.
    response->setHeader("Server", "Test Server");
    response->setHeader("X-Content-Type-Options", "filtered");
    response->setHeader("X-Seen-Uri", request.uri());
  };
  ConnectionHarness harness(Transport::Tcp, behaviour);
  auto client = harness.connect();
  ASSERT_TRUE(client->send("GET /seen HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawResponse response(client->readAll());
  EXPECT_EQ(response.header("Server"), "Test Server");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "filtered");
  EXPECT_EQ(response.header("X-Seen-Uri"), "/seen");
  // The value was replaced, not added as a second header of the same name.
  EXPECT_EQ(response.headerCount("X-Content-Type-Options"), 1u);
}

TEST(ConnectionResponse, LargeBodyArrivesByteExact) {
  // The bytes repeat every 251 places (0, 138, 25, ...). A lost or doubled block of 4096 bytes
  // would shift them by 4096 % 251 = 80, so the comparison would notice.
  std::string body(1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 7919) % 251);
  Behaviour behaviour;
  behaviour.handler = [&body](const ConnectionPtr& connection, Recorder&) {
    connection->response()->setBody(body);
    connection->writeResponse(true, &ignoreWrite);
  };
  for (Transport transport : {Transport::Tcp, Transport::Tls}) {
    SCOPED_TRACE(transportName(transport));
    ConnectionHarness harness(transport, behaviour);
    auto client = harness.connect();
    ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    RawResponse response(client->readAll());
    EXPECT_EQ(response.header("Content-Length"), std::to_string(body.size()));
    // Not EXPECT_EQ, which would print both megabyte bodies on failure; the size is enough.
    EXPECT_TRUE(response.body == body) << response.body.size();
  }
}

// Without close the socket stays open and nothing more is read; the handler's own close
// ends it.
TEST(ConnectionResponse, WithoutCloseTheConnectionStaysOpen) {
  Behaviour behaviour;
  behaviour.handler = [](const ConnectionPtr& connection, Recorder& recorder) {
    connection->response()->setBody("open");
    connection->writeResponse(
        false, [connection, &recorder](const boost::system::error_code& ec, std::size_t) {
          // Keeps a reference to the connection after the write, for the test to close it later.
          // It is stored under update because this callback runs apart from the test's thread.
          recorder.update([&] {
            recorder.writeResults.push_back(ec);
            recorder.held.push_back(connection);
          });
        });
  };
  ConnectionHarness harness(Transport::Tcp, behaviour);
  auto client = harness.connect();
  ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string text = client->readAtLeast(1);
  ASSERT_TRUE(harness.recorder().waitFor([&] { return harness.recorder().held.size() == 1; }));
  // The head includes its blank line and 4 is the length of "open": if the first read brought the
  // head and one byte of the body, 3 more are asked for.
  text += client->readAtLeast(RawResponse(text).head.size() + 4 - text.size());
  RawResponse response(text);
  EXPECT_EQ(response.header("Connection"), "<none>");
  EXPECT_EQ(response.body, "open");
  // Gives an unwanted close 200 ms to show itself.
  EXPECT_FALSE(client->closedByServer(200ms));
  EXPECT_EQ(harness.recorder().closeCount(), 0u);

  // Reached only after the wait for held above, so the entry exists.
  harness.recorder().held[0]->close();
  EXPECT_TRUE(client->closedByServer());
  EXPECT_EQ(harness.recorder().closeCount(), 1u);
}

// A write that fails closes the connection even without the close flag; a peer that went
// away is not logged.
TEST(ConnectionResponse, FailedWriteClosesTheConnection) {
  test_support::LogCapture log;
  std::promise<void> clientGone;
  // Shared, because the handler's lambda is stored in a std::function and must be copyable, which
  // a plain future is not.
  auto gone = clientGone.get_future().share();
  Behaviour behaviour;
  behaviour.handler = [gone](const ConnectionPtr& connection, Recorder& recorder) {
    recorder.update([&] {
      // The wait happens on a thread of its own, so the handler returns at once and the
      // connection's thread is not blocked.
      recorder.threads.emplace_back([connection, gone, &recorder] {
        gone.wait();
        // At 4 MiB, larger than a socket's buffers usually take at once, so the write cannot
        // succeed merely by being buffered.
        connection->response()->setBody(std::string(4 * 1024 * 1024, 'x'));
        connection->writeResponse(false,
                                  [&recorder](const boost::system::error_code& ec, std::size_t) {
                                    recorder.update([&] { recorder.writeResults.push_back(ec); });
                                  });
      });
    });
  };
  ConnectionHarness harness(Transport::Tcp, behaviour);
  auto client = harness.connect();
  ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  // A reset sent earlier could discard the request before the handler got it.
  ASSERT_TRUE(harness.recorder().waitFor([&] { return harness.recorder().requests.size() == 1; }));
  // The reset comes before the promise, so the answer is written only after the client has gone.
  client->reset();
  clientGone.set_value();
  // The write's result and the close are separate callbacks; both are awaited so that neither
  // order is assumed.
  ASSERT_TRUE(harness.recorder().waitFor([&] {
    return harness.recorder().writeResults.size() == 1 && harness.recorder().closes.size() == 1;
  }));
  EXPECT_TRUE(harness.recorder().writeResults[0]);
  EXPECT_EQ(log.count(LogLevel::ERROR, {}), 0u);
}

// writeResponseHeaders sends the header block alone, adds only Date, and leaves the socket
// open for the handler's own writes.
TEST(ConnectionResponse, HeadersAloneThenOwnWrites) {
  // Static because const_buffer does not own its bytes, which must last until the write is over.
  // It holds one chunk of 3 bytes and the closing chunk of 0.
  static const std::string kChunks = "3\r\nabc\r\n0\r\n\r\n";
  Behaviour behaviour;
  behaviour.handler = [](const ConnectionPtr& connection, Recorder&) {
    connection->response()->setHeader("Transfer-Encoding", "chunked");
    // The second write starts in the first one's callback, so its bytes follow the headers. Each
    // callback holds the connection, which keeps it alive until the close.
    connection->writeResponseHeaders(
        [connection](const boost::system::error_code& ec, std::size_t) {
          if (ec)
            return;
          connection->asyncWrite(
              boost::asio::const_buffer(kChunks.data(), kChunks.size()),
              [connection](const boost::system::error_code&, std::size_t) { connection->close(); });
        });
  };
  ConnectionHarness harness(Transport::Tcp, behaviour);
  auto client = harness.connect();
  ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawResponse response(client->readAll());
  std::string date = response.header("Date");
  // No Connection, nosniff or Content-Length here, unlike the blocks in HeaderBlock.
  EXPECT_EQ(response.head,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: " + date + "\r\n\r\n");
  // RawResponse leaves the chunk framing in place, so the bytes are compared as sent.
  EXPECT_EQ(response.body, kChunks);
}

// Headers refused by the server's check: its status goes out and the body is never read.
TEST(ConnectionResponse, RefusedHeadersAreAnsweredAtOnce) {
  Behaviour behaviour;
  behaviour.headersAccepted = false;
  behaviour.refusalStatus = 403;
  ConnectionHarness harness(Transport::Tcp, behaviour);
  auto client = harness.connect();
  // 100 bytes are announced and none are sent: an answer at all shows that the body was not
  // awaited.
  ASSERT_TRUE(client->send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"));
  RawResponse response(client->readAll());
  EXPECT_EQ(response.statusLine(), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(harness.recorder().requestCount(), 0u);
}

// A request filter's response replaces the request: the headers-parsed check never runs.
TEST(ConnectionResponse, RequestFilterCanAnswerFromAnotherThread) {
  // Null until the harness is made, as the recorder belongs to it. The filter captures the pointer
  // by reference and uses it only once a request arrives, so it must be set before the first
  // client connects.
  Recorder* recorder = nullptr;
  Behaviour behaviour;
  behaviour.requestFilter =
      [&recorder](boost::asio::io_context&, core::http::Request* request,
                  std::function<void(std::shared_ptr<core::http::Response>)> continuation) {
        bool refuse = request->uri() == "/refused";
        recorder->update([&] {
          recorder->threads.emplace_back([refuse, continuation] {
            std::this_thread::sleep_for(50ms);
            // Left null for a request that may pass: the continuation then goes on with it, while
            // a response is sent in its place.
            std::shared_ptr<core::http::Response> response;
            if (refuse) {
              response = std::make_shared<core::http::Response>();
              response->setStatusCode(401);
            }
            continuation(response);
          });
        });
      };
  ConnectionHarness harness(Transport::Tcp, behaviour);
  recorder = &harness.recorder();
  auto refused = harness.connect();
  ASSERT_TRUE(refused->send("GET /refused HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(RawResponse(refused->readAll()).statusLine(), "HTTP/1.1 401 Unauthorized");
  auto passed = harness.connect();
  ASSERT_TRUE(passed->send(kPost));
  EXPECT_EQ(RawResponse(passed->readAll()).body, "hello");
  // Two requests came in but only the passed one reached the check; the refused one was answered
  // before it.
  EXPECT_EQ(harness.recorder().headersParsed, 1u);
  ASSERT_EQ(harness.recorder().requestCount(), 1u);
  EXPECT_EQ(harness.recorder().requests[0].body(), "hello world");
}

// A multipart upload goes to the upload handler in pieces, never into the request body.
TEST(ConnectionResponse, UploadGoesToTheUploadHandler) {
  const std::string boundary = "XyZ";
  // The content is 3 * 1024 * 1024 + 17 = 3145745 bytes, no round number, so pieces of a round
  // size would leave a short one at the end.
  std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" +
                     std::string(3 * 1024 * 1024 + 17, 'u') + "\r\n--" + boundary + "--\r\n";
  Recorder* recorder = nullptr;
  Behaviour behaviour;
  behaviour.upload = [&recorder](std::shared_ptr<AsyncConnection> connection,
                                 const std::string& data, bool complete) {
    recorder->update([&] { recorder->uploads.emplace_back(data, complete); });
    // Answered only with the last piece, since the write closes the connection; true is returned
    // for each piece.
    if (complete) {
      connection->response()->setBody("stored");
      connection->writeResponse(true, &ignoreWrite);
    }
    return true;
  };
  ConnectionHarness harness(Transport::Tcp, behaviour);
  recorder = &harness.recorder();
  auto client = harness.connect();
  ASSERT_TRUE(client->send(
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
  EXPECT_EQ(RawResponse(client->readAll()).body, "stored");
  std::string received;
  // Joined in order of arrival, the pieces must give the form byte for byte, boundaries and part
  // headers included: the handler gets the raw multipart text.
  for (const auto& [data, complete] : harness.recorder().uploads)
    received += data;
  EXPECT_EQ(received, form);
  // The last piece recorded has to be the one marked complete.
  EXPECT_TRUE(harness.recorder().uploads.back().second);
  // The upload handler takes the place of the ordinary one, which must not be called as well.
  EXPECT_EQ(harness.recorder().requestCount(), 0u);
}

}  // namespace
}  // namespace http_server_test
