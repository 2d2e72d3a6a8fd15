// Errors travel by copy through results, callbacks and log calls: a copy must cost one
// reference-count change, not a copy of the body.

#include <benchmark/benchmark.h>

#include <shared_core/Error.hpp>
#include <shared_core/Hash.hpp>

namespace {

// The property gives the body more than a code and a message to hold. The benchmarks build this
// error before their loops, so making it is not timed.
core::Error makeError() {
  core::Error error =
      core::systemError(2, "a fairly long description of what failed", ERROR_LOCATION);
  error.addProperty("path", "/var/lib/vexmoor/launcher/jobs/0123456789abcdef.job");
  return error;
}

// The copy dies at the end of each pass, so giving up its share of the body is timed too.
void BM_ErrorCopy(benchmark::State& state) {
  const core::Error error = makeError();
  for (auto _ : state) {
    core::Error copy = error;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ErrorCopy);

// The gap to BM_ErrorCopy is the price of the first change to a copy whose body is still shared.
void BM_ErrorCopyAndChange(benchmark::State& state) {
  const core::Error error = makeError();
  for (auto _ : state) {
    core::Error copy = error;
    copy.addProperty("user", "alice");
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ErrorCopyAndChange);

void BM_ErrorAsString(benchmark::State& state) {
  const core::Error error = makeError();
  for (auto _ : state)
    benchmark::DoNotOptimize(error.asString());
}
BENCHMARK(BM_ErrorAsString);

// The work of a CRC depends on the length of the text, not its content. The fixed cost of the
// returned string weighs more at 64 bytes than at 4096.
void BM_Crc32Hash(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(core::crc32HexHash(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32Hash)->Arg(64)->Arg(4096);

}  // namespace
