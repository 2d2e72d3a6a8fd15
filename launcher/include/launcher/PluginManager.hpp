// The launcher's only way to its plugins: one plugin child process per configured cluster,
// started and bootstrapped in cluster-name order, kept under a heartbeat, replaced when it
// exits, fails or falls silent, and stopped together at shutdown.
//
// A request goes through one of the typed sendRequest operations with three callbacks and is
// either refused at once (the error's code is the HTTP status, its "description" the message)
// or accepted; an accepted request gets exactly one outcome through its callbacks: the response
// handler (once per addressed cluster) followed by the completion handler, or the error
// handler. The callbacks run later on the manager's own worker threads, never with the
// manager's lock held, so they may call back into the manager.
//
// A plugin that ends soon after its start is restarted after a wait that doubles each time it
// happens again (1, 2, 4 ... seconds, up to the longest wait); one that ran for a minute is
// restarted at once. A cluster that is being restarted is left out of the requests addressed
// to several clusters that are still waiting for it, so that those answer with the others.
//
// The manager is owned through a shared pointer; everything asynchronous it registers holds a
// weak reference to it and does nothing once it is gone.

#ifndef LAUNCHER_PLUGIN_MANAGER_HPP
#define LAUNCHER_PLUGIN_MANAGER_HPP

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include <shared_core/Error.hpp>

#include <core/Version.hpp>

#include <launcher_protocol/Config.hpp>

#include <launcher/Plugin.hpp>

namespace boost::asio {
class io_context;
}

namespace job_launcher::plugins {

class ErrorResponse;
class JobStateResponse;
class JobStatusResponse;
class JobControlResponse;
class JobOutputResponse;
class JobResourceUtilizationResponse;
class JobNetworkResponse;
class ClusterInfoResponse;
class SetLoadBalancerNodesResponse;
class ConfigReloadResponse;
class PluginRequest;
class SubmitJobRequest;
class JobStateRequest;
class JobStatusRequest;
class JobOutputRequest;
class JobResourceUtilizationRequest;
class JobControlRequest;
class JobNetworkRequest;
class ClusterInfoRequest;
class SetLoadBalancerNodesRequest;
class ConfigReloadRequest;

using ErrorResponseHandler = std::function<void(const std::shared_ptr<ErrorResponse>&)>;
using OnCompleteHandler = std::function<void()>;
using JobStateResponseHandler = std::function<void(const std::shared_ptr<JobStateResponse>&)>;
using JobStatusResponseHandler = std::function<void(const std::shared_ptr<JobStatusResponse>&)>;
using JobControlResponseHandler = std::function<void(const std::shared_ptr<JobControlResponse>&)>;
using JobOutputResponseHandler = std::function<void(const std::shared_ptr<JobOutputResponse>&)>;
using JobResourceUtilizationResponseHandler =
    std::function<void(const std::shared_ptr<JobResourceUtilizationResponse>&)>;
using JobNetworkResponseHandler = std::function<void(const std::shared_ptr<JobNetworkResponse>&)>;
using ClusterInfoResponseHandler = std::function<void(const std::shared_ptr<ClusterInfoResponse>&)>;
using SetLoadBalancerNodesResponseHandler =
    std::function<void(const std::shared_ptr<SetLoadBalancerNodesResponse>&)>;
using ConfigReloadResponseHandler =
    std::function<void(const std::shared_ptr<ConfigReloadResponse>&)>;

// The caller's hold on one open stream. Releasing the last reference cancels the stream: the
// plugin(s) get the same request again with "cancel" set and the manager forgets it. A handle
// that outlives its manager does nothing.
class StreamHandle {
 public:
  using PauseFunction = std::function<void(bool paused, int seqId)>;
  explicit StreamHandle(std::function<void()> releaseFunction,
                        PauseFunction pauseFunction = PauseFunction())
      : releaseFunction_(std::move(releaseFunction)), pauseFunction_(std::move(pauseFunction)) {}
  ~StreamHandle();
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  // Asks the plugin to stop taking the stream's output from its source (true) or to go on,
  // while the caller falls behind; `seqId` grows from one call to the next. Only output
  // streams of plugins that pause them (their bootstrap answer says so) heed it.
  void pause(bool paused, int seqId) const;

 private:
  std::function<void()> releaseFunction_;
  PauseFunction pauseFunction_;
};

class PluginManager : public std::enable_shared_from_this<PluginManager> {
 public:
  // Exactly one response handler; the index is the tag the dispatch works on.
  using ResponseCallback =
      std::variant<JobStateResponseHandler, JobStatusResponseHandler, JobControlResponseHandler,
                   JobOutputResponseHandler, JobResourceUtilizationResponseHandler,
                   JobNetworkResponseHandler, ClusterInfoResponseHandler,
                   SetLoadBalancerNodesResponseHandler, ConfigReloadResponseHandler>;
  // Makes the Plugin objects instead of the manager's own construction (tests).
  using PluginFactory = std::function<std::shared_ptr<Plugin>(
      boost::asio::io_context&, const std::shared_ptr<Cluster>&, PluginCallbacks)>;

  // The manager's status values, as the status endpoint shows them.
  static constexpr int kStatusGreen = 0;
  static constexpr int kStatusYellow = 1;
  static constexpr int kStatusRed = 2;
  // How long stop waits for the plugins to exit before it kills what is left.
  static constexpr std::chrono::seconds kStopWait{30};
  // How long a plugin being replaced gets between the terminate signal and SIGKILL.
  static constexpr std::chrono::seconds kReplaceGrace{10};
  // A plugin that ran at least this long before it ended is restarted without a wait.
  static constexpr std::chrono::seconds kStableRunTime{60};
  // The longest wait before a restart, in the launcher's form.
  static constexpr int kLongestRestartWaitSeconds = 60;

  // The launcher's form, from launcher.conf: request timeout in seconds; restarts wait up to
  // 60 s, a deferred one 2 s, and one restart runs at a time.
  PluginManager(int threadPoolSize, std::vector<std::shared_ptr<Cluster>> clusters,
                std::shared_ptr<metrics::LauncherMetrics> metrics,
                std::uint32_t requestTimeoutSeconds, std::uint32_t bootstrapTimeoutSeconds,
                float jobExpiryHours, std::uint32_t heartbeatIntervalSeconds,
                std::uint32_t maxMessageSize);
  // The full form. A maximum of 0 concurrent restarts is taken as 1. The waits before
  // restarts start at one second (or the longest wait, when that is shorter) and double up
  // to the longest wait.
  PluginManager(int threadPoolSize, std::vector<std::shared_ptr<Cluster>> clusters,
                std::int64_t requestTimeoutMicroseconds, std::uint32_t bootstrapTimeoutSeconds,
                std::uint32_t heartbeatIntervalSeconds, float jobExpiryHours,
                std::uint32_t maxMessageSize, PluginFactory pluginFactory,
                std::shared_ptr<metrics::LauncherMetrics> metrics, int longestRestartWaitSeconds,
                int maxConcurrentRestarts, int deferredRestartRetrySeconds);
  // Stops the I/O context and joins the worker threads when stop was never called.
  ~PluginManager();

  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Starts the worker threads and one plugin per cluster, in name order. A plugin that fails
  // to start is stopped, logged and retried as a restart would be, as long as another one
  // runs; when none started, the first plugin's error is returned. Called once. Ended early
  // by abandonStart: the error is then ECANCELED, and the plugins started so far (the one
  // starting included) stay for stop to end.
  core::Error start();
  // For a stop that comes while start runs, from any thread: the bootstrap under way is
  // abandoned and no further plugin is started. Does nothing to a start that has returned.
  void abandonStart();
  // Refuses further requests (503 "Launcher is shutting down"; nothing is sent to a plugin)
  // and fails the pending streams and requests that only read with code 4 "The launcher is
  // stopping", so that their callers get an answer before the server closes. Submissions and
  // control requests a plugin has been handed stay for the plugin's answer; the plugins keep
  // running. Also done by stop.
  void beginStop();
  // Begins the stop, waits up to the stop wait for the answers to the submissions and control
  // requests the plugins have (what is unanswered then fails with code 0, saying that it may
  // have taken effect), stops every plugin (and one that is still starting) and waits up to
  // the stop wait for them and what is left of their process groups to exit; what still runs
  // then is logged once and killed. Joins the worker threads and collects every plugin
  // process. Called once, never from a worker thread.
  void stop();
  void setStopWaitForTest(std::chrono::milliseconds wait) { stopWait_ = wait; }
  int getCurrentStatus();

  // The sending operations. See the file comment for the outcome.
  core::Error sendRequest(const std::string& clusterName, const SubmitJobRequest& request,
                          JobStateResponseHandler onResponse, ErrorResponseHandler onError,
                          OnCompleteHandler onComplete);
  core::Error sendRequest(const std::string& clusterName, const JobStateRequest& request,
                          JobStateResponseHandler onResponse, ErrorResponseHandler onError,
                          OnCompleteHandler onComplete);
  core::Error sendRequest(const std::string& clusterName, const JobControlRequest& request,
                          JobControlResponseHandler onResponse, ErrorResponseHandler onError,
                          OnCompleteHandler onComplete);
  core::Error sendRequest(const std::string& clusterName, const JobNetworkRequest& request,
                          JobNetworkResponseHandler onResponse, ErrorResponseHandler onError,
                          OnCompleteHandler onComplete);
  core::Error sendRequest(const std::string& clusterName, const ClusterInfoRequest& request,
                          ClusterInfoResponseHandler onResponse, ErrorResponseHandler onError,
                          OnCompleteHandler onComplete);
  // An empty cluster name sends to the one local cluster (plugin 3.2.0 or newer).
  core::Error sendRequest(const std::string& clusterName,
                          const SetLoadBalancerNodesRequest& request,
                          SetLoadBalancerNodesResponseHandler onResponse,
                          ErrorResponseHandler onError, OnCompleteHandler onComplete);
  // Plugins older than 3.6.0 cannot reload.
  core::Error sendRequest(const std::string& clusterName, const ConfigReloadRequest& request,
                          ConfigReloadResponseHandler onResponse, ErrorResponseHandler onError,
                          OnCompleteHandler onComplete);

  // Streams: no deadline; the response handler sees each cluster's responses once and in
  // sequence order; output and resource streams complete after the response marked complete.
  // `handle` is set before anything else, also when the result is an error; releasing it ends
  // the stream (see StreamHandle). A plugin's error, a restart or stop goes to `onError`.
  core::Error sendStreamRequest(const std::string& clusterName, const JobStatusRequest& request,
                                std::shared_ptr<StreamHandle>& handle,
                                JobStatusResponseHandler onResponse, ErrorResponseHandler onError,
                                OnCompleteHandler onComplete);
  core::Error sendStreamRequest(const std::string& clusterName, const JobOutputRequest& request,
                                std::shared_ptr<StreamHandle>& handle,
                                JobOutputResponseHandler onResponse, ErrorResponseHandler onError,
                                OnCompleteHandler onComplete);
  core::Error sendStreamRequest(const std::string& clusterName,
                                const JobResourceUtilizationRequest& request,
                                std::shared_ptr<StreamHandle>& handle,
                                JobResourceUtilizationResponseHandler onResponse,
                                ErrorResponseHandler onError, OnCompleteHandler onComplete);

  // The running plugin of the cluster; empty before its start and while it is restarted.
  std::shared_ptr<Plugin> getPlugin(const std::string& clusterName);
  bool isUserAllowedAccess(const std::string& username, const std::string& clusterName) const;

  struct CallbackInfo;
  struct PluginState;

 private:
  struct CallbackVisitor;
  using SharedLock = boost::shared_lock<boost::upgrade_mutex>;
  using UpgradeLock = boost::upgrade_lock<boost::upgrade_mutex>;
  using ExclusiveLock = boost::unique_lock<boost::upgrade_mutex>;

  std::shared_ptr<Plugin> getPlugin(const SharedLock& lock, const std::string& clusterName);

  core::Error sendRequestImpl(const std::string& clusterName, const PluginRequest& request,
                              ResponseCallback responseCallback, ErrorResponseHandler onError,
                              OnCompleteHandler onComplete, bool withDeadline,
                              const std::optional<core::Version>& minimumPluginVersion);

  // Streams.
  core::Error openStream(const std::string& clusterName, const PluginRequest& request,
                         std::shared_ptr<PluginRequest> cancelCopy,
                         std::shared_ptr<StreamHandle>& handle, ResponseCallback responseCallback,
                         ErrorResponseHandler onError, OnCompleteHandler onComplete,
                         StreamHandle::PauseFunction pause = StreamHandle::PauseFunction());
  // The pause form of `stream` to the cluster's plugin, when that plugin pauses streams.
  void sendStreamPause(const std::string& clusterName, const JobOutputRequest& stream, bool paused,
                       int seqId);
  void sendCancelRequest(const std::string& clusterName, const PluginRequest& cancelCopy);

  // Pending requests and deadlines.
  bool insertCallbackInfo(std::uint64_t requestId, ResponseCallback responseCallback,
                          ErrorResponseHandler onError, OnCompleteHandler onComplete,
                          const std::vector<std::string>& clusterNames, bool withDeadline,
                          bool changesJobs);
  std::shared_ptr<CallbackInfo> findCallbackInfo(std::uint64_t requestId);
  std::shared_ptr<CallbackInfo> removeCallbackInfo(std::uint64_t requestId);
  void removeOutstandingRequest(std::uint64_t requestId, const std::string& clusterName);
  bool isCurrentPluginInstance(const std::string& clusterName, int instanceId) const;
  void onRequestTimer(bool cancelled, std::uint64_t requestId, const std::string& clusterName);
  // Ends every request pending on the cluster with `code` and `message`. With
  // `leaveOutOfOthers`, a request that other clusters still answer goes on without this one;
  // with `keepJobChanges`, submissions and control requests stay pending.
  void cancelAllOutstandingRequests(const std::string& clusterName, const std::string& message,
                                    bool leaveOutOfOthers, bool keepJobChanges, int code);
  // With `mutex_` held exclusively: a request left the table (the stop may wait for that).
  void noteRequestEnded(const ExclusiveLock& lock);
  // With `mutex_` held exclusively: a submission or control request is still unanswered.
  bool jobChangesPending(const ExclusiveLock& lock) const;
  std::vector<std::string> clusterStateNames();
  // The stop's wait for the answers to what may change jobs, up to the stop wait; what is
  // still unanswered then fails with an error that says its outcome is not known.
  void awaitJobChanges();
  // A plugin that ended or failed after the stop began: out of the table, its pending
  // requests failed with `message`, left for the stop to wait for.
  void endDuringStop(const std::string& clusterName, const std::string& message);
  // Takes the cluster out of a request addressed to several: true when the request goes on
  // with the others (and completes when they have all answered), false when it was the last.
  bool leaveOutOfRequest(std::uint64_t requestId, const std::shared_ptr<CallbackInfo>& info,
                         const std::string& clusterName, const std::string& message);
  void postErrorResponse(const ErrorResponseHandler& onError,
                         std::shared_ptr<ErrorResponse> response);

  // Instances, table and status.
  std::shared_ptr<PluginState> findPluginState(const std::string& clusterName) const;
  std::shared_ptr<Plugin> createPlugin(const std::shared_ptr<Cluster>& cluster,
                                       const std::shared_ptr<PluginState>& state);
  void addPlugin(const std::string& clusterName, const std::shared_ptr<Plugin>& plugin);
  void removePlugin(const std::string& clusterName);
  void updateCurrentStatus();
  void runWorker();

  // Response dispatch.
  void onResponse(int instanceId, const std::shared_ptr<Cluster>& cluster,
                  const std::shared_ptr<PluginResponse>& response);
  void onErrorResponse(const std::shared_ptr<Cluster>& cluster,
                       const std::shared_ptr<PluginResponse>& response);
  void onMetricsResponse(const std::string& clusterName,
                         const std::shared_ptr<PluginResponse>& response);

  // Restarts.
  void onHeartbeatFailure(int instanceId, const std::shared_ptr<Cluster>& cluster);
  void onError(int instanceId, const std::shared_ptr<Cluster>& cluster, const core::Error& error);
  void onExit(int instanceId, const std::shared_ptr<Cluster>& cluster, int exitCode);
  bool restartPlugin(const std::shared_ptr<Cluster>& cluster);
  void scheduleRetryRestart(const std::shared_ptr<Cluster>& cluster);
  void onRetryRestartTimer(bool cancelled, const std::shared_ptr<Cluster>& cluster);
  // The wait before the next start after `failures` ends soon after a start (or failed starts).
  std::chrono::seconds restartWait(int failures) const;
  void checkAndNotifyIfStopComplete(UpgradeLock& lock);
  void checkAndNotifyIfStopComplete();

  std::unique_ptr<boost::asio::io_context> ioContext_;
  int threadPoolSize_;
  std::vector<std::shared_ptr<std::thread>> threads_;
  std::vector<std::shared_ptr<Cluster>> clusters_;
  std::map<std::string, std::set<std::string>> allowedGroups_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
  std::map<std::uint64_t, std::shared_ptr<CallbackInfo>> callbacks_;
  std::map<std::string, std::shared_ptr<PluginState>> pluginStates_;
  // The plugins that exited after the stop began, for the stop to wait for their groups.
  std::vector<std::shared_ptr<Plugin>> endedDuringStop_;
  std::int64_t requestTimeout_;
  std::uint32_t bootstrapTimeoutSeconds_;
  std::uint32_t heartbeatIntervalSeconds_;
  float jobExpiryHours_;
  std::uint32_t maxMessageSize_;
  std::atomic<bool> shuttingDown_{false};
  PluginFactory pluginFactory_;
  std::shared_ptr<metrics::LauncherMetrics> metrics_;
  int longestRestartWaitSeconds_;
  int maxConcurrentRestarts_;
  std::atomic<int> restartsInFlight_{0};
  int deferredRestartRetrySeconds_;
  boost::upgrade_mutex mutex_;
  std::condition_variable_any stopCondition_;
  // Written under `mutex_` with the plugin lists; read without it by every GET /status.
  std::atomic<int> currentStatus_{kStatusGreen};
  bool stopped_ = false;
  std::atomic<bool> stopBegun_{false};
  std::atomic<bool> stopCalled_{false};
  // The plugin start is bootstrapping, and whether a stop has abandoned the start (under
  // `mutex_`).
  std::shared_ptr<Plugin> startingPlugin_;
  bool startAbandoned_ = false;
  std::chrono::milliseconds stopWait_ = kStopWait;
};

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PLUGIN_MANAGER_HPP
