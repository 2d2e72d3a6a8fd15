// A 100 MiB pod log from the fake API server, in 64 KiB pieces, followed through the real
// client: by the output stream (its time stamps read and stripped, each chunk numbered and
// handed to the SDK's callback as mixed output) beside the bare watchPodLogs follow of the same
// log with the same time stamps, in alternating runs ("ratio": the bare follow's time over the
// stream's). And the cost of one reconnection at 90 MiB: the server ends the first follow there
// and the next one sends the log again from the second of the last line delivered, of which the
// stream passes on only what lies beyond it ("reconnection_ms": the extra time over a follow
// without it).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Latch.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
#include <kubernetes_plugin/KubernetesOutputStream.hpp>
#include <plugin_sdk/Job.hpp>
#include <testing/AsioChildTestSupport.hpp>
#include <testing/FakeKubeApi.hpp>

#include "Interleaved.hpp"

namespace {

using job_launcher::impls::Job;
using job_launcher::impls::JobLock;
using job_launcher::impls::JobPtr;
using job_launcher::impls::kubernetes::IKubernetesApi;
using job_launcher::impls::kubernetes::KubernetesApi;
using job_launcher::impls::kubernetes::KubernetesOutputStream;

constexpr std::size_t kLogBytes = std::size_t{100} << 20;
constexpr long long kReconnectAt = 90LL << 20;
constexpr int kPiece = 64 << 10;
constexpr char kPod[] = "log-pod";
constexpr char kContainer[] = "vx-launcher-container";

// A line every 80 bytes of each 1 MiB piece, the first at its start.
std::uint64_t logLines() {
  return (kLogBytes >> 20) * (((std::size_t{1} << 20) + 79) / 80);
}

// The fake with the pod and its whole, ended log; made once for the program.
test_support::FakeKubeApi& logFake() {
  static test_support::FakeKubeApi* const server = [] {
    auto* fake = new test_support::FakeKubeApi(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS);
    fake->seed("pods", std::string(R"({"metadata":{"name":")") + kPod +
                           R"(","labels":{"job-name":"log-job"}},"spec":{"containers":[)"
                           R"({"name":"vx-launcher-container","image":"busybox"}]}})");
    std::string line(1 << 20, 'x');
    for (std::size_t i = 0; i < line.size(); i += 80)
      line[i] = '\n';
    for (std::size_t done = 0; done < kLogBytes; done += line.size())
      fake->appendLog(kPod, kContainer, line);
    fake->endLog(kPod, kContainer);
    return fake;
  }();
  return *server;
}

using vx_bench::Latch;

struct Follower {
  explicit Follower(benchmark::State& state) {
    api = std::make_shared<KubernetesApi>(io.context(), logFake().url("http"), "test-token", "",
                                          "default", true, "", 500, 5);
    if (api->init())
      state.SkipWithError("init failed");
  }
  ~Follower() { api.reset(); }

  // The follows of the next runs: pieces of 64 KiB, the first of them ended after `closeAfter`
  // bytes when given.
  void plan(std::vector<long long> closeAfter) {
    logFake().logFollows(kPod, kContainer, kPiece, kPiece, closeAfter);
  }

  // The log as the stream asks for it, with the node's time stamps: its number of lines.
  std::uint64_t bareFollow() {
    plan({});
    std::atomic<std::uint64_t> lines{0};
    Latch latch;
    IKubernetesApi::PodLogOptions options;
    options.timestamps = true;
    auto handle = api->watchPodLogs(
        kPod, kContainer, 180, options,
        [&](const std::string& chunk) {
          lines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        },
        [&](const core::Error&) { latch.done(); });
    latch.wait();
    return lines;
  }

  // The stream of a job that finishes once the stream has passed on `finishAfter` bytes.
  std::uint64_t streamFollow(std::vector<long long> closeAfter, std::uint64_t finishAfter) {
    plan(std::move(closeAfter));
    JobPtr job = std::make_shared<Job>();
    job->id = "log-job";
    job->status = "Running";
    std::uint64_t bytes = 0;
    Latch latch;
    auto seconds = std::make_shared<std::atomic<int>>(0);
    // Each reading a minute later: no follow counts as ending too quickly.
    KubernetesOutputStream::Settings settings{
        [seconds] {
          return boost::posix_time::ptime(boost::gregorian::date(2030, 1, 1)) +
                 boost::posix_time::seconds(seconds->fetch_add(60));
        },
        {}};
    auto stream = std::make_shared<KubernetesOutputStream>(
        "log-job", api, 180, false, job,
        [&](core::json::Object& chunk, bool complete) {
          if (complete) {
            latch.done();
            return;
          }
          bytes += chunk["output"].getString().size();
          if (bytes > finishAfter) {
            JobLock lock = job->acquireLock();
            job->status = "Finished";
          }
        },
        [&] { latch.done(); }, std::move(settings));
    // A stream that did not start would never end the wait.
    if (core::Error error = stream->init())
      throw std::runtime_error("the output stream did not start: " + error.asString());
    latch.wait();
    return bytes;
  }

  test_support::IoThreads io{4};
  std::shared_ptr<KubernetesApi> api;
};

void BM_FollowedLog(benchmark::State& state) {
  Follower follower(state);
  bool lost = false;
  vx_bench::runInterleaved(
      state, 1, [&] { lost |= follower.bareFollow() != logLines(); },
      [&] { lost |= follower.streamFollow({}, 0) != kLogBytes; });
  if (lost)
    state.SkipWithError("bytes were lost");
  state.counters["stream_MiB_per_s"] =
      state.counters["our_ns"] > 0 ? (kLogBytes >> 20) / (state.counters["our_ns"] * 1e-9) : 0;
  state.counters["bare_MiB_per_s"] =
      state.counters["ref_ns"] > 0 ? (kLogBytes >> 20) / (state.counters["ref_ns"] * 1e-9) : 0;
}

void BM_ReconnectionAt90MiB(benchmark::State& state) {
  Follower follower(state);
  bool lost = false;
  vx_bench::runInterleaved(
      state, 1, [&] { lost |= follower.streamFollow({}, 0) != kLogBytes; },
      [&] { lost |= follower.streamFollow({kReconnectAt}, kReconnectAt) != kLogBytes; });
  if (lost)
    state.SkipWithError("bytes were lost or repeated");
  state.counters["reconnection_ms"] = (state.counters["our_ns"] - state.counters["ref_ns"]) * 1e-6;
}

void followArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
}
BENCHMARK(BM_FollowedLog)->Apply(followArguments);
BENCHMARK(BM_ReconnectionAt90MiB)->Apply(followArguments);

}  // namespace
