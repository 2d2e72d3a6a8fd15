// vexmoor-local-launcher as the launcher runs it: the real program on pipes, started with the
// launcher's argument list as root (server user vx-alice) or as a test account, with job files
// laid out beforehand and signals sent as an administrator would.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <local_plugin/FileUtils.hpp>
#include <local_plugin/LocalLauncherMain.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/JsonFixtures.hpp>
// The plugin program (VX_LOCAL_LAUNCHER) and the sandbox helper (VX_DRASTEL) are the ones of
// this build tree, which LocalPluginRun.hpp starts.
#include <testing/PluginProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>
#include "LocalPluginRun.hpp"

namespace job_launcher::impls::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PluginProcess;
using testing_support::readFile;

using namespace plugin_run;

std::optional<core::json::Object> clusterInfo(PluginProcess& plugin, int requestId) {
  if (!plugin.writeFrame(R"({"messageType":9,"requestId":)" + std::to_string(requestId) +
                         R"(,"requestUsername":"vx-alice","username":"vx-alice"})"))
    return std::nullopt;
  return nextAnswer(plugin);
}

std::vector<std::string> limitTypes(core::json::Object info) {
  std::vector<std::string> types;
  for (const core::json::Value& value : info["resourceLimits"].getArray())
    types.push_back(value.getObject()["type"].getString() + "=" +
                    (value.getObject().hasMember("maxValue")
                         ? value.getObject()["maxValue"].getString()
                         : std::string()));
  return types;
}

bool hostUsesCgroupsV1() {
  return readFile("/proc/self/cgroup").rfind("0::", 0) != 0;
}

JobPtr makeStoredJob(const std::string& id, const std::string& status) {
  auto job = std::make_shared<Job>();
  job->id = id;
  job->name = "job " + id;
  job->user = "vx-alice";
  job->command = "sleep 600";
  job->host = systemHostname();
  job->status = status;
  job->submissionTime = boost::posix_time::microsec_clock::universal_time();
  job->lastUpdateTime = job->submissionTime;
  return job;
}

class LocalLauncherProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    chownTo(run_.profileDir(), kServerUser);
  }
  LocalRun run_;
};

TEST_F(LocalLauncherProgram, RootIsRequiredUnlessUnprivileged) {
  // The account's own plugin: everything it writes belongs to it.
  fs::create_directories(run_.scratch());
  for (const fs::path path : {run_.scratch(), run_.logDir(), run_.keyFile()})
    chownTo(path, "vx-alice");

  std::unique_ptr<PluginProcess> refused = run_.start(run_.arguments(), "vx-alice");
  EXPECT_EQ(refused->waitForExit(kWait), 1);
  EXPECT_NE(refused->stderrText().find("Local launcher requires root privilege to run"),
            std::string::npos)
      << refused->stderrText();

  for (const char* option : {"--unprivileged", "--unprivileged-mode"}) {
    SCOPED_TRACE(option);
    std::unique_ptr<PluginProcess> plugin = run_.start(
        run_.arguments({{option, "1"}, {"--heartbeat-interval-seconds", "1"}}), "vx-alice");
    ASSERT_TRUE(bootstrap(*plugin)) << plugin->stderrText() << run_.logText();
    std::optional<std::string> heartbeat = plugin->readFrame(kWait);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(parse(*heartbeat)["messageType"].getInt(), 0);
    EXPECT_TRUE(
        run_.logHas("Unable to restore root privileges - running in unprivileged single-user mode"))
        << run_.logText();
    plugin->closeStdin();
    EXPECT_EQ(plugin->waitForExit(kWait), 0);
  }
}

TEST_F(LocalLauncherProgram, SecureCookieKeyMustBeLongEnough) {
  struct Row {
    std::string name;
    std::optional<std::string> key;
    int exitCode;
  };
  const std::vector<Row> rows{
      {"empty", std::string(), 1},
      {"31 bytes", std::string(31, 'k'), 1},
      {"32 bytes", std::string(32, 'k'), 0},
      {"missing, created", std::nullopt, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(run_.keyFile());
    if (row.key)
      std::ofstream(run_.keyFile()) << *row.key;
    std::unique_ptr<PluginProcess> plugin = run_.start(run_.arguments());
    if (row.exitCode != 0) {
      EXPECT_EQ(plugin->waitForExit(kWait), row.exitCode) << plugin->stderrText();
      continue;
    }
    ASSERT_TRUE(bootstrap(*plugin)) << plugin->stderrText() << run_.logText();
    EXPECT_GE(fs::file_size(run_.keyFile()), 32u);
    plugin->closeStdin();
    EXPECT_EQ(plugin->waitForExit(kWait), 0);
  }
}

TEST_F(LocalLauncherProgram, MalformedProfileFileStopsStartUp) {
  run_.writeProfiles("[*]\nmax-cpus=4\n", "[small]\nbogus=1\n");
  std::unique_ptr<PluginProcess> plugin = run_.start(run_.arguments());
  EXPECT_EQ(plugin->waitForExit(kWait), 1);
  EXPECT_NE(plugin->stderrText().find("Error loading resource profiles: "), std::string::npos)
      << plugin->stderrText();
}

TEST_F(LocalLauncherProgram, CgroupsV1HostGetsNoLimits) {
  if (!hostUsesCgroupsV1())
    GTEST_SKIP() << "this host lists its unified hierarchy first in /proc/self/cgroup";
  std::unique_ptr<PluginProcess> plugin =
      run_.start(run_.arguments({{"--enable-debug-logging", "1"}}));
  ASSERT_TRUE(bootstrap(*plugin)) << plugin->stderrText() << run_.logText();
  std::optional<core::json::Object> info = clusterInfo(*plugin, 5);
  ASSERT_TRUE(info);
  // Without the cgroup of the plugin only the memory limit is offered.
  EXPECT_EQ(limitTypes(*info), std::vector<std::string>{"memory=8192.000000"}) << info->write();
  EXPECT_NE(run_.debugLogText().find("Detected cgroups v1 in use: "), std::string::npos)
      << run_.debugLogText();
  plugin->closeStdin();
  EXPECT_EQ(plugin->waitForExit(kWait), 0);
}

TEST_F(LocalLauncherProgram, ScratchSubdirectoriesGoToTheServerUser) {
  const fs::path scratch = run_.scratch();
  const fs::path node = run_.nodeDir();
  fs::create_directories(node);
  fs::create_directories(scratch / "output" / "kept");
  std::ofstream(node / "stray") << "";
  std::unique_ptr<PluginProcess> plugin = run_.start(run_.arguments());
  ASSERT_TRUE(bootstrap(*plugin)) << plugin->stderrText() << run_.logText();
  const uid_t alice = uidOf("vx-alice");
  EXPECT_EQ(ownerOf(scratch / "jobs"), alice);
  EXPECT_EQ(ownerOf(node), alice);
  EXPECT_EQ(ownerOf(node / "stray"), alice);
  EXPECT_EQ(ownerOf(scratch / "output"), alice);
  // Not recursive below "output": the users' own directories stay theirs.
  EXPECT_EQ(ownerOf(scratch / "output" / "kept"), 0u);
  EXPECT_FALSE(fs::exists(scratch / "commands"));
  plugin->closeStdin();
  EXPECT_EQ(plugin->waitForExit(kWait), 0);

  // An existing commands directory is handed over with what it holds.
  fs::create_directories(scratch / "commands" / "deep");
  std::unique_ptr<PluginProcess> again = run_.start(run_.arguments());
  ASSERT_TRUE(bootstrap(*again));
  EXPECT_EQ(ownerOf(scratch / "commands" / "deep"), alice);
  again->closeStdin();
  EXPECT_EQ(again->waitForExit(kWait), 0);
}

TEST_F(LocalLauncherProgram, SighupReloadsTheProfilesOnly) {
  std::unique_ptr<PluginProcess> plugin = run_.start(run_.arguments());
  ASSERT_TRUE(bootstrap(*plugin)) << plugin->stderrText() << run_.logText();
  std::optional<core::json::Object> info = clusterInfo(*plugin, 5);
  ASSERT_TRUE(info);
  const std::vector<std::string> before = limitTypes(*info);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), "memory=8192.000000");

  run_.writeProfiles("[*]\nbogus=1\n", "[small]\ncpus=1\n");
  ASSERT_EQ(::kill(plugin->pid(), SIGHUP), 0);
  ASSERT_TRUE(waitFor([&] { return run_.logHas("Failed to reload configuration"); }))
      << run_.logText();
  info = clusterInfo(*plugin, 6);
  ASSERT_TRUE(info);
  EXPECT_EQ(limitTypes(*info), before);

  run_.writeProfiles("[*]\nmax-mem-mb=2048\n", "[small]\ncpus=1\n");
  ASSERT_EQ(::kill(plugin->pid(), SIGHUP), 0);
  ASSERT_TRUE(waitFor([&] { return run_.logHas("Successfully reloaded configuration"); }))
      << run_.logText();
  info = clusterInfo(*plugin, 7);
  ASSERT_TRUE(info);
  EXPECT_EQ(limitTypes(*info).back(), "memory=2048.000000");
  EXPECT_EQ(readFile(run_.profileDir() + "/.launcher.local.profiles.conf.active"),
            "[*]\nmax-mem-mb=2048\n");
  plugin->closeStdin();
  EXPECT_EQ(plugin->waitForExit(kWait), 0);
}

TEST_F(LocalLauncherProgram, SigtermFailsTheRunningJobAndTheNextStartKeepsIt) {
  run_.writeJob(makeStoredJob("running", "Running"));
  run_.writeJob(makeStoredJob("done", "Finished"));
  std::unique_ptr<PluginProcess> plugin = run_.start(run_.arguments());
  ASSERT_TRUE(bootstrap(*plugin)) << plugin->stderrText() << run_.logText();
  plugin->terminate();
  EXPECT_EQ(plugin->waitForExit(kWait), 0);
  EXPECT_TRUE(run_.logHas("Local plugin: marked 1 jobs Failed")) << run_.logText();
  core::json::Object failed = run_.readJob("running");
  EXPECT_EQ(failed["status"].getString(), "Failed");
  EXPECT_EQ(failed["statusMessage"].getString(), "Launcher shutting down");
  EXPECT_EQ(run_.readJob("done")["status"].getString(), "Finished");

  std::unique_ptr<PluginProcess> again = run_.start(run_.arguments());
  ASSERT_TRUE(bootstrap(*again));
  ASSERT_TRUE(again->writeFrame(
      R"({"messageType":3,"requestId":8,"requestUsername":"*","username":"*","encodedJobId":"*","jobId":"*"})"));
  std::optional<core::json::Object> state = nextAnswer(*again);
  ASSERT_TRUE(state);
  std::map<std::string, std::string> statuses;
  for (const core::json::Value& value : (*state)["jobs"].getArray())
    statuses[value.getObject()["id"].getString()] = value.getObject()["status"].getString();
  EXPECT_EQ(statuses,
            (std::map<std::string, std::string>{{"done", "Finished"}, {"running", "Failed"}}))
      << state->write();
  again->terminate();
  EXPECT_EQ(again->waitForExit(kWait), 0);
  EXPECT_EQ(run_.readJob("running")["lastUpdateTime"].getString(),
            failed["lastUpdateTime"].getString());
}

TEST_F(LocalLauncherProgram, FinishedJobsExpireWhileTheProgramRuns) {
  // An expiry of 0.001 hours is 4 seconds; the sweep runs every 30 seconds.
  const fs::path output = fs::path(run_.scratch()) / "output" / "vx-alice";
  fs::create_directories(output);
  chownTo(output, "vx-alice");
  for (const char* name : {"old.stdout", "old.stderr"}) {
    std::ofstream(output / name) << "text";
    chownTo(output / name, "vx-alice");
  }
  run_.writeJob(makeStoredJob("old", "Finished"));
  std::unique_ptr<PluginProcess> plugin = run_.start(
      run_.arguments({{"--job-expiry-hours", "0.001"}, {"--save-unspecified-output", "1"}}));
  ASSERT_TRUE(bootstrap(*plugin)) << plugin->stderrText() << run_.logText();
  EXPECT_TRUE(waitFor([&] { return !fs::exists(run_.nodeDir() / "old.job"); }, 60s))
      << run_.logText();
  EXPECT_TRUE(waitFor(
      [&] { return !fs::exists(output / "old.stdout") && !fs::exists(output / "old.stderr"); }));
  plugin->closeStdin();
  EXPECT_EQ(plugin->waitForExit(kWait), 0);
}

}  // namespace
}  // namespace job_launcher::impls::local
