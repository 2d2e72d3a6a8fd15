// Cost of a message nobody wants, and line throughput into a destination that does nothing.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <shared_core/Logger.hpp>

namespace {

using core::log::LogLevel;
using core::log::LogMessageFormatType;

class NullDestination : public core::log::ILogDestination {
 public:
  NullDestination(const std::string& id, LogLevel level)
      : ILogDestination(id, level, LogMessageFormatType::PRETTY, false) {}
  void refresh(const core::log::RefreshParams&) override {}
  void writeLog(LogLevel, const std::string& message) override {
    benchmark::DoNotOptimize(message.data());
  }
};

// Registered once per process: the logger's maximum level never goes down, so the filtered
// case must run with nothing above INFO registered.
void ensureInfoDestination() {
  static const bool registered = [] {
    core::log::addLogDestination(std::make_shared<NullDestination>("null-info", LogLevel::INFO));
    return true;
  }();
  benchmark::DoNotOptimize(registered);
}

void BM_FilteredDebugMessage(benchmark::State& state) {
  ensureInfoDestination();
  const std::string message = "a debug message nobody wants";
  for (auto _ : state)
    core::log::logDebugMessage(message);
}
BENCHMARK(BM_FilteredDebugMessage)->Threads(1)->Threads(8);

// A literal longer than a short string's inline room, filtered out.
void BM_FilteredDebugLiteral(benchmark::State& state) {
  ensureInfoDestination();
  for (auto _ : state)
    core::log::logDebugMessage("a debug message nobody wants, longer than fifteen characters");
}
BENCHMARK(BM_FilteredDebugLiteral);

void BM_InfoLineThroughput(benchmark::State& state) {
  ensureInfoDestination();
  const core::log::LogMessageProperties properties{{"host", std::string("node1")}, {"count", 3}};
  const core::ErrorLocation location("void Worker::run()", "src/worker/Worker.cpp", 42);
  for (auto _ : state)
    core::log::logInfoMessage("Adding new node", std::string(), properties, location);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLineThroughput)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
