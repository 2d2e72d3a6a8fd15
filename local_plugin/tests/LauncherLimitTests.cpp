// The real Local plugin at the launcher's limits and at its stops, driven as callers and the
// launcher drive it: many callers listing one user's 20 MB of jobs at once (the plugin's memory
// stays bounded), a submission whose answer would not fit one message (nothing is left of it),
// and a stop of the launcher, or the end of the plugin's input, while the plugin loads 10,000
// job files (nothing of the launcher stays, and the job directory is free again).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

#include <boost/date_time/posix_time/posix_time.hpp>

#include <local_plugin/FileUtils.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/LauncherRunner.hpp>
#include <testing/ProcessStatus.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "LocalLauncher.hpp"
#include "LocalPluginRun.hpp"

namespace job_launcher::impls::local::plugin_run {
namespace {

using test_support::LauncherResponse;
using test_support::LauncherRunner;
using testing_support::statusBytes;
using testing_support::waitUntil;

constexpr char kUser[] = "vx-alice";

// `count` Finished jobs of vx-alice in this host's directory below `scratch`, each holding an
// environment value of `padding` bytes; written plainly, as a restored backup would be.
void writeJobFiles(const std::string& scratch, std::size_t count, std::size_t padding) {
  FileUtils files(systemHostname(), core::FilePath(scratch), false);
  ASSERT_FALSE(files.initialize());
  const fs::path dir = fs::path(scratch) / "jobs" / systemHostname();
  const auto now = boost::posix_time::microsec_clock::universal_time();
  for (std::size_t i = 0; i < count; ++i) {
    auto job = std::make_shared<Job>();
    job->id = "job-" + std::to_string(i);
    job->name = "analysis " + std::to_string(i);
    job->user = kUser;
    job->command = "python3 train.py";
    job->environment = {{"DATA", std::string(padding, 'd')}};
    job->host = systemHostname();
    job->status = "Finished";
    job->exitCode = 0;
    job->submissionTime = now;
    job->lastUpdateTime = now;
    std::ofstream(dir / (job->id + ".job")) << files.jobFileText(job);
  }
}

bool processGone(pid_t pid) {
  const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(") ");
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Whether another process could take the node directory's lock now.
bool lockIsFree(const fs::path& nodeDir) {
  const int fd = ::open((nodeDir / "lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

core::json::Object objectOf(const std::string& text) {
  core::json::Value value;
  return !value.parse(text) && value.isObject() ? value.getObject() : core::json::Object();
}

class LocalAtItsLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT(kUser);
  }

  std::unique_ptr<LocalLauncher> makeLauncher(std::vector<std::string> serverLines = {}) {
    LocalLauncherSettings settings;
    settings.environment["LSAN_OPTIONS"] = "detect_leaks=0";
    // Reading thousands of job files takes long under the sanitizers.
    serverLines.push_back("bootstrap-timeout-seconds=600");
    settings.serverLines = serverLines;
    return std::make_unique<LocalLauncher>(settings);
  }

  static std::string scratchOf(LocalLauncher& local) {
    return local.runner().dir() + "/scratch/Local";
  }

  static LauncherResponse send(const LauncherRunner& runner, const std::string& method,
                               const std::string& uri, const std::string& body = std::string()) {
    return runner.send(test_support::launcherRequest(kUser, method, uri, body));
  }
};

// 128 callers list one user's 20 MB of jobs at once: each is told to narrow the request, while
// the plugin writes the list once and only up to the message size, so that its memory grows by
// no more than 64 MiB (it grew by hundreds of megabytes when each request wrote the whole list).
// The narrowed list still answers.
TEST_F(LocalAtItsLimits, SimultaneousOversizedListingsKeepThePluginsMemoryBounded) {
  constexpr std::size_t kJobs = 2000;
  constexpr int kCallers = 128;
  std::unique_ptr<LocalLauncher> local = makeLauncher();
  writeJobFiles(scratchOf(*local), kJobs, 10000);
  ASSERT_TRUE(local->runner().start(std::chrono::seconds(600)))
      << local->runner().stderrText() << local->pluginLog();
  const pid_t plugin = local->runner().childPid(VX_LOCAL_LAUNCHER);
  ASSERT_GT(plugin, 0);

  // The peak is measured from here: what the start-up itself took does not count.
  std::ofstream(fs::path("/proc") / std::to_string(plugin) / "clear_refs") << "5";
  const std::uint64_t before = statusBytes(plugin, "VmRSS");
  ASSERT_GT(before, 0u);
  std::vector<LauncherResponse> answers(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ++ready;
      while (ready < kCallers)
        std::this_thread::yield();
      answers[static_cast<std::size_t>(i)] = send(local->runner(), "GET", "/v1/jobs");
    });
  }
  for (std::thread& caller : callers)
    caller.join();
  const std::uint64_t peak = statusBytes(plugin, "VmHWM");

  for (const LauncherResponse& answer : answers) {
    ASSERT_EQ(answer.status, 400) << answer.raw.substr(0, 400);
    core::json::Object error = objectOf(answer.body);
    EXPECT_EQ(error["errorCode"].getInt(), 2);
    EXPECT_NE(error["message"].getString().find(
                  "The answer of cluster Local is more than the 5242880 bytes of "
                  "max-message-size in launcher.conf; narrow the request with \"fields\""),
              std::string::npos)
        << answer.body;
  }
  EXPECT_LE(peak, before + (64ULL << 20))
      << "VmRSS before " << before << " bytes, VmHWM after " << peak;

  const LauncherResponse narrowed = send(local->runner(), "GET", "/v1/jobs?fields=id,status");
  ASSERT_EQ(narrowed.status, 200) << narrowed.raw.substr(0, 400);
  core::json::Value list;
  ASSERT_FALSE(list.parse(narrowed.body));
  EXPECT_EQ(list.getArray().getSize(), kJobs);
  EXPECT_EQ(local->runner().childPid(VX_LOCAL_LAUNCHER), plugin);
  EXPECT_EQ(local->runner().stop(), 0) << local->runner().stderrText();
}

// A job whose answer would not fit one message is refused before anything is made of it: 400
// naming the limit and the member that is too large, no job file, no job listed. One just
// inside the limit is created and answered with its id.
TEST_F(LocalAtItsLimits, SubmissionTooLargeToAnswerLeavesNoJobBehind) {
  constexpr std::size_t kLimit = 65536;
  std::unique_ptr<LocalLauncher> local =
      makeLauncher({"max-message-size=" + std::to_string(kLimit)});
  ASSERT_TRUE(local->runner().start()) << local->runner().stderrText() << local->pluginLog();
  testing_support::TempDir folder;
  ::chmod(folder.str().c_str(), 0777);
  auto submission = [&](std::size_t valueBytes) {
    core::json::Object body;
    body["cluster"] = std::string("Local");
    body["name"] = std::string("large");
    body["user"] = std::string(kUser);
    body["command"] = "touch " + folder.file("ran");
    core::json::Array environment;
    core::json::Object variable;
    variable["name"] = std::string("DATA");
    variable["value"] = std::string(valueBytes, 'v');
    environment.push_back(variable);
    body["environment"] = environment;
    return body.write();
  };

  const LauncherResponse refused = send(local->runner(), "POST", "/v1/jobs", submission(kLimit));
  ASSERT_EQ(refused.status, 400) << refused.raw.substr(0, 400);
  core::json::Object error = objectOf(refused.body);
  EXPECT_EQ(error["errorCode"].getInt(), 2);
  const std::string message = error["message"].getString();
  EXPECT_NE(message.find("65536 bytes of max-message-size in launcher.conf"), std::string::npos)
      << message;
  EXPECT_NE(message.find("its largest member is \"environment\""), std::string::npos) << message;
  const fs::path nodeDir = fs::path(scratchOf(*local)) / "jobs" / systemHostname();
  for (const auto& entry : fs::directory_iterator(nodeDir))
    EXPECT_NE(entry.path().extension(), ".job") << entry.path();
  const LauncherResponse none = send(local->runner(), "GET", "/v1/jobs?fields=id");
  EXPECT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body, "[]");

  const LauncherResponse accepted =
      send(local->runner(), "POST", "/v1/jobs", submission(kLimit - 10000));
  ASSERT_EQ(accepted.status, 200) << accepted.raw.substr(0, 400);
  const std::string id = objectOf(accepted.body)["id"].getString();
  ASSERT_FALSE(id.empty()) << accepted.body;
  EXPECT_EQ(send(local->runner(), "GET", "/v1/jobs/" + id).status, 200);
  EXPECT_EQ(local->runner().stop(), 0) << local->runner().stderrText();
}

// Ten submissions of 5 MB jobs, each answered: the plugin keeps no copy of what each cost it
// on the way through, so that once the jobs have finished it holds within twice what a fresh
// start over the same job files holds. The sanitizers' allocator, which keeps freed memory for
// its own checks, is told to give it back as it goes; how glibc's heaps give theirs back (they
// kept every thread's peak, 545 MiB against 81 MiB of a fresh start) is measured on the
// release program (benchmarks/local_plugin/MemoryBenchmarks.cpp).
TEST_F(LocalAtItsLimits, LargeSubmissionsLeaveThePluginWithinTwiceAFreshStart) {
  LocalLauncherSettings settings;
  settings.environment["LSAN_OPTIONS"] = "detect_leaks=0";
  settings.environment["ASAN_OPTIONS"] =
      "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms="
      "0";
  testing_support::TempDir scratch;
  settings.scratchPath = scratch.str();
  testing_support::TempDir folder;
  ::chmod(folder.str().c_str(), 0777);
  auto residentOfPlugin = [](LocalLauncher& local) {
    const pid_t plugin = local.runner().childPid(VX_LOCAL_LAUNCHER);
    return plugin > 0 ? statusBytes(plugin, "VmRSS") : 0;
  };
  std::uint64_t after = 0;
  {
    LocalLauncher local(settings);
    ASSERT_TRUE(local.runner().start()) << local.runner().stderrText() << local.pluginLog();
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
      core::json::Object body;
      body["cluster"] = std::string("Local");
      body["name"] = "large " + std::to_string(i);
      body["user"] = std::string(kUser);
      body["command"] = std::string("true");
      body["workingDirectory"] = folder.str();
      core::json::Array environment;
      core::json::Object variable;
      variable["name"] = std::string("DATA");
      variable["value"] = std::string(5000000, 'd');
      environment.push_back(variable);
      body["environment"] = environment;
      const LauncherResponse answer = send(local.runner(), "POST", "/v1/jobs", body.write());
      ASSERT_EQ(answer.status, 200) << answer.raw.substr(0, 400);
      ids.push_back(objectOf(answer.body)["id"].getString());
    }
    for (const std::string& id : ids) {
      ASSERT_TRUE(waitUntil(
          [&] {
            return objectOf(send(local.runner(), "GET", "/v1/jobs/" + id + "?fields=status")
                                .body)["status"]
                       .getString() == "Finished";
          },
          std::chrono::seconds(120)));
    }
    // The memory goes back a moment after the last answer.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    after = residentOfPlugin(local);
    EXPECT_EQ(local.runner().stop(), 0) << local.runner().stderrText();
  }
  LocalLauncher fresh(settings);
  ASSERT_TRUE(fresh.runner().start()) << fresh.runner().stderrText() << fresh.pluginLog();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::uint64_t again = residentOfPlugin(fresh);
  std::cout << "[ figures  ] plugin VmRSS after ten 5 MB submissions " << after / 1048576
            << " MiB, after a fresh start over their files " << again / 1048576 << " MiB"
            << std::endl;
  ASSERT_GT(again, 0u);
  EXPECT_LE(after, 2 * again);
  EXPECT_EQ(fresh.runner().stop(), 0) << fresh.runner().stderrText();
}

// SIGTERM or SIGINT to the launcher while its Local plugin loads 10,000 job files: the launcher
// stops the plugin and exits 0, and no process of it is left holding the job directory.
using LauncherStopDuringLocalStart = LocalAtItsLimits;

TEST_F(LauncherStopDuringLocalStart, SignalWhileThePluginLoadsItsJobsLeavesNothingRunning) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    std::unique_ptr<LocalLauncher> local = makeLauncher();
    writeJobFiles(scratchOf(*local), 10000, 100);
    local->runner().launch();
    pid_t plugin = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
          plugin = local->runner().childPid(VX_LOCAL_LAUNCHER);
          return plugin > 0 &&
                 local->pluginLog().find("Loading jobs from file...") != std::string::npos;
        },
        std::chrono::seconds(120)))
        << local->runner().stderrText() << local->pluginLog();
    ::kill(local->runner().pid(), signal);
    EXPECT_EQ(local->runner().waitForExit(std::chrono::seconds(120)), 0)
        << local->runner().stderrText();
    EXPECT_TRUE(waitUntil([&] { return processGone(plugin); }, std::chrono::seconds(60)))
        << local->pluginLog();
    EXPECT_TRUE(lockIsFree(fs::path(scratchOf(*local)) / "jobs" / systemHostname()));
  }
}

// The plugin alone: the end of its input while it loads 10,000 job files ends it, exit 0,
// without its bootstrap answer, and frees the job directory for the next plugin.
TEST(LocalStartUp, InputClosedWhileLoadingJobFilesEndsThePluginAndFreesItsLock) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT(kServerUser);
  LocalRun run;
  chownTo(run.profileDir(), kServerUser);
  writeJobFiles(run.scratch(), 10000, 100);
  std::unique_ptr<PluginProcess> plugin = run.start(run.arguments());
  ASSERT_TRUE(plugin->writeFrame(
      R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})"));
  ASSERT_TRUE(waitFor([&] { return run.logHas("Loading jobs from file..."); }, 120s))
      << plugin->stderrText() << run.logText();
  plugin->closeStdin();
  EXPECT_EQ(plugin->waitForExit(120s), 0) << run.logText();
  EXPECT_FALSE(plugin->readFrame(100ms));
  EXPECT_TRUE(run.logHas("The launcher closed the plugin's input while the plugin was starting"))
      << run.logText();
  EXPECT_TRUE(run.logHas("Stopped while starting")) << run.logText();
  EXPECT_TRUE(lockIsFree(run.nodeDir()));
}

}  // namespace
}  // namespace job_launcher::impls::local::plugin_run
