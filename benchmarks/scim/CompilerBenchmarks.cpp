// Compiling the filters and paths that requests carry most often.

#include <benchmark/benchmark.h>

#include <scim/crud/expr/FilterCompiler.hpp>
#include <scim/crud/expr/PathCompiler.hpp>

namespace {

using scim::crud::expr::CompileFilter;
using scim::crud::expr::CompilePath;

void BM_CompilePathWithFilter(benchmark::State& state) {
  for (auto _ : state) {
    auto chain = CompilePath("emails[type eq \"work\" and primary eq true].value");
    benchmark::DoNotOptimize(chain);
  }
}
BENCHMARK(BM_CompilePathWithFilter);

// The uniqueness check that every create and replace runs.
void BM_CompileUniquenessFilter(benchmark::State& state) {
  for (auto _ : state) {
    auto root = CompileFilter(
        "(id ne \"2819c223-7f76-453a-919d-413861904646\") and (userName eq \"bjensen\")");
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_CompileUniquenessFilter);

// Cost per byte of a long filter: one pass, one node per token.
void BM_CompileLongFilter(benchmark::State& state) {
  std::string filter = "a pr";
  for (int64_t i = 1; i < state.range(0); ++i)
    filter += " or userName eq \"user" + std::to_string(i) + "\"";
  for (auto _ : state) {
    auto root = CompileFilter(filter);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(filter.size()));
}
BENCHMARK(BM_CompileLongFilter)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
