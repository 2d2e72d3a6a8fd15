// Runs a reference and ours in alternating batches within one benchmark, so that both meet the
// same machine at nearly the same moment; the "ratio" counter is the median reference batch
// time over the median batch time of ours (above 1: ours is faster). The benchmark programs'
// main lists every such ratio at the end.

#ifndef VX_BENCHMARKS_INTERLEAVED_HPP
#define VX_BENCHMARKS_INTERLEAVED_HPP

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

namespace vx_bench {

inline double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Reference, typename Ours>
void runInterleaved(benchmark::State& state, int batch, Reference reference, Ours ours) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> referenceTimes;
  std::vector<double> ourTimes;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i)
      reference();
    const auto middle = Clock::now();
    for (int i = 0; i < batch; ++i)
      ours();
    const auto end = Clock::now();
    referenceTimes.push_back(std::chrono::duration<double>(middle - start).count());
    ourTimes.push_back(std::chrono::duration<double>(end - middle).count());
  }
  const double ourMedian = median(ourTimes);
  state.counters["ref_ns"] = median(referenceTimes) / batch * 1e9;
  state.counters["our_ns"] = ourMedian / batch * 1e9;
  state.counters["ratio"] = ourMedian > 0 ? median(referenceTimes) / ourMedian : 0;
}

}  // namespace vx_bench

#endif  // VX_BENCHMARKS_INTERLEAVED_HPP
