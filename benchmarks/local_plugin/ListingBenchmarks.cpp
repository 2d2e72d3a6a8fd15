// The Local program with one user's 20 MB of jobs (VX_BENCH_LISTING_JOBS jobs, default 2,000,
// of about 10 KB each) answering 128 listings of all of them sent at once, as many callers
// send them through the launcher: each list is longer than the launcher's default
// max-message-size. Reported: how much the program's peak memory (VmHWM, its peak reset once
// the start-up is done) rose above its VmRSS before the listings (goal: at most 64 MiB), and
// the time until all 128 are answered. One run: the listings change what the plugin keeps.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <local_plugin/FileUtils.hpp>
#include <plugin_sdk/Job.hpp>
#include <shared_core/system/User.hpp>

#include <testing/PluginProcess.hpp>
#include <testing/TestSupport.hpp>

#include "LocalProgram.hpp"

namespace {

using namespace job_launcher::impls;

constexpr int kListings = 128;

std::size_t jobCount() {
  return local_bench::countFromEnvironment("VX_BENCH_LISTING_JOBS", 2000);
}

using local_bench::currentUserName;

// A figure of /proc/<pid>/status in bytes.
double statusBytes(pid_t pid, const std::string& name) {
  std::istringstream status(testing_support::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return std::stod(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

void BM_OversizedListingsAtOnce(benchmark::State& state) {
  testing_support::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  char hostname[65] = {};
  ::gethostname(hostname, sizeof(hostname) - 1);
  const std::string scratch = dir.file("scratch");
  local::FileUtils files(hostname, core::FilePath(scratch), false);
  if (core::Error error = files.initialize()) {
    state.SkipWithError(error.asString().c_str());
    return;
  }
  const std::string user = currentUserName();
  const auto now = boost::posix_time::microsec_clock::universal_time();
  for (std::size_t i = 0; i < jobCount(); ++i) {
    auto job = std::make_shared<Job>();
    job->id = "job-" + std::to_string(i);
    job->name = "analysis " + std::to_string(i);
    job->user = user;
    job->command = "python3 train.py";
    job->environment = {{"DATA", std::string(10000, 'd')}};
    job->host = hostname;
    job->status = "Finished";
    job->exitCode = 0;
    job->submissionTime = now;
    job->lastUpdateTime = now;
    std::ofstream(scratch + "/jobs/" + hostname + "/" + job->id + ".job") << files.jobFileText(job);
  }
  test_support::PluginProcess plugin(
      local_bench::localProgram(),
      local_bench::localProgramArguments(user, scratch, dir.str(), dir.file("key"),
                                         dir.file("none")),
      {"VX_LOG_DIR=" + dir.str()},
      // Whole lists are read too, from a program that writes them (the launcher passes them
      // over).
      256U << 20);
  if (!local_bench::sendBootstrap(plugin, std::chrono::seconds(120))) {
    state.SkipWithError(("no bootstrap answer: " + plugin.stderrText()).c_str());
    return;
  }
  std::vector<std::string> listings;
  for (int i = 0; i < kListings; ++i) {
    listings.push_back(R"({"messageType":3,"requestId":)" + std::to_string(100 + i) +
                       R"(,"requestUsername":")" + user + R"(","username":")" + user +
                       R"(","encodedJobId":"*","jobId":"*"})");
  }
  double before = 0;
  double peak = 0;
  double answeredBytes = 0;
  for (auto _ : state) {
    std::ofstream("/proc/" + std::to_string(plugin.pid()) + "/clear_refs") << "5";
    before = statusBytes(plugin.pid(), "VmRSS");
    const auto started = std::chrono::steady_clock::now();
    if (!plugin.writeFrames(listings)) {
      state.SkipWithError("could not write the listings");
      break;
    }
    int answered = 0;
    while (answered < kListings) {
      std::optional<std::string> frame = plugin.readFrame(std::chrono::seconds(300));
      if (!frame) {
        state.SkipWithError("a listing was not answered");
        break;
      }
      if (frame->find(R"("messageType":0,)") != std::string::npos)
        continue;
      answeredBytes += static_cast<double>(frame->size());
      ++answered;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    peak = statusBytes(plugin.pid(), "VmHWM");
  }
  plugin.closeStdin();
  plugin.waitForExit(std::chrono::seconds(60));
  state.counters["VmRSS_before_MiB"] = before / (1 << 20);
  state.counters["VmHWM_growth_MiB"] = (peak - before) / (1 << 20);
  state.counters["answer_MB"] = answeredBytes / kListings / 1e6;
  state.counters["jobs"] = static_cast<double>(jobCount());
}

BENCHMARK(BM_OversizedListingsAtOnce)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
