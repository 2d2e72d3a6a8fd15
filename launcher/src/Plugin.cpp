#include <launcher/Plugin.hpp>

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/Json.hpp>

#include <core/StringUtils.hpp>
#include <core/system/AsioAsyncChildProcess.hpp>
#include <core/system/ChildProcess.hpp>
#include <core/system/LockedSection.hpp>
#include <core/system/Process.hpp>

#include <launcher_protocol/JobListText.hpp>
#include <launcher_protocol/PluginHeartbeatTimer.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <launcher/LauncherMetrics.hpp>

namespace job_launcher::plugins {

namespace {

using core::system::IAsioAsyncChildProcess;
using core::system::lockedSection;

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

std::chrono::microseconds fromSeconds(std::uint32_t seconds) {
  return std::chrono::microseconds(static_cast<std::int64_t>(seconds) * kMicrosecondsPerSecond);
}

// Runs `task` as a task of its own on `ioContext`; an exception that escapes it is logged
// there instead of ending the I/O thread.
template <typename Task>
void postGuarded(boost::asio::io_context& ioContext, Task task) {
  boost::asio::post(ioContext, [task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      core::log::logCurrentException(ERROR_LOCATION);
    }
  });
}

// Whether a process of `group` other than its leader still runs (zombies do not count).
bool groupHasOtherMembers(pid_t group) {
  if (group <= 0)
    return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9' || std::atoi(name) == group)
      continue;
    std::ifstream stat(std::string("/proc/") + name + "/stat");
    std::string text;
    if (!std::getline(stat, text))
      continue;
    // After the parenthesised command name, which may itself hold ") ": state, parent, group.
    const std::size_t close = text.rfind(") ");
    if (close == std::string::npos)
      continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    long parent = 0;
    long processGroup = 0;
    if (!(fields >> state >> parent >> processGroup))
      continue;
    if (processGroup == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// The plugin types that report metrics and so are told how often.
bool takesMetricsInterval(const std::string& type) {
  const std::string lower = core::string_utils::toLower(type);
  return lower == "slurm" || lower == "kubernetes" || lower == "local";
}

}  // namespace

Plugin::Plugin(boost::asio::io_context& ioContext, std::shared_ptr<Cluster> cluster,
               PluginCallbacks callbacks, LaunchFunction launchFunction,
               std::chrono::microseconds bootstrapTimeout, float jobExpiryHours,
               std::chrono::microseconds heartbeatInterval, int heartbeatMissLimit,
               std::uint32_t maxMessageSize, std::shared_ptr<metrics::LauncherMetrics> metrics)
    : ioContext_(ioContext),
      cluster_(std::move(cluster)),
      callbacks_(std::move(callbacks)),
      messageHandler_(maxMessageSize, PluginMessageHandler::Oversized::Skip),
      launchFunction_(std::move(launchFunction)),
      bootstrapTimeout_(bootstrapTimeout),
      heartbeatInterval_(heartbeatInterval.count()),
      heartbeatMissLimit_(heartbeatMissLimit),
      jobExpiryHours_(jobExpiryHours),
      metrics_(std::move(metrics)) {}

Plugin::Plugin(boost::asio::io_context& ioContext, std::shared_ptr<Cluster> cluster,
               PluginCallbacks callbacks, std::uint32_t bootstrapTimeoutSeconds,
               std::uint32_t heartbeatIntervalSeconds, float jobExpiryHours,
               std::uint32_t maxMessageSize, std::shared_ptr<metrics::LauncherMetrics> metrics)
    : Plugin(ioContext, std::move(cluster), std::move(callbacks), LaunchFunction(),
             fromSeconds(bootstrapTimeoutSeconds), jobExpiryHours,
             fromSeconds(heartbeatIntervalSeconds), kDefaultHeartbeatMissLimit, maxMessageSize,
             std::move(metrics)) {
  launchFunction_ = [this](boost::asio::io_context& context, const core::FilePath& exe) {
    return launchProcess(context, exe);
  };
}

Plugin::Plugin(boost::asio::io_context& ioContext, std::shared_ptr<Cluster> cluster,
               PluginCallbacks callbacks, LaunchFunction launchFunction,
               std::uint32_t bootstrapTimeoutSeconds, std::uint32_t heartbeatIntervalSeconds,
               float jobExpiryHours, int heartbeatMissLimit, std::uint32_t maxMessageSize,
               std::shared_ptr<metrics::LauncherMetrics> metrics)
    : Plugin(ioContext, std::move(cluster), std::move(callbacks), std::move(launchFunction),
             fromSeconds(bootstrapTimeoutSeconds), jobExpiryHours,
             fromSeconds(heartbeatIntervalSeconds), heartbeatMissLimit, maxMessageSize,
             std::move(metrics)) {}

Plugin::Plugin(boost::asio::io_context& ioContext, std::shared_ptr<Cluster> cluster,
               PluginCallbacks callbacks)
    : Plugin(ioContext, std::move(cluster), std::move(callbacks), kDefaultBootstrapTimeoutSeconds,
             kDefaultHeartbeatIntervalSeconds, kDefaultJobExpiryHours,
             PluginMessageHandler::kDefaultMaxMessageSize,
             std::make_shared<metrics::LauncherMetrics>()) {}

Plugin::~Plugin() {
  // Pending timer waits would otherwise still report a heartbeat failure for a Plugin that
  // is gone.
  if (heartbeatTimer_)
    heartbeatTimer_->stop();
  // The process object goes with the plugin, and with it the watch that would collect an
  // ended child: one that has ended is collected now rather than left a zombie.
  if (childProcess_)
    childProcess_->reap();
}

const std::string& Plugin::clusterName() const {
  return cluster_->name;
}

// ---- Command line and launch -----------------------------------------------------------------

std::vector<std::string> Plugin::buildProcessArgs() const {
  const Config& launcherConfig = config();
  std::vector<std::string> args;
  args.push_back("--server-user");
  args.push_back(launcherConfig.serverUser());
  args.push_back("--enable-debug-logging");
  args.push_back(launcherConfig.enableDebugLogging() ? "1" : "0");
  args.push_back("--scratch-path");
  args.push_back(launcherConfig.scratchPath().completeChildPath(cluster_->name).getPath());
  args.push_back("--logging-dir");
  args.push_back(launcherConfig.loggingDir().getPath());
  args.push_back("--heartbeat-interval-seconds");
  args.push_back(core::safe_convert::numberToString(heartbeatInterval_ / kMicrosecondsPerSecond));
  // A float, so 24 hours are "24" and half an hour "0.5".
  args.push_back("--job-expiry-hours");
  args.push_back(core::safe_convert::numberToString(jobExpiryHours_));
  args.push_back("--plugin-name");
  args.push_back(cluster_->name);
  if (takesMetricsInterval(cluster_->type)) {
    const std::string interval =
        core::safe_convert::numberToString(launcherConfig.pluginMetricsIntervalSeconds());
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
      return "Sending metrics interval parameter to plugin: " + cluster_->name +
             " with value: " + interval;
    });
    args.push_back("--plugin-metrics-interval-seconds");
    args.push_back(interval);
  }
  if (!cluster_->configFile.empty()) {
    args.push_back("--config-file");
    args.push_back(cluster_->configFile);
  }
  // A configuration held in memory has no path.
  const std::string launcherConfigFile = launcherConfig.configPath();
  if (!launcherConfigFile.empty()) {
    args.push_back("--launcher-config-file");
    args.push_back(core::FilePath(launcherConfigFile).getPath());
  }
  return args;
}

std::shared_ptr<IAsioAsyncChildProcess> Plugin::launchProcess(boost::asio::io_context& ioContext,
                                                              const core::FilePath& exe) const {
  // The launcher has I/O threads running: between fork and exec the child may only take
  // async-signal-safe steps. The plugin inherits the launcher's environment, working
  // directory and user; its standard streams are pipes.
  core::system::ProcessOptions options;
  options.threadSafe = true;
  // A list of many jobs comes as one long message: read it in large pieces.
  options.maxReadSize = 256 * 1024;
  // A group of its own, so that a stop reaches what the plugin started and nothing of it
  // outlives the plugin; its exit is watched even while something it left holds its output.
  options.ownProcessGroup = true;
  options.endGroupAtExit = true;
  // The manager decides when a plugin that ignores the terminate signal is killed, and says so.
  options.terminateGrace.reset();
  return std::make_shared<core::system::AsioAsyncChildProcess>(ioContext, exe.getPath(),
                                                               buildProcessArgs(), options);
}

core::Error Plugin::start() {
  const core::FilePath exe(cluster_->exe);
  if (!exe.exists()) {
    return core::systemError(
        ENOENT, "The specified plugin file does not exist or cannot be accessed: " + exe.getPath(),
        ERROR_LOCATION);
  }

  std::weak_ptr<Plugin> weak = weak_from_this();
  core::system::ProcessCallbacks processCallbacks;
  processCallbacks.onStdout = [weak](core::system::ProcessOperations&, const std::string& chunk) {
    if (std::shared_ptr<Plugin> self = weak.lock())
      self->onStdout(chunk);
  };
  processCallbacks.onStderr = [weak](core::system::ProcessOperations&, const std::string& chunk) {
    if (std::shared_ptr<Plugin> self = weak.lock())
      self->onStderr(chunk);
  };
  processCallbacks.onExit = [weak](int exitCode) {
    if (std::shared_ptr<Plugin> self = weak.lock())
      self->onExit(exitCode);
  };

  // Launched under the lock: an abandon either comes first and nothing is launched, or finds
  // the child's process id and waits for it.
  core::Error launchError;
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    if (abandoned_) {
      launchError = core::systemError(
          ECANCELED, "The start of plugin " + clusterName() + " was abandoned", ERROR_LOCATION);
      return;
    }
    std::shared_ptr<IAsioAsyncChildProcess> child = launchFunction_(ioContext_, exe);
    if (!child) {
      launchError = core::systemError(
          EINVAL, "Could not create the process of plugin " + clusterName(), ERROR_LOCATION);
      return;
    }
    childProcess_ = child;
    if ((launchError = child->run(processCallbacks)))
      return;
    if (auto* process = dynamic_cast<core::system::ChildProcess*>(child.get()))
      pid_ = process->getPid();
  });
  if (launchError)
    return launchError;
  if (core::Error error = bootstrap())
    return error;
  startHeartbeat();
  return core::Success();
}

core::Error Plugin::bootstrap() {
  core::log::logInfoMessage("Bootstrapping plugin " + clusterName(), ERROR_LOCATION);
  bool complete = false;
  bool succeeded = false;
  lockedSection(mutex_, ERROR_LOCATION, [&](std::unique_lock<std::mutex>& lock) {
    sendRequestImpl(BootstrapRequest(), false);
    const auto ended = [this]() { return bootstrapComplete_.load(); };
    if (bootstrapTimeout_ == std::chrono::microseconds::max())
      bootstrapCondition_.wait(lock, ended);
    else if (bootstrapTimeout_ > std::chrono::microseconds::zero())
      bootstrapCondition_.wait_for(lock, bootstrapTimeout_, ended);
    complete = bootstrapComplete_;
    succeeded = bootstrapSucceeded_;
  });
  if (!complete) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bootstrapTimeout_);
    return core::systemError(ETIMEDOUT,
                             "Did not receive BootstrapResponse from plugin " + clusterName() +
                                 " within timeout: " + std::to_string(seconds.count()) + " seconds",
                             ERROR_LOCATION);
  }
  if (!succeeded) {
    return core::systemError(EPROTO, "Failed to properly bootstrap plugin " + clusterName(),
                             ERROR_LOCATION);
  }
  return core::Success();
}

core::Error Plugin::stop() {
  core::Error result;
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    if (stopping_)
      return;
    if (heartbeatTimer_)
      heartbeatTimer_->stop();
    stopping_ = true;
    if (!childProcess_)
      return;
    result = childProcess_->terminate();
    // One that has not answered its bootstrap may not watch for signals yet (it may still be
    // loading its jobs): the end of its input tells it too that the launcher has let go of it.
    if (!bootstrapSucceeded_)
      childProcess_->asyncWriteToStdin(std::string(), true);
  });
  return result;
}

void Plugin::kill() {
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    if (pid_ <= 0)
      return;
    // While anything of the group runs its id cannot be given to another group.
    if (!exited_) {
      core::log::logWarningMessage("Killing plugin " + clusterName() + " (process " +
                                       std::to_string(pid_) + "), which did not exit",
                                   ERROR_LOCATION);
    } else if (groupHasOtherMembers(pid_)) {
      core::log::logWarningMessage("Killing what is left of the process group of plugin " +
                                       clusterName() + " (process group " + std::to_string(pid_) +
                                       ")",
                                   ERROR_LOCATION);
    } else {
      return;
    }
    ::kill(-pid_, SIGKILL);
    // A child killed before it made its group could only be reached by its own id.
    if (!exited_)
      ::kill(pid_, SIGKILL);
  });
}

// A zombie has exited: only its report is outstanding. Called under mutex_.
bool Plugin::childGone() const {
  if (exited_ || pid_ <= 0)
    return true;
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return true;
  // The state follows the parenthesised command name, which may itself hold ") ".
  const std::size_t close = text.rfind(") ");
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

bool Plugin::waitForExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool gone = false;
  lockedSection(mutex_, ERROR_LOCATION, [&](std::unique_lock<std::mutex>& lock) {
    // The exit report wakes the wait; the process table is looked at between short waits.
    while (!(gone = childGone() && !groupHasOtherMembers(pid_)) &&
           std::chrono::steady_clock::now() < deadline)
      exitCondition_.wait_for(lock, std::chrono::milliseconds(20));
  });
  return gone;
}

bool Plugin::reap() {
  std::shared_ptr<IAsioAsyncChildProcess> child;
  lockedSection(mutex_, ERROR_LOCATION, [&]() { child = childProcess_; });
  return !child || child->reap();
}

core::Version Plugin::version() const {
  core::Version version;
  lockedSection(mutex_, ERROR_LOCATION, [&]() { version = core::Version(pluginVersion_); });
  return version;
}

bool Plugin::pausesOutputStreams() const {
  bool pauses = false;
  lockedSection(mutex_, ERROR_LOCATION, [&]() { pauses = pausesOutputStreams_; });
  return pauses;
}

// ---- Writing ---------------------------------------------------------------------------------

void Plugin::sendRequest(const PluginRequest& request) {
  sendRequestImpl(request, true);
}

void Plugin::sendRequest(const PluginRequest& request, const std::string& frame) {
  std::shared_ptr<IAsioAsyncChildProcess> child;
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    child = childProcess_;
    if (heartbeatTimer_)
      heartbeatTimer_->onMessageSent();
  });
  writeRequest(child, request, &frame);
}

void Plugin::sendRequestImpl(const PluginRequest& request, bool notifyHeartbeatTimer) {
  if (!notifyHeartbeatTimer) {
    writeRequest(childProcess_, request);
    return;
  }
  // The child is taken under the lock, since start may still be setting it; the request is
  // written outside it.
  std::shared_ptr<IAsioAsyncChildProcess> child;
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    child = childProcess_;
    if (heartbeatTimer_)
      heartbeatTimer_->onMessageSent();
  });
  writeRequest(child, request);
}

void Plugin::writeRequest(const std::shared_ptr<IAsioAsyncChildProcess>& child,
                          const PluginRequest& request, const std::string* framed) {
  try {
    std::string own;
    if (framed == nullptr)
      own = PluginMessageHandler::formatMessage(request.toJson().write());
    const std::string& frame = framed != nullptr ? *framed : own;
    if (metrics_) {
      metrics::PluginManagerMetrics& counts = metrics_->pluginManagerMetrics();
      counts.incrementPluginRequests(clusterName(), request.getMessageType());
      counts.addPluginRequestBytes(clusterName(), request.getMessageType(), frame.size());
    }
    core::log::logTraceAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties =
          core::log::LogMessageProperties{{"msg", request.toJson()}, {"plugin", clusterName()}};
      return std::string("Sending message to plugin");
    });
    // Queued: writes from different threads never interleave, and stdin stays open.
    if (child)
      child->asyncWriteToStdin(frame, false);
  } catch (...) {
    core::log::logCurrentException(ERROR_LOCATION);
  }
}

// ---- Reading ---------------------------------------------------------------------------------

void Plugin::onStdout(const std::string& chunk) {
  std::vector<std::string> messages;
  std::vector<SkippedFrame> skipped;
  std::optional<std::uint64_t> skipping;
  core::Error error;
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    error = messageHandler_.handleBytes(chunk.data(), chunk.size(), &messages, &skipped);
    skipping = messageHandler_.skippingFrameSize();
    // Any output is a sign of life, whether it completed a message or not.
    if (heartbeatTimer_)
      heartbeatTimer_->onMessageReceived();
  });
  try {
    // Each message is parsed as a task of its own, outside the lock. Messages that a chunk
    // completed before an over-long length prefix are still delivered. While the bootstrap
    // is open, messages are parsed here, in the order read: what follows the bootstrap answer
    // is then judged after it, never in its place. (Reads of one child are never concurrent.)
    std::weak_ptr<Plugin> weak = weak_from_this();
    for (std::string& message : messages) {
      if (!bootstrapComplete_) {
        try {
          parseMessage(std::move(message));
        } catch (...) {
          core::log::logCurrentException(ERROR_LOCATION);
        }
        continue;
      }
      postGuarded(ioContext_, [weak, text = std::move(message)]() mutable {
        if (std::shared_ptr<Plugin> self = weak.lock())
          self->parseMessage(std::move(text));
      });
    }
    // During the bootstrap an answer above the limit fails it as soon as its length is known,
    // as any broken answer does.
    if (!bootstrapComplete_ && (!skipped.empty() || skipping)) {
      handleError(sizeError(skipped.empty() ? *skipping : skipped.front().size));
      skipped.clear();
    }
    for (const SkippedFrame& frame : skipped)
      onOversizedFrame(frame);
    if (error)
      handleError(error);
  } catch (...) {
    core::log::logCurrentException(ERROR_LOCATION);
  }
}

core::Error Plugin::sizeError(std::uint64_t size) const {
  return core::systemError(EPROTO,
                           "Received message with size " + std::to_string(size) +
                               " bytes which is greater than maximum allowed message size " +
                               std::to_string(messageHandler_.getMaxMessageSize()) + " bytes",
                           ERROR_LOCATION);
}

void Plugin::onOversizedFrame(const SkippedFrame& frame) {
  const std::string limit = std::to_string(messageHandler_.getMaxMessageSize());
  const std::string size = std::to_string(frame.size);
  std::vector<std::uint64_t> requestIds = frame.sequenceRequestIds;
  if (requestIds.empty() && frame.requestId && *frame.requestId != 0)
    requestIds.push_back(*frame.requestId);
  std::string ids;
  for (std::uint64_t id : requestIds)
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  core::log::logWarningMessage(
      "Passed over a message of plugin " + clusterName() + " of " + size +
          " bytes, more than the maximum message size of " + limit + " bytes",
      std::string(),
      core::log::LogMessageProperties{
          {"messageType", frame.messageType ? std::to_string(*frame.messageType) : "unknown"},
          {"requestIds", ids.empty() ? "none" : ids}},
      ERROR_LOCATION);
  if (!callbacks_.onResponse)
    return;
  const std::string message =
      "The answer of cluster " + clusterName() + " is " + size + " bytes, more than the " + limit +
      " bytes of max-message-size in launcher.conf; narrow the request with \"fields\", "
      "\"status\", \"tag\", \"startTime\" or \"endTime\"";
  for (std::uint64_t requestId : requestIds) {
    auto response = std::make_shared<ErrorResponse>(requestId, frame.responseId.value_or(0),
                                                    ErrorResponse::InvalidRequest, message);
    std::weak_ptr<Plugin> weak = weak_from_this();
    postGuarded(ioContext_, [weak, response]() {
      if (std::shared_ptr<Plugin> self = weak.lock())
        self->callbacks_.onResponse(response);
    });
  }
}

void Plugin::parseMessage(std::string&& text) {
  core::log::logTraceAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"plugin", clusterName()}, {"msg", text}};
    return std::string("Received message from plugin");
  });

  // A job list in the writer's form is read from its text, which the answer to the caller is
  // cut from; any other message, and a list in another form, is read as a document.
  const std::size_t size = text.size();
  std::shared_ptr<PluginResponse> response;
  std::shared_ptr<const JobListText> last;
  {
    std::lock_guard<std::mutex> guard(lastListMutex_);
    last = lastList_;
  }
  if (std::shared_ptr<const JobListText> list = JobListText::read(std::move(text), last.get())) {
    {
      std::lock_guard<std::mutex> guard(lastListMutex_);
      lastList_ = list;
    }
    response = std::make_shared<JobStateResponse>(std::move(list));
  } else {
    // With room above the reader's limit: a job stored at that limit, within this message's
    // own levels, is an answer like any other.
    core::json::Value value;
    if (core::json::parseNestedAtMost(value, text, kMaxPluginMessageDepth) || !value.isObject()) {
      handleError(
          core::systemError(EPROTO, "Received malformed plugin message: " + text, ERROR_LOCATION));
      return;
    }
    // The parsed value is not needed afterwards: the response takes its content.
    response = PluginResponse::fromJson(value.getObject());
    if (!response) {
      handleError(core::systemError(EPROTO, "Could not deserialize plugin message: " + text,
                                    ERROR_LOCATION));
      return;
    }
  }
  // Also the first call of isValid, which belongs to this thread.
  if (!response->isValid()) {
    handleError(
        core::systemError(EPROTO, "Received invalid plugin message: " + text, ERROR_LOCATION));
    return;
  }
  deliverResponse(response, size);
}

void Plugin::deliverResponse(const std::shared_ptr<PluginResponse>& response, std::size_t size) {
  const int type = response->getMessageType();
  if (metrics_) {
    metrics::PluginManagerMetrics& counts = metrics_->pluginManagerMetrics();
    counts.incrementPluginResponses(clusterName(), type);
    counts.addPluginResponseBytes(clusterName(), type, size);
  }

  // A heartbeat answer has done its work: its bytes already counted as a sign of life.
  if (type == HeartbeatResponseType)
    return;
  if (response->getRequestId() != 0 || response->getResponseId() != 0 ||
      type == MetricsResponseType) {
    if (callbacks_.onResponse)
      callbacks_.onResponse(response);
    return;
  }
  handleBootstrapResponse(response);
}

void Plugin::handleBootstrapResponse(const std::shared_ptr<PluginResponse>& response) {
  bool succeeded = false;
  std::vector<int> version;
  // A refusal is logged before start can return with it.
  if (const auto* refusal = dynamic_cast<const ErrorResponse*>(response.get())) {
    core::log::logErrorMessage(
        "Failed to properly bootstrap plugin " + clusterName() + ": " + refusal->getErrorMessage(),
        ERROR_LOCATION);
  }
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    const auto* answer = dynamic_cast<const BootstrapResponse*>(response.get());
    // An answer read after the child's exit was seen no longer counts: that exit has already
    // ended the bootstrap, and a success now would leave a dead plugin taken for running.
    succeeded = answer != nullptr && !exited_;
    bootstrapSucceeded_ = succeeded;
    if (succeeded) {
      pluginVersion_ = {answer->getMajorVersion(), answer->getMinorVersion(),
                        answer->getPatchVersion()};
      pausesOutputStreams_ = answer->pausesOutputStreams();
      version = pluginVersion_;
    }
    bootstrapComplete_ = true;
    bootstrapCondition_.notify_all();
  });

  if (succeeded) {
    core::log::logDebugMessage(
        "Plugin " + clusterName() + " is using API version " + core::Version(version).asString(),
        ERROR_LOCATION);
  }
}

void Plugin::onStderr(const std::string& chunk) {
  std::vector<std::string> lines;
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    stderrBuffer_ += chunk;
    std::size_t start = 0;
    for (std::size_t end = stderrBuffer_.find('\n'); end != std::string::npos;
         end = stderrBuffer_.find('\n', start)) {
      lines.push_back(stderrBuffer_.substr(start, end + 1 - start));
      start = end + 1;
    }
    // An unterminated rest waits for its newline.
    stderrBuffer_.erase(0, start);
  });
  // The plugins write their own log lines there; the launcher's destinations carry them on.
  for (const std::string& line : lines)
    core::log::writePassthroughMessage(clusterName(), line);
}

// ---- Exit and errors -------------------------------------------------------------------------

bool Plugin::endBootstrapAsFailed(bool childExited, const std::function<void()>& beforeWake) {
  bool alreadyEnded = true;
  // The check and the change are one step, so that an exit or error is either the end of the
  // bootstrap or reported to the owner, never neither.
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    exited_ = exited_ || childExited;
    if (childExited)
      exitCondition_.notify_all();
    alreadyEnded = bootstrapComplete_;
    if (!alreadyEnded) {
      if (beforeWake)
        beforeWake();
      bootstrapSucceeded_ = false;
      bootstrapComplete_ = true;
      bootstrapCondition_.notify_all();
    }
  });
  return alreadyEnded;
}

void Plugin::abandonBootstrap() {
  lockedSection(mutex_, ERROR_LOCATION, [&]() { abandoned_ = true; });
  if (!endBootstrapAsFailed(false)) {
    core::log::logDebugMessage("Bootstrap of plugin " + clusterName() + " abandoned",
                               ERROR_LOCATION);
  }
}

void Plugin::onExit(int exitCode) {
  core::log::logInfoMessage(
      "Plugin " + clusterName() + " exited with code " + std::to_string(exitCode), ERROR_LOCATION);
  // An exit during the bootstrap fails start at once; the owner is not told of it.
  if (endBootstrapAsFailed(true) && callbacks_.onExit)
    postGuarded(ioContext_, [onExit = callbacks_.onExit, exitCode]() { onExit(exitCode); });
}

void Plugin::handleError(const core::Error& error) {
  // A broken message during the bootstrap fails it, and is logged before start returns.
  if (!endBootstrapAsFailed(false, [&error]() { core::log::logError(error, ERROR_LOCATION); }) ||
      !callbacks_.onError)
    return;
  // The first failure gets the plugin replaced; what it sends until then is only noise.
  if (errorReported_.exchange(true)) {
    core::log::logErrorAsDebug(error);
    return;
  }
  postGuarded(ioContext_, [onError = callbacks_.onError, error]() { onError(error); });
}

// ---- Heartbeat -------------------------------------------------------------------------------

void Plugin::startHeartbeat() {
  std::weak_ptr<Plugin> weak = weak_from_this();
  PluginHeartbeatTimer::Callback onFailure;
  if (callbacks_.onHeartbeatFailure) {
    onFailure = [onHeartbeatFailure = callbacks_.onHeartbeatFailure]() {
      try {
        onHeartbeatFailure();
      } catch (...) {
        core::log::logCurrentException(ERROR_LOCATION);
      }
    };
  }
  auto timer = std::make_shared<PluginHeartbeatTimer>(
      ioContext_, std::chrono::microseconds(heartbeatInterval_),
      [weak]() {
        if (std::shared_ptr<Plugin> self = weak.lock())
          self->onSendHeartbeatTimer();
      },
      heartbeatMissLimit_, onFailure);
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    // A stop that came during the bootstrap has already ended the heartbeat.
    if (stopping_)
      return;
    timer->start();
    heartbeatTimer_ = timer;
  });
}

void Plugin::onSendHeartbeatTimer() {
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    if (stopping_)
      return;
    sendRequestImpl(HeartbeatRequest(), false);
    if (heartbeatTimer_)
      heartbeatTimer_->onMessageSent();
  });
}

}  // namespace job_launcher::plugins
