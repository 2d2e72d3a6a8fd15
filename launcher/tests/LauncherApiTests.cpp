// The built launcher, with scripted plugins as its clusters, answering over real sockets: the
// routing of the user paths, caller authentication, the cluster, info, user and status
// answers, the body limit and seeded random requests. One launcher serves the whole suite.

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include <core/http/Util.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>

#include "LauncherProgramSupport.hpp"

namespace {

using launcher_test::clusterSection;
using launcher_test::parseBody;
using test_support::LauncherRequest;
using test_support::LauncherResponse;
using test_support::LauncherRunner;

class LauncherApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LauncherRunner::Options options =
        launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
    options.serverLines = {"admin-group=vx-staff"};
    for (const char* name : {"alpha", "beta", "gamma"})
      options.clusters.push_back(clusterSection(name, VX_SCRIPTED_PLUGIN));
    runner_ = new LauncherRunner(options);
    for (const char* name : {"alpha", "beta", "gamma"})
      launcher_test::writePluginScript(*runner_, name, launcher_test::clusterInfoScript(name));
    started_ = runner_->start();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << runner_->stderrText(); }

  static LauncherResponse get(const std::string& uri, const std::string& user = "vx-bob") {
    LauncherRequest request;
    request.uri = uri;
    request.user = user;
    return runner_->send(request);
  }

  static LauncherRunner* runner_;
  static bool started_;
};

LauncherRunner* LauncherApi::runner_ = nullptr;
bool LauncherApi::started_ = false;

std::string httpDateFromNow(long seconds) {
  const auto now = boost::posix_time::second_clock::universal_time();
  return core::http::util::httpDate(now + boost::posix_time::seconds(seconds));
}

TEST_F(LauncherApi, UnsignedStatusAnswersWithMetricsAndGreen) {
  LauncherRequest request;
  request.sign = false;
  const LauncherResponse response = runner_->send(request);
  ASSERT_EQ(response.status, 200);
  core::json::Object body = parseBody(response).getObject();
  core::json::Object metrics = body["metrics"].getObject();
  std::vector<std::string> names;
  for (const auto& member : metrics)
    names.push_back(member.getName());
  EXPECT_EQ(names, (std::vector<std::string>{"runTime", "totalRequests", "connectionCount"}));
  EXPECT_EQ(metrics["runTime"].getString().size(), 8u);
  EXPECT_GE(metrics["totalRequests"].getUInt64(), 1u);
  EXPECT_GE(metrics["connectionCount"].getUInt64(), 1u);
  EXPECT_EQ(body["status"].getString(), "Green");
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_EQ(response.header("Connection"), "close");
  EXPECT_EQ(response.header("Pragma"), "no-cache");
}

TEST_F(LauncherApi, UserPathsReachTheUserEndpoint) {
  for (const char* uri :
       {"/v1/user", "/v2/user", "/user", "/v1/user/", "/v1/user?x=1", "/v99999999999/user"}) {
    const LauncherResponse response = get(uri);
    ASSERT_EQ(response.status, 200) << uri << "\n" << response.raw;
    EXPECT_EQ(response.body, "{\"isAdmin\":false,\"username\":\"vx-bob\"}") << uri;
  }
  for (const char* uri : {"/v3/user", "/V1/user", "/v1", "/"}) {
    const LauncherResponse response = get(uri);
    EXPECT_EQ(response.status, 404) << uri;
    EXPECT_EQ(response.body, "") << uri;
  }
}

TEST_F(LauncherApi, CallersAreAuthenticated) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user;
    std::string bearer;
    bool sign;
    int status;
    std::string body;  // checked when not empty
    std::string log;   // expected in the launcher's log when not empty
  } cases[] = {
      {"cookie", {}, "vx-bob", "", true, 200, "{\"isAdmin\":false,\"username\":\"vx-bob\"}", ""},
      {"date 900 s ahead", {{"Date", httpDateFromNow(900)}}, "vx-bob", "", true, 200, "", ""},
      {"date 901 s behind",
       {{"Date", httpDateFromNow(-901)}},
       "vx-bob",
       "",
       true,
       401,
       "",
       "Received stale message with date "},
      {"ISO date",
       {{"Date", "2026-12-18T06:00:00Z"}},
       "vx-bob",
       "",
       true,
       401,
       "",
       "Invalid date specified on request"},
      {"unsigned", {}, "vx-bob", "", false, 401, "", "No signature specified on request"},
      {"bearer beats cookie",
       {},
       "vx-alice",
       runner_->bearerToken("vx-bob"),
       true,
       200,
       "{\"isAdmin\":false,\"username\":\"vx-bob\"}",
       ""},
      {"bad bearer falls back to the cookie",
       {},
       "vx-bob",
       "not-a-token",
       true,
       200,
       "{\"isAdmin\":false,\"username\":\"vx-bob\"}",
       ""},
      {"bare Bearer",
       {{"Authorization", "Bearer"}},
       "vx-bob",
       "",
       true,
       200,
       "{\"isAdmin\":false,\"username\":\"vx-bob\"}",
       ""},
      {"user identity header is not part of the signature",
       {{"X-VexmoorUserIdentity", "vx-alice"}},
       "vx-bob",
       "",
       true,
       200,
       "{\"isAdmin\":false,\"username\":\"vx-bob\"}",
       ""},
      {"admin group member",
       {},
       "vx-alice",
       "",
       true,
       200,
       "{\"isAdmin\":true,\"username\":\"vx-alice\"}",
       ""},
      {"no caller", {}, "", "", true, 401, "", "No authorization provided for request"},
      // "*" stands for every user; a signed name "*" is no caller, and no administrator.
      {"cookie for *", {}, "*", "", true, 401, "", "A request names the user \"*\""},
      {"bearer token for *", {}, "", runner_->bearerToken("*"), true, 401, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherRequest request;
    request.uri = "/v1/user";
    request.headers = c.headers;
    request.user = c.user;
    request.bearer = c.bearer;
    request.sign = c.sign;
    const LauncherResponse response = runner_->send(request);
    EXPECT_EQ(response.status, c.status) << response.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
    if (c.status == 401) {
      EXPECT_EQ(response.body, "");
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(runner_->waitForLog(c.log)) << runner_->stderrText();
    }
  }
}

TEST_F(LauncherApi, AChangedBodyByteBreaksTheSignature) {
  LauncherRequest request;
  request.uri = "/v1/user";
  request.user = "vx-bob";
  request.body = "{\"any\":\"body\"}";
  std::string text = runner_->requestText(request);
  EXPECT_EQ(runner_->sendRaw(text).status, 200);
  text.back() = ']';
  EXPECT_EQ(runner_->sendRaw(text).status, 401);
}

TEST_F(LauncherApi, SignatureMadeByTheOpensslCommandLineIsAccepted) {
  testing_support::TempDir dir;
  const std::string date = httpDateFromNow(0);
  const std::string body = "payload";
  std::ofstream(dir.file("payload"), std::ios::binary) << date << "\n" << body;
  const core::testing::ShellResult signature =
      core::testing::runShell("openssl dgst -sha256 -sign '" + std::string(VX_REQUEST_SIGNING_KEY) +
                              "' '" + dir.file("payload") + "' | base64 -w0");
  ASSERT_EQ(signature.status, 0);
  LauncherRequest request;
  request.uri = "/v1/user";
  request.user = "vx-bob";
  request.body = body;
  request.sign = false;
  request.headers = {{"Date", date}, {"X-VX-Message-Signature", signature.output}};
  const LauncherResponse response = runner_->send(request);
  EXPECT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(response.body, "{\"isAdmin\":false,\"username\":\"vx-bob\"}");
}

TEST_F(LauncherApi, ClustersAnswerOneEntryPerClusterWithoutEnvelope) {
  const LauncherResponse response = get("/v1/clusters");
  ASSERT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  core::json::Array clusters = parseBody(response).getArray();
  ASSERT_EQ(clusters.getSize(), 3u) << response.body;
  std::set<std::string> names;
  for (const core::json::Value& value : clusters) {
    core::json::Object entry = value.getObject();
    names.insert(entry["name"].getString());
    EXPECT_EQ(entry["type"].getString(), "Local");
    EXPECT_EQ(entry["queues"].getArray()[0].getString(), entry["name"].getString());
    for (const char* member : {"requestId", "responseId", "messageType"})
      EXPECT_FALSE(entry.hasMember(member)) << member;
  }
  EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta", "gamma"}));
}

TEST_F(LauncherApi, InfoAddsTheVersion) {
  const LauncherResponse response = get("/info");
  ASSERT_EQ(response.status, 200) << response.raw;
  core::json::Object body = parseBody(response).getObject();
  core::json::Object version = body["version"].getObject();
  EXPECT_EQ(version["major"].getInt(), 2);
  EXPECT_EQ(version["minor"].getInt(), 28);
  EXPECT_EQ(version["patch"].getInt(), 0);
  EXPECT_EQ(version["build"].getInt(), 615);
  EXPECT_FALSE(version["revision"].getString().empty());
  EXPECT_EQ(body["clusters"].getArray().getSize(), 3u);
}

// A body whose length the head does not state plainly is refused by the HTTP layer before
// any of it is read: a length that is not only digits, or two lengths that differ. (A length
// of -5 used to be read as a huge one, and the caller waited for the read timeout.)
TEST_F(LauncherApi, UnclearContentLengthsAreRefusedAtOnce) {
  struct Case {
    std::string name;
    std::string lengthHeaders;
    std::string body;
  } cases[] = {
      {"negative", "Content-Length: -5\r\n", ""},
      {"with a sign", "Content-Length: +2\r\n", "{}"},
      {"two that differ", "Content-Length: 2\r\nContent-Length: 3\r\n", "{}x"},
      {"a list", "Content-Length: 2, 2\r\n", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LauncherResponse response = runner_->sendRaw(
        "POST /v1/jobs HTTP/1.1\r\nHost: localhost\r\n" + c.lengthHeaders + "\r\n" + c.body);
    EXPECT_EQ(response.status, 400) << response.raw;
    EXPECT_EQ(response.body, "");
  }
  // The same request with its length stated once is routed (and refused there for its
  // missing signature).
  EXPECT_EQ(runner_
                ->sendRaw("POST /v1/jobs HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
                          "Content-Length: 2\r\n\r\n{}")
                .status,
            401);
}

// The framing of a request is read the one way every front before the launcher reads it:
// each other reading is refused, or read by its chunks and the connection then ended; a
// well-formed chunked body is read, and a refused caller is told the scheme.
TEST_F(LauncherApi, FramingIsReadStrictly) {
  const std::string get = "GET /status HTTP/1.1\r\nHost: localhost\r\n";
  const std::string chunked = "3\r\n{}x\r\n0\r\n\r\n";
  struct Row {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Row> rows = {
      {"chunks", get + "Transfer-Encoding: chunked\r\n\r\n" + chunked, 200},
      {"extensions and a trailer",
       get + "Transfer-Encoding: chunked\r\n\r\n3;a=b;c=\"d\"\r\n{}x\r\n0\r\nT: 1\r\n\r\n", 200},
      {"a length beside chunks, and a request after them",
       get + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + get + "\r\n",
       200},
      {"chunks under gzip, with a length",
       get + "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n{}x", 501},
      {"two lines that make one list",
       get + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 501},
      {"a last coding other than chunked",
       get + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked, 400},
      {"an unknown coding alone", get + "Transfer-Encoding: rot13\r\n\r\n{}x", 400},
      {"chunks in HTTP/1.0", "GET /status HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       400},
      {"a folded length", get + "Content-Length: 0\r\n 3\r\n\r\n{}x", 400},
      {"words after a chunk's size",
       get + "Transfer-Encoding: chunked\r\n\r\n3 not an extension\r\n{}x\r\n0\r\n\r\n", 400},
      {"a trailer that is no field line",
       get + "Transfer-Encoding: chunked\r\n\r\n3\r\n{}x\r\n0\r\nno colon\r\n\r\n", 400},
      {"a target past the head limit",
       "GET /" + std::string(70000, 't') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LauncherResponse response = runner_->sendRaw(row.request);
    EXPECT_EQ(response.status, row.status) << response.raw.substr(0, 300);
    EXPECT_EQ(response.header("Connection"), "close");
    // One answer, whatever came after the body.
    EXPECT_EQ(response.raw.find("HTTP/1.1 ", 1), std::string::npos) << response.raw;
  }
  const LauncherResponse unsigned401 =
      runner_->sendRaw("POST /v1/jobs HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(unsigned401.status, 401);
  EXPECT_EQ(unsigned401.header("WWW-Authenticate"), "Bearer");
}

// `text` with its first `from` replaced by `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos)
    throw std::invalid_argument("no " + from + " in " + text);
  return text.replace(at, from.size(), to);
}

// Requests as clients write them, each followed on its connection by another: the launcher
// serves one request per connection, so the first is answered alone, saying so, and the
// connection ends; nothing a refused request carried is read as a request.
TEST_F(LauncherApi, RequestsAsClientsWriteThem) {
  const std::string status = "GET /status HTTP/1.1\r\nHost: localhost\r\n";
  const std::string next = "GET /user HTTP/1.1\r\nHost: localhost\r\n\r\n";
  LauncherRequest caller;
  caller.uri = "/v1/user";
  caller.bearer = runner_->bearerToken("vx-bob");
  const std::string user = runner_->requestText(caller);
  const std::string bearer = "Authorization: Bearer " + caller.bearer;
  const std::string named = "{\"isAdmin\":false,\"username\":\"vx-bob\"}";
  struct Row {
    std::string name;
    std::string request;
    int status;
    std::string body;  // the whole body; "-" for any
  };
  const std::vector<Row> rows = {
      {"a bearer token with a blank after it", edited(user, bearer, bearer + " "), 200, named},
      {"a tab after the colon, blanks and tabs after the token",
       edited(user, bearer, "Authorization:\tBearer " + caller.bearer + " \t"), 200, named},
      {"no blank after the colon", edited(user, "Host: localhost", "Host:localhost"), 200, named},
      {"a tab after the colon", edited(user, "Host: localhost", "Host:\tlocalhost"), 200, named},
      {"two blanks before a length, one after", status + "Content-Length:  2 \r\n\r\n{}", 200, "-"},
      {"a tab inside a value", status + "X-Note: a\tb\r\n\r\n", 200, "-"},
      {"close on a second Connection line",
       status + "Connection: keep-alive\r\nConnection: close\r\n\r\n", 200, "-"},
      {"no Host", edited(user, "Host: localhost\r\n", ""), 400, ""},
      {"two Hosts", edited(user, "Host: localhost\r\n", "Host: localhost\r\nHost: other\r\n"), 400,
       ""},
      {"HTTP/1.0 without Host", "GET /status HTTP/1.0\r\n\r\n", 200, "-"},
      {"one empty line before the request line", "\r\n" + user, 200, named},
      {"two empty lines before the request line", "\r\n\r\n" + user, 400, ""},
      {"a minor version of two digits", edited(user, "HTTP/1.1", "HTTP/1.10"), 400, ""},
      {"a leading zero in the version", edited(user, "HTTP/1.1", "HTTP/01.1"), 400, ""},
      {"HTTP/2.0", edited(user, "HTTP/1.1", "HTTP/2.0"), 505, ""},
      {"a blank after a chunk's size",
       status + "Transfer-Encoding: chunked\r\n\r\n2 \r\n{}\r\n0\r\n\r\n", 400, ""},
      {"CONNECT with a length that holds a request",
       "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\nContent-Length: " +
           std::to_string(next.size()) + "\r\n\r\n",
       501, ""},
      {"an absolute target", edited(user, "GET /v1/user", "GET http://localhost/v1/user"), 200,
       named},
      {"an absolute target without a path", "GET http://localhost?x HTTP/1.1\r\nHost: h\r\n\r\n",
       404, ""},
      {"HEAD of a GET resource", edited(user, "GET /v1/user", "HEAD /v1/user"), 200, ""},
      {"HTTP/1.0 waiting to continue",
       "GET /status HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", 200, "-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LauncherResponse response = runner_->sendRaw(row.request + next);
    EXPECT_EQ(response.status, row.status) << response.raw.substr(0, 300);
    if (row.body != "-") {
      EXPECT_EQ(response.body, row.body);
    }
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_EQ(testing_support::countOccurrences(response.raw, "HTTP/1.1 "), 1u) << response.raw;
  }
  // HEAD says how long the body of GET is.
  const LauncherResponse head =
      runner_->sendRaw(edited(user, "GET /v1/user", "HEAD /v1/user") + next);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(named.size()));
  EXPECT_EQ(head.header("Content-Type"), "application/json");
}

TEST_F(LauncherApi, BodiesAboveEightMebibytesAreRefused) {
  const std::size_t limit = 8388608;
  LauncherRequest request;
  request.sign = false;
  request.body.assign(limit, 'x');
  LauncherResponse response = runner_->send(request);
  EXPECT_EQ(response.status, 200) << response.raw.substr(0, 300);

  request.body.push_back('x');
  response = runner_->send(request);
  EXPECT_EQ(response.status, 400);
  EXPECT_TRUE(runner_->waitForLog("Max content length exceeded for request with uri /status"))
      << runner_->stderrText();
}

TEST_F(LauncherApi, RandomRequestsGetWellFormedAnswers) {
  const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "get", "PATCH", "X"};
  const std::vector<std::string> paths = {
      "/status", "/user", "/clusters", "/info",    "/jobs",
      "/v1",     "/v2",   "/v3",       "/",        "//",
      "/jobs/x", "/%00",  "/v1/user/", "/metrics", "/loadBalancerNodes"};
  const std::uint64_t seed = 0x6c61756e63686572ULL;
  std::cout << "random requests from base seed " << seed
            << " (a failing case names its own seed for VX_RANDOM_INPUT_SEED)" << std::endl;
  testing_support::forEachRandomInput(
      seed,
      [&](testing_support::RandomInput& input) {
        LauncherRequest request;
        request.method = input.pick(methods);
        std::string path = input.pick(paths);
        for (std::size_t i = input.below(3); i > 0; --i)
          path += input.pick(paths);
        if (input.below(3) == 0)
          path = input.mutate(path);
        // The request line must stay one line for the answer to be about it.
        path.erase(
            std::remove_if(path.begin(), path.end(),
                           [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\0'; }),
            path.end());
        if (path.empty() || path[0] != '/')
          path = "/" + path;
        if (input.below(2) == 0)
          path += "?" + input.pick(paths).substr(1) + "=" + std::to_string(input.below(100));
        request.uri = path;
        request.sign = input.below(2) == 0;
        if (input.below(2) == 0)
          request.user = input.below(2) == 0 ? "vx-bob" : "vx-alice";
        if (input.below(4) == 0)
          request.headers.emplace_back("Authorization", "Bearer " + input.pick(paths));
        if (input.below(4) == 0)
          request.headers.emplace_back("Date", input.pick(paths));
        if (input.below(3) == 0)
          request.body = input.bytes(64);
        const LauncherResponse response = runner_->send(request);
        ASSERT_GE(response.status, 200) << request.method << " " << request.uri << "\n"
                                        << response.raw;
        ASSERT_LT(response.status, 600);
        EXPECT_TRUE(response.header("Content-Length").size() > 0 ||
                    response.header("Transfer-Encoding") == "chunked");
        // The metrics scrape is the one answer in plain text.
        const bool json = response.header("Content-Type") == "application/json";
        if (response.status == 200 && !json) {
          EXPECT_EQ(response.header("Content-Type"), "text/plain;version=0.0.4");
        }
        if (json &&
            (response.status == 200 || (response.status >= 500 && !response.body.empty()))) {
          EXPECT_FALSE(parseBody(response).isNull()) << response.body;
        }
      },
      60);
  LauncherRequest status;
  status.sign = false;
  EXPECT_EQ(runner_->send(status).status, 200);
}

}  // namespace
