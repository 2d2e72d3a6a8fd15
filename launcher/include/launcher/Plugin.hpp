// The launcher's handle on one cluster's plugin program, run as a child process with pipes on
// its stdin, stdout and stderr. It builds the plugin's command line, performs the version
// handshake (bootstrap) right after the start, writes framed requests, reassembles and parses
// what the plugin writes to stdout, relays its stderr lines into the launcher's log, and keeps
// it under a heartbeat. What it learns goes to its owner through four callbacks.
//
// The plugin runs in a process group of its own: a stop or kill reaches what it started, and
// what is left of the group when it ends is told to end too. A message longer than the
// maximum is passed over, not taken as a fault: the requests it answered get an error that
// names the limit, through onResponse, and the plugin stays.
//
// A Plugin is owned through a shared pointer and started once; a restart makes a new one. Its
// asynchronous work runs on the owner's I/O context, which needs at least two threads: the
// bootstrap blocks the thread that calls start while the answer is read on another. Owner
// callbacks are never called with the Plugin's lock held; each complete message is parsed as
// a task of its own, so two messages of one plugin may reach onResponse in either order.

#ifndef LAUNCHER_PLUGIN_HPP
#define LAUNCHER_PLUGIN_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <core/Version.hpp>

#include <launcher_protocol/Config.hpp>
#include <launcher_protocol/PluginMessageHandler.hpp>

namespace boost::asio {
class io_context;
}
namespace core::system {
class IAsioAsyncChildProcess;
}
namespace job_launcher::metrics {
class LauncherMetrics;
}

namespace job_launcher::plugins {

class JobListText;
class PluginHeartbeatTimer;
class PluginRequest;
class PluginResponse;

// The owner's callbacks; each may be empty. onExit, onError and onHeartbeatFailure run as
// tasks on the I/O context; onResponse runs on the thread that parsed the message.
struct PluginCallbacks {
  // A valid message other than a heartbeat answer or a bootstrap answer.
  std::function<void(const std::shared_ptr<PluginResponse>&)> onResponse;
  // The child exited after the bootstrap had ended (an exit during the bootstrap fails it).
  std::function<void(int)> onExit;
  // Reading or parsing failed after the bootstrap had ended; only the first failure of a
  // plugin is reported (the owner replaces it), later ones are logged at DEBUG.
  std::function<void(const core::Error&)> onError;
  // Nothing at all arrived on stdout for the miss limit's number of heartbeat intervals.
  std::function<void()> onHeartbeatFailure;
};

class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  // Creates the child process object for the executable; nothing runs until start.
  using LaunchFunction = std::function<std::shared_ptr<core::system::IAsioAsyncChildProcess>(
      boost::asio::io_context&, const core::FilePath&)>;

  static constexpr int kDefaultHeartbeatMissLimit = 3;
  static constexpr std::uint32_t kDefaultBootstrapTimeoutSeconds = 120;
  static constexpr float kDefaultJobExpiryHours = 24;
  static constexpr std::uint32_t kDefaultHeartbeatIntervalSeconds = 5;

  // A bootstrap timeout of microseconds::max() waits without limit; zero or a negative one
  // does not wait at all. A heartbeat interval of zero sends no heartbeats and watches none.
  // `metrics` may be empty (nothing is counted).
  Plugin(boost::asio::io_context& ioContext, std::shared_ptr<Cluster> cluster,
         PluginCallbacks callbacks, LaunchFunction launchFunction,
         std::chrono::microseconds bootstrapTimeout, float jobExpiryHours,
         std::chrono::microseconds heartbeatInterval, int heartbeatMissLimit,
         std::uint32_t maxMessageSize, std::shared_ptr<metrics::LauncherMetrics> metrics);
  // The plugin manager's form: the real child process, a miss limit of 3.
  Plugin(boost::asio::io_context& ioContext, std::shared_ptr<Cluster> cluster,
         PluginCallbacks callbacks, std::uint32_t bootstrapTimeoutSeconds,
         std::uint32_t heartbeatIntervalSeconds, float jobExpiryHours, std::uint32_t maxMessageSize,
         std::shared_ptr<metrics::LauncherMetrics> metrics);
  // For use without a manager, with an explicit launch function.
  Plugin(boost::asio::io_context& ioContext, std::shared_ptr<Cluster> cluster,
         PluginCallbacks callbacks, LaunchFunction launchFunction,
         std::uint32_t bootstrapTimeoutSeconds, std::uint32_t heartbeatIntervalSeconds,
         float jobExpiryHours, int heartbeatMissLimit, std::uint32_t maxMessageSize,
         std::shared_ptr<metrics::LauncherMetrics> metrics);
  // The defaults: the real child process, bootstrap timeout 120 s, job expiry 24 h, heartbeat
  // interval 5 s, miss limit 3, messages up to 5 MiB, and a metrics object of its own.
  Plugin(boost::asio::io_context& ioContext, std::shared_ptr<Cluster> cluster,
         PluginCallbacks callbacks);
  ~Plugin();

  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Checks the executable (error 2 when it is missing), launches the child, bootstraps it and
  // starts the heartbeat. Blocks until the bootstrap has ended: error 110 when no answer came
  // in time, 71 when the plugin refused, sent something else, or exited. On a failure after
  // the launch the child is left running: the caller decides what becomes of it.
  core::Error start();
  // Stops the heartbeat and asks the child to terminate (and closes the input of one that has
  // not answered its bootstrap); its exit still arrives through onExit. A second call does
  // nothing and succeeds.
  core::Error stop();
  // Writes one request; the next heartbeat is then due one interval later. The outcome of
  // the write is not examined: a plugin that cannot be written to shows up as a missing
  // answer, a heartbeat failure or its exit.
  void sendRequest(const PluginRequest& request);
  // The same with the request already framed (PluginMessageHandler::formatMessage of its
  // compact text), for a caller that framed it to check its size.
  void sendRequest(const PluginRequest& request, const std::string& frame);
  // Sends SIGKILL to the child's process group unless the child's exit has been seen and
  // nothing of its group is left; for a plugin that ignored stop.
  void kill();
  // Ends a bootstrap that has not ended yet as failed, so that a start blocked in it returns
  // at once, and makes a start still to come launch nothing; a bootstrap that already ended
  // is left as it is. The manager's stop needs this: the exit or answer that would end the
  // bootstrap arrives on the I/O threads it is about to stop.
  void abandonBootstrap();
  // Waits up to `limit` until neither the child nor anything of its process group runs: the
  // child's exit was reported, or it is gone or a zombie (the exit report needs a free I/O
  // thread; this does not). True at once when no child was launched.
  bool waitForExit(std::chrono::milliseconds limit);
  // Collects the ended child without the I/O context, for an owner whose context has
  // stopped; true when nothing is left to collect.
  bool reap();
  // The plugin's API version from its bootstrap answer; empty before.
  core::Version version() const;
  // Whether its bootstrap answer said it takes the pause form of output requests.
  bool pausesOutputStreams() const;
  const std::string& clusterName() const;

 private:
  std::vector<std::string> buildProcessArgs() const;
  std::shared_ptr<core::system::IAsioAsyncChildProcess> launchProcess(
      boost::asio::io_context& ioContext, const core::FilePath& exe) const;
  core::Error bootstrap();
  void handleBootstrapResponse(const std::shared_ptr<PluginResponse>& response);
  // With `notifyHeartbeatTimer` the caller must not hold mutex_; without it, it must.
  void sendRequestImpl(const PluginRequest& request, bool notifyHeartbeatTimer);
  void writeRequest(const std::shared_ptr<core::system::IAsioAsyncChildProcess>& child,
                    const PluginRequest& request, const std::string* frame = nullptr);
  bool childGone() const;
  void onStdout(const std::string& chunk);
  // A frame passed over for its size: its requests are answered with the error.
  void onOversizedFrame(const SkippedFrame& frame);
  core::Error sizeError(std::uint64_t size) const;
  void onStderr(const std::string& chunk);
  void parseMessage(std::string&& text);
  // Counts a valid response and hands it on: to the manager, or to the bootstrap.
  void deliverResponse(const std::shared_ptr<PluginResponse>& response, std::size_t size);
  void onExit(int exitCode);
  void handleError(const core::Error& error);
  // Ends a bootstrap that is still waiting as failed and notes an exit of the child; true when
  // the bootstrap had already ended.
  // `beforeWake` runs under the lock when this call is what ends the bootstrap, before `start`
  // can return, so whatever it logs is there when the caller looks.
  bool endBootstrapAsFailed(bool childExited, const std::function<void()>& beforeWake = {});
  void startHeartbeat();
  void onSendHeartbeatTimer();

  std::shared_ptr<core::system::IAsioAsyncChildProcess> childProcess_;
  boost::asio::io_context& ioContext_;
  std::shared_ptr<Cluster> cluster_;
  PluginCallbacks callbacks_;
  PluginMessageHandler messageHandler_;
  bool stopping_ = false;
  LaunchFunction launchFunction_;
  mutable std::mutex mutex_;
  std::chrono::microseconds bootstrapTimeout_;
  std::condition_variable bootstrapCondition_;
  bool bootstrapSucceeded_ = false;
  std::atomic<bool> bootstrapComplete_{false};
  // The child's exit was seen; a bootstrap answer read after it no longer counts.
  bool exited_ = false;
  // The launched child's process id, which is also its process group's; 0 until it runs.
  int pid_ = 0;
  // Set by abandonBootstrap: a start that has not launched the child yet launches nothing.
  bool abandoned_ = false;
  // The owner was told of an error; it replaces the plugin, so later ones are not reported.
  std::atomic<bool> errorReported_{false};
  std::condition_variable exitCondition_;
  std::vector<int> pluginVersion_;
  bool pausesOutputStreams_ = false;
  std::int64_t heartbeatInterval_;
  int heartbeatMissLimit_;
  float jobExpiryHours_;
  std::shared_ptr<PluginHeartbeatTimer> heartbeatTimer_;
  std::string stderrBuffer_;
  // The last job list read from its text: a next one with the same jobs shares its reading.
  std::mutex lastListMutex_;
  std::shared_ptr<const JobListText> lastList_;
  std::shared_ptr<metrics::LauncherMetrics> metrics_;
};

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PLUGIN_HPP
