// getChildProcesses reads every process of the host on each call (two /proc files and a
// stat() each), and callers poll it from timers. Measured with no extra processes (the
// baseline) and with 2 000 sleeping children of the benchmark process, all of which the
// call returns.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <benchmark/benchmark.h>

#include <core/system/ProcessInfo.hpp>

namespace {

class SleepingChildren {
 public:
  explicit SleepingChildren(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0)
        pids_.push_back(pid);
    }
  }
  ~SleepingChildren() {
    for (pid_t pid : pids_)
      ::kill(pid, SIGKILL);
    for (pid_t pid : pids_)
      ::waitpid(pid, nullptr, 0);
  }
  SleepingChildren(const SleepingChildren&) = delete;
  SleepingChildren& operator=(const SleepingChildren&) = delete;

 private:
  std::vector<pid_t> pids_;
};

void BM_GetChildProcesses(benchmark::State& state) {
  SleepingChildren children(static_cast<int>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<core::system::ProcessInfo> descendants;
    if (core::system::getChildProcesses(&descendants)) {
      state.SkipWithError("getChildProcesses failed");
      return;
    }
    found = descendants.size();
    benchmark::DoNotOptimize(descendants.data());
  }
  state.counters["descendants"] = static_cast<double>(found);
}
BENCHMARK(BM_GetChildProcesses)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
