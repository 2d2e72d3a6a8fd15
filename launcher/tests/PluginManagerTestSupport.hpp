// What the plugin manager's tests share: a launcher of several scripted clusters with one
// scratch path, a manager built over them with short delays, and a recorder of one request's
// callbacks.

#ifndef LAUNCHER_TESTS_PLUGIN_MANAGER_TEST_SUPPORT_HPP
#define LAUNCHER_TESTS_PLUGIN_MANAGER_TEST_SUPPORT_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <launcher/LauncherMetrics.hpp>
#include <launcher/PluginManager.hpp>

#include <testing/MetricsScrape.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "PluginTestSupport.hpp"

namespace launcher_test {

// The compact text of a plugin's answer to whatever request it answers ("$requestId").
inline core::json::Object answerTo(const job_launcher::plugins::PluginResponse& response) {
  core::json::Object frame = response.toJson();
  frame["requestId"] = std::string("$requestId");
  return frame;
}

inline std::string answerAction(const job_launcher::plugins::PluginResponse& response,
                                const std::string& extra = std::string()) {
  return "{" + extra + "\"frame\":" + answerTo(response).write() + "}";
}

inline std::string jobStateAnswer(const std::string& extra = std::string()) {
  core::json::Object job;
  job["id"] = std::string("job-1");
  return answerAction(job_launcher::plugins::JobStateResponse(0, 1, job), extra);
}

inline std::string clusterInfoAnswer(const std::string& extra = std::string()) {
  return answerAction(job_launcher::plugins::ClusterInfoResponse(0, 1, false, {}, {}, {}, {}, {}),
                      extra);
}

// A bootstrap script reporting the given version.
inline std::string bootstrapVersion(int major, int minor, int patch) {
  return "\"bootstrap\":[{\"frame\":{\"messageType\":1,\"requestId\":0,\"responseId\":0,"
         "\"version\":{\"major\":" +
         std::to_string(major) + ",\"minor\":" + std::to_string(minor) +
         ",\"patch\":" + std::to_string(patch) + "}}}]";
}

// True while the process exists and is not a zombie. A stopped manager reaps no more
// children, so a plugin that ended last may stay a zombie until the test program ends.
inline bool isRunning(pid_t pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  try {
    if (!std::getline(statFile, stat))
      return false;
  } catch (...) {
    return false;
  }
  const std::size_t close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// Waits until the process no longer runs; false when it still did at the limit.
inline bool waitUntilNotRunning(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(45)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid > 0 && isRunning(pid)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The clusters of one launcher, each run by the scripted plugin (or another program) under
// the shared scratch path, and the manager over them. The manager is stopped at the end and
// every plugin process waited for.
class ManagerRun {
 public:
  struct Options {
    int threads = 3;
    std::int64_t requestTimeoutMicroseconds = 60LL * 1000 * 1000;
    std::uint32_t bootstrapTimeoutSeconds = 30;
    std::uint32_t heartbeatIntervalSeconds = 0;
    int longestRestartWaitSeconds = 1;
    int maxConcurrentRestarts = 1;
    int deferredRestartRetrySeconds = 2;
    // More [server] lines of launcher.conf (key=value).
    std::vector<std::string> serverLines;
  };

  // `scriptedPlugin`: the program of clusters added without one (VX_SCRIPTED_PLUGIN).
  explicit ManagerRun(std::string scriptedPlugin) : scriptedPlugin_(std::move(scriptedPlugin)) {
    // As in the launcher: a write to a plugin that has gone fails with EPIPE.
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~ManagerRun() { finish(); }
  ManagerRun(const ManagerRun&) = delete;
  ManagerRun& operator=(const ManagerRun&) = delete;

  // `script` is the scripted plugin's script (a JSON object text); empty for none.
  ScriptedCluster& add(const std::string& name, const std::string& script = std::string(),
                       const std::string& type = "Local",
                       const std::set<std::string>& allowedGroups = {},
                       const std::string& exe = std::string()) {
    clusters_.push_back(std::make_unique<ScriptedCluster>(exe.empty() ? scriptedPlugin_ : exe, name,
                                                          type, dir_.file("scratch")));
    ScriptedCluster& cluster = *clusters_.back();
    cluster.cluster()->allowedGroups = allowedGroups;
    if (!script.empty())
      cluster.writeScript(script);
    return cluster;
  }

  ScriptedCluster& cluster(const std::string& name) {
    for (auto& cluster : clusters_) {
      if (cluster->cluster()->name == name)
        return *cluster;
    }
    throw std::runtime_error("no cluster " + name);
  }

  // Installs the launcher configuration and builds the manager (not started).
  std::shared_ptr<job_launcher::plugins::PluginManager> make(const Options& options) {
    std::ostringstream text;
    text << "[server]\naddress=127.0.0.1\nport=5559\n"
         << "scratch-path=" << dir_.file("scratch") << "\n"
         << "logging-dir=" << dir_.file("logs") << "\n";
    for (const std::string& line : options.serverLines)
      text << line << "\n";
    std::vector<std::shared_ptr<job_launcher::Cluster>> clusters;
    for (auto& cluster : clusters_) {
      const auto& c = *cluster->cluster();
      text << "[cluster]\nname=" << c.name << "\ntype=" << c.type << "\nexe=" << c.exe << "\n";
      clusters.push_back(cluster->cluster());
    }
    std::ofstream(dir_.file("launcher.conf")) << text.str();
    EXPECT_FALSE(job_launcher::initializeFileConfig(dir_.file("launcher.conf")));
    const core::Error error = job_launcher::config().load();
    EXPECT_FALSE(error) << error.asString();

    manager_ = std::make_shared<job_launcher::plugins::PluginManager>(
        options.threads, clusters, options.requestTimeoutMicroseconds,
        options.bootstrapTimeoutSeconds, options.heartbeatIntervalSeconds, 24.0f,
        job_launcher::plugins::PluginMessageHandler::kDefaultMaxMessageSize, nullptr, metrics_,
        options.longestRestartWaitSeconds, options.maxConcurrentRestarts,
        options.deferredRestartRetrySeconds);
    return manager_;
  }
  std::shared_ptr<job_launcher::plugins::PluginManager> make() { return make(Options()); }

  // Stops the manager once and waits until no plugin process of these clusters is left.
  void finish() {
    if (!manager_)
      return;
    if (!stopped_)
      manager_->stop();
    stopped_ = true;
    for (auto& cluster : clusters_) {
      if (std::filesystem::exists(cluster->pluginDir() + "/pid")) {
        EXPECT_TRUE(waitUntilNotRunning(cluster->pid())) << cluster->cluster()->name;
      }
    }
  }
  void stop() {
    manager_->stop();
    stopped_ = true;
  }

  double metric(const std::string& name, const std::string& cluster) {
    return test_support::MetricsScrape(metrics_->serialize())
        .value(name, {{"cluster_name", cluster}})
        .value_or(-1);
  }
  const std::shared_ptr<job_launcher::metrics::LauncherMetrics>& metrics() { return metrics_; }
  std::string dir() const { return dir_.str(); }

 private:
  std::string scriptedPlugin_;
  testing_support::TempDir dir_;
  std::vector<std::unique_ptr<ScriptedCluster>> clusters_;
  std::shared_ptr<job_launcher::metrics::LauncherMetrics> metrics_ =
      std::make_shared<job_launcher::metrics::LauncherMetrics>();
  std::shared_ptr<job_launcher::plugins::PluginManager> manager_;
  bool stopped_ = false;
};

// The callbacks of one request, as they were called.
class Outcome {
 public:
  template <typename Response>
  std::function<void(const std::shared_ptr<Response>&)> handler() {
    return [this](const std::shared_ptr<Response>& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      responses_.push_back(response);
      if (completions_ > 0 || !errors_.empty())
        ++lateCalls_;
      changed_.notify_all();
    };
  }
  job_launcher::plugins::ErrorResponseHandler onError() {
    return [this](const std::shared_ptr<job_launcher::plugins::ErrorResponse>& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(error);
      if (completions_ > 0)
        ++lateCalls_;
      changed_.notify_all();
    };
  }
  job_launcher::plugins::OnCompleteHandler onComplete() {
    return [this]() {
      std::lock_guard<std::mutex> lock(mutex_);
      ++completions_;
      if (!errors_.empty())
        ++lateCalls_;
      changed_.notify_all();
    };
  }

  // Until the request has ended (a completion or an error); false when it never did.
  bool waitEnded(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&]() { return completions_ > 0 || !errors_.empty(); });
  }

  std::size_t responses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_.size();
  }
  std::vector<std::shared_ptr<job_launcher::plugins::PluginResponse>> responseList() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
  }
  int completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }
  std::vector<std::shared_ptr<job_launcher::plugins::ErrorResponse>> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  // Calls after the request had already ended the other way (or ended twice).
  int lateCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lateCalls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<job_launcher::plugins::PluginResponse>> responses_;
  std::vector<std::shared_ptr<job_launcher::plugins::ErrorResponse>> errors_;
  int completions_ = 0;
  int lateCalls_ = 0;
};

// Requests with ids unique in the test program.
inline std::uint64_t nextRequestId() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

inline job_launcher::plugins::JobStateRequest jobStateRequestWithId(std::uint64_t requestId,
                                                                    const std::string& user = "*") {
  return job_launcher::plugins::JobStateRequest(requestId, user, user, "", "*", std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt);
}

inline job_launcher::plugins::JobStateRequest jobStateRequest(const std::string& user = "*") {
  return jobStateRequestWithId(nextRequestId(), user);
}

inline job_launcher::plugins::ClusterInfoRequest clusterInfoRequest(const std::string& user = "*") {
  return job_launcher::plugins::ClusterInfoRequest(nextRequestId(), user, user);
}

}  // namespace launcher_test

#endif  // LAUNCHER_TESTS_PLUGIN_MANAGER_TEST_SUPPORT_HPP
