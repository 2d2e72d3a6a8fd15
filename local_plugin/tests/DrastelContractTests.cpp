// What the Local plugin relies on of drastel, through the SDK's launch and the stand-in with
// its test hooks: the process is "drastel" until the hand-over and "sh" after it, under one
// pid; what it writes before the hand-over arrives on standard error with its exit status;
// and the job's bind mounts are nosuid and nodev.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/AsioAsyncChildProcess.hpp>
#include <core/system/AsioProcessSupervisor.hpp>
#include <core/system/ProcessInfo.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::local {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// One I/O thread with a supervisor on it, and what the launched job reports. The recorder
// outlives the I/O threads that call it.
struct LaunchedJob {
  test_support::Recorder recorder;
  test_support::IoThreads io{1};
  core::system::AsioProcessSupervisor supervisor{io.context()};
};

class DrastelContract : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    previous_ = process_spawning::drastelPath();
    process_spawning::setDrastelPath(VX_DRASTEL);
    // The job's user must reach the files the tests give it.
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!previous_.empty())
      process_spawning::setDrastelPath(previous_);
  }

  // Launches `command` as vx-alice the way a Local job is launched.
  std::shared_ptr<core::system::AsioAsyncChildProcess> launch(
      LaunchedJob& job, const std::string& command, const core::system::Options& environment,
      const std::vector<Mount>& mounts = {}) {
    std::shared_ptr<core::system::AsioAsyncChildProcess> child;
    const core::Error error = process_spawning::launchProcess(
        job.supervisor, true, command, {}, "", process_spawning::withDefaultPath(environment),
        "vx-alice", "", "", "", "", "", "", mounts, job.recorder.callbacks(), "", "", "", &child,
        false);
    EXPECT_FALSE(error) << error.asString();
    return child;
  }

  std::string previous_;
  TempDir dir_;
};

TEST_F(DrastelContract, ProcessIsDrastelUntilTheHandOverAndShAfterIt) {
  const fs::path release = dir_.path() / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0666), 0);
  LaunchedJob job;
  auto child = launch(job, "read line < '" + release.string() + "'",
                      {{"DRASTEL_TEST_HANDOVER_DELAY_MS", "1500"}});
  ASSERT_TRUE(child);
  const pid_t pid = child->getPid();

  // Names seen for the pid, each once, until the shell has it; the first is the launcher's own
  // until the helper is executed.
  std::vector<std::string> names;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((names.empty() || names.back() != "sh") && std::chrono::steady_clock::now() < limit) {
    core::system::ProcessInfo info;
    if (!core::system::processInfo(pid, &info) && (names.empty() || names.back() != info.exe))
      names.push_back(info.exe);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "drastel");
  EXPECT_EQ(names.back(), "sh");

  std::ofstream(release) << "go\n";
  EXPECT_EQ(job.recorder.waitForExit(), 0);
}

TEST_F(DrastelContract, FailureBeforeTheHandOverArrivesOnStandardError) {
  const fs::path marker = dir_.path() / "ran";
  const std::string text = "could not start the session: no such profile\nsecond line\n";
  LaunchedJob job;
  ASSERT_TRUE(launch(job, "touch '" + marker.string() + "'",
                     {{"DRASTEL_TEST_FAIL_TEXT", text}, {"DRASTEL_TEST_FAIL_STATUS", "17"}}));
  EXPECT_EQ(job.recorder.waitForExit(), 17);
  std::lock_guard<std::mutex> lock(job.recorder.mutex);
  EXPECT_EQ(job.recorder.stderrText, text);
  EXPECT_EQ(job.recorder.stdoutText, "");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DrastelContract, JobBindMountsAreNosuidAndNodev) {
  const fs::path source = dir_.path() / "source";
  const fs::path target = dir_.path() / "target";
  fs::create_directories(source);
  fs::create_directories(target);
  Mount mount;
  mount.mountPath = target.string();
  mount.mountSource = MountSource(TypedMountSource(HostMount{source.string()}));

  LaunchedJob job;
  ASSERT_TRUE(launch(job,
                     "awk '$5 == \"" + target.string() + "\" { print $6 }' /proc/self/mountinfo",
                     {}, {mount}));
  EXPECT_EQ(job.recorder.waitForExit(), 0);
  std::lock_guard<std::mutex> lock(job.recorder.mutex);
  const std::string options =
      "," + job.recorder.stdoutText.substr(0, job.recorder.stdoutText.find('\n')) + ",";
  EXPECT_NE(options.find(",nosuid,"), std::string::npos) << options;
  EXPECT_NE(options.find(",nodev,"), std::string::npos) << options;
  EXPECT_NE(options.find(",rw,"), std::string::npos) << options;
}

}  // namespace
}  // namespace job_launcher::impls::local
