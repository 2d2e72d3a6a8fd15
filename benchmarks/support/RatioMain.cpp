// The main of every benchmark program: runs the benchmarks as the library's own main does, then
// prints, for each benchmark whose name ends in "_Reference" and its partner ending in "_Ours"
// (the same arguments after the name), the ratio reference CPU time ÷ our CPU time, and the
// "ratio" counter of every benchmark that alternates both itself (support/Interleaved.hpp).

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr const char* kReference = "_Reference";
constexpr const char* kOurs = "_Ours";

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration)
        continue;
      std::string name = run.benchmark_name();
      // Interleaved runs measure their ratio themselves.
      auto ratio = run.counters.find("ratio");
      if (ratio != run.counters.end()) {
        interleaved_[name] = ratio->second.value;
        continue;
      }
      for (const char* side : {kReference, kOurs}) {
        std::size_t at = name.find(side);
        if (at == std::string::npos)
          continue;
        std::string key =
            name.substr(0, at) + name.substr(at + std::char_traits<char>::length(side));
        (side == kReference ? reference_ : ours_)[key] = run.GetAdjustedCPUTime();
        break;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const auto& [key, referenceTime] : reference_) {
      auto ours = ours_.find(key);
      if (ours == ours_.end() || ours->second <= 0.0)
        continue;
      if (!header) {
        std::printf("\nRatios (reference time / our time; above 1 means ours is faster):\n");
        header = true;
      }
      std::printf("ratio %-60s %8.3f\n", key.c_str(), referenceTime / ours->second);
    }
    if (!interleaved_.empty())
      std::printf("\nInterleaved ratios (median reference batch / median batch of ours):\n");
    for (const auto& [name, ratio] : interleaved_)
      std::printf("ratio %-60s %8.3f\n", name.c_str(), ratio);
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> reference_;
  std::map<std::string, double> ours_;
  std::map<std::string, double> interleaved_;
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
