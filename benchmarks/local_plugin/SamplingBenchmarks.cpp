// One sampling tick of a Local job's resource stream (CPU percent, CPU time, virtual and
// resident memory, each over the whole process tree) for trees of 10, 100 and 500 real
// processes: a shell with sleeping children. Each tick rescans the tree and reads one file per
// process for each figure, so its cost grows with the tree and with the host's process count.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <core/system/ProcessInfo.hpp>
#include <local_plugin/ResourceUtilizationLinux.hpp>

#include <testing/SpawnedProcess.hpp>

namespace {

using job_launcher::impls::local::ResourceUtilization;

// A shell with `size - 1` sleeping children, in a process group of its own so that they end
// with it; returns once every child is there.
class SleepingTree {
 public:
  explicit SleepingTree(int size)
      : shell_("/bin/sh",
               {"-c", "i=1; while [ $i -lt " + std::to_string(size) +
                          " ]; do sleep 1000 & i=$((i+1)); done; wait"},
               core::testing::inOwnGroup()) {
    for (;;) {
      std::vector<core::system::ProcessInfo> children;
      // A listing that fails would never show the children: this would wait forever.
      if (core::Error error = core::system::getChildProcesses(shell_.pid(), &children))
        throw std::runtime_error("could not list the shell's children: " + error.asString());
      if (static_cast<int>(children.size()) >= size - 1)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int pid() const { return shell_.pid(); }

 private:
  core::testing::SpawnedProcess shell_;
};

void BM_SamplingTick(benchmark::State& state) {
  SleepingTree tree(static_cast<int>(state.range(0)));
  ResourceUtilization figures(tree.pid());
  if (figures.sample()) {
    state.SkipWithError("no baseline sample");
    return;
  }
  for (auto _ : state) {
    // A real tick comes 3 s after the last, so the clock has always moved on; here one clock
    // tick (10 ms) is waited outside the measurement for the same reason.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(11));
    state.ResumeTiming();
    double value = 0;
    if (figures.getCpuPercent(&value) || figures.getCpuTime(&value) ||
        figures.getVirtualMemory(&value) || figures.getResidentMemory(&value)) {
      state.SkipWithError("a figure failed");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_SamplingTick)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
