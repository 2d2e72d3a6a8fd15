// What the Kubernetes plugin's Api does once a job leaves Pending, in process against the fake
// Kubernetes API server (whose Job pods are local processes): the job's Service, built or
// rendered, with its creation retried every 5 seconds on real timers; the job's stdin written
// into its pod over attach, retried the same way; and the deletion of a pruned job after its
// own delay.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/Base64.hpp>

#include <plugin_sdk/JobRepository.hpp>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/KubernetesTemplating.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/LogCapture.hpp>
#include <testing/WaitUntil.hpp>

#include "ApiTestSupport.hpp"
#include "TestText.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using api_test::ApiHarness;
using api_test::InspectableApi;
using core::log::LogLevel;
using namespace std::chrono_literals;
using test_text::has;

constexpr auto kLimit = 40s;
constexpr char kServicesPath[] = "/api/v1/namespaces/default/services";
constexpr char kPodsPath[] = "/api/v1/namespaces/default/pods";

struct SeenRequest {
  std::string method;
  std::string uri;
  std::string body;
  double time = 0;
};

// The fake's requests of `method` whose URI starts with `prefix` and holds `part`.
std::vector<SeenRequest> requestsOf(test_support::FakeKubeApi& fake, const std::string& method,
                                    const std::string& prefix, const std::string& part = "") {
  std::vector<SeenRequest> found;
  for (const core::json::Value& value : fake.requests()) {
    core::json::Object request = value.getObject();
    SeenRequest seen{request["method"].getString(), request["uri"].getString(),
                     request["body"].getString(), request["time"].getDouble()};
    if (seen.method == method && seen.uri.rfind(prefix, 0) == 0 &&
        (seen.uri.find(part) != std::string::npos || seen.body.find(part) != std::string::npos))
      found.push_back(seen);
  }
  return found;
}

// A pending job the plugin created, with the start-of-run actions subscribed.
JobPtr pendingJob(InspectableApi& api, const std::string& id, const std::vector<ExposedPort>& ports,
                  const std::string& stdinText = "") {
  auto job = std::make_shared<Job>();
  job->id = id;
  job->name = id;
  job->user = "vx-alice";
  job->status = "Pending";
  job->stdin = stdinText;
  job->command = "true";
  job->container = Container();
  job->container->image = "busybox";
  job->exposedPorts = ports;
  job->pluginData[kKubernetesUidAttribute] = "uid-" + id;
  api.repository()->addJob(job);
  JobLock lock = job->acquireLock();
  api.subscribeStartOfRunActions(lock, job);
  return job;
}

ExposedPort port(int target, std::optional<int> published = std::nullopt) {
  ExposedPort exposed;
  exposed.targetPort = target;
  exposed.publishedPort = published;
  exposed.protocol = "TCP";
  return exposed;
}

std::string serviceType(const JobPtr& job) {
  JobLock lock = job->acquireLock();
  auto found = job->pluginData.find(kServiceTypeAttribute);
  return found == job->pluginData.end() ? std::string()
                                        : boost::any_cast<std::string>(found->second);
}

bool waitForService(const JobPtr& job) {
  return testing_support::waitUntil([&] { return !serviceType(job).empty(); }, kLimit);
}

std::string statusOf(const JobPtr& job) {
  JobLock lock = job->acquireLock();
  return job->status;
}

// ---- Services --------------------------------------------------------------------------------

TEST(KubernetesJobService, BuiltOrRenderedOnceTheJobRunsAndItsFactsLandOnTheJob) {
  ApiHarness harness;
  harness.writeProfiles("");
  auto api = harness.makeApi();
  ASSERT_TRUE(api);
  ASSERT_FALSE(api->initWithoutClusterForTest());
  const JobPtr job = pendingJob(*api, "direct-1", {port(8080, 30080), port(8787)});
  core::json::Object expected;
  jobToKubernetesServiceObject(job, &expected);
  EXPECT_EQ(api->jobStatusSubscriptionKeysForTest(), std::vector<std::string>{"CREATE.direct-1"});
  EXPECT_TRUE(requestsOf(harness.fake(), "POST", kServicesPath).empty());
  api->updateStatus(job, "Running");
  ASSERT_TRUE(waitForService(job));
  EXPECT_EQ(serviceType(job), "NodePort");
  const std::vector<SeenRequest> posts = requestsOf(harness.fake(), "POST", kServicesPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, expected.write());
  EXPECT_TRUE(api->jobStatusSubscriptionKeysForTest().empty());

  // Only published ports: no Service at all, and no subscription without stdin either.
  const JobPtr published = pendingJob(*api, "published-1", {port(8080, 30080)});
  EXPECT_TRUE(api->jobStatusSubscriptionKeysForTest().empty());

  // The template path sends the rendered service.tpl.
  testing_support::TempDir templates;
  ASSERT_FALSE(templating::init(core::FilePath(templates.str()), false));
  harness.fake().clearRequests();
  auto templated = harness.makeApi(true);
  ASSERT_FALSE(templated->initWithoutClusterForTest());
  const JobPtr rendered = pendingJob(*templated, "rendered-1", {port(9000)});
  core::json::Object input;
  ASSERT_FALSE(createServiceTemplateInput(rendered, &input));
  std::string yaml;
  ASSERT_FALSE(templating::invokeTemplateNoPullSecret("service.tpl", input.write(), &yaml));
  templated->updateStatus(rendered, "Running");
  ASSERT_TRUE(waitForService(rendered));
  std::vector<SeenRequest> templatedPosts = requestsOf(harness.fake(), "POST", kServicesPath);
  ASSERT_EQ(templatedPosts.size(), 1u);
  EXPECT_EQ(templatedPosts[0].body, yaml);

  // A service.tpl that does not render: an error of createService, no request, no retry; when
  // the job starts running, the failure is logged with the job's id.
  std::ofstream(templates.file("service.tpl"), std::ios::trunc)
      << "# Version: 2.5.0\nkind: {{ .Job.id.missing }}\n";
  ASSERT_FALSE(templating::reload());
  harness.fake().clearRequests();
  const JobPtr broken = pendingJob(*templated, "broken-1", {port(9000)});
  {
    JobLock lock = broken->acquireLock();
    EXPECT_TRUE(templated->createService(broken));
  }
  test_support::LogCapture log;
  templated->updateStatus(broken, "Running");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return log.count(LogLevel::ERROR,
                         {"Error generating Kubernetes object from template", "broken-1"}) == 1;
      },
      kLimit))
      << log.text();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(requestsOf(harness.fake(), "POST", kServicesPath).empty());
  EXPECT_TRUE(serviceType(broken).empty());
}

// Five jobs whose Service creation fails in different ways, side by side on real 5-second
// timers.
TEST(KubernetesJobService, FailedCreationsAreCheckedAndRetriedUntilTheJobEnds) {
  ApiHarness harness;
  harness.writeProfiles("");
  auto api = harness.makeApi();
  ASSERT_TRUE(api);
  ASSERT_FALSE(api->initWithoutClusterForTest());
  test_support::LogCapture log;
  test_support::FakeKubeApi& fake = harness.fake();

  // twice: two failed POSTs, then the Service; exists: it is there already (409), adopted;
  // unchecked: the existence check fails too; canceled: the job ends before the retry;
  // removed: the job is gone before the retry.
  for (const char* id : {"twice", "unchecked", "canceled", "removed"})
    fake.failNextWhere("POST", kServicesPath, "", std::string("service-uid-") + id,
                       std::string(id) == "twice" ? 2 : 1, 500);
  fake.failNextWhere("GET", kServicesPath, "job-name=unchecked", "", 1, 500);
  std::vector<JobPtr> jobs;
  for (const char* id : {"twice", "exists", "unchecked", "canceled", "removed"})
    jobs.push_back(pendingJob(*api, id, {port(7000)}));
  core::json::Object existing;
  jobToKubernetesServiceObject(jobs[1], &existing);
  fake.seed("services", existing.write());
  std::atomic<int> updates{0};
  auto counting = api->notifier()->subscribeAll([&](JobPtr) { ++updates; });
  for (const JobPtr& job : jobs)
    api->updateStatus(job, "Running");
  const JobPtr& twice = jobs[0];
  const JobPtr& exists = jobs[1];
  const JobPtr& unchecked = jobs[2];
  JobPtr canceled = jobs[3];
  std::weak_ptr<Job> removed = jobs[4];

  // Once each failed creation has been checked, the last two jobs change while they wait.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        return requestsOf(fake, "GET", kServicesPath, "job-name=canceled").size() == 1 &&
               requestsOf(fake, "GET", kServicesPath, "job-name=removed").size() == 1;
      },
      kLimit));
  std::this_thread::sleep_for(500ms);
  api->updateStatus(canceled, "Canceled");
  api->repository()->removeJob(jobs[4]);
  jobs.pop_back();
  ASSERT_TRUE(testing_support::waitUntil([&] { return removed.expired(); }, kLimit));
  const int updatesBefore = updates;

  ASSERT_TRUE(waitForService(twice)) << fake.requests().write();
  ASSERT_TRUE(waitForService(exists));
  ASSERT_TRUE(waitForService(unchecked));
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        return log.count(LogLevel::DEBUG, {"Job canceled is no longer running while attempting "
                                           "to create service for job. Giving up."}) == 1 &&
               log.count(LogLevel::ERROR, {"Job instance no longer exists while attempting to "
                                           "retry create kubernetes service for job."}) == 1;
      },
      kLimit));

  // twice: three POSTs of the same bytes at least 5 seconds apart, a check after each failure.
  const std::vector<SeenRequest> posts = requestsOf(fake, "POST", kServicesPath, "uid-twice");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].body, posts[0].body);
  EXPECT_EQ(posts[2].body, posts[0].body);
  EXPECT_GE(posts[1].time - posts[0].time, 5.0);
  EXPECT_GE(posts[2].time - posts[1].time, 5.0);
  EXPECT_EQ(requestsOf(fake, "GET", kServicesPath, "labelSelector=job-name=twice").size(), 2u);
  EXPECT_EQ(log.count(LogLevel::DEBUG,
                      {"Scheduling retry to create kubernetes service for job", "twice"}),
            2u);
  EXPECT_EQ(statusOf(twice), "Running");

  // exists: adopted at once, never created again.
  EXPECT_EQ(requestsOf(fake, "POST", kServicesPath, "uid-exists").size(), 1u);
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Kubernetes service for job already exists; reconciling "
                                        "instead of retrying create"}),
            1u);

  // unchecked: one warning with the check's error, then a successful retry.
  EXPECT_EQ(log.count(LogLevel::WARNING,
                      {"Failed to check whether a kubernetes service already exists for job "
                       "'unchecked': ",
                       "(code=71); falling back to scheduling a create retry"}),
            1u);
  EXPECT_EQ(requestsOf(fake, "POST", kServicesPath, "uid-unchecked").size(), 2u);

  // canceled and removed: no request after their check.
  EXPECT_EQ(requestsOf(fake, "POST", kServicesPath, "uid-canceled").size(), 1u);
  EXPECT_EQ(requestsOf(fake, "POST", kServicesPath, "uid-removed").size(), 1u);
  EXPECT_TRUE(serviceType(canceled).empty());
  // Nothing of this changed a status.
  EXPECT_EQ(updates, updatesBefore);
}

// ---- Stdin -------------------------------------------------------------------------------

// A Job of the fake whose pod writes what it reads on stdin into `output`.
JobPtr createdJob(ApiHarness& /*harness*/, InspectableApi& api, const std::string& name,
                  const std::string& stdinText, const std::string& output,
                  const std::vector<ExposedPort>& ports) {
  auto job = std::make_shared<Job>();
  job->name = name;
  job->user = "vx-alice";
  job->command = "cat > " + output;
  job->stdin = stdinText;
  job->container = Container();
  job->container->image = "busybox";
  job->exposedPorts = ports;
  core::json::Object object;
  EXPECT_FALSE(jobToKubernetesJobObject(job, false, &object));
  object["metadata"].getObject().insert("name", name);
  std::optional<core::json::Object> created;
  std::optional<core::Error> failed;
  api.kubernetesApi_->createJob(
      object, [&](const core::json::Object& result) { created = result; },
      [&](const core::Error& error) { failed = error; });
  EXPECT_TRUE(testing_support::waitUntil([&] { return created || failed; }, kLimit));
  job->id = name;
  job->status = "Pending";
  api.repository()->addJob(job);
  JobLock lock = job->acquireLock();
  api.subscribeStartOfRunActions(lock, job);
  return job;
}

int attachCount(test_support::FakeKubeApi& fake, const std::string& pod) {
  int count = 0;
  for (const std::string& uri : fake.requestUris(kPodsPath + std::string("/"))) {
    if (uri.rfind(std::string(kPodsPath) + "/" + pod, 0) == 0 &&
        uri.find("/attach") != std::string::npos)
      ++count;
  }
  return count;
}

TEST(KubernetesJobStdin, WrittenOnceWhenTheJobRunsAndNotForJobsThatNeverDo) {
  ApiHarness harness;
  harness.writeProfiles("");
  auto api = harness.makeApi();
  ASSERT_TRUE(api);
  ASSERT_FALSE(api->initWithoutClusterForTest());
  testing_support::TempDir dir;
  ::chmod(dir.str().c_str(), 0777);

  // Pending twice, then Running: one write, which the pod's process reads; the Service only
  // for the port without a published one.
  const JobPtr job =
      createdJob(harness, *api, "stdin-1", "hello pod", dir.file("out"), {port(8080, 30080)});
  api->updateStatus(job, "Pending");
  EXPECT_EQ(api->jobStatusSubscriptionKeysForTest(), std::vector<std::string>{"CREATE.stdin-1"});
  api->updateStatus(job, "Running");
  EXPECT_TRUE(api->jobStatusSubscriptionKeysForTest().empty());
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return testing_support::readFile(dir.file("out")) == "hello pod\n"; }, kLimit))
      << harness.fake().sessions().write();
  EXPECT_EQ(harness.fake().attachedStdin("stdin-1"), std::vector<std::string>{"hello pod\n"});
  api->updateStatus(job, "Finished");
  EXPECT_EQ(attachCount(harness.fake(), "stdin-1"), 1);
  EXPECT_TRUE(requestsOf(harness.fake(), "POST", kServicesPath).empty());

  // Pending straight to Failed: no write, and the entry is gone.
  const JobPtr failed =
      createdJob(harness, *api, "stdin-2", "never\n", dir.file("never"), {port(9000)});
  api->updateStatus(failed, "Failed");
  EXPECT_TRUE(api->jobStatusSubscriptionKeysForTest().empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attachCount(harness.fake(), "stdin-2"), 0);
  EXPECT_TRUE(requestsOf(harness.fake(), "POST", kServicesPath).empty());
}

// Two jobs whose pods refuse every attach, on real 5-second timers: one ends, one is forgotten.
TEST(KubernetesJobStdin, RefusedWritesAreRetriedUntilTheJobEndsOrIsGone) {
  ApiHarness harness;
  harness.writeProfiles("");
  auto api = harness.makeApi();
  ASSERT_TRUE(api);
  ASSERT_FALSE(api->initWithoutClusterForTest());
  test_support::LogCapture log;
  testing_support::TempDir dir;
  ::chmod(dir.str().c_str(), 0777);
  for (const char* name : {"ending", "leaving"}) {
    harness.fake().failNextWhere("GET", std::string(kPodsPath) + "/" + name, "stdin=true", "", 100,
                                 500);
  }
  JobPtr ending = createdJob(harness, *api, "ending", "text\n", dir.file("a"), {});
  JobPtr leaving = createdJob(harness, *api, "leaving", "text\n", dir.file("b"), {});
  api->updateStatus(ending, "Running");
  api->updateStatus(leaving, "Running");
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return attachCount(harness.fake(), "leaving") == 1; }, kLimit));
  const std::weak_ptr<Job> gone = leaving;
  api->repository()->removeJob(leaving);
  leaving.reset();
  ASSERT_TRUE(testing_support::waitUntil([&] { return gone.expired(); }, kLimit));
  ASSERT_TRUE(testing_support::waitUntil([&] { return attachCount(harness.fake(), "ending") >= 2; },
                                         kLimit));
  api->updateStatus(ending, "Finished");
  const int endingAttempts = attachCount(harness.fake(), "ending");

  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        return log.count(LogLevel::DEBUG, {"Job is no longer running while attempting to retry "
                                           "write stdin for job. Giving up."}) == 1 &&
               log.count(LogLevel::ERROR, {"Job instance no longer exists while attempting to "
                                           "retry write stdin for job."}) == 1;
      },
      kLimit));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attachCount(harness.fake(), "ending"), endingAttempts);
  EXPECT_EQ(attachCount(harness.fake(), "leaving"), 1);
  EXPECT_GE(log.count(LogLevel::DEBUG, {"Retrying write stdin to job after retry timer elapsed."}),
            2u);
}

// ---- Pruning -------------------------------------------------------------------------------

// A finished Job of the plugin with its pod and Service, all long over, as the fake holds them.
void seedFinishedJob(test_support::FakeKubeApi& fake, const std::string& name) {
  auto job = std::make_shared<Job>();
  job->name = name;
  job->user = "vx-alice";
  job->command = "true";
  job->container = Container();
  job->container->image = "busybox";
  job->exposedPorts = {port(8787)};
  core::json::Object object;
  ASSERT_FALSE(jobToKubernetesJobObject(job, false, &object));
  object["metadata"].getObject().insert("name", name);
  core::json::Object status;
  status.insert("conditions", testing_support::parseObject(
                                  R"({"c":[{"type":"Complete","status":"True",)"
                                  R"("lastTransitionTime":"2020-01-01T00:00:00Z"}]})")["c"]);
  object.insert("status", status);
  fake.seed("jobs", object.write());
  fake.seed("pods", R"({"metadata":{"name":")" + name + R"(-pod","labels":{"job-name":")" + name +
                        R"("}},"spec":{"containers":[{"name":"vx-launcher-container"}]},)"
                        R"("status":{"phase":"Succeeded","containerStatuses":[{"name":)"
                        R"("vx-launcher-container","state":{"terminated":{"exitCode":0,)"
                        R"("finishedAt":"2020-01-01T00:00:00Z"}}}]}})");
  job->id = name;
  job->pluginData[kKubernetesUidAttribute] = std::string("uid-") + name;
  core::json::Object service;
  jobToKubernetesServiceObject(job, &service);
  fake.seed("services", service.write());
}

bool clusterHolds(test_support::FakeKubeApi& fake, const std::string& resource,
                  const std::string& name) {
  for (const core::json::Value& item :
       fake.control(R"({"cmd":"list","resource":")" + resource + R"("})")["items"].getArray()) {
    core::json::Object metadata = item.getObject()["metadata"].getObject();
    if (metadata["name"].getString().rfind(name, 0) == 0)
      return true;
  }
  return false;
}

TEST(KubernetesJobPruning, ExpiredJobsAreDeletedAfterTheirDelayUnlessTheApiIsGone) {
  ApiHarness harness;
  harness.writeProfiles("");
  test_support::FakeKubeApi& fake = harness.fake();
  seedFinishedJob(fake, "old-job");
  test_support::LogCapture log;
  auto api = harness.makeApi(false, boost::posix_time::seconds(4), true);
  ASSERT_TRUE(api);
  api->setPruneJitterForTest([] { return 1; });
  // The start-up adopts the finished job and prunes it at once: its objects go a second later.
  const core::Error started = api->init();
  ASSERT_FALSE(started) << started.asString();
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        return !clusterHolds(fake, "jobs", "old-job") && !clusterHolds(fake, "pods", "old-job") &&
               !clusterHolds(fake, "services", "service-uid-old-job");
      },
      kLimit))
      << fake.requests().write();
  EXPECT_EQ(
      log.count(LogLevel::DEBUG, {"Pruning job after jitter timeout", "old-job", "jitterTime: 1"}),
      1u);
  EXPECT_TRUE(testing_support::waitUntil([&] { return !api->repository()->getJob("old-job", "*"); },
                                         kLimit));

  // A deletion that fails reaches the pruner, which keeps the job.
  seedFinishedJob(fake, "stuck-job");
  fake.failNextWhere("GET", kServicesPath, "job-name=stuck-job", "", 1, 500);
  api = harness.makeApi(false, boost::posix_time::seconds(4), true);
  api->setPruneJitterForTest([] { return 1; });
  ASSERT_FALSE(api->init());
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return log.count(LogLevel::ERROR, {"Could not prune job: stuck-job"}) == 1; }, kLimit));
  EXPECT_TRUE(api->repository()->getJob("stuck-job", "*"));
  EXPECT_TRUE(clusterHolds(fake, "jobs", "stuck-job"));

  // An Api destroyed during the delay deletes nothing.
  seedFinishedJob(fake, "kept-job");
  fake.clearRequests();
  api = harness.makeApi(false, boost::posix_time::seconds(4), true);
  api->setPruneJitterForTest([] { return 2; });
  ASSERT_FALSE(api->init());
  api.reset();
  harness.resetApi();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(requestsOf(fake, "DELETE", "/", "kept-job").empty());
  EXPECT_TRUE(clusterHolds(fake, "jobs", "kept-job"));
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
