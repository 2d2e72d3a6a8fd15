// Messages through one plugin pipe: the scripted plugin floods 1 KiB job status responses and
// the launcher's plugin object reads, frames, posts and parses each one up to onResponse.
// Beside it, PluginMessageHandler::handleBytes alone on the same byte stream, and the ratio of
// the two ("pipe_vs_handleBytes": how many times longer a message takes end to end). And the
// labelled counter updates every plugin message makes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

#include <launcher_protocol/Config.hpp>
#include <launcher_protocol/PluginMessageHandler.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <launcher/LauncherMetrics.hpp>
#include <launcher/Plugin.hpp>

#include <testing/AsioChildTestSupport.hpp>

namespace {

using job_launcher::plugins::PluginMessageHandler;
using Clock = std::chrono::steady_clock;

constexpr int kMessagesPerFlood = 20000;

// One job status response of about 1 KiB, as a plugin streams them.
std::string statusResponse() {
  core::json::Object status;
  status["id"] = "job-1";
  status["name"] = "benchmark";
  status["status"] = "Running";
  status["statusMessage"] = std::string(900, 's');
  return job_launcher::plugins::JobStatusResponse(1, {{1, 1}}, status).toJson().write();
}

// Counts responses and wakes the benchmark when a flood has arrived whole.
struct ResponseCounter {
  std::mutex mutex;
  std::condition_variable arrived;
  long count = 0;

  void add() {
    std::lock_guard<std::mutex> lock(mutex);
    if (++count % kMessagesPerFlood == 0)
      arrived.notify_all();
  }
  bool waitFor(long target) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::minutes(2), [&]() { return count >= target; });
  }
};

double handleBytesSeconds(const std::string& stream) {
  PluginMessageHandler handler;
  std::vector<std::string> messages;
  const auto started = Clock::now();
  // In 64 KiB pieces, as the pipe reads deliver them.
  for (std::size_t offset = 0; offset < stream.size(); offset += 65536) {
    messages.clear();
    const std::size_t size = std::min<std::size_t>(65536, stream.size() - offset);
    static_cast<void>(handler.handleBytes(stream.data() + offset, size, &messages));
    benchmark::DoNotOptimize(messages.data());
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_PluginPipeMessages(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("plugin-pipe-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "scratch" / "Bench");
  const std::string response = statusResponse();
  // Each cluster information request makes the plugin write the flood in large writes.
  core::json::Object flood;
  flood["text"] = response;
  flood["repeat"] = kMessagesPerFlood;
  core::json::Object requests;
  core::json::Array actions;
  actions.push_back(core::json::Value(flood));
  requests[std::to_string(job_launcher::plugins::ClusterInfoRequestType)] = actions;
  core::json::Object script;
  script["requests"] = requests;
  std::ofstream(dir / "scratch" / "Bench" / "script.json") << script.write();

  const std::string conf =
      "[server]\naddress=127.0.0.1\nport=5559\nscratch-path=" + (dir / "scratch").string() +
      "\nlogging-dir=" + (dir / "logs").string() +
      "\n[cluster]\nname=Bench\ntype=Bench\nexe=" VX_SCRIPTED_PLUGIN "\n";
  if (job_launcher::initializeMemoryConfig(conf) || job_launcher::config().load()) {
    state.SkipWithError("configuration");
    return;
  }
  auto cluster = std::make_shared<job_launcher::Cluster>();
  cluster->name = "Bench";
  cluster->type = "Bench";
  cluster->exe = VX_SCRIPTED_PLUGIN;

  ResponseCounter counter;
  test_support::IoThreads io(4);
  job_launcher::plugins::PluginCallbacks callbacks;
  callbacks.onResponse = [&counter](const auto&) { counter.add(); };
  auto plugin = std::make_shared<job_launcher::plugins::Plugin>(
      io.context(), cluster, callbacks, 60, 0, 24.0f, PluginMessageHandler::kDefaultMaxMessageSize,
      std::make_shared<job_launcher::metrics::LauncherMetrics>());
  if (plugin->start()) {
    state.SkipWithError("the scripted plugin did not start");
    return;
  }

  std::string stream;
  const std::string frame = PluginMessageHandler::formatMessage(response);
  for (int i = 0; i < kMessagesPerFlood; ++i)
    stream += frame;

  double pipeSeconds = 0;
  double handlerSeconds = 0;
  long target = 0;
  std::uint64_t requestId = 0;
  for (auto _ : state) {
    target += kMessagesPerFlood;
    const auto started = Clock::now();
    plugin->sendRequest(job_launcher::plugins::ClusterInfoRequest(++requestId, "bench", "*"));
    if (!counter.waitFor(target)) {
      state.SkipWithError("the flood did not arrive");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    pipeSeconds += seconds;
    handlerSeconds += handleBytesSeconds(stream);
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerFlood);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  if (handlerSeconds > 0)
    state.counters["pipe_vs_handleBytes"] = pipeSeconds / handlerSeconds;
  state.counters["handleBytes_msgs_per_s"] =
      handlerSeconds > 0
          ? static_cast<double>(state.iterations()) * kMessagesPerFlood / handlerSeconds
          : 0;

  static_cast<void>(plugin->stop());
  plugin.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_PluginPipeMessages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// One labelled counter update (each plugin message makes two), finding its series by label set;
// two clusters, so threads share series as the plugin-manager threads do.
void BM_LabelledCounterUpdates(benchmark::State& state) {
  static job_launcher::metrics::LauncherMetrics metrics;
  job_launcher::metrics::PluginManagerMetrics& counts = metrics.pluginManagerMetrics();
  const std::string cluster = "cluster-" + std::to_string(state.thread_index() % 2);
  for (auto _ : state)
    counts.incrementPluginRequests(cluster, 2);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LabelledCounterUpdates)->Threads(1)->Threads(4);

}  // namespace
