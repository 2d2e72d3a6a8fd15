// Start-up of the Local plugin with many jobs of a previous run: the Api's init over
// VX_BENCH_JOB_FILES (default 10,000) Finished job files of this host on disk, beside reading
// the same files alone; the same init over files holding the same values in another writer's
// layout (a space after every separator, time stamps with milliseconds), beside the init over
// the plugin's own; the program's start until its bootstrap answer over each, and over jobs
// left Running by a reboot, whose files all need rewriting; and the resident memory of the
// program once it has answered its bootstrap request. One run each: a start-up happens once.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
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

#include "LocalProgram.hpp"

namespace {

using namespace job_launcher::impls;
using namespace job_launcher::impls::local;

constexpr char kHost[] = "bench-node";
// The same jobs in another writer's layout.
constexpr char kOtherLayoutHost[] = "bench-node-other-layout";
// The same jobs left Running, their processes gone (and no identity recorded, so nothing is
// ever signalled).
constexpr char kSettledHost[] = "bench-node-settled";

std::size_t jobCount() {
  return local_bench::countFromEnvironment("VX_BENCH_JOB_FILES", 10000);
}

using local_bench::currentUserName;

class NullCommunicator : public IFrameworkCommunicator {
 public:
  void registerRequestHandler(RequestHandler) override {}
  void sendResponse(const job_launcher::plugins::PluginResponse&) override {}
  core::Error start() override { return core::Success(); }
  void stop() override {}
  void join() override {}
};

// The job file's text as another writer lays out the same values: a space after every ':' and
// ',' outside strings, and time stamps with three digits of fraction where the plugin writes
// six (the jobs' times are whole milliseconds).
std::string otherLayout(const std::string& text) {
  std::string spaced;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    spaced += c;
    if (inString) {
      if (c == '\\')
        spaced += text[++i];
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ':' || c == ',') {
      spaced += ' ';
    }
  }
  static const std::regex kMicroseconds(R"((\.[0-9]{3})000Z")");
  return std::regex_replace(spaced, kMicroseconds, "$1Z\"");
}

// A scratch directory holding the job files, written once for all benchmarks.
class JobFiles {
 public:
  static JobFiles& instance() {
    static JobFiles files;
    return files;
  }
  std::string scratch() const { return dir_.file("scratch"); }
  std::string nodeDir(const std::string& host) const { return scratch() + "/jobs/" + host; }

  // A scratch directory of its own for the program (whose host is the system's), with the jobs
  // of `host` in its node directory; written again when `fresh`.
  std::string programScratch(const std::string& host, bool fresh) const {
    char hostname[65] = {};
    ::gethostname(hostname, sizeof(hostname) - 1);
    const std::string scratch = dir_.file(std::string("program-") + host);
    const std::filesystem::path target = scratch + "/jobs/" + hostname;
    if (std::filesystem::exists(target) && !fresh)
      return scratch;
    std::filesystem::create_directories(target);
    const std::string from = "\"" + host + "\"";
    for (const auto& entry : std::filesystem::directory_iterator(nodeDir(host))) {
      std::string text = testing_support::readFile(entry.path());
      for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;)
        text.replace(at, from.size(), std::string("\"") + hostname + "\"");
      std::ofstream(target / entry.path().filename()) << text;
    }
    return scratch;
  }

 private:
  JobFiles() {
    ::chmod(dir_.str().c_str(), 0755);
    auto now = boost::posix_time::microsec_clock::universal_time();
    now -= boost::posix_time::microseconds(now.time_of_day().fractional_seconds() % 1000);
    for (const char* host : {kHost, kOtherLayoutHost, kSettledHost}) {
      FileUtils files(host, core::FilePath(scratch()), false);
      if (core::Error error = files.initialize())
        throw std::runtime_error("could not set up the job files: " + error.asString());
      for (std::size_t i = 0; i < jobCount(); ++i) {
        auto job = std::make_shared<Job>();
        job->id = "job-" + std::to_string(i);
        job->name = "job " + std::to_string(i);
        job->user = "vx-alice";
        job->command = "echo hi";
        job->host = host;
        job->status = host == kSettledHost ? "Running" : "Finished";
        if (host != kSettledHost)
          job->exitCode = 0;
        job->pid = 1000 + static_cast<int>(i);
        job->submissionTime = now;
        job->lastUpdateTime = now;
        const std::string text = files.jobFileText(job);
        std::ofstream(nodeDir(host) + "/" + job->id + ".job")
            << (host == kOtherLayoutHost ? otherLayout(text) : text);
      }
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

// The Api's init over the job files of `host`.
void startApi(benchmark::State& state, const char* host) {
  JobFiles& files = JobFiles::instance();
  process_spawning::setDrastelPath(VX_DRASTEL);
  auto profiles = loadAndValidateProfiles("", "", false);
  auto communicator = std::make_shared<NullCommunicator>();
  core::system::AsioProcessSupervisor supervisor(communicator->ioContext());
  for (auto _ : state) {
    state.PauseTiming();
    auto api = std::make_shared<Api>(
        "Local", host, "", core::FilePath(files.scratch()), false, boost::posix_time::hours(1),
        boost::posix_time::seconds(30), profiles->second, profiles->first, communicator, supervisor,
        std::make_shared<job_launcher::cgroups::CgroupsApi>(), false, 0, "", "", currentUserName(),
        boost::posix_time::seconds(10), boost::posix_time::seconds(10));
    state.ResumeTiming();
    if (core::Error error = api->init())
      state.SkipWithError(error.asString().c_str());
  }
  state.counters["jobs"] = static_cast<double>(jobCount());
}

void BM_StartupJobFiles_Ours(benchmark::State& state) {
  startApi(state, kHost);
}

// The reference is the start over the plugin's own files.
void BM_StartupOtherLayout_Reference(benchmark::State& state) {
  startApi(state, kHost);
}

void BM_StartupOtherLayout_Ours(benchmark::State& state) {
  startApi(state, kOtherLayoutHost);
}

// One start of the program over `scratch`: the time from its start to its bootstrap answer in
// `*seconds` (its stop, which waits for late answers and for the files it rewrites after the
// answer, is not counted), its VmRSS then in MB (10^6 bytes) in `*residentMb`. An error text
// when it did not answer.
std::string startProgram(const std::string& scratch, double* seconds, double* residentMb) {
  const auto started = std::chrono::steady_clock::now();
  test_support::PluginProcess plugin(
      local_bench::localProgram(),
      local_bench::localProgramArguments(currentUserName(), scratch, scratch, scratch + "/key",
                                         scratch + "/none"),
      {"VX_LOG_DIR=" + scratch});
  if (!local_bench::sendBootstrap(plugin, std::chrono::seconds(120)))
    return "no bootstrap answer: " + plugin.stderrText();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::istringstream status(
      testing_support::readFile("/proc/" + std::to_string(plugin.pid()) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      *residentMb = std::stod(line.substr(6)) * 1024 / 1e6;
  }
  plugin.closeStdin();
  plugin.waitForExit(std::chrono::seconds(120));
  return std::string();
}

// Restarts of the program over the jobs of `host`: the first start also creates the
// secure-cookie key, whose flush to disk (behind the 10,000 job files just written) would
// otherwise count as start-up. With `fresh` the files are laid out again before each start,
// since a start rewrites those whose status it settles.
void restartProgram(benchmark::State& state, const char* host, bool fresh) {
  JobFiles& files = JobFiles::instance();
  double residentMb = 0;
  double seconds = 0;
  if (std::string failure = startProgram(files.programScratch(host, fresh), &seconds, &residentMb);
      !failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  for (auto _ : state) {
    const std::string scratch = files.programScratch(host, fresh);
    if (std::string failure = startProgram(scratch, &seconds, &residentMb); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["VmRSS_MB"] = residentMb;
  state.counters["jobs"] = static_cast<double>(jobCount());
}

// VmRSS of the release program after its bootstrap answer.
void BM_StartupProgramResidentMemory(benchmark::State& state) {
  restartProgram(state, kHost, false);
}

// The program's start over the plugin's own files is the reference.
void BM_StartupProgramOtherLayout_Reference(benchmark::State& state) {
  restartProgram(state, kHost, false);
}

// Laid out again before each start: a start that rewrote them would leave the plugin's own.
void BM_StartupProgramOtherLayout_Ours(benchmark::State& state) {
  restartProgram(state, kOtherLayoutHost, true);
}

// Every job settled (Finished) and its file rewritten: after the answer, which the reference
// beside it needs to stay near.
void BM_StartupProgramSettled_Reference(benchmark::State& state) {
  restartProgram(state, kHost, false);
}

void BM_StartupProgramSettled_Ours(benchmark::State& state) {
  restartProgram(state, kSettledHost, true);
}

// One run each, in milliseconds; the Api's inits measure real time, the program's starts their
// restart (from its start to its bootstrap answer, on the files and key a previous start left).
void onceInRealTime(benchmark::internal::Benchmark* registered) {
  registered->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
void onceInManualTime(benchmark::internal::Benchmark* registered) {
  registered->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
}

BENCHMARK(BM_StartupJobFiles_Reference)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupJobFiles_Ours)->Apply(onceInRealTime);
BENCHMARK(BM_StartupOtherLayout_Reference)->Apply(onceInRealTime);
BENCHMARK(BM_StartupOtherLayout_Ours)->Apply(onceInRealTime);
BENCHMARK(BM_StartupProgramResidentMemory)->Apply(onceInManualTime);
BENCHMARK(BM_StartupProgramOtherLayout_Reference)->Apply(onceInManualTime);
BENCHMARK(BM_StartupProgramOtherLayout_Ours)->Apply(onceInManualTime);
BENCHMARK(BM_StartupProgramSettled_Reference)->Apply(onceInManualTime);
BENCHMARK(BM_StartupProgramSettled_Ours)->Apply(onceInManualTime);

}  // namespace
