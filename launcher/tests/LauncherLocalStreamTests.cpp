// The streams of the built launcher in front of the real Local plugin, as callers hold them and
// let them go: a stream answers its status line as soon as it is accepted, a stream cut short
// (its plugin killed) looks cut, streams paused and then closed or dropped leave no process or
// descriptor in the plugin, one caller's unread streams cost the launcher no more than its
// share while another caller is served, and a reader that takes something within the stall
// limit is kept.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <testing/LargeOutput.hpp>
#include <testing/ProcessStatus.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "LauncherProgramSupport.hpp"
#include "LocalClusterSupport.hpp"

namespace local_stream_test {
namespace {

using launcher_test::childNamed;
using launcher_test::parseBody;
using test_support::LauncherResponse;
using test_support::LauncherRunner;
using testing_support::childrenOf;
using testing_support::openDescriptors;
using testing_support::statusBytes;
using namespace std::chrono_literals;

constexpr char kAlice[] = "vx-alice";
constexpr char kBob[] = "vx-bob";

// The processes below `pid` (children, theirs, ...) whose command name is `name`.
std::vector<pid_t> descendantsNamed(pid_t pid, const std::string& name) {
  std::vector<pid_t> found;
  std::vector<pid_t> next = {pid};
  while (!next.empty()) {
    const pid_t at = next.back();
    next.pop_back();
    for (pid_t child : childrenOf(at)) {
      next.push_back(child);
      std::string comm = testing_support::readFile("/proc/" + std::to_string(child) + "/comm");
      while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
      if (comm == name)
        found.push_back(child);
    }
  }
  return found;
}

// The live `tail` processes, wherever they are, whose command line names `path` (or a file
// beside it that starts so).
std::vector<pid_t> tailsOf(const std::string& path) {
  std::vector<pid_t> found;
  launcher_test::visitLiveProcesses([&](pid_t pid, const std::string& comm, pid_t) {
    if (comm == "tail" &&
        testing_support::readFile("/proc/" + std::to_string(pid) + "/cmdline").find(path) !=
            std::string::npos)
      found.push_back(pid);
    return false;
  });
  return found;
}

// Whether the process waits to write to a full pipe: what a tail whose output the plugin has
// stopped reading does.
bool blockedOnAPipe(pid_t pid) {
  return testing_support::readFile("/proc/" + std::to_string(pid) + "/wchan").find("pipe") !=
         std::string::npos;
}

// One request on a connection of its own whose answer the test reads when and as much as it
// wants, with a receive buffer of its choosing.
class RawStream {
 public:
  RawStream(int port, const std::string& request, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  }
  ~RawStream() { close(); }
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  bool ok() const { return ok_; }
  // Reads up to `most` bytes that arrive within `wait`; false once the launcher has closed.
  bool read(std::size_t most, std::chrono::milliseconds wait) {
    if (ended_ || fd_ < 0)
      return false;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0)
      return true;
    std::string buffer(most, '\0');
    const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (count <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buffer.data(), static_cast<std::size_t>(count));
    return true;
  }
  // Reads until the launcher closes, or nothing comes for `idle`; true when it closed.
  bool readToEnd(std::chrono::seconds idle = 60s) {
    auto last = std::chrono::steady_clock::now();
    while (!ended_) {
      const std::size_t before = raw_.size();
      read(1 << 20, 100ms);
      if (raw_.size() != before)
        last = std::chrono::steady_clock::now();
      else if (std::chrono::steady_clock::now() - last > idle)
        return false;
    }
    return true;
  }
  bool headArrived() const { return raw_.find("\r\n\r\n") != std::string::npos; }
  LauncherResponse response() const { return test_support::parseLauncherResponse(raw_); }
  std::size_t bytes() const { return raw_.size(); }
  bool ended() const { return ended_; }
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool ended_ = false;
  std::string raw_;
};

// The bytes of output in the chunks of a stream's answer.
std::uint64_t outputBytes(const LauncherResponse& response) {
  std::uint64_t bytes = 0;
  for (const std::string& chunk : response.chunks) {
    core::json::Object piece;
    if (!piece.parse(chunk) && piece.hasMember("output"))
      bytes += piece["output"].getString().size();
  }
  return bytes;
}

// One launcher with the Local plugin per test, its jobs in a folder every user may write.
class LocalStreamEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT(kAlice);
    VX_REQUIRE_ACCOUNT(kBob);
    ::chmod(folder_.str().c_str(), 0777);
  }
  void TearDown() override {
    if (runner_) {
      EXPECT_EQ(runner_->stop(), 0) << runner_->stderrText().substr(0, 4000);
    }
  }

  // Starts the launcher, with `stallLimitMs` for its streams when given.
  void start(int stallLimitMs = 0) {
    LauncherRunner::Options options =
        launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
    options.clusters = {local_.section()};
    options.environment = {{"LSAN_OPTIONS", "detect_leaks=0"}};
    if (stallLimitMs > 0)
      options.environment["VEXMOOR_STREAM_STALL_LIMIT_MS_FOR_TEST"] = std::to_string(stallLimitMs);
    runner_ = std::make_unique<LauncherRunner>(options);
    ASSERT_TRUE(runner_->start()) << runner_->stderrText();
  }
  pid_t plugin() const { return childNamed(runner_->pid(), "vexmoor-local"); }

  LauncherResponse send(const std::string& user, const std::string& method, const std::string& uri,
                        const std::string& body = std::string()) {
    return runner_->send(test_support::launcherRequest(user, method, uri, body));
  }
  std::string request(const std::string& user, const std::string& uri) const {
    return runner_->requestText(test_support::launcherRequest(user, "GET", uri));
  }
  // A job of `user` running `command`, its output in the folder; its id.
  std::string submit(const std::string& user, const std::string& command, const std::string& name) {
    core::json::Object body;
    body["cluster"] = std::string("Local");
    body["name"] = name;
    body["user"] = user;
    body["command"] = command;
    body["workingDirectory"] = folder_.str();
    body["stdoutFile"] = folder_.file(name + ".out");
    body["stderrFile"] = folder_.file(name + ".err");
    const LauncherResponse answer = send(user, "POST", "/v1/jobs", body.write());
    EXPECT_EQ(answer.status, 200) << answer.raw;
    return parseBody(answer).getObject()["id"].getString();
  }
  std::string status(const std::string& user, const std::string& id) {
    return parseBody(send(user, "GET", "/v1/jobs/" + id + "?fields=status"))
        .getObject()["status"]
        .getString();
  }
  bool waitForStatus(const std::string& user, const std::string& id, const std::string& wanted) {
    return testing_support::waitUntil([&] { return status(user, id) == wanted; }, 120s);
  }
  // A finished job of vx-alice that wrote `bytes` to its standard output.
  std::string finishedJob(std::uint64_t bytes, const std::string& name) {
    const std::string id = submit(kAlice, test_support::LargeOutput(bytes).command(), name);
    EXPECT_TRUE(waitForStatus(kAlice, id, "Finished")) << id;
    return id;
  }
  std::string outputPath(const std::string& id) const {
    return "/v1/jobs/" + id + "/output?type=stdout";
  }
  void kill(const std::string& user, const std::string& id) {
    EXPECT_EQ(send(user, "POST", "/v1/jobs/" + id + "/control", "{\"operation\":\"kill\"}").status,
              200);
  }
  // Waits until `count` tails of the plugin have stopped writing: their output is left unread.
  bool waitForPausedTails(std::size_t count) {
    return testing_support::waitUntil(
        [&] {
          std::size_t blocked = 0;
          for (pid_t tail : descendantsNamed(plugin(), "tail"))
            blocked += blockedOnAPipe(tail) ? 1 : 0;
          return blocked >= count;
        },
        120s);
  }

  testing_support::TempDir folder_;
  launcher_test::LocalClusterFiles local_;
  std::unique_ptr<LauncherRunner> runner_;
};

// A stream that has nothing to send yet still answers its status line and headers at once: the
// output of a job that prints nothing, its resource use, and the status of every job for a
// caller who has none. Each is the caller's answer that the stream runs, before any chunk.
TEST_F(LocalStreamEnds, AStreamWithNothingToSendAnswersItsStatusLineAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string silent = submit(kAlice, "sleep 600", "silent");
  ASSERT_TRUE(waitForStatus(kAlice, silent, "Running"));
  struct Row {
    const char* user;
    std::string uri;
  };
  const std::vector<Row> rows = {
      {kAlice, outputPath(silent)},
      {kAlice, "/v1/jobs/" + silent + "/resourceUtilization"},
      {kBob, "/v1/jobs/status"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    RawStream stream(runner_->port(), request(row.user, row.uri));
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
          stream.read(65536, 50ms);
          return stream.headArrived() || stream.ended();
        },
        30s))
        << "no status line";
    const LauncherResponse head = stream.response();
    EXPECT_EQ(head.status, 200) << head.raw;
    EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  }
  // The silent job's output has still nothing to say.
  RawStream output(runner_->port(), request(kAlice, outputPath(silent)));
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        output.read(65536, 50ms);
        return output.headArrived();
      },
      30s));
  EXPECT_TRUE(output.response().chunks.empty()) << output.response().raw;
  kill(kAlice, silent);
}

// The plugin killed while it serves a stream the caller has stopped reading (paused): the
// caller sees a cut stream, without the terminating chunk, whether the job had finished (the
// output is read once) or still writes (it is followed). The launcher serves on.
TEST_F(LocalStreamEnds, APluginKilledUnderAPausedStreamCutsIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint64_t kBytes = 32ULL << 20;
  struct Row {
    const char* name;
    bool live;
  };
  for (const Row& row : {Row{"finished", false}, Row{"live", true}}) {
    SCOPED_TRACE(row.name);
    const std::string id =
        row.live ? submit(kAlice, "while :; do echo still writing; sleep 0.01; done", row.name)
                 : finishedJob(kBytes, row.name);
    if (row.live) {
      ASSERT_TRUE(waitForStatus(kAlice, id, "Running"));
    }
    RawStream stream(runner_->port(), request(kAlice, outputPath(id)));
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
          stream.read(65536, 50ms);
          return !stream.response().chunks.empty();
        },
        60s));
    // The caller reads nothing more: the finished job's stream pauses in the plugin.
    if (!row.live) {
      ASSERT_TRUE(waitForPausedTails(1));
    }
    const pid_t killed = plugin();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(stream.readToEnd());
    const LauncherResponse cut = stream.response();
    EXPECT_EQ(cut.status, 200);
    EXPECT_FALSE(cut.chunksComplete) << cut.raw.substr(cut.raw.size() - 200);
    if (!row.live) {
      EXPECT_LT(outputBytes(cut), kBytes);
    }
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return plugin() > 0 && plugin() != killed; }, 120s));
    // The replacement's start-up kills the live job that the killed plugin left.
    ASSERT_TRUE(runner_->waitForLog("Successfully restarted plugin", row.live ? 2 : 1, 120s))
        << runner_->stderrText();
    // Nor does the killed plugin's tail outlive it, paused or following.
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return tailsOf(folder_.file(row.name)).empty(); }, 30s));
  }
}

// Streams of a finished job with a large output that the caller stops reading (they pause in
// the plugin, each with a tail blocked on its pipe) and then closes, or that the launcher drops
// because nothing was read for the stall limit: once they have ended the plugin holds as many
// descriptors and children as before they were opened; no tail is left, not even a zombie.
TEST_F(LocalStreamEnds, PausedStreamsThatEndLeaveNothingInThePlugin) {
  constexpr std::size_t kStreams = 20;
  struct Row {
    const char* name;
    int stallLimitMs;
  };
  for (const Row& row :
       {Row{"closed by the caller", 0}, Row{"dropped for reading nothing", 4000}}) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(start(row.stallLimitMs));
    const std::string id = finishedJob(16ULL << 20, "large");
    const pid_t pluginPid = plugin();
    const std::size_t descriptors = openDescriptors(pluginPid);
    const std::size_t children = childrenOf(pluginPid).size();
    {
      std::vector<std::unique_ptr<RawStream>> streams;
      for (std::size_t i = 0; i < kStreams; ++i)
        streams.push_back(
            std::make_unique<RawStream>(runner_->port(), request(kAlice, outputPath(id))));
      if (row.stallLimitMs == 0) {
        ASSERT_TRUE(waitForPausedTails(kStreams));
      } else {
        ASSERT_TRUE(runner_->waitForLog("Closing a streaming connection whose caller does not read",
                                        kStreams, 120s))
            << runner_->stderrText();
      }
    }
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          return openDescriptors(pluginPid) == descriptors &&
                 childrenOf(pluginPid).size() == children;
        },
        30s))
        << "descriptors " << descriptors << " -> " << openDescriptors(pluginPid) << ", children "
        << children << " -> " << childrenOf(pluginPid).size();
    EXPECT_TRUE(descendantsNamed(pluginPid, "tail").empty());
    EXPECT_EQ(plugin(), pluginPid);
    EXPECT_EQ(runner_->stop(), 0) << runner_->stderrText().substr(0, 4000);
    runner_.reset();
  }
}

// Streams of a running job that their caller leaves as soon as it has sent the request: the
// cancel may reach the plugin before, or while, the plugin takes the stream on. However it
// falls, nothing stays in the plugin: no tail follows the job's file for a caller that has
// gone, and the plugin holds as many descriptors and children as before.
TEST_F(LocalStreamEnds, StreamsLeftAtOnceLeaveNothingInThePlugin) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = submit(kAlice, "while :; do echo still writing; sleep 0.2; done", "live");
  ASSERT_TRUE(waitForStatus(kAlice, id, "Running"));
  const pid_t pluginPid = plugin();
  const std::size_t descriptors = openDescriptors(pluginPid);
  const std::size_t children = childrenOf(pluginPid).size();
  for (const std::string& uri : {outputPath(id), "/v1/jobs/" + id + "/resourceUtilization",
                                 "/v1/jobs/" + id + "/status", std::string("/v1/jobs/status")}) {
    SCOPED_TRACE(uri);
    for (int i = 0; i < 30; ++i) {
      RawStream stream(runner_->port(), request(kAlice, uri));
      ASSERT_TRUE(stream.ok());
    }
  }
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return descendantsNamed(pluginPid, "tail").empty() &&
               openDescriptors(pluginPid) == descriptors &&
               childrenOf(pluginPid).size() == children;
      },
      30s))
      << descendantsNamed(pluginPid, "tail").size() << " tails, descriptors " << descriptors
      << " -> " << openDescriptors(pluginPid) << ", children " << children << " -> "
      << childrenOf(pluginPid).size();
  EXPECT_EQ(plugin(), pluginPid);
  kill(kAlice, id);
}

// One caller opens 200 output streams and reads none: the launcher takes as many as one
// caller's share allows (the rest are refused with 429 and say why), and what they hold stays
// within the share; meanwhile another caller lists and reads a job's output whole.
TEST_F(LocalStreamEnds, OneCallersUnreadStreamsStayWithinItsShareAndOthersAreServed) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = finishedJob(24ULL << 20, "large");
  const std::string bobs = submit(kBob, "echo from the other caller", "bobs");
  ASSERT_TRUE(waitForStatus(kBob, bobs, "Finished"));
  const std::uint64_t before = statusBytes(runner_->pid(), "VmRSS");

  constexpr int kStreams = 200;
  constexpr int kShare = 64;
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int i = 0; i < kStreams; ++i)
    streams.push_back(
        std::make_unique<RawStream>(runner_->port(), request(kAlice, outputPath(id))));
  int accepted = 0;
  int refused = 0;
  for (const auto& stream : streams) {
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
          stream->read(4096, 20ms);
          return stream->headArrived() || stream->ended();
        },
        60s));
    const LauncherResponse head = stream->response();
    if (head.status == 429) {
      ++refused;
      stream->readToEnd();
      EXPECT_NE(stream->response().body.find("Too many open streams: vx-alice has 64 open"),
                std::string::npos)
          << stream->response().body;
    } else {
      EXPECT_EQ(head.status, 200);
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, kShare);
  EXPECT_EQ(refused, kStreams - kShare);
  // Every accepted stream has filled what it may hold and paused in the plugin.
  ASSERT_TRUE(waitForPausedTails(kShare));
  const std::uint64_t after = statusBytes(runner_->pid(), "VmRSS");
  std::cout << "[ figures  ] launcher VmRSS " << before / 1048576 << " MiB before, "
            << after / 1048576 << " MiB with " << accepted << " unread streams" << std::endl;
  // The share: 32 MiB waiting before the streams pause, less what the pauses overtake. The
  // bound leaves room for the sanitizers' own bookkeeping.
  EXPECT_LT(after, before + (128ULL << 20));

  const auto served = std::chrono::steady_clock::now();
  EXPECT_EQ(send(kBob, "GET", "/v1/jobs?fields=id").status, 200);
  auto other = runner_->openStream(test_support::launcherRequest(kBob, "GET", outputPath(bobs)));
  std::string text;
  EXPECT_TRUE(other->streamChunks([&](const std::string& chunk) {
    core::json::Object piece;
    if (!piece.parse(chunk) && piece.hasMember("output"))
      text += piece["output"].getString();
  }));
  EXPECT_EQ(text, "from the other caller\n");
  std::cout << "[ figures  ] the other caller listed and read its output in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - served).count()
            << " s" << std::endl;
  streams.clear();
  // Closed, the streams give their share back.
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        RawStream again(runner_->port(), request(kAlice, outputPath(bobs)));
        again.readToEnd();
        return again.response().status == 404;
      },
      60s));
}

// With a stall limit of five seconds, a reader that takes a little (through a small receive
// buffer) every half second gets the whole output and the terminating chunk, however long the
// stream takes; one that takes nothing is dropped once, as if it had gone. (The limit is ten
// of the reader's pauses: on two loaded cores the launcher under the sanitizers may not write
// for a second or two.)
TEST_F(LocalStreamEnds, AReaderThatTakesSomethingWithinTheStallLimitIsKept) {
  ASSERT_NO_FATAL_FAILURE(start(5000));
  const std::uint64_t kBytes = 1ULL << 20;
  const std::string id = finishedJob(kBytes, "slow");

  RawStream slow(runner_->port(), request(kAlice, outputPath(id)), 64 * 1024);
  const auto began = std::chrono::steady_clock::now();
  while (slow.read(32 * 1024, 500ms))
    std::this_thread::sleep_for(500ms);
  const LauncherResponse whole = slow.response();
  std::cout << "[ figures  ] " << outputBytes(whole) << " bytes in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
            << " s, 32 KiB every half second" << std::endl;
  EXPECT_TRUE(whole.chunksComplete);
  EXPECT_EQ(outputBytes(whole), kBytes);
  EXPECT_EQ(runner_->stderrText().find("Closing a streaming connection"), std::string::npos);

  // More than the connection's buffers take, so that chunks wait in the launcher.
  const std::string large = finishedJob(16ULL << 20, "large");
  RawStream idle(runner_->port(), request(kAlice, outputPath(large)), 32 * 1024);
  ASSERT_TRUE(runner_->waitForLog(
      "Closing a streaming connection whose caller does not read: nothing was written to it "
      "for 5 s",
      1, 120s));
}

}  // namespace
}  // namespace local_stream_test
