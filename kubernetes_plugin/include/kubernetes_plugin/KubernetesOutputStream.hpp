// The output stream of a Kubernetes job: the log of the launcher container of the job's first
// pod, followed through the API server and delivered chunk by chunk as mixed output. A follow
// ends now and then (the server closes it, or the client's time-out hits); while the job runs
// the stream opens another one, on which the server sends the whole log again, and passes on
// only the bytes beyond those it delivered. It completes when a follow ends after the job has
// finished, or when a follow ended too soon after its first chunk.
//
// Lock order: the stream's own mutex, then the job's lock. The base's stop lock is held while
// `stop` takes the stream's mutex, so the stream never calls into the SDK's error callback, which
// takes that lock, with its own mutex held. Every handler given to the API holds the stream by
// a shared pointer; the timer that delays a reconnection holds it weakly.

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

// Counts log bytes so that a log sent again from its start on a new connection is delivered
// only beyond what was delivered before. Compares by byte count only; 64-bit counters.
class LogResendFilter {
 public:
  // The part of `chunk` not delivered before (a view into it); counts it as delivered.
  std::string_view extract(std::string_view chunk);
  // The next bytes are the log from its start again.
  void newConnection() { received_ = 0; }
  void reset() { received_ = emitted_ = 0; }
  std::uint64_t received() const { return received_; }
  std::uint64_t emitted() const { return emitted_; }

 private:
  std::uint64_t received_ = 0;  // on the current connection
  std::uint64_t emitted_ = 0;   // over the life of the stream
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

  // The wait before reopening after `emptyConnections` follows in a row that delivered no
  // chunk: 100 ms doubling to 5 s.
  static boost::posix_time::time_duration reconnectionDelay(std::uint32_t emptyConnections);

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
  void onRetryTimer(const std::string& podName, const std::string& containerName,
                    std::optional<std::uint32_t> timeoutSeconds);
  // Whether the job has ended (or is gone); looks at the job once until it has.
  bool jobHasEnded(Lock& lock);
  void finalizeStream(Lock& lock);
  void cleanup(Lock& lock);
  // The part of the chunk beyond what was delivered (a view into it).
  std::string_view extractNewOutput(const std::string& chunk);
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
  LogResendFilter bytes_;
  boost::posix_time::ptime firstOutputTime_;
  // The number of the open follow; the handlers of an earlier one are ignored.
  std::uint64_t connection_ = 0;
  std::uint32_t emptyConnections_ = 0;
  core::TimerPtr retryTimer_;
  const Clock now_;
  const TimerFactory timerFactory_;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_KUBERNETES_OUTPUT_STREAM_HPP
