// Per-request overhead of the release Kubernetes plugin over its pipes against the fake API
// server, each beside its bare peer in the same run (interleaved batches, "ratio" = peer time
// over ours):
// - submit: SubmitJobRequest to JobStateResponse (direct Job, job.tpl, and with a pull secret
//   when the test registries run) beside one raw POST of the same Job object with the core
//   HTTP client;
// - state: a JobStateRequest for one of 1,000 adopted jobs beside a raw GET of that Job, and a
//   pod turning Running to the JobStatusResponse of an open status stream beside a bare pod
//   watch seeing such a change;
// - suspend and resume of a running job beside a bare execPod of the same signals, with the
//   plugin's peak thread count;
// - a network request that lists the nodes beside a raw GET of the nodes.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Interleaved.hpp"
#include "Latch.hpp"
#include "PluginArguments.hpp"

#include <core/Base64.hpp>
#include <core/http/BlockingRequest.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <launcher_protocol/PluginRequest.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/FakeKubeApi.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/TestRegistry.hpp>
#include <testing/TestSupport.hpp>

namespace {

using namespace job_launcher::impls;
using namespace job_launcher::impls::kubernetes;
namespace plugins = job_launcher::plugins;

constexpr int kJobs = 1000;
constexpr char kJobsPath[] = "/apis/batch/v1/namespaces/default/jobs";

using vx_bench::currentUserName;

core::json::Object parse(const std::string& text) {
  core::json::Value value;
  if (value.parse(text) || !value.isObject())
    return core::json::Object();
  return value.getObject();
}

// A fake of its own for each benchmark family, and the raw requests to it.
class Cluster {
 public:
  Cluster() : fake_(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS) {
    pem_ = testing_support::readFile(fake_.caFile());
    // Encoding bytes in memory cannot fail.
    (void)core::base64::encode(pem_, &authority_);
    std::ofstream(token()) << "test-token\n";
    ::chmod(token().c_str(), 0600);
  }

  test_support::FakeKubeApi& fake() { return fake_; }
  std::string dir() const { return dir_.str(); }
  std::string token() const { return dir_.file("token"); }
  const std::string& authority() const { return authority_; }

  // One exchange with the core HTTP client; the status (0 when it failed).
  int raw(const std::string& method, const std::string& path, const std::string& body = "") {
    core::http::Request request;
    request.setMethod(method);
    request.setUri(path);
    const std::string port = std::to_string(fake_.port("https"));
    request.setHeader("Host", "127.0.0.1:" + port);
    request.setHeader("Authorization", "Bearer test-token");
    request.setHeader("Accept", "application/json");
    if (!body.empty()) {
      request.setHeader("Content-Type", "application/json");
      request.setBody(body);
    }
    core::http::Response response;
    core::http::BlockingRequestLimits limits;
    limits.requestTimeout = boost::posix_time::seconds(30);
    limits.certificateAuthority = pem_;
    if (core::http::sendBlockingSslRequest("127.0.0.1", port, true, boost::posix_time::seconds(10),
                                           request, &response, limits))
      return 0;
    return response.statusCode();
  }

  std::shared_ptr<KubernetesApi> client(boost::asio::io_context& io) {
    auto api = std::make_shared<KubernetesApi>(io, fake_.url("https"), "test-token", "", "default",
                                               true, authority_, 500, 5);
    if (core::Error error = api->init())
      throw std::runtime_error("the Kubernetes client did not start: " + error.asString());
    return api;
  }

 private:
  testing_support::TempDir dir_;
  test_support::FakeKubeApi fake_;
  std::string pem_;
  std::string authority_;
};

// The release plugin on a cluster, bootstrapped; `extra` adds or replaces options.
class Plugin {
 public:
  Plugin(Cluster& cluster, const std::vector<std::string>& extra,
         const std::vector<std::string>& environment = {}) {
    std::vector<std::string> arguments = vx_bench::kubernetesPluginArguments(
        cluster.fake().url("https"), cluster.token(), cluster.authority(), cluster.dir());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<std::string> env{"VX_LOG_DIR=" + cluster.dir()};
    env.insert(env.end(), environment.begin(), environment.end());
    process_ =
        std::make_unique<test_support::PluginProcess>(VX_KUBERNETES_LAUNCHER, arguments, env);
    ready_ =
        answer(R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})", 1)
            .has_value();
  }
  ~Plugin() {
    process_->closeStdin();
    process_->waitForExit(std::chrono::seconds(30));
  }

  bool ready() const { return ready_; }
  std::string stderrText() { return process_->stderrText(); }

  // The answer to the request, or none within a minute.
  std::optional<core::json::Object> ask(plugins::PluginRequest& request) {
    return answer(request.toJson().write(), request.getRequestId());
  }
  // Sends without waiting.
  bool send(plugins::PluginRequest& request) {
    return process_->writeFrame(request.toJson().write());
  }
  // The next frame that `wanted` accepts, or none within a minute.
  std::optional<core::json::Object> next(const std::function<bool(core::json::Object&)>& wanted) {
    while (std::optional<std::string> text = process_->readFrame(std::chrono::seconds(60))) {
      core::json::Object object = parse(*text);
      if (wanted(object))
        return object;
    }
    return std::nullopt;
  }
  std::uint64_t nextId() { return ++requestId_; }

  int threads() const {
    std::istringstream status(
        testing_support::readFile("/proc/" + std::to_string(process_->pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0)
        return std::stoi(line.substr(8));
    }
    return 0;
  }

 private:
  std::optional<core::json::Object> answer(const std::string& frame, std::uint64_t requestId) {
    if (!process_->writeFrame(frame))
      return std::nullopt;
    return next([requestId](core::json::Object& object) {
      return object.hasMember("requestId") &&
             static_cast<std::uint64_t>(object["requestId"].getInt()) == requestId;
    });
  }

  std::unique_ptr<test_support::PluginProcess> process_;
  bool ready_ = false;
  std::uint64_t requestId_ = 10;
};

core::json::Object jobJson(const std::string& image, const std::string& command = "true") {
  core::json::Object job;
  job["name"] = std::string("bench");
  job["user"] = currentUserName();
  job["command"] = command;
  core::json::Object container;
  container["image"] = image;
  job["container"] = container;
  return job;
}

// The Job object the plugin builds for that job, for the raw POST.
std::string jobObject(const std::string& image) {
  JobPtr job;
  if (Job::fromJson(jobJson(image), &job, false))
    return std::string();
  core::json::Object object;
  if (jobToKubernetesJobObject(job, true, &object))
    return std::string();
  return object.write();
}

std::string submissionFrameId(Plugin& plugin, const std::string& image,
                              const std::string& command = "true") {
  const std::string user = currentUserName();
  plugins::SubmitJobRequest request(plugin.nextId(), user, user, jobJson(image, command));
  std::optional<core::json::Object> answer = plugin.ask(request);
  if (!answer || !answer->hasMember("jobs") || answer->find("jobs") == answer->end())
    return std::string();
  core::json::Array jobs = (*answer)["jobs"].getArray();
  return jobs.isEmpty() ? std::string() : jobs[0].getObject()["id"].getString();
}

void runSubmit(benchmark::State& state, const std::vector<std::string>& options,
               const std::string& image, const std::vector<std::string>& environment = {}) {
  Cluster cluster;
  Plugin plugin(cluster, options, environment);
  if (!plugin.ready()) {
    state.SkipWithError(("the plugin did not start: " + plugin.stderrText()).c_str());
    return;
  }
  const std::string body = jobObject(image);
  bool failed = false;
  vx_bench::runInterleaved(
      state, 5, [&] { failed |= cluster.raw("POST", kJobsPath, body) != 201; },
      [&] { failed |= submissionFrameId(plugin, image).empty(); });
  if (failed)
    state.SkipWithError("a submission failed");
}

void BM_KubernetesSubmit_Direct(benchmark::State& state) {
  runSubmit(state, {"--image-config", "/nonexistent"}, "img/bench:1");
}

void BM_KubernetesSubmit_Template(benchmark::State& state) {
  // The built-in job.tpl, rendered from the scratch folder.
  runSubmit(state, {"--image-config", "/nonexistent", "--use-templating", "1"}, "img/bench:1");
}

void BM_KubernetesSubmit_PullSecret(benchmark::State& state) {
  auto registries = testing_support::testRegistries(VX_TEST_REGISTRY_FILE_DEFAULT);
  if (!registries) {
    state.SkipWithError("needs the test registries (scripts/test-registry start)");
    return;
  }
  Cluster scratch;
  const std::string passwordFile = scratch.dir() + "/password";
  std::ofstream(passwordFile) << registries->password("basic") << "\n";
  ::chmod(passwordFile.c_str(), 0600);
  const std::string config = scratch.dir() + "/images.conf";
  std::ofstream(config) << "registry:\n  name: test\n  url: " << registries->url("basic")
                        << "\n  auth:\n    username: " << registries->value("basic", "username")
                        << "\n    password-file: " << passwordFile
                        << "\n  provision-pull-secret: true\n  repository-list: [team/app]\n";
  runSubmit(state, {"--image-config", config},
            "127.0.0.1:" + registries->value("basic", "port") + "/team/app:1.0",
            {"SSL_CERT_FILE=" + registries->ca()});
}

// A Job of the plugin named `name` with one Pending pod "<name>-pod", for the plugin to adopt.
void seedPendingJob(Cluster& cluster, const std::string& name) {
  core::json::Object object = parse(jobObject("img/bench:1"));
  object["metadata"].getObject().insert("name", name);
  cluster.fake().seed("jobs", object.write());
  cluster.fake().seed("pods", R"({"metadata":{"name":")" + name +
                                  R"(-pod","labels":{"job-name":")" + name +
                                  R"("}},"spec":{"containers":[{"name":"vx-launcher-container"}]},)"
                                  R"("status":{"phase":"Pending"}})");
}

// 1,000 Jobs with their pods, adopted by the plugin at start-up.
void BM_KubernetesJobState(benchmark::State& state) {
  Cluster cluster;
  for (int i = 0; i < kJobs; ++i)
    seedPendingJob(cluster, "state-job-" + std::to_string(i));
  Plugin plugin(cluster, {"--image-config", "/nonexistent"});
  if (!plugin.ready()) {
    state.SkipWithError(("the plugin did not start: " + plugin.stderrText()).c_str());
    return;
  }
  int next = 0;
  bool failed = false;
  vx_bench::runInterleaved(
      state, 20,
      [&] {
        failed |= cluster.raw("GET", std::string(kJobsPath) + "/state-job-" +
                                         std::to_string(next % kJobs)) != 200;
      },
      [&] {
        const std::string id = "state-job-" + std::to_string(next++ % kJobs);
        plugins::JobStateRequest request(plugin.nextId(), "*", "*", id, id);
        std::optional<core::json::Object> answer = plugin.ask(request);
        failed |= !answer || !answer->hasMember("jobs");
      });
  if (failed)
    state.SkipWithError("a state request failed");
  state.counters["jobs"] = kJobs;
}

// A running job of the plugin, and its pod's name; empty when it did not come to run.
std::pair<std::string, std::string> runningJob(Cluster& cluster, Plugin& plugin) {
  const std::string id = submissionFrameId(plugin, "img/bench:1", "exec sleep 600");
  if (id.empty())
    return {};
  std::string pod;
  const bool running = test_support::FakeKubeApi::waitFor([&] {
    plugins::JobStateRequest request(plugin.nextId(), "*", "*", id, id);
    std::optional<core::json::Object> answer = plugin.ask(request);
    if (!answer || !answer->hasMember("jobs") || (*answer)["jobs"].getArray().isEmpty())
      return false;
    return (*answer)["jobs"].getArray()[0].getObject()["status"].getString() == "Running";
  });
  for (const core::json::Value& value :
       cluster.fake().control(R"({"cmd":"list","resource":"pods"})")["items"].getArray()) {
    core::json::Object object = value.getObject();
    core::json::Object labels = object["metadata"].getObject()["labels"].getObject();
    if (labels.hasMember("job-name") && labels["job-name"].getString() == id)
      pod = object["metadata"].getObject()["name"].getString();
  }
  return running ? std::make_pair(id, pod) : std::pair<std::string, std::string>{};
}

void BM_KubernetesSuspendResume(benchmark::State& state) {
  Cluster cluster;
  Plugin plugin(cluster, {"--image-config", "/nonexistent"});
  const auto [id, pod] =
      plugin.ready() ? runningJob(cluster, plugin) : std::pair<std::string, std::string>{};
  if (id.empty() || pod.empty()) {
    state.SkipWithError(("no running job: " + plugin.stderrText()).c_str());
    return;
  }
  test_support::IoThreads io(2);
  auto client = cluster.client(io.context());
  const std::string user = currentUserName();
  int peakThreads = plugin.threads();
  bool failed = false;
  const auto exec = [&, &pod = pod](const char* command) {
    vx_bench::Latch latch;
    client->execPod(
        pod, "vx-launcher-container", command, [&] { latch.done(); },
        [&](const core::Error&) {
          failed = true;
          latch.done();
        });
    latch.wait();
  };
  const auto control = [&, &id = id](int operation) {
    plugins::JobControlRequest request(plugin.nextId(), user, user, id, id, operation);
    std::optional<core::json::Object> answer = plugin.ask(request);
    failed |= !answer || !answer->hasMember("operationComplete");
    peakThreads = std::max(peakThreads, plugin.threads());
  };
  vx_bench::runInterleaved(
      state, 2,
      [&] {
        exec("kill -SIGSTOP -1");
        exec("kill -SIGCONT -1");
      },
      [&] {
        control(plugins::JobControlSuspend);
        control(plugins::JobControlResume);
      });
  if (failed)
    state.SkipWithError("a control request failed");
  state.counters["peak_threads"] = peakThreads;
}

void BM_KubernetesNetwork(benchmark::State& state) {
  Cluster cluster;
  cluster.fake().seed("nodes", R"({"metadata":{"name":"node-a"},"status":{"addresses":[)"
                               R"({"type":"InternalIP","address":"127.0.0.1"}]}})");
  Plugin plugin(cluster, {"--image-config", "/nonexistent"});
  const auto [id, pod] =
      plugin.ready() ? runningJob(cluster, plugin) : std::pair<std::string, std::string>{};
  if (id.empty()) {
    state.SkipWithError(("no running job: " + plugin.stderrText()).c_str());
    return;
  }
  const std::string user = currentUserName();
  bool failed = false;
  vx_bench::runInterleaved(
      state, 10, [&] { failed |= cluster.raw("GET", "/api/v1/nodes") != 200; },
      [&, &id = id] {
        plugins::JobNetworkRequest request(plugin.nextId(), user, user, id, id);
        std::optional<core::json::Object> answer = plugin.ask(request);
        failed |= !answer || !answer->hasMember("ipAddresses");
      });
  if (failed)
    state.SkipWithError("a network request failed");
}

// A pod turning Running in the fake, to the JobStatusResponse of an open status stream of all
// jobs, beside a bare pod watch seeing the same kind of change (each side has its own pods).
void BM_KubernetesStatusChange(benchmark::State& state) {
  constexpr int kChanges = 40;
  Cluster cluster;
  for (int i = 0; i < kChanges; ++i) {
    seedPendingJob(cluster, "ours-" + std::to_string(i));
    seedPendingJob(cluster, "peer-" + std::to_string(i));
  }
  Plugin plugin(cluster, {"--image-config", "/nonexistent"});
  if (!plugin.ready()) {
    state.SkipWithError(("the plugin did not start: " + plugin.stderrText()).c_str());
    return;
  }
  plugins::JobStatusRequest stream(plugin.nextId(), "*", "*", "*", "*", false);
  plugin.send(stream);
  test_support::IoThreads io(2);
  auto client = cluster.client(io.context());
  std::mutex mutex;
  std::condition_variable seen;
  std::set<std::string> running;
  auto handle = client->watchPods(
      std::nullopt, std::nullopt, false,
      [&](const core::json::Object& event) {
        // The watch event, or the pod itself.
        core::json::Object object = event;
        core::json::Object pod = object.hasMember("object") && object["object"].isObject()
                                     ? object["object"].getObject()
                                     : object;
        if (!pod.hasMember("status") || !pod["status"].getObject().hasMember("phase") ||
            pod["status"].getObject()["phase"].getString() != "Running")
          return;
        std::lock_guard<std::mutex> guard(mutex);
        running.insert(pod["metadata"].getObject()["name"].getString());
        seen.notify_all();
      },
      [](const core::Error&) {});
  const auto turnRunning = [&](const std::string& pod) {
    cluster.fake().control(
        R"({"cmd":"patch","resource":"pods","name":")" + pod +
        R"(","patch":{"status":{"phase":"Running","hostIP":"127.0.0.1","containerStatuses":[)"
        R"({"name":"vx-launcher-container","state":{"running":{"startedAt":)"
        R"("2030-01-01T00:00:00Z"}}}]}}})");
  };
  int next = 0;
  bool failed = false;
  vx_bench::runInterleaved(
      state, 1,
      [&] {
        const std::string pod = "peer-" + std::to_string(next % kChanges) + "-pod";
        turnRunning(pod);
        std::unique_lock<std::mutex> lock(mutex);
        failed |=
            !seen.wait_for(lock, std::chrono::seconds(30), [&] { return running.count(pod) != 0; });
      },
      [&] {
        const std::string id = "ours-" + std::to_string(next++ % kChanges);
        turnRunning(id + "-pod");
        failed |= !plugin.next([&](core::json::Object& object) {
          return object.hasMember("id") && object["id"].getString() == id &&
                 object["status"].getString() == "Running";
        });
      });
  if (failed)
    state.SkipWithError("a change was not seen");
  handle.reset();
}

BENCHMARK(BM_KubernetesSubmit_Direct)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KubernetesSubmit_Template)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_KubernetesSubmit_PullSecret)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_KubernetesJobState)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KubernetesStatusChange)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KubernetesSuspendResume)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KubernetesNetwork)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
