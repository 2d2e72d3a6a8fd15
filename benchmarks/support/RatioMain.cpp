// The main of every benchmark program: runs the benchmarks as the library's own main does, then
// prints, for each benchmark whose name ends in "_Reference" and its partner ending in "_Ours"
// (the same arguments after the name), the ratio reference time ÷ our time, and the "ratio"
// counter of every benchmark that alternates both itself (support/Interleaved.hpp). The times
// divided are real (wall-clock) times when either side measures real or manual time
// (UseRealTime, UseManualTime: waits on children, pipes and sockets, which CPU time leaves
// out), CPU times otherwise, and also when a side measures the process's CPU time
// (MeasureProcessCPUTime: its peer is another process, so the CPU of ours is the figure; real
// time then only paces the iterations); with repetitions, the medians.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr const char* kReference = "_Reference";
constexpr const char* kOurs = "_Ours";

// One side's figures: both clocks, and whether the benchmark's measure is real time.
struct Side {
  double realTime = 0;
  double cpuTime = 0;
  bool realTimeMeasured = false;
  bool fromMedian = false;
};

// The name without its time type ("/real_time", "/process_time/real_time", ...), so that the
// two sides pair up whichever clock each declared.
std::string withoutTimeType(std::string name, const std::string& timeType) {
  if (timeType.empty())
    return name;
  const std::string part = "/" + timeType;
  std::size_t at = name.find(part);
  if (at != std::string::npos)
    name.erase(at, part.size());
  return name;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred)
        continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median)
        continue;
      std::string name = run.run_name.str();
      // Interleaved runs measure their ratio themselves.
      auto ratio = run.counters.find("ratio");
      if (ratio != run.counters.end()) {
        if (median || !interleavedFromMedian_[name])
          interleaved_[name] = ratio->second.value;
        interleavedFromMedian_[name] = interleavedFromMedian_[name] || median;
        continue;
      }
      for (const char* side : {kReference, kOurs}) {
        std::size_t at = name.find(side);
        if (at == std::string::npos)
          continue;
        std::string key = withoutTimeType(
            name.substr(0, at) + name.substr(at + std::char_traits<char>::length(side)),
            run.run_name.time_type);
        Side& figures = (side == kReference ? reference_ : ours_)[key];
        // A median, once there, stands for the repetitions.
        if (figures.fromMedian && !median)
          break;
        figures.realTime = run.GetAdjustedRealTime();
        figures.cpuTime = run.GetAdjustedCPUTime();
        const std::string& timeType = run.run_name.time_type;
        figures.realTimeMeasured = (timeType.find("real_time") != std::string::npos ||
                                    timeType.find("manual_time") != std::string::npos) &&
                                   timeType.find("process_time") == std::string::npos;
        figures.fromMedian = median;
        break;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const auto& [key, reference] : reference_) {
      auto found = ours_.find(key);
      if (found == ours_.end())
        continue;
      const Side& ours = found->second;
      const bool real = reference.realTimeMeasured || ours.realTimeMeasured;
      const double referenceTime = real ? reference.realTime : reference.cpuTime;
      const double ourTime = real ? ours.realTime : ours.cpuTime;
      if (ourTime <= 0.0)
        continue;
      if (!header) {
        std::printf("\nRatios (reference time / our time; above 1 means ours is faster):\n");
        header = true;
      }
      std::printf("ratio %-60s %8.3f  (%s time)\n", key.c_str(), referenceTime / ourTime,
                  real ? "real" : "CPU");
    }
    if (!interleaved_.empty())
      std::printf("\nInterleaved ratios (median reference batch / median batch of ours):\n");
    for (const auto& [name, ratio] : interleaved_)
      std::printf("ratio %-60s %8.3f\n", name.c_str(), ratio);
    std::fflush(stdout);
  }

 private:
  std::map<std::string, Side> reference_;
  std::map<std::string, Side> ours_;
  std::map<std::string, double> interleaved_;
  std::map<std::string, bool> interleavedFromMedian_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
