// The Kubernetes client core against the fake API server answering after 20 ms: 1, 5 and 50
// concurrent GETs through the API's clients with the request queue bounded at 5 and unbounded,
// beside the same GETs made directly with the core HTTP client in the same run; and the
// latency histogram observed from 8 threads.
//
// Paged reads of 1,000 and 10,000 pods (pages of 500) through listPodsSync, beside fetching the
// same pages with the core HTTP client alone (the continue token found by a text search), so
// the difference is the paging and JSON cost: process CPU time (the fake is another process)
// and the peak RSS of each run. And the CPU time of one small request with the log at INFO and
// at DEBUG.
//
// A pod watch delivering 1,000 ADDED and then 1,000 MODIFIED objects from the fake, beside
// reading the same chunked stream with the core HTTP client alone (newlines counted): objects
// per second and process CPU per object. And 100 exec operations one after another: the time
// of one and the peak thread count (each websocket has its own thread and clean-up thread).

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <benchmark/benchmark.h>

#include "Latch.hpp"

#include <boost/make_shared.hpp>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/TcpIpAsyncClient.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
#include <kubernetes_client/WebsocketClient.hpp>
#include <testing/AsioChildTestSupport.hpp>
#include <testing/FakeKubeApi.hpp>

namespace {

using job_launcher::impls::kubernetes::AsyncClientPtr;
using job_launcher::impls::kubernetes::KubernetesApi;

constexpr const char* kUri = "/api/v1/namespaces/default/pods";

test_support::FakeKubeApi& fake() {
  static test_support::FakeKubeApi server(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS);
  return server;
}

using vx_bench::Latch;

void runGets(benchmark::State& state, const std::function<AsyncClientPtr()>& makeClient) {
  const int concurrent = static_cast<int>(state.range(0));
  std::atomic<int> failures{0};
  for (auto _ : state) {
    Latch latch(concurrent);
    for (int i = 0; i < concurrent; ++i) {
      AsyncClientPtr client = makeClient();
      client->request().setMethod("GET");
      client->request().setUri(kUri);
      client->execute(
          [&](const core::http::Response& response) {
            if (response.statusCode() != 200)
              ++failures;
            latch.done();
          },
          [&](const core::Error&) {
            ++failures;
            latch.done();
          });
    }
    latch.wait();
  }
  if (failures > 0)
    state.SkipWithError("a GET failed");
  state.SetItemsProcessed(state.iterations() * concurrent);
}

void BM_ConcurrentGets_Reference(benchmark::State& state) {
  fake().delay(20);
  test_support::IoThreads io(4);
  const std::string port = std::to_string(fake().port("http"));
  runGets(state, [&] {
    AsyncClientPtr client = boost::make_shared<core::http::TcpIpAsyncClient>(
        io.context(), "127.0.0.1", port, boost::posix_time::pos_infin);
    client->request().setHeader("Authorization", "Bearer test-token");
    return client;
  });
}

void BM_ConcurrentGets_Ours(benchmark::State& state) {
  fake().delay(20);
  test_support::IoThreads io(4);
  auto api =
      std::make_shared<KubernetesApi>(io.context(), fake().url("http"), "test-token", "", "default",
                                      true, "", 500, static_cast<int>(state.range(1)));
  if (api->init()) {
    state.SkipWithError("init failed");
    return;
  }
  runGets(state, [&] { return api->newKubernetesClient(false); });
}

// Arguments: concurrent GETs, the queue's bound (the reference ignores it).
void getArguments(benchmark::internal::Benchmark* benchmark) {
  for (int concurrent : {1, 5, 50})
    for (int bound : {5, 0})
      benchmark->Args({concurrent, bound});
  benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ConcurrentGets_Reference)->Apply(getArguments);
BENCHMARK(BM_ConcurrentGets_Ours)->Apply(getArguments);

void BM_ObserveLatency(benchmark::State& state) {
  static boost::asio::io_context io;
  static auto api =
      std::make_shared<KubernetesApi>(io, "https://k", "t", "", "ns", true, "", 500, 5);
  double seconds = 0.001 * (state.thread_index() + 1);
  for (auto _ : state)
    api->observeLatency(seconds);
  if (state.thread_index() == 0)
    benchmark::DoNotOptimize(api->takeLatencySnapshot());
}
BENCHMARK(BM_ObserveLatency)->Threads(1)->Threads(8);

// ---- paged reads
// ---------------------------------------------------------------------------------

// The namespace holding `count` pods, seeded once.
std::string podNamespace(int count) {
  static std::mutex mutex;
  static std::set<int> seeded;
  const std::string ns = "pods" + std::to_string(count);
  std::lock_guard<std::mutex> guard(mutex);
  if (seeded.insert(count).second) {
    for (int i = 0; i < count; ++i) {
      fake().seed(
          "pods",
          R"({"metadata":{"name":"pod-)" + std::to_string(i) +
              R"(","labels":{"job-name":"bench","app":"x"}},"spec":{"containers":[)"
              R"({"name":"vx-launcher-container","image":"busybox","command":["sleep","1"]}]},)"
              R"("status":{"phase":"Running","podIP":"10.0.0.1"}})",
          ns);
    }
  }
  return ns;
}

// Peak RSS since the last reset, in MiB (Linux: writing 5 to clear_refs resets VmHWM).
void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// An API in `ns` of the fake over plain HTTP; null (the run skipped) when it cannot start.
std::shared_ptr<KubernetesApi> apiOnFake(test_support::IoThreads& io, const std::string& ns,
                                         benchmark::State& state) {
  auto api = std::make_shared<KubernetesApi>(io.context(), fake().url("http"), "test-token", "", ns,
                                             true, "", 500, 5);
  if (api->init()) {
    state.SkipWithError("init failed");
    return nullptr;
  }
  return api;
}

void BM_ListPods_Reference(benchmark::State& state) {
  fake().delay(0);
  const std::string ns = podNamespace(static_cast<int>(state.range(0)));
  const std::string port = std::to_string(fake().port("http"));
  test_support::IoThreads io(4);
  resetPeakRss();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string token;
    do {
      std::string uri = "/api/v1/namespaces/" + ns + "/pods?limit=500";
      if (!token.empty())
        uri += "&continue=" + token;
      AsyncClientPtr client = boost::make_shared<core::http::TcpIpAsyncClient>(
          io.context(), "127.0.0.1", port, boost::posix_time::pos_infin);
      client->request().setHeader("Authorization", "Bearer test-token");
      client->request().setMethod("GET");
      client->request().setUri(uri);
      Latch latch(1);
      std::string body;
      client->execute(
          [&](const core::http::Response& response) {
            body = response.body();
            latch.done();
          },
          [&](const core::Error&) { latch.done(); });
      latch.wait();
      bytes += body.size();
      const std::string key = R"("continue": ")";
      const std::size_t at = body.find(key);
      token = at == std::string::npos
                  ? std::string()
                  : body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
    } while (!token.empty());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

void BM_ListPods_Ours(benchmark::State& state) {
  fake().delay(0);
  const std::string ns = podNamespace(static_cast<int>(state.range(0)));
  test_support::IoThreads io(4);
  std::shared_ptr<KubernetesApi> api = apiOnFake(io, ns, state);
  if (!api)
    return;
  resetPeakRss();
  std::size_t items = 0;
  bool failed = false;
  for (auto _ : state) {
    api->listPodsSync([&](const core::json::Array& pods) { items += pods.getSize(); },
                      [&](const core::Error&) { failed = true; });
  }
  if (failed || items != static_cast<std::size_t>(state.range(0) * state.iterations()))
    state.SkipWithError("the read failed or lost pods");
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

// The same read in its asynchronous form, on the API's I/O threads.
void BM_ListPodsAsync_Ours(benchmark::State& state) {
  fake().delay(0);
  const std::string ns = podNamespace(static_cast<int>(state.range(0)));
  test_support::IoThreads io(4);
  std::shared_ptr<KubernetesApi> api = apiOnFake(io, ns, state);
  if (!api)
    return;
  std::atomic<std::size_t> items{0};
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    Latch latch(1);
    api->listPods(
        [&](const core::json::Array& pods) {
          items += pods.getSize();
          latch.done();
        },
        [&](const core::Error&) {
          failed = true;
          latch.done();
        });
    latch.wait();
  }
  if (failed || items != static_cast<std::size_t>(state.range(0) * state.iterations()))
    state.SkipWithError("the read failed or lost pods");
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
}

void listArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1000)->Arg(10000)->MeasureProcessCPUTime()->UseRealTime()->Unit(
      benchmark::kMillisecond);
}
BENCHMARK(BM_ListPods_Reference)->Apply(listArguments);
BENCHMARK(BM_ListPods_Ours)->Apply(listArguments);
BENCHMARK(BM_ListPodsAsync_Ours)->Apply(listArguments);

// Takes every line at DEBUG and drops it, as a log file would cost minus the disk.
class DiscardingDestination : public core::log::ILogDestination {
 public:
  DiscardingDestination()
      : ILogDestination("benchmark-discard", core::log::LogLevel::DEBUG,
                        core::log::LogMessageFormatType::PRETTY, false) {}
  void refresh(const core::log::RefreshParams&) override {}
  void writeLog(core::log::LogLevel, const std::string& message) override {
    benchmark::DoNotOptimize(message.size());
  }
};

// One DELETE answered 404 (the smallest complete request), at INFO (0) or at DEBUG (1).
void BM_RequestCpu(benchmark::State& state) {
  fake().delay(0);
  std::shared_ptr<DiscardingDestination> debug;
  if (state.range(0) == 1) {
    debug = std::make_shared<DiscardingDestination>();
    core::log::addLogDestination(debug);
  }
  test_support::IoThreads io(4);
  std::shared_ptr<KubernetesApi> api = apiOnFake(io, "default", state);
  if (!api)
    return;
  bool failed = false;
  for (auto _ : state)
    api->deleteServiceSync(
        "none", [] {}, [&](const core::Error&) { failed = true; });
  if (failed)
    state.SkipWithError("a request failed");
  api.reset();
  if (debug)
    core::log::removeLogDestination(debug->getId());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestCpu)
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- streams and exec ------------------------------------------------------------------------

// 1,000 pods ADDED, then each MODIFIED, as the server writes a watch: one JSON line each, in
// chunks of about 64 KiB.
const std::vector<std::string>& watchPieces() {
  static const std::vector<std::string> pieces = [] {
    std::string body;
    for (const char* type : {"ADDED", "MODIFIED"}) {
      for (int i = 0; i < 1000; ++i) {
        body += std::string(R"({"type":")") + type +
                R"(","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"pod-)" +
                std::to_string(i) +
                R"(","namespace":"default","labels":{"job-name":"job"},"resourceVersion":")" +
                std::to_string(i + 1) +
                R"("},"spec":{"containers":[{"name":"vx-launcher-container","image":"busybox"}]},)"
                R"("status":{"phase":"Running","podIP":"10.0.0.1"}}})"
                "\n";
      }
    }
    std::vector<std::string> result;
    for (std::size_t at = 0; at < body.size(); at += 65536)
      result.push_back(body.substr(at, 65536));
    return result;
  }();
  return pieces;
}

constexpr int kWatchObjects = 2000;
constexpr const char* kPodsPath = "/api/v1/namespaces/default/pods";

void BM_WatchPods_Reference(benchmark::State& state) {
  fake().delay(0);
  const std::string port = std::to_string(fake().port("http"));
  test_support::IoThreads io(4);
  std::int64_t objects = 0;
  for (auto _ : state) {
    fake().streamNext(kPodsPath, watchPieces());
    AsyncClientPtr client = boost::make_shared<core::http::TcpIpAsyncClient>(
        io.context(), "127.0.0.1", port, boost::posix_time::pos_infin);
    client->request().setHeader("Authorization", "Bearer test-token");
    client->request().setMethod("GET");
    client->request().setUri(std::string(kPodsPath) + "?watch=true");
    Latch latch(1);
    std::int64_t lines = 0;
    client->execute([&](const core::http::Response&) { latch.done(); },
                    [&](const core::Error&) { latch.done(); },
                    [&](const core::http::Response&, const std::string& chunk) {
                      if (chunk.empty())
                        latch.done();
                      lines += std::count(chunk.begin(), chunk.end(), '\n');
                      return true;
                    });
    latch.wait();
    objects += lines;
  }
  if (objects != kWatchObjects * state.iterations())
    state.SkipWithError("lines were lost");
  state.SetItemsProcessed(objects);
}

void BM_WatchPods_Ours(benchmark::State& state) {
  fake().delay(0);
  test_support::IoThreads io(4);
  std::shared_ptr<KubernetesApi> api = apiOnFake(io, "default", state);
  if (!api)
    return;
  std::atomic<std::int64_t> objects{0};
  for (auto _ : state) {
    fake().streamNext(kPodsPath, watchPieces());
    Latch latch(1);
    auto handle = api->watchPods(
        std::nullopt, std::nullopt, false, [&](const core::json::Object&) { ++objects; },
        [&](const core::Error&) { latch.done(); });
    latch.wait();
  }
  if (objects != kWatchObjects * state.iterations())
    state.SkipWithError("objects were lost");
  state.SetItemsProcessed(objects);
}

void watchArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_WatchPods_Reference)->Apply(watchArguments);
BENCHMARK(BM_WatchPods_Ours)->Apply(watchArguments);

// 100 execs one after another; each waits for its completion before the next starts.
void BM_Exec100(benchmark::State& state) {
  fake().delay(0);
  fake().seed("pods",
              R"({"metadata":{"name":"exec-target"},"spec":{"containers":[{"name":"c"}]}})");
  test_support::IoThreads io(4);
  std::shared_ptr<KubernetesApi> api = apiOnFake(io, "default", state);
  if (!api)
    return;
  int peakThreads = test_support::threadCount();
  bool failed = false;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      Latch latch(1);
      api->execPod(
          "exec-target", "c", "kill -SIGCONT -1", [&] { latch.done(); },
          [&](const core::Error&) {
            failed = true;
            latch.done();
          });
      latch.wait();
      peakThreads = std::max(peakThreads, test_support::threadCount());
    }
  }
  if (failed)
    state.SkipWithError("an exec failed");
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["peak_threads"] = peakThreads;
}
BENCHMARK(BM_Exec100)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
