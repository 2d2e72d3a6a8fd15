// Request/response round trips through real pipes with the test plugin program: the cost of
// reading, dispatching, answering and writing one small message.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <testing/PluginProcess.hpp>

namespace {

void BM_RoundTrip(benchmark::State& state) {
  test_support::PluginProcess plugin(VX_TEST_PLUGIN, {"0", "2", "0"});
  if (!plugin.isRunning()) {
    state.SkipWithError("test plugin did not start");
    return;
  }
  const std::string request = R"({"messageType":9,"requestId":1})";
  for (auto _ : state) {
    if (!plugin.writeFrame(request) || !plugin.readFrame(std::chrono::seconds(10))) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  plugin.terminate();
  plugin.waitForExit(std::chrono::seconds(10));
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

}  // namespace
