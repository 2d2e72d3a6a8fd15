// The built program's HTTP front as other users of the machine meet it on its socket (mode
// 0666): the bodies of callers without a token are never held, one user's flood of idle
// connections leaves everyone else served, a client that stops reading its answers is let
// go, and the framing of requests is read the one way every front before it reads it.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ConnectAs.hpp>
#include <testing/ProductDatabase.hpp>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"

namespace idcrest::testing {
namespace {

using testing_support::closedByPeer;
using testing_support::connectAs;
using testing_support::readToEnd;
using testing_support::sendAll;

// The service on a socket every local user can reach, with the request key set.
class OpenService {
 public:
  explicit OpenService(std::map<std::string, std::string> env = {},
                       std::vector<std::string> runner = {})
      : socket_(dir_.file("api.sock")) {
    EXPECT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string database = dir_.file("product.sqlite");
    EXPECT_EQ(testing_support::createProductSQLite(VX_PRODUCT_DB_FIXTURES, database), "");
    ServiceProcess::Setup setup;
    setup.args = {"serve", "--sqlite-file", database};
    setup.env = {{"HALVERY_IDCREST_SOCKET_PATH", socket_},
                 {"HALVERY_IDCREST_REQUEST_KEY", kRequestKey}};
    for (const auto& [name, value] : env)
      setup.env[name] = value;
    setup.runner = std::move(runner);
    program_ = std::make_unique<ServiceProcess>(setup);
    ready_ = core::testing::waitUntil([&] {
               struct stat info {};
               return (socketAnswers(socket_) && ::stat(socket_.c_str(), &info) == 0 &&
                       (info.st_mode & 07777) == 0666) ||
                      !program_->running();
             }) &&
             program_->running();
  }

  bool ready() const { return ready_; }
  ServiceProcess& program() { return *program_; }
  const std::string& socket() const { return socket_; }
  testing_support::ConnectTarget target() const { return {socket_, 0}; }
  bool answersWithTheKey() const {
    return Client::Socket(socket_).get("/scim/v2/ServiceProviderConfig", kRequestKey).status == 200;
  }

 private:
  testing_support::TempDir dir_;
  std::string socket_;
  std::unique_ptr<ServiceProcess> program_;
  bool ready_ = false;
};

// The peak of resident memory of a process, in KiB (VmHWM of its status file).
long peakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  }
  return -1;
}

void setTimeouts(int fd, int seconds) {
  const timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// vx-bob, whom the socket's mode lets in, makes 30 connections at a time, each announcing a
// 10 MB body and sending 9.9 MB of it: without a token (or with a guessed one), with the
// read-only NSS tokens every local process may hold (a write is not theirs to make), and with
// the user-level one asking for the shadow password. Each is refused as soon as its head is
// in, without "100 Continue" and before any of the body is read, and closed; the service's
// memory does not grow with what he sends.
TEST(ProgramFront, BodiesOfRequestsTheTokenMayNotMakeAreNeverHeld) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  OpenService service(
      std::map<std::string, std::string>{{"HALVERY_IDCREST_NSS_USER_TOKEN", kUserToken},
                                         {"HALVERY_IDCREST_NSS_ROOT_TOKEN", kRootToken}});
  ASSERT_TRUE(service.ready()) << service.program().log() << service.program().errors();
  ASSERT_TRUE(service.answersWithTheKey());
  const long before = peakKib(service.program().pid());
  ASSERT_GT(before, 0);

  struct Row {
    std::string name;
    std::string requestLine;
    // Every third connection's; the others send none.
    std::string authorization;
    std::string status;
    std::string logged;
  };
  const std::string shadow = "/scim/v2/Users?attributes=" + queryEncode(kShadowPassword);
  const Row rows[] = {
      {"no token", "POST /scim/v2/Users", "Bearer guess", "401 Unauthorized", ""},
      {"user token writes", "POST /scim/v2/Users", "Bearer " + std::string(kUserToken),
       "403 Forbidden", "Unauthorized request. Read-only token"},
      {"root token writes", "PUT /scim/v2/Groups/x", "Bearer " + std::string(kRootToken),
       "403 Forbidden", "Unauthorized request. Read-only token"},
      {"user token asks for the shadow password", "GET " + shadow,
       "Bearer " + std::string(kUserToken), "403 Forbidden",
       "Unauthorized request. No root access"},
  };
  const std::string body(9900000, '{');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool everyOne = !row.logged.empty();
    std::vector<int> bob = connectAs("vx-bob", service.target(), 30);
    ASSERT_EQ(bob.size(), 30u);
    for (std::size_t i = 0; i < bob.size(); ++i) {
      setTimeouts(bob[i], 20);
      const std::string head =
          row.requestLine + " HTTP/1.1\r\nHost: x\r\n" +
          (i % 2 == 0 ? "" : "Expect: 100-continue\r\n") +
          (everyOne || i % 3 == 0 ? "Authorization: " + row.authorization + "\r\n" : "") +
          "Content-Type: application/scim+json\r\nContent-Length: 10485760\r\n\r\n";
      ASSERT_TRUE(sendAll(bob[i], head));
      (void)sendAll(bob[i], body);
    }
    for (const int fd : bob) {
      const std::string answer = readToEnd(fd);
      EXPECT_EQ(answer.rfind("HTTP/1.1 " + row.status + "\r\n", 0), 0u) << answer.substr(0, 300);
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    }
    testing_support::closeAll(bob);
    if (everyOne) {
      EXPECT_GE(logLines(service.program().log(), {"ERROR " + row.logged}).size(), 30u);
    }
    // Thirty bodies held would be 290 MiB and more.
    EXPECT_LT(peakKib(service.program().pid()) - before, 48 * 1024);
  }
  EXPECT_TRUE(service.answersWithTheKey());
  // Nothing of the refused writes was stored.
  EXPECT_EQ(jsonAt(Client::Socket(service.socket()).get("/scim/v2/Users", kRequestKey).body,
                   "/totalResults"),
            "0");
}

// With a descriptor limit of 256 the service holds at most 192 connections. vx-bob makes 300
// and holds them idle: he keeps half of the limit, the rest are closed at once, and vx-alice
// and root are answered every time; his further connections are still closed.
TEST(ProgramFront, OneUsersIdleConnectionsLeaveTheOthersServed) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  VX_REQUIRE_ACCOUNT("vx-alice");
  OpenService service({}, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  ASSERT_TRUE(service.ready()) << service.program().log() << service.program().errors();

  std::vector<int> bob = connectAs("vx-bob", service.target(), 300);
  ASSERT_EQ(bob.size(), 300u);
  auto heldOf = [](const std::vector<int>& fds) {
    std::size_t held = 0;
    for (const int fd : fds)
      held += closedByPeer(fd) ? 0 : 1;
    return held;
  };
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return heldOf(bob) == 96; }, std::chrono::seconds(20)))
      << heldOf(bob);

  const std::string get =
      std::string("GET /scim/v2/ServiceProviderConfig HTTP/1.1\r\nHost: x\r\n") +
      authorization(kRequestKey) + "\r\nConnection: close\r\n\r\n";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_TRUE(service.answersWithTheKey());
    std::vector<int> alice = connectAs("vx-alice", service.target(), 1);
    ASSERT_EQ(alice.size(), 1u);
    setTimeouts(alice[0], 20);
    ASSERT_TRUE(sendAll(alice[0], get));
    const std::string answer = readToEnd(alice[0]);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    testing_support::closeAll(alice);
  }
  std::vector<int> more = connectAs("vx-bob", service.target(), 10);
  ASSERT_EQ(more.size(), 10u);
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return heldOf(more) == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(heldOf(bob), 96u);
  testing_support::closeAll(more);
  testing_support::closeAll(bob);
  EXPECT_TRUE(service.program().running());
}

// A client that sends request after request and reads none of the answers is closed once its
// answers have waited past the write deadline (shortened here to 2 s), long before the read
// deadline (30 s) could end it.
TEST(ProgramFront, AClientThatNeverReadsIsClosed) {
  OpenService service(std::map<std::string, std::string>{{"VX_TEST_WRITE_TIMEOUT_MS", "2000"}});
  ASSERT_TRUE(service.ready()) << service.program().log() << service.program().errors();
  const int fd = testing_support::connectTo(service.target());
  ASSERT_GE(fd, 0);
  const std::string get =
      std::string("GET /scim/v2/ServiceProviderConfig HTTP/1.1\r\nHost: x\r\n") +
      authorization(kRequestKey) + "\r\n\r\n";
  // Far more answers than the socket's buffers hold, sent as far as the server takes them.
  std::string requests;
  for (int i = 0; i < 4000; ++i)
    requests += get;
  for (std::size_t sent = 0; sent < requests.size();) {
    const ssize_t n =
        ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  pollfd closed{fd, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&closed, 1, 25000), 1) << "the connection was kept";
  EXPECT_NE(closed.revents & (POLLRDHUP | POLLHUP), 0);
  ::close(fd);
  EXPECT_TRUE(service.answersWithTheKey());
}

// Each way a front before the service could frame a request otherwise is refused, or read by
// its chunks and the connection then ended; pipelined requests are answered in order and a
// well-formed chunked body is read.
TEST(ProgramFront, FramingIsReadStrictly) {
  OpenService service;
  ASSERT_TRUE(service.ready()) << service.program().log() << service.program().errors();
  const std::string key = authorization(kRequestKey) + "\r\n";
  const std::string post = "POST /scim/v2/Users HTTP/1.1\r\nHost: x\r\n" + key +
                           "Content-Type: application/scim+json\r\n";
  const std::string user = userDoc(R"("userName":"chunked")");
  char size[16];
  std::snprintf(size, sizeof(size), "%zx", user.size());
  const std::string chunkedUser = std::string(size) + "\r\n" + user + "\r\n0\r\n\r\n";
  const std::string smuggled = "GET /scim/v2/Users/none HTTP/1.1\r\nHost: x\r\n" + key + "\r\n";
  struct Row {
    std::string name;
    std::string request;
    std::string statusLine;
    bool closes;
  };
  const std::vector<Row> rows = {
      {"a length beside chunks: read by the chunks, then the connection ends",
       post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedUser + smuggled,
       "HTTP/1.1 201 Created", true},
      {"chunks under gzip, with a length",
       post + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 501 Not Implemented", true},
      {"two lines that make one list",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedUser,
       "HTTP/1.1 501 Not Implemented", true},
      {"a last coding other than chunked",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunkedUser, "HTTP/1.1 400 Bad Request",
       true},
      {"an unknown coding alone", post + "Transfer-Encoding: rot13\r\n\r\n" + chunkedUser,
       "HTTP/1.1 400 Bad Request", true},
      {"a folded length", post + "Content-Length: 0\r\n 143\r\n\r\n" + user,
       "HTTP/1.1 400 Bad Request", true},
      {"words after a chunk's size",
       post + "Transfer-Encoding: chunked\r\n\r\n5 not an extension\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"a trailer that is no field line",
       post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + user +
           "\r\n0\r\nno colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"a target past the head limit",
       "GET /" + std::string(70000, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 URI Too Long", true},
      {"no token", "GET /scim/v2/Users HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = testing_support::connectTo(service.target());
    ASSERT_GE(fd, 0);
    setTimeouts(fd, 20);
    ASSERT_TRUE(sendAll(fd, row.request));
    if (!row.closes)
      ::shutdown(fd, SHUT_WR);
    const std::string answers = readToEnd(fd);
    ::close(fd);
    EXPECT_EQ(answers.rfind(row.statusLine + "\r\n", 0), 0u) << answers.substr(0, 300);
    EXPECT_EQ(testing_support::countOccurrences(answers, "HTTP/1.1 "), 1u) << answers;
    EXPECT_EQ(answers.find("Connection: close\r\n") != std::string::npos, row.closes) << answers;
    if (row.statusLine == "HTTP/1.1 401 Unauthorized") {
      EXPECT_NE(answers.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos) << answers;
    }
  }

  // Pipelined, on one connection: each answered whole and in order.
  const int fd = testing_support::connectTo(service.target());
  ASSERT_GE(fd, 0);
  setTimeouts(fd, 20);
  const std::string get = " HTTP/1.1\r\nHost: x\r\n" + key + "\r\n";
  ASSERT_TRUE(sendAll(fd, "GET /scim/v2/Users?filter=userName%20eq%20%22chunked%22" + get +
                              "GET /scim/v2/ResourceTypes/User" + get +
                              "GET /scim/v2/Schemas/none" + get + "GET /scim/v2/Users/none" +
                              " HTTP/1.1\r\nHost: x\r\n" + key + "Connection: close\r\n\r\n"));
  const std::string answers = readToEnd(fd);
  ::close(fd);
  const std::size_t found = answers.find("\"userName\":\"chunked\"");
  const std::size_t type = answers.find("\"endpoint\":\"/Users\"");
  const std::size_t first404 = answers.find("HTTP/1.1 404 ");
  EXPECT_NE(found, std::string::npos) << answers;
  EXPECT_LT(found, type) << answers;
  EXPECT_LT(type, first404) << answers;
  EXPECT_EQ(testing_support::countOccurrences(answers, "HTTP/1.1 404 "), 2u) << answers;
  EXPECT_EQ(testing_support::countOccurrences(answers, "HTTP/1.1 "), 4u) << answers;
}

// Requests as clients write them, each followed on its connection by another: what the
// first is answered with, whether the second is read after it, and that nothing a refused
// request carried is read as a request.
TEST(ProgramFront, RequestsAsClientsWriteThem) {
  OpenService service;
  ASSERT_TRUE(service.ready()) << service.program().log() << service.program().errors();
  const std::string key = authorization(kRequestKey);
  const std::string config = "GET /scim/v2/ServiceProviderConfig HTTP/1.1\r\nHost: x\r\n";
  // Answered with this in its body.
  const std::string second = "GET /scim/v2/ResourceTypes/User HTTP/1.1\r\nHost: x\r\n" + key +
                             "\r\nConnection: close\r\n\r\n";
  const std::string secondAnswered = "\"endpoint\":\"/Users\"";
  const std::string configAnswered = "\"changePassword\"";
  const std::string user = userDoc(R"("userName":"blanks")");
  const std::string tabbed = userDoc(R"("userName":"tabbed")");
  char size[16];
  std::snprintf(size, sizeof(size), "%zx", tabbed.size());
  const std::string chunked = std::string(size) + "\r\n" + tabbed + "\r\n0\r\n\r\n";
  struct Row {
    std::string name;
    std::string request;
    std::vector<int> statuses;
    std::vector<std::string> answered;
    std::vector<std::string> absent;
  };
  const std::vector<Row> rows = {
      {"a bearer token with a blank after it",
       config + key + " \r\n\r\n" + second,
       {200, 200},
       {configAnswered, secondAnswered},
       {}},
      {"a tab after the colon, blanks and tabs after the token",
       config + "Authorization:\tBearer " + kRequestKey + " \t\r\n\r\n" + second,
       {200, 200},
       {configAnswered, secondAnswered},
       {}},
      {"a length with a blank after it",
       "POST /scim/v2/Users HTTP/1.1\r\nHost: x\r\n" + key +
           "\r\nContent-Type: application/scim+json\r\nContent-Length: " +
           std::to_string(user.size()) + " \r\n\r\n" + user + second,
       {201, 200},
       {"\"userName\":\"blanks\"", secondAnswered},
       {}},
      {"no blank after the colon",
       "GET /scim/v2/ServiceProviderConfig HTTP/1.1\r\nHost:x\r\n" + key + "\r\n\r\n" + second,
       {200, 200},
       {configAnswered, secondAnswered},
       {}},
      {"a tab inside a value",
       config + key + "\r\nX-Note: a\tb\r\n\r\n" + second,
       {200, 200},
       {configAnswered, secondAnswered},
       {}},
      {"close on a second Connection line",
       config + key + "\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" + second,
       {200},
       {configAnswered},
       {secondAnswered}},
      {"no Host",
       "GET /scim/v2/ServiceProviderConfig HTTP/1.1\r\n" + key + "\r\n\r\n" + second,
       {400},
       {},
       {configAnswered, secondAnswered}},
      {"two Hosts",
       config + "Host: y\r\n" + key + "\r\n\r\n" + second,
       {400},
       {},
       {configAnswered, secondAnswered}},
      {"one empty line before the second request",
       config + key + "\r\n\r\n\r\n" + second,
       {200, 200},
       {configAnswered, secondAnswered},
       {}},
      {"two empty lines before the second request",
       config + key + "\r\n\r\n\r\n\r\n" + second,
       {200, 400},
       {configAnswered},
       {secondAnswered}},
      {"a minor version of two digits",
       "GET /scim/v2/ServiceProviderConfig HTTP/1.10\r\nHost: x\r\n" + key + "\r\n\r\n" + second,
       {400},
       {},
       {secondAnswered}},
      {"a leading zero in the version",
       "GET /scim/v2/ServiceProviderConfig HTTP/01.1\r\nHost: x\r\n" + key + "\r\n\r\n" + second,
       {400},
       {},
       {secondAnswered}},
      {"HTTP/2.0",
       "GET /scim/v2/ServiceProviderConfig HTTP/2.0\r\nHost: x\r\n" + key + "\r\n\r\n" + second,
       {505},
       {},
       {secondAnswered}},
      {"a blank after a chunk's size",
       "POST /scim/v2/Users HTTP/1.1\r\nHost: x\r\n" + key +
           "\r\nContent-Type: application/scim+json\r\nTransfer-Encoding: chunked\r\n\r\n2 "
           "\r\n{}\r\n0\r\n\r\n" +
           second,
       {400},
       {},
       {secondAnswered}},
      {"a malformed escape in the query, kept as written",
       "GET /scim/v2/Users?attributes=userName%-1 HTTP/1.1\r\nHost: x\r\n" + key + "\r\n\r\n" +
           second,
       {200, 200},
       {"\"Resources\"", secondAnswered},
       {}},
      {"chunked with a tab after it, beside a length that holds a request",
       "POST /scim/v2/Users HTTP/1.1\r\nHost: x\r\n" + key +
           "\r\nContent-Type: application/scim+json\r\nContent-Length: " +
           std::to_string(second.size()) + "\r\nTransfer-Encoding: chunked\t\r\n\r\n" + chunked +
           second,
       {201},
       {"\"userName\":\"tabbed\""},
       {secondAnswered}},
      {"CONNECT with a length that holds a request",
       "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n" + key +
           "\r\nContent-Length: " + std::to_string(second.size()) + "\r\n\r\n" + second,
       {501},
       {},
       {secondAnswered}},
      {"an absolute target",
       "GET http://x/scim/v2/ServiceProviderConfig HTTP/1.1\r\nHost: y\r\n" + key + "\r\n\r\n" +
           second,
       {200, 200},
       {configAnswered, secondAnswered},
       {}},
      {"HEAD of a GET resource",
       "HEAD /scim/v2/ServiceProviderConfig HTTP/1.1\r\nHost: x\r\n" + key + "\r\n\r\n" + second,
       {200, 200},
       {"Content-Length: ", secondAnswered},
       {configAnswered}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = testing_support::connectTo(service.target());
    ASSERT_GE(fd, 0);
    setTimeouts(fd, 20);
    ASSERT_TRUE(sendAll(fd, row.request));
    const std::string raw = readToEnd(fd);
    ::close(fd);
    EXPECT_EQ(testing_support::statusCodesOf(raw), row.statuses) << raw;
    EXPECT_EQ(testing_support::firstMissingInOrder(raw, row.answered), "") << raw;
    for (const std::string& text : row.absent)
      EXPECT_EQ(raw.find(text), std::string::npos) << text << " in\n" << raw;
    EXPECT_NE(raw.rfind("Connection: close\r\n"), std::string::npos) << raw;
  }

  // A head that waits for "100 Continue" gets it in HTTP/1.1 only: each head is sent alone
  // and read by the service before its body is sent.
  for (const std::string version : {"1.1", "1.0"}) {
    SCOPED_TRACE("HTTP/" + version);
    const int fd = testing_support::connectTo(service.target());
    ASSERT_GE(fd, 0);
    setTimeouts(fd, 20);
    const std::string body = userDoc(R"("userName":"continued)" + version + "\"");
    ASSERT_TRUE(sendAll(fd, "POST /scim/v2/Users HTTP/" + version + "\r\nHost: x\r\n" + key +
                                "\r\nContent-Type: application/scim+json\r\nExpect: "
                                "100-continue\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n"));
    // What the socket holds that the service has not read yet.
    ASSERT_TRUE(core::testing::waitUntil([fd] {
      int unread = -1;
      return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    }));
    ASSERT_TRUE(sendAll(fd, body));
    if (version == "1.0")
      ::shutdown(fd, SHUT_WR);
    else
      ASSERT_TRUE(sendAll(fd, second));
    const std::string raw = readToEnd(fd);
    ::close(fd);
    const std::vector<int> expected =
        version == "1.1" ? std::vector<int>{100, 201, 200} : std::vector<int>{201};
    EXPECT_EQ(testing_support::statusCodesOf(raw), expected) << raw;
  }
}

}  // namespace
}  // namespace idcrest::testing
