// Control, network and stream requests for Kubernetes jobs, in process against the fake
// Kubernetes API server: signals reach the processes of a job's pod through the exec
// websocket, deletions go in their order, failures name what Kubernetes said and leave the job
// as it was; the network answer comes from the job's Service facts or the node list; the
// stream factories follow the job's status.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <launcher_protocol/PluginRequest.hpp>

#include <kubernetes_plugin/KubernetesOutputStream.hpp>

#include <testing/LogCapture.hpp>
#include <testing/WaitUntil.hpp>

#include "SubmitTestSupport.hpp"
#include "TestText.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using api_test::ApiHarness;
using api_test::InspectableApi;
using api_test::Submitter;
using core::log::LogLevel;
using test_support::FakeKubeApi;
using test_text::has;

const boost::posix_time::ptime kUpdated =
    boost::posix_time::time_from_string("2030-01-01 10:00:00");

// A job of the repository as the status watcher makes it.
JobPtr trackedJob(InspectableApi& api, const std::string& id, const std::string& status) {
  auto job = std::make_shared<Job>();
  job->id = id;
  job->name = id;
  job->user = testing_support::currentUserName();
  job->status = status;
  job->lastUpdateTime = kUpdated;
  EXPECT_TRUE(api.repository()->addJob(job));
  return job;
}

void seedPod(FakeKubeApi& fake, const std::string& name, const std::string& job, bool shares) {
  fake.seed("pods", R"({"metadata":{"name":")" + name + R"(","labels":{"job-name":")" + job +
                        R"("}},"spec":{"shareProcessNamespace":)" + (shares ? "true" : "false") +
                        R"(,"containers":[{"name":"vx-launcher-container","image":"i"}]},)"
                        R"("status":{"phase":"Running"}})");
}

// "pod: command" of every exec session the fake had.
std::vector<std::string> execCommands(FakeKubeApi& fake) {
  std::vector<std::string> commands;
  for (const core::json::Value& value : fake.sessions()) {
    core::json::Object session = value.getObject();
    if (session["verb"].getString() != "exec")
      continue;
    std::string command;
    for (const core::json::Value& frame : session["framesBase64"].getArray()) {
      std::string bytes;
      EXPECT_FALSE(core::base64::decode(frame.getString(), &bytes));
      if (!bytes.empty() && bytes[0] == '\0')
        command += bytes.substr(1);
    }
    while (!command.empty() && command.back() == '\n')
      command.pop_back();
    commands.push_back(session["pod"].getString() + ": " + command);
  }
  return commands;
}

// "METHOD resource/name" of the deletions since the last clearRequests.
std::vector<std::string> deletions(FakeKubeApi& fake) {
  std::vector<std::string> deleted;
  for (const core::json::Value& value : fake.requests()) {
    core::json::Object request = value.getObject();
    if (request["method"].getString() != "DELETE")
      continue;
    std::string uri = request["uri"].getString();
    uri = uri.substr(0, uri.find('?'));
    const std::size_t name = uri.rfind('/');
    const std::size_t resource = uri.rfind('/', name - 1);
    deleted.push_back(uri.substr(resource + 1));
  }
  return deleted;
}

class Controls {
 public:
  explicit Controls(ApiHarness& harness) : harness_(harness) {}

  // The one answer to a control request of `operation` for the job.
  core::json::Object control(const std::string& jobId, int operation) {
    const std::string user = testing_support::currentUserName();
    harness_.communicator().dispatch(std::make_shared<plugins::JobControlRequest>(
        ++requestId_, user, user, jobId, jobId, operation));
    return one();
  }
  core::json::Object network(const std::string& jobId) {
    const std::string user = testing_support::currentUserName();
    harness_.communicator().dispatch(
        std::make_shared<plugins::JobNetworkRequest>(++requestId_, user, user, jobId, jobId));
    return one();
  }
  core::json::Object one() {
    if (!harness_.communicator().waitForResponses(1)) {
      ADD_FAILURE() << "no answer";
      return core::json::Object();
    }
    std::vector<core::json::Object> answers = harness_.responses();
    EXPECT_EQ(answers.size(), 1u);
    return answers.front();
  }

 private:
  ApiHarness& harness_;
  std::uint64_t requestId_ = 500;
};

constexpr char kCompleted[] =
    R"("statusMessage":"Job command completed successfully","operationComplete":true)";

char processState(const std::string& pid) {
  const std::string stat = testing_support::readFile("/proc/" + pid + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// Suspend, resume and stop of a job whose pod runs here: the signals reach its processes.
TEST(KubernetesControl, SignalsReachTheProcessesOfTheJobsPod) {
  ApiHarness harness;
  Submitter submitter(harness);
  auto api = submitter.start("");
  ASSERT_TRUE(api);
  const std::string pidFile = harness.file("pid");
  core::json::Object job = Submitter::job();
  job["command"] = "echo $$ > " + pidFile + "; exec sleep 60";
  const std::string id = api_test::answeredJob(submitter.submit(job))["id"].getString();
  ASSERT_FALSE(id.empty());
  JobPtr tracked = api->repository()->getJob(id, "*");
  ASSERT_TRUE(tracked);
  api->updateStatus(tracked, "Running");
  std::string pid;
  ASSERT_TRUE(FakeKubeApi::waitFor([&] {
    pid = testing_support::readFile(pidFile);
    while (!pid.empty() && pid.back() == '\n')
      pid.pop_back();
    return !pid.empty();
  }));
  const auto lastUpdate = [&] {
    JobLock lock = tracked->acquireLock();
    return tracked->lastUpdateTime;
  };
  const auto status = [&] {
    JobLock lock = tracked->acquireLock();
    return tracked->status;
  };
  const boost::posix_time::ptime before = lastUpdate();

  Controls controls(harness);
  EXPECT_TRUE(has(controls.control(id, plugins::JobControlSuspend).write(), kCompleted));
  EXPECT_EQ(status(), "Suspended");
  EXPECT_EQ(lastUpdate(), before);
  EXPECT_TRUE(FakeKubeApi::waitFor([&] { return processState(pid) == 'T'; }));

  EXPECT_TRUE(has(controls.control(id, plugins::JobControlResume).write(), kCompleted));
  EXPECT_EQ(status(), "Running");
  EXPECT_TRUE(FakeKubeApi::waitFor([&] { return processState(pid) != 'T'; }));

  // Stop answers without a status change; the watcher reports what follows.
  EXPECT_TRUE(has(controls.control(id, plugins::JobControlStop).write(), kCompleted));
  EXPECT_EQ(status(), "Running");
  EXPECT_TRUE(FakeKubeApi::waitFor([&] { return processState(pid) == '\0'; }));
  const std::vector<std::string> commands = execCommands(harness.fake());
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_TRUE(has(commands[0], ": kill -SIGSTOP -1")) << commands[0];
  EXPECT_TRUE(has(commands[1], ": kill -SIGCONT -1")) << commands[1];
  EXPECT_TRUE(has(commands[2], ": kill -SIGTERM -1")) << commands[2];
}

// Which pod gets which command, which objects go, and what a failure answers.
TEST(KubernetesControl, PodActionsDeletionsAndFailures) {
  ApiHarness harness;
  Submitter submitter(harness);
  auto api = submitter.start("");
  ASSERT_TRUE(api);
  FakeKubeApi& fake = harness.fake();
  seedPod(fake, "two-pods-a", "two-pods", true);
  seedPod(fake, "two-pods-b", "two-pods", true);
  seedPod(fake, "unshared-a", "unshared", false);
  for (const std::string name : {"unshared", "pending", "podless"})
    fake.seed("jobs", R"({"metadata":{"name":")" + name + R"("},"spec":{"template":{}}})");
  fake.seed("services", R"({"metadata":{"name":"unshared-svc","labels":{"job-name":"unshared"}},)"
                        R"("spec":{"type":"NodePort","ports":[{"port":80}]}})");
  seedPod(fake, "pending-a", "pending", false);

  struct Case {
    std::string name;
    std::string job;
    std::string status;
    int operation;
    std::function<void()> fault;
    std::string answer;  // a text of the answer
    std::vector<std::string> commands;
    std::vector<std::string> deleted;
  };
  const std::string forbidden =
      ": the Kubernetes API server denied the request (403 Forbidden). The launcher's service "
      "account is likely missing a required RBAC permission. ";
  const std::vector<Case> cases{
      {"two pods: only the first",
       "two-pods",
       "Running",
       plugins::JobControlSuspend,
       nullptr,
       kCompleted,
       {"two-pods-a: kill -SIGSTOP -1"},
       {}},
      {"kill in a shared namespace",
       "two-pods",
       "Running",
       plugins::JobControlKill,
       nullptr,
       kCompleted,
       {"two-pods-a: kill -SIGKILL -1"},
       {}},
      {"no pods",
       "no-pods",
       "Running",
       plugins::JobControlSuspend,
       nullptr,
       R"("errorCode":8,"errorMessage":"Job has no running pods")",
       {},
       {}},
      {"resume refused",
       "two-pods",
       "Suspended",
       plugins::JobControlResume,
       [&] { fake.failNext("GET", "/api/v1/namespaces/default/pods", 1, 403); },
       R"("errorCode":9,"errorMessage":"Failed to resume the job)" + forbidden +
           "This operation lists the job's pods and runs a command inside the pod, which "
           "requires the 'pods' (list) and 'pods/exec' permissions.\"",
       {},
       {}},
      {"exec closed before the command",
       "two-pods",
       "Running",
       plugins::JobControlStop,
       [&] { fake.wsNext({}, true); },
       R"("errorCode":9,"errorMessage":"Failed to stop the job)",
       {},
       {}},
      {"cancel refused by the server",
       "pending",
       "Pending",
       plugins::JobControlCancel,
       [&] { fake.failNext("DELETE", "/apis/batch/v1/namespaces/default/jobs", 1, 500); },
       R"("errorMessage":"Failed to cancel the job: the Kubernetes API server returned HTTP 500.")",
       {},
       {"jobs/pending"}},
      {"cancel deletes",
       "pending",
       "Pending",
       plugins::JobControlCancel,
       nullptr,
       kCompleted,
       {},
       {"jobs/pending", "pods/pending-a"}},
      {"cancel without pods",
       "podless",
       "Pending",
       plugins::JobControlCancel,
       nullptr,
       kCompleted,
       {},
       {"jobs/podless"}},
      {"kill without a shared namespace deletes",
       "unshared",
       "Running",
       plugins::JobControlKill,
       nullptr,
       kCompleted,
       {},
       {"services/unshared-svc", "jobs/unshared", "pods/unshared-a"}},
  };
  Controls controls(harness);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    if (JobPtr earlier = api->repository()->getJob(row.job, "*"))
      api->repository()->removeJob(earlier);
    JobPtr job = trackedJob(*api, row.job, row.status);
    fake.clearRequests();
    fake.control(R"({"cmd":"clearAnswers"})");
    const std::size_t sessionsBefore = execCommands(fake).size();
    if (row.fault)
      row.fault();
    const std::string answer = controls.control(row.job, row.operation).write();
    EXPECT_TRUE(has(answer, row.answer)) << answer;
    // A session closed before the command got none. The answer comes once the command was
    // written; the fake records it once it has read it.
    if (row.name != "exec closed before the command") {
      std::vector<std::string> commands;
      FakeKubeApi::waitFor([&] {
        commands = execCommands(fake);
        commands.erase(commands.begin(), commands.begin() + static_cast<long>(std::min(
                                                                sessionsBefore, commands.size())));
        return commands == row.commands;
      });
      EXPECT_EQ(commands, row.commands);
    }
    EXPECT_EQ(deletions(fake), row.deleted);
    JobLock lock = job->acquireLock();
    if (!has(answer, kCompleted) || row.operation > plugins::JobControlResume) {
      EXPECT_EQ(job->status, row.status);
      EXPECT_EQ(job->lastUpdateTime, kUpdated);
    }
  }

  // An operation the SDK lets through only by mistake.
  test_support::LogCapture log;
  JobPtr job = api->repository()->getJob("two-pods", "*");
  api->controlJob(
      std::make_shared<plugins::JobControlRequest>(9, "u", "u", "two-pods", "two-pods", 5), job);
  EXPECT_TRUE(
      has(controls.one().write(), R"("errorCode":2,"errorMessage":"Operation not supported")"));
  EXPECT_EQ(log.count(LogLevel::WARNING, {"ASSERTION FAILED: false"}), 1u);
}

TEST(KubernetesControl, FailureMessagesNameTheOperationAndWhatKubernetesSaid) {
  const auto withStatus = [](const std::string& code) {
    core::Error error = core::systemError(EIO, "failed", ERROR_LOCATION);
    error.addProperty("StatusCode", code);
    return error;
  };
  core::Error described = core::systemError(EIO, "failed", ERROR_LOCATION);
  described.addOrUpdateProperty("description", "socket closed");
  core::Error bare = core::systemError(EIO, ERROR_LOCATION);
  bare.addOrUpdateProperty("description", "");
  const std::string denied =
      ": the Kubernetes API server denied the request (403 Forbidden). The launcher's service "
      "account is likely missing a required RBAC permission. ";
  const std::string listAndExec =
      "This operation lists the job's pods and runs a command inside the pod, which requires the "
      "'pods' (list) and 'pods/exec' permissions.";
  struct Case {
    int operation;
    core::Error error;
    std::string message;
  };
  const std::vector<Case> cases{
      {0, withStatus("403"), "Failed to suspend the job" + denied + listAndExec},
      {2, withStatus("403"), "Failed to stop the job" + denied + listAndExec},
      {3, withStatus("403"),
       "Failed to kill the job" + denied + listAndExec +
           " Killing a pod that does not share a process namespace instead deletes it, which "
           "requires permission to delete 'pods'."},
      {4, withStatus("403"),
       "Failed to cancel the job" + denied +
           "This operation deletes the pod, which requires permission to delete 'pods'."},
      {7, withStatus("403"),
       "Failed to control the job" + denied +
           "This operation requires the corresponding Kubernetes RBAC permission."},
      {1, withStatus("404"),
       "Failed to resume the job: the Kubernetes API server returned HTTP 404."},
      {3, described, "Failed to kill the job: socket closed"},
      {2, bare, "Failed to stop the job"},
  };
  for (const Case& row : cases)
    EXPECT_EQ(controlJobErrorMessage(row.operation, row.error), row.message);
}

// The network answer from the Service facts, or for a NodePort Service the job's node.
TEST(KubernetesNetwork, ServiceFactsOrTheNodesAddresses) {
  ApiHarness harness;
  Submitter submitter(harness);
  auto api = submitter.start("");
  ASSERT_TRUE(api);
  FakeKubeApi& fake = harness.fake();
  fake.seed("nodes", R"({"metadata":{"name":"node-a"},"status":{"addresses":[)"
                     R"({"type":"InternalIP","address":"10.0.0.5"},)"
                     R"({"type":"InternalIP","address":"fd00::5"},)"
                     R"({"type":"Hostname","address":"node-a"}]}})");
  ExposedPort published;
  published.targetPort = 8787;
  published.publishedPort = 30001;
  published.protocol = "TCP";
  ExposedPort plain;
  plain.targetPort = 22;
  plain.protocol = "TCP";
  struct Case {
    std::string name;
    std::function<void(Job&)> facts;
    bool failNodes;
    std::string answer;
    bool listsNodes;
  };
  const std::vector<Case> cases{
      {"cluster IP",
       [](Job& job) {
         job.pluginData[kServiceTypeAttribute] = std::string("ClusterIP");
         job.pluginData[kServiceHostsAttribute] = std::vector<std::string>{"10.96.0.9"};
         job.pluginData[kJobEndpointsAttribute] = std::vector<std::string>{"10.96.0.9:8787"};
       },
       false, R"("host":"10.0.0.5","ipAddresses":["10.96.0.9"],"endpoints":["10.96.0.9:8787"])",
       false},
      {"load balancer without endpoints",
       [](Job& job) {
         job.pluginData[kServiceTypeAttribute] = std::string("LoadBalancer");
         job.pluginData[kServiceHostsAttribute] = std::vector<std::string>{"1.2.3.4"};
       },
       false, R"("host":"","ipAddresses":[],"endpoints":[])", false},
      {"no facts: the node's addresses", [](Job&) {}, false,
       R"("host":"10.0.0.5","ipAddresses":["10.0.0.5","fd00::5"],)"
       R"("endpoints":["10.0.0.5:30001","[fd00::5]:30001"])",
       true},
      {"node listing fails", [](Job&) {}, true,
       R"("host":"10.0.0.5","ipAddresses":["10.0.0.5"],"endpoints":["10.0.0.5:30001"])", true},
  };
  Controls controls(harness);
  int index = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    JobPtr job = trackedJob(*api, "net-" + std::to_string(index++), "Running");
    {
      JobLock lock = job->acquireLock();
      job->host = "10.0.0.5";
      job->exposedPorts = {published, plain};
      row.facts(*job);
    }
    fake.clearRequests();
    if (row.failNodes)
      fake.failNext("GET", "/api/v1/nodes", 1, 500);
    test_support::LogCapture log;
    const std::string answer = controls.network(job->id).write();
    EXPECT_TRUE(has(answer, row.answer)) << answer;
    EXPECT_EQ(fake.requestUris("/api/v1/nodes").size(), row.listsNodes ? 1u : 0u);
    // A failed node listing is worth a DEBUG line only.
    if (row.failNodes) {
      EXPECT_EQ(log.count(LogLevel::ERROR, {""}) + log.count(LogLevel::WARNING, {""}), 0u);
    }
  }
}

TEST(KubernetesStreams, OutputStreamsKnowFinishedJobsAndResourceStreamsNeedARunningOne) {
  ApiHarness harness;
  Submitter submitter(harness);
  auto api = submitter.start("");
  ASSERT_TRUE(api);
  const std::string user = testing_support::currentUserName();
  for (const std::string status : {"Killed", "Suspended"}) {
    JobPtr job = trackedJob(*api, "out-" + status, status);
    auto stream = api->createJobOutputStream(
        std::make_shared<plugins::JobOutputRequest>(30, user, user, job->id, job->id, 2), job);
    auto kubernetes = std::dynamic_pointer_cast<KubernetesOutputStream>(stream);
    ASSERT_TRUE(kubernetes) << status;
    EXPECT_EQ(kubernetes->madeForFinishedJob(), status == "Killed");
  }

  JobPtr pending = trackedJob(*api, "res-pending", "Pending");
  test_support::LogCapture log(LogLevel::DEBUG);
  auto none = api->createJobResourceUtilizationStream(
      std::make_shared<plugins::JobResourceUtilizationRequest>(31, user, user, pending->id,
                                                               pending->id, false),
      pending);
  EXPECT_FALSE(none);
  std::vector<core::json::Object> answers = harness.responses();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(
      has(answers[0].write(), R"("errorCode":6,"errorMessage":"The job is not currently running")"))
      << answers[0].write();
  EXPECT_EQ(log.count(LogLevel::DEBUG,
                      {"Not creating resource utilization stream for job that is not running"}),
            1u);

  JobPtr running = trackedJob(*api, "res-running", "Running");
  EXPECT_TRUE(api->createJobResourceUtilizationStream(
      std::make_shared<plugins::JobResourceUtilizationRequest>(32, user, user, running->id,
                                                               running->id, false),
      running));
  EXPECT_TRUE(harness.responses().empty());
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
