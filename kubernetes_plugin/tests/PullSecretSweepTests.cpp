// The start-up sweep of orphaned image pull secrets, in process against the fake Kubernetes API
// server: the Jobs are the fake's, the secrets' listing is scripted so that each secret carries
// exactly the owner references and creation time of its case, and the sweep's clock is fixed.

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

#include <testing/LogCapture.hpp>
#include <testing/WaitUntil.hpp>

#include "ApiTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using api_test::ApiHarness;
using core::log::LogLevel;
using namespace std::chrono_literals;

// This has no trailing slash because it serves both as the path of the listing and as the prefix
// of a single secret's URI, which puts one slash and the name after it.
constexpr char kSecretsPath[] = "/api/v1/namespaces/default/secrets";
constexpr char kJobsPath[] = "/apis/batch/v1/namespaces/default/jobs";
// The sweep's clock is set to this instant and the creation times are counted back from it, so an
// age of 3600 or 3601 seconds is exact however long the test runs.
const boost::posix_time::ptime kNow = boost::posix_time::time_from_string("2030-06-01 12:00:00");

// The "Z" is added by hand because a ptime carries no zone. For 60 seconds the result is
// 2030-06-01T11:59:00Z, without the JSON quotes, which callers add.
std::string stampBefore(int seconds) {
  return boost::posix_time::to_iso_extended_string(kNow - boost::posix_time::seconds(seconds)) +
         "Z";
}

// A Job of the fake, optionally naming pull secrets in its pod template.
void seedJob(test_support::FakeKubeApi& fake, const std::string& name,
             const std::string& pullSecret = "") {
  // Three objects stay open here so that imagePullSecrets can still be added inside the pod spec;
  // the closing braces below end the pod spec, the template and the Job's spec.
  std::string spec = R"({"template":{"spec":{"containers":[{"name":"c","image":"i"}])";
  // The named entry is followed by an object without a name and by a bare string, so the sweep has
  // to pick out the reference among entries of the wrong shape.
  if (!pullSecret.empty())
    spec += R"(,"imagePullSecrets":[{"name":")" + pullSecret + R"("},{"other":1},"x"])";
  spec += "}}}";
  fake.seed("jobs", R"({"metadata":{"name":")" + name + R"("},"spec":)" + spec + "}");
}

// The listing answer holding `items` (JSON texts).
std::string secretList(const std::vector<std::string>& items) {
  std::string text = R"({"kind":"SecretList","apiVersion":"v1","metadata":{},"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i ? "," : "") + items[i];
  return text + "]}";
}

// Both ownerReferences and created are raw JSON, not string values: a time needs its own quotes,
// which lets a case pass the number 17 or an object in place of an array. An empty argument leaves
// the member out altogether.
std::string secret(const std::string& name, const std::string& ownerReferences,
                   const std::string& created) {
  std::string metadata = R"("name":")" + name + "\"";
  if (!ownerReferences.empty())
    metadata += R"(,"ownerReferences":)" + ownerReferences;
  if (!created.empty())
    metadata += R"(,"creationTimestamp":)" + created;
  return R"({"metadata":{)" + metadata + "}}";
}

// The names come from the requests the fake received, not from what it still stores, so a DELETE
// that was answered with an error counts as well. Requests of earlier sweeps stay in the result
// until clearRequests() is called.
std::set<std::string> deletedSecrets(test_support::FakeKubeApi& fake) {
  std::set<std::string> names;
  for (const core::json::Value& value : fake.requests()) {
    core::json::Object request = value.getObject();
    const std::string uri = request["uri"].getString();
    // rfind with position 0 is a prefix test. The substring then skips the path and its slash, so
    // ".../secrets/s-gone" gives "s-gone".
    if (request["method"].getString() == "DELETE" && uri.rfind(kSecretsPath, 0) == 0)
      names.insert(uri.substr(std::string(kSecretsPath).size() + 1));
  }
  return names;
}

class PullSecretSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.writeProfiles("");
    api_ = harness_.makeApi();
    ASSERT_TRUE(api_);
    ASSERT_FALSE(api_->initWithoutClusterForTest());
    api_->setClockForTest([] { return kNow; });
  }

  ApiHarness harness_;
  std::shared_ptr<api_test::InspectableApi> api_;
};

// A secret with a complete owner reference is judged by whether that Job exists or another Job
// names the secret, whatever its age. One without a usable reference is judged by age alone and
// goes once it is older than 3600 seconds.
TEST_F(PullSecretSweep, DeletesExactlyTheOrphansOfEachKind) {
  test_support::FakeKubeApi& fake = harness_.fake();
  seedJob(fake, "live-job");
  seedJob(fake, "referrer", "s-referenced");
  // The ages work against the expected outcome where they can: s-live-owner is old and stays,
  // while s-dead-owner is young and goes. A sweep that looked at age first would fail on both.
  const std::string young = "\"" + stampBefore(60) + "\"";
  const std::string old = "\"" + stampBefore(7200) + "\"";
  // A ConfigMap called live-job does not count as the Job of that name, and an ownerReferences
  // object counts as no owner at all. The last two items have no name to delete by and must simply
  // be passed over.
  const std::vector<std::string> items{
      secret("s-live-owner", R"([{"kind":"Job","name":"live-job"}])", old),
      secret("s-dead-owner", R"([{"kind":"Job","name":"gone-job"}])", young),
      secret("s-other-kind", R"([{"kind":"ConfigMap","name":"live-job"}])", young),
      secret("s-incomplete-owners", R"([{"kind":"Job"},{"name":"gone-job"},7])", young),
      secret("s-incomplete-old", R"([{"kind":"Job"}])", old),
      secret("s-referenced", R"([{"kind":"Job","name":"gone-job"}])", old),
      secret("s-3600", "", "\"" + stampBefore(3600) + "\""),
      secret("s-3601", "", "\"" + stampBefore(3601) + "\""),
      secret("s-no-time", "", ""),
      secret("s-bad-time", "", "\"yesterday\""),
      secret("s-number-time", "", "17"),
      secret("s-owners-object", R"({"kind":"Job","name":"live-job"})", old),
      secret("s-failing-delete", R"([{"kind":"Job","name":"gone-job"}])", young),
      R"({"metadata":{"ownerReferences":[]}})",
      R"({"kind":"Secret"})",
  };
  fake.answerNext("GET", kSecretsPath, 200, secretList(items));
  fake.failNext("DELETE", std::string(kSecretsPath) + "/s-failing-delete", 1, 500);
  test_support::LogCapture log;
  api_->sweepOrphanedPullSecrets();

  // s-failing-delete belongs here because the set holds attempts.
  EXPECT_EQ(deletedSecrets(fake),
            (std::set<std::string>{"s-dead-owner", "s-other-kind", "s-incomplete-old", "s-3601",
                                   "s-owners-object", "s-failing-delete"}));
  EXPECT_EQ(log.count(LogLevel::WARNING,
                      {"Pull-secret sweep: failed to delete orphaned secret 's-failing-delete': "}),
            1u);
  // The count matches the six names above, the failing one included, so this line does not tell
  // that a deletion succeeded.
  EXPECT_EQ(log.count(LogLevel::INFO, {"Pull-secret sweep: deleting orphaned secret '"}), 6u);
  // Without a readable creation time the age is unknown, and the secret is kept.
  for (const char* name : {"s-no-time", "s-bad-time", "s-number-time"}) {
    EXPECT_EQ(log.count(LogLevel::DEBUG, {std::string("skipping ownerReference-less secret '") +
                                          name + "' - creationTimestamp missing or unparseable"}),
              1u)
        << name;
  }
  // An age of exactly 3600 seconds is still within the grace period; 3601 is the first that is
  // not. In s-incomplete-owners a kind without a name, a name without a kind and a number add up
  // to no owner, so its age of 60 seconds keeps it.
  for (const char* name : {"s-3600", "s-incomplete-owners"}) {
    EXPECT_EQ(log.count(LogLevel::DEBUG, {std::string("skipping ownerReference-less secret '") +
                                          name + "' within grace period (possibly mid-patch)"}),
              1u)
        << name;
  }
  // The secrets were asked for by the plugin's own label.
  const std::vector<std::string> listings = fake.requestUris(kSecretsPath);
  // This has to stop the test, since front() on an empty vector is undefined.
  ASSERT_FALSE(listings.empty());
  EXPECT_NE(listings.front().find("labelSelector=zenth.com%2Fmanaged-by%3Dlauncher"),
            std::string::npos)
      << listings.front();
}

TEST_F(PullSecretSweep, FailingListingsDeleteNothing) {
  test_support::FakeKubeApi& fake = harness_.fake();
  // Its owner is gone, so a sweep with working listings would delete it; that it stays is due to
  // the failures alone.
  const std::string orphan = secret("s-orphan", R"([{"kind":"Job","name":"gone"}])", "");
  fake.failNext("GET", kJobsPath, 1, 500);
  fake.answerNext("GET", kSecretsPath, 200, secretList({orphan}));
  test_support::LogCapture log;
  api_->sweepOrphanedPullSecrets();
  EXPECT_EQ(
      log.count(LogLevel::ERROR,
                {"Pull-secret sweep: listing jobs failed, cannot reclaim orphaned secrets: "}),
      1u);
  // The Jobs are listed first, and without them no secret can be called an orphan, so the sweep
  // ends before asking for secrets.
  EXPECT_TRUE(fake.requestUris(kSecretsPath).empty());

  // The scripted secrets answer was not used up by the first sweep and would otherwise still be
  // waiting beside the failure set next.
  fake.clearAnswers();
  fake.failNext("GET", kSecretsPath, 1, 500);
  api_->sweepOrphanedPullSecrets();
  EXPECT_EQ(log.count(LogLevel::WARNING, {"Pull-secret sweep: listing secrets failed: "}), 1u);
  // The requests were not cleared in between, so this covers both sweeps.
  EXPECT_TRUE(deletedSecrets(fake).empty());
}

// A Job made between the two listings (by another plugin instance of the namespace) keeps its
// secret: the Jobs are listed once more before a secret goes for its owner's absence.
TEST_F(PullSecretSweep, OwnerCreatedBetweenTheListingsKeepsItsSecret) {
  test_support::FakeKubeApi& fake = harness_.fake();
  const std::string young = "\"" + stampBefore(10) + "\"";
  // Holding the secrets request stops the sweep after its first Jobs listing, and meanwhile() then
  // changes the cluster at exactly that point. The sweep needs its own thread because its call
  // blocks. The result of the wait is returned, not asserted here, so that the thread is released
  // and joined even after a timeout; destroying a joinable std::thread ends the process.
  const auto sweepWhileHeld = [&](const std::function<void()>& meanwhile) {
    fake.hold("GET", kSecretsPath);
    std::thread sweep([&] { api_->sweepOrphanedPullSecrets(); });
    const bool held = testing_support::waitUntil([&] { return fake.held() == 1; }, 30s);
    meanwhile();
    fake.release(-1);
    sweep.join();
    return held;
  };

  // The owner of s-late appears during the hold. The owner of s-late-ref stays gone, but a late
  // Job names the secret in its pod template. Only s-gone has neither.
  fake.answerNext("GET", kSecretsPath, 200,
                  secretList({secret("s-late", R"([{"kind":"Job","name":"late-job"}])", young),
                              secret("s-late-ref", R"([{"kind":"Job","name":"gone"}])", young),
                              secret("s-gone", R"([{"kind":"Job","name":"gone"}])", young)}));
  ASSERT_TRUE(sweepWhileHeld([&] {
    seedJob(fake, "late-job");
    seedJob(fake, "late-referrer", "s-late-ref");
  }));
  EXPECT_EQ(deletedSecrets(fake), std::set<std::string>{"s-gone"});
  EXPECT_EQ(fake.requestUris(kJobsPath).size(), 2u);

  // The second listing fails: such secrets are kept for a later sweep.
  fake.clearRequests();
  test_support::LogCapture log;
  fake.answerNext("GET", kSecretsPath, 200,
                  secretList({secret("s-unsure", R"([{"kind":"Job","name":"gone"}])", young)}));
  // The failure is set during the hold so that it hits the second Jobs listing. Set earlier, it
  // would fail the first one and the sweep would not reach the held request.
  ASSERT_TRUE(sweepWhileHeld([&] { fake.failNext("GET", kJobsPath, 1, 500); }));
  EXPECT_TRUE(deletedSecrets(fake).empty());
  EXPECT_EQ(log.count(LogLevel::WARNING, {"Pull-secret sweep: listing jobs again failed"}), 1u);

  // Without a secret whose owner is missing, the Jobs are listed once.
  fake.clearRequests();
  fake.answerNext("GET", kSecretsPath, 200,
                  secretList({secret("s-ownerless", "", "\"" + stampBefore(7200) + "\"")}));
  api_->sweepOrphanedPullSecrets();
  EXPECT_EQ(deletedSecrets(fake), std::set<std::string>{"s-ownerless"});
  EXPECT_EQ(fake.requestUris(kJobsPath).size(), 1u);
}

// The sweep runs at start-up only when a registry is configured that provisions pull secrets.
TEST(PullSecretSweepAtStartUp, OnlyWithARegistryThatProvisionsPullSecrets) {
  struct Case {
    std::string name;
    std::string imageConfig;  // empty: no file
    bool sweeps;
  };
  // The text ends in a newline, so the provisioning line appended below, indented by two spaces,
  // becomes a member of registry beside auth.
  const std::string registry =
      "registry:\n  name: test\n  url: https://127.0.0.1:9\n  auth:\n    username: u\n"
      "    password-file: PASSWORD\n";
  // The last case does not mention provision-pull-secret, so it also shows that provisioning is on
  // by default.
  for (const Case& c :
       std::vector<Case>{{"no file", "", false},
                         {"no registry", "# nothing configured\n", false},
                         {"broken file", "registry: [\n", false},
                         {"provisioning off", registry + "  provision-pull-secret: false\n", false},
                         {"provisioning on", registry, true}}) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps the request counts separate.
    ApiHarness harness;
    harness.writeProfiles("");
    if (!c.imageConfig.empty()) {
      const std::string password = harness.file("password");
      // The temporary stream closes at the end of the statement, so the password is on disk before
      // init() can read it.
      std::ofstream(password) << "secret\n";
      ::chmod(password.c_str(), 0600);
      std::string text = c.imageConfig;
      // The search is case-sensitive and therefore passes over the key password-file. The broken
      // and the empty configuration have no placeholder and are written as they are.
      const std::size_t at = text.find("PASSWORD");
      if (at != std::string::npos)
        text.replace(at, 8, password);
      std::ofstream(harness.file("images.conf")) << text;
      harness.setImageConfigPath(harness.file("images.conf"));
    }
    auto api = harness.makeApi(false, boost::posix_time::hours(24), true);
    ASSERT_TRUE(api);
    test_support::LogCapture log;
    const core::Error error = api->init();
    // A broken image configuration must not fail init(); it only costs the registry and leaves the
    // warning checked below.
    ASSERT_FALSE(error) << error.asString();
    // Nothing waits here, so the listing must have been requested by the time init() returns.
    EXPECT_EQ(harness.fake().requestUris(kSecretsPath).size(), c.sweeps ? 1u : 0u);
    EXPECT_EQ(log.count(LogLevel::WARNING, {"Failed to load image registry config from '",
                                            "'; registry discovery "
                                            "is disabled"}),
              c.name == "broken file" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
