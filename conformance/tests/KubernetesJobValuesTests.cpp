// The values of a job that the Kubernetes plugin copies into its Job and pod, sent as callers
// send them through the built launcher to the plugin on the fake Kubernetes API server: a body
// that readers could take two ways, a field name outside ASCII and an init container beyond the
// job's resource profile are refused before anything reaches the API server; an ordinary job,
// one nested as deep as the launcher takes, and what an administrator's override sets pass,
// also across a restart of the plugin.

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <conformance/PluginDescription.hpp>
#include <conformance/Session.hpp>

#include <launcher_protocol/PluginMessage.hpp>

#include <testing/FakeKubeApi.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/TestSupport.hpp>

#include "TestPrograms.hpp"

namespace conformance_test {
namespace {

using conformance::Answer;
using conformance::Session;
using job_launcher::plugins::kMaxBodyDepth;
using testing_support::nestedObject;

constexpr char kJobsUri[] = "/apis/batch/v1/namespaces/default/jobs";
constexpr char kUser[] = "vx-bob";
// An administrator: the launchers below give vx-staff, vx-alice's group, all users' jobs.
constexpr char kAdministrator[] = "vx-alice";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// vx-bob's image and the profile "small" bound the main container: 2 CPUs, 1024 MB and one
// NVIDIA GPU.
const char kProfiles[] =
    "[*]\nallow-unknown-images=0\ncontainer-images=img/a\nresource-profiles=small\n"
    "max-cpus=4\n";
const char kResources[] = "[small]\ncpus=2\nmem-mb=1024\nnvidia-gpus=1\n";

class KubernetesJobValues : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ACCOUNT(kUser);
    VX_REQUIRE_ACCOUNT(kAdministrator);
  }

  // A launcher with the Kubernetes plugin on these settings; false (recorded) when it did not
  // start.
  bool start(const conformance::KubernetesSettings& settings) {
    description_ = conformance::kubernetesPlugin(testPrograms(), settings);
    description_.serverLines.push_back("admin-group=vx-staff");
    session_ = std::make_unique<Session>(description_, testPrograms());
    if (!session_->start()) {
      ADD_FAILURE() << session_->launcherLog();
      return false;
    }
    fake_ = conformance::kubernetesFake(description_);
    return fake_ != nullptr;
  }

  // vx-bob's job of the image img/a with `members` (JSON text after a comma, written as
  // given, repeated names and all) and the profile "small".
  Answer submit(const std::string& members) {
    const std::string body = "{\"cluster\":\"" + session_->cluster() +
                             "\",\"name\":\"values\",\"user\":\"vx-bob\",\"command\":\"true\","
                             "\"container\":{\"image\":\"img/a\"},\"resourceProfile\":\"small\"" +
                             members + "}";
    return session_->requestAs(kUser, "POST", "/v1/jobs", body);
  }

  // The bodies of the Jobs the fake was asked to create since the last clearRequests.
  std::vector<std::string> jobPosts() {
    std::vector<std::string> bodies;
    for (const core::json::Value& value : fake_->requests()) {
      core::json::Object request = value.getObject();
      if (request["method"].getString() == "POST" && request["uri"].getString() == kJobsUri)
        bodies.push_back(request["body"].getString());
    }
    return bodies;
  }

  conformance::PluginDescription description_;
  std::unique_ptr<Session> session_;
  test_support::FakeKubeApi* fake_ = nullptr;
};

// One init container of the pod's metadata, "setup", with these members after its name and
// image.
std::string podInit(const std::string& members) {
  return ",\"metadata\":{\"pod\":{\"initContainers\":[{\"name\":\"setup\",\"image\":\"img/a\"" +
         members + "}]}}";
}

TEST_F(KubernetesJobValues, WhatCouldBeReadTwoWaysOrGivesMoreThanTheMainContainerIsRefused) {
  ASSERT_TRUE(start({kProfiles, kResources, {"use-templating=1"}}));
  struct Row {
    std::string name;
    std::string members;
    int errorCode;
    std::string message;
  };
  const std::string repeated = "Invalid json object: key '";
  const std::string ascii = " is not allowed: Kubernetes spells its field names in printable ASCII";
  const std::string bound = " is not allowed: container \"setup\" may not have more ";
  const std::vector<Row> rows = {
      // A harmless member, then the one the template would have taken.
      {"a second init image outside the allowed ones",
       ",\"metadata\":{\"pod\":{\"initContainers\":[{\"name\":\"i\",\"image\":\"img/a\","
       "\"image\":\"evil/root\"}]}}",
       400, repeated + "metadata.pod.initContainers[0].image' is repeated"},
      {"a second pod label naming another job",
       ",\"metadata\":{\"pod\":{\"labels\":{\"app\":\"b\"},\"labels\":{\"job-name\":\"alices\"}}}",
       400, repeated + "metadata.pod.labels' is repeated"},
      {"second pod annotations leaving AppArmor",
       ",\"metadata\":{\"pod\":{\"annotations\":{},\"annotations\":{\"container.apparmor."
       "security.beta.kubernetes.io/vx-launcher-container\":\"unconfined\"}}}",
       400, repeated + "metadata.pod.annotations' is repeated"},
      {"second pod annotations leaving seccomp",
       ",\"metadata\":{\"pod\":{\"annotations\":{\"note\":\"x\"},\"annotations\":{"
       "\"seccomp.security.alpha.kubernetes.io/pod\":\"unconfined\"}}}",
       400, repeated + "metadata.pod.annotations' is repeated"},
      {"a second job label of another submission",
       ",\"metadata\":{\"job\":{\"labels\":{},\"labels\":{\"launcher-submission-id\":\"x\"}}}", 400,
       repeated + "metadata.job.labels' is repeated"},
      {"second service annotations",
       ",\"metadata\":{\"service\":{\"annotations\":{\"a\":\"1\"},\"annotations\":{}}}", 400,
       repeated + "metadata.service.annotations' is repeated"},
      {"a repetition spelled with an escape",
       ",\"metadata\":{\"pod\":{\"labels\":{\"app\":\"b\"},\"l\\u0061bels\":{\"job-name\":\"a\"}}}",
       400, repeated + "metadata.pod.labels' is repeated"},
      // Letters a case-insensitive decoder folds to ASCII, and full-width ones.
      {"security context with a long s", podInit(",\"\u017FecurityContext\":{\"privileged\":true}"),
       2, "metadata.pod.initContainers[0][\"\u017FecurityContext\"]" + ascii},
      {"host port with a long s",
       podInit(",\"ports\":[{\"containerPort\":22,\"ho\u017FtPort\":22}]"), 2,
       "metadata.pod.initContainers[0].ports[0][\"ho\u017FtPort\"]" + ascii},
      {"volume mounts with a long s",
       podInit(",\"volumeMount\u017F\":[{\"name\":\"kubelet\",\"mountPath\":\"/k\"}]"), 2,
       "metadata.pod.initContainers[0][\"volumeMount\u017F\"]" + ascii},
      {"host network with a Kelvin sign", ",\"metadata\":{\"pod\":{\"hostNetwor\u212A\":true}}", 2,
       "metadata.pod[\"hostNetwor\u212A\"]" + ascii},
      {"a full-width security context",
       podInit(",\"\uFF53\uFF45\uFF43\uFF55\uFF52\uFF49\uFF54\uFF59\uFF23\uFF4F\uFF4E\uFF54\uFF45"
               "\uFF58\uFF54\":{\"privileged\":true}"),
       2,
       "metadata.pod.initContainers[0][\"\uFF53\uFF45\uFF43\uFF55\uFF52\uFF49\uFF54\uFF59\uFF23"
       "\uFF4F\uFF4E\uFF54\uFF45\uFF58\uFF54\"]" +
           ascii},
      // An init container beyond the profile's 2 CPUs, 1024 MB and one GPU.
      {"64 CPUs, 1Ti and 8 GPUs",
       podInit(",\"resources\":{\"limits\":{\"cpu\":\"64\",\"memory\":\"1Ti\","
               "\"nvidia.com/gpu\":8}}"),
       2,
       "metadata.pod.initContainers[0].resources.limits.cpu" + bound +
           "cpu than the job's main container (2)"},
      {"memory above the profile's",
       podInit(",\"resources\":{\"limits\":{\"cpu\":\"2000m\",\"memory\":\"1Gi\"}}"), 2,
       "metadata.pod.initContainers[0].resources.limits.memory" + bound +
           "memory than the job's main container (1024M)"},
      {"GPUs above the profile's", podInit(",\"resources\":{\"limits\":{\"nvidia.com/gpu\":2}}"), 2,
       "metadata.pod.initContainers[0].resources.limits[\"nvidia.com/gpu\"]" + bound +
           "nvidia.com/gpu than the job's main container (1)"},
      {"a request above the main container's limit",
       podInit(",\"resources\":{\"requests\":{\"cpu\":\"2.5\"}}"), 2,
       "metadata.pod.initContainers[0].resources.requests.cpu" + bound +
           "cpu than the job's main container (2)"},
      {"a resource the main container has none of",
       podInit(",\"resources\":{\"limits\":{\"example.com/fpga\":\"1\"}}"), 2,
       "metadata.pod.initContainers[0].resources.limits[\"example.com/fpga\"]" + bound +
           "example.com/fpga than the job's main container (none)"},
      // Deeper than every message that carries the job could hold.
      {"metadata nested one level beyond the limit", ",\"metadata\":" + nestedObject(kMaxBodyDepth),
       400, "Invalid json object: nested deeper than " + std::to_string(kMaxBodyDepth) + " levels"},
  };
  const pid_t plugin = session_->pluginPid();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_->clearRequests();
    const Answer answer = submit(row.members);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.errorCode(), row.errorCode) << answer.body;
    EXPECT_EQ(answer.message(), row.message);
    EXPECT_TRUE(jobPosts().empty());
  }
  EXPECT_EQ(session_->pluginPid(), plugin);
}

TEST_F(KubernetesJobValues, OrdinaryJobsAndJobsNestedToTheLimitAreServedAlsoAfterARestart) {
  ASSERT_TRUE(start({kProfiles, kResources, {"use-templating=1"}}));
  struct Row {
    std::string name;
    std::string members;
    std::vector<std::string> inJob;  // texts of the Job sent to the API server
  };
  // The whole body is kMaxBodyDepth deep: the job, its metadata, then the rest; or the job,
  // "metadata", "pod", "initContainers", the init container and its member.
  const std::vector<Row> rows = {
      {"labels, an init container of the job's own and of its metadata, and an emptyDir",
       ",\"metadata\":{\"job\":{\"labels\":{\"team\":\"a\"}},\"pod\":{\"labels\":{\"app\":\"b\"},"
       "\"annotations\":{\"note\":\"unconfined\"},\"initContainers\":[{\"name\":\"setup\","
       "\"image\":\"img/a\",\"resources\":{\"limits\":{\"cpu\":\"2\",\"memory\":\"1G\","
       "\"nvidia.com/gpu\":1},\"requests\":{\"cpu\":\"500m\",\"memory\":\"512Mi\"}}}]}},"
       "\"initContainers\":[{\"name\":\"prepare\",\"image\":\"img/a\",\"command\":\"true\"}],"
       "\"mounts\":[{\"mountPath\":\"/scratch\",\"mountSource\":{\"type\":\"emptyDir\","
       "\"source\":{}}}]",
       {"\"team\": \"a\"", "\"app\": \"b\"", "name: \"prepare\"", "\"name\":\"setup\"",
        "\"cpu\":\"500m\"", "\"emptyDir\":{}"}},
      {"metadata nested to the limit",
       ",\"metadata\":" + nestedObject(kMaxBodyDepth - 1),
       {"\"app.kubernetes.io/managed-by\": \"launcher\""}},
      {"an init container of the metadata nested to the limit",
       ",\"metadata\":{\"pod\":{\"initContainers\":[{\"name\":\"deep\",\"image\":\"img/a\","
       "\"x\":" +
           nestedObject(kMaxBodyDepth - 5) + "}]}}",
       {"\"name\":\"deep\""}},
  };
  const pid_t plugin = session_->pluginPid();
  std::vector<std::string> ids;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_->clearRequests();
    const Answer answer = submit(row.members);
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 2000);
    ids.push_back(answer.object()["id"].getString());
    const std::vector<std::string> posts = jobPosts();
    ASSERT_EQ(posts.size(), 1u);
    for (const std::string& text : row.inJob)
      EXPECT_TRUE(has(posts[0], text)) << posts[0].substr(0, 4000);
  }
  // Each is shown, and listed whole to its owner and to an administrator.
  const auto expectServed = [&] {
    for (const std::string& id : ids)
      EXPECT_EQ(session_->requestAs(kUser, "GET", "/v1/jobs/" + id).status, 200) << id;
    for (const char* user : {kUser, kAdministrator}) {
      const Answer list = session_->requestAs(user, "GET", "/v1/jobs");
      ASSERT_EQ(list.status, 200) << user << ": " << list.body.substr(0, 2000);
      EXPECT_EQ(list.json().getArray().getSize(), ids.size()) << user;
    }
  };
  expectServed();
  EXPECT_EQ(session_->pluginPid(), plugin);
  // A new plugin finds them in the cluster and serves them as the first one did.
  ASSERT_TRUE(session_->killPlugin()) << session_->launcherLog();
  const pid_t restarted = session_->pluginPid();
  expectServed();
  EXPECT_EQ(session_->pluginPid(), restarted);
}

// An administrator's JSON override (templating off) sets an init container's resources beyond
// what the job's profile gives its main container.
TEST_F(KubernetesJobValues, AnAdministratorsOverrideStillSetsAnInitContainersResources) {
  testing_support::TempDir values;
  ::chmod(values.str().c_str(), 0755);
  const std::string file = values.file("resources.json");
  std::ofstream(file) << R"({"limits":{"cpu":"64","nvidia.com/gpu":8}})";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(
      start({std::string(kProfiles) +
                 "job-json-overrides=\"/spec/template/spec/initContainers/0/resources\":\"" + file +
                 "\"\n",
             kResources,
             {}}));
  fake_->clearRequests();
  const Answer answer = submit(
      ",\"initContainers\":[{\"name\":\"prepare\",\"image\":\"img/a\",\"command\":\"true\"}]");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::vector<std::string> posts = jobPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(has(posts[0], R"("resources":{"limits":{"cpu":"64","nvidia.com/gpu":8}})"))
      << posts[0];
}

}  // namespace
}  // namespace conformance_test
