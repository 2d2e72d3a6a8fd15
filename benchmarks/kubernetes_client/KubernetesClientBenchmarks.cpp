// The Kubernetes client core against the fake API server answering after 20 ms: 1, 5 and 50
// concurrent GETs through the API's clients with the request queue bounded at 5 and unbounded,
// beside the same GETs made directly with the core HTTP client in the same run; and the
// latency histogram observed from 8 threads.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/TcpIpAsyncClient.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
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

// Counts answers down to zero.
struct Latch {
  explicit Latch(int count) : remaining(count) {}
  void done() {
    std::lock_guard<std::mutex> guard(mutex);
    if (--remaining == 0)
      condition.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return remaining == 0; });
  }
  std::mutex mutex;
  std::condition_variable condition;
  int remaining;
};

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

}  // namespace
