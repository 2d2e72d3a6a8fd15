#include <kubernetes_plugin/KubernetesOutputStream.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/assert.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>

#include <core/Timer.hpp>

#include <kubernetes_client/PodContainers.hpp>
#include <kubernetes_plugin/KubernetesJobStatusWatcher.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// The ordinary ends of a follow: the server closed it, or the client's time-out hit.
constexpr int kClosedByKubernetes = ECONNRESET;
constexpr int kTimedOutOnOurEnd = ETIMEDOUT;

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

// ---- Time stamps ---------------------------------------------------------------------------

namespace {

// The shape of a time stamp up to its seconds: "d" a digit, anything else itself.
constexpr char kStampShape[] = "dddd-dd-ddTdd:dd:dd";
constexpr std::size_t kShapeLength = sizeof(kStampShape) - 1;
// The shape, nine digits of fraction and an offset: ".nnnnnnnnn+hh:mm".
constexpr std::size_t kLongestStamp = kShapeLength + 10 + 6;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `text` can be a time stamp or the start of one.
bool couldBeTimeStamp(std::string_view text) {
  for (std::size_t i = 0; i < text.size() && i < kShapeLength; ++i) {
    if (kStampShape[i] == 'd' ? !isDigit(text[i]) : text[i] != kStampShape[i])
      return false;
  }
  std::size_t at = kShapeLength;
  if (text.size() <= at)
    return true;
  if (text[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < text.size() && isDigit(text[at]) && digits < 9; ++at)
      ++digits;
    if (at == text.size())
      return true;
    if (digits == 0)
      return false;
  }
  if (text[at] == 'Z')
    return at + 1 == text.size();
  if (text[at] != '+' && text[at] != '-')
    return false;
  constexpr char kOffsetShape[] = "dd:dd";
  const std::string_view offset = text.substr(at + 1);
  if (offset.size() > sizeof(kOffsetShape) - 1)
    return false;
  for (std::size_t i = 0; i < offset.size(); ++i) {
    if (kOffsetShape[i] == 'd' ? !isDigit(offset[i]) : offset[i] != kOffsetShape[i])
      return false;
  }
  return true;
}

int number(std::string_view text, std::size_t at, std::size_t length) {
  int value = 0;
  for (std::size_t i = at; i < at + length; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

}  // namespace

std::optional<LogTime> parseLogTime(std::string_view text) {
  if (text.size() < kShapeLength + 1 || !couldBeTimeStamp(text))
    return std::nullopt;
  std::size_t at = kShapeLength;
  std::uint32_t nanoseconds = 0;
  if (text[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < text.size() && isDigit(text[at]); ++at, ++digits)
      nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[at] - '0');
    for (; digits < 9; ++digits)
      nanoseconds *= 10;
  }
  // The zone: "Z", or a whole offset.
  std::int64_t offsetSeconds = 0;
  if (at >= text.size())
    return std::nullopt;
  if (text[at] != 'Z') {
    if (text.size() != at + 6)
      return std::nullopt;
    offsetSeconds = (number(text, at + 1, 2) * 60 + number(text, at + 4, 2)) * 60;
    if (text[at] == '-')
      offsetSeconds = -offsetSeconds;
  }
  const int month = number(text, 5, 2);
  const int day = number(text, 8, 2);
  const int hour = number(text, 11, 2);
  const int minute = number(text, 14, 2);
  const int second = number(text, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  LogTime time;
  time.seconds =
      daysFromCivil(number(text, 0, 4), static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          86400 +
      hour * 3600 + minute * 60 + second - offsetSeconds;
  time.nanoseconds = nanoseconds;
  return time;
}

// ---- Resuming a follow ---------------------------------------------------------------------

void LogResume::newFollow() {
  prefix_.clear();
  inLine_ = false;
  lineTime_.reset();
  lineTimeText_.clear();
  catchingUp_ = true;
  skippedAtTime_ = 0;
}

void LogResume::take(std::string_view chunk, std::string* out) {
  std::size_t at = 0;
  while (at < chunk.size()) {
    if (inLine_) {
      const std::size_t lineEnd = chunk.find('\n', at);
      const std::size_t end = lineEnd == std::string_view::npos ? chunk.size() : lineEnd + 1;
      deliver(chunk.substr(at, end - at), out);
      at = end;
      inLine_ = lineEnd == std::string_view::npos;
      continue;
    }
    if (!prefix_.empty()) {
      takeHeldStart(chunk[at++], out);
      continue;
    }
    // The start of a line, usually whole in this chunk: its time stamp ends at the first blank.
    const std::string_view rest = chunk.substr(at, kLongestStamp + 1);
    const std::size_t blank = rest.find(' ');
    const std::size_t lineEnd = rest.find('\n');
    if (blank != std::string_view::npos && blank < lineEnd) {
      const std::string_view stamp = rest.substr(0, blank);
      // The lines of one write share their time: the text is read once.
      if (lineTime_ && stamp == lineTimeText_) {
        inLine_ = true;
        at += blank + 1;
        continue;
      }
      if (std::optional<LogTime> time = parseLogTime(stamp)) {
        lineTime_ = time;
        lineTimeText_.assign(stamp.data(), stamp.size());
        inLine_ = true;
        at += blank + 1;
        continue;
      }
    } else if (lineEnd == std::string_view::npos && at + rest.size() == chunk.size() &&
               couldBeTimeStamp(rest)) {
      // Cut inside what may be a time stamp: held until the next chunk says.
      prefix_.assign(rest.data(), rest.size());
      at = chunk.size();
      continue;
    }
    // A line without a time stamp.
    lineTime_.reset();
    lineTimeText_.clear();
    inLine_ = true;
  }
}

void LogResume::takeHeldStart(char c, std::string* out) {
  if (c == ' ') {
    if (std::optional<LogTime> time = parseLogTime(prefix_)) {
      lineTime_ = time;
      lineTimeText_ = prefix_;
      prefix_.clear();
      inLine_ = true;
      return;
    }
  }
  prefix_ += c;
  if (c != ' ' && c != '\n' && couldBeTimeStamp(prefix_))
    return;
  // A line without a time stamp: what was held is its text.
  lineTime_.reset();
  lineTimeText_.clear();
  const std::string held = std::move(prefix_);
  prefix_.clear();
  inLine_ = c != '\n';
  deliver(held, out);
}

void LogResume::deliver(std::string_view text, std::string* out) {
  if (text.empty())
    return;
  // A line without a time stamp counts at the time of the one before it.
  const std::optional<LogTime> at = lineTime_ ? lineTime_ : time_;
  if (catchingUp_) {
    if (at && time_ && *at < *time_)
      return;
    if (at == time_) {
      const std::uint64_t left = deliveredAtTime_ - skippedAtTime_;
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), left));
      skippedAtTime_ += skip;
      text.remove_prefix(skip);
      if (text.empty())
        return;
    }
    catchingUp_ = false;
  }
  if (lineTime_ && !(time_ && *time_ == *lineTime_)) {
    time_ = lineTime_;
    sinceTime_ = lineTimeText_;
    deliveredAtTime_ = 0;
  }
  deliveredAtTime_ += text.size();
  out->append(text.data(), text.size());
}

// ---- The stream ----------------------------------------------------------------------------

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

boost::posix_time::ptime KubernetesOutputStream::now() const {
  return now_ ? now_() : boost::posix_time::microsec_clock::universal_time();
}

core::Error KubernetesOutputStream::init() {
  // No handler exists before the pod listing below, so the resume point needs no lock here;
  // the caller holds the job's lock, which must never be taken before the stream's.
  log_ = LogResume();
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
    connectionOpened_ = now();
    openedAfterJobEnded_ = jobHasEnded(lock);
    deliveredOnConnection_ = false;
    firstOutputTime_ = boost::posix_time::ptime();
    log_.newFollow();
    // With the node's time stamps, each follow starts at the last line delivered.
    IKubernetesApi::PodLogOptions options;
    options.timestamps = true;
    if (!log_.sinceTime().empty())
      options.sinceTime = log_.sinceTime();
    try {
      streamHandle_ = kubernetesApi_->watchPodLogs(
          podName, containerName, timeoutSeconds, options,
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
  // At most the chunk, less its time stamps: one allocation.
  std::string output;
  output.reserve(chunk.size());
  log_.take(chunk, &output);
  if (output.empty())
    return;
  outputEmitted_ = true;
  deliveredOnConnection_ = true;
  // Under the stream's lock, so that the chunks keep their order and their numbers.
  reportOutput(Mixed, output);
}

namespace {

// An answer other than a stream that says the log cannot be had: the pod or its container is
// gone or was never there, or the follow is not allowed. Busy servers and proxies are asked
// again.
bool isFinalRefusal(const core::Error& error) {
  const std::string status = error.getProperty("StatusCode");
  if (status.empty())
    return false;
  const int code = std::atoi(status.c_str());
  return code >= 400 && code < 500 && code != 408 && code != 429;
}

}  // namespace

void KubernetesOutputStream::onStreamEnd(const core::Error& error, std::uint64_t connection,
                                         const std::string& podName,
                                         const std::string& containerName,
                                         std::optional<std::uint32_t> timeoutSeconds) {
  Lock lock(streamMutex_);
  if (!isCurrentConnection(lock, connection))
    return;
  if (error.getCode() != kClosedByKubernetes && error.getCode() != kTimedOutOnOurEnd)
    core::log::logError(error, ERROR_LOCATION);
  streamHandle_.reset();

  if (isFinalRefusal(error))
    return endWithoutMore(lock);

  // The server ended the follow as it ends one: with the job ended before it was opened, the
  // log has been read to its end.
  const bool endedByServer =
      error.getCode() == kClosedByKubernetes && error.getProperty("reconnection") == "true";
  if (endedByServer && openedAfterJobEnded_) {
    finalizeStream(lock);
    return;
  }

  const std::int64_t seconds =
      firstOutputTime_.is_not_a_date_time() ? 0 : (now() - firstOutputTime_).total_seconds();
  logStreamEnd("Job outputstream ended - attempting to reconnect", jobName_,
               static_cast<std::int32_t>(
                   std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<std::int32_t>::max())));

  // Whatever ended it, and however soon: a follow that brought new output, or stayed open a
  // while, is followed by the next at once; others wait, longer each time.
  const bool productive =
      deliveredOnConnection_ ||
      (now() - connectionOpened_) >= boost::posix_time::seconds(kSteadyFollowSeconds);
  if (productive) {
    unproductiveFollows_ = 0;
    lock.unlock();
    startOutputStream(podName, containerName, timeoutSeconds);
    return;
  }
  scheduleRetry(lock, podName, containerName, timeoutSeconds);
}

void KubernetesOutputStream::scheduleRetry(Lock& lock, const std::string& podName,
                                           const std::string& containerName,
                                           std::optional<std::uint32_t> timeoutSeconds) {
  if (++unproductiveFollows_ > kMaxFollowRetries) {
    core::log::logWarningMessage(
        "Giving up on the output of job " + jobName_ + ": " + std::to_string(kMaxFollowRetries) +
            " follows of its log in a row ended without new output; the output may be "
            "incomplete",
        ERROR_LOCATION);
    return endWithoutMore(lock);
  }
  if (!retryTimer_) {
    boost::asio::io_context& ioContext = kubernetesApi_->getIoContext();
    retryTimer_ =
        timerFactory_ ? timerFactory_(ioContext) : std::make_shared<core::Timer>(ioContext);
  }
  const std::chrono::milliseconds delay =
      KubernetesJobStatusWatcher::reconnectionDelay(unproductiveFollows_ - 1);
  retryTimer_->expiresFromNow(boost::posix_time::milliseconds(delay.count()));
  // The wait holds the stream: once the job has ended the SDK holds it no longer, and the
  // stream still has the rest of the log to read. A stop cancels the wait, which lets it go.
  std::shared_ptr<KubernetesOutputStream> self = shared_from_this();
  retryTimer_->asyncWait(
      [self, podName, containerName, timeoutSeconds](const boost::system::error_code& ec) {
        if (!ec)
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
  }
  startOutputStream(podName, containerName, timeoutSeconds);
}

void KubernetesOutputStream::endWithoutMore(Lock& lock) {
  if (outputEmitted_) {
    finalizeStream(lock);
    return;
  }
  cleanup(lock);
  lock.unlock();
  if (onError_)
    onError_();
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
