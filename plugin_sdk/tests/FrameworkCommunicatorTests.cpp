// The communicator inside a real plugin program, driven over real pipes as the launcher
// drives it: dispatch by type, replies to unsupported types, whole frames under concurrency,
// heartbeats, and the fatal paths that stop the plugin.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <core/StringUtils.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/TestPaths.hpp>

namespace job_launcher::impls {
namespace {

using namespace std::chrono_literals;
using test_support::PluginProcess;

constexpr auto kReplyWait = 20s;

std::string clusterInfoRequest(int requestId) {
  return R"({"messageType":9,"requestId":)" + std::to_string(requestId) +
         R"(,"requestUsername":"*","username":"*"})";
}

// Starts the test plugin and waits until it answers once (request id 1000), so that what a
// test measures does not include the program's start-up, and a SIGTERM finds its handling
// in place.
std::unique_ptr<PluginProcess> startPlugin(int heartbeatSeconds, int poolSize = 2,
                                           int padding = 0) {
  auto plugin = std::make_unique<PluginProcess>(
      VX_TEST_PLUGIN, std::vector<std::string>{std::to_string(heartbeatSeconds),
                                               std::to_string(poolSize), std::to_string(padding)});
  EXPECT_TRUE(plugin->isRunning());
  EXPECT_TRUE(plugin->writeFrame(clusterInfoRequest(1000)));
  EXPECT_TRUE(plugin->readFrame(kReplyWait)) << "the test plugin does not answer";
  return plugin;
}

using testing_support::parseObject;

int typeOf(const std::string& frame) {
  return parseObject(frame)["messageType"].getInt();
}

std::uint64_t requestIdOf(const std::string& frame) {
  return parseObject(frame)["requestId"].getUInt64();
}

// Stops the plugin with SIGTERM and expects a clean exit.
void expectCleanExit(PluginProcess& plugin) {
  plugin.terminate();
  EXPECT_EQ(plugin.waitForExit(kReplyWait), 0) << plugin.stderrText();
}

TEST(FrameworkCommunicatorTest, UnsupportedTypeIsRefusedAndProcessingGoesOn) {
  auto plugin = startPlugin(0);
  ASSERT_TRUE(plugin->writeFrame(R"({"messageType":150,"requestId":77})"));
  auto reply = plugin->readFrame(kReplyWait);
  ASSERT_TRUE(reply) << plugin->stderrText();
  EXPECT_EQ(*reply, R"({"messageType":-1,"requestId":77,"responseId":0,"errorCode":1,)"
                    R"("errorMessage":"Request not supported"})");
  EXPECT_NE(plugin->stderrText().find("Received request for type with no registered handler"),
            std::string::npos);

  ASSERT_TRUE(plugin->writeFrame(clusterInfoRequest(5)));
  reply = plugin->readFrame(kReplyWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(typeOf(*reply), 8);
  EXPECT_EQ(requestIdOf(*reply), 5U);
  expectCleanExit(*plugin);
}

TEST(FrameworkCommunicatorTest, HeartbeatRequestsAndEmptyHandlersGiveNoOutput) {
  // One service thread, so that the last request is handled after the others.
  auto plugin = startPlugin(0, 1);
  ASSERT_TRUE(plugin->writeFrames(
      {R"({"messageType":0,"requestId":0})",
       R"({"messageType":8,"requestId":3,"username":"*","jobId":"1","encodedJobId":"MQ"})"}));
  EXPECT_FALSE(plugin->readFrame(1s));
  // The plugin still answers, and by then has handled the two requests before.
  ASSERT_TRUE(plugin->writeFrame(clusterInfoRequest(6)));
  auto reply = plugin->readFrame(kReplyWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(requestIdOf(*reply), 6U);
  const std::string log = plugin->stderrText();
  EXPECT_NE(log.find("DEBUG Received request for type with empty registered handler"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("JobNetworkRequestHandler"), std::string::npos) << log;
  expectCleanExit(*plugin);
}

TEST(FrameworkCommunicatorTest, FramesSplitBatchedAndLargerThanOneRead) {
  auto plugin = startPlugin(0);
  // The prefix in pieces of 1, 2 and 1 bytes, then the payload.
  ASSERT_TRUE(plugin->writeSplit(clusterInfoRequest(1), {1, 2, 1}));
  auto reply = plugin->readFrame(kReplyWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(requestIdOf(*reply), 1U);

  // Three in one write: each answered once.
  ASSERT_TRUE(
      plugin->writeFrames({clusterInfoRequest(2), clusterInfoRequest(3), clusterInfoRequest(4)}));
  std::multiset<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    reply = plugin->readFrame(kReplyWait);
    ASSERT_TRUE(reply);
    ids.insert(requestIdOf(*reply));
  }
  EXPECT_EQ(ids, (std::multiset<std::uint64_t>{2, 3, 4}));

  // A request of several reads' size.
  const std::string big =
      R"({"messageType":9,"requestId":9,"padding":")" + std::string(5000, 'p') + R"("})";
  ASSERT_TRUE(plugin->writeSplit(big, {4, 1000, 1500}));
  reply = plugin->readFrame(kReplyWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(requestIdOf(*reply), 9U);
  EXPECT_FALSE(plugin->readFrame(300ms));
  expectCleanExit(*plugin);
}

TEST(FrameworkCommunicatorTest, ConcurrentLargeResponsesArriveWholeOneFrameEach) {
  auto plugin = startPlugin(0, 4, 1024 * 1024);
  std::vector<std::string> requests;
  for (int id = 1; id <= 20; ++id)
    requests.push_back(clusterInfoRequest(id));
  ASSERT_TRUE(plugin->writeFrames(requests));

  std::set<std::uint64_t> ids;
  std::set<std::uint64_t> responseIds;
  for (int i = 0; i < 20; ++i) {
    auto reply = plugin->readFrame(60s);
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_GT(reply->size(), 1024U * 1024U);
    core::json::Object object = parseObject(*reply);
    EXPECT_EQ(object["messageType"].getInt(), 8);
    EXPECT_EQ(object["config"].getArray().getSize(), 1049U);
    ids.insert(object["requestId"].getUInt64());
    responseIds.insert(object["responseId"].getUInt64());
  }
  EXPECT_EQ(ids.size(), 20U);
  EXPECT_EQ(*ids.begin(), 1U);
  EXPECT_EQ(*ids.rbegin(), 20U);
  EXPECT_EQ(responseIds.size(), 20U);
  expectCleanExit(*plugin);
}

// A long kept body goes into the pipe as a reference to its own memory, so it must stay as it
// is until the launcher has read all of it, also after its frame is written. The test
// plugin's bodies (3 MB against a pipe of 1 MB) overwrite themselves when let go, and this
// reader takes 64 KB every 10 ms: every byte still arrives as sent, frame after frame.
TEST(FrameworkCommunicatorTest, BodiesSentFromWhereTheyAreStayUntilTheyAreRead) {
  constexpr std::size_t kBody = 3 * 1024 * 1024;
  auto plugin = startPlugin(0, 2, static_cast<int>(kBody));
  std::vector<std::string> requests;
  for (int id = 1; id <= 3; ++id) {
    requests.push_back(R"({"messageType":3,"requestId":)" + std::to_string(id) +
                       R"(,"requestUsername":"*","username":"*","encodedJobId":"*","jobId":"*"})");
  }
  ASSERT_TRUE(plugin->writeFrames(requests));
  std::string expected(kBody, '0');
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<char>('0' + i % 10);
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto reply = plugin->readFrame(60s, 10ms);
    ASSERT_TRUE(reply) << "reply " << i;
    core::json::Object object = parseObject(*reply);
    ids.insert(object["requestId"].getUInt64());
    const std::string body = object["body"].getString();
    ASSERT_EQ(body.size(), kBody);
    EXPECT_EQ(body.find('X'), std::string::npos) << "reply " << i;
    EXPECT_TRUE(body == expected) << "reply " << i;
  }
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3}));
  expectCleanExit(*plugin);
}

// A text the plugin took from outside JSON (here a queue name from its command line) holding
// bytes that are not UTF-8 goes out with each invalid sequence replaced: the launcher would
// refuse the message and restart the plugin.
TEST(FrameworkCommunicatorTest, BytesThatAreNotUtf8GoOutReplaced) {
  PluginProcess plugin(VX_TEST_PLUGIN, {"0", "2", "0", std::string("caf\xe9 \xe2\x82 ok\xff")});
  ASSERT_TRUE(plugin.writeFrame(clusterInfoRequest(3)));
  auto reply = plugin.readFrame(kReplyWait);
  ASSERT_TRUE(reply) << plugin.stderrText();
  EXPECT_EQ(core::string_utils::findInvalidUtf8(*reply), std::string::npos) << *reply;
  core::json::Object object = parseObject(*reply);
  EXPECT_EQ(object["queues"].getArray()[1].getString(), "caf\uFFFD \uFFFD ok\uFFFD");
  // A valid answer afterwards is sent as it is.
  ASSERT_TRUE(plugin.writeFrame(R"({"messageType":150,"requestId":4})"));
  reply = plugin.readFrame(kReplyWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(requestIdOf(*reply), 4U);
  EXPECT_NE(plugin.stderrText().find("WARNING A response held bytes that are not UTF-8"),
            std::string::npos)
      << plugin.stderrText();
  expectCleanExit(plugin);
}

TEST(FrameworkCommunicatorTest, ThrowingHandlerIsLoggedAndTheThreadServesOn) {
  // One service thread: if the exception ended it, nothing would be answered afterwards.
  auto plugin = startPlugin(0, 1);
  ASSERT_TRUE(plugin->writeFrame(
      R"({"messageType":5,"requestId":4,"username":"*","jobId":"1","encodedJobId":"MQ",)"
      R"("operation":0})"));
  ASSERT_TRUE(plugin->writeFrame(clusterInfoRequest(8)));
  auto reply = plugin->readFrame(kReplyWait);
  ASSERT_TRUE(reply) << plugin->stderrText();
  EXPECT_EQ(requestIdOf(*reply), 8U);
  EXPECT_NE(
      plugin->stderrText().find("ERROR Unexpected exception: job control is broken in this plugin"),
      std::string::npos)
      << plugin->stderrText();
  expectCleanExit(*plugin);
}

TEST(FrameworkCommunicatorTest, HeartbeatsOnlyWhenNothingElseIsWritten) {
  {
    auto plugin = startPlugin(1);
    const std::vector<std::string> frames = plugin->readFramesFor(3500ms);
    EXPECT_GE(frames.size(), 2U);
    EXPECT_LE(frames.size(), 4U);
    for (const std::string& frame : frames)
      EXPECT_EQ(frame, R"({"messageType":0,"requestId":0,"responseId":0})");
    expectCleanExit(*plugin);
  }
  {
    auto plugin = startPlugin(1);
    std::vector<std::string> frames;
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(plugin->writeFrame(clusterInfoRequest(i + 1)));
      const std::vector<std::string> got = plugin->readFramesFor(500ms);
      frames.insert(frames.end(), got.begin(), got.end());
    }
    for (const std::string& frame : frames)
      EXPECT_EQ(typeOf(frame), 8) << frame;
    expectCleanExit(*plugin);
  }
  {
    auto plugin = startPlugin(0);
    EXPECT_TRUE(plugin->readFramesFor(2500ms).empty());
    expectCleanExit(*plugin);
  }
}

struct FatalCase {
  const char* name;
  std::string bytes;
  bool closeStdin;
  std::vector<std::string> expectedLog;
};

TEST(FrameworkCommunicatorTest, FatalPathsStopReadingAndTheProgramExitsCleanly) {
  const auto frame = plugins::PluginMessageHandler::formatMessage;
  const std::string oversize = std::string("\x00\x50\x00\x01", 4);
  const std::vector<FatalCase> cases = {
      {"array payload",
       frame("[]"),
       false,
       {"error 71", "Received malformed framework message: []"}},
      {"not JSON",
       frame("{nope"),
       false,
       {"error 71", "Received malformed framework message: {nope"}},
      {"invalid request",
       frame(R"({"messageType":3,"requestId":"x"})"),
       false,
       {"error 71", "Received invalid framework message: "}},
      {"no message type",
       frame(R"({"requestId":1})"),
       false,
       {"Could not deserialize framework message: "}},
      {"stdin closed", "", true, {"Could not read from stdin"}},
      {"oversize after a complete request",
       frame(clusterInfoRequest(1)) + oversize,
       false,
       {"error 71",
        "Received message with size 5242881 bytes which is greater than maximum allowed message "
        "size 5242880 bytes"}},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = startPlugin(0);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(plugin->writeBytes(c.bytes));
    }
    if (c.closeStdin)
      plugin->closeStdin();
    EXPECT_EQ(plugin->waitForExit(kReplyWait), 0);
    // Nothing answered, not even the complete request before an oversize prefix.
    EXPECT_FALSE(plugin->readFrame(100ms));
    const std::string log = plugin->stderrText();
    EXPECT_EQ(plugin->stderrCount("Stopping FrameworkCommunicator"), 1U) << log;
    EXPECT_EQ(plugin->stderrCount("Fatal communicator error"), 1U) << log;
    for (const std::string& text : c.expectedLog)
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

}  // namespace
}  // namespace job_launcher::impls
