// vexmoor-kubernetes-launcher as the launcher runs it: the real program on pipes against the
// fake Kubernetes API server, with its profile files in a temporary tree, configuration reload
// requests and real SIGHUPs as an administrator sends them.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/KubernetesLauncherMain.hpp>

#include "KubernetesPluginRun.hpp"
#include "TestText.hpp"
#include "registry/RegistryTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using namespace plugin_run;
using test_text::has;

class KubernetesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::isRoot()) {
      VX_REQUIRE_ACCOUNT("vx-alice");
    }
  }

  // Started and bootstrapped.
  void startPlugin(const std::map<std::string, std::string>& overrides = {},
                   const std::vector<std::string>& environment = {}) {
    plugin_ = run_.start(run_.arguments(overrides), nullptr, environment);
    exchange_ = std::make_unique<PluginExchange>(*plugin_, kWait);
    ASSERT_TRUE(bootstrap(*exchange_)) << plugin_->stderrText() << run_.logText();
  }

  void TearDown() override {
    if (plugin_ && plugin_->isRunning()) {
      plugin_->closeStdin();
      EXPECT_EQ(plugin_->waitForExit(kWait), 0) << plugin_->stderrText();
    }
  }

  bool waitForLog(const std::string& text, std::size_t count = 1) {
    return testing_support::waitUntil([&] { return run_.logCount(text) >= count; }, kWait);
  }

  KubernetesRun run_;
  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<PluginExchange> exchange_;
};

TEST(PruneTimings, ExpiryInWholeSecondsAndTheCheckIntervalWithinItsBounds) {
  struct Case {
    double hours;
    long expirySeconds;
    long checkSeconds;
  };
  for (const Case& c :
       std::vector<Case>{{0.5, 1800, 1800}, {0.001, 4, 30}, {48, 172800, 3600}, {0.25, 900, 900}}) {
    SCOPED_TRACE(c.hours);
    const PruneTimings timings = pruneTimings(c.hours);
    EXPECT_EQ(timings.jobExpiry.total_seconds(), c.expirySeconds);
    EXPECT_EQ(timings.checkInterval.total_seconds(), c.checkSeconds);
  }
}

// Started by the launcher: it tells how it was started, adopts the (empty) cluster and answers.
TEST_F(KubernetesProgram, StartsReportsTheServerVersionAndAnswersClusterInformation) {
  startPlugin();
  std::optional<core::json::Object> info = clusterInfo(*exchange_, 2);
  ASSERT_TRUE(info) << run_.logText();
  EXPECT_EQ((*info)["messageType"].getInt(), 8) << info->write();
  EXPECT_EQ(limitMaxima(*info), (std::vector<std::string>{"cpuCount=4.000000", "CPU Request=",
                                                          "memory=", "Memory Request="}));
  EXPECT_TRUE(waitForLog("Kubernetes API server version: v1.29.0-fake")) << run_.logText();
  EXPECT_TRUE(has(run_.logText(), testing_support::isRoot()
                                      ? "Kubernetes plugin started as root; will drop to service "
                                        "user after initialization"
                                      : "Kubernetes plugin started as service user (non-root "
                                        "mode)"))
      << run_.logText();
}

// What ends the program before it serves: nothing reaches the cluster.
TEST_F(KubernetesProgram, BrokenProfilesOrHelpEndTheProgramBeforeAnyRequest) {
  run_.writeProfiles("[*]\nmax-cpus=four\n", "");
  plugin_ = run_.start(run_.arguments());
  EXPECT_EQ(plugin_->waitForExit(kWait), 1) << plugin_->stderrText();
  EXPECT_TRUE(has(run_.logText(), "Error loading user profiles: ")) << run_.logText();

  run_.writeProfiles("[*]\n", "[broken\n");
  plugin_ = run_.start(run_.arguments());
  EXPECT_EQ(plugin_->waitForExit(kWait), 1) << plugin_->stderrText();
  EXPECT_TRUE(has(run_.logText(), "Error loading resource profiles: ")) << run_.logText();

  plugin_ = run_.start({"--help"});
  const std::string help = plugin_->readRawUntilClosed(kWait);
  EXPECT_EQ(plugin_->waitForExit(kWait), 0);
  EXPECT_TRUE(has(help, "--api-url")) << help;
  EXPECT_FALSE(has(help, "Generating template file")) << help;
  EXPECT_EQ(run_.fake().requests().getSize(), 0u);
}

TEST_F(KubernetesProgram, ReloadRequestsReportEachKindOfFailureAndKeepWhatWasInForce) {
  startPlugin();
  // A broken resource profile: nothing changes, not even the valid user profiles.
  run_.writeProfiles("[*]\nmax-cpus=8\n", "[broken\n");
  std::optional<core::json::Object> answer = configReload(*exchange_, 2);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["errorType"].getInt(), 1) << answer->write();
  EXPECT_TRUE(has((*answer)["errorMessage"].getString(), "Error loading resource profiles: "))
      << answer->write();
  EXPECT_EQ((*answer)["errorMessage"].getString().back(), '\n');
  EXPECT_EQ(limitMaxima(*clusterInfo(*exchange_, 3))[0], "cpuCount=4.000000");

  // Both valid: in force, and their last-known-good copies are written.
  run_.writeProfiles("[*]\nmax-cpus=8\n", "[small]\ncpus=1\n");
  answer = configReload(*exchange_, 4);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["errorType"].getInt(), 0) << answer->write();
  EXPECT_EQ((*answer)["errorMessage"].getString(), "");
  std::optional<core::json::Object> info = clusterInfo(*exchange_, 5);
  EXPECT_EQ(limitMaxima(*info)[0], "cpuCount=8.000000");
  EXPECT_TRUE(has(info->write(), "\"name\":\"small\"")) << info->write();
  EXPECT_TRUE(fs::exists(run_.profileDir() + "/.launcher.kubernetes.profiles.conf.active"));

  // No copy can be written beside the files: the new profiles are in force, so the reload
  // succeeded, with a WARNING naming the copies it could not keep.
  run_.writeProfiles("[*]\nmax-cpus=2\n", "");
  ASSERT_EQ(::chmod(run_.profileDir().c_str(), 0555), 0);
  answer = configReload(*exchange_, 6);
  ::chmod(run_.profileDir().c_str(), 0755);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["errorType"].getInt(), 0) << answer->write();
  EXPECT_EQ((*answer)["errorMessage"].getString(), "");
  EXPECT_EQ(limitMaxima(*clusterInfo(*exchange_, 7))[0], "cpuCount=2.000000");
  EXPECT_TRUE(has(run_.logText(), "their last known good copy could not be kept"))
      << run_.logText();
  EXPECT_TRUE(has(run_.logText(), run_.profileDir() + "/.launcher.kubernetes.profiles.conf.active"))
      << run_.logText();
}

// A start whose last known good copy cannot be written (a folder holds its name) serves all the
// same, with a WARNING naming the copy.
TEST_F(KubernetesProgram, StartWhoseCopyCannotBeKeptServesWithAWarning) {
  const std::string copy = run_.profileDir() + "/.launcher.kubernetes.profiles.conf.active";
  fs::create_directories(copy + "/held");
  startPlugin();
  EXPECT_TRUE(clusterInfo(*exchange_, 2)) << run_.logText();
  EXPECT_TRUE(waitForLog("their last known good copy could not be kept")) << run_.logText();
  EXPECT_TRUE(has(run_.logText(), copy)) << run_.logText();
}

// The registry images of a cluster information answer.
std::vector<std::string> registryImages(core::json::Object info, const std::string& host) {
  std::vector<std::string> images;
  if (!info.hasMember("images"))
    return images;
  for (const core::json::Value& value : info["images"].getArray()) {
    const std::string image = value.getObject()["image"].getString();
    if (image.rfind(host, 0) == 0)
      images.push_back(image);
  }
  return images;
}

TEST_F(KubernetesProgram, ReloadsOfTheImageFileKeepOrDropTheRegistry) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  const std::string password = run_.profileDir() + "/registry-password";
  std::ofstream(password) << registries.password("basic") << "\n";
  ::chmod(password.c_str(), 0600);
  chownTo(password, serverUser());
  const std::string images = run_.profileDir() + "/launcher.kubernetes.images.conf";
  const auto writeImages = [&](const std::string& text) {
    std::ofstream(images, std::ios::trunc) << text;
    ::chmod(images.c_str(), 0644);
  };
  writeImages("registry:\n  name: test\n  url: " + registries.url("basic") +
              "\n  auth:\n    username: " + registries.value("basic", "username") +
              "\n    password-file: " + password + "\n  repository-list: [team/app]\n");
  startPlugin({{"--image-config", images}}, {"SSL_CERT_FILE=" + registries.ca()});
  const std::string host = "127.0.0.1:" + registries.value("basic", "port");
  const std::vector<std::string> offered = registryImages(*clusterInfo(*exchange_, 2), host);
  EXPECT_FALSE(offered.empty()) << run_.logText();

  // A broken file: the answer says so (-1), the new profiles are in force, the registry stays.
  writeImages("registry: [\n");
  run_.writeProfiles("[*]\nmax-cpus=9\n", "");
  std::optional<core::json::Object> answer = configReload(*exchange_, 3);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["errorType"].getInt(), -1) << answer->write();
  EXPECT_FALSE((*answer)["errorMessage"].getString().empty());
  std::optional<core::json::Object> info = clusterInfo(*exchange_, 4);
  EXPECT_EQ(limitMaxima(*info)[0], "cpuCount=9.000000");
  EXPECT_EQ(registryImages(*info, host), offered);
  EXPECT_TRUE(has(run_.logText(), "Failed to reload image registry config: ")) << run_.logText();

  // A file without a registry: success, and only the profiles' images from now on.
  writeImages("# no registry\n");
  answer = configReload(*exchange_, 5);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["errorType"].getInt(), 0) << answer->write();
  EXPECT_TRUE(registryImages(*clusterInfo(*exchange_, 6), host).empty());
  EXPECT_TRUE(
      has(run_.logText(), "Image registry config removed or empty, falling back to profiles.conf"))
      << run_.logText();
}

TEST_F(KubernetesProgram, SighupReloadsLoggingThenProfilesOncePerSignalInOrder) {
  startPlugin();
  run_.writeProfiles("[*]\nmax-cpus=6\n", "");
  ASSERT_EQ(::kill(plugin_->pid(), SIGHUP), 0);
  ASSERT_TRUE(waitForLog("Successfully reloaded configuration")) << run_.logText();
  EXPECT_EQ(run_.logCount("Reloading logging configuration..."), 1u) << run_.logText();
  EXPECT_EQ(run_.logCount("Successfully reloaded configuration"), 1u) << run_.logText();
  EXPECT_EQ(run_.logCount("templating configuration"), 0u) << run_.logText();
  EXPECT_EQ(limitMaxima(*clusterInfo(*exchange_, 2))[0], "cpuCount=6.000000");

  // Two signals at once: both handled, the second after the first.
  run_.writeProfiles("[*]\nmax-cpus=7\n", "");
  ASSERT_EQ(::kill(plugin_->pid(), SIGHUP), 0);
  ASSERT_EQ(::kill(plugin_->pid(), SIGHUP), 0);
  ASSERT_TRUE(waitForLog("Successfully reloaded configuration", 2)) << run_.logText();
  // Signals sent at once may be merged into one by the kernel; every one that arrived is
  // followed by its reload.
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return run_.logCount("Successfully reloaded configuration") ==
               run_.logCount("Reloading logging configuration...");
      },
      kWait))
      << run_.logText();
  const std::string log = run_.logText();
  EXPECT_LT(log.find("Reloading logging configuration..."), log.find("Reloading configuration..."));
  EXPECT_EQ(limitMaxima(*clusterInfo(*exchange_, 3))[0], "cpuCount=7.000000");
}

TEST_F(KubernetesProgram, SighupWithTemplatingReloadsTheTemplatesAndStillTheProfiles) {
  startPlugin({{"--use-templating", "1"}});
  EXPECT_TRUE(fs::exists(run_.scratch() + "/job.tpl"));
  run_.writeProfiles("[*]\nmax-cpus=5\n", "");
  ASSERT_EQ(::kill(plugin_->pid(), SIGHUP), 0);
  ASSERT_TRUE(waitForLog("Successfully reloaded configuration")) << run_.logText();
  EXPECT_EQ(run_.logCount("Reloading templating configuration..."), 1u);
  EXPECT_EQ(run_.logCount("Successfully reloaded templating configuration"), 1u);

  // A template broken on disk: its error, and the profiles are reloaded all the same.
  std::ofstream(run_.scratch() + "/job.tpl", std::ios::trunc)
      << "# Version: 2.5.0\nkind: {{ .Job.name\n";
  run_.writeProfiles("[*]\nmax-cpus=3\n", "");
  ASSERT_EQ(::kill(plugin_->pid(), SIGHUP), 0);
  ASSERT_TRUE(waitForLog("Successfully reloaded configuration", 2)) << run_.logText();
  EXPECT_EQ(run_.logCount("Successfully reloaded templating configuration"), 1u);
  EXPECT_TRUE(has(run_.logText(), "Could not reload templating configuration: ")) << run_.logText();
  EXPECT_EQ(limitMaxima(*clusterInfo(*exchange_, 2))[0], "cpuCount=3.000000");
}

// Over the pipes: a refusal is one ErrorResponse and nothing reaches the cluster; an accepted
// job is answered Pending under its Job's name and found by later state requests.
TEST_F(KubernetesProgram, SubmissionsOverThePipesAreAnsweredOnceAndFoundLater) {
  startPlugin();
  const std::string user = testing_support::currentUserName();
  const std::string job =
      R"({"name":"piped","user":")" + user + R"(","command":"true","container":{"image":"img/a"})";
  struct Refusal {
    std::string extra;
    std::string message;
  };
  const std::vector<Refusal> refusals{
      {R"(,"config":[{"name":"secret","value":"a:b"}])",
       "Invalid secret: a:b - must be in the form of [Secret name]:[Secret key]:[Environment var "
       "name]"},
      {R"(,"resourceLimits":[{"type":"cpuCount","value":"5"}])",
       "Specified CPU resource limit invalid. Must be a positive non-zero number which is less "
       "than or equal to 4.000000"},
  };
  std::uint64_t requestId = 2;
  for (const Refusal& refusal : refusals) {
    std::optional<core::json::Object> answer =
        exchange_->submit(requestId++, user, job + refusal.extra + "}");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["errorCode"].getInt(), 2);
    EXPECT_EQ((*answer)["errorMessage"].getString(), refusal.message);
  }
  EXPECT_TRUE(
      run_.fake().control(R"({"cmd":"list","resource":"jobs"})")["items"].getArray().isEmpty());

  std::optional<core::json::Object> answer = exchange_->submit(requestId++, user, job + "}");
  ASSERT_TRUE(answer && (*answer)["jobs"].isArray()) << (answer ? answer->write() : "");
  core::json::Object created = (*answer)["jobs"].getArray()[0].getObject();
  EXPECT_EQ(created["status"].getString(), "Pending");
  const std::string id = created["id"].getString();
  core::json::Array found = exchange_->state(requestId++, id);
  ASSERT_EQ(found.getSize(), 1u);
  EXPECT_EQ(found[0].getObject()["id"].getString(), id);
  EXPECT_EQ(
      run_.fake().control(R"({"cmd":"list","resource":"jobs"})")["items"].getArray().getSize(), 1u);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
