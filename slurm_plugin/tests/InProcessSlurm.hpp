// The Slurm Api driven in process, for the tests that go through its handlers without the
// plugin's pipes: the test cluster's tools (or the wrappers of them in tools_, for the tests
// that set slurm-bin-path to them), the real
// sandbox helper (VX_DRASTEL), both profile files, and a recording communicator whose I/O
// context runs the process supervisor, the command completions and the timers on three threads,
// as in the plugin. Each fixture names its plugin on its own, so that its jobs are its own; they
// are cancelled at the end.

#ifndef SLURM_PLUGIN_TESTS_IN_PROCESS_SLURM_HPP
#define SLURM_PLUGIN_TESTS_IN_PROCESS_SLURM_HPP

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/system/AsioProcessSupervisor.hpp>

#include <launcher_protocol/PluginRequest.hpp>

#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/RecordingCommunicator.hpp>
#include <testing/SlurmCluster.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <slurm_plugin/Api.hpp>
#include <slurm_plugin/CommandUtils.hpp>
#include <slurm_plugin/SlurmApi.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>

#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm::test {

namespace plugins = job_launcher::plugins;
using namespace std::chrono_literals;

// The Api with its repository and notifier open to the tests.
class InspectableApi : public Api {
 public:
  using Api::Api;
  JobPtr storedJob(const std::string& id) const { return jobRepository_->getJob(id, "*"); }
  std::vector<JobPtr> storedJobs() const { return jobRepository_->getJobs("*"); }
  void addJob(const JobPtr& job) { jobRepository_->addJob(job); }
  void forgetJob(const JobPtr& job) { jobRepository_->removeJob(job); }
  const std::shared_ptr<JobStatusNotifier>& notifier() const { return jobStatusNotifier_; }
  // Only the SDK's part of the start-up: the handlers, repository and notifier, no Slurm.
  core::Error initHandlersOnly() { return ApiBase::init(); }
  core::Result<plugins::MetricsResponse> implMetrics() { return getImplMetrics(); }
};

// The ids and names of every job the cluster lists, as root sees them.
inline std::map<std::string, std::string> clusterJobNames() {
  std::map<std::string, std::string> jobs;
  FILE* pipe = ::popen("squeue --noheader --state=all --format='%i|%j' 2>/dev/null", "r");
  if (pipe == nullptr)
    return jobs;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    const std::size_t bar = text.find('|');
    if (bar != std::string::npos)
      jobs[text.substr(0, bar)] = text.substr(bar + 1);
  }
  ::pclose(pipe);
  return jobs;
}

// The job's state as squeue shows it to root ("" when Slurm does not list it).
inline std::string slurmState(const std::string& id) {
  std::string state;
  FILE* pipe = ::popen(
      ("squeue --noheader --state=all --format=%T --jobs=" + id + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr)
    return state;
  char line[256];
  if (std::fgets(line, sizeof(line), pipe) != nullptr)
    state = line;
  ::pclose(pipe);
  if (!state.empty() && state.back() == '\n')
    state.pop_back();
  return state;
}

// Cancels every job whose name holds `text`.
inline void cancelJobsNamed(const std::string& text) {
  std::string ids;
  for (const auto& [id, name] : clusterJobNames()) {
    if (name.find(text) != std::string::npos)
      ids += " " + id;
  }
  if (!ids.empty())
    static_cast<void>(std::system(("scancel" + ids + " 2>/dev/null").c_str()));
}

// A plugin name no other fixture of any test program uses.
inline std::string uniquePluginName() {
  static std::atomic<int> counter{0};
  return "t" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

class InProcessSlurmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_SLURM_ACCOUNTS();
    process_spawning::setDrastelPath(VX_DRASTEL);
    ::chmod(files_.str().c_str(), 0755);
    std::filesystem::create_directories(storage());
    ::chmod(storage().c_str(), 01777);
    writeProfiles("", "");
    // Used where slurm-bin-path names them.
    tools_.addClusterWrappers();
  }

  void TearDown() override {
    stop();
    cancelJobsNamed(tag());
  }

  const std::string& pluginName() const { return pluginName_; }
  std::string tag() const { return formatClusterTag(pluginName_); }
  std::string storage() const { return files_.file("storage"); }
  std::string userProfilesPath() const { return files_.file("launcher.slurm.profiles.conf"); }
  std::string resourceProfilesPath() const { return files_.file("launcher.slurm.resources.conf"); }

  void writeProfiles(const std::string& users, const std::string& resources) const {
    std::ofstream(userProfilesPath()) << users;
    std::ofstream(resourceProfilesPath()) << resources;
  }

  // The options every Api here runs with, then `extra` (a later value of a key wins).
  void setOptions(const std::vector<std::string>& extra) const {
    std::vector<std::string> options = {"--slurm-service-user=root",
                                        "--server-user=root",
                                        "--plugin-name=" + pluginName_,
                                        "--slurm-update-interval=1",
                                        "--max-output-stream-seconds=2",
                                        "--user-storage-path=" + storage() + "/{USER}",
                                        "--profile-config=" + userProfilesPath(),
                                        "--resource-profile-config=" + resourceProfilesPath()};
    options.insert(options.end(), extra.begin(), extra.end());
    test::setOptions(options);
  }

  // A new Api on the options and profile files (the previous one stopped first). Without
  // `slurm`, only the SDK's handlers start: nothing is asked of the cluster.
  InspectableApi& start(const std::vector<std::string>& extraOptions = {}, bool slurm = true) {
    stop();
    setOptions(extraOptions);
    if (HasFatalFailure())
      throw std::runtime_error("the options were refused");
    const Options& options = Options::getInstance();
    Api::ProfileLoadInfo info;
    info.resourceProfilesPath = resourceProfilesPath();
    info.userProfilesPath = userProfilesPath();
    info.enableGpus = options.enableGpus();
    info.gpuTypes = options.gpuTypes();
    info.defaultGpuBrand = options.getDefaultGpuBrand();
    auto profiles = loadAndValidateProfiles(info);
    if (!profiles)
      throw std::runtime_error("profiles refused: " + profiles.error().asString());
    communicator_ = std::make_shared<test_support::RecordingCommunicator>();
    supervisor_ = std::make_unique<core::system::AsioProcessSupervisor>(communicator_->ioContext());
    guard_.emplace(boost::asio::make_work_guard(communicator_->ioContext()));
    for (int i = 0; i < 3; ++i)
      threads_.emplace_back([this] { communicator_->ioContext().run(); });
    api_ = std::make_shared<InspectableApi>(*supervisor_, jobExpiry_,
                                            boost::posix_time::seconds(30), profiles->second,
                                            profiles->first, communicator_, commandUtils_, info);
    const core::Error error = slurm ? api_->init() : api_->initHandlersOnly();
    EXPECT_FALSE(error) << error.asString();
    return *api_;
  }

  void stop() {
    if (supervisor_)
      supervisor_->terminateAll(true);
    api_.reset();
    guard_.reset();
    if (communicator_)
      communicator_->ioContext().stop();
    for (std::thread& thread : threads_)
      thread.join();
    threads_.clear();
    supervisor_.reset();
    communicator_.reset();
    answers_.clear();
  }

  template <typename Request>
  void dispatch(const std::shared_ptr<Request>& request) {
    communicator_->dispatch(request);
  }

  // Every response so far (kept), the newest last.
  std::vector<core::json::Object> responses() {
    std::lock_guard<std::mutex> lock(answersMutex_);
    for (core::json::Object& response : communicator_->take())
      answers_.push_back(response);
    return answers_;
  }

  // The first response for `requestId` (waited for); an empty object when none came.
  core::json::Object answerTo(std::uint64_t requestId,
                              std::chrono::milliseconds limit = kSlurmWait) {
    std::optional<core::json::Object> found;
    testing_support::waitUntil(
        [&] {
          for (core::json::Object response : responses()) {
            if (response["requestId"].getUInt64() == requestId) {
              found = response;
              return true;
            }
          }
          return false;
        },
        limit);
    EXPECT_TRUE(found) << "no answer to request " << requestId;
    return found.value_or(core::json::Object());
  }

  // Submits `job` (JSON text) as vx-alice; the answer.
  core::json::Object submit(std::uint64_t requestId, const std::string& job,
                            const std::string& user = "vx-alice") {
    dispatch(std::make_shared<plugins::SubmitJobRequest>(requestId, user, user,
                                                         testing_support::parseObject(job)));
    return answerTo(requestId);
  }

  // The id of the one job of a submission's JobStateResponse; empty when it was refused.
  static std::string submittedId(core::json::Object answer) {
    if (!answer["jobs"].isArray() || answer["jobs"].getArray().isEmpty())
      return std::string();
    return answer["jobs"].getArray()[0].getObject()["id"].getString();
  }

  std::string statusOf(const std::string& id) const {
    const JobPtr job = api_ ? api_->storedJob(id) : JobPtr();
    if (!job)
      return "absent";
    JobLock lock = job->acquireLock();
    return job->status;
  }

  bool waitForStatus(const std::string& id, const std::string& status,
                     std::chrono::milliseconds limit = kSlurmWait) const {
    return testing_support::waitUntil([&] { return statusOf(id) == status; }, limit);
  }

  testing_support::TempDir files_;
  ToolDir tools_;
  // The user-context commands the next start gives the Api.
  std::shared_ptr<CommandUtils> commandUtils_ = std::make_shared<CommandUtils>();
  // How long a finished job stays, for the next start.
  boost::posix_time::time_duration jobExpiry_ = boost::posix_time::hours(24);
  std::shared_ptr<test_support::RecordingCommunicator> communicator_;
  std::unique_ptr<core::system::AsioProcessSupervisor> supervisor_;
  std::shared_ptr<InspectableApi> api_;

 private:
  const std::string pluginName_ = uniquePluginName();
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::mutex answersMutex_;
  std::vector<core::json::Object> answers_;
};

// A job of vx-alice as the launcher submits it (JSON text), with `members` added (",..."
// text without the leading comma, or empty).
inline std::string aliceJob(const std::string& name, const std::string& command,
                            const std::string& members = std::string()) {
  return R"({"name":")" + name + R"(","user":"vx-alice","command":")" + command +
         R"(","workingDirectory":"/tmp")" + (members.empty() ? "" : "," + members) + "}";
}

}  // namespace job_launcher::impls::slurm::test

#endif  // SLURM_PLUGIN_TESTS_IN_PROCESS_SLURM_HPP
