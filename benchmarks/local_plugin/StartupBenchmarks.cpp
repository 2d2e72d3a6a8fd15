// Start-up of the Local plugin with many jobs of a previous run: the Api's init over
// VX_BENCH_JOB_FILES (default 10,000) Finished job files of this host on disk, beside reading
// the same files alone, and the resident memory of the program once it has answered its
// bootstrap request with those jobs. One run each: a start-up happens once.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/FileSerializer.hpp>
#include <core/system/AsioProcessSupervisor.hpp>
#include <launcher_protocol/CgroupsApi.hpp>
#include <local_plugin/Api.hpp>
#include <local_plugin/FileUtils.hpp>
#include <local_plugin/UserProfiles.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <shared_core/system/User.hpp>

#include <testing/PluginProcess.hpp>
#include <testing/TestSupport.hpp>

namespace {

using namespace job_launcher::impls;
using namespace job_launcher::impls::local;

constexpr char kHost[] = "bench-node";

std::size_t jobCount() {
  const char* value = std::getenv("VX_BENCH_JOB_FILES");
  return value != nullptr ? std::strtoul(value, nullptr, 10) : 10000;
}

std::string currentUserName() {
  core::system::User user;
  return core::system::User::getCurrentUser(&user) ? "root" : user.getUsername();
}

class NullCommunicator : public IFrameworkCommunicator {
 public:
  void registerRequestHandler(RequestHandler) override {}
  void sendResponse(const job_launcher::plugins::PluginResponse&) override {}
  core::Error start() override { return core::Success(); }
  void stop() override {}
  void join() override {}
};

// A scratch directory holding the job files, written once for all benchmarks.
class JobFiles {
 public:
  static JobFiles& instance() {
    static JobFiles files;
    return files;
  }
  std::string scratch() const { return dir_.file("scratch"); }
  std::string nodeDir(const std::string& host) const { return scratch() + "/jobs/" + host; }

  // The same jobs under another host's directory, for the program (whose host is the system's).
  void copyTo(const std::string& host) const {
    const std::filesystem::path target = nodeDir(host);
    if (std::filesystem::exists(target))
      return;
    std::filesystem::create_directories(target);
    for (const auto& entry : std::filesystem::directory_iterator(nodeDir(kHost))) {
      std::string text = testing_support::readFile(entry.path());
      const std::string from = std::string("\"host\":\"") + kHost + "\"";
      const std::size_t at = text.find(from);
      if (at != std::string::npos)
        text.replace(at, from.size(), "\"host\":\"" + host + "\"");
      std::ofstream(target / entry.path().filename()) << text;
    }
  }

 private:
  JobFiles() {
    ::chmod(dir_.str().c_str(), 0755);
    FileUtils files(kHost, core::FilePath(scratch()), false);
    if (core::Error error = files.initialize())
      throw std::runtime_error("could not set up the job files: " + error.asString());
    const auto now = boost::posix_time::microsec_clock::universal_time();
    for (std::size_t i = 0; i < jobCount(); ++i) {
      auto job = std::make_shared<Job>();
      job->id = "job-" + std::to_string(i);
      job->name = "job " + std::to_string(i);
      job->user = "vx-alice";
      job->command = "echo hi";
      job->host = kHost;
      job->status = "Finished";
      job->exitCode = 0;
      job->pid = 1000 + static_cast<int>(i);
      job->submissionTime = now;
      job->lastUpdateTime = now;
      std::ofstream(nodeDir(kHost) + "/" + job->id + ".job") << files.jobFileText(job);
    }
  }
  testing_support::TempDir dir_;
};

void BM_StartupJobFiles_Reference(benchmark::State& state) {
  JobFiles& files = JobFiles::instance();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(files.nodeDir(kHost))) {
      std::string text;
      if (core::readStringFromFile(core::FilePath(entry.path().string()), &text)) {
        state.SkipWithError("a job file could not be read");
        return;
      }
      bytes += text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["jobs"] = static_cast<double>(jobCount());
}

void BM_StartupJobFiles_Ours(benchmark::State& state) {
  JobFiles& files = JobFiles::instance();
  process_spawning::setDrastelPath(VX_DRASTEL);
  auto profiles = loadAndValidateProfiles("", "", false);
  auto communicator = std::make_shared<NullCommunicator>();
  core::system::AsioProcessSupervisor supervisor(communicator->ioContext());
  for (auto _ : state) {
    state.PauseTiming();
    auto api = std::make_shared<Api>(
        "Local", kHost, "", core::FilePath(files.scratch()), false, boost::posix_time::hours(1),
        boost::posix_time::seconds(30), profiles->second, profiles->first, communicator, supervisor,
        std::make_shared<job_launcher::cgroups::CgroupsApi>(), false, 0, "", "", currentUserName(),
        boost::posix_time::seconds(10), boost::posix_time::seconds(10));
    state.ResumeTiming();
    if (core::Error error = api->init())
      state.SkipWithError(error.asString().c_str());
  }
  state.counters["jobs"] = static_cast<double>(jobCount());
}

// VmRSS in MB (10^6 bytes) of the release program after its bootstrap answer.
void BM_StartupProgramResidentMemory(benchmark::State& state) {
  JobFiles& files = JobFiles::instance();
  char hostname[65] = {};
  ::gethostname(hostname, sizeof(hostname) - 1);
  files.copyTo(hostname);
  // One start of the program: the time from its start to its bootstrap answer in `*seconds`
  // (its stop, which waits for late answers, is not counted), its VmRSS then in `*residentMb`.
  const auto startOnce = [&](double* seconds, double* residentMb) -> std::string {
    const auto started = std::chrono::steady_clock::now();
    test_support::PluginProcess plugin(VX_LOCAL_LAUNCHER,
                                       {"--server-user",
                                        currentUserName(),
                                        "--scratch-path",
                                        files.scratch(),
                                        "--logging-dir",
                                        files.scratch(),
                                        "--heartbeat-interval-seconds",
                                        "0",
                                        "--job-expiry-hours",
                                        "24",
                                        "--plugin-name",
                                        "local",
                                        "--plugin-metrics-interval-seconds",
                                        "0",
                                        "--drastel-path",
                                        VX_DRASTEL,
                                        "--secure-cookie-key-file",
                                        files.scratch() + "/key",
                                        "--profile-config",
                                        files.scratch() + "/none",
                                        "--resource-profile-config",
                                        files.scratch() + "/none"},
                                       {"VX_LOG_DIR=" + files.scratch()});
    if (!plugin.writeFrame(
            R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})") ||
        !plugin.readFrame(std::chrono::seconds(120))) {
      return "no bootstrap answer: " + plugin.stderrText();
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::istringstream status(
        testing_support::readFile("/proc/" + std::to_string(plugin.pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0)
        *residentMb = std::stod(line.substr(6)) * 1024 / 1e6;
    }
    plugin.closeStdin();
    plugin.waitForExit(std::chrono::seconds(30));
    return std::string();
  };
  // A restart is measured: the first start also creates the secure-cookie key, whose flush to
  // disk (behind the 10,000 job files just written) would otherwise count as start-up.
  double residentMb = 0;
  double seconds = 0;
  if (std::string failure = startOnce(&seconds, &residentMb); !failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  for (auto _ : state) {
    if (std::string failure = startOnce(&seconds, &residentMb); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["VmRSS_MB"] = residentMb;
  state.counters["jobs"] = static_cast<double>(jobCount());
}

BENCHMARK(BM_StartupJobFiles_Reference)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupJobFiles_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Its real time is the program's restart: from its start to its bootstrap answer, on the
// files (and key) a previous start left.
BENCHMARK(BM_StartupProgramResidentMemory)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
