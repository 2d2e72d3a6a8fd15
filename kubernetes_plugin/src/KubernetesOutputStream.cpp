#include <kubernetes_plugin/KubernetesOutputStream.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/assert.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>

#include <core/Timer.hpp>

#include <kubernetes_client/PodContainers.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// The ordinary ends of a follow: the server closed it, or the client's time-out hit.
constexpr int kClosedByKubernetes = ECONNRESET;
constexpr int kTimedOutOnOurEnd = ETIMEDOUT;

constexpr long kFirstRetryMilliseconds = 100;
constexpr long kLongestRetryMilliseconds = 5000;

// A failure to take the stream's lock, or any other exception around opening a follow.
void logException(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::system_error& e) {
    core::log::logError(core::systemError(e.code(), ERROR_LOCATION), ERROR_LOCATION);
  } catch (const std::exception& e) {
    core::log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
}

void logStreamEnd(const char* message, const std::string& jobName, std::int32_t duration) {
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties =
        core::log::LogMessageProperties{{"jobName", jobName}, {"streamDuration", duration}};
    return std::string(message);
  });
}

}  // namespace

std::string_view LogResendFilter::extract(std::string_view chunk) {
  const std::uint64_t length = chunk.size();
  received_ += length;
  if (received_ <= emitted_)
    return std::string_view();
  const std::uint64_t fresh = received_ - emitted_;
  if (length <= fresh) {
    emitted_ += length;
    return chunk;
  }
  emitted_ += fresh;
  return chunk.substr(static_cast<std::size_t>(length - fresh));
}

KubernetesOutputStream::KubernetesOutputStream(const std::string& jobId,
                                               std::shared_ptr<IKubernetesApi> kubernetesApi,
                                               std::uint32_t watchTimeoutSeconds, bool jobFinished,
                                               std::weak_ptr<Job> job, const DataCallback& onData,
                                               const ErrorCallback& onError, Settings settings)
    : OutputStream(onData, onError),
      jobName_(jobId),
      kubernetesApi_(std::move(kubernetesApi)),
      watchTimeoutSeconds_(watchTimeoutSeconds),
      jobEnded_(jobFinished),
      madeForFinishedJob_(jobFinished),
      job_(std::move(job)),
      now_(std::move(settings.now)),
      timerFactory_(std::move(settings.timerFactory)) {}

KubernetesOutputStream::~KubernetesOutputStream() = default;

boost::posix_time::time_duration KubernetesOutputStream::reconnectionDelay(
    std::uint32_t emptyConnections) {
  long milliseconds = kFirstRetryMilliseconds;
  for (std::uint32_t i = 1; i < emptyConnections && milliseconds < kLongestRetryMilliseconds; ++i)
    milliseconds *= 2;
  return boost::posix_time::milliseconds(std::min(milliseconds, kLongestRetryMilliseconds));
}

boost::posix_time::ptime KubernetesOutputStream::now() const {
  return now_ ? now_() : boost::posix_time::microsec_clock::universal_time();
}

core::Error KubernetesOutputStream::init() {
  // No handler exists before the pod listing below, so the counters need no lock here; the
  // caller holds the job's lock, which must never be taken before the stream's.
  bytes_.reset();
  std::shared_ptr<KubernetesOutputStream> self = shared_from_this();
  kubernetesApi_->listJobPods(
      jobName_, [self](const core::json::Array& pods) { self->onPods(pods); },
      [self](const core::Error& error) {
        core::log::logError(error, ERROR_LOCATION);
        self->fail();
      });
  return core::Success();
}

void KubernetesOutputStream::endStream() {
  try {
    Lock lock(streamMutex_);
    jobEnded_ = true;
  } catch (...) {
    logException(std::current_exception());
  }
}

void KubernetesOutputStream::stop() {
  Lock lock(streamMutex_);
  cleanup(lock);
}

void KubernetesOutputStream::onPods(const core::json::Array& pods) {
  if (pods.isEmpty()) {
    core::log::logErrorMessage("Cannot get job output for job " + jobName_ + ": job has no pods",
                               ERROR_LOCATION);
    fail();
    return;
  }
  // Only the first pod's log is followed: a launcher Job never retries, so it has one.
  const core::json::Value first = pods[0];
  if (!first.isObject()) {
    core::log::logError(
        core::systemError(EPROTO,
                          "The first pod of job " + jobName_ + " is a " +
                              core::json::typeAsString(first.getType()) + ", not an object",
                          ERROR_LOCATION),
        ERROR_LOCATION);
    fail();
    return;
  }
  const core::json::Object pod = first.getObject();
  std::string podName;
  if (core::Error error = getKubernetesObjectName(pod, &podName)) {
    core::log::logError(error, ERROR_LOCATION);
    fail();
    return;
  }
  startOutputStream(podName, getContainerNameFromKubernetesPod(pod), watchTimeoutSeconds_);
}

void KubernetesOutputStream::fail() {
  {
    Lock lock(streamMutex_);
    if (streamStopped_)
      return;
    cleanup(lock);
  }
  if (onError_)
    onError_();
}

bool KubernetesOutputStream::startOutputStream(const std::string& podName,
                                               const std::string& containerName,
                                               std::optional<std::uint32_t> timeoutSeconds) {
  std::shared_ptr<KubernetesOutputStream> self = shared_from_this();
  bool failed = false;
  try {
    Lock lock(streamMutex_);
    if (streamStopped_)
      return true;
    const std::uint64_t connection = ++connection_;
    try {
      streamHandle_ = kubernetesApi_->watchPodLogs(
          podName, containerName, timeoutSeconds,
          [self, connection](const std::string& chunk) { self->onLogOutput(chunk, connection); },
          [self, connection, podName, containerName, timeoutSeconds](const core::Error& error) {
            self->onStreamEnd(error, connection, podName, containerName, timeoutSeconds);
          });
    } catch (...) {
      // No follow was opened, so none will end: the stream ends here as after a failed one.
      logException(std::current_exception());
      failed = true;
      if (outputEmitted_) {
        finalizeStream(lock);
        return true;
      }
      cleanup(lock);
    }
  } catch (...) {
    logException(std::current_exception());
    return true;
  }
  if (failed && onError_)
    onError_();
  return true;
}

bool KubernetesOutputStream::isCurrentConnection(Lock& lock, std::uint64_t connection) {
  if (streamStopped_) {
    // A late connection is let go again.
    cleanup(lock);
    return false;
  }
  return connection == connection_;
}

void KubernetesOutputStream::onLogOutput(const std::string& chunk, std::uint64_t connection) {
  Lock lock(streamMutex_);
  if (!isCurrentConnection(lock, connection))
    return;
  if (firstOutputTime_.is_not_a_date_time())
    firstOutputTime_ = now();
  const std::string_view output = extractNewOutput(chunk);
  if (output.empty())
    return;
  outputEmitted_ = true;
  // Under the stream's lock, so that the chunks keep their order and their numbers. A chunk
  // that is new as a whole (the usual case) is passed on without a copy of its own.
  if (output.size() == chunk.size())
    reportOutput(Mixed, chunk);
  else
    reportOutput(Mixed, std::string(output));
}

std::string_view KubernetesOutputStream::extractNewOutput(const std::string& chunk) {
  return bytes_.extract(chunk);
}

void KubernetesOutputStream::onStreamEnd(const core::Error& error, std::uint64_t connection,
                                         const std::string& podName,
                                         const std::string& containerName,
                                         std::optional<std::uint32_t> timeoutSeconds) {
  Lock lock(streamMutex_);
  if (!isCurrentConnection(lock, connection))
    return;
  if (error.getCode() != kClosedByKubernetes && error.getCode() != kTimedOutOnOurEnd)
    core::log::logError(error, ERROR_LOCATION);

  if (error.getProperty("reconnection") != "true") {
    if (outputEmitted_) {
      finalizeStream(lock);
      return;
    }
    cleanup(lock);
    lock.unlock();
    if (onError_)
      onError_();
    return;
  }

  if (jobHasEnded(lock)) {
    finalizeStream(lock);
    return;
  }

  const bool delivered = !firstOutputTime_.is_not_a_date_time();
  std::int32_t duration = 0;
  if (delivered) {
    const std::int64_t seconds = (now() - firstOutputTime_).total_seconds();
    duration = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(seconds, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
    const auto threshold =
        static_cast<std::int32_t>(static_cast<double>(watchTimeoutSeconds_) * 0.1);
    if (duration < threshold) {
      logStreamEnd(
          "Job outputstream ended too quickly - finalizing stream and no longer attempting to "
          "reconnect",
          jobName_, duration);
      finalizeStream(lock);
      return;
    }
  }
  logStreamEnd("Job outputstream ended - attempting to reconnect", jobName_, duration);

  streamHandle_.reset();
  firstOutputTime_ = boost::posix_time::ptime();
  bytes_.newConnection();
  if (delivered) {
    emptyConnections_ = 0;
    lock.unlock();
    startOutputStream(podName, containerName, timeoutSeconds);
    return;
  }

  // A follow that ends before any chunk (an empty log of a pod that has just ended, a server
  // that closes at once) would otherwise be reopened in a tight loop.
  ++emptyConnections_;
  if (!retryTimer_) {
    boost::asio::io_context& ioContext = kubernetesApi_->getIoContext();
    retryTimer_ =
        timerFactory_ ? timerFactory_(ioContext) : std::make_shared<core::Timer>(ioContext);
  }
  retryTimer_->expiresFromNow(reconnectionDelay(emptyConnections_));
  std::weak_ptr<KubernetesOutputStream> weak = weak_from_this();
  retryTimer_->asyncWait(
      [weak, podName, containerName, timeoutSeconds](const boost::system::error_code& ec) {
        if (ec)
          return;
        if (std::shared_ptr<KubernetesOutputStream> self = weak.lock())
          self->onRetryTimer(podName, containerName, timeoutSeconds);
      });
}

void KubernetesOutputStream::onRetryTimer(const std::string& podName,
                                          const std::string& containerName,
                                          std::optional<std::uint32_t> timeoutSeconds) {
  {
    Lock lock(streamMutex_);
    if (streamStopped_)
      return;
    if (jobHasEnded(lock)) {
      finalizeStream(lock);
      return;
    }
  }
  startOutputStream(podName, containerName, timeoutSeconds);
}

bool KubernetesOutputStream::jobHasEnded(Lock& lock) {
  BOOST_ASSERT(lock.owns_lock() && lock.mutex() == &streamMutex_);
  if (jobEnded_)
    return true;
  JobPtr job = job_.lock();
  if (!job) {
    jobEnded_ = true;
    return true;
  }
  JobLock jobLock = job->acquireLock();
  jobEnded_ = isFinalJobStatus(job->status);
  return jobEnded_;
}

void KubernetesOutputStream::finalizeStream(Lock& lock) {
  BOOST_ASSERT(lock.owns_lock() && lock.mutex() == &streamMutex_);
  if (streamStopped_)
    return;
  reportComplete();
  cleanup(lock);
}

void KubernetesOutputStream::cleanup(Lock& lock) {
  BOOST_ASSERT(lock.owns_lock() && lock.mutex() == &streamMutex_);
  streamHandle_.reset();
  if (retryTimer_)
    retryTimer_->cancel();
  streamStopped_ = true;
}

}  // namespace job_launcher::impls::kubernetes
