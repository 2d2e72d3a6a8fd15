/*
 * Follows pods, events and services through three Kubernetes watch streams and turns their updates
 * into job changes. An update gets a rising watch id, passes the shared checks in openWatchObject,
 * is matched to a job and is applied under that job's lock, unless a newer one of its type was
 * handled before. Updates that need the same unknown job share one lookup and are handled again
 * when it answers. A stream that ends is reopened after a growing delay, from the stored resource
 * version if there is one. watchMutex_ guards the streams' handles and versions,
 * inflightRequestsMutex_ the pending lookups.
 */
#include <kubernetes_plugin/KubernetesJobStatusWatcher.hpp>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/exceptions.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include <core/Timer.hpp>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/Options.hpp>

namespace job_launcher::impls::kubernetes {

namespace json = core::json;
using core::log::LogMessageProperties;

namespace {

// DEBUG lines with properties cost nothing unless a destination wants DEBUG.
template <typename Fill>
void logDebugWith(const char* message, Fill&& fill) {
  if (!core::log::isLogLevel(core::log::LogLevel::DEBUG))
    return;
  core::log::logDebugAction([&](std::optional<LogMessageProperties>& properties) {
    LogMessageProperties filled;
    fill(filled);
    properties = std::move(filled);
    return std::string(message);
  });
}

std::string timeText(const boost::posix_time::ptime& time) {
  // Special values such as not_a_date_time have no calendar fields, so they are written by name
  // and get no Z. Other times are taken as UTC.
  if (time.is_special())
    return boost::posix_time::to_simple_string(time);
  return boost::posix_time::to_iso_extended_string(time) + "Z";
}

// The error of an exception caught where nothing may escape.
core::Error caughtError(const core::ErrorLocation& location) {
  // Throws the current exception again to sort it by type, so this may be called only from inside
  // a catch block. With no exception in flight, the bare throw would end the process.
  try {
    throw;
  } catch (const boost::thread_resource_error& e) {
    // Boost's exception is not a std::system_error. Without a branch of its own it would fall
    // through to std::exception, and its real code would be replaced by EIO.
    return core::systemError(e.code().value(), e.what(), location);
  } catch (const std::system_error& e) {
    return core::systemError(e, location);
  } catch (const std::exception& e) {
    return core::systemError(EIO, std::string("Unexpected exception: ") + e.what(), location);
  } catch (...) {
    return core::systemError(EIO, "Unknown exception", location);
  }
}

// Whether a job in `current` may still move to `next`.
bool isFutureStatus(const std::string& next, const std::string& current) {
  // Statuses move one way: Pending to Running or Canceled, and Pending, Running or Suspended to
  // Finished or Killed. Any other next status gives false, and so does one equal to the current
  // status.
  if (next == "Running" || next == "Canceled")
    return current == "Pending";
  if (next == "Finished" || next == "Killed")
    return current == "Pending" || current == "Running" || current == "Suspended";
  return false;
}

// A label as text: nullopt when absent; an error when present but not text.
template <typename Text>
core::Error readLabel(const json::Object& labels, const std::string& name,
                      std::optional<Text>* value) {
  return json::readObject(labels, name, *value);
}

}  // namespace

KubernetesJobStatusWatcher::KubernetesJobStatusWatcher(
    std::shared_ptr<KubernetesJobRepository> jobRepository,
    std::shared_ptr<IKubernetesApi> kubernetesApi,
    std::shared_ptr<JobStatusNotifier> jobStatusNotifier, std::uint32_t watchTimeoutSeconds)
    : KubernetesJobStatusWatcher(std::move(jobRepository), std::move(kubernetesApi),
                                 std::move(jobStatusNotifier), watchTimeoutSeconds,
                                 Settings{Options::getInstance().getInstanceId(), {}}) {}

KubernetesJobStatusWatcher::KubernetesJobStatusWatcher(
    std::shared_ptr<KubernetesJobRepository> jobRepository,
    std::shared_ptr<IKubernetesApi> kubernetesApi,
    std::shared_ptr<JobStatusNotifier> jobStatusNotifier, std::uint32_t watchTimeoutSeconds,
    Settings settings)
    : jobRepository_(std::move(jobRepository)),
      kubernetesApi_(std::move(kubernetesApi)),
      jobStatusNotifier_(std::move(jobStatusNotifier)),
      watchTimeoutSeconds_(watchTimeoutSeconds),
      instanceId_(std::move(settings.instanceId)),
      timerFactory_(std::move(settings.timerFactory)) {
  // An empty factory selects core::Timer. A factory given in the settings decides instead how the
  // retry delays are waited for.
  if (!timerFactory_) {
    timerFactory_ = [](boost::asio::io_context& ioContext) {
      return std::make_shared<core::Timer>(ioContext);
    };
  }
}

KubernetesJobStatusWatcher::~KubernetesJobStatusWatcher() = default;

// The watcher must already be owned by a shared_ptr, because the streams and timers reach it
// through weak references that would otherwise be empty. Success does not mean that the watches
// are open: initWatch logs a failure and schedules another try.
core::Error KubernetesJobStatusWatcher::initialize() {
  core::log::logDebugMessage("Initializing job status watcher...");
  initPodWatch();
  initEventWatch();
  initServiceWatch();
  return core::Success();
}

std::string KubernetesJobStatusWatcher::watchTypeToString(WatchType type) {
  switch (type) {
    case WatchType::Pod:
      return "Pod";
    case WatchType::Event:
      return "Event";
    case WatchType::Service:
      return "Service";
  }
  return "Unknown";
}

std::chrono::milliseconds KubernetesJobStatusWatcher::reconnectionDelay(std::uint64_t retryCount) {
  // The delay doubles from 100 ms: count 0 gives 100, 3 gives 800 and 5 gives 3200, then it stays
  // at 5000. The limit also keeps the shift below small, as a large count would overflow it.
  if (retryCount > 5)
    return std::chrono::milliseconds(5000);
  return std::chrono::milliseconds(100LL << retryCount);
}

KubernetesJobStatusWatcher::WatchState* KubernetesJobStatusWatcher::watchState(WatchType type) {
  switch (type) {
    case WatchType::Pod:
      return &podWatch_;
    case WatchType::Event:
      return &eventWatch_;
    case WatchType::Service:
      return &serviceWatch_;
  }
  // Null is returned just for a value outside the three named types.
  return nullptr;
}

KubernetesJobStatusWatcher::IdType KubernetesJobStatusWatcher::nextWatchId() {
  // One counter serves the three watch types, so the ids of one type rise but have gaps. Only
  // their order matters: they tell which update arrived first.
  return watchIdCounter_.fetch_add(1);
}

// ---- Watches ----------------------------------------------------------------------------

void KubernetesJobStatusWatcher::initPodWatch() {
  initWatch(WatchType::Pod);
}
void KubernetesJobStatusWatcher::initEventWatch() {
  initWatch(WatchType::Event);
}
void KubernetesJobStatusWatcher::initServiceWatch() {
  initWatch(WatchType::Service);
}

void KubernetesJobStatusWatcher::initWatch(WatchType type) {
  WatchState* watch = watchState(type);
  if (!watch)
    return;
  switch (type) {
    case WatchType::Pod:
      core::log::logDebugMessage("Starting pod watch...");
      break;
    case WatchType::Event:
      core::log::logDebugMessage("Starting event watch...");
      break;
    case WatchType::Service:
      core::log::logDebugMessage("Starting service watch...");
      break;
  }
  std::optional<std::uint32_t> timeout;
  // A setting of 0 sends no timeout at all, not a timeout of zero seconds.
  if (watchTimeoutSeconds_ != 0)
    timeout = watchTimeoutSeconds_;

  IKubernetesApi::StreamHandle previous;
  try {
    // The mutex stays held until the new handle is stored. An error reported meanwhile on another
    // thread waits in onErrorCallback and then sees the generation and the handle that belong
    // together.
    std::lock_guard<std::mutex> guard(watchMutex_);
    std::optional<std::string> resume;
    if (!watch->resourceVersion.empty())
      resume = watch->resourceVersion;
    // Without a resume point the server begins by listing the objects that exist, and their
    // versions must not be stored yet. With one, the stream goes on from that version and each
    // update may move it forward.
    watch->suppressionWindow = !resume;
    // Ties the error handler to this one stream. Once a reopened watch has raised the number from
    // 3 to 4, a late error that carries 3 is ignored.
    const std::uint64_t generation = ++watch->generation;
    // The watcher holds the stream's handle and the stream is given these handlers, so a strong
    // reference here could form a cycle that keeps the watcher alive for ever.
    const std::weak_ptr<KubernetesJobStatusWatcher> weakThis = weak_from_this();
    IKubernetesApi::OnWatchUpdateHandler onUpdate = [weakThis, type](const json::Object& object) {
      const std::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock();
      if (!self)
        return;
      // Taken on arrival, before any job lookup, so an update that has to wait for its job keeps
      // its place in the order.
      const IdType watchId = self->nextWatchId();
      switch (type) {
        case WatchType::Pod:
          self->onPodUpdate(object, watchId);
          break;
        case WatchType::Event:
          self->onEvent(object, watchId);
          break;
        case WatchType::Service:
          self->onServiceUpdate(object, watchId);
          break;
      }
    };
    IKubernetesApi::ErrorHandler onStreamError = [weakThis, type,
                                                  generation](const core::Error& error) {
      onErrorCallback(weakThis, error, type, generation);
    };
    IKubernetesApi::StreamHandle handle;
    switch (type) {
      case WatchType::Pod:
        handle = kubernetesApi_->watchPods(timeout, resume, true, onUpdate, onStreamError);
        break;
      case WatchType::Event:
        handle = kubernetesApi_->watchEvents(timeout, resume, true, onUpdate, onStreamError);
        break;
      case WatchType::Service:
        handle = kubernetesApi_->watchServices(timeout, resume, true, onUpdate, onStreamError);
        break;
    }
    // The stream replaced is let go outside the mutex: closing it may report its end.
    previous = std::exchange(watch->handle, std::move(handle));
  } catch (...) {
    core::log::logError(caughtError(ERROR_LOCATION));
    // A watch that could not be opened is tried again like one that failed; left closed, it
    // would track nothing for the rest of the process.
    scheduleReconnection(type);
  }
}

void KubernetesJobStatusWatcher::restartWatch(WatchType type) {
  WatchState* watch = watchState(type);
  if (!watch)
    return;
  // Counts the restarts since the last good object, as openWatchObject sets it back to 0. It is
  // raised before the watch is opened, so a failure to open already waits longer: the first error
  // waits 100 ms, and a failed reopening then waits 200.
  ++watch->retryCount;
  initWatch(type);
}

void KubernetesJobStatusWatcher::setResourceVersion(const json::Object& metadata,
                                                    WatchState& watch) {
  std::string version;
  // A missing version reads as empty text, and a failed read is made empty below. Either way
  // nothing is stored and the older resume point stays.
  if (core::Error error = json::readObject(metadata, "resourceVersion", std::string(), version)) {
    core::log::logError(error, ERROR_LOCATION);
    version.clear();
  }
  if (!version.empty())
    setResourceVersion(version, watch);
}

void KubernetesJobStatusWatcher::setResourceVersion(const std::string& version, WatchState& watch) {
  // Both the lock and the copy can throw. A failure is logged and leaves the older version in
  // place, so a later resume repeats some updates instead of missing them.
  try {
    std::lock_guard<std::mutex> guard(watchMutex_);
    watch.resourceVersion = version;
  } catch (...) {
    core::log::logError(caughtError(ERROR_LOCATION));
  }
}

void KubernetesJobStatusWatcher::clearResourceVersion(WatchState& watch) {
  try {
    std::lock_guard<std::mutex> guard(watchMutex_);
    // With an empty version, the next initWatch sends no resume point and opens the suppression
    // window again.
    watch.resourceVersion.clear();
  } catch (...) {
    core::log::logError(caughtError(ERROR_LOCATION));
  }
}

// Returns true when the object was a bookmark and needs no more handling, even if its version
// could not be read. False sends the caller on to the normal checks.
bool KubernetesJobStatusWatcher::handleBookmark(const json::Object& object,
                                                const std::string& changeType,
                                                const core::Error& envelopeError, WatchType type) {
  if (envelopeError) {
    core::log::logDebugMessage("handleBookmark: failed to parse watch object envelope");
    return false;
  }
  if (changeType != "BOOKMARK")
    return false;
  core::Error readError;
  WatchState* watch = watchState(type);
  // A bookmark tells that every change up to its version has been sent, so the listing is over.
  // From here on the versions of ADDED objects may be stored too.
  if (watch)
    watch->suppressionWindow = false;
  const json::Object metadata = objectView(object, "metadata", &readError);
  if (readError) {
    core::log::logError(readError, ERROR_LOCATION);
    return true;
  }
  std::string version;
  if (core::Error error = json::readObject(metadata, "resourceVersion", std::string(), version)) {
    core::log::logError(error, ERROR_LOCATION);
    version.clear();
  }
  if (!version.empty()) {
    if (watch)
      setResourceVersion(version, *watch);
    logDebugWith("Adopted watch bookmark resource version", [&](LogMessageProperties& p) {
      p = {{"watchType", watchTypeToString(type)}, {"resourceVersion", version}};
    });
  } else {
    logDebugWith(
        "Watch bookmark carried no resource version; ended suppression window without updating "
        "resume point",
        [&](LogMessageProperties& p) {
          p = {{"watchType", watchTypeToString(type)}};
        });
  }
  return true;
}

bool KubernetesJobStatusWatcher::handleWatchError(const json::Object& watchObject,
                                                  const json::Object& object,
                                                  const std::string& changeType,
                                                  const core::Error& envelopeError,
                                                  WatchType type) {
  if (envelopeError) {
    // False does not accept the object: openWatchObject keeps the same error and refuses the
    // object further down.
    core::log::logError(envelopeError, ERROR_LOCATION);
    return false;
  }
  if (changeType != "ERROR")
    return false;

  WatchState* watch = watchState(type);
  std::string message;
  int code = 0;
  if (core::Error error = json::readObject(object, "message", message, "code", code)) {
    core::log::logError(error, ERROR_LOCATION);
    // An unreadable code counts as 0, so the failure is logged as an error below and not taken for
    // a 410.
    code = 0;
  } else if (code == 410 && watch && watch->goneReceived.exchange(true)) {
    // goneReceived lets this line appear once for a run of 410 answers. The next good object
    // clears the flag in openWatchObject.
    logDebugWith("Clearing resource version for watch to prevent continued desync",
                 [&](LogMessageProperties& p) {
                   p = {{"watchType", watchTypeToString(type)}};
                 });
  }
  // Every other ERROR, and a 410 ("too old resource version") too, starts the watch again
  // without a resume point: resuming from the version the server names would skip the changes
  // made between our stale version and that one, so the watch lists every object afresh.
  const bool clearResumePoint = true;
  // A 410 means that the server no longer keeps the changes after our version. That is expected
  // after a long gap and is cured by the fresh listing, so it goes to the debug log.
  const bool logAsError = code != 410;
  // EPROTO matters here: it is neither of the two connection codes that onError treats as a plain
  // close, so the stored version is sure to be cleared.
  core::Error error = core::systemError(
      EPROTO, "Received unexpected error object from Kubernetes: " + watchObject.write(),
      ERROR_LOCATION);
  onError(error, type, clearResumePoint, logAsError);
  return true;
}

void KubernetesJobStatusWatcher::onError(const core::Error& error, WatchType type,
                                         bool clearResumePoint, bool logAsError) {
  const int code = error.getCode();
  // A reset or timed-out connection says nothing against the stored version. It is kept even when
  // clearResumePoint is set, and the next stream goes on from there without listing everything
  // again.
  if (code == ECONNRESET || code == ETIMEDOUT) {
    logDebugWith("Watch connection closed", [&](LogMessageProperties& p) {
      p = {{"watchType", watchTypeToString(type)}};
    });
  } else {
    if (logAsError)
      core::log::logError(error);
    else
      core::log::logErrorAsDebug(error);
    WatchState* watch = watchState(type);
    // Clearing must come before the reconnection is scheduled, as the restarted watch reads the
    // version to decide between resuming and listing.
    if (clearResumePoint && watch)
      clearResourceVersion(*watch);
  }
  scheduleReconnection(type);
}

void KubernetesJobStatusWatcher::scheduleReconnection(WatchType type) {
  std::uint64_t retryCount = 0;
  if (WatchState* watch = watchState(type)) {
    retryCount = watch->retryCount.load();
    IKubernetesApi::StreamHandle ended;
    {
      // An empty handle marks the watch as waiting, so onErrorCallback ignores further errors from
      // this stream. The handle itself is released when ended goes out of scope, after the mutex
      // is free, because closing a stream may report its end and that report takes the same mutex.
      std::lock_guard<std::mutex> guard(watchMutex_);
      ended = std::move(watch->handle);
      watch->handle.reset();
    }
  }
  const std::chrono::milliseconds delay = reconnectionDelay(retryCount);
  logDebugWith("Starting watch reconnection timer", [&](LogMessageProperties& p) {
    // Whole seconds, rounded down: a delay of 800 ms is logged as 0 and one of 3200 ms as 3.
    p = {{"watchType", watchTypeToString(type)},
         {"reconnectionSeconds", static_cast<std::uint64_t>(delay.count() / 1000)}};
  });
  core::TimerPtr timer = timerFactory_(kubernetesApi_->getIoContext());
  timer->expiresFromNow(boost::posix_time::milliseconds(delay.count()));
  const std::weak_ptr<KubernetesJobStatusWatcher> weakThis = weak_from_this();
  // The handler holds the timer until the wait completes.
  timer->asyncWait([weakThis, timer, type](const boost::system::error_code& errorCode) {
    onRetryTimerCallback(weakThis, timer, errorCode, type);
  });
}

void KubernetesJobStatusWatcher::onErrorCallback(
    const std::weak_ptr<KubernetesJobStatusWatcher>& weakThis, const core::Error& error,
    WatchType type, std::uint64_t generation) {
  const std::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock();
  if (!self) {
    core::log::logWarningMessage("Error callback for " + watchTypeToString(type) +
                                 " watch not invoked because instance has been freed");
    return;
  }
  // The end of a stream the watcher already let go (after an ERROR object, or replaced by a
  // newer one) schedules nothing: one watch of a type is open or waiting at any time.
  if (WatchState* watch = self->watchState(type)) {
    // The lock covers only this test. It must be gone before onError runs, because
    // scheduleReconnection locks the same mutex and a std::mutex cannot be taken twice by one
    // thread.
    std::lock_guard<std::mutex> guard(self->watchMutex_);
    if (watch->generation != generation || !watch->handle)
      return;
  }
  self->onError(error, type, true, true);
}

void KubernetesJobStatusWatcher::onRetryTimerCallback(
    const std::weak_ptr<KubernetesJobStatusWatcher>& weakThis, const core::TimerPtr&,
    const boost::system::error_code& errorCode, WatchType type) {
  // A cancelled wait asks for no retry. Any other error code still restarts the watch, since at
  // this point the type has neither an open stream nor another timer.
  if (errorCode == boost::asio::error::operation_aborted || errorCode.value() == ECANCELED)
    return;
  const std::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock();
  if (!self) {
    core::log::logWarningMessage("Retry timer callback for " + watchTypeToString(type) +
                                 " watch not invoked because instance has been freed");
    return;
  }
  self->restartWatch(type);
}

// ---- Status updates and collapsed lookups -------------------------------------------------

void KubernetesJobStatusWatcher::updateJobStatus(JobLock& jobLock, const JobPtr& job,
                                                 const std::string& status,
                                                 const boost::posix_time::ptime& updateTime,
                                                 const std::string& statusMessage,
                                                 const std::string& statusCode, bool fromEvent) {
  logDebugWith("Attempting to update job status", [&](LogMessageProperties& p) {
    p = {{"jobId", job->id},
         {"currentStatus", job->status},
         {"newStatus", status},
         {"currentStatusCode", job->statusCode},
         {"newStatusCode", statusCode},
         {"currentStatusMessage", job->statusMessage},
         {"newStatusMessage", statusMessage},
         {"lastUpdateTime", timeText(job->lastUpdateTime)},
         {"newUpdateTime", timeText(updateTime)}};
  });
  // A job that ended stays ended: a stale pod state (even of the same second, or with a later
  // time from a clock that is off) must not reopen it.
  if (isFinalJobStatus(job->status) && !isFinalJobStatus(status)) {
    logDebugWith("Ignoring a non-final status for a job in a final status",
                 [&](LogMessageProperties& p) {
                   p = {{"jobId", job->id}, {"currentStatus", job->status}, {"newStatus", status}};
                 });
    return;
  }
  // These start as the values of the update. The branches below put the job's own values in their
  // place where the update is older or is only an event.
  std::string message = statusMessage;
  std::string code = statusCode;
  boost::posix_time::ptime time = updateTime;

  // An unset last update time counts as later than any set time.
  const bool lastIsLater =
      job->lastUpdateTime.is_not_a_date_time()
          ? !updateTime.is_not_a_date_time()
          : !updateTime.is_not_a_date_time() && job->lastUpdateTime > updateTime;
  // Example: a Running job last updated at 12:00:05 gets Finished stamped 12:00:03. Finished may
  // follow Running, so the new message and code are used but the time stays 12:00:05 and does not
  // run backwards. A status that is no step forward is passed on with its older time.
  if (lastIsLater) {
    core::log::logDebugMessage("Last update time greater than new update time");
    if (status != job->status && isFutureStatus(status, job->status)) {
      core::log::logDebugMessage(
          "Last update time greater than new update time, but new status is a future status");
      // A final status brings the text that explains how the job ended. For other statuses the
      // job's message and code come from a later moment, so they are kept.
      if (!isFinalJobStatus(status)) {
        message = job->statusMessage;
        code = job->statusCode;
      }
      time = job->lastUpdateTime;
    }
  }
  // An event's text tells about the event, not about how the job ended. A job in a final status
  // therefore keeps its message and code, and the event can bring only a time.
  if (fromEvent && isFinalJobStatus(status)) {
    message = job->statusMessage;
    code = job->statusCode;
  }
  // The lock is passed on so that it can be let go while subscribers are told. Callers must not
  // expect the job's fields to be unchanged when this returns.
  jobStatusNotifier_->updateJobStatus(jobLock, job, status, time, message, code);
}

// Returns the job only if the repository has it by now. On null the caller must stop: its handler
// runs once the lookup answers, or not at all when the job was recently deleted or the bookkeeping
// here failed.
JobPtr KubernetesJobStatusWatcher::getJob(const std::string& jobName,
                                          const IKubernetesApi::GetResourceHandler& onSuccess,
                                          const IKubernetesApi::ErrorHandler& onError) {
  try {
    {
      // One lock covers the repository, the tombstones and the queue of waiters. onGetJobResult
      // removes a queue only after the first handler has had its chance to store the job, so a
      // caller finds either the job or a queue that will still be served.
      std::lock_guard<std::mutex> guard(inflightRequestsMutex_);
      if (JobPtr job = jobRepository_->getJob(jobName, "*")) {
        logDebugWith(
            "Avoiding re-download of job data as it was already satisfied by a previous request",
            [&](LogMessageProperties& p) {
              p = {{"jobName", jobName}};
            });
        return job;
      }
      // The tombstone saves a request for a job that is known to be gone. It expires, so the name
      // can be looked up again later.
      if (jobRepository_->isRecentlyDeletedJob(jobName)) {
        logDebugWith("Skipping network getJob for recently-deleted job",
                     [&](LogMessageProperties& p) {
                       p = {{"jobName", jobName}};
                     });
        return nullptr;
      }
      // The entry itself marks a lookup as under way. The first caller is not put in the queue, as
      // its handlers travel with the request: three callers for one name make one request and two
      // waiters.
      auto [entry, first] = inflightJobRequests_.try_emplace(jobName);
      if (!first) {
        logDebugWith("Adding waiter to request queue to get job details",
                     [&](LogMessageProperties& p) {
                       p = {{"jobName", jobName}};
                     });
        entry->second.push_back(JobRequestWaiter{onSuccess, onError});
        return nullptr;
      }
      logDebugWith("Starting request queue to get job details", [&](LogMessageProperties& p) {
        p = {{"jobName", jobName}};
      });
    }
  } catch (...) {
    core::log::logError(caughtError(ERROR_LOCATION));
    return nullptr;
  }

  // Issued with no lock held: the client may answer on this very thread (for instance when
  // its queue is gone), and the answer takes inflightRequestsMutex_.
  const std::weak_ptr<KubernetesJobStatusWatcher> weakThis = weak_from_this();
  try {
    kubernetesApi_->getJob(
        jobName,
        [weakThis, jobName, onSuccess](const json::Object& object) {
          if (const auto self = weakThis.lock())
            self->onGetJobResult(jobName, GetJobResult{onSuccess, object}, std::nullopt);
        },
        [weakThis, jobName, onError](const core::Error& error) {
          if (const auto self = weakThis.lock())
            self->onGetJobResult(jobName, std::nullopt, ErrorResult{onError, error});
        });
  } catch (...) {
    // The lookup never went out: its waiters get the failure instead of waiting for ever.
    onGetJobResult(jobName, std::nullopt, ErrorResult{onError, caughtError(ERROR_LOCATION)});
  }
  return nullptr;
}

void KubernetesJobStatusWatcher::onGetJobResult(const std::string& jobName,
                                                std::optional<GetJobResult> result,
                                                std::optional<ErrorResult> error) {
  try {
    // Callers set just one of result and error.
    if (error) {
      // Only a 404 proves that the job is gone. Other failures may pass, so they leave no
      // tombstone and the next update that names the job may ask again.
      if (error->error.getProperty("StatusCode") == "404") {
        logDebugWith("Recording tombstone for job after 404 from getJob",
                     [&](LogMessageProperties& p) {
                       p = {{"jobName", jobName}};
                     });
        jobRepository_->addRecentlyDeletedJob(jobName);
      }
      logDebugWith("Collapsed getJob call had an error", [&](LogMessageProperties& p) {
        p = {{"jobName", jobName}};
      });
      error->handler(error->error);
    } else if (result) {
      logDebugWith("Collapsed getJob call successful", [&](LogMessageProperties& p) {
        p = {{"jobName", jobName}};
      });
      // The first caller's handler runs while the queue is still in place. On success it normally
      // adds the job to the repository, so the waiters served below find it there and send no
      // request of their own.
      result->handler(result->object);
    }
  } catch (...) {
    // A handler that throws must not end the method here, or the queue would stay and later
    // callers for this name would join it without an answer.
    core::log::logError(caughtError(ERROR_LOCATION));
  }

  // The waiters are taken out and the name freed before any of them runs, so a waiter may
  // look a job up again (a new lookup), and one that throws strands nothing.
  std::vector<JobRequestWaiter> waiters;
  try {
    std::lock_guard<std::mutex> guard(inflightRequestsMutex_);
    auto entry = inflightJobRequests_.find(jobName);
    if (entry == inflightJobRequests_.end()) {
      logDebugWith("Missing inflight job request waiter queue for job",
                   [&](LogMessageProperties& p) {
                     p = {{"jobName", jobName}};
                   });
      return;
    }
    waiters = std::move(entry->second);
    inflightJobRequests_.erase(entry);
    logDebugWith("Invoking all waiters for getJob", [&](LogMessageProperties& p) {
      p = {{"jobName", jobName}, {"waiterCount", static_cast<std::uint64_t>(waiters.size())}};
    });
  } catch (...) {
    core::log::logError(caughtError(ERROR_LOCATION));
    return;
  }
  for (const JobRequestWaiter& waiter : waiters) {
    try {
      if (result)
        waiter.onSuccess(result->object);
      else if (error)
        waiter.onError(error->error);
    } catch (...) {
      core::log::logError(caughtError(ERROR_LOCATION));
    }
  }
}

// ---- Watch objects ------------------------------------------------------------------------

json::Object KubernetesJobStatusWatcher::openWatchObject(
    const json::Object& watchObject, IdType watchId, WatchType type, const char* receivedMessage,
    const char* kind, const char* nonKindMessage, std::string* changeType, bool* opened) {
  *opened = false;
  // The envelope is read once for every step below. The object stays in the watch object's
  // document: the handlers read it from there.
  core::Error envelopeError = json::readObject(watchObject, "type", *changeType);
  const json::Object object =
      envelopeError ? json::Object() : objectView(watchObject, "object", &envelopeError);
  // This must come before the retry count is reset. An ERROR object is no progress: if it set the
  // count back to 0, a server that keeps refusing the watch would be asked again every 100 ms.
  if (handleWatchError(watchObject, object, *changeType, envelopeError, type))
    return json::Object();
  WatchState* watch = watchState(type);
  // Any other object shows that the stream delivers, so the next reconnection starts from the
  // shortest delay. The pointer is used untested because the handlers pass only the three known
  // types.
  watch->retryCount = 0;
  watch->goneReceived = false;
  // Bookmarks are taken out before the kind is read: they can carry the watched kind with little
  // more than a version, and a handler would take them for a real update.
  if (handleBookmark(object, *changeType, envelopeError, type))
    return json::Object();
  logDebugWith(receivedMessage, [&](LogMessageProperties& p) { p = {{"watchId", watchId}}; });
  core::Error error = envelopeError;
  std::string objectKind;
  if (!error)
    error = json::readObject(object, "kind", objectKind);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    return json::Object();
  }
  // The handlers read fields that belong to their own kind. An object of another kind is logged
  // and dropped, and its version does not become the resume point.
  if (objectKind != kind) {
    core::log::logWarningMessage(
        std::string(nonKindMessage) + objectKind + ", json: " + watchObject.write(),
        ERROR_LOCATION);
    return json::Object();
  }
  *opened = true;
  return objectView(watchObject, "object", &error);
}

void KubernetesJobStatusWatcher::takeResumePoint(const std::string& changeType,
                                                 const json::Object& metadata, WatchType type) {
  WatchState* watch = watchState(type);
  // A fresh watch first lists existing objects as ADDED, in no order of version: 90 and then 40
  // would leave 40 to resume from. So ADDED versions are skipped until something else arrives. If
  // MODIFIED with 95 comes next, the window closes and 95 is stored, and an ADDED with 96 after it
  // is stored as well.
  if (changeType != "ADDED" && watch->suppressionWindow.load())
    watch->suppressionWindow.exchange(false);
  if (!watch->suppressionWindow.load())
    setResourceVersion(metadata, *watch);
}

std::optional<std::string> KubernetesJobStatusWatcher::ownJobName(const json::Object& labels) {
  // Made once: the instance label's name is too long to be built for every object for free.
  static const std::string jobNameLabel = kJobNameLabel;
  static const std::string instanceIdLabel = kInstanceIdLabel;
  std::optional<std::string> jobName;
  // Many watched objects have nothing to do with a job, so a missing name label ends the check
  // without a log line.
  if (readLabel(labels, jobNameLabel, &jobName) || !jobName)
    return std::nullopt;
  // Only compared: read where it lies.
  std::optional<std::string_view> instanceId;
  if (core::Error error = readLabel(labels, instanceIdLabel, &instanceId)) {
    core::log::logError(error, ERROR_LOCATION);
    return std::nullopt;
  }
  // Keeps this instance from acting on jobs that another one started. A missing instance label is
  // compared as empty text.
  if (instanceId.value_or(std::string_view()) != instanceId_)
    return std::nullopt;
  return jobName;
}

IKubernetesApi::GetResourceHandler KubernetesJobStatusWatcher::rerunWhenFetched(
    void (KubernetesJobStatusWatcher::*handler)(const json::Object&, IdType),
    const json::Object& watchObject, IdType watchId) {
  // Holds the watcher: the object is handled again once its job is in the repository.
  return [self = shared_from_this(), handler, watchObject, watchId](const json::Object& jobObject) {
    JobPtr fetched;
    if (core::Error error = kubernetesJobObjectToJob(jobObject, &fetched)) {
      core::log::logError(error, ERROR_LOCATION);
      return;
    }
    // The job must be stored before the handler runs again, since the handler looks in the
    // repository first and would otherwise ask for the job once more. The update keeps its first
    // watch id, so it still counts as old if a newer one was handled during the fetch.
    self->jobRepository_->addJob(fetched);
    ((*self).*handler)(watchObject, watchId);
  };
}

void KubernetesJobStatusWatcher::onPodUpdate(const json::Object& watchObject, IdType watchId) {
  std::string changeType;
  bool opened = false;
  const json::Object pod =
      openWatchObject(watchObject, watchId, WatchType::Pod, "Received pod update", "Pod",
                      "Received non pod object while watching pods: ", &changeType, &opened);
  if (!opened)
    return;
  PodStatusInfo info;
  if (core::Error error = getPodStatusInfo(pod, &info)) {
    core::log::logError(error, ERROR_LOCATION);
    return;
  }
  core::Error metadataError;
  const json::Object metadata = objectView(pod, "metadata", &metadataError);
  if (metadataError) {
    core::log::logError(metadataError, ERROR_LOCATION);
    return;
  }
  // Taken before the labels are looked at, so that pods of other owners move the resume point too.
  // If only our own pods did, a quiet instance in a busy cluster would keep an old version that
  // the server may have dropped.
  takeResumePoint(changeType, metadata, WatchType::Pod);

  core::Error labelsError;
  const json::Object labels = objectView(metadata, "labels", &labelsError);
  std::string podName;
  if (!labelsError)
    labelsError = json::readObject(metadata, "name", podName);
  if (core::Error error = labelsError) {
    core::log::logError(error, ERROR_LOCATION);
    return;
  }
  const std::optional<std::string> jobName = ownJobName(labels);
  if (!jobName)
    return;

  JobPtr job = jobRepository_->getJob(*jobName, "*");
  if (!job) {
    // With its pod gone and no job on record, there is no status left to update. The tombstone
    // also keeps other late updates from fetching the job.
    if (changeType == "DELETED") {
      logDebugWith("Recording tombstone for job after DELETED pod watch event",
                   [&](LogMessageProperties& p) {
                     p = {{"jobId", *jobName}};
                   });
      jobRepository_->addRecentlyDeletedJob(*jobName);
      return;
    }
    logDebugWith("Job repo did not contain job mentioned by pod watch",
                 [&](LogMessageProperties& p) {
                   p = {{"jobId", *jobName}};
                 });
    // This can still return the job at once, when another thread stored it after the check above.
    // Otherwise the update ends here and the handler passed in brings it back with its job.
    job = getJob(*jobName,
                 rerunWhenFetched(&KubernetesJobStatusWatcher::onPodUpdate, watchObject, watchId),
                 [](const core::Error& error) { core::log::logError(error, ERROR_LOCATION); });
    if (!job)
      return;
  }

  JobLock jobLock = job->acquireLock();
  // Done before the age check, because even an outdated update proves which job the pod belongs
  // to, and events about the pod need that link.
  jobRepository_->addJobPod(jobLock, job, podName);
  const IdType lastWatchId = jobRepository_->getLastPodUpdateId(jobLock, job);
  // Example: update 7 waits for its job to be fetched while update 9 is applied, so 7 is below 9
  // and is dropped. An equal id is let through, and so is the first update of a job, whose stored
  // id is 0.
  if (watchId < lastWatchId) {
    logDebugWith("Discarding pod update as a newer pod update has already been processed",
                 [&](LogMessageProperties& p) {
                   p = {{"watchId", watchId}, {"lastWatchId", lastWatchId}};
                 });
    return;
  }
  // Stored before the update: the job's lock is let go while subscribers hear of it, and an
  // older update waiting for the lock meanwhile must find this one's id and stand back.
  jobRepository_->setLastPodUpdateId(jobLock, job, watchId);
  // Set after the age check, so an older update cannot put back an earlier exit code or host.
  job->exitCode = info.exitCode;
  job->host = info.hostIp;
  if (changeType == "DELETED") {
    deletePod(jobLock, job, metadata);
  } else {
    // A pod that gives no time of its own borrows the job's, so updateJobStatus does not take the
    // update for an older one.
    const boost::posix_time::ptime time =
        info.lastUpdateTime.is_not_a_date_time() ? job->lastUpdateTime : info.lastUpdateTime;
    updateJobStatus(jobLock, job, podPhaseToJobStatus(info.phase, info.exitCode), time,
                    info.statusMessage, info.statusCode, false);
  }
}

void KubernetesJobStatusWatcher::deletePod(JobLock& jobLock, const JobPtr& job,
                                           const json::Object& metadata) {
  std::string status;
  // A job whose pod goes away while it is still Pending never ran, so it counts as Canceled. One
  // that already ended keeps its result, and any other was cut short and counts as Killed.
  if (job->status == "Pending")
    status = "Canceled";
  else if (isFinalJobStatus(job->status))
    return;
  else
    status = "Killed";

  // Stands in when the pod carries no deletionTimestamp, so the deletion is not judged older than
  // the job's last update.
  boost::posix_time::ptime time = job->lastUpdateTime;
  std::string deletion;
  if (core::Error error =
          json::readObject(metadata, "deletionTimestamp", std::string(), deletion)) {
    core::log::logError(error, ERROR_LOCATION);
  } else if (!deletion.empty()) {
    if (core::Error error = kubernetesTimeToPTime(deletion, &time))
      core::log::logError(error, ERROR_LOCATION);
  }
  // Both possible statuses are final and do not come from an event, so the empty message and code
  // replace the text of the earlier status.
  updateJobStatus(jobLock, job, status, time, std::string(), std::string(), false);
}

void KubernetesJobStatusWatcher::onEvent(const json::Object& watchObject, IdType watchId) {
  std::string changeType;
  bool opened = false;
  const json::Object event =
      openWatchObject(watchObject, watchId, WatchType::Event, "Received event", "Event",
                      "Received non event object while watching events: ", &changeType, &opened);
  if (!opened)
    return;
  std::string message;
  std::string reason;
  core::Error eventError;
  const json::Object metadata = objectView(event, "metadata", &eventError);
  const json::Object involved =
      eventError ? json::Object() : objectView(event, "involvedObject", &eventError);
  if (!eventError)
    eventError = json::readObject(event, "message", message, "reason", reason);
  if (core::Error error = eventError) {
    core::log::logError(error, ERROR_LOCATION);
    return;
  }
  std::string involvedKind;
  std::string involvedUid;
  if (core::Error error = json::readObject(involved, "kind", involvedKind, "uid", involvedUid)) {
    core::log::logError(error, ERROR_LOCATION);
    return;
  }
  // Events about other kinds, such as Node, cannot be traced to a job here.
  if (involvedKind != "Job" && involvedKind != "Pod")
    return;
  // Holds the uids of Jobs that turned out to belong to another instance. Without this test, each
  // of their events would fetch the same Job again.
  if (jobRepository_->isIgnoredObjectUid(involvedUid))
    return;
  std::string lastTimestamp;
  // An event without a readable time could not be ordered against the job's last update, so it is
  // dropped before its version is stored.
  if (json::readObject(event, "lastTimestamp", lastTimestamp))
    return;
  takeResumePoint(changeType, metadata, WatchType::Event);
  std::string involvedName;
  if (core::Error error = json::readObject(involved, "name", involvedName)) {
    core::log::logError(error, ERROR_LOCATION);
    return;
  }

  JobPtr job;
  // A Job event names the job itself, so a missing job can be fetched by that name. A Pod event
  // gives just the pod's name, which leads to a job only after addJobPod has linked the two.
  if (involvedKind == "Job") {
    job = jobRepository_->getJob(involvedName, "*");
    if (!job) {
      logDebugWith("Job repo did not contain job mentioned by event watch",
                   [&](LogMessageProperties& p) {
                     p = {{"jobId", involvedName}, {"watchId", watchId}};
                   });
      job = getJob(
          involvedName,
          [self = shared_from_this(), involvedName, involvedUid, watchObject,
           watchId](const json::Object& jobObject) {
            JobPtr fetched;
            if (core::Error error = kubernetesJobObjectToJob(jobObject, &fetched)) {
              core::log::logWarningMessage("Failed to parse Kubernetes Job '" + involvedName +
                                               "' mentioned by event watch: " + error.getSummary(),
                                           ERROR_LOCATION);
              return;
            }
            // The event does not tell whose Job it is about, so the owner is known only after the
            // fetch. The test must come before addJob, or jobs of other instances would enter the
            // repository; rerunWhenFetched does not make it, as its callers have checked the
            // labels.
            if (fetched->instanceId != self->instanceId_) {
              self->jobRepository_->addIgnoredObjectUid(involvedUid);
              return;
            }
            self->jobRepository_->addJob(fetched);
            self->onEvent(watchObject, watchId);
          },
          [](const core::Error& error) { core::log::logErrorAsDebug(error); });
      if (!job)
        return;
    }
  } else {
    job = jobRepository_->getJobForPod(involvedName);
    if (!job) {
      logDebugWith("Job repo did not contain pod mentioned by event watch",
                   [&](LogMessageProperties& p) {
                     p = {{"pod", involvedName}, {"watchId", watchId}};
                   });
      // The event is dropped, not kept for later. Once the pod watch has linked the pod to its
      // job, later events about it are matched.
      return;
    }
  }

  boost::posix_time::ptime time;
  if (core::Error error = kubernetesTimeToPTime(lastTimestamp, &time)) {
    core::log::logError(error, ERROR_LOCATION);
    return;
  }
  JobLock jobLock = job->acquireLock();
  const IdType lastWatchId = jobRepository_->getLastEventId(jobLock, job);
  // Events have a stored id of their own. Although all ids come from one counter, a pod update
  // with id 12 does not make an event with id 11 outdated.
  if (watchId < lastWatchId) {
    logDebugWith("Discarding event as a newer event has already been processed",
                 [&](LogMessageProperties& p) {
                   p = {{"watchId", watchId}, {"lastWatchId", lastWatchId}, {"jobId", job->id}};
                 });
    return;
  }
  // Stored before the update, as for pods: the lock is let go while subscribers hear of it.
  jobRepository_->setLastEventId(jobLock, job, watchId);
  // An event changes the message and code but not the status, so the current one is handed back.
  // It is copied because updateJobStatus takes a reference, which would otherwise point into the
  // job being updated.
  const std::string status = job->status;
  updateJobStatus(jobLock, job, status, time, message, reason, true);
}

void KubernetesJobStatusWatcher::onServiceUpdate(const json::Object& watchObject, IdType watchId) {
  std::string changeType;
  bool opened = false;
  const json::Object service = openWatchObject(
      watchObject, watchId, WatchType::Service, "Received service update", "Service",
      "Received non service object while watching services: ", &changeType, &opened);
  if (!opened)
    return;
  // A job keeps the facts of its deleted Service.
  if (changeType == "DELETED")
    return;
  core::Error readError;
  const json::Object metadata = objectView(service, "metadata", &readError);
  if (readError) {
    core::log::logError(readError, ERROR_LOCATION);
    return;
  }
  // As for pods, the version is stored before the labels decide whether the Service is ours.
  takeResumePoint(changeType, metadata, WatchType::Service);
  const json::Object labels = objectView(metadata, "labels", &readError);
  if (readError) {
    core::log::logError(readError, ERROR_LOCATION);
    return;
  }
  const std::optional<std::string> jobName = ownJobName(labels);
  if (!jobName)
    return;

  JobPtr job = jobRepository_->getJob(*jobName, "*");
  if (!job) {
    logDebugWith("Job repo did not contain job mentioned by service watch",
                 [&](LogMessageProperties& p) {
                   p = {{"watchId", watchId}, {"jobId", *jobName}};
                 });
    // The Service is handled again after the fetch. If the fetch fails, the job's facts simply
    // stay as they are, so the error goes to the debug log.
    job =
        getJob(*jobName,
               rerunWhenFetched(&KubernetesJobStatusWatcher::onServiceUpdate, watchObject, watchId),
               [](const core::Error& error) { core::log::logErrorAsDebug(error); });
    if (!job)
      return;
  }

  JobLock jobLock = job->acquireLock();
  const IdType lastWatchId = jobRepository_->getLastServiceUpdateId(jobLock, job);
  // Without this test, a Service update delayed by a job lookup could put older facts back over
  // newer ones.
  if (watchId < lastWatchId) {
    logDebugWith("Discarding service update as a newer service update has already been processed",
                 [&](LogMessageProperties& p) {
                   p = {{"watchId", watchId}, {"lastWatchId", lastWatchId}};
                 });
    return;
  }
  // A Service the job's facts cannot take leaves them as they were; the id still moves on, as
  // the same Service would fail again.
  if (core::Error error = applyServiceToJob(job, service))
    core::log::logError(error, ERROR_LOCATION);
  // Storing the id last is enough here, unlike for pods and events: jobLock is not handed to
  // anything that could let it go, so no other update can come in between.
  jobRepository_->setLastServiceUpdateId(jobLock, job, watchId);
}

}  // namespace job_launcher::impls::kubernetes
