// Starting a plugin: the executable check, the bootstrap request and every way the bootstrap
// can end, against the scripted plugin over real pipes.

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <core/Version.hpp>
#include <core/system/AsioAsyncChildProcess.hpp>

#include <launcher_protocol/PluginMessageHandler.hpp>

#include <launcher/Plugin.hpp>

#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>

#include "PluginTestSupport.hpp"

namespace job_launcher::plugins {
namespace {

using launcher_test::PluginRun;
using launcher_test::script;
using launcher_test::ScriptedCluster;
using namespace std::chrono_literals;

TEST(PluginStart, MissingExecutableLaunchesNothing) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.cluster()->exe = cluster.dir() + "/no-such-plugin";
  cluster.installConfig();

  test_support::IoThreads io(2);
  int launches = 0;
  auto plugin = std::make_shared<Plugin>(
      io.context(), cluster.cluster(), PluginCallbacks(),
      [&launches](boost::asio::io_context&, const core::FilePath&) {
        ++launches;
        return std::shared_ptr<core::system::IAsioAsyncChildProcess>();
      },
      30, 0, 24.0f, 3, PluginMessageHandler::kDefaultMaxMessageSize, nullptr);

  const core::Error error = plugin->start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("description"),
            "The specified plugin file does not exist or cannot be accessed: " + cluster.dir() +
                "/no-such-plugin");
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(plugin->stop());
}

TEST(PluginStart, FirstFrameIsTheBootstrapRequest) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(30, 0);
  ASSERT_FALSE(plugin->start());

  std::vector<launcher_test::RecordedFrame> frames = cluster.frames();
  ASSERT_FALSE(frames.empty());
  core::json::Object& first = frames.front().message;
  EXPECT_EQ(frames.front().payload,
            R"({"messageType":1,"requestId":0,"version":{"major":3,"minor":9,"patch":0}})");
  EXPECT_FALSE(first.hasMember("requestUsername"));
  EXPECT_FALSE(first.hasMember("username"));
  EXPECT_EQ(plugin->version(), core::Version({3, 9, 0}));
  EXPECT_EQ(plugin->clusterName(), "Local");
}

TEST(PluginStart, EveryWayTheBootstrapEnds) {
  struct Case {
    std::string label;
    std::string bootstrapActions;  // the script's "bootstrap" list
    std::uint32_t timeoutSeconds;
    int code;  // 0 for success
    std::string description;
    std::string errorLogLine;  // an ERROR line expected once; empty for none of that kind
  };
  const std::vector<Case> cases{
      {"silence", "[]", 1, ETIMEDOUT,
       "Did not receive BootstrapResponse from plugin Local within timeout: 1 seconds", ""},
      {"refusal",
       "[{'frame':{'messageType':-1,'requestId':0,'responseId':0,'errorCode':10,"
       "'errorMessage':'The plugin supports API version 3.X.XXXX.'}}]",
       120, EPROTO, "Failed to properly bootstrap plugin Local",
       "Failed to properly bootstrap plugin Local: The plugin supports API version 3.X.XXXX."},
      // Long before the timeout: the exit ends the bootstrap at once.
      {"exit", "[{'exit':3}]", 120, EPROTO, "Failed to properly bootstrap plugin Local", ""},
      {"another answer", "[{'frame':{'messageType':201,'requestId':0,'responseId':0}}]", 120,
       EPROTO, "Failed to properly bootstrap plugin Local", ""},
      {"broken message", "[{'text':'not json'}]", 120, EPROTO,
       "Failed to properly bootstrap plugin Local", "Received malformed plugin message: not json"},
      // As soon as its length is known, long before the rest of it could come.
      {"answer above the size limit", "[{'hex':'" + launcher_test::lengthPrefixHex(5242881) + "'}]",
       120, EPROTO, "Failed to properly bootstrap plugin Local",
       "Received message with size 5242881 bytes which is greater than maximum allowed message "
       "size 5242880 bytes"},
      {"version 3.6",
       "[{'frame':{'messageType':1,'requestId':0,'responseId':0,"
       "'version':{'major':3,'minor':6,'patch':0}}}]",
       120, 0, "", ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
    cluster.installConfig();
    cluster.writeScript(script("{'bootstrap':" + c.bootstrapActions + "}"));
    test_support::LogCapture log;
    PluginRun run(cluster);
    std::shared_ptr<Plugin> plugin = run.make(c.timeoutSeconds, 0);

    const core::Error error = plugin->start();
    EXPECT_EQ(error.getCode(), c.code) << error.asString();
    EXPECT_EQ(error.getProperty("description"), c.description);
    // Whatever ended the bootstrap, the owner was not told of it.
    EXPECT_TRUE(run.owner().exits().empty());
    EXPECT_TRUE(run.owner().errors().empty());
    EXPECT_EQ(log.count(core::log::LogLevel::ERROR, {"Failed to properly bootstrap plugin Local:"}),
              c.errorLogLine.rfind("Failed", 0) == 0 ? 1u : 0u);
    if (!c.errorLogLine.empty()) {
      EXPECT_EQ(log.count(core::log::LogLevel::ERROR, {c.errorLogLine}), 1u);
    }
    if (c.code == 0) {
      EXPECT_EQ(plugin->version(), core::Version({3, 6, 0}));
      EXPECT_EQ(plugin->version(), core::Version({3, 6}));
      EXPECT_LT(plugin->version(), core::Version({3, 6, 1}));
    } else {
      EXPECT_TRUE(plugin->version().empty());
    }
  }
}

// A bootstrap that timed out is ended by the next event, which reaches no owner callback;
// later events do.
TEST(PluginStart, TheFirstEventAfterATimeoutOnlyEndsTheBootstrap) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  cluster.writeScript(script(
      "{'bootstrap':[{'delayMs':1500,'text':'late and broken'},{'delayMs':300,'text':'broken'},"
      "{'delayMs':300,'exit':4}]}"));
  test_support::LogCapture log;
  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(1, 0);

  EXPECT_EQ(plugin->start().getCode(), ETIMEDOUT);
  ASSERT_TRUE(run.owner().waitForExit());
  EXPECT_EQ(run.owner().exits(), std::vector<int>{4});
  const std::vector<core::Error> errors = run.owner().errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].getProperty("description"), "Received malformed plugin message: broken");
  // The first one was only logged.
  EXPECT_EQ(
      log.count(core::log::LogLevel::ERROR, {"Received malformed plugin message: late and broken"}),
      1u);
}

// A plugin that has ended is collected when its owner lets go of it, also when no I/O thread
// is left to take its exit report up (as when the manager replaces a plugin while its threads
// are busy): no zombie stays behind. The stop itself collects a plugin that ends before it
// has looked (a loaded machine may let it): no zombie either, but then the owner's letting go
// is not what was tried, and the round is made again.
TEST(PluginStart, APluginLetGoOfAfterItEndedIsCollected) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  bool letGoOfAZombie = false;
  for (int round = 0; round < 10 && !letGoOfAZombie; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    launcher_test::OwnerRecorder owner;
    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&context] { context.run(); });
    auto plugin =
        std::make_shared<Plugin>(context, cluster.cluster(), owner.callbacks(), 30, 0, 24.0f,
                                 PluginMessageHandler::kDefaultMaxMessageSize, nullptr);
    ASSERT_FALSE(plugin->start());
    const pid_t pid = cluster.pid();
    ASSERT_GT(pid, 0);
    context.stop();
    for (std::thread& thread : threads)
      thread.join();
    ASSERT_FALSE(plugin->stop());
    ASSERT_TRUE(plugin->waitForExit(std::chrono::seconds(60)));
    letGoOfAZombie = launcher_test::isZombie(pid);
    plugin.reset();
    EXPECT_FALSE(launcher_test::isZombie(pid));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  }
  EXPECT_TRUE(letGoOfAZombie) << "every stop collected its plugin itself";
}

}  // namespace
}  // namespace job_launcher::plugins
