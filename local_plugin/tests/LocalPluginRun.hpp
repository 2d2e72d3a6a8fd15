// One run of vexmoor-local-launcher as the launcher starts it, for the tests that drive the
// real program over its pipes: its own scratch, log, key and profile files, the launcher's
// argument list, the first exchanges (bootstrap, the next answer that is no heartbeat), and a
// fixture that runs jobs through it with the launcher's side of the pipes at hand.

#ifndef LOCAL_PLUGIN_TESTS_LOCAL_PLUGIN_RUN_HPP
#define LOCAL_PLUGIN_TESTS_LOCAL_PLUGIN_RUN_HPP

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

#include <local_plugin/FileUtils.hpp>
#include <local_plugin/LocalLauncherMain.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/PluginExchange.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace job_launcher::impls::local::plugin_run {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PluginProcess;
using testing_support::readFile;

inline constexpr auto kWait = 30s;
inline constexpr char kServerUser[] = "vx-alice";

inline std::string systemHostname() {
  std::string hostname;
  EXPECT_FALSE(getHostname(&hostname));
  return hostname;
}

inline void chownTo(const fs::path& path, const char* account) {
  passwd* entry = ::getpwnam(account);
  ASSERT_NE(entry, nullptr) << account;
  ASSERT_EQ(::chown(path.c_str(), entry->pw_uid, entry->pw_gid), 0) << path;
}

inline uid_t uidOf(const char* account) {
  passwd* entry = ::getpwnam(account);
  return entry == nullptr ? 0 : entry->pw_uid;
}

inline uid_t ownerOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_uid;
}

inline core::json::Object parse(const std::string& text) {
  return testing_support::parseObject(text);
}

template <typename Predicate>
inline bool waitFor(Predicate predicate, std::chrono::milliseconds limit = kWait) {
  return testing_support::waitUntil(predicate, limit);
}

// One plugin start in its own directory: scratch path, logs, key file and the two profile
// files, in a directory of the server user so the last-known-good copies can be written.
class LocalRun {
 public:
  LocalRun() {
    ::chmod(dir_.str().c_str(), 0755);
    fs::create_directories(logDir());
    ::chmod(logDir().c_str(), 0777);
    fs::create_directories(profileDir());
    writeProfiles("[*]\nmax-cpus=4\nmax-mem-mb=8192\n", "[small]\ncpus=1\n");
    std::ofstream(keyFile()) << std::string(40, 'k');
    ::chmod(keyFile().c_str(), 0600);
  }

  std::string scratch() const { return dir_.file("scratch"); }
  std::string logDir() const { return dir_.file("logs"); }
  std::string profileDir() const { return dir_.file("profiles"); }
  std::string keyFile() const { return dir_.file("secure-cookie-key"); }
  std::string userProfiles() const { return profileDir() + "/launcher.local.profiles.conf"; }
  std::string resourceProfiles() const { return profileDir() + "/launcher.local.resources.conf"; }
  fs::path nodeDir() const { return fs::path(scratch()) / "jobs" / systemHostname(); }

  void writeProfiles(const std::string& users, const std::string& resources) const {
    std::ofstream(userProfiles()) << users;
    std::ofstream(resourceProfiles()) << resources;
  }

  // The launcher's argument list plus the Local options the tests need.
  std::vector<std::string> arguments(const std::map<std::string, std::string>& overrides = {},
                                     const std::string& serverUser = kServerUser) const {
    std::map<std::string, std::string> options{
        {"--server-user", serverUser},
        {"--enable-debug-logging", "0"},
        {"--scratch-path", scratch()},
        {"--logging-dir", logDir()},
        {"--heartbeat-interval-seconds", "0"},
        {"--job-expiry-hours", "24"},
        {"--plugin-name", "local"},
        {"--plugin-metrics-interval-seconds", "0"},
        {"--drastel-path", VX_DRASTEL},
        {"--secure-cookie-key-file", keyFile()},
        {"--profile-config", userProfiles()},
        {"--resource-profile-config", resourceProfiles()},
    };
    for (const auto& [name, value] : overrides)
      options[name] = value;
    std::vector<std::string> list;
    for (const auto& [name, value] : options) {
      list.push_back(name);
      list.push_back(value);
    }
    return list;
  }

  // As root, or as `account` when given (the real and effective user then are that account).
  // With `traceFile`, under strace (following children, descriptors shown with their paths)
  // writing the calls `tracedCalls` names to that file.
  std::unique_ptr<PluginProcess> start(const std::vector<std::string>& arguments,
                                       const char* account = nullptr,
                                       const std::string& traceFile = std::string(),
                                       const std::string& tracedCalls = std::string()) const {
    // A process that changed its effective user cannot be inspected by the leak checker.
    const std::vector<std::string> environment{"VX_LOG_DIR=" + logDir(),
                                               "LSAN_OPTIONS=detect_leaks=0"};
    if (!traceFile.empty()) {
      std::vector<std::string> traced{"-f",
                                      "-y",
                                      "-qq",
                                      "-s",
                                      "65536",
                                      "-o",
                                      traceFile,
                                      "-e",
                                      "trace=" + tracedCalls,
                                      VX_LOCAL_LAUNCHER};
      traced.insert(traced.end(), arguments.begin(), arguments.end());
      return std::make_unique<PluginProcess>("/usr/bin/strace", traced, environment);
    }
    if (account == nullptr)
      return std::make_unique<PluginProcess>(VX_LOCAL_LAUNCHER, arguments, environment);
    std::vector<std::string> wrapped{"--reuid", account,         "--regid",
                                     account,   "--init-groups", VX_LOCAL_LAUNCHER};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return std::make_unique<PluginProcess>("/usr/bin/setpriv", wrapped, environment);
  }

  std::string logText() const {
    return readFile(logDir() + "/vexmoor-local-launcher-" + systemHostname() + ".log");
  }
  std::string debugLogText() const {
    return readFile(logDir() + "/vexmoor-local-launcher-" + systemHostname() + "-debug.log");
  }
  bool logHas(const std::string& text) const { return logText().find(text) != std::string::npos; }

  void writeJob(const JobPtr& job) const {
    FileUtils writer(systemHostname(), core::FilePath(scratch()), false);
    ASSERT_FALSE(writer.initialize());
    JobLock lock = job->acquireLock();
    ASSERT_FALSE(writer.writeJobToFile(lock, job));
  }
  core::json::Object readJob(const std::string& id) const {
    return parse(readFile(nodeDir() / (id + ".job")));
  }

 private:
  testing_support::TempDir dir_;
};

// The next frame that is not a heartbeat.
inline std::optional<core::json::Object> nextAnswer(PluginProcess& plugin) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<std::string> frame =
        plugin.readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
    if (!frame)
      return std::nullopt;
    core::json::Object message = parse(*frame);
    if (message["messageType"].getInt() != 0)
      return message;
  }
  return std::nullopt;
}

// Bootstraps the plugin: true when it answered with the bootstrap response.
inline bool bootstrap(PluginProcess& plugin) {
  if (!plugin.writeFrame(
          R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})"))
    return false;
  std::optional<core::json::Object> answer = nextAnswer(plugin);
  return answer && (*answer)["messageType"].getInt() == 1 && (*answer)["requestId"].getInt() == 1;
}

inline core::json::Object firstJob(std::optional<core::json::Object> answer) {
  if (!answer || !(*answer)["jobs"].isArray() || (*answer)["jobs"].getArray().isEmpty())
    return core::json::Object();
  return (*answer)["jobs"].getArray()[0].getObject();
}

// A directory every test account may write in, for the files the jobs make.
inline std::string sharedDirectory(const testing_support::TempDir& dir) {
  const std::string path = dir.file("shared");
  fs::create_directories(path);
  ::chmod(dir.str().c_str(), 0755);
  ::chmod(path.c_str(), 0777);
  return path;
}

// A job command that says it has started and then waits for a file.
inline std::string waitingCommand(const std::string& started, const std::string& stop,
                                  const std::string& then) {
  return "touch " + started + "; while [ ! -e " + stop + " ]; do sleep 0.05; done; " + then;
}

// The plugin run as root for the server user vx-alice, with the launcher's side of its pipes.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    chownTo(run_.profileDir(), kServerUser);
  }

  // Bootstrapped, its status stream open. Called through ASSERT_NO_FATAL_FAILURE: a failed
  // assertion here returns only from this helper, and the case would go on without a plugin.
  void startPlugin(const std::map<std::string, std::string>& overrides = {},
                   const char* account = nullptr, const std::string& traceFile = std::string(),
                   const std::string& tracedCalls = std::string()) {
    std::map<std::string, std::string> options{{"--save-unspecified-output", "1"}};
    for (const auto& [name, value] : overrides)
      options[name] = value;
    plugin_ = run_.start(run_.arguments(options), account, traceFile, tracedCalls);
    ASSERT_TRUE(bootstrap(*plugin_)) << plugin_->stderrText() << run_.logText();
    exchange_ = std::make_unique<test_support::PluginExchange>(*plugin_, kWait);
    ASSERT_TRUE(exchange_->openStatusStream());
  }

  std::string outputFile(const std::string& id, const char* suffix) const {
    return run_.scratch() + "/output/vx-alice/" + id + "." + suffix;
  }

  void TearDown() override {
    if (plugin_) {
      plugin_->closeStdin();
      EXPECT_EQ(plugin_->waitForExit(kWait), 0) << plugin_->stderrText();
    }
  }

  LocalRun run_;
  testing_support::TempDir files_;
  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<test_support::PluginExchange> exchange_;
};

}  // namespace job_launcher::impls::local::plugin_run

#endif  // LOCAL_PLUGIN_TESTS_LOCAL_PLUGIN_RUN_HPP
