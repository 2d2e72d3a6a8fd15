// Throughput of the I/O-context child's pipes (the launcher-plugin transport) and the time
// from a child's exit to its onExit callback.

#include <core/system/AsioAsyncChildProcess.hpp>
#include <core/system/Process.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <testing/AsioChildTestSupport.hpp>

namespace {

using core::system::AsioAsyncChildProcess;
using core::system::ProcessCallbacks;
using core::system::ProcessOperations;
using core::system::ProcessOptions;
using test_support::IoThreads;

// Times child processes run by AsioAsyncChildProcess on an I/O context, from launch through their
// pipes to the exit callback. Each pass makes a fresh Outcome and child, gives the Outcome's
// callbacks to run, and blocks in wait until the exit callback has set the flag. The callbacks
// hold a bare pointer to the Outcome, so it must stay in place until the exit has been reported.
// One mutex guards the byte count, the flag and the exit time, because the callbacks and the
// waiting benchmark may be on different threads.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t bytes = 0;
  bool exited = false;
  std::chrono::steady_clock::time_point exitSeen;

  ProcessCallbacks callbacks() {
    ProcessCallbacks callbacks;
    callbacks.onStdout = [this](ProcessOperations&, const std::string& chunk) {
      std::lock_guard<std::mutex> lock(mutex);
      bytes += chunk.size();
    };
    callbacks.onExit = [this](int) {
      std::lock_guard<std::mutex> lock(mutex);
      exited = true;
      // Taken inside the callback, so the time the waiting thread needs to wake up stays out of
      // the spans computed from it.
      exitSeen = std::chrono::steady_clock::now();
      // Notified with the mutex held: the waiter cannot leave wait, and so destroy this Outcome,
      // before the callback releases the lock.
      done.notify_all();
    };
    return callbacks;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers an exit reported before the wait starts, as well as spurious wake-ups.
    done.wait(lock, [this] { return exited; });
  }
};

ProcessOptions options() {
  ProcessOptions result;
  result.threadSafe = true;
  return result;
}

// Bytes the child writes to its stdout, read through the I/O context.
void BM_ChildStdoutThroughput(benchmark::State& state) {
  IoThreads io;
  const std::string command = "head -c " + std::to_string(state.range(0)) + " /dev/zero";
  for (auto _ : state) {
    Outcome outcome;
    auto child = std::make_shared<AsioAsyncChildProcess>(io.context(), command, options());
    // The result converts to true on failure. The loop is left before wait, which returns only
    // after an exit callback.
    if (child->run(outcome.callbacks())) {
      state.SkipWithError("could not start the child");
      break;
    }
    outcome.wait();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChildStdoutThroughput)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes written to the child's stdin and echoed back by cat.
void BM_ChildStdinRoundTrip(benchmark::State& state) {
  IoThreads io;
  const std::string block(64 * 1024, 'x');
  // 16 MiB in blocks of 64 KiB gives 256 writes. The division drops a remainder, so keep the
  // argument a multiple of 64 KiB for the reported byte count to match.
  const int blocks = static_cast<int>(state.range(0) / block.size());
  for (auto _ : state) {
    Outcome outcome;
    auto child = std::make_shared<AsioAsyncChildProcess>(io.context(), "cat", options());
    if (child->run(outcome.callbacks())) {
      state.SkipWithError("could not start the child");
      break;
    }
    // Only the last write (i = 255 of 256) passes true, which closes the child's stdin. cat then
    // reads end of file and exits; without that, wait would block for good.
    for (int i = 0; i < blocks; ++i)
      child->asyncWriteToStdin(block, i + 1 == blocks);
    outcome.wait();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChildStdinRoundTrip)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the moment the child is told to exit (its stdin closes) to onExit.
void BM_ExitToOnExit(benchmark::State& state) {
  IoThreads io;
  for (auto _ : state) {
    Outcome outcome;
    auto child = std::make_shared<AsioAsyncChildProcess>(io.context(), "read line", options());
    if (child->run(outcome.callbacks())) {
      state.SkipWithError("could not start the child");
      break;
    }
    // The clock starts after run has returned, which keeps the launch call out of the measured
    // span.
    const auto start = std::chrono::steady_clock::now();
    child->asyncWriteToStdin("go\n", true);
    outcome.wait();
    // Seconds, as the library expects for manual time; the rest of the loop body does not count.
    state.SetIterationTime(std::chrono::duration<double>(outcome.exitSeen - start).count());
  }
}
BENCHMARK(BM_ExitToOnExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

// /bin/true from launch to the exit callback, against posix_spawn and a blocking waitpid of the
// same program, alternating in one run. The counters give both medians and 99th percentiles
// in microseconds and our time over the reference's for each.
void BM_ChildLaunchToExit(benchmark::State& state) {
  IoThreads io;
  const int rounds = static_cast<int>(state.range(0));
  std::vector<double> reference;
  std::vector<double> ours;
  char program[] = "/bin/true";
  char* const argv[] = {program, nullptr};
  for (auto _ : state) {
    // Taking turns spreads any drift in the machine's load over both lists instead of favouring
    // one.
    for (int i = 0; i < rounds; ++i) {
      auto start = std::chrono::steady_clock::now();
      pid_t pid = -1;
      if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        state.SkipWithError("posix_spawn failed");
        return;
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      reference.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());

      Outcome outcome;
      start = std::chrono::steady_clock::now();
      auto child = std::make_shared<AsioAsyncChildProcess>(io.context(), program,
                                                           std::vector<std::string>(), options());
      if (child->run(outcome.callbacks())) {
        state.SkipWithError("could not start the child");
        return;
      }
      outcome.wait();
      ours.push_back(std::chrono::duration<double, std::micro>(outcome.exitSeen - start).count());
    }
  }
  const double referenceMedian = percentile(reference, 0.5);
  const double oursMedian = percentile(ours, 0.5);
  const double reference99 = percentile(reference, 0.99);
  const double ours99 = percentile(ours, 0.99);
  state.counters["ref_median_us"] = referenceMedian;
  state.counters["our_median_us"] = oursMedian;
  state.counters["ref_p99_us"] = reference99;
  state.counters["our_p99_us"] = ours99;
  // A ratio above 1 means our launch took longer than the reference.
  state.counters["median_x"] = oursMedian / referenceMedian;
  state.counters["p99_x"] = ours99 / reference99;
}
// A single iteration holds all 500 rounds, so the library's own time is the sum of both sides; the
// counters carry the comparison.
BENCHMARK(BM_ChildLaunchToExit)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
