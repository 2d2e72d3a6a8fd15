// A Slurm tool run through the plugin's runner (sandbox helper, callbacks, histogram) against
// the same tool started directly, in one run. Needs the test cluster:
//   eval "$(scripts/slurm/start)"; build/release/benchmarks/slurm_plugin-benchmarks

#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Interleaved.hpp"

#include <core/system/AsioProcessSupervisor.hpp>
#include <core/system/ChildProcess.hpp>

#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/AsioChildTestSupport.hpp>

#include <slurm_plugin/CommandUtils.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmApi.hpp>

namespace {

using namespace job_launcher::impls;

// Marks the state as skipped itself, so a caller only has to return on false. Only the variable's
// presence is checked; a cluster that is configured but not answering shows up later as a failed
// sinfo.
bool haveCluster(benchmark::State& state) {
  if (std::getenv("SLURM_CONF") != nullptr)
    return true;
  state.SkipWithError("SLURM_CONF is not set: start the test cluster first");
  return false;
}

// The static's initialiser runs once per process, so repeated calls neither read the options nor
// set the path again.
void setUp() {
  static const bool done = []() {
    std::vector<std::string> arguments = {"bench", "--slurm-service-user=root",
                                          "--config-file=/dev/null"};
    // These pointers refer into the strings of `arguments`, which must stay unchanged until read()
    // returns.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
      argv.push_back(argument.data());
    std::ostringstream warnings;
    slurm::Options::getInstance().read(static_cast<int>(argv.size()), argv.data(), warnings);
    process_spawning::setDrastelPath(VX_DRASTEL);
    return true;
  }();
  (void)done;
}

// sinfo started directly against sinfo through the runner, in alternating batches: the
// runner's cost is about one more spawn (the sandbox helper) and a user switch.
void BM_Sinfo(benchmark::State& state) {
  if (!haveCluster(state))
    return;
  setUp();
  const std::vector<std::string>& arguments = slurm::SlurmCommand::sinfoCommand().arguments();
  core::system::ProcessOptions options;
  options.threadSafe = true;
  test_support::IoThreads io(2);
  core::system::AsioProcessSupervisor supervisor(io.context());
  auto api = std::make_shared<slurm::SlurmApi>(nullptr, io.context(), supervisor,
                                               std::make_shared<slurm::CommandUtils>());
  const core::system::Options environment = {{"HOME", "/root"}};
  // Set by either side and looked at only after the run, so one bad call rejects the whole result.
  bool failed = false;
  vx_bench::runInterleaved(
      state, 5,
      [&]() {
        core::system::ProcessResult result;
        // A non-zero exit counts as failure too, or a sinfo that quits early would be timed as a
        // fast run.
        if (core::system::runProgram("/usr/bin/sinfo", arguments, options, &result) ||
            result.exitCode != 0)
          failed = true;
        benchmark::DoNotOptimize(result.stdoutText);
      },
      [&]() {
        // Turns the callback into a blocking wait, so the timing covers the whole command. The
        // callback holds this local by reference, hence the get() before the lambda ends.
        std::promise<bool> done;
        const core::Error error = api->doExecCmd(
            slurm::SlurmCommand::sinfoCommand(), "", std::string(), environment,
            [&done](const std::string& output, core::Error result) {
              done.set_value(!result && !output.empty());
            },
            false);
        // An error returned at once skips the wait, which would never end if no callback followed.
        if (error || !done.get_future().get())
          failed = true;
      });
  if (failed)
    state.SkipWithError("sinfo failed, directly or through the runner");
}
// Wall time, because the work happens in child processes, which the calling thread's CPU time
// would miss.
BENCHMARK(BM_Sinfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
