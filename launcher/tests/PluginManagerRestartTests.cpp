// Replacing plugins: after an exit, missed heartbeats and a broken message; the concurrency
// cap; a plugin that cannot be restarted; exits during stop; and plugins that ignore the
// terminate signal, at a restart and at stop.

#include <dirent.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <launcher/PluginManager.hpp>

#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "PluginManagerTestSupport.hpp"

namespace job_launcher::plugins {
namespace {

using core::log::LogLevel;
using launcher_test::jobStateAnswer;
using launcher_test::jobStateRequest;
using launcher_test::ManagerRun;
using launcher_test::nextRequestId;
using launcher_test::Outcome;
using launcher_test::script;
using namespace std::chrono_literals;

// Waits until the log holds `count` lines with every part; false when it never did.
bool waitForLog(const test_support::LogCapture& log, LogLevel level,
                const std::vector<std::string>& parts, std::size_t count = 1,
                std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (log.count(level, parts) < count) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The plugin processes started with `pluginDir` as their scratch path that are running (not
// zombies), read from /proc.
int livePluginsOf(const std::string& pluginDir) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // A process that ends while it is looked at reads as empty.
    std::string args;
    try {
      args = testing_support::readFile(entry.path() / "cmdline");
    } catch (...) {
      continue;
    }
    if (args.find(std::string("--scratch-path") + '\0' + pluginDir + '\0') != std::string::npos &&
        launcher_test::isRunning(std::stoi(name)))
      ++live;
  }
  return live;
}

// Each event of a running plugin replaces it once, the request pending on it fails with code
// 4 (a submission with code 0, which says it may have taken effect: the plugin may have made
// the job before it ended), and the replaced plugin's process is collected, not left a zombie.
TEST(PluginManagerRestarts, EachFailureRestartsOnce) {
  struct Case {
    std::string label;
    std::string script;
    std::uint32_t heartbeatIntervalSeconds;
    std::string logLine;  // at ERROR, once
  };
  const std::vector<Case> cases = {
      {"exit", "{'requests':{'3':[{'delayMs':200,'exit':3}]}}", 0,
       "Plugin Local exited with code 3 prematurely. Attemping to restart..."},
      {"missed heartbeats", "{'answerHeartbeats':false}", 1,
       "Plugin Local failed to heartbeat. Attempting to restart..."},
      {"broken message", "{'requests':{'3':[{'text':'not json'}]}}", 0,
       "Plugin Local received an error. Attempting to restart..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ManagerRun run(VX_SCRIPTED_PLUGIN);
    run.add("Local", script(c.script));
    ManagerRun::Options options;
    options.heartbeatIntervalSeconds = c.heartbeatIntervalSeconds;
    std::shared_ptr<PluginManager> manager = run.make(options);
    test_support::LogCapture log;
    ASSERT_FALSE(manager->start());
    const pid_t replaced = run.cluster("Local").pid();
    Outcome submitted;
    ASSERT_FALSE(manager->sendRequest(
        "Local", SubmitJobRequest(nextRequestId(), "*", "*", core::json::Object()),
        submitted.handler<JobStateResponse>(), submitted.onError(), submitted.onComplete()));
    ASSERT_TRUE(run.cluster("Local").waitForFrames(SubmitJobRequestType, 1));
    Outcome outcome;
    ASSERT_FALSE(manager->sendRequest("Local", jobStateRequest(),
                                      outcome.handler<JobStateResponse>(), outcome.onError(),
                                      outcome.onComplete()));
    ASSERT_TRUE(waitForLog(log, LogLevel::INFO, {"Successfully restarted plugin Local"}));
    EXPECT_TRUE(testing_support::waitUntil([&] { return !launcher_test::isZombie(replaced); },
                                           std::chrono::seconds(30)))
        << "process " << replaced;
    EXPECT_EQ(log.count(LogLevel::ERROR, {c.logLine}), 1U);
    EXPECT_EQ(run.metric("kvd_launcher_plugin_restarts_total", "Local"), 1);
    EXPECT_TRUE(manager->getPlugin("Local"));
    EXPECT_EQ(manager->getCurrentStatus(), PluginManager::kStatusGreen);
    ASSERT_TRUE(outcome.waitEnded());
    ASSERT_EQ(outcome.errors().size(), 1U);
    EXPECT_EQ(outcome.errors()[0]->getErrorCode(), ErrorResponse::PluginRestarted);
    EXPECT_EQ(outcome.errors()[0]->getErrorMessage(), "The plugin is being restarted");
    ASSERT_TRUE(submitted.waitEnded());
    ASSERT_EQ(submitted.errors().size(), 1U);
    EXPECT_EQ(submitted.errors()[0]->getErrorCode(), ErrorResponse::Unknown);
    EXPECT_EQ(submitted.errors()[0]->getErrorMessage(),
              "The plugin of cluster Local ended before it answered; the request may have taken "
              "effect");
    run.stop();
  }
}

TEST(PluginManagerRestarts, SimultaneousCrashesAreCappedAndDeferred) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  // Both exit on the same request; a bootstrap of one second keeps the first restart's slot
  // taken while the second asks for one.
  for (const char* name : {"a", "b"}) {
    run.add(name, script("{'bootstrap':[{'delayMs':1000,'frame':{'messageType':1,'requestId':0,"
                         "'responseId':0,'version':{'major':3,'minor':9,'patch':0}}}],"
                         "'requests':{'3':[{'exit':5}]}}"));
  }
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_FALSE(manager->start());
  test_support::LogCapture log;
  Outcome outcome;
  ASSERT_FALSE(manager->sendRequest("*", jobStateRequest(), outcome.handler<JobStateResponse>(),
                                    outcome.onError(), outcome.onComplete()));
  ASSERT_TRUE(waitForLog(log, LogLevel::INFO, {"Successfully restarted plugin"}, 2));
  // Both ended at once after their start, so each waited once first; then the one whose
  // retry came second found the slot taken. A slow machine can keep the first restart past
  // the two-second retry, which defers the second once more; what matters is that only one
  // of the two was ever deferred by the cap.
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(log.count(LogLevel::INFO, {"Plugin " + std::string(name) +
                                         " ended soon after its start; it is started again in 1s"}),
              1U);
  }
  const auto capped = [&](const std::string& name) {
    return log.count(LogLevel::DEBUG,
                     {"Restart of plugin " + name +
                      " deferred by the concurrency cap (1 restart(s) already in flight); "
                      "retrying in 2s"});
  };
  const std::string deferred = capped("a") >= 1 ? "a" : "b";
  const std::string other = deferred == "a" ? "b" : "a";
  ASSERT_GE(capped(deferred), 1U);
  EXPECT_EQ(capped(other), 0U);
  EXPECT_EQ(run.metric("kvd_launcher_plugin_restarts_deferred_total", deferred),
            static_cast<double>(capped(deferred) + 1));
  EXPECT_EQ(run.metric("kvd_launcher_plugin_restarts_deferred_total", other), 1);
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Retrying plugin restart for " + deferred));
  EXPECT_EQ(run.metric("kvd_launcher_plugin_restarts_total", "a"), 1);
  EXPECT_EQ(run.metric("kvd_launcher_plugin_restarts_total", "b"), 1);
  ASSERT_TRUE(outcome.waitEnded());
  EXPECT_EQ(outcome.errors().size(), 1U);
  EXPECT_EQ(manager->getCurrentStatus(), PluginManager::kStatusGreen);
}

// A plugin whose executable is gone is retried after each delay and its cluster refused
// meanwhile; the status is Yellow while another plugin runs and Red when none is left.
TEST(PluginManagerRestarts, RemovedExecutableIsRetried) {
  for (const bool another : {true, false}) {
    SCOPED_TRACE(another ? "beside another cluster" : "alone");
    ManagerRun run(VX_SCRIPTED_PLUGIN);
    const std::string copy = std::filesystem::temp_directory_path() /
                             ("vx-scripted-plugin-" + std::to_string(::getpid()));
    std::filesystem::copy_file(VX_SCRIPTED_PLUGIN, copy,
                               std::filesystem::copy_options::overwrite_existing);
    run.add("gone", script("{'requests':{'3':[{'exit':1}]}}"), "Local", {}, copy);
    if (another)
      run.add("stays");
    std::shared_ptr<PluginManager> manager = run.make();
    ASSERT_FALSE(manager->start());
    test_support::LogCapture log;
    std::filesystem::remove(copy);
    Outcome outcome;
    ASSERT_FALSE(manager->sendRequest("gone", jobStateRequest(),
                                      outcome.handler<JobStateResponse>(), outcome.onError(),
                                      outcome.onComplete()));
    // Tried again after each one-second retry delay.
    ASSERT_TRUE(waitForLog(log, LogLevel::ERROR,
                           {"gone failed to restart. A retry will be attempted shortly."}, 2));
    EXPECT_TRUE(log.contains(LogLevel::ERROR,
                             "The specified plugin file does not exist or cannot be accessed"));
    EXPECT_EQ(manager->getCurrentStatus(),
              another ? PluginManager::kStatusYellow : PluginManager::kStatusRed);
    Outcome refused;
    const core::Error error =
        manager->sendRequest("gone", jobStateRequest(), refused.handler<JobStateResponse>(),
                             refused.onError(), refused.onComplete());
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getCode(), 503);
    EXPECT_EQ(error.getProperty("description"),
              "Cluster is currently unavailable. Please try again later.");
    run.stop();
  }
}

TEST(PluginManagerRestarts, ExitDuringStopIsNotRestarted) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("Local");
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_FALSE(manager->start());
  test_support::LogCapture log;
  run.stop();
  EXPECT_FALSE(log.contains(LogLevel::ERROR, "prematurely"));
  EXPECT_FALSE(log.contains(LogLevel::INFO, "Successfully restarted"));
  EXPECT_FALSE(
      log.contains(LogLevel::ERROR, "Timed out waiting for all plugins to exit gracefully"));
  EXPECT_FALSE(manager->getPlugin("Local"));
}

// A plugin that falls silent and ignores SIGTERM: the replacement starts only once it has
// been killed, and what it still says meanwhile changes nothing. (The replacement heeds
// SIGTERM, so that stop need not wait for it.)
TEST(PluginManagerRestarts, HungPluginIsKilledBeforeItsReplacementStarts) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("Local", script("{'answerHeartbeats':false,'ignoreSigterm':'first','requests':{'3':["
                          "{'delayMs':6000,'frame':{'messageType':203,'requestId':0,'responseId':0,"
                          "'uptimeSeconds':999,'memoryUsageBytes':1}}," +
                          jobStateAnswer() + "]}}"));
  ManagerRun::Options options;
  options.heartbeatIntervalSeconds = 1;
  std::shared_ptr<PluginManager> manager = run.make(options);
  ASSERT_FALSE(manager->start());
  const std::string pluginDir = run.cluster("Local").pluginDir();

  std::atomic<bool> watching{true};
  std::atomic<int> mostAlive{0};
  std::thread watcher([&]() {
    while (watching) {
      mostAlive = std::max(mostAlive.load(), livePluginsOf(pluginDir));
      std::this_thread::sleep_for(5ms);
    }
  });

  test_support::LogCapture log;
  Outcome outcome;
  ASSERT_FALSE(manager->sendRequest("Local", jobStateRequest(), outcome.handler<JobStateResponse>(),
                                    outcome.onError(), outcome.onComplete()));
  ASSERT_TRUE(waitForLog(log, LogLevel::INFO, {"Successfully restarted plugin Local"}, 1, 90s));
  watching = false;
  watcher.join();

  EXPECT_EQ(mostAlive.load(), 1);
  EXPECT_TRUE(log.contains(LogLevel::WARNING, "Killing plugin Local"));
  // The old plugin's answer and metrics came from a replaced instance.
  ASSERT_TRUE(outcome.waitEnded());
  EXPECT_EQ(outcome.responses(), 0U);
  ASSERT_EQ(outcome.errors().size(), 1U);
  EXPECT_EQ(outcome.errors()[0]->getErrorCode(), ErrorResponse::PluginRestarted);
  EXPECT_EQ(run.metric("kvd_plugin_uptime_seconds", "Local"), 0);
  run.stop();
}

// Only the manager kills a plugin that ignores the terminate signal, when its stop's wait has
// passed, and says so once; the child it left in its group goes with it.
TEST(PluginManagerRestarts, StopKillsAPluginThatIgnoresSigterm) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("Local", script("{'ignoreSigterm':true,'start':[{'spawn':'trap \\'\\' TERM; "
                          "exec sleep 600'}]}"));
  std::shared_ptr<PluginManager> manager = run.make();
  manager->setStopWaitForTest(2s);
  ASSERT_FALSE(manager->start());
  launcher_test::ScriptedCluster& cluster = run.cluster("Local");
  const pid_t pid = cluster.pid();
  const std::string children = cluster.pluginDir() + "/children";
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return !testing_support::readFile(children).empty(); }, 30s));
  const pid_t child = std::atoi(testing_support::readFile(children).c_str());
  test_support::LogCapture log;
  run.stop();
  EXPECT_EQ(log.count(LogLevel::ERROR, {"Timed out waiting for all plugins to exit gracefully"}),
            1U);
  EXPECT_TRUE(log.contains(LogLevel::WARNING, "Killing plugin Local"));
  EXPECT_TRUE(launcher_test::waitUntilNotRunning(pid, 10s));
  EXPECT_TRUE(launcher_test::waitUntilNotRunning(child, 10s));
  EXPECT_NE(cluster.signals().find("TERM"), std::string::npos);
}

// A stop that comes while a restart waits for its replacement's bootstrap ends that wait: the
// answer or exit that would end it can no longer arrive once the I/O threads stop, so the
// stop would otherwise last the whole bootstrap timeout.
TEST(PluginManagerRestarts, StopDuringAReplacementsBootstrapEndsIt) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("Local");
  ManagerRun::Options options;
  options.bootstrapTimeoutSeconds = 200;
  std::shared_ptr<PluginManager> manager = run.make(options);
  ASSERT_FALSE(manager->start());
  launcher_test::ScriptedCluster& cluster = run.cluster("Local");
  // The replacement never answers its bootstrap.
  cluster.writeScript(script("{'bootstrap':[]}"));
  test_support::LogCapture log;
  ASSERT_EQ(::kill(cluster.pid(), SIGKILL), 0);
  ASSERT_TRUE(cluster.waitForFrames(BootstrapRequestType, 2));

  std::future<void> stopped = std::async(std::launch::async, [&run]() { run.stop(); });
  const bool ended = stopped.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "stop still waits for the replacement's bootstrap";
  stopped.wait();
  EXPECT_FALSE(log.contains(LogLevel::INFO, "Successfully restarted"));
  EXPECT_FALSE(manager->getPlugin("Local"));
  // The replacement still starting ended with the stop: it cannot outlive the launcher.
  EXPECT_FALSE(launcher_test::isRunning(cluster.pid()));
}

}  // namespace
}  // namespace job_launcher::plugins
