// Request dispatch through the test server program: handler lookup, the method and origin
// checks, the not-found answer, the body limit, and seeded random requests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/RandomInput.hpp>
#include <testing/TestSupport.hpp>

#include "ServerProcess.hpp"

namespace http_server_test {
namespace {

struct DispatchCase {
  std::string name;
  std::string requestLine;  // method and URI
  // Each header needs its own CRLF, since `run` adds only the blank line that ends the head.
  std::string headers;
  std::string status;    // the status line's code and reason
  std::string bodyPart;  // found in the body ("" for none)
  std::string logged;    // an ERROR line holding this ("" for none)
};

// Both server processes are started once and shared by the tests of this suite, so their logs and
// request counts carry over from one case to the next.
class ServerDispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The allowed origin is a regular expression, hence the escaped dot; the port is part of what
    // it must match.
    plain_ = new ServerProcess({"--origin-check", "--allowed-origin", "good\\.example:8080"});
    based_ = new ServerProcess({"--base-uri", "/api", "--no-default"});
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete based_;
  }

  // Sends the cases one after another, each on its own connection. It returns void because
  // ASSERT_TRUE needs that; a failed assertion leaves only this function, not the calling test.
  void run(ServerProcess& server, const std::vector<DispatchCase>& cases) {
    ASSERT_TRUE(server.serving()) << server.log();
    for (const DispatchCase& c : cases) {
      SCOPED_TRACE(c.name);
      // The Host is the same for every case, so `myhost:8000` is what the origins in the tables
      // are compared with.
      RawResponse response(
          roundTrip(server.endpoint(),
                    c.requestLine + " HTTP/1.1\r\nHost: myhost:8000\r\n" + c.headers + "\r\n"));
      EXPECT_EQ(response.statusLine(), "HTTP/1.1 " + c.status);
      EXPECT_EQ(response.header("Connection"), "close");
      if (!c.bodyPart.empty()) {
        EXPECT_NE(response.body.find(c.bodyPart), std::string::npos) << response.body;
      }
      if (!c.logged.empty()) {
        // The count covers the server's whole log, not just this request, so each expected text
        // must occur once over all cases sent to that server. A new case that is refused therefore
        // needs a URI or origin that makes its message distinct.
        EXPECT_EQ(server.logCount("ERROR " + c.logged), 1u) << server.log();
      }
    }
  }

  static ServerProcess* plain_;
  static ServerProcess* based_;
};

ServerProcess* ServerDispatch::plain_ = nullptr;
ServerProcess* ServerDispatch::based_ = nullptr;

TEST_F(ServerDispatch, ChoosesHandlersAndChecksMethodAndOrigin) {
  const std::string echoed = "200 OK";
  run(*plain_,
      {
          {"earlier prefix wins", "GET /a/b/c", "", echoed, "uri: /a/b/c\nprefix: /a\n", ""},
          {"prefix continues a segment", "GET /jobsearch", "", echoed, "prefix: /jobs\n", ""},
          {"prefix before a query", "GET /jobs?x=1", "", echoed, "prefix: /jobs\n", ""},
          {"default handler", "GET /other", "", echoed, "uri: /other\nprefix: \n", ""},
          {"lower-case method", "get /lower", "", "405 Method Not Allowed", "",
           "Invalid method get requested for uri: /lower"},
          {"TRACE", "TRACE /x", "", "405 Method Not Allowed", "",
           "Invalid method TRACE requested for uri: /x"},
          // What follows a CONNECT's head is no request: it is refused before any handler,
          // a proxy's too.
          {"CONNECT", "CONNECT /connect", "", "501 Not Implemented", "", ""},
          {"CONNECT to a proxy", "CONNECT /proxy/x", "Content-Length: 0\r\n", "501 Not Implemented",
           "", ""},
          {"proxy takes any method", "TRACE /proxy/x", "", echoed, "method: TRACE\n", ""},
          {"proxy takes any origin", "GET /proxy/y", "Origin: http://elsewhere:1\r\n", echoed,
           "prefix: /proxy\n", ""},
          {"no origin", "GET /o1", "", echoed, "", ""},
          {"same host, other scheme", "GET /o2", "Origin: https://myhost:8000\r\n", echoed, "", ""},
          {"other port", "GET /x", "Origin: http://myhost:9000\r\n", "400 Bad Request", "",
           "Rejecting request with mismatched originator myhost:9000 - expected: myhost:8000 "
           "for URI /x"},
          {"referer when origin is missing", "GET /o3", "Referer: http://other:8000/page\r\n",
           "400 Bad Request", "",
           "Rejecting request with mismatched originator other:8000 - expected: myhost:8000 "
           "for URI /o3"},
          {"unparsable origin passes", "GET /o4", "Origin: null\r\n", echoed, "", ""},
          {"allowed pattern", "GET /o5", "Origin: http://good.example:8080\r\n", echoed, "", ""},
          {"pattern matches whole host only", "GET /o6", "Origin: http://good.example:80801\r\n",
           "400 Bad Request", "",
           "Rejecting request with mismatched originator good.example:80801 - expected: "
           "myhost:8000 for URI /o6"},
          {"pattern is not a search", "GET /o7", "Origin: http://xgood.example:8080\r\n",
           "400 Bad Request", "",
           "Rejecting request with mismatched originator xgood.example:8080 - expected: "
           "myhost:8000 for URI /o7"},
          {"blocking handler", "GET /blocking", "", echoed, "blocking", ""},
      });
}

TEST_F(ServerDispatch, BaseUriPrefixesAndNotFound) {
  // The reported prefix includes the base URI. This server runs without a default handler, so a
  // path that no prefix matches ends in a 404, where the other server would echo it.
  run(*based_,
      {
          {"under the base URI", "GET /api/a/b/c", "", "200 OK", "prefix: /api/a\n", ""},
          {"outside the base URI", "GET /a/x", "", "404 Not Found", "",
           "Handler not found for uri: /a/x"},
          {"no handler", "GET /x", "", "404 Not Found", "", "Handler not found for uri: /x"},
      });
  // The not-found requests were dispatched, answered and counted. A request's finish is
  // counted when its connection closes, which may come after the client has read the answer:
  // asked again until everything before the current /counts has settled. Each earlier /counts
  // adds one start, one return and one finish.
  std::string counts;
  // The three requests above and the first /counts make 4 starts. Once settled, 3 have finished
  // (all but the current one) and 1 has returned (neither the current one nor the two without a
  // handler). A second poll expects 5, 4 and 2. Any further request to this server from the suite
  // would upset the difference of 3.
  EXPECT_TRUE(eventually([&] {
    // Kept outside the lambda so that a failure prints the last counts seen.
    counts = RawResponse(get(based_->endpoint(), "/api/counts")).body;
    const long started = countOf(counts, "started");
    return started >= 4 && countOf(counts, "finished") == started - 1 &&
           countOf(counts, "returned") == started - 3;
  })) << counts;
}

TEST(ServerBodyLimit, LongerBodyIsRefusedAndLimitIsEchoed) {
  ServerProcess server({"--max-content-length", "1048576"});
  ASSERT_TRUE(server.serving()) << server.log();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: ";

  // One byte over the limit is announced but only a single byte of body is sent, so the refusal
  // has to come from the Content-Length header alone, without waiting for the rest.
  RawResponse refused(roundTrip(server.endpoint(), head + "1048577\r\n\r\n" + "x"));
  EXPECT_EQ(refused.statusLine(), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(server.logCount("ERROR Max content length exceeded"), 1u) << server.log();

  // Exactly the limit, which is still accepted.
  const std::string body(1048576, 'b');
  RawResponse echoed(roundTrip(server.endpoint(), head + "1048576\r\n\r\n" + body));
  EXPECT_EQ(echoed.statusLine(), "HTTP/1.1 200 OK");
  // The echo puts these fixed lines before the body, so the expected size is their length plus
  // 1048576.
  EXPECT_EQ(echoed.body.size(), std::string("method: POST\nuri: /echo\nprefix: \nuid: -1\n"
                                            "gid: -1\nbody: ")
                                        .size() +
                                    body.size());

  // A body in chunks is decoded for the handler, and held to the same limit: a chunk that
  // would pass it is refused, as too large, before its data is read.
  const std::string chunkedHead =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunks of 3 and 2 bytes must reach the handler joined as `abcde`, without the chunk sizes.
  RawResponse chunked(
      roundTrip(server.endpoint(), chunkedHead + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(chunked.body.ends_with("\nbody: abcde")) << chunked.body;
  // Hex 80000 is 524288 bytes, half the limit, and is sent in full. The next chunk announces
  // 524289, which makes 1048577 in total, one too many; none of its data follows, so the size line
  // alone must bring the answer.
  RawResponse tooLarge(roundTrip(
      server.endpoint(), chunkedHead + "80000\r\n" + std::string(0x80000, 'c') + "\r\n80001\r\n"));
  EXPECT_EQ(tooLarge.statusLine(), "HTTP/1.1 413 Payload Too Large");
  // Counted over the whole log: one from the refused Content-Length above and one from this chunk.
  // The bodies within the limit added none.
  EXPECT_EQ(server.logCount("ERROR Max content length exceeded"), 2u) << server.log();
  EXPECT_EQ(server.terminate(), 0);
}

// Every random request gets some answer and the server outlives them all.
TEST(ServerRandomRequests, EachIsAnswered) {
  ServerProcess server(
      {"--origin-check", "--allowed-origin", "ok\\.[a-z]+", "--read-timeout-ms", "5000"});
  ASSERT_TRUE(server.serving()) << server.log();
  // Besides the usual methods there are a lower-case one, two the server refuses (TRACE, CONNECT)
  // and unknown ones.
  const std::vector<std::string> methods = {"GET",     "POST",    "HEAD",   "PUT",
                                            "OPTIONS", "PATCH",   "DELETE", "get",
                                            "TRACE",   "CONNECT", "BREW",   "X"};
  const std::vector<std::string> uris = {"/",       "/a",     "/a/b",      "/jobs",
                                         "/jobsx",  "/proxy", "/blocking", "/fixed",
                                         "/counts", "/%00",   "/a?b=c&d"};
  const std::vector<std::string> origins = {"http://localhost",
                                            "http://ok.example",
                                            "ftp://x",
                                            "http://localhost:1/p",
                                            "",
                                            "://",
                                            "null"};
  // Line breaks would end the head early, which is not what this test is about.
  auto oneLine = [](std::string text) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
  };
  testing_support::forEachRandomInput(0x48d15, [&](testing_support::RandomInput& input) {
    std::string uri = input.pick(uris);
    // About a third of the URIs are altered, with the listed characters as material; the others
    // stay as picked, so that known handlers are still reached often.
    if (input.oneIn(3))
      uri = oneLine(input.mutate(uri, {"/", "?", "%"}));
    std::string origin = input.pick(origins);
    if (input.oneIn(4))
      origin = oneLine(input.mutate(origin, {":", "/", "."}));
    // The same value goes out under either name, because the origin check falls back to Referer.
    const std::string name = input.oneIn(2) ? "Origin: " : "Referer: ";
    // The explicit length of 0 makes the request complete with its head, so the server has no body
    // to wait for, whatever the method.
    const std::string request = input.pick(methods) + " " + uri +
                                " HTTP/1.1\r\nHost: localhost\r\n" + name + origin +
                                "\r\nContent-Length: 0\r\n\r\n";
    const std::string answer = roundTrip(server.endpoint(), request);
    // `rfind` from position 0 can match only at the very start, so this asks for an HTTP/1.1
    // status line of any code. An empty answer fails, and the request is printed.
    EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << request;
  });
  // After all the random input an ordinary request must still succeed, and the process must still
  // end with exit status 0.
  EXPECT_NE(RawResponse(get(server.endpoint(), "/x")).statusLine().find("200"), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace http_server_test
