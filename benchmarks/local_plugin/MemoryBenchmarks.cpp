// The resident memory of the release program after large submissions, beside a fresh start
// over the same job files: VX_BENCH_LARGE_SUBMISSIONS (default 10) jobs of vx-alice, each with
// an environment value of VX_BENCH_SUBMISSION_MB (default 5) MB (the largest a job of the
// default max-message-size of 5 MiB may be and still be answered), submitted one after the
// other over the program's pipes; VmRSS once the last was answered and its job has finished
// (counter after_MiB), then of a new program over the files the first one left (fresh_MiB),
// and their ratio (goal: at most 2). One run.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <shared_core/json/Json.hpp>

#include <testing/PluginExchange.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/TestSupport.hpp>

#include "LocalProgram.hpp"

namespace {

constexpr auto kWait = std::chrono::seconds(120);

double residentMiB(pid_t pid) {
  std::istringstream status(testing_support::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// The program over `dir`'s scratch folder, bootstrapped; empty `problem` when it answered.
struct Program {
  explicit Program(const testing_support::TempDir& dir)
      : process(
            local_bench::localProgram(),
            local_bench::localProgramArguments("vx-alice", dir.file("scratch"), dir.file("logs"),
                                               dir.file("key"), dir.file("none")),
            std::vector<std::string>{"VX_LOG_DIR=" + dir.file("logs")}),
        exchange(process, kWait) {
    if (!process.writeFrame(
            R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})") ||
        !exchange.answerTo(1) || !exchange.openStatusStream())
      problem = "no bootstrap answer: " + process.stderrText();
  }
  ~Program() {
    process.closeStdin();
    process.waitForExit(kWait);
  }

  test_support::PluginProcess process;
  test_support::PluginExchange exchange;
  std::string problem;
};

void BM_LargeSubmissionsResidentMemory(benchmark::State& state) {
  if (!testing_support::isRoot() || !testing_support::accountExists("vx-alice")) {
    state.SkipWithError("needs root and the account vx-alice (scripts/test-fixtures)");
    return;
  }
  const std::size_t count = local_bench::countFromEnvironment("VX_BENCH_LARGE_SUBMISSIONS", 10);
  const std::size_t bytes =
      local_bench::countFromEnvironment("VX_BENCH_SUBMISSION_MB", 5) * 1000 * 1000;
  testing_support::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  std::filesystem::create_directories(dir.file("shared"));
  ::chmod(dir.file("shared").c_str(), 0777);
  std::ofstream(dir.file("key")) << std::string(40, 'k');
  ::chmod(dir.file("key").c_str(), 0600);

  double before = 0;
  double after = 0;
  double fresh = 0;
  for (auto _ : state) {
    {
      Program program(dir);
      if (!program.problem.empty()) {
        state.SkipWithError(program.problem.c_str());
        return;
      }
      before = residentMiB(program.process.pid());
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < count; ++i) {
        core::json::Object job;
        job["name"] = "large " + std::to_string(i);
        job["command"] = "true";
        job["workingDirectory"] = dir.file("shared");
        core::json::Array environment;
        core::json::Object variable;
        variable["name"] = "DATA";
        variable["value"] = std::string(bytes, 'd');
        environment.push_back(variable);
        job["environment"] = environment;
        std::optional<core::json::Object> answer =
            program.exchange.submit(100 + i, "vx-alice", job.write());
        if (!answer || !(*answer)["jobs"].isArray()) {
          state.SkipWithError(("a submission was refused: " +
                               (answer ? answer->write().substr(0, 300) : std::string("none")))
                                  .c_str());
          return;
        }
        ids.push_back((*answer)["jobs"].getArray()[0].getObject()["id"].getString());
      }
      for (const std::string& id : ids) {
        if (!program.exchange.waitForStatus(id, "Finished")) {
          state.SkipWithError("a job did not finish");
          return;
        }
      }
      // What the program still does after its last answer (files, the trim) has its moment.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      after = residentMiB(program.process.pid());
    }
    Program again(dir);
    if (!again.problem.empty()) {
      state.SkipWithError(again.problem.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    fresh = residentMiB(again.process.pid());
  }
  state.counters["before_MiB"] = before;
  state.counters["after_MiB"] = after;
  state.counters["fresh_MiB"] = fresh;
  state.counters["after_per_fresh"] = fresh > 0 ? after / fresh : 0;
  state.counters["submissions"] = static_cast<double>(count);
}

BENCHMARK(BM_LargeSubmissionsResidentMemory)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
