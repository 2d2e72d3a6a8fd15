// One run of vexmoor-kubernetes-launcher as the launcher starts it, against the fake Kubernetes
// API server, for the tests that drive the real program over its pipes: the fake (started
// first, so it can be seeded), the plugin's own scratch, log, profile and token files, the
// launcher's argument list with the connection settings, and the first exchanges.
//
// As root the plugin runs for the server user vx-alice (it lowers its effective user to it), so
// the token file and the profile folder belong to that account; otherwise to the test's user.

#ifndef KUBERNETES_PLUGIN_TESTS_KUBERNETES_PLUGIN_RUN_HPP
#define KUBERNETES_PLUGIN_TESTS_KUBERNETES_PLUGIN_RUN_HPP

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <core/Base64.hpp>

#include <testing/FakeKubeApi.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/PluginExchange.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace job_launcher::impls::kubernetes::plugin_run {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeKubeApi;
using test_support::PluginExchange;
using test_support::PluginProcess;
using testing_support::readFile;

inline constexpr auto kWait = 30s;

// vx-alice as root (the plugin lowers its effective user to it), else the test's own user.
inline std::string serverUser() {
  return testing_support::isRoot() ? "vx-alice" : testing_support::currentUserName();
}

inline void chownTo(const fs::path& path, const std::string& account) {
  if (!testing_support::isRoot())
    return;
  passwd* entry = ::getpwnam(account.c_str());
  ASSERT_NE(entry, nullptr) << account;
  ASSERT_EQ(::chown(path.c_str(), entry->pw_uid, entry->pw_gid), 0) << path;
}

class KubernetesRun {
 public:
  KubernetesRun() : fake_(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS) {
    ::chmod(dir_.str().c_str(), 0755);
    fs::create_directories(logDir());
    ::chmod(logDir().c_str(), 0777);
    fs::create_directories(profileDir());
    chownTo(profileDir(), serverUser());
    writeProfiles("[*]\nmax-cpus=4\n", "");
    std::ofstream(tokenFile()) << "test-token\n";
    ::chmod(tokenFile().c_str(), 0600);
    chownTo(tokenFile(), serverUser());
    EXPECT_FALSE(core::base64::encode(readFile(fake_.caFile()), &authority_));
  }

  FakeKubeApi& fake() { return fake_; }
  std::string dir() const { return dir_.str(); }
  std::string scratch() const { return dir_.file("scratch"); }
  std::string logDir() const { return dir_.file("logs"); }
  std::string profileDir() const { return dir_.file("profiles"); }
  std::string tokenFile() const { return dir_.file("token"); }
  std::string userProfiles() const { return profileDir() + "/launcher.kubernetes.profiles.conf"; }
  std::string resourceProfiles() const {
    return profileDir() + "/launcher.kubernetes.resources.conf";
  }

  void writeProfiles(const std::string& users, const std::string& resources) const {
    std::ofstream(userProfiles(), std::ios::trunc) << users;
    std::ofstream(resourceProfiles(), std::ios::trunc) << resources;
    ::chmod(userProfiles().c_str(), 0644);
    ::chmod(resourceProfiles().c_str(), 0644);
  }

  // The launcher's argument list, the connection to the fake in the namespace "default" and
  // the profile files; an override with an empty value drops the option.
  std::vector<std::string> arguments(const std::map<std::string, std::string>& overrides = {}) {
    std::map<std::string, std::string> options{
        {"--server-user", serverUser()},
        {"--enable-debug-logging", "1"},
        {"--scratch-path", scratch()},
        {"--logging-dir", logDir()},
        {"--heartbeat-interval-seconds", "0"},
        {"--job-expiry-hours", "24"},
        {"--plugin-name", "kube"},
        {"--plugin-metrics-interval-seconds", "0"},
        {"--api-url", fake_.url("https")},
        {"--auth-token-path", tokenFile()},
        {"--certificate-authority", authority_},
        {"--kubernetes-namespace", "default"},
        {"--profile-config", userProfiles()},
        {"--resource-profile-config", resourceProfiles()},
        {"--image-config", dir_.file("no-images.conf")},
    };
    for (const auto& [name, value] : overrides) {
      if (value.empty())
        options.erase(name);
      else
        options[name] = value;
    }
    std::vector<std::string> list;
    for (const auto& [name, value] : options) {
      list.push_back(name);
      list.push_back(value);
    }
    return list;
  }

  // As the test's user, or as `account` when given (its real and effective user then).
  std::unique_ptr<PluginProcess> start(const std::vector<std::string>& arguments,
                                       const char* account = nullptr,
                                       const std::vector<std::string>& environment = {}) const {
    // A process that changed its effective user cannot be inspected by the leak checker.
    std::vector<std::string> env{"VX_LOG_DIR=" + logDir(), "LSAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), environment.begin(), environment.end());
    if (account == nullptr)
      return std::make_unique<PluginProcess>(VX_KUBERNETES_LAUNCHER, arguments, env);
    std::vector<std::string> wrapped{"--reuid", account,         "--regid",
                                     account,   "--init-groups", VX_KUBERNETES_LAUNCHER};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return std::make_unique<PluginProcess>("/usr/bin/setpriv", wrapped, env);
  }

  std::string logText() const { return readFile(logDir() + "/vexmoor-kubernetes-launcher.log"); }
  std::string debugLogText() const {
    return readFile(logDir() + "/vexmoor-kubernetes-launcher-debug.log");
  }
  std::size_t logCount(const std::string& text) const {
    return testing_support::countOccurrences(logText(), text);
  }

 private:
  testing_support::TempDir dir_;
  FakeKubeApi fake_;
  std::string authority_;
};

// Bootstraps the plugin; true when it answered with the bootstrap response.
inline bool bootstrap(PluginExchange& exchange) {
  if (!exchange.sendFrame(
          R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})"))
    return false;
  std::optional<core::json::Object> answer = exchange.answerTo(1);
  return answer && (*answer)["messageType"].getInt() == 1;
}

inline std::optional<core::json::Object> clusterInfo(PluginExchange& exchange,
                                                     std::uint64_t requestId,
                                                     const std::string& user = "vx-alice") {
  if (!exchange.sendFrame(R"({"messageType":9,"requestId":)" + std::to_string(requestId) +
                          R"(,"requestUsername":")" + user + R"(","username":")" + user + R"("})"))
    return std::nullopt;
  return exchange.answerTo(requestId);
}

inline std::optional<core::json::Object> configReload(PluginExchange& exchange,
                                                      std::uint64_t requestId) {
  if (!exchange.sendFrame(R"({"messageType":202,"requestId":)" + std::to_string(requestId) +
                          R"(,"requestUsername":"*","username":"*"})"))
    return std::nullopt;
  return exchange.answerTo(requestId);
}

// "type=maxValue" of each resource limit of a cluster information answer.
inline std::vector<std::string> limitMaxima(core::json::Object info) {
  std::vector<std::string> limits;
  for (const core::json::Value& value : info["resourceLimits"].getArray()) {
    core::json::Object limit = value.getObject();
    limits.push_back(limit["type"].getString() + "=" +
                     (limit.hasMember("maxValue") ? limit["maxValue"].getString() : ""));
  }
  return limits;
}

}  // namespace job_launcher::impls::kubernetes::plugin_run

#endif  // KUBERNETES_PLUGIN_TESTS_KUBERNETES_PLUGIN_RUN_HPP
