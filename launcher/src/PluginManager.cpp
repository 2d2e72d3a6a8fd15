#include <launcher/PluginManager.hpp>

#include <cerrno>
#include <future>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <core/StringUtils.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/UserCache.hpp>

#include <launcher_protocol/PluginMessageHandler.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <launcher/LauncherMetrics.hpp>

namespace job_launcher::plugins {

namespace {

// HTTP statuses of the refusals.
constexpr int kServiceUnavailable = 503;
constexpr int kNotFound = 404;
constexpr int kForbidden = 403;
constexpr int kConflict = 409;
constexpr int kPayloadTooLarge = 413;

const char* const kShuttingDownMessage = "Launcher is shutting down. Please try again later.";
const char* const kPluginRestartedMessage = "The plugin is being restarted";
const char* const kLauncherStoppingMessage = "The launcher is stopping";

// Whether the plugin that receives the request may create or change a job with it.
bool changesJobs(const PluginRequest& request) {
  const int type = request.getMessageType();
  return type == SubmitJobRequestType || type == JobControlRequestType;
}

std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Set by the worker loop; restartPlugin blocks its thread for a bootstrap, which is only safe
// on a worker thread (the answer is read on another).
thread_local bool t_isWorkerThread = false;

core::Error refusal(int status, const std::string& message) {
  return core::systemError(status, message, ERROR_LOCATION);
}

// Runs `task`, logging whatever escapes it: a caller's callback must not end a worker thread.
template <typename Task>
void guarded(Task&& task) {
  try {
    task();
  } catch (...) {
    core::log::logCurrentException(ERROR_LOCATION);
  }
}

void logDebugWithRequestId(const std::string& message, std::uint64_t requestId,
                           const std::string& plugin = std::string()) {
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"requestId", requestId}};
    if (!plugin.empty())
      properties->emplace_back("plugin", plugin);
    return message;
  });
}

// Waits for a plugin that was asked to stop; one still running after `grace` is killed and
// waited for once more. Its process is collected here: the manager lets go of the plugin
// next, and an exit report that comes after that collects nothing.
void awaitExit(Plugin& plugin, std::chrono::seconds grace) {
  if (!plugin.waitForExit(grace)) {
    plugin.kill();
    plugin.waitForExit(grace);
  }
  plugin.reap();
}

// A response that names a pending request but is not one of its answers.
void logIgnoredResponse(std::uint64_t requestId, const std::string& clusterName,
                        const std::string& reason) {
  logDebugWithRequestId("Ignored response of cluster " + clusterName + " for request " +
                            std::to_string(requestId) + ": " + reason,
                        requestId, clusterName);
}

std::string statusText(int status) {
  switch (status) {
    case PluginManager::kStatusGreen:
      return "Green";
    case PluginManager::kStatusYellow:
      return "Yellow";
    case PluginManager::kStatusRed:
      return "Red";
    default:
      return "Unknown";
  }
}

}  // namespace

// One pending request.
struct PluginManager::CallbackInfo {
  ResponseCallback responseCallback;
  ErrorResponseHandler errorHandler;
  OnCompleteHandler onComplete;
  // One per addressed cluster when the request has deadlines; their number is the number of
  // answers that complete it.
  std::map<std::string, std::shared_ptr<boost::asio::steady_timer>> timers;
  std::atomic<int> responseCount{0};
  // The answers that complete a request with deadlines: one per addressed cluster, less the
  // clusters left out because they were restarted meanwhile.
  std::atomic<int> expectedAnswers{0};
  // The clusters the request was sent to, fixed at registration: an answer of any other
  // cluster, even with this request id, is not this request's.
  std::set<std::string> clusters;
  // A submission or a control request: once a plugin has it, the job may change, so a stop
  // waits for its answer instead of failing it.
  bool changesJobs = false;
  // The clusters whose answer was taken (requests that are not streams): a cluster's answer
  // counts once, so that a repeated one cannot stand in for another cluster's.
  std::mutex answeredMutex;
  std::set<std::string> answered;
  // Timers are started on the registering thread and cancelled on dispatching ones.
  std::mutex timerMutex;
  // Streams: per cluster, the next sequence number due and the responses that came early.
  // The mutex also makes the deliveries of one request happen one at a time.
  std::mutex streamMutex;
  // Set when the request leaves the table: a stream response whose dispatch began before
  // that, and that reaches streamMutex only after, is dropped instead of following the
  // request's end.
  std::atomic<bool> ended{false};
  std::map<std::string, int> expectedSeqIds;
  std::map<std::string, std::map<int, std::shared_ptr<PluginResponse>>> pendingResponses;

  void cancelTimer(const std::string& clusterName) {
    std::lock_guard<std::mutex> lock(timerMutex);
    auto it = timers.find(clusterName);
    if (it != timers.end())
      it->second->cancel();
  }
  void cancelTimers() {
    std::lock_guard<std::mutex> lock(timerMutex);
    for (auto& entry : timers)
      entry.second->cancel();
  }
  bool wasSentTo(const std::string& clusterName) const { return clusters.count(clusterName) != 0; }
  // False when the cluster had already answered.
  bool recordAnswer(const std::string& clusterName) {
    std::lock_guard<std::mutex> lock(answeredMutex);
    return answered.insert(clusterName).second;
  }
};

// What a cluster keeps across restarts of its plugin.
struct PluginManager::PluginState {
  explicit PluginState(boost::asio::io_context& ioContext) : retryRestartTimer(ioContext) {}
  std::atomic<int> instanceId{0};
  std::atomic<bool> restarting{false};
  std::set<std::uint64_t> outstandingRequests;
  std::atomic<bool> restartDeferred{false};
  boost::asio::steady_timer retryRestartTimer;
  // The replacement a restart is starting (under the manager's mutex): stop abandons its
  // bootstrap, which would otherwise hold a worker thread for the whole bootstrap timeout.
  std::shared_ptr<Plugin> starting;
  // The back-off: how often in a row the cluster's plugin ended soon after its start or
  // failed to start, when the running one started (steady clock, milliseconds), whether the
  // wait before the next start has been served, and how long the next retry waits.
  std::atomic<int> quickEnds{0};
  std::atomic<std::int64_t> startedAtMs{0};
  std::atomic<bool> waitServed{false};
  std::atomic<int> retryWaitSeconds{0};
};

// Gives a restart slot back however the attempt ends.
class RestartSlotReleaser {
 public:
  explicit RestartSlotReleaser(std::atomic<int>& inFlight) : inFlight_(inFlight) {}
  ~RestartSlotReleaser() {
    if (inFlight_.fetch_sub(1) <= 0) {
      core::log::logErrorMessage(
          "restartsInFlight_ went negative -- a slot was released without being acquired",
          ERROR_LOCATION);
    }
  }
  RestartSlotReleaser(const RestartSlotReleaser&) = delete;
  RestartSlotReleaser& operator=(const RestartSlotReleaser&) = delete;

 private:
  std::atomic<int>& inFlight_;
};

// ---- Construction ------------------------------------------------------------------------------

PluginManager::PluginManager(int threadPoolSize, std::vector<std::shared_ptr<Cluster>> clusters,
                             std::shared_ptr<metrics::LauncherMetrics> metrics,
                             std::uint32_t requestTimeoutSeconds,
                             std::uint32_t bootstrapTimeoutSeconds, float jobExpiryHours,
                             std::uint32_t heartbeatIntervalSeconds, std::uint32_t maxMessageSize)
    : PluginManager(threadPoolSize, std::move(clusters),
                    std::chrono::microseconds(std::chrono::seconds(requestTimeoutSeconds)).count(),
                    bootstrapTimeoutSeconds, heartbeatIntervalSeconds, jobExpiryHours,
                    maxMessageSize, PluginFactory(), std::move(metrics), kLongestRestartWaitSeconds,
                    1, 2) {}

PluginManager::PluginManager(int threadPoolSize, std::vector<std::shared_ptr<Cluster>> clusters,
                             std::int64_t requestTimeoutMicroseconds,
                             std::uint32_t bootstrapTimeoutSeconds,
                             std::uint32_t heartbeatIntervalSeconds, float jobExpiryHours,
                             std::uint32_t maxMessageSize, PluginFactory pluginFactory,
                             std::shared_ptr<metrics::LauncherMetrics> metrics,
                             int longestRestartWaitSeconds, int maxConcurrentRestarts,
                             int deferredRestartRetrySeconds)
    : ioContext_(std::make_unique<boost::asio::io_context>()),
      threadPoolSize_(threadPoolSize),
      clusters_(std::move(clusters)),
      requestTimeout_(requestTimeoutMicroseconds),
      bootstrapTimeoutSeconds_(bootstrapTimeoutSeconds),
      heartbeatIntervalSeconds_(heartbeatIntervalSeconds),
      jobExpiryHours_(jobExpiryHours),
      maxMessageSize_(maxMessageSize),
      pluginFactory_(std::move(pluginFactory)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<metrics::LauncherMetrics>()),
      longestRestartWaitSeconds_(std::max(1, longestRestartWaitSeconds)),
      maxConcurrentRestarts_(maxConcurrentRestarts < 1 ? 1 : maxConcurrentRestarts),
      deferredRestartRetrySeconds_(deferredRestartRetrySeconds) {
  for (const std::shared_ptr<Cluster>& cluster : clusters_)
    allowedGroups_[cluster->name] = cluster->allowedGroups;
}

PluginManager::~PluginManager() {
  // Only reached without stop when no worker holds the manager any more, i.e. the threads
  // were never started or have already returned.
  ioContext_->stop();
  for (const std::shared_ptr<std::thread>& thread : threads_) {
    if (thread->joinable() && thread->get_id() != std::this_thread::get_id())
      thread->join();
    else if (thread->joinable())
      thread->detach();
  }
}

// ---- Lookup and access -------------------------------------------------------------------------

std::shared_ptr<Plugin> PluginManager::getPlugin(const SharedLock& lock,
                                                 const std::string& clusterName) {
  BOOST_ASSERT(lock.owns_lock());
  (void)lock;
  auto it = plugins_.find(clusterName);
  return it == plugins_.end() ? std::shared_ptr<Plugin>() : it->second;
}

std::shared_ptr<Plugin> PluginManager::getPlugin(const std::string& clusterName) {
  SharedLock lock(mutex_);
  return getPlugin(lock, clusterName);
}

bool PluginManager::isUserAllowedAccess(const std::string& username,
                                        const std::string& clusterName) const {
  if (username == "*")
    return true;
  auto groups = allowedGroups_.find(clusterName);
  if (groups == allowedGroups_.end())
    return false;
  if (groups->second.empty())
    return true;
  core::system::User user;
  if (core::Error error = core::system::getUserFromUsername(username, &user)) {
    core::log::logError(error, ERROR_LOCATION);
    return false;
  }
  for (const std::string& group : groups->second) {
    bool belongs = false;
    if (core::Error error = core::system::userBelongsToGroup(user, group, &belongs)) {
      core::log::logError(error, ERROR_LOCATION);
      continue;
    }
    if (belongs)
      return true;
  }
  return false;
}

std::shared_ptr<PluginManager::PluginState> PluginManager::findPluginState(
    const std::string& clusterName) const {
  // Filled by start and never changed afterwards: read without the lock.
  auto it = pluginStates_.find(clusterName);
  return it == pluginStates_.end() ? std::shared_ptr<PluginState>() : it->second;
}

// ---- Sending -----------------------------------------------------------------------------------

core::Error PluginManager::sendRequest(const std::string& clusterName,
                                       const SubmitJobRequest& request,
                                       JobStateResponseHandler onResponse,
                                       ErrorResponseHandler onError, OnCompleteHandler onComplete) {
  return sendRequestImpl(clusterName, request, ResponseCallback(std::in_place_index<0>, onResponse),
                         std::move(onError), std::move(onComplete), true, std::nullopt);
}

core::Error PluginManager::sendRequest(const std::string& clusterName,
                                       const JobStateRequest& request,
                                       JobStateResponseHandler onResponse,
                                       ErrorResponseHandler onError, OnCompleteHandler onComplete) {
  return sendRequestImpl(clusterName, request, ResponseCallback(std::in_place_index<0>, onResponse),
                         std::move(onError), std::move(onComplete), true, std::nullopt);
}

core::Error PluginManager::sendRequest(const std::string& clusterName,
                                       const JobControlRequest& request,
                                       JobControlResponseHandler onResponse,
                                       ErrorResponseHandler onError, OnCompleteHandler onComplete) {
  return sendRequestImpl(clusterName, request, ResponseCallback(std::in_place_index<2>, onResponse),
                         std::move(onError), std::move(onComplete), true, std::nullopt);
}

core::Error PluginManager::sendRequest(const std::string& clusterName,
                                       const JobNetworkRequest& request,
                                       JobNetworkResponseHandler onResponse,
                                       ErrorResponseHandler onError, OnCompleteHandler onComplete) {
  return sendRequestImpl(clusterName, request, ResponseCallback(std::in_place_index<5>, onResponse),
                         std::move(onError), std::move(onComplete), true, std::nullopt);
}

core::Error PluginManager::sendRequest(const std::string& clusterName,
                                       const ClusterInfoRequest& request,
                                       ClusterInfoResponseHandler onResponse,
                                       ErrorResponseHandler onError, OnCompleteHandler onComplete) {
  return sendRequestImpl(clusterName, request, ResponseCallback(std::in_place_index<6>, onResponse),
                         std::move(onError), std::move(onComplete), true, std::nullopt);
}

core::Error PluginManager::sendRequest(const std::string& clusterName,
                                       const SetLoadBalancerNodesRequest& request,
                                       SetLoadBalancerNodesResponseHandler onResponse,
                                       ErrorResponseHandler onError, OnCompleteHandler onComplete) {
  if (!clusterName.empty()) {
    return sendRequestImpl(clusterName, request,
                           ResponseCallback(std::in_place_index<7>, onResponse), std::move(onError),
                           std::move(onComplete), true, std::nullopt);
  }
  std::vector<std::string> localClusters;
  {
    SharedLock lock(mutex_);
    for (const std::shared_ptr<Cluster>& cluster : clusters_) {
      if (core::string_utils::toLower(cluster->type) == "local")
        localClusters.push_back(cluster->name);
    }
  }
  if (localClusters.empty()) {
    // Nothing to tell: the answer is an empty one, and no plugin is asked.
    if (onResponse) {
      boost::asio::post(*ioContext_, [onResponse]() {
        guarded([&]() { onResponse(std::make_shared<SetLoadBalancerNodesResponse>(0, 0)); });
      });
    }
    return core::Success();
  }
  if (localClusters.size() > 1) {
    core::log::logErrorMessage(
        "SetLoadBalancerNodesRequest received, but there are multiple local clusters defined",
        ERROR_LOCATION);
    return refusal(kConflict,
                   "Cannot set load balance status since multiple local clusters are defined.");
  }
  return sendRequestImpl(localClusters.front(), request,
                         ResponseCallback(std::in_place_index<7>, onResponse), std::move(onError),
                         std::move(onComplete), true, core::Version({3, 2, 0}));
}

core::Error PluginManager::sendRequest(const std::string& clusterName,
                                       const ConfigReloadRequest& request,
                                       ConfigReloadResponseHandler onResponse,
                                       ErrorResponseHandler onError, OnCompleteHandler onComplete) {
  return sendRequestImpl(clusterName, request, ResponseCallback(std::in_place_index<8>, onResponse),
                         std::move(onError), std::move(onComplete), true, core::Version({3, 6, 0}));
}

core::Error PluginManager::sendRequestImpl(
    const std::string& clusterName, const PluginRequest& request, ResponseCallback responseCallback,
    ErrorResponseHandler onError, OnCompleteHandler onComplete, bool withDeadline,
    const std::optional<core::Version>& minimumPluginVersion) {
  if (shuttingDown_)
    return refusal(kServiceUnavailable, kShuttingDownMessage);

  const std::string& username = request.getUsername();
  std::vector<std::pair<std::string, std::shared_ptr<Plugin>>> targets;
  if (clusterName == "*") {
    std::map<std::string, std::shared_ptr<Plugin>> running;
    {
      SharedLock lock(mutex_);
      running = plugins_;
    }
    if (running.empty()) {
      return refusal(kServiceUnavailable,
                     "Clusters are currently unavailable. Please try again later.");
    }
    // The access checks may look users up: no lock is held.
    for (auto& [name, plugin] : running) {
      if (isUserAllowedAccess(username, name))
        targets.emplace_back(name, plugin);
    }
  } else {
    std::shared_ptr<Plugin> plugin = getPlugin(clusterName);
    if (!plugin) {
      if (findPluginState(clusterName))
        return refusal(kServiceUnavailable,
                       "Cluster is currently unavailable. Please try again later.");
      return refusal(kNotFound, "Cluster does not exist");
    }
    if (isUserAllowedAccess(username, clusterName))
      targets.emplace_back(clusterName, plugin);
  }
  if (targets.empty())
    return refusal(kForbidden, "Access denied");

  // A plugin treats a frame beyond its maximum as fatal and exits, failing everything
  // pending on it; such a request is refused here instead. Framed once, written as framed.
  const std::string frame = PluginMessageHandler::formatMessage(request.toJson().write());
  if (frame.size() > PluginMessageHandler::kDefaultMaxMessageSize) {
    return refusal(kPayloadTooLarge,
                   "Request exceeds the maximum plugin message size of " +
                       std::to_string(PluginMessageHandler::kDefaultMaxMessageSize) + " bytes");
  }

  std::vector<std::string> names;
  for (const auto& target : targets)
    names.push_back(target.first);
  const std::uint64_t requestId = request.getRequestId();
  if (!insertCallbackInfo(requestId, std::move(responseCallback), onError, std::move(onComplete),
                          names, withDeadline, changesJobs(request)))
    return refusal(kServiceUnavailable, kShuttingDownMessage);

  if (minimumPluginVersion) {
    for (const auto& target : targets) {
      if (target.second->version() >= *minimumPluginVersion)
        continue;
      // Withdrawn as a cancellation withdraws one request; nothing is written anywhere.
      if (std::shared_ptr<CallbackInfo> info = removeCallbackInfo(requestId)) {
        info->cancelTimers();
        for (const std::string& name : names)
          removeOutstandingRequest(requestId, name);
        if (info->errorHandler) {
          postErrorResponse(
              info->errorHandler,
              std::make_shared<ErrorResponse>(requestId, 0, ErrorResponse::RequestNotSupported,
                                              "Request not supported"));
        }
      }
      return core::Success();
    }
  }

  for (const auto& target : targets)
    target.second->sendRequest(request, frame);
  return core::Success();
}

// ---- Streams -----------------------------------------------------------------------------------

StreamHandle::~StreamHandle() {
  if (releaseFunction_) {
    try {
      releaseFunction_();
    } catch (...) {
      core::log::logCurrentException(ERROR_LOCATION);
    }
  }
}

void StreamHandle::pause(bool paused, int seqId) const {
  if (pauseFunction_)
    guarded([&]() { pauseFunction_(paused, seqId); });
}

namespace {

// The request again with "cancel" set, under the same id; for output, the form without an
// output type.
template <typename Request>
std::shared_ptr<PluginRequest> cancelCopyOf(const Request& request) {
  return std::make_shared<Request>(request.getRequestId(), request.getRequestUsername(),
                                   request.getUsername(), request.getEncodedJobId(),
                                   request.getJobId(), true);
}

}  // namespace

core::Error PluginManager::sendStreamRequest(const std::string& clusterName,
                                             const JobStatusRequest& request,
                                             std::shared_ptr<StreamHandle>& handle,
                                             JobStatusResponseHandler onResponse,
                                             ErrorResponseHandler onError,
                                             OnCompleteHandler onComplete) {
  return openStream(clusterName, request, cancelCopyOf(request), handle,
                    ResponseCallback(std::in_place_index<1>, std::move(onResponse)),
                    std::move(onError), std::move(onComplete));
}

core::Error PluginManager::sendStreamRequest(const std::string& clusterName,
                                             const JobOutputRequest& request,
                                             std::shared_ptr<StreamHandle>& handle,
                                             JobOutputResponseHandler onResponse,
                                             ErrorResponseHandler onError,
                                             OnCompleteHandler onComplete) {
  std::weak_ptr<PluginManager> weak = weak_from_this();
  auto stream = std::make_shared<JobOutputRequest>(request);
  StreamHandle::PauseFunction pause = [weak, clusterName, stream](bool paused, int seqId) {
    if (std::shared_ptr<PluginManager> self = weak.lock())
      self->sendStreamPause(clusterName, *stream, paused, seqId);
  };
  return openStream(clusterName, request, cancelCopyOf(request), handle,
                    ResponseCallback(std::in_place_index<3>, std::move(onResponse)),
                    std::move(onError), std::move(onComplete), std::move(pause));
}

core::Error PluginManager::sendStreamRequest(const std::string& clusterName,
                                             const JobResourceUtilizationRequest& request,
                                             std::shared_ptr<StreamHandle>& handle,
                                             JobResourceUtilizationResponseHandler onResponse,
                                             ErrorResponseHandler onError,
                                             OnCompleteHandler onComplete) {
  return openStream(clusterName, request, cancelCopyOf(request), handle,
                    ResponseCallback(std::in_place_index<4>, std::move(onResponse)),
                    std::move(onError), std::move(onComplete));
}

core::Error PluginManager::openStream(const std::string& clusterName, const PluginRequest& request,
                                      std::shared_ptr<PluginRequest> cancelCopy,
                                      std::shared_ptr<StreamHandle>& handle,
                                      ResponseCallback responseCallback,
                                      ErrorResponseHandler onError, OnCompleteHandler onComplete,
                                      StreamHandle::PauseFunction pause) {
  std::weak_ptr<PluginManager> weak = weak_from_this();
  // Whatever the caller's pointer held before is released here, which may cancel that stream.
  handle = std::make_shared<StreamHandle>(
      [weak, clusterName, cancelCopy]() {
        if (std::shared_ptr<PluginManager> self = weak.lock())
          self->sendCancelRequest(clusterName, *cancelCopy);
      },
      std::move(pause));
  return sendRequestImpl(clusterName, request, std::move(responseCallback), std::move(onError),
                         std::move(onComplete), false, std::nullopt);
}

void PluginManager::sendStreamPause(const std::string& clusterName, const JobOutputRequest& stream,
                                    bool paused, int seqId) {
  if (shuttingDown_)
    return;
  // The plugin the stream was opened with, or its replacement, which no longer knows the
  // request and drops the pause.
  std::shared_ptr<Plugin> plugin = getPlugin(clusterName);
  if (!plugin || !plugin->pausesOutputStreams())
    return;
  logDebugWithRequestId(paused ? "Pausing stream request" : "Resuming stream request",
                        stream.getRequestId(), clusterName);
  plugin->sendRequest(JobOutputRequest::pauseRequest(stream, paused, seqId));
}

void PluginManager::sendCancelRequest(const std::string& clusterName,
                                      const PluginRequest& cancelCopy) {
  const std::uint64_t requestId = cancelCopy.getRequestId();
  auto logWithCluster = [&](const char* message) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties =
          core::log::LogMessageProperties{{"requestId", requestId}, {"cluster", clusterName}};
      return std::string(message);
    });
  };
  logWithCluster("Canceling stream request");

  // Also sent for a stream that has ended: the plugin may not have taken its request up yet,
  // and then it notes the cancel for it.
  std::shared_ptr<CallbackInfo> pending = findCallbackInfo(requestId);
  std::vector<std::string> targets;
  {
    SharedLock lock(mutex_);
    if (shuttingDown_)
      return;
    if (clusterName == "*") {
      // The plugins the request went to; once one of them failed it, every running plugin
      // (telling a plugin to forget a request it never had costs it a note, no more).
      for (const auto& [name, plugin] : plugins_) {
        if (pending && !pending->wasSentTo(name))
          continue;
        plugin->sendRequest(cancelCopy);
        targets.push_back(name);
      }
    } else {
      std::shared_ptr<Plugin> plugin = getPlugin(lock, clusterName);
      if (!plugin) {
        logWithCluster(
            "Canceling stream request failed because no plugin was available for cluster");
        return;
      }
      plugin->sendRequest(cancelCopy);
      targets.push_back(clusterName);
    }
  }
  removeCallbackInfo(requestId);
  for (const std::string& name : targets)
    removeOutstandingRequest(requestId, name);
}

// ---- Pending requests and deadlines ------------------------------------------------------------

bool PluginManager::insertCallbackInfo(std::uint64_t requestId, ResponseCallback responseCallback,
                                       ErrorResponseHandler onError, OnCompleteHandler onComplete,
                                       const std::vector<std::string>& clusterNames,
                                       bool withDeadline, bool changesJobs) {
  auto info = std::make_shared<CallbackInfo>();
  info->changesJobs = changesJobs;
  info->responseCallback = std::move(responseCallback);
  info->errorHandler = std::move(onError);
  info->onComplete = std::move(onComplete);
  info->clusters.insert(clusterNames.begin(), clusterNames.end());
  if (withDeadline) {
    for (const std::string& name : clusterNames) {
      auto timer = std::make_shared<boost::asio::steady_timer>(*ioContext_);
      timer->expires_after(std::chrono::microseconds(requestTimeout_));
      info->timers[name] = timer;
    }
    info->expectedAnswers = static_cast<int>(info->timers.size());
  }

  {
    ExclusiveLock lock(mutex_);
    if (shuttingDown_)
      return false;
    callbacks_.emplace(requestId, info);
    for (const std::string& name : clusterNames) {
      auto state = pluginStates_.find(name);
      if (state == pluginStates_.end()) {
        core::log::logErrorMessage("Attempted to record an outstanding request for plugin " + name +
                                       " that contains no PluginState information",
                                   ERROR_LOCATION);
        continue;
      }
      state->second->outstandingRequests.insert(requestId);
    }
  }

  if (withDeadline) {
    std::weak_ptr<PluginManager> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(info->timerMutex);
    for (auto& [name, timer] : info->timers) {
      timer->async_wait([weak, requestId, name = name](const boost::system::error_code& ec) {
        if (std::shared_ptr<PluginManager> self = weak.lock())
          guarded([&]() {
            self->onRequestTimer(ec == boost::asio::error::operation_aborted, requestId, name);
          });
      });
    }
  }
  return true;
}

std::shared_ptr<PluginManager::CallbackInfo> PluginManager::findCallbackInfo(
    std::uint64_t requestId) {
  SharedLock lock(mutex_);
  auto it = callbacks_.find(requestId);
  return it == callbacks_.end() ? std::shared_ptr<CallbackInfo>() : it->second;
}

std::shared_ptr<PluginManager::CallbackInfo> PluginManager::removeCallbackInfo(
    std::uint64_t requestId) {
  ExclusiveLock lock(mutex_);
  auto it = callbacks_.find(requestId);
  if (it == callbacks_.end())
    return nullptr;
  std::shared_ptr<CallbackInfo> info = std::move(it->second);
  callbacks_.erase(it);
  info->ended = true;
  noteRequestEnded(lock);
  return info;
}

void PluginManager::noteRequestEnded(const ExclusiveLock& lock) {
  BOOST_ASSERT(lock.owns_lock());
  (void)lock;
  // The stop waits for the answers to the submissions and controls its plugins have.
  if (stopBegun_)
    stopCondition_.notify_all();
}

bool PluginManager::jobChangesPending(const ExclusiveLock& lock) const {
  BOOST_ASSERT(lock.owns_lock());
  (void)lock;
  for (const auto& entry : callbacks_) {
    if (entry.second->changesJobs)
      return true;
  }
  return false;
}

void PluginManager::removeOutstandingRequest(std::uint64_t requestId,
                                             const std::string& clusterName) {
  std::shared_ptr<PluginState> state = findPluginState(clusterName);
  if (!state)
    return;
  ExclusiveLock lock(mutex_);
  state->outstandingRequests.erase(requestId);
}

bool PluginManager::isCurrentPluginInstance(const std::string& clusterName, int instanceId) const {
  std::shared_ptr<PluginState> state = findPluginState(clusterName);
  return state && state->instanceId == instanceId;
}

void PluginManager::postErrorResponse(const ErrorResponseHandler& onError,
                                      std::shared_ptr<ErrorResponse> response) {
  boost::asio::post(*ioContext_, [onError, response = std::move(response)]() {
    guarded([&]() { onError(response); });
  });
}

void PluginManager::onRequestTimer(bool cancelled, std::uint64_t requestId,
                                   const std::string& clusterName) {
  if (cancelled)
    return;
  std::shared_ptr<CallbackInfo> info = removeCallbackInfo(requestId);
  if (!info) {
    logDebugWithRequestId("Request timed out for unregistered callback", requestId);
    return;
  }
  core::log::logErrorMessage("Request timed out for request id: " + std::to_string(requestId) +
                                 ", cluster: " + clusterName,
                             ERROR_LOCATION);
  removeOutstandingRequest(requestId, clusterName);
  if (info->errorHandler) {
    info->errorHandler(std::make_shared<ErrorResponse>(
        requestId, 0, ErrorResponse::RequestTimeout,
        "No response received from cluster " + clusterName + " within timeout"));
  }
}

void PluginManager::cancelAllOutstandingRequests(const std::string& clusterName,
                                                 const std::string& message, bool leaveOutOfOthers,
                                                 bool keepJobChanges, int code) {
  std::shared_ptr<PluginState> state = findPluginState(clusterName);
  if (!state)
    return;
  std::set<std::uint64_t> ids;
  {
    SharedLock lock(mutex_);
    for (std::uint64_t requestId : state->outstandingRequests) {
      if (keepJobChanges) {
        auto it = callbacks_.find(requestId);
        if (it != callbacks_.end() && it->second->changesJobs)
          continue;
      }
      ids.insert(requestId);
    }
  }
  for (std::uint64_t requestId : ids) {
    if (leaveOutOfOthers) {
      std::shared_ptr<CallbackInfo> pending = findCallbackInfo(requestId);
      if (pending && leaveOutOfRequest(requestId, pending, clusterName, message))
        continue;
    }
    std::shared_ptr<CallbackInfo> info = removeCallbackInfo(requestId);
    if (!info) {
      logDebugWithRequestId(
          "No request object found for active request while canceling outstanding plugin "
          "requests",
          requestId, clusterName);
      removeOutstandingRequest(requestId, clusterName);
      continue;
    }
    removeOutstandingRequest(requestId, clusterName);
    info->cancelTimers();
    // A stream delivery already under way finishes before the error is posted, so that no
    // response follows it (later ones see the request ended).
    { std::lock_guard<std::mutex> deliveries(info->streamMutex); }
    if (!info->errorHandler) {
      logDebugWithRequestId(
          "No error callback registered for canceled outstanding request; caller will not be "
          "notified of the cancellation",
          requestId, clusterName);
      continue;
    }
    postErrorResponse(info->errorHandler,
                      std::make_shared<ErrorResponse>(requestId, 0, code, message));
  }
}

bool PluginManager::leaveOutOfRequest(std::uint64_t requestId,
                                      const std::shared_ptr<CallbackInfo>& info,
                                      const std::string& clusterName, const std::string& message) {
  // Streams stay with their clusters: a replaced plugin does not know the stream, so it ends.
  if (info->timers.size() <= 1 || !info->wasSentTo(clusterName))
    return false;
  // Once the cluster's answer was taken it counts, and there is nothing to leave out.
  if (!info->recordAnswer(clusterName)) {
    removeOutstandingRequest(requestId, clusterName);
    return true;
  }
  // The last cluster still counted is not left out: with nothing answered the caller gets
  // the error, as for a request to that cluster alone.
  int expected = info->expectedAnswers.load();
  do {
    if (expected <= 1)
      return false;
  } while (!info->expectedAnswers.compare_exchange_weak(expected, expected - 1));
  info->cancelTimer(clusterName);
  removeOutstandingRequest(requestId, clusterName);
  core::log::logWarningMessage("Cluster " + clusterName + " left out of the answer to request " +
                                   std::to_string(requestId) + ": " + message,
                               ERROR_LOCATION);
  if (info->responseCount.load() < expected - 1)
    return true;
  // The others have all answered: this was the answer still waited for.
  bool withdrawn = false;
  {
    ExclusiveLock lock(mutex_);
    auto it = callbacks_.find(requestId);
    if (it != callbacks_.end() && it->second == info) {
      callbacks_.erase(it);
      withdrawn = true;
      noteRequestEnded(lock);
    }
  }
  if (withdrawn) {
    info->ended = true;
    info->cancelTimers();
    if (OnCompleteHandler onComplete = info->onComplete) {
      boost::asio::post(*ioContext_, [onComplete]() { guarded([&]() { onComplete(); }); });
    }
  }
  return true;
}

// ---- Instances, table and status ---------------------------------------------------------------

std::shared_ptr<Plugin> PluginManager::createPlugin(const std::shared_ptr<Cluster>& cluster,
                                                    const std::shared_ptr<PluginState>& state) {
  const int instanceId = ++state->instanceId;
  std::weak_ptr<PluginManager> weak = weak_from_this();
  PluginCallbacks callbacks;
  callbacks.onResponse = [weak, instanceId, cluster](const std::shared_ptr<PluginResponse>& r) {
    if (std::shared_ptr<PluginManager> self = weak.lock())
      guarded([&]() { self->onResponse(instanceId, cluster, r); });
  };
  callbacks.onExit = [weak, instanceId, cluster](int exitCode) {
    if (std::shared_ptr<PluginManager> self = weak.lock())
      guarded([&]() { self->onExit(instanceId, cluster, exitCode); });
  };
  callbacks.onError = [weak, instanceId, cluster](const core::Error& error) {
    if (std::shared_ptr<PluginManager> self = weak.lock())
      guarded([&]() { self->onError(instanceId, cluster, error); });
  };
  callbacks.onHeartbeatFailure = [weak, instanceId, cluster]() {
    if (std::shared_ptr<PluginManager> self = weak.lock())
      guarded([&]() { self->onHeartbeatFailure(instanceId, cluster); });
  };

  metrics_->pluginMetrics().setUptimeSeconds(cluster->name, 0);
  metrics_->pluginManagerMetrics().initPluginRestarts(cluster->name);
  metrics_->pluginManagerMetrics().initDeferredPluginRestarts(cluster->name);

  if (pluginFactory_)
    return pluginFactory_(*ioContext_, cluster, std::move(callbacks));
  return std::make_shared<Plugin>(*ioContext_, cluster, std::move(callbacks),
                                  bootstrapTimeoutSeconds_, heartbeatIntervalSeconds_,
                                  jobExpiryHours_, maxMessageSize_, metrics_);
}

void PluginManager::addPlugin(const std::string& clusterName,
                              const std::shared_ptr<Plugin>& plugin) {
  plugins_.emplace(clusterName, plugin);
}

void PluginManager::removePlugin(const std::string& clusterName) {
  ExclusiveLock lock(mutex_);
  plugins_.erase(clusterName);
}

void PluginManager::updateCurrentStatus() {
  if (plugins_.empty())
    currentStatus_ = kStatusRed;
  else if (plugins_.size() != clusters_.size())
    currentStatus_ = kStatusYellow;
  else
    currentStatus_ = kStatusGreen;
  metrics_->pluginManagerMetrics().setPluginManagerStatus(currentStatus_.load());
}

int PluginManager::getCurrentStatus() {
  const int status = currentStatus_.load();
  core::log::logDebugAction([status](std::optional<core::log::LogMessageProperties>&) {
    return "Retrieved current status: " + statusText(status);
  });
  return status;
}

// ---- Start and stop ----------------------------------------------------------------------------

void PluginManager::runWorker() {
  t_isWorkerThread = true;
  auto work = boost::asio::make_work_guard(*ioContext_);
  ioContext_->run();
}

core::Error PluginManager::start() {
  std::vector<std::pair<std::string, std::shared_ptr<Plugin>>> order;
  {
    ExclusiveLock lock(mutex_);
    std::shared_ptr<PluginManager> self = shared_from_this();
    for (int i = 0; i < threadPoolSize_; ++i)
      threads_.push_back(std::make_shared<std::thread>([self]() { self->runWorker(); }));

    for (const std::shared_ptr<Cluster>& cluster : clusters_) {
      std::shared_ptr<PluginState>& state = pluginStates_[cluster->name];
      if (!state)
        state = std::make_shared<PluginState>(*ioContext_);
      // A second cluster of one name makes no instance: it would become the current one while
      // the first stays in the table.
      if (plugins_.count(cluster->name) == 0)
        plugins_.emplace(cluster->name, createPlugin(cluster, state));
    }
    order.assign(plugins_.begin(), plugins_.end());
  }

  // The plugins start one after another without the lock, which a stop during the start-up
  // needs (abandonStart, then stop). A plugin that cannot start does not keep the others from
  // serving: it is stopped, left out of the table and retried as a restart is.
  core::Error firstError;
  std::vector<std::shared_ptr<Cluster>> failed;
  bool abandoned = false;
  for (const auto& [name, plugin] : order) {
    {
      ExclusiveLock lock(mutex_);
      if ((abandoned = startAbandoned_))
        break;
      startingPlugin_ = plugin;
    }
    core::Error error = plugin->start();
    {
      ExclusiveLock lock(mutex_);
      startingPlugin_.reset();
      abandoned = startAbandoned_;
    }
    // What has been started, this one included, stays in the table for the stop to end.
    if (abandoned)
      break;
    if (!error) {
      findPluginState(name)->startedAtMs = steadyMilliseconds();
      continue;
    }
    core::log::logErrorMessage("Could not start plugin " + name, std::string(),
                               core::log::LogMessageProperties{{"error", error.getDescription()}},
                               ERROR_LOCATION);
    // Out of the table first: its exit is then not taken for the end of a running plugin.
    // Only this instance is taken out, never one that replaced it meanwhile.
    {
      ExclusiveLock lock(mutex_);
      auto it = plugins_.find(name);
      if (it != plugins_.end() && it->second == plugin)
        plugins_.erase(it);
    }
    // Its process must not outlive the launcher's account of it: one that never bootstrapped
    // would stay behind, as would one that ignores the terminate signal.
    if (core::Error stopError = plugin->stop())
      core::log::logError(stopError, ERROR_LOCATION);
    awaitExit(*plugin, kReplaceGrace);
    for (const std::shared_ptr<Cluster>& cluster : clusters_) {
      if (cluster->name == name) {
        failed.push_back(cluster);
        break;
      }
    }
    if (!firstError)
      firstError = error;
  }
  if (abandoned) {
    return core::systemError(ECANCELED, "The start of the plugins was abandoned by a stop",
                             ERROR_LOCATION);
  }
  {
    ExclusiveLock lock(mutex_);
    if (plugins_.empty() && firstError)
      return firstError;
    if (!failed.empty())
      updateCurrentStatus();
  }
  for (const std::shared_ptr<Cluster>& cluster : failed) {
    std::shared_ptr<PluginState> state = findPluginState(cluster->name);
    state->quickEnds = 1;
    state->waitServed = true;
    state->retryWaitSeconds = static_cast<int>(restartWait(1).count());
    scheduleRetryRestart(cluster);
  }
  return core::Success();
}

void PluginManager::abandonStart() {
  std::shared_ptr<Plugin> starting;
  {
    ExclusiveLock lock(mutex_);
    startAbandoned_ = true;
    starting = startingPlugin_;
  }
  if (starting)
    starting->abandonBootstrap();
}

void PluginManager::beginStop() {
  if (stopBegun_.exchange(true))
    return;
  // Set before anything is cancelled: no request, restart or stream cancellation begins now.
  shuttingDown_ = true;
  core::log::logInfoMessage("Answering the requests in progress before the stop", ERROR_LOCATION);
  // Streams and requests that only read end now. A submission or control request that a
  // plugin has been handed stays for the plugin's answer: the job may exist already, and a
  // caller told to try again would start it twice.
  for (const std::string& name : clusterStateNames())
    cancelAllOutstandingRequests(name, kLauncherStoppingMessage, false, true,
                                 ErrorResponse::PluginRestarted);
}

std::vector<std::string> PluginManager::clusterStateNames() {
  std::vector<std::string> names;
  SharedLock lock(mutex_);
  for (const auto& entry : pluginStates_)
    names.push_back(entry.first);
  return names;
}

void PluginManager::awaitJobChanges() {
  const auto deadline = std::chrono::steady_clock::now() + stopWait_;
  bool answered = true;
  {
    ExclusiveLock lock(mutex_);
    answered =
        stopCondition_.wait_until(lock, deadline, [&]() { return !jobChangesPending(lock); });
  }
  if (answered)
    return;
  core::log::logWarningMessage(
      "Stopping the plugins although submissions or control requests they were handed are "
      "still unanswered",
      ERROR_LOCATION);
  // Their outcome is not known: the answer says so rather than inviting a retry.
  for (const std::string& name : clusterStateNames()) {
    cancelAllOutstandingRequests(name,
                                 "The launcher stopped before cluster " + name +
                                     " answered; the request may still have taken effect",
                                 false, false, ErrorResponse::Unknown);
  }
}

void PluginManager::stop() {
  core::log::logInfoMessage("Stopping PluginManager", ERROR_LOCATION);
  if (stopCalled_.exchange(true))
    return;
  beginStop();

  // A restart blocked in its replacement's bootstrap would wait for an answer or an exit that
  // the I/O threads, stopped below, can no longer deliver; and a replacement still starting
  // (loading its jobs) must end with the others, or it outlives the launcher.
  std::vector<std::shared_ptr<Plugin>> ending;
  {
    SharedLock lock(mutex_);
    for (const auto& entry : pluginStates_) {
      if (entry.second->starting)
        ending.push_back(entry.second->starting);
    }
    if (startingPlugin_)
      ending.push_back(startingPlugin_);
  }
  for (const std::shared_ptr<Plugin>& plugin : ending) {
    plugin->abandonBootstrap();
    if (core::Error error = plugin->stop())
      core::log::logError(error, ERROR_LOCATION);
  }
  // Only then are the running plugins stopped.
  awaitJobChanges();
  // The cancellations are posted; a marker posted after them tells when every one of them
  // has been taken up by a worker, so that stopping the I/O context drops none.
  auto drained = std::make_shared<std::promise<void>>();
  std::future<void> cancellationsTaken = drained->get_future();
  boost::asio::post(*ioContext_, [drained]() { drained->set_value(); });

  const auto deadline = std::chrono::steady_clock::now() + stopWait_;
  ExclusiveLock lock(mutex_);
  for (auto it = plugins_.begin(); it != plugins_.end();) {
    if (core::Error error = it->second->stop())
      core::log::logError(error, ERROR_LOCATION);
    ending.push_back(it->second);
    // One that was never launched (left unstarted by a failed start) has nothing to exit.
    if (it->second->waitForExit(std::chrono::milliseconds(0)))
      it = plugins_.erase(it);
    else
      ++it;
  }
  stopCondition_.wait_until(lock, deadline, [this]() { return plugins_.empty(); });
  plugins_.clear();
  ending.insert(ending.end(), endedDuringStop_.begin(), endedDuringStop_.end());
  endedDuringStop_.clear();
  lock.unlock();

  // What the plugins left of their process groups is waited for too, up to the same deadline.
  std::vector<std::shared_ptr<Plugin>> left;
  for (const std::shared_ptr<Plugin>& plugin : ending) {
    const auto now = std::chrono::steady_clock::now();
    const auto remaining =
        deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                       : std::chrono::milliseconds(0);
    if (!plugin->waitForExit(remaining))
      left.push_back(plugin);
  }
  if (!left.empty()) {
    core::log::logErrorMessage("Timed out waiting for all plugins to exit gracefully",
                               ERROR_LOCATION);
    // Whatever ignored the terminate signal is killed, so that no plugin outlives the
    // launcher's account of it.
    for (const std::shared_ptr<Plugin>& plugin : left)
      plugin->kill();
    for (const std::shared_ptr<Plugin>& plugin : left)
      plugin->waitForExit(kReplaceGrace);
  }

  if (!threads_.empty())
    cancellationsTaken.wait_for(stopWait_);
  ioContext_->stop();
  for (const std::shared_ptr<std::thread>& thread : threads_) {
    if (thread->joinable())
      thread->join();
  }
  // The exit reports of the last plugins may not have run: their processes are collected here,
  // so that none stays a zombie for the rest of the launcher's life.
  for (const std::shared_ptr<Plugin>& plugin : ending)
    plugin->reap();
  stopped_ = true;
}

// ---- Response dispatch -------------------------------------------------------------------------

struct PluginManager::CallbackVisitor {
  PluginManager& manager;
  std::uint64_t requestId;
  const std::shared_ptr<Cluster>& cluster;
  const std::shared_ptr<PluginResponse>& response;
  const std::shared_ptr<CallbackInfo>& info;

  void operator()(const JobStateResponseHandler& h) {
    single<JobStateResponse>(h, JobStateResponseType);
  }
  void operator()(const JobStatusResponseHandler& h) {
    stream<JobStatusResponse>(h, JobStatusResponseType, false);
  }
  void operator()(const JobControlResponseHandler& h) {
    single<JobControlResponse>(h, JobControlResponseType);
  }
  void operator()(const JobOutputResponseHandler& h) {
    stream<JobOutputResponse>(h, JobOutputResponseType, true);
  }
  void operator()(const JobResourceUtilizationResponseHandler& h) {
    stream<JobResourceUtilizationResponse>(h, JobResourceUtilizationResponseType, true);
  }
  void operator()(const JobNetworkResponseHandler& h) {
    single<JobNetworkResponse>(h, JobNetworkResponseType);
  }
  void operator()(const ClusterInfoResponseHandler& h) {
    single<ClusterInfoResponse>(h, ClusterInfoResponseType);
  }
  void operator()(const SetLoadBalancerNodesResponseHandler& h) {
    single<SetLoadBalancerNodesResponse>(h, SetLoadBalancerNodesResponseType);
  }
  void operator()(const ConfigReloadResponseHandler& h) {
    single<ConfigReloadResponse>(h, ConfigReloadResponseType);
  }

  // Exactly one path delivers a request's outcome: the one that withdrew its entry. With one
  // cluster the answer withdraws first and then calls the handler; with several, each answer
  // is handed to the handler to collect, and the answer that completes the count withdraws
  // the entry and, when it got it, calls the completion handler.
  template <typename Response, typename Handler>
  void single(const Handler& handler, int acceptedType) {
    if (!info->recordAnswer(cluster->name)) {
      logIgnoredResponse(requestId, cluster->name, "a second answer of the cluster");
      return;
    }
    auto* typed = dynamic_cast<Response*>(response.get());
    if (response->getMessageType() != acceptedType || typed == nullptr) {
      handleInvalidResponseError(acceptedType);
      return;
    }
    manager.removeOutstandingRequest(requestId, cluster->name);
    // The launcher's own name and type for the cluster, whatever the plugin said.
    if (acceptedType == ClusterInfoResponseType) {
      typed->toJson()["name"] = cluster->name;
      typed->toJson()["type"] = cluster->type;
    }
    std::shared_ptr<Response> typedResponse(response, typed);
    if (info->timers.size() <= 1) {
      if (!withdraw())
        return logUnregistered();
      if (handler)
        handler(typedResponse);
      if (info->onComplete)
        info->onComplete();
      return;
    }
    if (handler)
      handler(typedResponse);
    // A cluster left out meanwhile lowers the count; whichever side sees it reached completes.
    const int count = ++info->responseCount;
    if (count >= info->expectedAnswers && withdraw() && info->onComplete)
      info->onComplete();
  }

  // Stream responses reach the handler once each and, per cluster, in sequence order: an early
  // one is held until the gap before it is filled, and each in-order arrival hands over the
  // whole run of held successors in the same pass. A stream that can end does so after the
  // response marked complete; only the path that withdrew the entry calls the completion.
  template <typename Response, typename Handler>
  void stream(const Handler& handler, int acceptedType, bool canComplete) {
    auto* typed = dynamic_cast<Response*>(response.get());
    if (response->getMessageType() != acceptedType || typed == nullptr) {
      handleInvalidResponseError(acceptedType);
      return;
    }
    const int seqId = sequenceOf(*typed);
    std::shared_ptr<Response> last = writeStreamResponse<Response>(seqId, handler);
    if (!canComplete || !last || !isComplete(*last))
      return;
    manager.removeOutstandingRequest(requestId, cluster->name);
    if (manager.removeCallbackInfo(requestId) && info->onComplete)
      info->onComplete();
  }

  static bool isComplete(const JobStatusResponse&) { return false; }
  static bool isComplete(const JobOutputResponse& r) { return r.isComplete(); }
  static bool isComplete(const JobResourceUtilizationResponse& r) { return r.isComplete(); }

  int sequenceOf(const JobOutputResponse& r) const { return r.getSequenceId(); }
  int sequenceOf(const MultiStreamResponse& r) const {
    for (const StreamSequence& sequence : r.getSequences()) {
      if (sequence.requestId == requestId)
        return sequence.seqId;
    }
    core::log::logErrorMessage(
        "Attempted to handle stream response that has no matching sequence for request " +
            std::to_string(requestId),
        ERROR_LOCATION);
    return 0;
  }

  template <typename Response, typename Handler>
  std::shared_ptr<Response> writeStreamResponse(int seqId, const Handler& handler) {
    std::unique_lock<std::mutex> lock(info->streamMutex);
    if (info->ended) {
      lock.unlock();
      logDebugWithRequestId("Received stream response for a request that has already ended",
                            requestId);
      return nullptr;
    }
    const std::string& name = cluster->name;
    int& expected = info->expectedSeqIds.try_emplace(name, 1).first->second;
    std::map<int, std::shared_ptr<PluginResponse>>& held = info->pendingResponses[name];
    if (seqId < expected) {
      const int expectedNow = expected;
      lock.unlock();
      core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
        properties = core::log::LogMessageProperties{
            {"requestId", requestId}, {"seqId", seqId}, {"expectedSeqId", expectedNow}};
        return std::string("Received lower stream sequence than expected for request");
      });
      return nullptr;
    }
    if (seqId > expected) {
      // A second response of a number already held is dropped; the first stays.
      held.emplace(seqId, response);
      return nullptr;
    }
    std::shared_ptr<Response> last = std::static_pointer_cast<Response>(response);
    if (handler)
      handler(last);
    ++expected;
    while (!held.empty() && held.begin()->first == expected) {
      last = std::static_pointer_cast<Response>(held.begin()->second);
      held.erase(held.begin());
      if (handler)
        handler(last);
      ++expected;
    }
    return last;
  }

  // Takes this request's entry out of the table; false when another path already did.
  bool withdraw() {
    std::shared_ptr<CallbackInfo> removed;
    {
      ExclusiveLock lock(manager.mutex_);
      auto it = manager.callbacks_.find(requestId);
      if (it == manager.callbacks_.end() || it->second != info)
        return false;
      removed = std::move(it->second);
      manager.callbacks_.erase(it);
      manager.noteRequestEnded(lock);
    }
    removed->ended = true;
    return true;
  }

  void logUnregistered() {
    logDebugWithRequestId("Received response for unregistered callback", requestId);
  }

  void handleInvalidResponseError(int expectedType) {
    manager.removeOutstandingRequest(requestId, cluster->name);
    if (!withdraw())
      return logUnregistered();
    info->cancelTimers();
    const std::string description = "Invalid message type " +
                                    std::to_string(response->getMessageType()) +
                                    " received for request " + std::to_string(requestId) +
                                    " but expected message type " + std::to_string(expectedType);
    core::log::logError(core::systemError(EPROTO, description, ERROR_LOCATION));
    if (info->errorHandler) {
      info->errorHandler(std::make_shared<ErrorResponse>(
          requestId, response->getResponseId(), ErrorResponse::WrongResponseType, description));
    }
  }
};

void PluginManager::onResponse(int instanceId, const std::shared_ptr<Cluster>& cluster,
                               const std::shared_ptr<PluginResponse>& response) {
  const std::string name = cluster->name;
  if (!isCurrentPluginInstance(name, instanceId))
    return;
  response->setClusterName(name);

  std::vector<std::uint64_t> requestIds;
  const int type = response->getMessageType();
  switch (type) {
    case JobStateResponseType:
    case JobControlResponseType:
    case JobOutputResponseType:
    case JobNetworkResponseType:
    case ClusterInfoResponseType:
    case SetLoadBalancerNodesResponseType:
    case ConfigReloadResponseType:
      requestIds.push_back(response->getRequestId());
      break;
    case JobStatusResponseType:
    case JobResourceUtilizationResponseType:
      if (auto* multi = dynamic_cast<MultiStreamResponse*>(response.get())) {
        for (const StreamSequence& sequence : multi->getSequences())
          requestIds.push_back(sequence.requestId);
      }
      break;
    case ErrorResponseType:
      onErrorResponse(cluster, response);
      return;
    case MetricsResponseType:
      onMetricsResponse(name, response);
      return;
    default:
      core::log::logErrorMessage("Invalid message type received: " + std::to_string(type),
                                 ERROR_LOCATION);
      return;
  }

  for (std::uint64_t requestId : requestIds) {
    std::shared_ptr<CallbackInfo> info = findCallbackInfo(requestId);
    if (!info) {
      logDebugWithRequestId("Received response for unregistered callback", requestId);
      continue;
    }
    if (!info->wasSentTo(name)) {
      logIgnoredResponse(requestId, name, "not sent to the cluster");
      continue;
    }
    info->cancelTimer(name);
    // A copy: the entry may be withdrawn by another thread meanwhile.
    ResponseCallback callback = info->responseCallback;
    std::visit(CallbackVisitor{*this, requestId, cluster, response, info}, callback);
  }
}

void PluginManager::onErrorResponse(const std::shared_ptr<Cluster>& cluster,
                                    const std::shared_ptr<PluginResponse>& response) {
  const std::uint64_t requestId = response->getRequestId();
  // Only a cluster the request went to may fail it; the entry is looked at and withdrawn
  // in one step, so that no other request can take its place in between.
  std::shared_ptr<CallbackInfo> info;
  {
    ExclusiveLock lock(mutex_);
    auto it = callbacks_.find(requestId);
    if (it != callbacks_.end() && !it->second->wasSentTo(cluster->name)) {
      lock.unlock();
      logIgnoredResponse(requestId, cluster->name, "not sent to the cluster");
      return;
    }
    if (it != callbacks_.end()) {
      info = std::move(it->second);
      callbacks_.erase(it);
      info->ended = true;
      noteRequestEnded(lock);
    }
  }
  if (!info) {
    logDebugWithRequestId("Received error response for unregistered callback", requestId);
    return;
  }
  info->cancelTimers();
  removeOutstandingRequest(requestId, cluster->name);
  if (info->errorHandler)
    info->errorHandler(std::static_pointer_cast<ErrorResponse>(response));
}

void PluginManager::onMetricsResponse(const std::string& clusterName,
                                      const std::shared_ptr<PluginResponse>& response) {
  auto* typed = dynamic_cast<MetricsResponse*>(response.get());
  if (typed == nullptr)
    return;
  metrics_->pluginMetrics().setUptimeSeconds(clusterName, typed->getUptimeSeconds());
  metrics_->pluginMetrics().setMemoryBytes(clusterName, typed->getMemoryUsageBytes());
  if (!typed->getClusterInteractionLatencyBuckets().empty()) {
    if (core::Error error = metrics_->clusterMetrics().appendClusterInteractionLatencySample(
            clusterName, {typed->getClusterInteractionLatencyBuckets(),
                          typed->getClusterInteractionLatencySum()}))
      core::log::logErrorAsDebug(error);
  }
}

// ---- Restarts ----------------------------------------------------------------------------------

void PluginManager::onHeartbeatFailure(int instanceId, const std::shared_ptr<Cluster>& cluster) {
  core::log::logErrorMessage(
      "Plugin " + cluster->name + " failed to heartbeat. Attempting to restart...", ERROR_LOCATION);
  if (!isCurrentPluginInstance(cluster->name, instanceId))
    return;
  if (!restartPlugin(cluster))
    scheduleRetryRestart(cluster);
}

void PluginManager::onError(int instanceId, const std::shared_ptr<Cluster>& cluster,
                            const core::Error& error) {
  if (!isCurrentPluginInstance(cluster->name, instanceId))
    return;
  // One line for one restart: the error goes with it.
  core::log::logErrorMessage(
      "Plugin " + cluster->name + " received an error. Attempting to restart...", std::string(),
      core::log::LogMessageProperties{{"error", error.getDescription()}}, ERROR_LOCATION);
  if (!restartPlugin(cluster))
    scheduleRetryRestart(cluster);
}

void PluginManager::onExit(int instanceId, const std::shared_ptr<Cluster>& cluster, int exitCode) {
  const std::string& name = cluster->name;
  if (!getPlugin(name)) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"plugin", name}};
      return std::string("Received exit event for unavailable plugin");
    });
    return;
  }
  if (!isCurrentPluginInstance(name, instanceId))
    return;
  if (shuttingDown_) {
    endDuringStop(name, "The plugin of cluster " + name + " ended before it answered");
    return;
  }
  core::log::logErrorMessage("Plugin " + name + " exited with code " + std::to_string(exitCode) +
                                 " prematurely. Attemping to restart...",
                             ERROR_LOCATION);
  if (!restartPlugin(cluster) && !shuttingDown_)
    scheduleRetryRestart(cluster);
}

bool PluginManager::restartPlugin(const std::shared_ptr<Cluster>& cluster) {
  const std::string& name = cluster->name;
  if (!t_isWorkerThread) {
    core::log::logErrorMessage(
        "restartPlugin() invoked off an ioContext_ worker thread; the shutdown-safety "
        "invariant this relies on does not hold",
        ERROR_LOCATION);
  }
  std::shared_ptr<PluginState> state = findPluginState(name);
  if (!state) {
    core::log::logErrorMessage(
        "Attempted to restart plugin " + name + " that contains no PluginState information",
        ERROR_LOCATION);
    return false;
  }
  if (state->restarting.exchange(true)) {
    core::log::logDebugMessage(
        "Not restarting plugin " + name + " because another thread is already restarting it",
        ERROR_LOCATION);
    return true;
  }
  struct ClearRestarting {
    std::atomic<bool>& flag;
    ~ClearRestarting() { flag = false; }
  } clearRestarting{state->restarting};

  state->restartDeferred = false;
  if (shuttingDown_) {
    // Not replaced, but not left running either: the stop ends it with the others.
    if (std::shared_ptr<Plugin> plugin = getPlugin(name)) {
      if (core::Error error = plugin->stop())
        core::log::logError(error, ERROR_LOCATION);
    }
    endDuringStop(name, "The plugin of cluster " + name + " failed before it answered");
    return true;
  }

  std::shared_ptr<Plugin> old = getPlugin(name);
  {
    ExclusiveLock lock(mutex_);
    plugins_.erase(name);
    updateCurrentStatus();
  }
  std::shared_ptr<Plugin> replacement = createPlugin(cluster, state);

  // The replacement may only start once the old plugin has gone: two plugins of one cluster
  // would share its job directory, and a late shutdown of the old one would fail the new
  // one's jobs. One that ignores the terminate signal is killed after a grace period.
  if (old) {
    if (core::Error error = old->stop()) {
      core::log::logErrorMessage("Could not stop plugin during restart: " + name, ERROR_LOCATION);
      core::log::logError(error, ERROR_LOCATION);
    }
    awaitExit(*old, kReplaceGrace);
  }
  cancelAllOutstandingRequests(name, kPluginRestartedMessage, true, true,
                               ErrorResponse::PluginRestarted);
  // A submission or control request the replaced plugin had may have taken effect before it
  // ended: the answer says so rather than inviting a retry that would start a job twice.
  cancelAllOutstandingRequests(name,
                               "The plugin of cluster " + name +
                                   " ended before it answered; the request may have taken effect",
                               true, false, ErrorResponse::Unknown);

  // A plugin that ended soon after its start is not started again at once: the wait doubles
  // with every such end in a row, so that one that keeps failing neither floods the log nor
  // takes the restart slot from the others.
  if (old) {
    const std::int64_t ranMs = steadyMilliseconds() - state->startedAtMs;
    if (ranMs < std::chrono::duration_cast<std::chrono::milliseconds>(kStableRunTime).count())
      ++state->quickEnds;
    else
      state->quickEnds = 0;
    state->waitServed = false;
  }
  if (state->quickEnds > 0 && !state->waitServed) {
    const std::chrono::seconds wait = restartWait(state->quickEnds);
    state->waitServed = true;
    state->retryWaitSeconds = static_cast<int>(wait.count());
    core::log::logInfoMessage("Plugin " + name +
                                  " ended soon after its start; it is started again in " +
                                  std::to_string(wait.count()) + "s",
                              ERROR_LOCATION);
    metrics_->pluginManagerMetrics().incrementDeferredPluginRestarts(name);
    return false;
  }

  if (restartsInFlight_.fetch_add(1) + 1 > maxConcurrentRestarts_) {
    --restartsInFlight_;
    if (shuttingDown_)
      checkAndNotifyIfStopComplete();
    state->restartDeferred = true;
    core::log::logDebugMessage("Restart of plugin " + name + " deferred by the concurrency cap (" +
                                   std::to_string(maxConcurrentRestarts_) +
                                   " restart(s) already in flight); retrying in " +
                                   std::to_string(deferredRestartRetrySeconds_) + "s",
                               ERROR_LOCATION);
    metrics_->pluginManagerMetrics().incrementDeferredPluginRestarts(name);
    return false;
  }

  bool result = false;
  bool failedStart = false;
  {
    RestartSlotReleaser slot(restartsInFlight_);
    // Made known before shuttingDown_ is read: a stop either sees the replacement and
    // abandons its bootstrap, or has already begun and is seen here.
    {
      ExclusiveLock lock(mutex_);
      state->starting = replacement;
    }
    struct ClearStarting {
      PluginManager& manager;
      PluginState& state;
      ~ClearStarting() {
        ExclusiveLock lock(manager.mutex_);
        state.starting.reset();
      }
    } clearStarting{*this, *state};
    if (shuttingDown_) {
      core::ignore(replacement->stop(),
                   "a plugin never started has no child to terminate: its stop only marks it "
                   "stopped and succeeds");
      UpgradeLock lock(mutex_);
      checkAndNotifyIfStopComplete(lock);
      return true;
    }
    state->waitServed = false;
    const core::Error startError = replacement->start();
    UpgradeLock lock(mutex_);
    if (shuttingDown_) {
      if (core::Error error = replacement->stop()) {
        core::log::logErrorMessage(
            "Could not stop replacement plugin while stopping during restart: " + name,
            ERROR_LOCATION);
        core::log::logError(error, ERROR_LOCATION);
      }
      checkAndNotifyIfStopComplete(lock);
      result = true;
    } else if (!startError) {
      {
        boost::upgrade_to_unique_lock<boost::upgrade_mutex> exclusive(lock);
        addPlugin(name, replacement);
        updateCurrentStatus();
      }
      state->startedAtMs = steadyMilliseconds();
      metrics_->pluginManagerMetrics().incrementPluginRestarts(name);
      core::log::logInfoMessage("Successfully restarted plugin " + name, ERROR_LOCATION);
      result = true;
    } else {
      if (core::Error error = replacement->stop()) {
        core::log::logErrorMessage(
            "Could not stop replacement plugin after failed restart bootstrap: " + name,
            ERROR_LOCATION);
        core::log::logError(error, ERROR_LOCATION);
      }
      // The next attempt waits as after an end soon after a start; one line says both.
      const std::chrono::seconds wait = restartWait(++state->quickEnds);
      state->waitServed = true;
      state->retryWaitSeconds = static_cast<int>(wait.count());
      core::log::logErrorMessage(
          name + " failed to restart. A retry will be attempted shortly.", std::string(),
          core::log::LogMessageProperties{{"error", startError.getDescription()},
                                          {"retryInSeconds", std::to_string(wait.count())}},
          ERROR_LOCATION);
      {
        boost::upgrade_to_unique_lock<boost::upgrade_mutex> exclusive(lock);
        updateCurrentStatus();
      }
      failedStart = true;
    }
  }
  // A replacement that failed its start may still run; the next attempt waits for it too.
  if (failedStart)
    awaitExit(*replacement, kReplaceGrace);
  return result;
}

void PluginManager::endDuringStop(const std::string& clusterName, const std::string& message) {
  // What it left of its process group is still waited for by the stop.
  if (std::shared_ptr<Plugin> plugin = getPlugin(clusterName)) {
    ExclusiveLock lock(mutex_);
    endedDuringStop_.push_back(plugin);
  }
  removePlugin(clusterName);
  // What it was handed and did not answer gets no answer from it any more.
  cancelAllOutstandingRequests(clusterName, message, false, false, ErrorResponse::Unknown);
  checkAndNotifyIfStopComplete();
}

void PluginManager::scheduleRetryRestart(const std::shared_ptr<Cluster>& cluster) {
  ExclusiveLock lock(mutex_);
  std::shared_ptr<PluginState> state = findPluginState(cluster->name);
  if (!state) {
    core::log::logErrorMessage("Attempted to schedule retry restart for plugin " + cluster->name +
                                   " that contains no PluginState information",
                               ERROR_LOCATION);
    return;
  }
  const int seconds =
      state->restartDeferred ? deferredRestartRetrySeconds_ : state->retryWaitSeconds.load();
  state->retryRestartTimer.expires_after(std::chrono::seconds(seconds));
  std::weak_ptr<PluginManager> weak = weak_from_this();
  state->retryRestartTimer.async_wait([weak, cluster](const boost::system::error_code& ec) {
    if (std::shared_ptr<PluginManager> self = weak.lock())
      guarded([&]() {
        self->onRetryRestartTimer(ec == boost::asio::error::operation_aborted, cluster);
      });
  });
}

void PluginManager::onRetryRestartTimer(bool cancelled, const std::shared_ptr<Cluster>& cluster) {
  if (cancelled || getPlugin(cluster->name))
    return;
  core::log::logDebugMessage("Retrying plugin restart for " + cluster->name, ERROR_LOCATION);
  if (!restartPlugin(cluster))
    scheduleRetryRestart(cluster);
}

std::chrono::seconds PluginManager::restartWait(int failures) const {
  const int longest = longestRestartWaitSeconds_;
  int wait = 1;
  for (int i = 1; i < failures && wait < longest; ++i)
    wait *= 2;
  return std::chrono::seconds(std::min(wait, longest));
}

void PluginManager::checkAndNotifyIfStopComplete(UpgradeLock& lock) {
  BOOST_ASSERT(lock.owns_lock());
  if (!plugins_.empty())
    return;
  boost::upgrade_to_unique_lock<boost::upgrade_mutex> exclusive(lock);
  stopCondition_.notify_all();
}

void PluginManager::checkAndNotifyIfStopComplete() {
  UpgradeLock lock(mutex_);
  checkAndNotifyIfStopComplete(lock);
}

}  // namespace job_launcher::plugins
