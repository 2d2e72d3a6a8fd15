// Requests through the plugin manager: batches of cluster information requests through
// sendRequest to one scripted plugin, and to three at once ("*"), each answered at once, until
// every request has completed. Beside each batch, the same number of bare framed round trips
// through a Plugin object of the same scripted plugin without the manager. The "ratio" counter
// is bare time ÷ manager time per batch, as the ratio main reads it (reference ÷ ours): the
// share of the bare round-trip rate that requests through the manager keep, after its
// registration, deadlines and dispatch. With three plugins a request makes three round trips.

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
#include <launcher/PluginManager.hpp>

#include <testing/AsioChildTestSupport.hpp>

namespace {

using job_launcher::plugins::ClusterInfoRequest;
using job_launcher::plugins::ClusterInfoResponse;
using job_launcher::plugins::PluginMessageHandler;
using Clock = std::chrono::steady_clock;

// Times two paths to the same scripted plugin in turn inside one benchmark loop. Setup writes a
// script and a configuration section per cluster, loads the configuration, then starts the manager
// and one separate plugin object, in that order. Each iteration sends a batch down the bare path,
// waits, sends a batch through the manager and waits again. Callbacks on other threads report back
// only through the two Counter objects, whose running totals the loop compares with targets that
// grow by kBatch.
constexpr int kBatch = 500;

// Counts events and wakes the waiter at a target.
struct Counter {
  std::mutex mutex;
  std::condition_variable reached;
  long count = 0;

  void add() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    // Notifies on every count, since add does not know the target; the waiter's predicate decides
    // whether to go on.
    reached.notify_all();
  }
  // The target is a running total, as count is never reset: 500 after the first batch, 1000 after
  // the second. The predicate is tested before sleeping, so a total reached early returns at once.
  // False means two minutes passed without reaching it.
  bool waitFor(long target) {
    std::unique_lock<std::mutex> lock(mutex);
    return reached.wait_for(lock, std::chrono::minutes(2), [&]() { return count >= target; });
  }
};

// A script answering every cluster information request at once.
std::string answeringScript() {
  core::json::Object answer = ClusterInfoResponse(0, 1, false, {}, {}, {}, {}, {}).toJson();
  // The script is written once, before any request exists, so the answer carries a token here
  // instead of a fixed number.
  answer["requestId"] = std::string("$requestId");
  core::json::Object action;
  action["frame"] = answer;
  core::json::Array actions;
  actions.push_back(core::json::Value(action));
  core::json::Object requests;
  requests[std::to_string(job_launcher::plugins::ClusterInfoRequestType)] = actions;
  core::json::Object script;
  script["requests"] = requests;
  return script.write();
}

void BM_ManagerRequests(benchmark::State& state) {
  const int clusterCount = static_cast<int>(state.range(0));
  // The process id keeps concurrent processes apart, but the runs with one and three clusters
  // share this path within one process.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("plugin-manager-bench-" + std::to_string(::getpid()));
  std::vector<std::string> names;
  for (int i = 0; i < clusterCount; ++i)
    names.push_back("c" + std::to_string(i));
  // Added last so that clusters.back() finds it below; for three clusters the names are c0, c1,
  // c2, bare.
  names.push_back("bare");
  std::string conf =
      "[server]\naddress=127.0.0.1\nport=5559\nscratch-path=" + (dir / "scratch").string() +
      "\nlogging-dir=" + (dir / "logs").string() + "\n";
  std::vector<std::shared_ptr<job_launcher::Cluster>> clusters;
  for (const std::string& name : names) {
    std::filesystem::create_directories(dir / "scratch" / name);
    std::ofstream(dir / "scratch" / name / "script.json") << answeringScript();
    conf += "[cluster]\nname=" + name + "\ntype=Bench\nexe=" VX_SCRIPTED_PLUGIN "\n";
    auto cluster = std::make_shared<job_launcher::Cluster>();
    cluster->name = name;
    cluster->type = "Bench";
    cluster->exe = VX_SCRIPTED_PLUGIN;
    clusters.push_back(cluster);
  }
  core::Error configError = job_launcher::initializeMemoryConfig(conf);
  // Loads only if the text was accepted, so configError holds the first failure.
  if (!configError)
    configError = job_launcher::config().load();
  if (configError) {
    state.SkipWithError(("configuration: " + configError.asString()).c_str());
    return;
  }
  std::shared_ptr<job_launcher::Cluster> bareCluster = clusters.back();
  // Kept from the manager, or a "*" request would also reach this plugin and make four round trips
  // instead of three.
  clusters.pop_back();

  auto metrics = std::make_shared<job_launcher::metrics::LauncherMetrics>();
  auto manager = std::make_shared<job_launcher::plugins::PluginManager>(
      4, clusters, std::int64_t{60} * 1000 * 1000, 60, 0, 24.0f,
      PluginMessageHandler::kDefaultMaxMessageSize,
      job_launcher::plugins::PluginManager::PluginFactory(), metrics, 30, 1, 2);
  if (manager->start()) {
    state.SkipWithError("the manager did not start");
    manager->stop();
    return;
  }

  // Declared before the io threads and the callback that refers to it, so it is destroyed after
  // them.
  Counter bareAnswers;
  test_support::IoThreads io(4);
  job_launcher::plugins::PluginCallbacks callbacks;
  callbacks.onResponse = [&bareAnswers](const auto&) { bareAnswers.add(); };
  // Takes the same 60, 0, 24.0f, message limit and metrics object as the manager, to keep the two
  // sides comparable.
  auto bare = std::make_shared<job_launcher::plugins::Plugin>(
      io.context(), bareCluster, callbacks, 60, 0, 24.0f,
      PluginMessageHandler::kDefaultMaxMessageSize, metrics);
  if (bare->start()) {
    state.SkipWithError("the bare plugin did not start");
    manager->stop();
    return;
  }

  const std::string target = clusterCount == 1 ? "c0" : "*";
  Counter completions;
  std::atomic<int> errors{0};
  // Shared by both sides so that no id repeats: the first bare batch uses 1 to 500, the first
  // manager batch 501 to 1000.
  std::uint64_t requestId = 0;
  long managerTarget = 0;
  long bareTarget = 0;
  double managerSeconds = 0;
  double bareSeconds = 0;
  for (auto _ : state) {
    bareTarget += kBatch;
    auto started = Clock::now();
    // Sends the whole batch without waiting between requests, as the manager's loop does, so both
    // sides measure throughput rather than single latencies.
    for (int i = 0; i < kBatch; ++i)
      bare->sendRequest(ClusterInfoRequest(++requestId, "bench", "*"));
    if (!bareAnswers.waitFor(bareTarget)) {
      state.SkipWithError("the bare answers did not arrive");
      break;
    }
    bareSeconds += std::chrono::duration<double>(Clock::now() - started).count();

    managerTarget += kBatch;
    started = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      // The response callback counts nothing. A request is counted when it ends, through the error
      // or the completion callback, to match the one count per request in managerTarget.
      const core::Error error = manager->sendRequest(
          target, ClusterInfoRequest(++requestId, "bench", "*"),
          [](const std::shared_ptr<ClusterInfoResponse>&) {},
          [&](const auto&) {
            // Raised before completions, so the total is up to date once the waiter wakes. A
            // failed request still counts as ended and shows up only in the "errors" counter.
            ++errors;
            completions.add();
          },
          [&]() { completions.add(); });
      if (error) {
        state.SkipWithError("a request was refused");
        break;
      }
    }
    if (!completions.waitFor(managerTarget)) {
      state.SkipWithError("the requests did not complete");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Only the manager's batch becomes the iteration time; the bare batch goes into bareSeconds
    // alone.
    state.SetIterationTime(seconds);
    managerSeconds += seconds;
  }
  // Items are requests, not round trips: with three clusters one item stands for three.
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (bareSeconds > 0) {
    state.counters["bare_round_trips_per_s"] =
        static_cast<double>(state.iterations()) * kBatch / bareSeconds;
    // If the bare batches took 10 ms and the manager's 25 ms in total, this is 0.4.
    state.counters["ratio"] = managerSeconds > 0 ? bareSeconds / managerSeconds : 0;
  }
  state.counters["errors"] = errors.load();

  static_cast<void>(bare->stop());
  // The loop's breaks lead here too. The request callbacks refer to completions and errors, which
  // are destroyed before the manager because they are declared after it, so it is stopped while
  // they still exist.
  manager->stop();
  bare.reset();
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing out of the benchmark.
  std::filesystem::remove_all(dir, ignored);
}
// Manual time is needed because each iteration also contains the bare batch.
BENCHMARK(BM_ManagerRequests)
    ->Arg(1)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
