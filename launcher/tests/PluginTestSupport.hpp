// What the tests of the launcher's plugin objects share: a cluster run by the scripted plugin
// (its directory, script, launcher configuration and records), and an owner that records the
// Plugin's callbacks.

#ifndef LAUNCHER_TESTS_PLUGIN_TEST_SUPPORT_HPP
#define LAUNCHER_TESTS_PLUGIN_TEST_SUPPORT_HPP

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <launcher_protocol/Config.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <launcher/LauncherMetrics.hpp>
#include <launcher/Plugin.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace launcher_test {

using namespace std::chrono_literals;

// Everything a Plugin told its owner, in arrival order.
class OwnerRecorder {
 public:
  job_launcher::plugins::PluginCallbacks callbacks() {
    job_launcher::plugins::PluginCallbacks result;
    result.onResponse = [this](const std::shared_ptr<job_launcher::plugins::PluginResponse>& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      responses_.push_back(r);
      changed_.notify_all();
    };
    result.onExit = [this](int code) {
      std::lock_guard<std::mutex> lock(mutex_);
      exits_.push_back(code);
      changed_.notify_all();
    };
    result.onError = [this](const core::Error& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(error);
      changed_.notify_all();
    };
    result.onHeartbeatFailure = [this]() {
      std::lock_guard<std::mutex> lock(mutex_);
      ++heartbeatFailures_;
      changed_.notify_all();
    };
    return result;
  }

  // Waits (generously) until `predicate` holds over the recorder; false when it never did.
  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&]() { return predicate(*this); });
  }

  bool waitForExit(std::chrono::seconds limit = 60s) {
    return waitFor([](const OwnerRecorder& r) { return !r.exits_.empty(); }, limit);
  }

  // Copies, taken under the recorder's lock.
  std::vector<std::shared_ptr<job_launcher::plugins::PluginResponse>> responses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
  }
  std::vector<int> exits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exits_;
  }
  std::vector<core::Error> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  int heartbeatFailures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heartbeatFailures_;
  }

  // For predicates, which run under the lock.
  const std::vector<std::shared_ptr<job_launcher::plugins::PluginResponse>>& responsesLocked()
      const {
    return responses_;
  }
  const std::vector<core::Error>& errorsLocked() const { return errors_; }
  const std::vector<int>& exitsLocked() const { return exits_; }
  int heartbeatFailuresLocked() const { return heartbeatFailures_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<job_launcher::plugins::PluginResponse>> responses_;
  std::vector<int> exits_;
  std::vector<core::Error> errors_;
  int heartbeatFailures_ = 0;
};

// One frame the scripted plugin read, with the monotonic time it read it.
struct RecordedFrame {
  std::chrono::steady_clock::time_point at;
  std::string payload;
  core::json::Object message;
  int type() { return message.hasMember("messageType") ? message["messageType"].getInt() : -1000; }
};

// A cluster whose plugin is the scripted plugin, in a temporary directory: the launcher's
// scratch path is <dir>/scratch, so the plugin's own directory (its script and records) is
// <dir>/scratch/<name>. The configuration is installed as the process-wide one.
class ScriptedCluster {
 public:
  // `exe` is the plugin program: the scripted plugin (VX_SCRIPTED_PLUGIN) or another.
  ScriptedCluster(const std::string& exe, const std::string& name = "Local",
                  const std::string& type = "Local")
      : ScriptedCluster(exe, name, type, std::string()) {}
  // Several clusters of one launcher share its scratch path; empty for <dir>/scratch.
  ScriptedCluster(const std::string& exe, const std::string& name, const std::string& type,
                  const std::string& scratchPath)
      : cluster_(std::make_shared<job_launcher::Cluster>()),
        scratch_(scratchPath.empty() ? dir_.file("scratch") : scratchPath) {
    cluster_->name = name;
    cluster_->type = type;
    cluster_->exe = exe;
    std::filesystem::create_directories(pluginDir());
  }

  // Writes launcher.conf with the [server] lines given (one key=value each) after the
  // scratch path and logging directory, and this cluster; installs and loads it.
  void installConfig(const std::vector<std::string>& serverLines = {}, bool fromFile = true) {
    std::ostringstream text;
    text << "[server]\naddress=127.0.0.1\nport=5559\n"
         << "scratch-path=" << scratch_ << "\n"
         << "logging-dir=" << dir_.file("logs") << "\n";
    for (const std::string& line : serverLines)
      text << line << "\n";
    text << "[cluster]\nname=" << cluster_->name << "\ntype=" << cluster_->type
         << "\nexe=" << cluster_->exe << "\n";
    if (!cluster_->configFile.empty())
      text << "config-file=" << cluster_->configFile << "\n";
    if (fromFile) {
      std::ofstream(configPath()) << text.str();
      ASSERT_FALSE(job_launcher::initializeFileConfig(configPath()));
    } else {
      ASSERT_FALSE(job_launcher::initializeMemoryConfig(text.str()));
    }
    const core::Error error = job_launcher::config().load();
    ASSERT_FALSE(error) << error.asString();
  }

  void writeScript(const std::string& json) {
    core::json::Object parsed;
    ASSERT_FALSE(parsed.parse(json)) << json;
    std::ofstream(pluginDir() + "/script.json") << json;
  }

  std::shared_ptr<job_launcher::Cluster> cluster() const { return cluster_; }
  std::string dir() const { return dir_.str(); }
  std::string configPath() const { return dir_.file("launcher.conf"); }
  std::string scratchPath() const { return scratch_; }
  std::string pluginDir() const { return scratch_ + "/" + cluster_->name; }

  std::vector<std::string> argv() const {
    core::json::Array array;
    EXPECT_FALSE(array.parse(testing_support::readFile(pluginDir() + "/argv")));
    std::vector<std::string> result;
    for (const core::json::Value& value : array)
      result.push_back(value.getString());
    return result;
  }

  std::vector<RecordedFrame> frames() const {
    std::vector<RecordedFrame> result;
    std::istringstream lines(testing_support::readFile(pluginDir() + "/frames"));
    std::string line;
    while (std::getline(lines, line)) {
      core::json::Object record;
      if (record.parse(line))
        continue;
      RecordedFrame frame;
      const auto ms = std::chrono::milliseconds(record["ms"].getInt64());
      frame.at = std::chrono::steady_clock::time_point(ms);
      frame.payload = record["frame"].getString();
      static_cast<void>(frame.message.parse(frame.payload));
      result.push_back(frame);
    }
    return result;
  }

  // Frames of one message type.
  std::vector<RecordedFrame> frames(int type) const {
    std::vector<RecordedFrame> result;
    for (RecordedFrame& frame : frames()) {
      if (frame.type() == type)
        result.push_back(frame);
    }
    return result;
  }

  std::string signals() const { return testing_support::readFile(pluginDir() + "/signals"); }

  pid_t pid() const {
    return static_cast<pid_t>(std::atoi(testing_support::readFile(pluginDir() + "/pid").c_str()));
  }

  // Waits until the plugin has read `count` frames of `type`; false when it never did.
  bool waitForFrames(int type, std::size_t count, std::chrono::seconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (frames(type).size() < count) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  testing_support::TempDir dir_;
  std::shared_ptr<job_launcher::Cluster> cluster_;
  std::string scratch_;
};

// Waits until the process is gone (exited and reaped); true at once for no process.
inline bool waitUntilGone(pid_t pid, std::chrono::seconds limit = 45s) {
  if (pid <= 0)
    return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Plugins of one cluster on a real I/O context of four threads, reporting to one owner. At the
// end the plugin is stopped and its process waited for, so that no test leaves one behind.
class PluginRun {
 public:
  explicit PluginRun(const ScriptedCluster& cluster) : cluster_(cluster) {}
  ~PluginRun() { finish(); }
  PluginRun(const PluginRun&) = delete;
  PluginRun& operator=(const PluginRun&) = delete;

  // The plugin manager's form, with the installed configuration's job expiry and message
  // size.
  std::shared_ptr<job_launcher::plugins::Plugin> make(
      std::uint32_t bootstrapTimeoutSeconds, std::uint32_t heartbeatIntervalSeconds,
      std::shared_ptr<job_launcher::metrics::LauncherMetrics> metrics = nullptr) {
    plugin_ = std::make_shared<job_launcher::plugins::Plugin>(
        io_.context(), cluster_.cluster(), owner_.callbacks(), bootstrapTimeoutSeconds,
        heartbeatIntervalSeconds, job_launcher::config().jobExpiryHours(),
        job_launcher::config().maxMessageSize(), std::move(metrics));
    return plugin_;
  }

  // Stops the plugin and waits until its process has gone.
  void finish() {
    if (!plugin_)
      return;
    EXPECT_FALSE(plugin_->stop());
    EXPECT_TRUE(waitUntilGone(cluster_.pid()));
    plugin_.reset();
  }

  OwnerRecorder& owner() { return owner_; }
  boost::asio::io_context& context() { return io_.context(); }

 private:
  const ScriptedCluster& cluster_;
  // Declared before the threads, so that it outlives every callback they run.
  OwnerRecorder owner_;
  test_support::IoThreads io_{4};
  std::shared_ptr<job_launcher::plugins::Plugin> plugin_;
};

// Whether `pid` is a process that has ended and was not collected.
inline bool isZombie(pid_t pid) {
  const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A compact JSON text for a script, with ' standing for " so scripts read well in C++.
inline std::string script(std::string text) {
  for (char& c : text) {
    if (c == '\'')
      c = '"';
  }
  return text;
}

// Hex of the four-byte big-endian length prefix.
inline std::string lengthPrefixHex(std::uint32_t length) {
  static const char* const digits = "0123456789abcdef";
  std::string hex;
  for (int shift = 28; shift >= 0; shift -= 4)
    hex.push_back(digits[(length >> shift) & 0xf]);
  return hex;
}

}  // namespace launcher_test

#endif  // LAUNCHER_TESTS_PLUGIN_TEST_SUPPORT_HPP
