// CRC-32 fingerprints against zlib's crc32 on the same bytes (the hexadecimal text is part of
// ours; it is a few nanoseconds).

#include <string>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <shared_core/Hash.hpp>

#include "Interleaved.hpp"

namespace {

// Times zlib's crc32 and core::crc32HexHash over the same string of 'x' characters, at 4,096 and
// 65,536 bytes, first each in a loop of its own and then as two lambdas handed to runInterleaved.
// The strings are built before any timing starts, so allocating and filling them stays out of the
// figures.
void BM_Crc32_Reference(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // The inner call with Z_NULL yields zlib's initial value, which the outer call then updates
    // with the text.
    benchmark::DoNotOptimize(crc32(crc32(0L, Z_NULL, 0),
                                   reinterpret_cast<const Bytef*>(text.data()),
                                   static_cast<uInt>(text.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32_Reference)->Arg(4096)->Arg(64 * 1024);

void BM_Crc32_Ours(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(core::crc32HexHash(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32_Ours)->Arg(4096)->Arg(64 * 1024);

void BM_Crc32Interleaved(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  // One call on 65,536 bytes handles sixteen times the data of one on 4,096, hence 10 instead of
  // 100.
  vx_bench::runInterleaved(
      state, state.range(0) <= 4096 ? 100 : 10,
      [&] {
        benchmark::DoNotOptimize(crc32(crc32(0L, Z_NULL, 0),
                                       reinterpret_cast<const Bytef*>(text.data()),
                                       static_cast<uInt>(text.size())));
      },
      [&] { benchmark::DoNotOptimize(core::crc32HexHash(text)); });
}
BENCHMARK(BM_Crc32Interleaved)->Arg(4096)->Arg(64 * 1024);

}  // namespace
