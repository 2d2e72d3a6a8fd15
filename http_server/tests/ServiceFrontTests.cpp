// The front of the service programs in this process: where it listens, the admission of a
// request from its head before any of its body, its own refusals, answers as handlers write
// them, and the stop that answers what is under way.

#include <http_server/ServiceFront.hpp>

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/WaitScope.hpp>
#include <testing/ConnectAs.hpp>
#include <testing/OneCore.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "ConnectionHarness.hpp"

namespace http_server_test {
namespace {

using core::http::service::Limits;
using core::http::service::Listen;
using core::http::service::Request;
using core::http::service::Response;
using core::http::service::ServiceFront;

// A front serving on a thread of its own until the test ends.
class RunningFront {
 public:
  explicit RunningFront(std::unique_ptr<ServiceFront> front) : front_(std::move(front)) {}
  ~RunningFront() {
    front_->stop();
    if (thread_.joinable())
      thread_.join();
  }
  ServiceFront& operator*() { return *front_; }
  ServiceFront* operator->() { return front_.get(); }
  void start() {
    thread_ = std::thread([this] { served_ = front_->serve(); });
    ASSERT_TRUE(
        testing_support::waitUntil([this] { return front_->serving(); }, std::chrono::seconds(20)));
  }
  // What serve() returned, once it has.
  core::Error served() {
    if (thread_.joinable())
      thread_.join();
    return served_;
  }

 private:
  std::unique_ptr<ServiceFront> front_;
  std::thread thread_;
  core::Error served_;
};

std::unique_ptr<ServiceFront> openFront(const Listen& listen, const Limits& limits = Limits()) {
  auto front = ServiceFront::open(listen, limits);
  if (!front)
    throw std::runtime_error(front.error().getMessage());
  return std::move(*front);
}

Listen onSocket(const std::string& path) {
  Listen listen;
  listen.socketPath = path;
  return listen;
}

TEST(ServiceFront, ReadsTheTargetsPathOrRefusesIt) {
  struct Row {
    std::string target;
    bool read;
    std::string rawPath;
    std::string path;
    std::string rawQuery;
  };
  const std::vector<Row> rows = {
      {"/a%20b/c?x=%41&y", true, "/a%20b/c", "/a b/c", "x=%41&y"},
      {"/plus+stays", true, "/plus+stays", "/plus+stays", ""},
      {"/%2Fslash", true, "/%2Fslash", "//slash", ""},
      {"*", true, "*", "*", ""},
      {"http://host:1/p%41th?q", true, "/p%41th", "/pAth", "q"},
      {"https://host", true, "/", "/", ""},
      {"http://host?q=1", true, "/", "/", "q=1"},
      {"/?only=query", true, "/", "/", "only=query"},
      {"/%zz", false, "", "", ""},
      {"/%4", false, "", "", ""},
      {"/a%00b", false, "", "", ""},
      {"relative", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const auto read = ServiceFront::readTarget(row.target);
    ASSERT_EQ(read.has_value(), row.read);
    if (!read)
      continue;
    EXPECT_EQ(read->rawPath, row.rawPath);
    EXPECT_EQ(read->path, row.path);
    EXPECT_EQ(read->rawQuery, row.rawQuery);
  }
}

// Nothing of a refused request's body is read: the refusal comes as soon as the head is in,
// with no "100 Continue" before it, and the connection closes after it, whatever the client
// goes on to send. An admitted request past the body limit is refused the same way; one within
// it gets its interim answer, then its body is read.
TEST(ServiceFront, AdmissionSeesTheHeadAndNothingIsReadOfARefusedBody) {
  testing_support::TempDir dir;
  Limits limits;
  limits.maxBodyBytes = 1024;
  limits.requestsPerConnection = 10;
  RunningFront front(openFront(onSocket(dir.file("front.sock")), limits));
  std::vector<Request> heads;
  std::mutex headsMutex;
  front->setAdmission([&](const Request& head) -> std::optional<Response> {
    std::lock_guard<std::mutex> lock(headsMutex);
    heads.push_back(head);
    if (head.header("X-Key") == "k")
      return std::nullopt;
    Response refusal;
    refusal.status = 401;
    refusal.setHeader("WWW-Authenticate", "Key");
    refusal.body = "who are you?";
    return refusal;
  });
  front->setHandler([](Request& request, Response& response) {
    response.body = request.method + " " + request.path + " [" + request.body + "]";
  });
  front->setRefusalWriter([](const Request&, Response& answer) {
    answer.setHeader("Content-Type", "text/plain");
    answer.body = std::to_string(answer.status) + " from the front";
  });
  front.start();
  const Endpoint endpoint{Transport::Unix, 0, dir.file("front.sock")};

  struct Row {
    std::string name;
    std::string head;
    std::string statusLine;
    std::string body;
  };
  const std::string announced = "Content-Length: 10485760\r\n";
  const std::vector<Row> rows = {
      {"no key, a body announced", "POST /a HTTP/1.1\r\n" + announced, "HTTP/1.1 401 Unauthorized",
       "who are you?"},
      {"no key, waiting to continue", "POST /a HTTP/1.1\r\nExpect: 100-continue\r\n" + announced,
       "HTTP/1.1 401 Unauthorized", "who are you?"},
      {"no key, chunks", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 401 Unauthorized", "who are you?"},
      {"a key and a body past the limit",
       "POST /a HTTP/1.1\r\nX-Key: k\r\nExpect: 100-continue\r\n" + announced,
       "HTTP/1.1 413 Payload Too Large", "413 from the front"},
      {"a key and a target the front cannot read", "POST /%zz HTTP/1.1\r\nX-Key: k\r\n" + announced,
       "HTTP/1.1 400 Bad Request", "400 from the front"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(endpoint);
    ASSERT_TRUE(client.send(row.head + "Host: h\r\n\r\n"));
    // The client goes on with its body: the server has stopped reading and closes.
    std::string sent;
    const std::string block(65536, 'b');
    bool taken = true;
    for (int i = 0; i < 160 && taken; ++i)
      taken = client.send(block);
    EXPECT_FALSE(taken);
    const RawResponse answer(client.readAll());
    EXPECT_EQ(answer.statusLine(), row.statusLine);
    EXPECT_EQ(answer.body, row.body);
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_EQ(answer.head.find("100 Continue"), std::string::npos);
  }
  {
    std::lock_guard<std::mutex> lock(headsMutex);
    ASSERT_EQ(heads.size(), 4u);  // the unreadable target never reaches the admission
    EXPECT_TRUE(heads[0].bodyFollows);
    EXPECT_EQ(heads[0].contentLength, 10485760u);
    EXPECT_TRUE(heads[2].bodyFollows);
    EXPECT_EQ(heads[2].contentLength, 0u);
    EXPECT_TRUE(heads[0].body.empty());
    EXPECT_EQ(heads[0].peer.uid, ::getuid());
    EXPECT_EQ(heads[0].peer.address, "");
  }

  // Admitted and within the limit: the interim answer, then the body, on a kept connection.
  Client waiting(endpoint);
  ASSERT_TRUE(
      waiting.send("POST /b HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nExpect: "
                   "100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(waiting.readAtLeast(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(waiting.send("ok"));
  const std::string answer = waiting.readAtLeast(1);
  EXPECT_NE(answer.find("POST /b [ok]"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
}

// Handlers' answers go out with the front's framing, and its own refusals (here of the
// parser) with the refusal writer's body.
TEST(ServiceFront, AnswersAsHandlersWriteThem) {
  testing_support::TempDir dir;
  Limits limits;
  limits.maxHeadBytes = 512;
  RunningFront front(openFront(onSocket(dir.file("front.sock")), limits));
  front->setHandler([](Request& request, Response& response) {
    if (request.path == "/throw")
      throw std::runtime_error("handler failed");
    response.status = std::stoi(request.path.substr(1));
    response.setHeader("Content-Length", "999");
    response.setHeader("Connection", "keep-alive");
    response.setHeader("X-Split", "a\r\nInjected: yes");
    response.addHeader("Set-Cookie", "a=1");
    response.addHeader("Set-Cookie", "b=2");
    response.body = "body";
  });
  front->setRefusalWriter([](const Request& head, Response& answer) {
    answer.body = std::to_string(answer.status) + " " + head.method;
  });
  front.start();
  const Endpoint endpoint{Transport::Unix, 0, dir.file("front.sock")};
  auto exchange = [&](const std::string& request) {
    Client client(endpoint);
    EXPECT_TRUE(client.send(request));
    return RawResponse(client.readAll());
  };

  const RawResponse ok = exchange("GET /200 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ok.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(ok.body, "body");
  EXPECT_EQ(ok.header("Content-Length"), "4");
  EXPECT_EQ(ok.header("Connection"), "close");
  EXPECT_EQ(ok.header("X-Split"), "aInjected: yes");
  EXPECT_EQ(ok.header("Server"), "<none>");
  EXPECT_NE(ok.head.find("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos) << ok.head;

  const RawResponse head = exchange("HEAD /200 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(head.header("Content-Length"), "4");
  EXPECT_EQ(head.body, "");
  const RawResponse empty = exchange("GET /204 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(empty.statusLine(), "HTTP/1.1 204 No Content");
  EXPECT_EQ(empty.body, "");
  const RawResponse old = exchange("GET /422 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.statusLine(), "HTTP/1.0 422 Unprocessable Entity");
  const RawResponse failed = exchange("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(failed.statusLine(), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(failed.body, "500 GET");

  struct Row {
    std::string name;
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"malformed", "GET /x HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 GET"},
      {"target too long", "GET /" + std::string(600, 't') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 414 URI Too Long", "414 GET"},
      {"head too large", "GET /x HTTP/1.1\r\nHost: h\r\nX: " + std::string(600, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 GET"},
      {"another coding", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "501 POST"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RawResponse refusal = exchange(row.request);
    EXPECT_EQ(refusal.statusLine(), row.statusLine);
    EXPECT_EQ(refusal.body, row.body);
    EXPECT_EQ(refusal.header("Connection"), "close");
  }
}

// A handler learns when its request arrived: a kept connection's second request from its own
// first byte, not from when the answer before it was written, nor from when a thread took it.
TEST(ServiceFront, ARequestArrivesWithItsFirstByte) {
  testing_support::TempDir dir;
  Limits limits;
  limits.requestsPerConnection = 10;
  RunningFront front(openFront(onSocket(dir.file("front.sock")), limits));
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  front->setHandler([&](Request& request, Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    arrivals.push_back(request.arrived);
    response.body = "ok";
  });
  front.start();
  Client client(Endpoint{Transport::Unix, 0, dir.file("front.sock")});
  const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  auto answered = [&] {
    std::string text;
    while (text.find("\r\n\r\nok") == std::string::npos) {
      const std::string more = client.readAtLeast(1);
      if (more.empty())
        return false;
      text += more;
    }
    return true;
  };
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send(request));
  ASSERT_TRUE(answered());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto secondSent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send(request));
  ASSERT_TRUE(answered());
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[0], before - std::chrono::milliseconds(5));
  EXPECT_GE(arrivals[1], secondSent - std::chrono::milliseconds(5));
  EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::milliseconds(350));
}

TEST(ServiceFront, ListensWhereAndAsAsked) {
  testing_support::TempDir dir;
  // Whatever is at the path makes way; the socket goes with the front.
  const std::string path = dir.file("api.sock");
  std::ofstream(path) << "left over";
  {
    auto front = openFront(onSocket(path));
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  Listen missing = onSocket(dir.file("no/such/dir/api.sock"));
  auto failed = ServiceFront::open(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().getMessage(),
            "listen unix " + missing.socketPath + ": No such file or directory");

  Listen tcp;
  tcp.host = "127.0.0.1";
  auto first = openFront(tcp);
  ASSERT_GT(first->port(), 0);
  tcp.port = first->port();
  auto taken = ServiceFront::open(tcp);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().getMessage(),
            "listen tcp 127.0.0.1:" + std::to_string(tcp.port) + ": Address already in use");
}

// A TCP peer's address, learnt once at accept, is the same for the admission step and for the
// handler.
TEST(ServiceFront, AdmissionAndHandlerSeeTheTcpPeersAddress) {
  Listen tcp;
  tcp.host = "127.0.0.1";
  RunningFront front(openFront(tcp));
  std::mutex mutex;
  std::vector<std::string> seen;
  front->setAdmission([&](const Request& head) -> std::optional<Response> {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back("admission " + head.peer.address);
    return std::nullopt;
  });
  front->setHandler([&](Request& request, Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back("handler " + request.peer.address);
    response.body = "ok";
  });
  front.start();
  Client client(Endpoint{Transport::Tcp, static_cast<unsigned short>(front->port()), ""});
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(RawResponse(client.readAll()).statusLine(), "HTTP/1.1 200 OK");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"admission 127.0.0.1", "handler 127.0.0.1"}));
}

// A socket with a mode is made for this process's user alone, then given its owner, group and
// mode; requests carry their peer's user.
TEST(ServiceFront, ASocketsOwnerAndModeAndItsPeers) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  testing_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const passwd* alice = ::getpwnam("vx-alice");
  ASSERT_NE(alice, nullptr);
  Listen listen = onSocket(dir.file("owned.sock"));
  listen.mode = 0660;
  listen.owner = alice->pw_uid;
  listen.group = alice->pw_gid;
  RunningFront front(openFront(listen));
  struct stat info {};
  ASSERT_EQ(::lstat(listen.socketPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  EXPECT_EQ(info.st_uid, alice->pw_uid);
  EXPECT_EQ(info.st_gid, alice->pw_gid);
  front->setHandler([](Request& request, Response& response) {
    response.body = request.peer.uid ? std::to_string(*request.peer.uid) : "none";
  });
  front.start();
  std::vector<int> asAlice = testing_support::connectAs("vx-alice", {listen.socketPath, 0}, 1);
  ASSERT_EQ(asAlice.size(), 1u);
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(asAlice[0], get.data(), get.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(get.size()));
  char buffer[1024];
  const ssize_t got = ::recv(asAlice[0], buffer, sizeof(buffer), 0);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(std::string(buffer, static_cast<std::size_t>(got))
                  .ends_with("\r\n\r\n" + std::to_string(alice->pw_uid)));
  testing_support::closeAll(asAlice);
  // Others than the owner and its group are kept out by the mode.
  EXPECT_TRUE(testing_support::connectAs("vx-bob", {listen.socketPath, 0}, 1).empty());
}

std::string answerTo(const Endpoint& endpoint, const std::string& path) {
  Client client(endpoint);
  EXPECT_TRUE(client.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  return RawResponse(client.readAll()).body;
}

TEST(ServiceFront, WorkingInTurnsOneHandlerRunsAtATimePerCore) {
  testing_support::TempDir dir;
  Limits limits;
  limits.threads = 4;
  limits.workInTurns = true;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  RunningFront front(openFront(onSocket(dir.file("front.sock")), limits));
  front->setHandler([&](Request&, Response& response) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Busy without saying it waits: the turn stays taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --inside;
    response.body = "done";
  });
  {
    // The service threads keep the one core: one turn.
    testing_support::OnOneCore oneCore;
    front.start();
  }
  const Endpoint endpoint{Transport::Unix, 0, dir.file("front.sock")};
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] { answered += answerTo(endpoint, "/") == "done" ? 1 : 0; });
  for (std::thread& client : clients)
    client.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(most.load(), 1);
}

TEST(ServiceFront, AHandlerWaitingInAWaitScopeLendsItsTurn) {
  testing_support::TempDir dir;
  Limits limits;
  limits.threads = 3;
  limits.workInTurns = true;
  std::mutex mutex;
  std::condition_variable changed;
  bool otherAnswered = false;
  std::atomic<bool> waiting{false};
  RunningFront front(openFront(onSocket(dir.file("front.sock")), limits));
  front->setHandler([&](Request& request, Response& response) {
    if (request.path == "/wait") {
      // Waits for a request that only a thread with a turn can answer.
      core::WaitScope wait;
      std::unique_lock<std::mutex> lock(mutex);
      waiting = true;
      const bool released =
          changed.wait_for(lock, std::chrono::seconds(15), [&] { return otherAnswered; });
      response.body = released ? "released" : "never released";
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      otherAnswered = true;
    }
    changed.notify_all();
    response.body = "other";
  });
  {
    // The service threads keep the one core: one turn.
    testing_support::OnOneCore oneCore;
    front.start();
  }
  const Endpoint endpoint{Transport::Unix, 0, dir.file("front.sock")};
  std::string waited;
  std::thread waiter([&] { waited = answerTo(endpoint, "/wait"); });
  // The waiting handler first, so that the other comes while it waits.
  ASSERT_TRUE(testing_support::waitUntil([&] { return waiting.load(); }, std::chrono::seconds(20)));
  EXPECT_EQ(answerTo(endpoint, "/other"), "other");
  waiter.join();
  EXPECT_EQ(waited, "released");
}

// What a kept connection has been answered within `limit`; empty when nothing came.
std::string answerWithin(Client& client, std::chrono::milliseconds limit) {
  pollfd ready{client.fd(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
    return "";
  char buffer[4096];
  const ssize_t got = ::recv(client.fd(), buffer, sizeof(buffer), 0);
  return got > 0 ? RawResponse(std::string(buffer, static_cast<std::size_t>(got))).body : "";
}

// Holds each "/hold" request (and its service thread) until released; answers any other at
// once with "free".
class HoldingHandler {
 public:
  void serve(Request& request, Response& response) {
    if (request.path != "/hold") {
      response.body = "free";
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const int ticket = ++held_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_ >= ticket; });
    response.body = "held";
  }
  // Until `count` requests in all have been held; false after 20 s.
  bool waitHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ >= count; });
  }
  // Lets every request held so far go.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = held_;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  int released_ = 0;
};

// A front on a local socket serving with a HoldingHandler.
struct HoldingFront {
  explicit HoldingFront(const Limits& limits)
      : front(openFront(onSocket(dir.file("front.sock")), limits)),
        endpoint{Transport::Unix, 0, dir.file("front.sock")} {
    front->setHandler(
        [this](Request& request, Response& response) { handler.serve(request, response); });
    front.start();
  }
  testing_support::TempDir dir;
  HoldingHandler handler;
  RunningFront front;
  const Endpoint endpoint;
};

// Connections do not wait on each other: while a handler holds one connection's work (and its
// thread), every other connection is answered by the remaining thread. Were connections to
// share the units that keep each one's work in order, a pair of the 64 would wait on each
// other, and on more than one thread the second's work would go behind everything queued.
TEST(ServiceFront, AHeldConnectionHoldsUpNoOtherConnection) {
  Limits limits;
  limits.threads = 2;
  limits.requestsPerConnection = 1000;
  HoldingFront front(limits);
  HoldingHandler& handler = front.handler;
  const Endpoint& endpoint = front.endpoint;
  constexpr int kConnections = 64;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i)
    clients.push_back(std::make_unique<Client>(endpoint));
  const std::string get = "GET /free HTTP/1.1\r\nHost: h\r\n\r\n";
  for (int held = 0; held < kConnections; ++held) {
    ASSERT_TRUE(clients[held]->send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(handler.waitHeld(held + 1));
    std::vector<int> unanswered;
    for (int other = 0; other < kConnections; ++other)
      if (other != held)
        ASSERT_TRUE(clients[other]->send(get));
    for (int other = 0; other < kConnections; ++other)
      if (other != held && answerWithin(*clients[other], std::chrono::seconds(2)) != "free")
        unanswered.push_back(other);
    handler.release();
    EXPECT_EQ(answerWithin(*clients[held], std::chrono::seconds(20)), "held");
    ASSERT_TRUE(unanswered.empty())
        << "connection " << held << " held up " << ::testing::PrintToString(unanswered);
  }
}

// Connections that wait to be accepted while every service thread is busy are all taken once
// one is free: more of them than are taken at one go, each answered.
TEST(ServiceFront, ABurstOfConnectsWhileTheThreadIsHeldIsAllAnswered) {
  Limits limits;
  limits.threads = 1;
  HoldingFront front(limits);
  HoldingHandler& handler = front.handler;
  const Endpoint& endpoint = front.endpoint;
  Client holder(endpoint);
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(handler.waitHeld(1));
  constexpr int kClients = 150;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(endpoint));
    ASSERT_TRUE(clients.back()->send("GET /free HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  handler.release();
  EXPECT_EQ(RawResponse(holder.readAll()).body, "held");
  int answered = 0;
  for (auto& client : clients)
    answered += RawResponse(client->readAll()).body == "free" ? 1 : 0;
  EXPECT_EQ(answered, kClients);
}

// Whether a connection to the local socket is refused: the listener is closed.
bool refusesConnections(const Endpoint& endpoint) {
  const int fd = testing_support::connectTo({endpoint.path, 0});
  if (fd < 0)
    return true;
  ::close(fd);
  return false;
}

// finish() ends serving as a stop signal does: no connection is taken any more, and the
// requests under way (one its handler holds, one half sent) are answered before serve()
// returns.
TEST(ServiceFront, FinishAnswersTheRequestsUnderWayFirst) {
  Limits limits;
  limits.threads = 2;
  HoldingFront front(limits);
  Client held(front.endpoint);
  ASSERT_TRUE(held.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(front.handler.waitHeld(1));
  Client halfSent(front.endpoint);
  ASSERT_TRUE(halfSent.send("GET /free HTTP/1.1\r\nHost: h\r\n"));
  std::thread finishing([&front] { front.front->finish(); });
  EXPECT_TRUE(testing_support::waitUntil([&front] { return refusesConnections(front.endpoint); },
                                         std::chrono::seconds(20)));
  front.handler.release();
  ASSERT_TRUE(halfSent.send("\r\n"));
  EXPECT_EQ(RawResponse(held.readAll()).body, "held");
  EXPECT_EQ(RawResponse(halfSent.readAll()).body, "free");
  finishing.join();
  EXPECT_FALSE(front.front.served());
}

// A stop that comes before serving has begun (a signal during start-up) waits for it: the
// connections made meanwhile are answered, then serve() returns.
TEST(ServiceFront, FinishBeforeServeAnswersWhatWaitedForIt) {
  testing_support::TempDir dir;
  std::unique_ptr<ServiceFront> front = openFront(onSocket(dir.file("front.sock")));
  front->setHandler([](Request&, Response& response) { response.body = "waited"; });
  Client early({Transport::Unix, 0, dir.file("front.sock")});
  ASSERT_TRUE(early.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::thread finishing([&front] { front->finish(); });
  EXPECT_FALSE(front->serve());
  finishing.join();
  EXPECT_EQ(RawResponse(early.readAll()).body, "waited");
}

// A request that is never sent whole holds a stop for `stopWait` at most: then its connection
// is closed unanswered, and serve() returns.
TEST(ServiceFront, FinishClosesWhatIsUnansweredAfterTheStopWait) {
  testing_support::TempDir dir;
  Limits limits;
  limits.stopWait = std::chrono::milliseconds(200);
  RunningFront front(openFront(onSocket(dir.file("front.sock")), limits));
  front.start();
  Client never({Transport::Unix, 0, dir.file("front.sock")});
  ASSERT_TRUE(never.send("GET / HTTP/1.1\r\nHost: h\r\n"));
  front->finish();
  EXPECT_EQ(never.readAll(), "");
  EXPECT_FALSE(front.served());
}

TEST(AnswerWriter, WritesAsHandlersThatWriteAsTheyGo) {
  using core::http::service::AnswerWriter;
  using core::http::service::HeaderList;
  struct Row {
    std::string name;
    std::function<void(AnswerWriter&)> write;
    int status;
    HeaderList headers;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"a write before any status is 200",
       [](AnswerWriter& w) {
         w.write("a");
         w.write("b");
         w.status(404);
       },
       200,
       {},
       "ab"},
      {"the first status holds, and headers after it are dropped",
       [](AnswerWriter& w) {
         w.header("A", "1");
         w.status(404);
         w.status(500);
         w.header("B", "2");
         w.write("x");
       },
       404,
       {{"A", "1"}},
       "x"},
      {"a header set again keeps its place and its first name",
       [](AnswerWriter& w) {
         w.header("Content-Type", "a");
         w.header("X", "1");
         w.header("content-type", "b");
       },
       200,
       {{"Content-Type", "b"}, {"X", "1"}},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Response answer;
    AnswerWriter writer(answer);
    row.write(writer);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.headers, row.headers);
    EXPECT_EQ(answer.body, row.body);
  }
}

}  // namespace
}  // namespace http_server_test
