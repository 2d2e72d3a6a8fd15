// The Kubernetes plugin's Api in process: cluster information from profile files, the
// latency metrics of the client's requests to the fake API server, the job status
// subscriptions, the default image and the random draw of the prune delays.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/PluginRequest.hpp>

#include <kubernetes_plugin/Api.hpp>

#include <testing/LogCapture.hpp>
#include <testing/LoopbackPort.hpp>

#include "ApiTestSupport.hpp"
#include "TestText.hpp"
#include "registry/RegistryTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using api_test::ApiHarness;
using core::log::LogLevel;
using test_text::has;

core::json::Object objectMember(core::json::Object object, const std::string& name) {
  return object.hasMember(name) ? object[name].getObject() : core::json::Object();
}

// One cluster information answer for `user` with the profiles given; with `reload` after a
// reload, which loads the registry of the harness's image file.
core::json::Object answerClusterInfo(ApiHarness& harness, const std::string& users,
                                     const std::string& user = testing_support::currentUserName(),
                                     const std::string& resources = std::string(),
                                     bool reload = false) {
  harness.writeProfiles(users, resources);
  auto api = harness.makeApi();
  if (!api)
    return core::json::Object();
  EXPECT_FALSE(api->initWithoutClusterForTest());
  if (reload) {
    EXPECT_FALSE(api->configReloadImpl());
  }
  api->getClusterInfo(std::make_shared<plugins::ClusterInfoRequest>(7, user, user));
  std::vector<core::json::Object> responses = harness.responses();
  EXPECT_EQ(responses.size(), 1u);
  return responses.empty() ? core::json::Object() : responses.front();
}

std::string limitsOf(core::json::Object info) {
  std::string text;
  for (const core::json::Value& limit : info["resourceLimits"].getArray())
    text += limit.write() + ";";
  return text;
}

TEST(KubernetesClusterInfo, LimitsFromTheProfilesInTheirOrderAndFormat) {
  ApiHarness harness;
  struct Case {
    std::string profiles;
    std::string limits;
  };
  const std::vector<Case> cases{
      // Nothing set: four entries that carry only their type, and no GPU entry.
      {"",
       R"({"type":"cpuCount"};{"type":"CPU Request"};{"type":"memory"};{"type":"Memory Request"};)"},
      {"[*]\nmax-cpus=4\ndefault-cpus=0.5\nmax-mem-mb=512\ndefault-mem-mb-request=128\n",
       R"({"type":"cpuCount","defaultValue":"0.500000","maxValue":"4.000000"};)"
       R"({"type":"CPU Request"};{"type":"memory","maxValue":"512.000000"};)"
       R"({"type":"Memory Request","defaultValue":"128.000000"};)"},
      // A GPU limit of 0 drops its entry even with a default; a default of 0 is written.
      {"[*]\nmax-nvidia-gpus=2\ndefault-amd-gpus=1\n",
       R"({"type":"cpuCount"};{"type":"CPU Request"};{"type":"memory"};{"type":"Memory Request"};)"
       R"({"type":"NVIDIA GPUs","defaultValue":"0","maxValue":"2"};)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profiles);
    EXPECT_EQ(limitsOf(answerClusterInfo(harness, c.profiles)), c.limits);
  }
}

TEST(KubernetesClusterInfo, ContainerFactsImagesConfigAndProfiles) {
  ApiHarness harness;
  test_support::LogCapture log;
  core::json::Object info = answerClusterInfo(
      harness,
      "[*]\ncontainer-images=b/two::Two,a/one::,c/three\ndefault-container-image=z/missing\n"
      "allow-unknown-images=0\nplacement-constraints=zone:east\nresource-profiles=small\n",
      testing_support::currentUserName(), "[small]\ncpus=1\nmem-mb-request=64\n");
  EXPECT_EQ(info["messageType"].getInt(), 8);
  EXPECT_EQ(info["requestId"].getInt(), 7);
  EXPECT_TRUE(info["supportsContainers"].getBool());
  EXPECT_TRUE(info["supportsInitContainers"].getBool());
  EXPECT_FALSE(info["containersUseHostNetwork"].getBool());
  EXPECT_FALSE(info["allowUnknownImages"].getBool());
  for (const char* absent : {"queues", "defaultQueue", "defaultImage"})
    EXPECT_FALSE(info.hasMember(absent)) << absent << " in " << info.write();
  // By reference; an empty label shows the reference.
  EXPECT_EQ(info["images"].write(),
            R"([{"image":"a/one","label":"a/one"},{"image":"b/two","label":"Two"},)"
            R"({"image":"c/three","label":"c/three"}])");
  EXPECT_EQ(log.count(LogLevel::WARNING, {"default-container-image 'z/missing' is not in "
                                          "container-images for user '"}),
            1u);
  // No service accounts were listed: only the secret option.
  EXPECT_EQ(info["config"].write(), R"([{"name":"secret","valueType":"string"}])");
  EXPECT_EQ(info["placementConstraints"].write(), R"([{"name":"zone","value":"east"}])");
  EXPECT_TRUE(has(info["resourceProfiles"].write(), R"("name":"small")"))
      << info["resourceProfiles"].write();
  EXPECT_TRUE(has(info["resourceProfiles"].write(), R"({"type":"Memory Request","value":"64"})"))
      << info["resourceProfiles"].write();

  // A listed default is offered.
  info = answerClusterInfo(harness, "[*]\ncontainer-images=a/one\ndefault-container-image=a/one\n");
  EXPECT_EQ(info["defaultImage"].getString(), "a/one");
}

// The answer for vx-alice after the registry of the harness's image file was loaded.
core::json::Object answerWithRegistry(ApiHarness& harness, const std::string& users) {
  return answerClusterInfo(harness, users, "vx-alice", std::string(), true);
}

TEST(KubernetesClusterInfo, RegistryImagesJoinTheProfileImagesUnderTheProfileLabels) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  registry_test::trustTestAuthorities();
  ApiHarness harness;
  harness.writeImageConfig(registries.url("basic"), registries.value("basic", "username"),
                           registries.password("basic"), "  repository-list: [team/app]\n");
  const std::string host = "127.0.0.1:" + registries.value("basic", "port");
  test_support::LogCapture log;
  const core::json::Object info = answerWithRegistry(
      harness, "[*]\ncontainer-images=" + host + "/team/app:1.0::Mine,other/img\n");
  // The profile's entry wins over the registry's label; an empty registry label shows the
  // reference; images sort by reference.
  EXPECT_EQ(
      core::json::Object(info)["images"].write(),
      R"([{"image":")" + host + R"(/team/app:1.0","label":"Mine"},{"image":")" + host +
          R"(/team/app:2.0","label":")" + host + R"(/team/app:2.0"},{"image":")" + host +
          R"(/team/app:3.0","label":"Team App 3"},{"image":"other/img","label":"other/img"}])");
  EXPECT_EQ(log.count(LogLevel::WARNING, {"during getClusterInfo"}), 0u);
  EXPECT_EQ(log.count(LogLevel::INFO, {"Image registry config reloaded successfully"}), 1u);
}

TEST(KubernetesClusterInfo, RegistryTroubleIsLoggedAndTheProfileImagesStillOffered) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  ApiHarness harness;
  // Nothing listens there: the first fetch fails.
  harness.writeImageConfig("https://127.0.0.1:" + std::to_string(test_support::freeLoopbackPort()),
                           "u", "p", "  repository-list: [team/app]\n");
  test_support::LogCapture log;
  const core::json::Object info = answerWithRegistry(harness, "[*]\ncontainer-images=other/img\n");
  EXPECT_EQ(core::json::Object(info)["images"].write(),
            R"([{"image":"other/img","label":"other/img"}])");
  EXPECT_EQ(log.count(LogLevel::WARNING, {"Registry 'test' warning (REGISTRY_ERROR) during "
                                          "getClusterInfo for user 'vx-alice': "}),
            1u);

  // With no image file named, a reload never touches the registry.
  harness.setImageConfigPath("");
  test_support::LogCapture quiet;
  answerWithRegistry(harness, "");
  EXPECT_EQ(quiet.count(LogLevel::INFO, {"Image registry"}), 0u);
  EXPECT_EQ(quiet.count(LogLevel::ERROR, {"image registry"}), 0u);
}

TEST(KubernetesClusterInfo, UnknownUserGetsTheBaseErrorOnly) {
  ApiHarness harness;
  const core::json::Object answer = answerClusterInfo(harness, "", "vx-no-such-user-here");
  EXPECT_EQ(answer.write(), R"({"messageType":-1,"requestId":7,"responseId":0,"errorCode":0,)"
                            R"("errorMessage":"Could not get user information for )"
                            R"(vx-no-such-user-here"})");
}

// The latency sample covers the client's requests since the previous one.
TEST(KubernetesMetrics, LatencySampleOfTheRequestsSinceTheLastOne) {
  ApiHarness harness;
  harness.writeProfiles("");
  auto api = harness.makeApi();
  ASSERT_TRUE(api);
  ASSERT_FALSE(api->initWithoutClusterForTest());
  for (int i = 0; i < 3; ++i)
    api->kubernetesApi_->listPodsSync([](const core::json::Array&) {}, [](const core::Error&) {});
  const auto count = [](const plugins::MetricsResponse& metrics) {
    double total = 0;
    for (double bucket : metrics.getClusterInteractionLatencyBuckets())
      total += bucket;
    return total;
  };
  core::Result<plugins::MetricsResponse> first = api->getMetrics();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getClusterInteractionLatencyBuckets().size(), 11u);
  EXPECT_EQ(count(*first), 3);
  EXPECT_GT(first->getClusterInteractionLatencySum(), 0);
  first->writeMetricsJson();
  core::json::Object sample = objectMember(first->toJson(), "clusterInteractionLatencySample");
  EXPECT_EQ(sample["buckets"].getArray().getSize(), 11u) << sample.write();
  EXPECT_TRUE(sample["sum"].isDouble() || sample["sum"].isInt()) << sample.write();

  api->kubernetesApi_->listPodsSync([](const core::json::Array&) {}, [](const core::Error&) {});
  core::Result<plugins::MetricsResponse> second = api->getMetrics();
  ASSERT_TRUE(second);
  EXPECT_EQ(count(*second), 1);
}

TEST(KubernetesJobStatusSubscriptions, ReplacedSubscriptionStopsAndMissingKeysChangeNothing) {
  ApiHarness harness;
  harness.writeProfiles("");
  auto api = harness.makeApi();
  ASSERT_TRUE(api);
  ASSERT_FALSE(api->initWithoutClusterForTest());
  auto job = std::make_shared<Job>();
  job->id = "job-1";
  job->status = "Pending";
  std::vector<std::string> calls;
  api->addJobStatusSubscription(
      "CREATE.job-1", api->notifier()->subscribe("job-1", [&](JobPtr) { calls.push_back("a"); }));
  api->addJobStatusSubscription(
      "CREATE.job-1", api->notifier()->subscribe("job-1", [&](JobPtr) { calls.push_back("b"); }));
  api->updateStatus(job, "Running");
  EXPECT_EQ(calls, std::vector<std::string>{"b"});
  EXPECT_EQ(api->jobStatusSubscriptionKeysForTest(), std::vector<std::string>{"CREATE.job-1"});

  api->removeJobStatusSubscription("BOOTSTRAP.job-1");
  EXPECT_EQ(api->jobStatusSubscriptionKeysForTest(), std::vector<std::string>{"CREATE.job-1"});
  api->removeJobStatusSubscription("CREATE.job-1");
  EXPECT_TRUE(api->jobStatusSubscriptionKeysForTest().empty());
  api->updateStatus(job, "Finished");
  EXPECT_EQ(calls, std::vector<std::string>{"b"});
}

// The base's dependencies given: no configuration files, so a reload reads none and succeeds.
TEST(KubernetesApiConstruction, WithTheBaseDependenciesAReloadFindsNoFiles) {
  class NoUsers : public ApiBase::IDependencies {
   public:
    core::Error getUser(const std::string&, core::system::User*) override {
      return core::systemError(ENOENT, ERROR_LOCATION);
    }
    core::Error userBelongsToGroup(const core::system::User&, const std::string&, bool*) override {
      return core::Success();
    }
  };
  ApiHarness harness;
  harness.writeProfiles("[*]\nmax-cpus=4\n");
  core::Result<Api::Profiles> profiles = loadAndValidateProfiles(harness.loadInfo());
  ASSERT_TRUE(profiles);
  auto api = std::make_shared<api_test::InspectableApi>(
      true, false, 180, boost::posix_time::hours(1), boost::posix_time::seconds(30), nullptr,
      profiles->second, profiles->first, std::make_shared<test_support::RecordingCommunicator>(),
      std::make_shared<NoUsers>());
  EXPECT_TRUE(api->serviceAccountsForTest().empty());
  EXPECT_TRUE(api->jobStatusSubscriptionKeysForTest().empty());
  test_support::LogCapture log;
  EXPECT_FALSE(api->configReloadImpl());
  EXPECT_EQ(log.count(LogLevel::INFO, {"Image registry"}), 0u);
}

TEST(KubernetesDefaultImage, ReconciledAgainstTheAllowedImages) {
  const std::set<ContainerImage> images{{"a/one", "One"}, {"b/two", ""}};
  struct Case {
    std::string defaultImage;
    std::set<ContainerImage> images;
    bool allowUnknown;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"a/one", images, false, "a/one"},
                                         {"z/other", images, true, "z/other"},
                                         {"z/other", {}, false, "z/other"},
                                         {"", images, false, ""},
                                         {"z/other", images, false, ""},
                                         {"a/one:tag", images, false, ""}}) {
    SCOPED_TRACE(c.defaultImage);
    test_support::LogCapture log;
    EXPECT_EQ(reconcileDefaultContainerImage(c.defaultImage, c.images, c.allowUnknown, "u"),
              c.expected);
    EXPECT_EQ(log.count(LogLevel::WARNING, {"is not in container-images for user 'u'"}),
              c.expected.empty() && !c.defaultImage.empty() ? 1u : 0u);
  }
}

// Draws close together come from one generator, not from a clock tick each.
TEST(KubernetesRandom, DrawsStayInTheRangeAndDiffer) {
  std::set<int> seen;
  for (int i = 0; i < 100; ++i) {
    const int value = randomIntInRange(1, 60);
    EXPECT_GE(value, 1);
    EXPECT_LE(value, 60);
    seen.insert(value);
  }
  EXPECT_GT(seen.size(), 1u);
  EXPECT_EQ(randomIntInRange(5, 5), 5);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
