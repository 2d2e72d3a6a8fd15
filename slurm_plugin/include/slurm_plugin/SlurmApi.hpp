// Runs the Slurm command-line tools for the plugin. Each run starts through the user-context
// commands on the plugin's process supervisor, collects the tool's whole output and hands it
// with an error to the caller's handler once the tool has exited; a run longer than
// slurm-command-timeout-seconds is killed and reported as failed.

#ifndef SLURM_PLUGIN_SLURM_API_HPP
#define SLURM_PLUGIN_SLURM_API_HPP

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <shared_core/Error.hpp>

#include <core/ITimer.hpp>
#include <core/system/Process.hpp>

#include <slurm_plugin/SlurmCommand.hpp>

namespace boost::asio {
class io_context;
}

namespace core::system {
class AsioProcessSupervisor;
}

namespace prometheus {
class Histogram;
}

namespace job_launcher::impls::slurm {

class ICommandUtils;

// The cluster's time zone; its jobs' times are read in it.
class SlurmTimeZone;
using SlurmTimeZonePtr = std::shared_ptr<SlurmTimeZone>;

// The container runtime found on the cluster's nodes; it decides the prefix of container
// environment variables in batch scripts.
enum class ContainerProgram { Unknown = 0, Singularity = 1, Apptainer = 2 };

// Called once per run with the tool's whole standard output and the run's error.
using CommandResultHandler = std::function<void(const std::string& output, core::Error error)>;

// The bucket bounds, in seconds, of the run-time histogram (an infinite bucket follows).
const std::vector<double>& commandLatencyBuckets();

// A run's time as the histogram records it: cut to whole milliseconds, in seconds.
double commandRunSeconds(std::chrono::steady_clock::duration elapsed);

class SlurmApi : public std::enable_shared_from_this<SlurmApi> {
 public:
  // Runs nothing. The I/O context and the supervisor must outlive every run.
  SlurmApi(SlurmTimeZonePtr timeZone, boost::asio::io_context& ioContext,
           core::system::AsioProcessSupervisor& processSupervisor,
           std::shared_ptr<ICommandUtils> commandUtils);
  ~SlurmApi();

  SlurmApi(const SlurmApi&) = delete;
  SlurmApi& operator=(const SlurmApi&) = delete;

  // Starts `command` as `user` ("*": the slurm-service-user) and returns the start's error.
  // After a successful start the handler runs exactly once, on a thread of the supervisor's I/O
  // context, also when this object is gone by then; after a failed start never. The result is
  // an error only when the tool printed nothing on standard output and exited non-zero, or
  // when it ran out of time (then whatever it printed). The environment is completed by the
  // command utilities; `logCommand` logs the launch of the sandbox helper.
  core::Error doExecCmd(const SlurmCommand& command, const std::string& user,
                        const std::string& group, const core::system::Options& environment,
                        const CommandResultHandler& handler, bool logCommand);
  core::Error doExecCmd(const SlurmCommand& command, const std::string& user,
                        const core::system::Options& environment,
                        const CommandResultHandler& handler, bool logCommand);
  core::Error doExecCmd(const SlurmCommand& command, const std::string& user,
                        const CommandResultHandler& handler);

  // One observation per finished run, in seconds; the metrics report reads and resets it.
  const std::shared_ptr<prometheus::Histogram>& commandLatencyHistogram() const {
    return commandLatencyHistogram_;
  }

 private:
  SlurmTimeZonePtr timeZone_;
  boost::asio::io_context& ioContext_;
  core::system::AsioProcessSupervisor& processSupervisor_;
  std::shared_ptr<ICommandUtils> commandUtils_;
  // The job-summary stream's timer, made when the stream starts.
  core::TimerPtr streamTimer_;
  // Written once during initialisation, before any submission reads it.
  ContainerProgram containerProgram_ = ContainerProgram::Unknown;
  std::shared_ptr<prometheus::Histogram> commandLatencyHistogram_;
};

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_API_HPP
