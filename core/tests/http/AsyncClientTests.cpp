// The plain HTTP client against a scripted loopback server: what goes on the wire, how each
// form of answer is read, chunk delivery with pauses, closing, and failures inside handlers.

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <testing/ScriptedServer.hpp>

#include <core/http/Request.hpp>
#include <core/http/SocketUtils.hpp>
#include <core/http/TcpIpAsyncClient.hpp>

#include <testing/LogCapture.hpp>
#include "ClientTestSupport.hpp"

using test_support::Outcome;
using testing_support::Script;
using testing_support::ScriptedServer;

namespace {

using test_support::kOk;

// Drives the client through whole requests and compares the bytes the server received and the
// handler calls with tables of expected values. A case gives a ScriptedServer its script, builds a
// client for the server's port and usually lets runToEnd run the io_context in the test's own
// thread; Outcome collects responses, errors and chunks. Cases that must act in the middle of a
// request use IoThreads instead, call execute themselves and wait on conditions. Many scripts end
// in stall(), which keeps the connection open, so a client that waits for more than it needs does
// not finish.
std::string chunked(const std::vector<std::string>& chunks) {
  std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (const auto& chunk : chunks) {
    // The size line is hexadecimal: a chunk of 600 bytes gives "258".
    std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
    text += size + chunk + "\r\n";
  }
  // The zero-size chunk and the empty line end the body; a case that needs a body without an end
  // has to write its framing by hand.
  return text + "0\r\n\r\n";
}

// A client that shows its descriptor, to end it behind the client's back.
class ProbeClient : public core::http::TcpIpAsyncClient {
 public:
  using TcpIpAsyncClient::TcpIpAsyncClient;
  // The socket is reachable only from a derived class, hence this one.
  int descriptor() { return socket().native_handle(); }
};

}  // namespace

TEST(HttpClientHelpers, FormatHostHeader) {
  struct Row {
    const char* host;
    const char* port;
    const char* expected;
  };
  // An IPv6 address needs brackets because its colons would run into the one before the port; one
  // that already has them must not get a second pair. An empty host is not refused and leaves
  // ":8080".
  const Row rows[] = {
      {"10.1.2.3", "443", "10.1.2.3:443"},     {"fe80::1", "5559", "[fe80::1]:5559"},
      {"[fe80::1]", "5559", "[fe80::1]:5559"}, {"example.com", "80", "example.com:80"},
      {"fd00::1", "443", "[fd00::1]:443"},     {"", "8080", ":8080"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(core::http::formatHostHeader(row.host, row.port), row.expected) << row.host;
}

TEST(HttpClientHelpers, ConnectionEndErrors) {
  namespace errc = boost::system::errc;
  struct Row {
    const char* name;
    core::Error error;
    bool expected;
  };
  // The number of an error does not decide alone: 104 counts as a reset only in the right
  // category. The same condition can also reach the client under the system's category or under
  // one of Asio's, and both have to be recognized.
  const Row rows[] = {
      {"timed out", core::systemError(errc::timed_out, ERROR_LOCATION), true},
      {"reset", core::systemError(errc::connection_reset, ERROR_LOCATION), true},
      {"bad descriptor", core::systemError(errc::bad_file_descriptor, ERROR_LOCATION), true},
      {"broken pipe", core::systemError(errc::broken_pipe, ERROR_LOCATION), true},
      {"no such file", core::systemError(errc::no_such_file_or_directory, ERROR_LOCATION), true},
      {"end of stream",
       core::Error(boost::system::error_code(boost::asio::error::eof), ERROR_LOCATION), true},
      {"stream truncated",
       core::Error(boost::system::error_code(boost::asio::ssl::error::stream_truncated),
                   ERROR_LOCATION),
       true},
      {"reset from the I/O library",
       core::Error(boost::system::error_code(boost::asio::error::connection_reset), ERROR_LOCATION),
       true},
      {"access denied", core::systemError(errc::permission_denied, ERROR_LOCATION), false},
      {"104 of another category", core::Error("other", 104, "not a reset", ERROR_LOCATION), false},
      {"2 of the I/O library's misc category (end of stream is 2 there too)",
       core::Error(boost::system::error_code(boost::asio::error::not_found), ERROR_LOCATION),
       false},
      {"success", core::Success(), false},
  };
  for (const auto& row : rows) {
    // The two functions have to agree on every row.
    EXPECT_EQ(core::http::isConnectionEndError(row.error), row.expected) << row.name;
    EXPECT_EQ(core::http::isConnectionTerminatedError(row.error), row.expected) << row.name;
  }
}

// What the server receives: the Host value filled in or kept, and "Connection: close" in
// place of whatever the request said, unless it asks for an upgrade.
TEST(HttpClientRequest, BytesOnTheWire) {
  struct Row {
    const char* name;
    // A list and not a map, since the order in which headers are set shows on the wire.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string expected;  // "<p>" stands for the port
  };
  // Host and Connection are appended after the request's own headers when the client supplies
  // them, so "X-A: 1" comes first. A Host that the request brought keeps its place and value. The
  // body row also shows the Content-Length, 5 for "hello", which the row itself does not set.
  const std::vector<Row> rows = {
      {"no Host", {}, "", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:<p>\r\nConnection: close\r\n\r\n"},
      {"empty Host",
       {{"Host", ""}},
       "",
       "GET /x HTTP/1.1\r\nHost: 127.0.0.1:<p>\r\nConnection: close\r\n\r\n"},
      {"own Host kept",
       {{"Host", "peer.example:9"}},
       "",
       "GET /x HTTP/1.1\r\nHost: peer.example:9\r\nConnection: close\r\n\r\n"},
      {"keep-alive replaced",
       {{"Connection", "keep-alive"}, {"X-A", "1"}},
       "",
       "GET /x HTTP/1.1\r\nX-A: 1\r\nHost: 127.0.0.1:<p>\r\nConnection: close\r\n\r\n"},
      {"keep-alive in another spelling replaced",
       {{"connection", "keep-alive"}, {"X-A", "1"}},
       "",
       "GET /x HTTP/1.1\r\nX-A: 1\r\nHost: 127.0.0.1:<p>\r\nConnection: close\r\n\r\n"},
      {"upgrade kept",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       "",
       "GET /x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nHost: "
       "127.0.0.1:<p>\r\n\r\n"},
      {"body",
       {{"Content-Type", "text/plain"}},
       "hello",
       "GET /x HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nHost: "
       "127.0.0.1:<p>\r\nConnection: close\r\n\r\nhello"},
  };
  for (const auto& row : rows) {
    ScriptedServer server({Script().readRequest().send(kOk)});
    boost::asio::io_context io;
    auto client = test_support::plainClient(io, server.port());
    for (const auto& [name, value] : row.headers)
      client->request().setHeader(name, value);
    // The rows without a body expect no Content-Length line, so setBody is not called for them.
    if (!row.body.empty())
      client->request().setBody(row.body);
    Outcome outcome;
    test_support::runToEnd(io, *client, outcome);
    std::string expected = row.expected;
    // The port is known only once the server runs. The row with its own Host has no placeholder,
    // and replace would throw if given npos as position.
    if (std::size_t at = expected.find("<p>"); at != std::string::npos)
      expected.replace(at, 3, std::to_string(server.port()));
    // Compares the whole request, so an added, missing or moved header fails the row.
    EXPECT_EQ(server.received(0), expected) << row.name;
    EXPECT_EQ(outcome.responses, 1) << row.name;
  }
}

TEST(HttpClientRequest, Ipv6HostValue) {
  std::unique_ptr<ScriptedServer> server;
  try {
    server = std::make_unique<ScriptedServer>(std::vector<Script>{Script().readRequest().send(kOk)},
                                              "::1");
  } catch (const std::exception& e) {
    // A machine without IPv6 cannot bind "::1"; that says nothing about the client, so the case is
    // skipped.
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server->port(), "/x", "::1");
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  EXPECT_EQ(outcome.responses, 1);
  // The line break in front makes sure that a header line of its own is found, not the tail of
  // another one.
  EXPECT_NE(server->received(0).find("\r\nHost: [::1]:" + std::to_string(server->port()) + "\r\n"),
            std::string::npos)
      << server->received(0);
}

// Status lines as servers send them, including broken ones.
TEST(HttpClientResponse, StatusLines) {
  // The fields from status on are compared only when a response is expected; in the error rows
  // they are fillers.
  struct Row {
    const char* name;
    std::string answer;
    int errorCode;  // 0: a response is expected
    std::string description;
    int status;
    std::string message;
    int major;
    int minor;
    std::string body;
  };
  // A bad version fails in one of two ways. "HTTP/1.10" is refused as such and gives 71 with the
  // version in the text, while "HTTP/a.1" ends in an exception and gives 131 with the text put
  // before exception messages. A missing reason phrase is no error: it is filled in for 200 and
  // stays empty for 299.
  const std::vector<Row> rows = {
      {"reason with trailing blanks", "HTTP/1.1 200 OK  \r\nContent-Length: 0\r\n\r\n", 0, "", 200,
       "OK", 1, 1, ""},
      {"version 1.0", "HTTP/1.0 404 Not Found\r\nContent-Length: 1\r\n\r\nx", 0, "", 404,
       "Not Found", 1, 0, "x"},
      {"no reason phrase keeps the next header", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 0,
       "", 200, "OK" /* the response fills the table's phrase for 200 */, 1, 1, "ok"},
      {"no reason phrase, code outside the table", "HTTP/1.1 299\r\nContent-Length: 2\r\n\r\nok", 0,
       "", 299, "", 1, 1, "ok"},
      {"reason of several words", "HTTP/1.1 503 Service Unavailable Now\r\n\r\n", 0, "", 503,
       "Service Unavailable Now", 1, 1, ""},
      {"two-digit minor", "HTTP/1.10 200 OK\r\n\r\n", 71, "Bad http version: HTTP/1.10", 0, "", 0,
       0, ""},
      {"other scheme", "HTTPS/1.1 200 OK\r\n\r\n", 71, "Bad http version: HTTPS/1.1", 0, "", 0, 0,
       ""},
      {"version 2", "HTTP/2 200 OK\r\n\r\n", 71, "Bad http version: HTTP/2", 0, "", 0, 0, ""},
      {"letter as major", "HTTP/a.1 200 OK\r\n\r\n", 131, "Unexpected exception: ", 0, "", 0, 0,
       ""},
      {"code not a number", "HTTP/1.1 abc OK\r\n\r\n", 71, "", 0, "", 0, 0, ""},
      {"empty line", "\r\n\r\n", 71, "", 0, "", 0, 0, ""},
  };
  for (const auto& row : rows) {
    // The close is needed by the rows without a Content-Length, such as the 503 one, whose empty
    // body ends only with the stream.
    ScriptedServer server({Script().readRequest().send(row.answer).close()});
    boost::asio::io_context io;
    auto client = test_support::plainClient(io, server.port());
    Outcome outcome;
    test_support::runToEnd(io, *client, outcome);
    EXPECT_EQ(outcome.ends(), 1) << row.name;
    if (row.errorCode != 0) {
      EXPECT_EQ(outcome.errors, 1) << row.name;
      EXPECT_EQ(outcome.error.getCode(), row.errorCode) << row.name;
      EXPECT_EQ(outcome.error.getName(), "system") << row.name;
      std::string description = outcome.error.getProperty("description");
      // An empty expectation needs a branch of its own, because every string starts with the empty
      // string and the prefix test below would accept any description.
      if (row.description.empty())
        EXPECT_EQ(description, "") << row.name;
      else
        EXPECT_EQ(description.rfind(row.description, 0), 0u) << row.name << ": " << description;
      // An error row has no response to compare.
      continue;
    }
    EXPECT_EQ(outcome.responses, 1) << row.name << ": " << outcome.error.asString();
    EXPECT_EQ(outcome.status, row.status) << row.name;
    EXPECT_EQ(outcome.message, row.message) << row.name;
    EXPECT_EQ(outcome.major, row.major) << row.name;
    EXPECT_EQ(outcome.minor, row.minor) << row.name;
    EXPECT_EQ(outcome.body, row.body) << row.name;
  }
}

// A status line without a reason phrase followed by headers in the same segment: the header
// after it is still a header.
TEST(HttpClientResponse, NoReasonPhraseKeepsHeaders) {
  // A reader that took the line after "200" for the reason phrase would lose X-First and find one
  // header instead of two.
  ScriptedServer server(
      {Script().readRequest().send("HTTP/1.1 200\r\nX-First: 1\r\nContent-Length: 2\r\n\r\nok")});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  ASSERT_EQ(outcome.responses, 1);
  // Stops here on a wrong count, since the next line reads the first header.
  ASSERT_EQ(outcome.headers.size(), 2u);
  EXPECT_EQ(outcome.headers[0].name, "X-First");
  EXPECT_EQ(outcome.body, "ok");
}

// The body forms: by length, to the end of the stream, chunked, and the values that only
// look chunked; whole, split over segments, or cut short.
TEST(HttpClientResponse, BodyForms) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    Script script;
    std::string body;
  };
  const std::string head = "HTTP/1.1 200 OK\r\n";
  // Rows that end in stall() show that the client stops by itself at the length or the last chunk.
  // The split writes break inside the status code, a header name, the blank line and the body. In
  // the last row the length wins over the chunked framing: "2", CR, LF, "ab", CR and LF are
  // exactly the 7 bytes announced, so the framing is handed on as body.
  const std::vector<Row> rows = {
      {"length, one segment", Script().readRequest().send(head + "Content-Length: 5\r\n\r\nhello"),
       "hello"},
      // The server never closes: a client that read on after the length would never end.
      {"length 0 completes without a read",
       Script().readRequest().send(head + "Content-Length: 0\r\n\r\n").stall(), ""},
      {"length reached, server silent after",
       Script().readRequest().send(head + "Content-Length: 3\r\n\r\nabc").stall(), "abc"},
      {"split writes",
       Script()
           .readRequest()
           .send("HTTP/1.1 20")
           .pause(20ms)
           .send("0 OK\r\nContent-Le")
           .pause(20ms)
           .send("ngth: 6\r\n\r")
           .pause(20ms)
           .send("\nabc")
           .pause(20ms)
           .send("def")
           .stall(),
       "abcdef"},
      {"to the end of the stream",
       Script().readRequest().send(head + "X: y\r\n\r\nuntil").pause(20ms).send(" close").close(),
       "until close"},
      {"not a length: read to the end",
       Script().readRequest().send(head + "Content-Length: many\r\n\r\nabc").close(), "abc"},
      {"no header lines at all", Script().readRequest().send("HTTP/1.0 200 OK\r\n\r\nbare"),
       "bare"},
      {"chunked, assembled", Script().readRequest().send(chunked({"ab", "cde", "f"})).stall(),
       "abcdef"},
      {"chunked, split inside a chunk",
       Script()
           .readRequest()
           .send(head + "Transfer-Encoding: chunked\r\n\r\n5\r\nab")
           .pause(20ms)
           .send("cde\r\n0\r\n\r\n")
           .stall(),
       "abcde"},
      {"Chunked is not chunked",
       Script().readRequest().send(head + "Transfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"),
       "2\r\nab\r\n0\r\n\r\n"},
      {"gzip, chunked is not chunked",
       Script().readRequest().send(head +
                                   "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"),
       "2\r\nab\r\n0\r\n\r\n"},
      {"chunked with a length is not chunked",
       Script().readRequest().send(
           head + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\nab\r\n"),
       "2\r\nab\r\n"},
  };
  for (const auto& row : rows) {
    ScriptedServer server({row.script});
    boost::asio::io_context io;
    auto client = test_support::plainClient(io, server.port());
    Outcome outcome;
    test_support::runToEnd(io, *client, outcome);
    EXPECT_EQ(outcome.responses, 1) << row.name << ": " << outcome.error.asString();
    // Together with the line above this rules out a request that reports both a response and an
    // error.
    EXPECT_EQ(outcome.errors, 0) << row.name;
    EXPECT_EQ(outcome.body, row.body) << row.name;
  }
}

// A peer that closes before the body it announced is complete has failed; what arrived
// must not be handed on as the whole answer.
TEST(HttpClientResponse, BodyCutShortIsAnError) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  // Two rows announce a length and get less, 60 of 100 bytes and 0 of 5. The other two are
  // chunked: one lacks the zero-size chunk although its data is complete, the other stops after 2
  // of 5 bytes.
  const std::vector<std::pair<const char*, Script>> rows = {
      {"length 100, only 60 arrive",
       Script().readRequest().send(head + "Content-Length: 100\r\n\r\n" + std::string(60, 'z'))},
      {"length 5, nothing arrives",
       Script().readRequest().send(head + "Content-Length: 5\r\n\r\n").close()},
      {"chunked without its last chunk",
       Script().readRequest().send(head + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n")},
      {"chunked, cut inside a chunk",
       Script().readRequest().send(head + "Transfer-Encoding: chunked\r\n\r\n5\r\nab")},
  };
  for (const auto& [name, script] : rows) {
    ScriptedServer server({script});
    boost::asio::io_context io;
    auto client = test_support::plainClient(io, server.port());
    Outcome outcome;
    test_support::runToEnd(io, *client, outcome);
    // The part that did arrive must not come through the response handler, not even in addition to
    // the error.
    EXPECT_EQ(outcome.responses, 0) << name;
    ASSERT_EQ(outcome.errors, 1) << name;
    EXPECT_EQ(outcome.error.getCode(), 71) << name;
    EXPECT_EQ(outcome.error.getProperty("description"),
              "Connection closed before the whole body arrived")
        << name;
  }
}

// A peer cannot make the client hold more than its limits: a status line or headers without
// an end, a body longer than the body limit in any form, a chunk that never completes. Each
// ends the request with an error that names the limit; at the limit the answer is taken.
TEST(HttpClientResponse, WhatTheClientHoldsIsBounded) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  // This limit is the client's own and is not set by the test; the 70000 bytes in the rows lie
  // above it.
  const std::string headLimit =
      "The response's status line and headers are longer than the limit of 65536 bytes";
  // Has to match the value given to setMaxResponseBodySize below.
  const std::string bodyLimit = "The response body is larger than the limit of 1000 bytes";
  struct Row {
    const char* name;
    Script script;
    // True hands chunks to a handler as they come, false has the client assemble them into one
    // body; the limit works differently for the two.
    bool withChunks;
    std::string error;  // empty: the answer is taken
  };
  // A declared length of 1001 is refused from the header alone, as the server sends no body byte.
  // Two chunks of 600 make 1200 when assembled and go over 1000, but handed on one at a time each
  // is within it. The last row's size "100000" is hexadecimal, 1048576 bytes; with 1500 of them
  // held and the chunk still incomplete, the limit has been passed.
  const std::vector<Row> rows = {
      {"endless status line", Script().readRequest().send(std::string(70000, 'a')).stall(), false,
       headLimit},
      {"endless header",
       Script().readRequest().send(head + "X: " + std::string(70000, 'a')).stall(), false,
       headLimit},
      {"declared length over the limit",
       Script().readRequest().send(head + "Content-Length: 1001\r\n\r\n").stall(), false,
       bodyLimit},
      {"length at the limit",
       Script().readRequest().send(head + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'b')),
       false, ""},
      {"body to the end of the stream over the limit",
       Script().readRequest().send(head + "\r\n" + std::string(1500, 'b')).stall(), false,
       bodyLimit},
      {"chunks assembled over the limit",
       Script().readRequest().send(chunked({std::string(600, 'c'), std::string(600, 'c')})).stall(),
       false, bodyLimit},
      {"chunks handed on are not held",
       Script().readRequest().send(chunked({std::string(600, 'c'), std::string(600, 'c')})), true,
       ""},
      {"a chunk that never completes",
       Script()
           .readRequest()
           .send(head + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(1500, 'd'))
           .stall(),
       true, bodyLimit},
  };
  for (const auto& row : rows) {
    // The checks below carry no row name of their own; this adds it to each failure message.
    SCOPED_TRACE(row.name);
    ScriptedServer server({row.script});
    boost::asio::io_context io;
    auto client = test_support::plainClient(io, server.port());
    // Set before the request starts, so that it applies from the first byte read.
    client->setMaxResponseBodySize(1000);
    Outcome outcome;
    test_support::runToEnd(io, *client, outcome, row.withChunks);
    if (row.error.empty()) {
      EXPECT_EQ(outcome.errors, 0) << outcome.error.asString();
      // An answer that is taken ends in a response or in a final empty chunk, depending on
      // withChunks, but in only one of them.
      EXPECT_EQ(outcome.responses + outcome.finalChunks, 1);
      continue;
    }
    EXPECT_EQ(outcome.responses + outcome.finalChunks, 0);
    ASSERT_EQ(outcome.errors, 1);
    EXPECT_EQ(outcome.error.getCode(), EMSGSIZE);
    EXPECT_EQ(outcome.error.getProperty("description"), row.error);
  }
}

TEST(HttpClientResponse, MalformedChunkFramingIsAnError) {
  // The size line "2" ends in a bare line feed instead of CR LF. The client treats that as an
  // error and does not try to read on.
  ScriptedServer server({Script().readRequest().send(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n")});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  EXPECT_EQ(outcome.responses, 0);
  ASSERT_EQ(outcome.errors, 1);
  EXPECT_EQ(outcome.error.getCode(), 71);
  EXPECT_EQ(outcome.error.getProperty("description"), "Malformed chunked body");
}

TEST(HttpClientChunks, EachChunkThenOneEmptyChunk) {
  ScriptedServer server({Script().readRequest().send(chunked({"one", "two", "three"}))});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome, true);
  // The empty chunk comes exactly once and last, and it is how a handler learns that the body is
  // complete.
  EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"one", "two", "three", ""}));
  // With a chunk handler the response handler is not called at all, not even at the end.
  EXPECT_EQ(outcome.responses, 0);
  EXPECT_EQ(outcome.errors, 0);
  EXPECT_EQ(outcome.status, 200);
}

TEST(HttpClientChunks, ChunkHandlerSetBeforeExecuteStays) {
  ScriptedServer server({Script().readRequest().send(chunked({"a"}))});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  Outcome outcome;
  client->setChunkHandler(outcome.onChunk());
  // The last argument asks for no chunk handler in execute; the one set above must not be cleared
  // by that.
  test_support::runToEnd(io, *client, outcome, false);
  EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(outcome.responses, 0);
}

TEST(HttpClientChunks, LargeChunkArrivesInMebibytePieces) {
  // The size is chosen so that it does not divide evenly: 3000000 is twice 1048576 plus 902848.
  std::string big(3000000, 'q');
  // The three letters sit at the first byte of each expected piece, at 0, 1048576 and 2097152, so
  // a piece that starts one byte off is noticed even when the sizes are right.
  big[0] = 'A';
  big[1048576] = 'B';
  big[2097152] = 'C';
  ScriptedServer server({Script().readRequest().send(chunked({big}))});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome, true);
  // Three pieces of the one chunk and the empty chunk at the end.
  ASSERT_EQ(outcome.chunks.size(), 4u);
  EXPECT_EQ(outcome.chunks[0].size(), 1048576u);
  EXPECT_EQ(outcome.chunks[1].size(), 1048576u);
  EXPECT_EQ(outcome.chunks[2].size(), 902848u);
  EXPECT_EQ(outcome.chunks[0][0], 'A');
  EXPECT_EQ(outcome.chunks[1][0], 'B');
  EXPECT_EQ(outcome.chunks[2][0], 'C');
  EXPECT_EQ(outcome.chunks[3], "");
}

// A refused chunk stops delivery and reading; resuming offers it again first.
TEST(HttpClientChunks, PauseAndResume) {
  using namespace std::chrono_literals;
  ScriptedServer server({Script()
                             .readRequest()
                             .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                             .send("5\r\nfirst\r\n")
                             .pause(20ms)
                             .send("6\r\nsecond\r\n")
                             .pause(20ms)
                             .send("0\r\n\r\n")});
  // The client runs on threads of its own, which leaves the test's thread free to wait and to
  // resume.
  test_support::IoThreads threads(2);
  auto client = test_support::plainClient(threads.context(), server.port());
  Outcome outcome;
  int offers = 0;
  outcome.acceptChunk = [&](const std::string& chunk) {
    ++offers;
    // Refuses "first" the first time it is offered and accepts everything after that.
    return !(chunk == "first" && offers == 1);
  };
  client->execute(outcome.onResponse(), outcome.onError(), outcome.onChunk());
  // A refused chunk is recorded too, so one entry means that it has been offered and the client is
  // now paused.
  ASSERT_TRUE(outcome.waitFor([&] { return outcome.chunks.size() == 1; }));
  // Paused: the server's later chunks are not read, whatever time passes.
  ASSERT_TRUE(server.waitForFinished(0));
  {
    // The handlers add to the outcome on other threads, so it is read under its mutex.
    std::lock_guard<std::mutex> guard(outcome.mutex);
    EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"first"}));
  }
  client->resumeChunkProcessing();
  ASSERT_TRUE(outcome.waitEnded());
  std::lock_guard<std::mutex> guard(outcome.mutex);
  // "first" stands twice because it was offered twice; the refused offer did not use it up.
  EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"first", "first", "second", ""}));
  EXPECT_EQ(outcome.errors, 0);
}

TEST(HttpClientChunks, ResumeWithNothingPausedDoesNothing) {
  ScriptedServer server({Script().readRequest().send(chunked({"x"}))});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  Outcome outcome;
  // Called before the request has started and again after it has ended; neither call may deliver a
  // chunk or disturb the request.
  client->resumeChunkProcessing();
  test_support::runToEnd(io, *client, outcome, true);
  client->resumeChunkProcessing();
  io.run();
  EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"x", ""}));
}

TEST(HttpClientHandlers, ConnectHandlerRunsOnceAfterTheWrite) {
  ScriptedServer server({Script().readRequest().send(kOk)});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  int connects = 0;
  client->setConnectHandler([&] { ++connects; });
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  // The handler runs once for the request, although the whole answer is read after it.
  EXPECT_EQ(connects, 1);
  // Once written, a new handler runs at once on the calling thread.
  int late = 0;
  client->setConnectHandler([&] { ++late; });
  // Checked without running the io_context in between, so the handler must have been called inside
  // setConnectHandler.
  EXPECT_EQ(late, 1);
}

TEST(HttpClientHandlers, ExceptionInAHandlerEndsTheRequest) {
  // The server reads the request and then stays silent, so only the exception can end it.
  ScriptedServer server({Script().readRequest().stall()});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  client->setConnectHandler([] { throw std::runtime_error("handler broke"); });
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  ASSERT_EQ(outcome.errors, 1);
  // The same code as for the status line with a letter as major version: an exception is reported
  // alike wherever it comes from.
  EXPECT_EQ(outcome.error.getCode(), 131);
  EXPECT_EQ(outcome.error.getProperty("description"), "Unexpected exception: handler broke");
  // Address, port and uri are attached to the error so that it can be matched to its request.
  EXPECT_EQ(outcome.error.getProperty("address"), "127.0.0.1");
  EXPECT_EQ(outcome.error.getProperty("port"), std::to_string(server.port()));
  EXPECT_EQ(outcome.error.getProperty("uri"), "/x");
}

// After close nothing is reported and nothing is logged.
TEST(HttpClientClose, CloseDuringTheRequest) {
  ScriptedServer server({Script().readRequest().stall()});
  test_support::LogCapture log(core::log::LogLevel::WARNING);
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  // Closes from inside a handler, on the thread that runs the client, with the answer still
  // outstanding.
  client->setConnectHandler([&] { client->close(); });
  // Gives the client a deadline that is still pending at the close; it must not report a timeout
  // afterwards.
  client->setRequestTimeout(boost::posix_time::seconds(30));
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  // A close by the caller is not an outcome: neither the response nor the error handler runs.
  EXPECT_EQ(outcome.ends(), 0);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(log.empty()) << log.lines().front().second;
}

TEST(HttpClientClose, CloseFromAnotherThreadWhileReading) {
  // The status line arrives but the headers never do, which leaves the client in the middle of
  // reading.
  ScriptedServer server({Script().readRequest().send("HTTP/1.1 200 OK\r\n").stall()});
  test_support::LogCapture log(core::log::LogLevel::WARNING);
  test_support::IoThreads threads(2);
  auto client = test_support::plainClient(threads.context(), server.port());
  Outcome outcome;
  client->execute(outcome.onResponse(), outcome.onError());
  // Waits for the blank line that ends the request's head, so the close comes after the request
  // was written and not during the connect.
  ASSERT_TRUE(server.waitForReceived(0, "\r\n\r\n"));
  client->close();
  // The second close finds the work done and must report nothing either.
  client->close();
  // The server sees the connection end; no handler runs after close.
  server.stop();
  EXPECT_EQ(outcome.ends(), 0);
  EXPECT_TRUE(log.empty());
}

// A descriptor already gone when the client closes gives "bad descriptor", which only means
// the connection ended: not logged.
TEST(HttpClientClose, ConnectionEndCloseErrorIsNotLogged) {
  ScriptedServer server({Script().readRequest().stall()});
  test_support::LogCapture log(core::log::LogLevel::WARNING);
  boost::asio::io_context io;
  // Built by hand because the test needs the derived class with its access to the descriptor; the
  // uri is therefore set here too.
  auto client = boost::make_shared<ProbeClient>(io, "127.0.0.1", std::to_string(server.port()),
                                                boost::posix_time::pos_infin);
  client->request().setUri("/x");
  client->setConnectHandler([&] {
    ::close(client->descriptor());
    // The descriptor was closed underneath the client just before, so its own close fails; that
    // failure must reach neither the error handler nor the log.
    client->close();
  });
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  EXPECT_EQ(outcome.ends(), 0);
  EXPECT_TRUE(log.empty());
}

TEST(HttpClientClose, ServerResetEndsTheRequestOnce) {
  // The reset comes after part of an answer, with the client reading headers.
  ScriptedServer server({Script().readRequest().send("HTTP/1.1 200 OK\r\n").reset()});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  // The total is checked as well as the errors, so a second report through another handler would
  // show.
  EXPECT_EQ(outcome.ends(), 1);
  EXPECT_EQ(outcome.errors, 1);
}

TEST(HttpClientClose, EarlyCloseBeforeAnyAnswer) {
  ScriptedServer server({Script().readRequest().close()});
  boost::asio::io_context io;
  auto client = test_support::plainClient(io, server.port());
  Outcome outcome;
  test_support::runToEnd(io, *client, outcome);
  ASSERT_EQ(outcome.errors, 1);
  // Without a single byte of an answer, the end of stream is passed on as it is. This differs from
  // a close in the middle of a body, which is reported as error 71 with a description of its own.
  EXPECT_TRUE(outcome.error == boost::system::error_code(boost::asio::error::eof))
      << outcome.error.asString();
}
