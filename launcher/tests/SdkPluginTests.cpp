// A well-behaved plugin built on the plugin SDK, driven by the launcher's plugin object over
// real pipes: bootstrap, a request and its answer, metrics messages, heartbeats and stop.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <launcher/Plugin.hpp>

#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "PluginTestSupport.hpp"

namespace job_launcher::plugins {
namespace {

using launcher_test::OwnerRecorder;
using launcher_test::PluginRun;
using launcher_test::ScriptedCluster;
using namespace std::chrono_literals;

using testing_support::currentUserName;

std::string responseTypes(const std::vector<std::shared_ptr<PluginResponse>>& responses) {
  std::string text = "responses:";
  for (const auto& response : responses)
    text += " " + std::to_string(response->getMessageType()) + "/" +
            std::to_string(response->getRequestId());
  return text + "; ";
}

TEST(SdkPlugin, BootstrapsAnswersReportsAndStops) {
  // As root the plugin lowers privilege to the server user; the fixture account serves.
  if (testing_support::isRoot())
    VX_REQUIRE_ACCOUNT("vx-bob");
  const std::string serverUser = testing_support::isRoot() ? "vx-bob" : currentUserName();

  ScriptedCluster cluster(VX_SDK_TEST_PLUGIN, "Local", "Local");
  // The server user must reach the scratch and logging directories after the privilege drop.
  ::chmod(cluster.dir().c_str(), 0755);
  std::filesystem::create_directories(cluster.dir() + "/logs");
  ::chmod((cluster.dir() + "/logs").c_str(), 0777);
  cluster.installConfig({"server-user=" + serverUser, "plugin-metrics-interval-seconds=1"});
  // The plugin inherits the environment: its log goes to the test's directory, and a process
  // that changed its user cannot be inspected by the leak checker.
  ::setenv("VX_LOG_DIR", (cluster.dir() + "/logs").c_str(), 1);
  ::setenv("LSAN_OPTIONS", "detect_leaks=0", 1);

  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(60, 1);
  const core::Error error = plugin->start();
  ASSERT_FALSE(error) << error.asString();
  EXPECT_EQ(plugin->version(), core::Version({3, 9, 0}));

  plugin->sendRequest(JobStateRequest(7, serverUser, "*", "*", "*"));
  // The job list, and the metrics the plugin sends of its own accord.
  ASSERT_TRUE(run.owner().waitFor([](const OwnerRecorder& r) {
    bool answered = false;
    bool metrics = false;
    for (const auto& response : r.responsesLocked()) {
      answered = answered || (response->getMessageType() == JobStateResponseType &&
                              response->getRequestId() == 7);
      metrics = metrics || response->getMessageType() == MetricsResponseType;
    }
    return answered && metrics;
  })) << responseTypes(run.owner().responses())
      << "errors: " << run.owner().errors().size();

  // Heartbeats are answered: three intervals pass without a failure.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(run.owner().heartbeatFailures(), 0);
  EXPECT_TRUE(run.owner().errors().empty());

  ASSERT_FALSE(plugin->stop());
  ASSERT_TRUE(run.owner().waitForExit());
  EXPECT_EQ(run.owner().exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace job_launcher::plugins
