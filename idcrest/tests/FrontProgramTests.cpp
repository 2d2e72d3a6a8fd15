// The built program's HTTP front as other users of the machine meet it on its socket (mode
// 0666): the bodies of callers without a token are never held, one user's flood of idle
// connections leaves everyone else served, a client that stops reading its answers is let
// go, and the framing of requests is read the one way every front before it reads it.

#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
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
  // `sql` runs on the tables before the service starts.
  explicit OpenService(std::map<std::string, std::string> env = {},
                       std::vector<std::string> runner = {}, const std::string& sql = {})
      : socket_(dir_.file("api.sock")) {
    EXPECT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string database = dir_.file("product.sqlite");
    EXPECT_EQ(testing_support::createProductSQLite(VX_PRODUCT_DB_FIXTURES, database), "");
    if (!sql.empty()) {
      std::ofstream(dir_.file("prepare.sql")) << sql;
      EXPECT_EQ(
          core::testing::runShell("sqlite3 '" + database + "' < '" + dir_.file("prepare.sql") + "'")
              .status,
          0);
    }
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

// The tables with `count` more users, each with a name, a display name, an email and a home:
// the full listing of 1,000 is about 600 KB.
std::string manyUsers(int count) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count) +
         ") INSERT INTO licensed_users (user_name, display_name, user_id, posix_name, email, "
         "homedir) SELECT 'user' || i, 'User number ' || i, 70000 + i, 'user' || i, "
         "'user' || i || '@example.com', '/home/user' || i FROM n;\n";
}

const std::string kListing = "GET /scim/v2/Users HTTP/1.1\r\nHost: x\r\n" +
                             authorization(kRequestKey) + "\r\nConnection: close\r\n\r\n";

// The service's environment for a test of its memory: the sanitizer, where there is one, keeps
// little of what is freed, so that what the service holds shows.
std::map<std::string, std::string> measuredEnvironment(std::map<std::string, std::string> env) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=4";
  return env;
}

// A runner that keeps the service on two of the test's cores: two turns at work.
std::vector<std::string> onTwoCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  std::string cores;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      cores += (taken++ == 0 ? "" : ",") + std::to_string(cpu);
    }
  }
  return {"/usr/bin/taskset", "-c", cores};
}

// How many listings the service has answered so far (its log says each once made).
std::size_t listingsAnswered(const ServiceProcess& program) {
  return testing_support::countOccurrences(
      program.log(), "Serving request [method: GET, path: /scim/v2/Users, status: 200");
}

// Until the count is at least `least` and then stays the same for `quiet` (at least three
// seconds; at most two minutes in all); the count. A quiet time shorter than a listing takes
// would end while listings are still being made.
std::size_t settledListings(const ServiceProcess& program, std::size_t least = 0,
                            std::chrono::steady_clock::duration quiet = std::chrono::seconds(3)) {
  const auto step = std::chrono::milliseconds(100);
  const auto still = std::max<std::chrono::steady_clock::duration>(quiet, std::chrono::seconds(3));
  std::size_t count = listingsAnswered(program);
  std::chrono::steady_clock::duration unchanged{};
  for (int i = 0; (count < least || unchanged < still) && i < 1200; ++i) {
    std::this_thread::sleep_for(step);
    const std::size_t now = listingsAnswered(program);
    unchanged = now == count ? unchanged + step : std::chrono::steady_clock::duration{};
    count = now;
  }
  return count;
}

// One listing read whole as it comes, and how long it took.
struct Listing {
  std::string answer;
  std::chrono::steady_clock::duration took{};
};
Listing readListing(const testing_support::ConnectTarget& target) {
  Listing listing;
  const auto start = std::chrono::steady_clock::now();
  const int fd = testing_support::connectTo(target);
  setTimeouts(fd, 120);
  EXPECT_TRUE(sendAll(fd, kListing));
  listing.answer = readToEnd(fd);
  ::close(fd);
  listing.took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(listing.answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << listing.answer.substr(0, 300);
  return listing;
}

// vx-bob asks for the full listing of 1,000 users (about 600 KB) on 120 connections and reads
// none of the answers, with the answer bytes shared among callers lowered to 1 MiB: only his
// share (512 KiB: the first answer, and at most one more for each of the two turns at work)
// is made, his other requests wait, and the service's memory grows by no more than those and
// the listing made beside another, while vx-alice's listings are answered whole. Made all at
// once, 120 answers of 2.9 MB held 537 MB.
TEST(ProgramFront, OneUsersUnreadLargeAnswersAreBoundedAndOthersAreServed) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  VX_REQUIRE_ACCOUNT("vx-alice");
  OpenService service(measuredEnvironment({{"VX_TEST_MAX_ANSWER_BYTES", "1048576"}}), onTwoCores(),
                      manyUsers(1000));
  ASSERT_TRUE(service.ready()) << service.program().log() << service.program().errors();
  const long idle = peakKib(service.program().pid());
  const Listing alone = readListing(service.target());
  const std::size_t size = alone.answer.size();
  ASSERT_GT(size, std::size_t(500000));
  // Quiet for longer than two listings made at once take (on a busy machine a listing of the
  // sanitizer build takes seconds): no more of his are being made by then.
  const auto quiet = 4 * alone.took;
  const std::size_t first = settledListings(service.program());
  const long before = peakKib(service.program().pid());
  // What making one listing costs at its peak, beside the answer.
  const long making = before - idle;

  std::vector<int> bob = connectAs("vx-bob", service.target(), 120);
  ASSERT_EQ(bob.size(), 120u);
  for (const int fd : bob)
    ASSERT_TRUE(sendAll(fd, kListing));
  const std::size_t made = settledListings(service.program(), first + 1, quiet) - first;
  EXPECT_GE(made, 1u);
  EXPECT_LE(made, 3u);
  const long grown = peakKib(service.program().pid()) - before;
  for (int round = 0; round < 2; ++round) {
    std::vector<int> alice = connectAs("vx-alice", service.target(), 1);
    ASSERT_EQ(alice.size(), 1u);
    setTimeouts(alice[0], 120);
    ASSERT_TRUE(sendAll(alice[0], kListing));
    const std::string answer = readToEnd(alice[0]);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    EXPECT_EQ(answer.size(), size);
    testing_support::closeAll(alice);
  }
  EXPECT_EQ(settledListings(service.program(), first + made + 2, quiet) - first, made + 2);
  // Two listings made at once where one was, and his few answers; all of his would hold 70 MB
  // and more.
  EXPECT_LT(grown, making + static_cast<long>(20 * size / 1024))
      << "grew by " << grown << " KiB, one listing costs " << making << " KiB";
  testing_support::closeAll(bob);
  EXPECT_TRUE(service.answersWithTheKey());
}

// A client that takes its answer a piece at a time, each piece within the write deadline
// (5 s here), is closed once the answer has taken longer than the deadline and its size at
// the minimum rate: at 256 KiB every 3 s the 1.2 MB listing of 2,000 users takes 14 s (the
// service's last write ends about 9 s in, what the socket holds being left), which the
// default rate of 64 KiB a second allows (5 s and 19 s) and a rate raised to 1 MiB a second
// does not (5 s and 1.2 s).
TEST(ProgramFront, AClientThatReadsItsAnswerInDropsIsClosed) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    bool whole;
  };
  const std::vector<Row> rows = {
      {"the default rate", {{"VX_TEST_WRITE_TIMEOUT_MS", "5000"}}, true},
      {"1 MiB a second",
       {{"VX_TEST_WRITE_TIMEOUT_MS", "5000"}, {"VX_TEST_MIN_WRITE_RATE", "1048576"}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OpenService service(row.env, {}, manyUsers(2000));
    ASSERT_TRUE(service.ready()) << service.program().log() << service.program().errors();
    const int fd = testing_support::connectTo(service.target());
    ASSERT_GE(fd, 0);
    setTimeouts(fd, 120);
    ASSERT_TRUE(sendAll(fd, kListing));
    std::string received;
    // Each piece empties the socket's buffer, which lets the service's write go on (it
    // waits for three quarters of the buffer to be free).
    std::vector<char> buffer(256 << 10);
    for (;;) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_WAITALL);
      if (got <= 0)
        break;
      received.append(buffer.data(), static_cast<std::size_t>(got));
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    ::close(fd);
    const std::size_t head = received.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << received.substr(0, 300);
    const std::size_t length = received.find("\r\nContent-Length: ");
    ASSERT_LT(length, head);
    const std::size_t announced = std::stoul(received.substr(length + 18));
    EXPECT_GT(announced, std::size_t(1000000));
    EXPECT_EQ(received.size() - head - 4 == announced, row.whole) << received.size();
    EXPECT_TRUE(service.answersWithTheKey());
  }
}

// While vx-bob's 64 connections ask for full listings on a service of two cores (two turns at
// work, each listing holding one), root's small requests are answered as soon as they come:
// each in less time than one listing takes alone. In the order they came they would wait for
// all of his.
TEST(ProgramFront, OneUsersHeavyRequestsLeaveOthersAnsweredAtOnce) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  OpenService service({}, onTwoCores(), manyUsers(1000));
  ASSERT_TRUE(service.ready()) << service.program().log() << service.program().errors();
  const auto heavy = readListing(service.target()).took;

  std::vector<int> bob = connectAs("vx-bob", service.target(), 64);
  ASSERT_EQ(bob.size(), 64u);
  for (const int fd : bob)
    ASSERT_TRUE(sendAll(fd, kListing));
  ASSERT_TRUE(testing_support::waitUntil([&] { return listingsAnswered(service.program()) >= 3; },
                                         std::chrono::seconds(120)));
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(service.answersWithTheKey());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, heavy) << "root waited "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms, one listing takes "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(heavy).count()
                           << " ms";
  }
  // Most of his are still to come.
  EXPECT_LT(listingsAnswered(service.program()), 40u);
  testing_support::closeAll(bob);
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
