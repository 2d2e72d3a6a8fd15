// vexmoor-kubernetes-launcher starting against a cluster that holds Jobs, pods, Services and
// service accounts already (the fake Kubernetes API server, seeded first): what it adopts, what
// it cleans up, what it reports, and when it refuses to start.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <plugin_sdk/Job.hpp>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

#include "KubernetesPluginRun.hpp"
#include "TestText.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using namespace plugin_run;
using test_text::has;

// Each test seeds the fake API server with objects as an earlier run would leave them, starts the
// plugin as a process of its own and compares the job states it answers, the requests the fake
// recorded and the logs. Jobs are built by the plugin's own conversion, pods are written as JSON
// and tied to a Job by the job-name label. The fixture owns the process and the exchange that
// talks to it, and its teardown ends a plugin that still runs. Objects and failures meant for the
// start must be in place before the plugin is started.
constexpr char kOldTime[] = "2024-01-01T00:00:00Z";

// A Job of the plugin as the cluster keeps it: the built object under its own name, with the
// managed-by label as `managedBy` says ("" leaves it out) and `instance` as its instance id.
std::string jobObject(const std::string& name, const std::string& managedBy,
                      const std::string& instance, const std::string& stdinText = "") {
  auto job = std::make_shared<Job>();
  job->name = name;
  job->user = "vx-alice";
  job->command = "sleep 600";
  // The text travels inside the Job object; a plugin started later has to get it back from there
  // to write it to the pod.
  job->stdin = stdinText;
  job->instanceId = instance;
  job->container = Container();
  job->container->image = "busybox";
  core::json::Object object;
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void.
  EXPECT_FALSE(jobToKubernetesJobObject(job, false, &object));
  core::json::Object metadata = object["metadata"].getObject();
  metadata.insert("name", name);
  core::json::Object labels = metadata["labels"].getObject();
  // An empty argument removes the label altogether, which is a different case from a label with
  // another manager's name: the first Job is adopted, the second is not.
  if (managedBy.empty())
    labels.erase(kManagedByLabel);
  else
    labels[kManagedByLabel] = managedBy;
  return object.write();
}

std::string podObject(const std::string& name, const std::string& job, const std::string& instance,
                      const std::string& status) {
  // The job-name label is the link between pod and Job. An empty instance leaves its label out,
  // and an empty status leaves the whole status out, which gives a pod whose state cannot be read.
  std::string labels = R"("job-name":")" + job + "\"";
  if (!instance.empty())
    labels += R"(,"launcher-instance-id":")" + instance + "\"";
  return R"({"metadata":{"name":")" + name + R"(","labels":{)" + labels +
         R"(}},"spec":{"containers":[{"name":"vx-launcher-container","image":"busybox"}]})" +
         (status.empty() ? "" : R"(,"status":)" + status) + "}";
}

// Serves both as a seeded status and as a patch that turns a pending pod into a running one.
std::string runningStatus() {
  return R"({"phase":"Running","hostIP":"127.0.0.1","containerStatuses":[{"name":)"
         R"("vx-launcher-container","state":{"running":{"startedAt":")" +
         std::string(kOldTime) + R"("}}}]})";
}

class KubernetesStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a run as root asks for the account that jobObject names as the owner of the Jobs.
    if (testing_support::isRoot()) {
      VX_REQUIRE_ACCOUNT("vx-alice");
    }
  }

  void TearDown() override {
    // Some tests have already seen the plugin exit, so only one that still runs is ended here.
    // Closing its stdin is the signal to quit, and it must do so with status 0.
    if (plugin_ && plugin_->isRunning()) {
      plugin_->closeStdin();
      EXPECT_EQ(plugin_->waitForExit(kWait), 0) << plugin_->stderrText();
    }
  }

  // A failed assertion in here leaves only this helper; the test body goes on after the call.
  void startPlugin(KubernetesRun& run, const std::map<std::string, std::string>& overrides = {}) {
    plugin_ = run.start(run.arguments(overrides));
    // The exchange is built on the process object, so it has to be replaced whenever plugin_ is.
    exchange_ = std::make_unique<PluginExchange>(*plugin_, kWait);
    ASSERT_TRUE(bootstrap(*exchange_)) << plugin_->stderrText() << run.logText();
  }

  // Asks for the state of all jobs with request id 10 and keys the answers by id, so a test can
  // look one up whatever order they come in.
  std::map<std::string, core::json::Object> jobs() {
    std::map<std::string, core::json::Object> found;
    for (const core::json::Value& value : exchange_->state(10, "*")) {
      core::json::Object job = value.getObject();
      found[job["id"].getString()] = job;
    }
    return found;
  }

  // Declared before exchange_, so that the exchange, which is built on this process, is destroyed
  // first.
  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<PluginExchange> exchange_;
};

TEST_F(KubernetesStartup, AdoptsItsOwnJobsWithTheirPodsAndDeletesServicesOfNoJob) {
  KubernetesRun run;
  FakeKubeApi& fake = run.fake();
  // Five Jobs differ in one label each. With instance id inst-a the plugin takes the one labelled
  // launcher and the one without a manager label; another manager, an empty instance and inst-b
  // each keep a Job out.
  fake.seed("jobs", jobObject("a-managed", "launcher", "inst-a"));
  fake.seed("jobs", jobObject("a-unlabelled", "", "inst-a"));
  fake.seed("jobs", jobObject("a-other-manager", "someone-else", "inst-a"));
  fake.seed("jobs", jobObject("a-no-instance", "launcher", ""));
  fake.seed("jobs", jobObject("a-other-instance", "launcher", "inst-b"));
  // A container that ended with exit code 3 at kOldTime. The 200000 hours of expiry given below
  // are nearly 23 years, so the Job counts as recent enough to keep until well into 2046.
  fake.seed("pods", podObject("a-managed-pod", "a-managed", "inst-a",
                              R"({"phase":"Failed","hostIP":"10.1.2.3","containerStatuses":[)"
                              R"({"name":"vx-launcher-container","state":{"terminated":)"
                              R"({"exitCode":3,"finishedAt":")" +
                                  std::string(kOldTime) + R"("}}}]})"));
  // Carries the right instance id but names a Job that does not exist: it is logged and adds no
  // job to the list.
  fake.seed("pods", podObject("stray-pod", "unknown-job", "inst-a", runningStatus()));
  // This pod has no status, yet its Job must still be adopted; a pod that tells nothing may not
  // hide the Job.
  fake.seed("pods", podObject("unreadable-pod", "a-unlabelled", "inst-a", ""));
  // No Job is called ghost, so this service has no owner left and has to be deleted during the
  // start.
  fake.seed("services", R"({"metadata":{"name":"ghost-service","labels":{"job-name":"ghost",)"
                        R"("launcher-instance-id":"inst-a"}},"spec":{"type":"NodePort",)"
                        R"("ports":[{"port":80}]}})");
  fake.seed("serviceaccounts", R"({"metadata":{"name":"solo"}})");
  // Being refused the node list is only logged, and the start goes on.
  fake.failNext("GET", "/api/v1/nodes", 1, 403);
  // Long enough that the finished job, ended long ago, is not pruned meanwhile.
  startPlugin(run, {{"--instance-id", "inst-a"}, {"--job-expiry-hours", "200000"}});

  std::map<std::string, core::json::Object> adopted = jobs();
  std::set<std::string> ids;
  for (const auto& [id, job] : adopted)
    ids.insert(id);
  // The sets are compared whole, so a Job adopted wrongly fails the test just as a missing one
  // does.
  EXPECT_EQ(ids, (std::set<std::string>{"a-managed", "a-unlabelled"}));
  core::json::Object managed = adopted["a-managed"];
  // The pod's phase is Failed, but the job is reported as Finished: a non-zero exit code is a
  // result of the command, shown in exitCode.
  EXPECT_EQ(managed["status"].getString(), "Finished") << managed.write();
  EXPECT_EQ(managed["host"].getString(), "10.1.2.3") << managed.write();
  EXPECT_EQ(managed["exitCode"].getInt(), 3) << managed.write();

  // Exactly one request names the service, and it asks for no grace period.
  EXPECT_EQ(fake.requestUris("/api/v1/namespaces/default/services/ghost-service"),
            std::vector<std::string>{
                "/api/v1/namespaces/default/services/ghost-service?gracePeriodSeconds=0"});
  EXPECT_TRUE(has(run.debugLogText(), "Pod has no associated job")) << run.debugLogText();
  EXPECT_TRUE(has(run.debugLogText(), "stray-pod"));
  EXPECT_TRUE(has(run.logText(), "Permission to list nodes denied by the Kubernetes API server."))
      << run.logText();

  // One service account: nothing to choose from.
  std::optional<core::json::Object> info = clusterInfo(*exchange_, 11);
  ASSERT_TRUE(info);
  // The whole list is compared, which also proves that no service account option is offered when
  // there is just one.
  EXPECT_EQ((*info)["config"].write(), R"([{"name":"secret","valueType":"string"}])");
}

TEST_F(KubernetesStartup, WritesTheStdinOfAdoptedJobsOnceTheyRunAndOffersTheServiceAccounts) {
  KubernetesRun run;
  FakeKubeApi& fake = run.fake();
  fake.seed("jobs", jobObject("waiting", "launcher", "", "for the pending one"));
  fake.seed("pods", podObject("waiting-pod", "waiting", "", R"({"phase":"Pending"})"));
  fake.seed("jobs", jobObject("running", "launcher", "", "for the running one"));
  fake.seed("pods", podObject("running-pod", "running", "", runningStatus()));
  fake.seed("serviceaccounts", R"({"metadata":{"name":"a"}})");
  fake.seed("serviceaccounts", R"({"metadata":{"name":"b"}})");
  startPlugin(run);

  // Stdin is written some time after the bootstrap has been answered, so the test has to wait for
  // it.
  ASSERT_TRUE(
      testing_support::waitUntil([&] { return !fake.attachedStdin("running-pod").empty(); }, kWait))
      << run.logText();
  // One element means the text was written once, and it arrives with a line end that the seeded
  // text did not have.
  EXPECT_EQ(fake.attachedStdin("running-pod"), std::vector<std::string>{"for the running one\n"});
  EXPECT_TRUE(fake.attachedStdin("waiting-pod").empty());

  // Only the status changes. The plugin is already up, so it has to notice the change itself and
  // then write the stdin it held back.
  fake.patch("pods", "waiting-pod", R"({"status":)" + runningStatus() + "}");
  ASSERT_TRUE(
      testing_support::waitUntil([&] { return !fake.attachedStdin("waiting-pod").empty(); }, kWait))
      << run.logText();
  EXPECT_EQ(fake.attachedStdin("waiting-pod"), std::vector<std::string>{"for the pending one\n"});

  std::optional<core::json::Object> info = clusterInfo(*exchange_, 11);
  ASSERT_TRUE(info);
  // With two accounts there is a choice, so an enum is added whose values are the names joined by
  // a comma.
  EXPECT_EQ((*info)["config"].write(),
            R"([{"name":"secret","valueType":"string"},)"
            R"({"name":"serviceAccountName","valueType":"enum","value":"a,b"}])");
}

// It never starts with a partial job list; a listing it may not make only loses what it offers.
TEST_F(KubernetesStartup, FailingListingsOfJobsPodsOrServicesStopTheStart) {
  struct Case {
    std::string path;
    int status;
    int exit;  // -1: starts
  };
  // A 500 for jobs, pods or services ends the process with status 1, while a 403 for service
  // accounts lets it start.
  for (const Case& c : std::vector<Case>{{"/apis/batch/v1/namespaces/default/jobs", 500, 1},
                                         {"/api/v1/namespaces/default/pods", 500, 1},
                                         {"/api/v1/namespaces/default/services", 500, 1},
                                         {"/api/v1/namespaces/default/serviceaccounts", 403, -1}}) {
    SCOPED_TRACE(c.path);
    KubernetesRun run;
    // Planned for 100 requests, so that a plugin which asks again keeps failing and does not start
    // on a later answer.
    run.fake().failNext("GET", c.path, 100, c.status);
    if (c.exit < 0) {
      startPlugin(run);
      EXPECT_TRUE(has(run.logText(),
                      "Permission to list Service Accounts denied by the "
                      "Kubernetes API server."))
          << run.logText();
      // Stopped within the pass, while this pass's KubernetesRun with its fake server still
      // exists, rather than left to the teardown.
      plugin_->closeStdin();
      EXPECT_EQ(plugin_->waitForExit(kWait), 0);
      continue;
    }
    // Started without the bootstrap of startPlugin, which would assert an answer from a process
    // that is expected to exit.
    plugin_ = run.start(run.arguments());
    EXPECT_EQ(plugin_->waitForExit(kWait), c.exit) << plugin_->stderrText();
  }
}

// A proxy that answers the first pods lists with a page of its own (a 200, then an error
// status): the plugin logs each, asks again with the watches' pacing and starts once the lists
// are in.
TEST_F(KubernetesStartup, AnHtmlPageForTheFirstPodsListIsAskedAgain) {
  const std::string page =
      "<!DOCTYPE html>\n<html><head><title>Proxy</title></head><body>try later</body></html>";
  KubernetesRun run;
  FakeKubeApi& fake = run.fake();
  fake.seed("jobs", jobObject("a-managed", "launcher", ""));
  fake.seed("pods", podObject("a-managed-pod", "a-managed", "", runningStatus()));
  // The answers are used in the order they are queued: the page with status 200 first, then the
  // same page with 502. The 200 shows that a good status alone does not make a body a list.
  fake.answerNext("GET", "/api/v1/namespaces/default/pods", 200, page, 1, "text/html");
  fake.answerNext("GET", "/api/v1/namespaces/default/pods", 502, page, 1, "text/html");
  startPlugin(run);
  std::map<std::string, core::json::Object> adopted = jobs();
  ASSERT_EQ(adopted.count("a-managed"), 1u);
  // The state comes from the pod, so Running proves that the pods list was read in the end and not
  // skipped.
  EXPECT_EQ(adopted["a-managed"]["status"].getString(), "Running");
  // Two pages and one real list make three. The query in the prefix keeps other requests to the
  // pods path out of the count.
  EXPECT_EQ(fake.requestUris("/api/v1/namespaces/default/pods?limit=").size(), 3u);
  const std::string log = run.logText();
  // The delay doubles from 100 to 200 ms between attempts. The log quotes the first 64 bytes of
  // the body, which is why it breaks off after "try", and shows the line break as \x0a to stay on
  // one line.
  for (const auto& [status, delay] : {std::pair{200, 100}, std::pair{502, 200}}) {
    EXPECT_TRUE(has(log,
                    "ERROR The start-up list at /api/v1/namespaces/default/pods?limit=500 "
                    "was answered with status " +
                        std::to_string(status) +
                        " and a body that is not the API server's JSON (first bytes: "
                        "\"<!DOCTYPE html>\\x0a<html><head><title>Proxy</title></head>"
                        "<body>try\"); asking again in " +
                        std::to_string(delay) + " ms"))
        << log;
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
