// Pod watch objects applied by the job status watcher with 1,000 known jobs and DEBUG off: a
// chunked pod watch from the fake API server delivering 1,000 ADDED and then 1,000 MODIFIED
// pods (one per job) through the real client to the watcher, beside the raw watchPods handler
// receiving the same stream (the client's own floor). Objects per second and process CPU; the
// ratio of the two CPU times is printed at the end.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Latch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
#include <kubernetes_plugin/KubernetesJobRepository.hpp>
#include <kubernetes_plugin/KubernetesJobStatusWatcher.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <testing/AsioChildTestSupport.hpp>
#include <testing/FakeKubeApi.hpp>

namespace {

using job_launcher::impls::Job;
using job_launcher::impls::JobPtr;
using job_launcher::impls::JobStatusNotifier;
using job_launcher::impls::kubernetes::KubernetesApi;
using job_launcher::impls::kubernetes::KubernetesJobRepository;
using job_launcher::impls::kubernetes::KubernetesJobStatusWatcher;

constexpr int kJobs = 1000;
constexpr int kWatchObjects = 2 * kJobs;
constexpr const char* kPodsPath = "/api/v1/namespaces/default/pods";

test_support::FakeKubeApi& fake() {
  static test_support::FakeKubeApi server(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS);
  return server;
}

std::string podTime(int second) {
  char text[32];
  std::snprintf(text, sizeof(text), "2030-01-01T%02d:%02d:%02dZ", second / 3600, second / 60 % 60,
                second % 60);
  return text;
}

// Pod i of job i, ADDED as Pending, then MODIFIED as Running, in chunks of about 64 KiB.
const std::vector<std::string>& watchPieces() {
  static const std::vector<std::string> pieces = [] {
    std::string body;
    int version = 0;
    for (const char* type : {"ADDED", "MODIFIED"}) {
      const bool running = std::string(type) == "MODIFIED";
      for (int i = 0; i < kJobs; ++i) {
        body += std::string(R"({"type":")") + type +
                R"(","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"pod-)" +
                std::to_string(i) + R"(","namespace":"default","labels":{"job-name":"job-)" +
                std::to_string(i) + R"("},"resourceVersion":")" + std::to_string(++version) +
                R"("},"spec":{"containers":[{"name":"vx-launcher-container","image":"busybox"}]},)"
                R"("status":{"phase":")" +
                (running ? "Running" : "Pending") +
                R"(","hostIP":"10.0.0.1","conditions":[{"type":"Ready","status":"True",)"
                R"("lastTransitionTime":")" +
                podTime(running ? 2 : 1) + R"(","message":"","reason":""}]}}})" + "\n";
      }
    }
    std::vector<std::string> result;
    for (std::size_t at = 0; at < body.size(); at += 65536)
      result.push_back(body.substr(at, 65536));
    return result;
  }();
  return pieces;
}

std::shared_ptr<KubernetesApi> apiOnFake(test_support::IoThreads& io, benchmark::State& state) {
  auto api = std::make_shared<KubernetesApi>(io.context(), fake().url("http"), "test-token", "",
                                             "default", true, "", 500, 5);
  if (api->init()) {
    state.SkipWithError("init failed");
    return nullptr;
  }
  return api;
}

// The end of a stream arms a reconnection timer; here the benchmark decides when it fires.
class Gate : public core::ITimer {
 public:
  explicit Gate(boost::asio::io_context& io) : io_(io) {}
  void cancel() override {}
  void expiresFromNow(const boost::posix_time::time_duration&) override {}
  void asyncWait(const Handler& handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    pending_ = handler;
    armed_.notify_all();
  }
  void waitArmed() {
    std::unique_lock<std::mutex> guard(mutex_);
    armed_.wait(guard, [this] { return static_cast<bool>(pending_); });
  }
  void fire() {
    Handler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      std::swap(handler, pending_);
    }
    boost::asio::post(io_, [handler] { handler(boost::system::error_code()); });
  }
  void drop() {
    std::lock_guard<std::mutex> guard(mutex_);
    pending_ = nullptr;
  }

 private:
  boost::asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable armed_;
  Handler pending_;
};

using vx_bench::Latch;

void BM_PodWatch_Reference(benchmark::State& state) {
  test_support::IoThreads io(4);
  std::shared_ptr<KubernetesApi> api = apiOnFake(io, state);
  if (!api)
    return;
  std::atomic<std::int64_t> objects{0};
  for (auto _ : state) {
    fake().streamNext(kPodsPath, watchPieces());
    Latch latch;
    auto handle = api->watchPods(
        std::nullopt, std::nullopt, true, [&](const core::json::Object&) { ++objects; },
        [&](const core::Error&) { latch.done(); });
    latch.wait();
  }
  if (objects != kWatchObjects * state.iterations())
    state.SkipWithError("objects were lost");
  state.SetItemsProcessed(objects);
}

void BM_PodWatch_Ours(benchmark::State& state) {
  test_support::IoThreads io(4);
  std::shared_ptr<KubernetesApi> api = apiOnFake(io, state);
  if (!api)
    return;
  auto repository = std::make_shared<KubernetesJobRepository>();
  for (int i = 0; i < kJobs; ++i) {
    JobPtr job = std::make_shared<Job>();
    job->id = "job-" + std::to_string(i);
    job->user = "alice";
    job->status = "Pending";
    repository->addJob(job);
  }
  auto notifier = std::make_shared<JobStatusNotifier>();
  auto gate = std::make_shared<Gate>(io.context());
  auto watcher = std::make_shared<KubernetesJobStatusWatcher>(
      repository, api, notifier, 180,
      KubernetesJobStatusWatcher::Settings{"", [gate](boost::asio::io_context&) { return gate; }});
  bool first = true;
  for (auto _ : state) {
    fake().streamNext(kPodsPath, watchPieces());
    if (first) {
      if (watcher->initialize()) {
        state.SkipWithError("the watcher did not start");
        break;
      }
      first = false;
    } else {
      gate->fire();
    }
    // The stream's end, after its last object was applied, arms the reconnection.
    gate->waitArmed();
  }
  gate->drop();
  JobPtr last = repository->getJob("job-" + std::to_string(kJobs - 1), "*");
  {
    auto lock = last->acquireLock();
    if (last->status != "Running")
      state.SkipWithError("the pods were not applied");
  }
  watcher.reset();
  state.SetItemsProcessed(kWatchObjects * state.iterations());
}

void watchArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_PodWatch_Reference)->Apply(watchArguments);
BENCHMARK(BM_PodWatch_Ours)->Apply(watchArguments);

}  // namespace
