// The output stream of a Kubernetes job: the log of the launcher container of the job's first
// pod, followed through the API server with the node's time stamps and delivered chunk by chunk
// as mixed output, without them. A follow ends now and then (the server or a proxy closes it,
// the client's time-out hits, the API server restarts); while the job runs, and once more after
// it ended, the stream opens another one from the time of the last line it delivered, so a
// rotated or restarted log loses nothing and repeats nothing. It completes when a follow opened
// after the job ended has ended as the server ends it. Follows that end without new output are
// reopened after the watches' growing delays, and given up, with a WARNING, after
// kMaxFollowRetries of them in a row.
//
// Lock order: the stream's own mutex, then the job's lock. The base's stop lock is held while
// `stop` takes the stream's mutex, so the stream never calls into the SDK's error callback, which
// takes that lock, with its own mutex held. Every handler given to the API, and the wait before
// a reconnection, holds the stream by a shared pointer: after the job's end the SDK no longer
// does. A stop cancels the wait.

#ifndef KUBERNETES_PLUGIN_KUBERNETES_OUTPUT_STREAM_HPP
#define KUBERNETES_PLUGIN_KUBERNETES_OUTPUT_STREAM_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/date_time/posix_time/ptime.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <core/ITimer.hpp>

#include <kubernetes_client/IKubernetesApi.hpp>
#include <plugin_sdk/Job.hpp>
#include <plugin_sdk/OutputStream.hpp>

namespace boost::asio {
class io_context;
}

namespace job_launcher::impls::kubernetes {

// A moment of the node's clock, from a line's RFC 3339 time stamp.
struct LogTime {
  std::int64_t seconds = 0;  // since 1970, UTC
  std::uint32_t nanoseconds = 0;
  bool operator==(const LogTime& other) const {
    return seconds == other.seconds && nanoseconds == other.nanoseconds;
  }
  bool operator<(const LogTime& other) const {
    return seconds < other.seconds || (seconds == other.seconds && nanoseconds < other.nanoseconds);
  }
};

// "2024-05-01T10:00:00.123456789Z" or with an offset ("+02:00"), the fraction optional and of
// any length up to nine digits; nothing for any other text.
std::optional<LogTime> parseLogTime(std::string_view text);

// The lines of a pod's log as follows with time stamps send them ("<time> <text>" each), and the
// point to resume from: the time of the last line delivered and how many bytes of the lines
// stamped with that time were delivered. A new follow from that time sends those lines again,
// and earlier ones of the same second: they are dropped, up to the bytes delivered, so nothing
// is delivered twice and nothing is lost even when the node rotated or recreated the log file in
// between. Delivered text has no time stamps. A line that begins with no time stamp counts at
// the time of the line before it, so a server that sends none is resumed by byte count.
class LogResume {
 public:
  // The bytes from now on are a new follow, sent from sinceTime() (the log's start when empty).
  void newFollow();
  // Appends to `out` what `chunk` holds beyond what was delivered, without time stamps. A line
  // may come in any number of chunks.
  void take(std::string_view chunk, std::string* out);
  // The time of the last line delivered, as the server wrote it; empty before any.
  const std::string& sinceTime() const { return sinceTime_; }
  std::uint64_t deliveredAtSinceTime() const { return deliveredAtTime_; }

 private:
  // One more byte of a line's start that a chunk ended inside of.
  void takeHeldStart(char c, std::string* out);
  void deliver(std::string_view text, std::string* out);

  // The resume point.
  std::optional<LogTime> time_;
  std::string sinceTime_;
  std::uint64_t deliveredAtTime_ = 0;
  // The current follow: the start of a line not known yet to be a time stamp or not; whether
  // the follow still sends what was delivered before; the bytes of the resume point's time it
  // has passed over.
  std::string prefix_;
  bool inLine_ = false;
  std::optional<LogTime> lineTime_;
  std::string lineTimeText_;
  bool catchingUp_ = false;
  std::uint64_t skippedAtTime_ = 0;
};

class KubernetesOutputStream : public OutputStream,
                               public std::enable_shared_from_this<KubernetesOutputStream> {
 public:
  using Clock = std::function<boost::posix_time::ptime()>;
  using TimerFactory = std::function<core::TimerPtr(boost::asio::io_context&)>;

  // Seams for tests; empty members take the UTC clock and deadline timers on the client's I/O
  // context.
  struct Settings {
    Clock now;
    TimerFactory timerFactory;
  };

  // `jobFinished`: the job's status was already final when the request came. Nothing starts
  // before `init`.
  KubernetesOutputStream(const std::string& jobId, std::shared_ptr<IKubernetesApi> kubernetesApi,
                         std::uint32_t watchTimeoutSeconds, bool jobFinished,
                         std::weak_ptr<Job> job, const DataCallback& onData,
                         const ErrorCallback& onError, Settings settings = Settings());
  ~KubernetesOutputStream() override;

  // Lists the job's pods and returns; every answer comes later on the client's threads.
  core::Error init() override;
  // The job has finished: the stream completes when the current follow ends.
  void endStream() override;
  // Whether the stream was made for a job that had finished already.
  bool madeForFinishedJob() const { return madeForFinishedJob_; }

  // Follows in a row that end without new output (and sooner than kSteadyFollowSeconds) before
  // the stream gives up: about two minutes of the watches' delays.
  static constexpr std::uint32_t kMaxFollowRetries = 30;
  // A follow open this long has worked, output or not.
  static constexpr int kSteadyFollowSeconds = 5;

 protected:
  // Ends the follow; nothing is delivered afterwards.
  void stop() override;

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;

  void onPods(const core::json::Array& pods);
  // Ends the stream with the SDK's error answer, unless it has already ended.
  void fail();
  bool startOutputStream(const std::string& podName, const std::string& containerName,
                         std::optional<std::uint32_t> timeoutSeconds);
  // False for a stopped stream (whose connection is let go) and for an earlier connection.
  bool isCurrentConnection(Lock& lock, std::uint64_t connection);
  void onLogOutput(const std::string& chunk, std::uint64_t connection);
  void onStreamEnd(const core::Error& error, std::uint64_t connection, const std::string& podName,
                   const std::string& containerName, std::optional<std::uint32_t> timeoutSeconds);
  // Opens the next follow after the pacing delay of the unproductive follows so far, or gives
  // up once there were too many.
  void scheduleRetry(Lock& lock, const std::string& podName, const std::string& containerName,
                     std::optional<std::uint32_t> timeoutSeconds);
  void onRetryTimer(const std::string& podName, const std::string& containerName,
                    std::optional<std::uint32_t> timeoutSeconds);
  // Whether the job has ended (or is gone); looks at the job once until it has.
  bool jobHasEnded(Lock& lock);
  // Completes the stream when it delivered output, else fails it; the lock is released.
  void endWithoutMore(Lock& lock);
  void finalizeStream(Lock& lock);
  void cleanup(Lock& lock);
  boost::posix_time::ptime now() const;

  const std::string jobName_;
  const std::shared_ptr<IKubernetesApi> kubernetesApi_;
  IKubernetesApi::StreamHandle streamHandle_;
  const std::uint32_t watchTimeoutSeconds_;
  // The base's own lock and flag serve its stop-once rule; these guard the stream.
  std::recursive_mutex streamMutex_;
  bool outputEmitted_ = false;
  bool streamStopped_ = false;
  bool jobEnded_;
  const bool madeForFinishedJob_;
  const std::weak_ptr<Job> job_;
  LogResume log_;
  boost::posix_time::ptime firstOutputTime_;
  // The number of the open follow; the handlers of an earlier one are ignored.
  std::uint64_t connection_ = 0;
  // The open follow: when it was opened, whether the job had ended by then, whether it
  // delivered new output.
  boost::posix_time::ptime connectionOpened_;
  bool openedAfterJobEnded_ = false;
  bool deliveredOnConnection_ = false;
  // Follows in a row that ended without new output.
  std::uint32_t unproductiveFollows_ = 0;
  core::TimerPtr retryTimer_;
  const Clock now_;
  const TimerFactory timerFactory_;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_KUBERNETES_OUTPUT_STREAM_HPP
