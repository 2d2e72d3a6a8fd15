// An Api driven in process, for tests that go through its handlers without the plugin's pipes:
// a scratch directory and both profile files, the real sandbox helper (VX_DRASTEL), and a
// recording communicator whose I/O context runs the process supervisor, the exit callbacks and
// the timers on two threads, as in the plugin.

#ifndef LOCAL_PLUGIN_TESTS_IN_PROCESS_API_HPP
#define LOCAL_PLUGIN_TESTS_IN_PROCESS_API_HPP

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/system/AsioProcessSupervisor.hpp>
#include <launcher_protocol/CgroupsApi.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>

#include <local_plugin/UserProfiles.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/RecordingCommunicator.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "InspectableApi.hpp"

namespace job_launcher::impls::local::in_process {

namespace fs = std::filesystem;
namespace plugins = job_launcher::plugins;
using boost::posix_time::hours;
using boost::posix_time::seconds;
using namespace std::chrono_literals;
using test_support::RecordingCommunicator;
using testing_support::TempDir;

inline constexpr char kNode[] = "node-s";
inline constexpr auto kJobWait = 30s;

using SubmittingApi = InspectableApi;

// An Api over a scratch directory and both profile files, whose communicator's I/O context
// (where the process supervisor, the exit callbacks and the watch timers run) is served by
// two threads, as in the plugin.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    process_spawning::setDrastelPath(VX_DRASTEL);
    // The jobs, run as vx-alice, write their output below it.
    ::chmod(dir_.str().c_str(), 0755);
    writeProfiles("[*]\nmax-cpus=4\nmax-mem-mb=8192\n", "");
  }

  void TearDown() override {
    if (supervisor_)
      supervisor_->terminateAll(true);
    api_.reset();
    stopThreads();
  }

  void writeProfiles(const std::string& users, const std::string& resources) {
    std::ofstream(dir_.file("launcher.local.profiles.conf")) << users;
    std::ofstream(dir_.file("launcher.local.resources.conf")) << resources;
  }

  std::string scratch() const { return dir_.file("scratch"); }
  fs::path jobFile(const std::string& id) const {
    return fs::path(scratch()) / "jobs" / kNode / (id + ".job");
  }

  // A new Api (and communicator) each time; the previous one's children are ended first.
  SubmittingApi& start(std::shared_ptr<cgroups::ICgroupsApi> cgroupsApi = nullptr,
                       bool cgroupsEnabled = false, std::uint64_t memoryOverheadPercent = 0) {
    TearDown();
    // A new scratch directory, or the new Api would take up the jobs of the last one.
    fs::remove_all(scratch());
    auto profiles = loadAndValidateProfiles(dir_.file("launcher.local.resources.conf"),
                                            dir_.file("launcher.local.profiles.conf"), false);
    EXPECT_TRUE(profiles) << profiles.error().asString();
    if (!cgroupsApi)
      cgroupsApi = std::make_shared<cgroups::CgroupsApi>();
    communicator_ = std::make_shared<RecordingCommunicator>();
    supervisor_ = std::make_unique<core::system::AsioProcessSupervisor>(communicator_->ioContext());
    guard_.emplace(boost::asio::make_work_guard(communicator_->ioContext()));
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { communicator_->ioContext().run(); });
    api_ = std::make_shared<SubmittingApi>(
        "Local", kNode, "", core::FilePath(scratch()), true, hours(1), seconds(30),
        profiles->second, profiles->first, communicator_, *supervisor_, cgroupsApi, cgroupsEnabled,
        memoryOverheadPercent, dir_.file("launcher.local.resources.conf"),
        dir_.file("launcher.local.profiles.conf"), "root", seconds(10), seconds(10));
    const core::Error error = api_->init();
    EXPECT_FALSE(error) << error.asString();
    communicator_->take();
    return *api_;
  }

  // The one answer to a submission of `job` (JSON text) by vx-alice.
  core::json::Object submit(const std::string& job) {
    communicator_->dispatch(std::make_shared<plugins::SubmitJobRequest>(
        61, "vx-alice", "vx-alice", testing_support::parseObject(job)));
    std::vector<core::json::Object> responses = communicator_->take();
    EXPECT_EQ(responses.size(), 1u) << job;
    return responses.empty() ? core::json::Object() : responses.front();
  }

  std::string statusOf(const std::string& id) {
    JobPtr job = api_->storedJob(id);
    if (!job)
      return "absent";
    JobLock lock = job->acquireLock();
    return job->status;
  }

  bool waitForStatus(const std::string& id, const std::string& status) {
    return testing_support::waitUntil([&] { return statusOf(id) == status; }, kJobWait);
  }

  TempDir dir_;
  std::shared_ptr<RecordingCommunicator> communicator_;
  std::unique_ptr<core::system::AsioProcessSupervisor> supervisor_;
  std::shared_ptr<SubmittingApi> api_;

 private:
  void stopThreads() {
    guard_.reset();
    if (communicator_)
      communicator_->ioContext().stop();
    for (std::thread& thread : threads_)
      thread.join();
    threads_.clear();
  }

  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace job_launcher::impls::local::in_process

#endif  // LOCAL_PLUGIN_TESTS_IN_PROCESS_API_HPP
