// Running jobs through the release program over its pipes, as root for vx-alice through the
// sandbox helper: a job running `true` from its submission to "Running" on the status stream,
// beside `sh -c true` started with posix_spawn and waited for here (real times on both sides;
// the goal is at most 5 times the floor); a job that keeps running, from its
// submission to its command's first byte on a FIFO and to "Running" (whose floor is the first
// watch step, 100 ms); and submissions per second to their Pending answers. One run each.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <plugin_sdk/ProcessSpawning.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/PluginExchange.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/TestSupport.hpp>

#include "LocalProgram.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(60);

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One plugin for every benchmark, bootstrapped, with its status stream open.
class JobRunPlugin {
 public:
  static JobRunPlugin& instance() {
    static JobRunPlugin plugin;
    return plugin;
  }

  // Empty when the plugin runs; otherwise why not.
  const std::string& problem() const { return problem_; }
  test_support::PluginExchange& exchange() { return *exchange_; }
  std::uint64_t nextRequestId() { return nextRequestId_++; }
  std::string sharedDirectory() const { return dir_.file("shared"); }

  std::string submit(const std::string& command) {
    core::json::Object job;
    job["name"] = "bench";
    job["command"] = command;
    std::optional<core::json::Object> answer =
        exchange_->submit(nextRequestId(), "vx-alice", job.write());
    if (!answer || !(*answer)["jobs"].isArray())
      return std::string();
    return (*answer)["jobs"].getArray()[0].getObject()["id"].getString();
  }

 private:
  JobRunPlugin() {
    if (!testing_support::isRoot() || !testing_support::accountExists("vx-alice")) {
      problem_ = "needs root and the account vx-alice (scripts/test-fixtures)";
      return;
    }
    ::chmod(dir_.str().c_str(), 0755);
    std::filesystem::create_directories(sharedDirectory());
    ::chmod(sharedDirectory().c_str(), 0777);
    std::ofstream(dir_.file("key")) << std::string(40, 'k');
    ::chmod(dir_.file("key").c_str(), 0600);
    plugin_ = std::make_unique<test_support::PluginProcess>(
        local_bench::localProgram(),
        local_bench::localProgramArguments("vx-alice", dir_.file("scratch"), dir_.file("logs"),
                                           dir_.file("key"), dir_.file("none")),
        std::vector<std::string>{"VX_LOG_DIR=" + dir_.file("logs")});
    exchange_ = std::make_unique<test_support::PluginExchange>(*plugin_, kWait);
    if (!plugin_->writeFrame(
            R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})") ||
        !exchange_->answerTo(1) || !exchange_->openStatusStream()) {
      problem_ = "no bootstrap answer: " + plugin_->stderrText();
    }
  }

  testing_support::TempDir dir_;
  std::unique_ptr<test_support::PluginProcess> plugin_;
  std::unique_ptr<test_support::PluginExchange> exchange_;
  std::uint64_t nextRequestId_ = 100;
  std::string problem_;
};

// The floor: `sh -c true` started with posix_spawn and waited for here.
void BM_JobTrueToRunning_Reference(benchmark::State& state) {
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"),
                        nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

// For so short a job the exit callback sets "Running" (before "Finished").
void BM_JobTrueToRunning_Ours(benchmark::State& state) {
  JobRunPlugin& plugin = JobRunPlugin::instance();
  if (!plugin.problem().empty()) {
    state.SkipWithError(plugin.problem().c_str());
    return;
  }
  for (auto _ : state) {
    const std::string id = plugin.submit("true");
    if (id.empty() || !plugin.exchange().waitForStatus(id, "Running")) {
      state.SkipWithError("the job did not reach Running");
      return;
    }
  }
}

// Manual times: one counter for the first byte, the iteration time up to "Running".
void BM_LongJobFirstByteAndRunning(benchmark::State& state) {
  JobRunPlugin& plugin = JobRunPlugin::instance();
  if (!plugin.problem().empty()) {
    state.SkipWithError(plugin.problem().c_str());
    return;
  }
  double firstByteTotal = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string fifo = plugin.sharedDirectory() + "/fifo-" + std::to_string(round++);
    ::mkfifo(fifo.c_str(), 0666);
    ::chmod(fifo.c_str(), 0666);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const Clock::time_point start = Clock::now();
    const std::string id = plugin.submit("printf x > " + fifo + "; exec sleep 600");
    pollfd fd{reader, POLLIN, 0};
    char byte = 0;
    bool gotByte = false;
    while (!gotByte && millisecondsSince(start) < 60000) {
      if (::poll(&fd, 1, 1000) > 0)
        gotByte = ::read(reader, &byte, 1) == 1;
    }
    const double firstByte = millisecondsSince(start);
    const bool running = !id.empty() && plugin.exchange().waitForStatus(id, "Running");
    state.SetIterationTime(millisecondsSince(start) / 1000);
    ::close(reader);
    if (!gotByte || !running) {
      state.SkipWithError("the job did not write its byte or reach Running");
      return;
    }
    firstByteTotal += firstByte;
    core::json::Array jobs = plugin.exchange().state(plugin.nextRequestId(), id);
    // A job that has already ended cannot be killed; the wait below sees it finish either way.
    if (jobs.getSize() == 1)
      (void)job_launcher::impls::process_spawning::killProcess(jobs[0].getObject()["pid"].getInt(),
                                                               SIGKILL, true);
    plugin.exchange().waitForStatus(id, "Finished");
  }
  state.counters["firstByte_ms"] = firstByteTotal / static_cast<double>(state.iterations());
}

void BM_SubmissionsToPending(benchmark::State& state) {
  JobRunPlugin& plugin = JobRunPlugin::instance();
  if (!plugin.problem().empty()) {
    state.SkipWithError(plugin.problem().c_str());
    return;
  }
  const int batch = static_cast<int>(state.range(0));
  std::vector<std::string> ids;
  for (auto _ : state) {
    std::vector<std::uint64_t> requests;
    for (int i = 0; i < batch; ++i) {
      requests.push_back(plugin.nextRequestId());
      plugin.exchange().send(requests.back(), "vx-alice", R"({"name":"bench","command":"true"})");
    }
    for (std::uint64_t request : requests) {
      std::optional<core::json::Object> answer = plugin.exchange().answerTo(request);
      if (!answer || (*answer)["messageType"].getInt() != 2) {
        state.SkipWithError("a submission was not answered with its job");
        return;
      }
      ids.push_back((*answer)["jobs"].getArray()[0].getObject()["id"].getString());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
  // Let the jobs end before the next benchmark measures.
  for (const std::string& id : ids)
    plugin.exchange().waitForStatus(id, "Finished");
}

BENCHMARK(BM_JobTrueToRunning_Reference)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_JobTrueToRunning_Ours)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LongJobFirstByteAndRunning)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_SubmissionsToPending)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
