#include <slurm_plugin/SlurmApi.hpp>

#include <csignal>
#include <mutex>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <prometheus/histogram.h>

#include <shared_core/Logger.hpp>

#include <core/Timer.hpp>
#include <core/system/AsioAsyncChildProcess.hpp>

#include <plugin_sdk/ProcessSpawning.hpp>

#include <slurm_plugin/ICommandUtils.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmError.hpp>

namespace job_launcher::impls::slurm {

namespace {

// What one run keeps between its start and the tool's exit. The process callbacks own it, so
// it lives exactly as long as the run and holds nothing of the SlurmApi but a weak reference
// to the histogram.
struct CommandRun {
  CommandRun(const SlurmCommand& command, const CommandResultHandler& handler,
             const std::shared_ptr<prometheus::Histogram>& histogram)
      : start(std::chrono::steady_clock::now()),
        histogram(histogram),
        command(command),
        handler(handler) {}

  const std::chrono::steady_clock::time_point start;
  const std::weak_ptr<prometheus::Histogram> histogram;
  // Each written only by its own stream's callback; read by the exit, which comes after both.
  std::string output;
  std::string errorOutput;
  const SlurmCommand command;
  const CommandResultHandler handler;

  // The deadline, armed once the child is known, and what it did.
  std::mutex mutex;
  bool exited = false;
  bool timedOut = false;
  std::weak_ptr<core::system::AsioAsyncChildProcess> child;
  std::shared_ptr<core::Timer> deadline;
};

void onDeadline(const std::weak_ptr<CommandRun>& weakRun, const boost::system::error_code& ec) {
  if (ec)
    return;
  const std::shared_ptr<CommandRun> run = weakRun.lock();
  if (!run)
    return;
  std::shared_ptr<core::system::AsioAsyncChildProcess> child;
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    if (run->exited)
      return;
    run->timedOut = true;
    child = run->child.lock();
  }
  if (!child || child->exited())
    return;
  // The sandbox helper leads the process group of the tool and everything it started; the
  // helper may have switched to another user, so the kill takes root back.
  if (core::Error error = process_spawning::killProcess(child->getPid(), SIGKILL, false))
    core::log::logError(error, ERROR_LOCATION);
}

void onExit(const std::shared_ptr<CommandRun>& run, std::uint32_t timeoutSeconds, int exitCode) {
  bool timedOut = false;
  std::shared_ptr<core::Timer> deadline;
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    run->exited = true;
    timedOut = run->timedOut;
    deadline = run->deadline;
  }
  if (deadline)
    deadline->cancel();

  if (const std::shared_ptr<prometheus::Histogram> histogram = run->histogram.lock())
    histogram->Observe(commandRunSeconds(std::chrono::steady_clock::now() - run->start));

  if (!run->errorOutput.empty()) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"command", describeSlurmCommand(run->command)},
                                                   {"exitCode", exitCode},
                                                   {"stdErr", run->errorOutput}};
      return std::string("Slurm command returned error");
    });
  }

  core::Error error;
  if (timedOut) {
    const boost::system::error_code failed = slurmErrorCode(SlurmErrorCode::CommandFailed);
    error = core::Error(
        failed, failed.message() + ": timed out after " + std::to_string(timeoutSeconds) + " s",
        ERROR_LOCATION);
  } else if (run->output.empty() && exitCode != 0) {
    error = slurmCommandError(run->errorOutput, exitCode, ERROR_LOCATION);
  }
  run->handler(run->output, error);
}

}  // namespace

const std::vector<double>& commandLatencyBuckets() {
  static const std::vector<double> buckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5, 10, 30};
  return buckets;
}

double commandRunSeconds(std::chrono::steady_clock::duration elapsed) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) /
         1000.0;
}

SlurmApi::SlurmApi(SlurmTimeZonePtr timeZone, boost::asio::io_context& ioContext,
                   core::system::AsioProcessSupervisor& processSupervisor,
                   std::shared_ptr<ICommandUtils> commandUtils)
    : timeZone_(std::move(timeZone)),
      ioContext_(ioContext),
      processSupervisor_(processSupervisor),
      commandUtils_(std::move(commandUtils)),
      commandLatencyHistogram_(std::make_shared<prometheus::Histogram>(commandLatencyBuckets())) {}

SlurmApi::~SlurmApi() = default;

core::Error SlurmApi::doExecCmd(const SlurmCommand& command, const std::string& user,
                                const std::string& group, const core::system::Options& environment,
                                const CommandResultHandler& handler, bool logCommand) {
  const auto run = std::make_shared<CommandRun>(command, handler, commandLatencyHistogram_);
  const std::uint32_t timeoutSeconds = Options::getInstance().slurmCommandTimeoutSeconds();

  core::system::ProcessCallbacks callbacks;
  callbacks.onStdout = [run](core::system::ProcessOperations&, const std::string& chunk) {
    run->output += chunk;
  };
  callbacks.onStderr = [run](core::system::ProcessOperations&, const std::string& chunk) {
    run->errorOutput += chunk;
  };
  callbacks.onExit = [run, timeoutSeconds](int exitCode) { onExit(run, timeoutSeconds, exitCode); };

  std::shared_ptr<core::system::AsioAsyncChildProcess> child;
  core::Error error = commandUtils_->runUserCommand(processSupervisor_, command, user, group,
                                                    environment, callbacks, &child, logCommand);
  if (error || timeoutSeconds == 0)
    return error;

  std::lock_guard<std::mutex> lock(run->mutex);
  if (run->exited)
    return core::Success();
  run->child = child;
  run->deadline = std::make_shared<core::Timer>(ioContext_);
  run->deadline->expiresFromNow(boost::posix_time::seconds(timeoutSeconds));
  const std::weak_ptr<CommandRun> weakRun = run;
  run->deadline->asyncWait(
      [weakRun](const boost::system::error_code& ec) { onDeadline(weakRun, ec); });
  return core::Success();
}

core::Error SlurmApi::doExecCmd(const SlurmCommand& command, const std::string& user,
                                const core::system::Options& environment,
                                const CommandResultHandler& handler, bool logCommand) {
  return doExecCmd(command, user, std::string(), environment, handler, logCommand);
}

core::Error SlurmApi::doExecCmd(const SlurmCommand& command, const std::string& user,
                                const CommandResultHandler& handler) {
  return doExecCmd(command, user, std::string(), core::system::Options(), handler, true);
}

}  // namespace job_launcher::impls::slurm
