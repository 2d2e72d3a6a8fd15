// The launcher's side of the heartbeat, with a one-second interval, against the scripted
// plugin, which records when it read each frame. Timing is judged tolerantly: heartbeats are
// never closer than the interval, and none comes while traffic keeps the pipe busy.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/PluginRequest.hpp>

#include <launcher/Plugin.hpp>

#include "PluginTestSupport.hpp"

#include <testing/TestPaths.hpp>

namespace job_launcher::plugins {
namespace {

using launcher_test::OwnerRecorder;
using launcher_test::PluginRun;
using launcher_test::RecordedFrame;
using launcher_test::script;
using launcher_test::ScriptedCluster;
using namespace std::chrono_literals;

// A little under the interval: the plugin's and the test's clocks are the same monotonic
// clock, but a frame is stamped when it is read.
constexpr auto kAtLeastAnInterval = 900ms;

TEST(PluginHeartbeat, IdlePipeGetsOneHeartbeatPerInterval) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(30, 1);
  ASSERT_FALSE(plugin->start());

  ASSERT_TRUE(cluster.waitForFrames(HeartbeatRequestType, 3));
  std::vector<RecordedFrame> frames = cluster.frames();
  ASSERT_EQ(frames.front().type(), BootstrapRequestType);
  auto previous = frames.front().at;
  for (RecordedFrame& frame : frames) {
    if (frame.type() != HeartbeatRequestType)
      continue;
    EXPECT_GE(frame.at - previous, kAtLeastAnInterval);
    EXPECT_EQ(frame.payload, R"({"messageType":0,"requestId":0})");
    previous = frame.at;
  }
  // The plugin answered every one: no failure.
  EXPECT_EQ(run.owner().heartbeatFailures(), 0);
}

TEST(PluginHeartbeat, RequestTrafficPostponesHeartbeats) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(30, 1);
  ASSERT_FALSE(plugin->start());

  // Requests every 200 ms for three intervals: the next heartbeat is always an interval away.
  for (std::uint64_t id = 1; id <= 15; ++id) {
    plugin->sendRequest(ClusterInfoRequest(id, "vx-alice", "*"));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(cluster.waitForFrames(ClusterInfoRequestType, 15));
  const std::vector<RecordedFrame> requests = cluster.frames(ClusterInfoRequestType);
  const auto lastRequest = requests.back().at;
  for (RecordedFrame& heartbeat : cluster.frames(HeartbeatRequestType))
    EXPECT_GE(heartbeat.at - lastRequest, kAtLeastAnInterval);

  // Once traffic stops, heartbeats resume.
  EXPECT_TRUE(cluster.waitForFrames(HeartbeatRequestType, 1));
}

TEST(PluginHeartbeat, StopEndsHeartbeatsAndTerminatesOnce) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  // The plugin records SIGTERM and stays, so that what follows a stop can be seen.
  cluster.writeScript(script("{'ignoreSigterm':true}"));
  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(30, 1);
  ASSERT_FALSE(plugin->start());
  ASSERT_TRUE(cluster.waitForFrames(HeartbeatRequestType, 1));

  ASSERT_FALSE(plugin->stop());
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_FALSE(plugin->stop());
  std::this_thread::sleep_for(2500ms);

  for (RecordedFrame& heartbeat : cluster.frames(HeartbeatRequestType))
    EXPECT_LT(heartbeat.at, stopped + 200ms);
  EXPECT_EQ(cluster.signals(), "TERM\n");
  EXPECT_EQ(run.owner().heartbeatFailures(), 0);

  ASSERT_EQ(::kill(cluster.pid(), SIGKILL), 0);
  ASSERT_TRUE(run.owner().waitForExit());
  EXPECT_EQ(run.owner().exits(), std::vector<int>{137});
}

TEST(PluginHeartbeat, IntervalZeroSendsAndWatchesNothing) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  cluster.writeScript(script("{'answerHeartbeats':false}"));
  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(30, 0);
  ASSERT_FALSE(plugin->start());

  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(cluster.frames(HeartbeatRequestType).empty());
  EXPECT_EQ(run.owner().heartbeatFailures(), 0);
}

TEST(PluginHeartbeat, ThreeSilentIntervalsFailOnceWhateverStderrSays) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  // After the bootstrap answer the plugin stops answering and only writes to stderr.
  std::string actions =
      "[{'frame':{'messageType':1,'requestId':0,'responseId':0,"
      "'version':{'major':3,'minor':9,'patch':0}}},{'answerHeartbeats':false}";
  for (int i = 0; i < 40; ++i)
    actions += ",{'delayMs':250,'stderr':'still here\\n'}";
  cluster.writeScript(script("{'bootstrap':" + actions + "]}"));
  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(30, 1);
  ASSERT_FALSE(plugin->start());

  ASSERT_TRUE(run.owner().waitFor(
      [](const OwnerRecorder& r) { return r.heartbeatFailuresLocked() > 0; }, 30s));
  // Misses went on being counted; the failure is reported once.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(run.owner().heartbeatFailures(), 1);
  EXPECT_GE(cluster.frames(HeartbeatRequestType).size(), 2u);
}

}  // namespace
}  // namespace job_launcher::plugins
