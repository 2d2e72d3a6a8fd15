// The long squeue summary reader over generated listings of 10,000 and 50,000 launcher jobs:
// the time per line should stay flat between the sizes, and the memory the parsed list holds
// should stay within a small multiple of the text ("heapPerTextByte").

#include <malloc.h>

#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmJobs.hpp>

namespace {

using namespace job_launcher::impls::slurm;

// Answers every id with the same name, so no real user lookup enters the timing.
struct FixedName : SlurmObjectHelpersIDependencies {
  core::Result<std::string> getUserNameFromUserId(const std::string&) override { return "alice"; }
};

// Cuts or pads to exactly `width` characters: ("vm", 4) gives "vm" and two spaces, ("RUNNING", 3)
// gives "RUN".
std::string column(const std::string& value, std::size_t width) {
  std::string text = value.substr(0, width);
  text.resize(width, ' ');
  return text;
}

// The plugin named "c1", whose listing's name column holds "[Vexmoor Launcher] cluster[c1]".
void nameThePlugin() {
  std::string program = "vexmoor-slurm-launcher";
  std::string configFile = "--config-file=/dev/null";
  std::string serviceUser = "--slurm-service-user=root";
  std::string pluginName = "--plugin-name=c1";
  // The count passed to read() is 4, leaving out the closing null.
  char* argv[] = {program.data(), configFile.data(), serviceUser.data(), pluginName.data(),
                  nullptr};
  std::ostringstream warnings;
  static_cast<void>(Options::getInstance().read(4, argv, warnings));
}

// Each job is one line of 273 characters plus longSummaryNameWidth(), newline included. Job 0 is
// COMPLETED with "256", job 1 RUNNING with "0", job 7 RUNNING with "256".
std::string listing(std::size_t jobs) {
  std::string text;
  for (std::size_t i = 0; i < jobs; ++i) {
    const std::string id = std::to_string(100000 + i);
    text += column(id, 20) +
            column("[Vexmoor Launcher] cluster[c1]job " + id, longSummaryNameWidth()) +
            column("1001", 20) + column(i % 3 ? "RUNNING" : "COMPLETED", 20) + column("None", 50);
    for (int t = 0; t < 5; ++t)
      text += column("2026-12-18T03:50:39", 20);
    text += column(i % 7 ? "0" : "256", 10) + column("vm", 52) + "\n";
  }
  return text;
}

void BM_ParseLongSummaries(benchmark::State& state) {
  nameThePlugin();
  setObjectHelpersDependencies(std::make_shared<FixedName>());
  const std::size_t jobs = static_cast<std::size_t>(state.range(0));
  const std::string text = listing(jobs);
  std::size_t heap = 0;
  for (auto _ : state) {
    // Taken before the list exists, and after the previous pass's list was destroyed, so the
    // difference covers this parse alone.
    const std::size_t before = mallinfo2().uordblks;
    JobList list;
    const bool parsed = !parseJobSummaries(text, &list);
    // Must be read while `list` is alive, or its memory would no longer count. Each pass
    // overwrites the value, so the counter reports the last one.
    heap = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(list);
    // A parser that dropped lines would look faster and smaller, so the count has to match
    // exactly.
    if (!parsed || list.size() != jobs)
      state.SkipWithError("jobs lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * jobs));
  // The rate is lines per second and kInvert turns it into seconds per line: 10,000 lines in 20 ms
  // give 2 microseconds.
  state.counters["timePerLine"] =
      benchmark::Counter(static_cast<double>(state.iterations() * jobs),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["heapPerTextByte"] = static_cast<double>(heap) / static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLongSummaries)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
