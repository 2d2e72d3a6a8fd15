// Start-up of the Kubernetes plugin against a cluster holding 1,000 of its Jobs, each with a pod
// and a Service (the fake API server): the Api's init (the listings, the adoption of every job,
// the watches opened) beside the three listings alone through the same client, and the start-up
// time, resident and peak resident memory of the release program until it answers its
// bootstrap request. One run each: a start-up happens once.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/Base64.hpp>
#include <plugin_sdk/FrameworkCommunicator.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
#include <kubernetes_plugin/Api.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/FakeKubeApi.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/TestSupport.hpp>

#include "PluginArguments.hpp"

namespace {

using namespace job_launcher::impls;
using namespace job_launcher::impls::kubernetes;

// Sets both how many Jobs the cluster is seeded with and what the reference expects back, so
// changing it keeps the check on the listed total in step.
constexpr int kJobs = 1000;

// Stands in for the plugin's link to the launcher: it drops the handler and every response, and
// starts with success. Api::init can then run in this process with no launcher at the other end,
// and no response writing enters its time.
class NullCommunicator : public IFrameworkCommunicator {
 public:
  void registerRequestHandler(RequestHandler) override {}
  void sendResponse(const job_launcher::plugins::PluginResponse&) override {}
  core::Error start() override { return core::Success(); }
  void stop() override {}
  void join() override {}
};

// The fake with the jobs, seeded once for all benchmarks.
class Cluster {
 public:
  // The function-local static seeds the fake on the first call and is reused afterwards. Each
  // benchmark calls this before its timing loop, so seeding is never part of a measurement.
  static Cluster& instance() {
    static Cluster cluster;
    return cluster;
  }
  test_support::FakeKubeApi& fake() { return fake_; }
  const std::string& authority() const { return authority_; }
  std::string dir() const { return dir_.str(); }

  // Makes a new client on the caller's io_context at each call, so benchmarks share the fake's
  // objects but no client state.
  std::shared_ptr<KubernetesApi> client(boost::asio::io_context& io) {
    return std::make_shared<KubernetesApi>(io, fake_.url("https"), "test-token", "", "default",
                                           true, authority_, 500, 5);
  }

 private:
  // The body needs fake_ already running, for its CA file and for seeding. An exception here
  // leaves the static in instance() unbuilt, and the next call tries again.
  Cluster() : fake_(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS) {
    // Encoding bytes in memory cannot fail.
    (void)core::base64::encode(testing_support::readFile(fake_.caFile()), &authority_);
    for (int i = 0; i < kJobs; ++i) {
      const std::string name = "bench-job-" + std::to_string(i);
      auto job = std::make_shared<Job>();
      job->id = name;
      job->name = name;
      job->user = "vx-alice";
      job->command = "sleep 600";
      job->container = Container();
      job->container->image = "busybox";
      job->exposedPorts = {ExposedPort{8787, std::nullopt, "TCP"}};
      job->pluginData[kKubernetesUidAttribute] = "uid-" + name;
      core::json::Object object;
      if (core::Error error = jobToKubernetesJobObject(job, false, &object))
        throw std::runtime_error("could not build the seeded Job: " + error.asString());
      // The Job's name must equal the pod's "job-name" label below, which ties the two together:
      // for i = 7 the Job is "bench-job-7" and its pod "bench-job-7-pod", labelled "bench-job-7".
      object["metadata"].getObject().insert("name", name);
      fake_.seed("jobs", object.write());
      fake_.seed("pods",
                 R"({"metadata":{"name":")" + name + R"(-pod","labels":{"job-name":")" + name +
                     R"("}},"spec":{"containers":[{"name":"vx-launcher-container"}]},)"
                     R"("status":{"phase":"Running","hostIP":"127.0.0.1","containerStatuses":)"
                     R"([{"name":"vx-launcher-container","state":{"running":{"startedAt":)"
                     R"("2030-01-01T00:00:00Z"}}}]}})");
      core::json::Object service;
      jobToKubernetesServiceObject(job, &service);
      fake_.seed("services", service.write());
    }
  }

  // Declared first, so it is destroyed last and the directory outlives the fake.
  testing_support::TempDir dir_;
  test_support::FakeKubeApi fake_;
  std::string authority_;
};

void BM_KubernetesStartup_Reference(benchmark::State& state) {
  Cluster& cluster = Cluster::instance();
  test_support::IoThreads io(2);
  // Declared after the I/O threads, so the client is released before the context it runs on.
  auto client = cluster.client(io.context());
  if (client->init()) {
    state.SkipWithError("the Kubernetes client did not start");
    return;
  }
  for (auto _ : state) {
    std::size_t items = 0;
    // Adds up rather than assigns, since one counter serves all three listings.
    const auto count = [&](const core::json::Array& list) { items += list.getSize(); };
    // A failed listing needs no handling of its own: its items are missing from the total, which
    // the check after the calls catches.
    const auto ignore = [](const core::Error&) {};
    client->listJobsSync(count, ignore);
    client->listPodsSync(count, ignore);
    client->listServicesSync(count, ignore);
    // One Job, one pod and one Service per seeded job: 3 * 1000 = 3000 items.
    if (items != 3 * kJobs)
      state.SkipWithError("the cluster did not list every object");
  }
  state.counters["jobs"] = kJobs;
}

void BM_KubernetesStartup_Ours(benchmark::State& state) {
  Cluster& cluster = Cluster::instance();
  test_support::IoThreads io(2);
  auto profiles = loadAndValidateProfiles(Api::ProfileLoadInfo{});
  auto communicator = std::make_shared<NullCommunicator>();
  for (auto _ : state) {
    // Building the Api and its client stays outside the time; only init is measured.
    state.PauseTiming();
    auto api = std::make_shared<Api>(false, false, 180, boost::posix_time::hours(24),
                                     boost::posix_time::seconds(30), cluster.client(io.context()),
                                     profiles->second, profiles->first, communicator,
                                     Api::ProfileLoadInfo{});
    state.ResumeTiming();
    if (core::Error error = api->init())
      state.SkipWithError(error.asString().c_str());
    // Tearing the Api down is not start-up, so the clock stops before the last reference held here
    // goes.
    state.PauseTiming();
    api.reset();
    state.ResumeTiming();
  }
  state.counters["jobs"] = kJobs;
}

// Start-up time of the release program, and its VmRSS and VmHWM in MB (10^6 bytes), after its
// bootstrap answer.
void BM_KubernetesStartupProgram(benchmark::State& state) {
  Cluster& cluster = Cluster::instance();
  const std::string token = cluster.dir() + "/token";
  // The temporary stream closes at the end of this statement, so the token is on disk before the
  // mode is changed and the program reads it.
  std::ofstream(token) << "test-token\n";
  ::chmod(token.c_str(), 0600);
  double residentMb = 0;
  double peakMb = 0;
  for (auto _ : state) {
    std::vector<std::string> arguments = vx_bench::kubernetesPluginArguments(
        cluster.fake().url("https"), token, cluster.authority(), cluster.dir());
    arguments.insert(arguments.end(), {"--image-config", cluster.dir() + "/none"});
    // Created with the clock running, so launching the process counts towards the start-up time.
    test_support::PluginProcess plugin(VX_KUBERNETES_LAUNCHER, arguments,
                                       {"VX_LOG_DIR=" + cluster.dir()});
    // The request is written at once and waits in the pipe until the program reads it; the
    // answer's arrival ends the measured span. It may take up to 120 seconds before the run is
    // given up.
    if (!plugin.writeFrame(
            R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})") ||
        !plugin.readFrame(std::chrono::seconds(120))) {
      state.SkipWithError(("no bootstrap answer: " + plugin.stderrText()).c_str());
      break;
    }
    state.PauseTiming();
    // Must be read while the program still runs, as its /proc entry goes away with it.
    std::istringstream status(
        testing_support::readFile("/proc/" + std::to_string(plugin.pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
      // A prefix match at position 0. The kernel gives the value in units of 1024 bytes, and stod
      // skips the leading blanks and stops at the unit: "VmRSS:   50000 kB" becomes 50000 * 1024 /
      // 1e6 = 51.2 MB.
      if (line.rfind("VmRSS:", 0) == 0)
        residentMb = std::stod(line.substr(6)) * 1024 / 1e6;
      if (line.rfind("VmHWM:", 0) == 0)
        peakMb = std::stod(line.substr(6)) * 1024 / 1e6;
    }
    // End of input comes first, then up to 30 seconds for the exit, all with the clock stopped.
    plugin.closeStdin();
    plugin.waitForExit(std::chrono::seconds(30));
    state.ResumeTiming();
  }
  state.counters["VmRSS_MB"] = residentMb;
  state.counters["VmHWM_MB"] = peakMb;
  state.counters["jobs"] = kJobs;
}

BENCHMARK(BM_KubernetesStartup_Reference)->Iterations(1)->Unit(benchmark::kMillisecond);
// Wall-clock time is the basis here and below, because the work runs largely on I/O threads or in
// another process, which this thread's CPU time would leave out.
BENCHMARK(BM_KubernetesStartup_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KubernetesStartupProgram)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
