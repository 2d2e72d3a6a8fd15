// Runs the Slurm command-line tools for the plugin. Each run starts through the user-context
// commands on the plugin's process supervisor, collects the tool's whole output and hands it
// with an error to the caller's handler once the tool has exited; a run longer than
// slurm-command-timeout-seconds is killed and reported as failed.

#ifndef SLURM_PLUGIN_SLURM_API_HPP
#define SLURM_PLUGIN_SLURM_API_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <boost/date_time/posix_time/ptime.hpp>

#include <core/ITimer.hpp>
#include <core/system/Process.hpp>

#include <slurm_plugin/BatchCommand.hpp>
#include <slurm_plugin/SlurmCommand.hpp>
#include <slurm_plugin/SlurmJobs.hpp>

namespace boost::asio {
class io_context;
}

namespace core::system {
class AsioProcessSupervisor;
}

namespace prometheus {
class Histogram;
}

namespace job_launcher::impls {
class Job;
using JobPtr = std::shared_ptr<Job>;
}  // namespace job_launcher::impls

namespace job_launcher::impls::slurm {

class ICommandUtils;

// The job's pluginData key holding, as std::uint64_t, how many listings had started when
// Slurm's answer to its submission came: a listing started after that shows the job.
constexpr char kAcceptedAfterListingKey[] = "AcceptedAfterListingKey";

// The cluster's time zone; its jobs' times are read in it.
class SlurmTimeZone;
using SlurmTimeZonePtr = std::shared_ptr<SlurmTimeZone>;

// Called once per run with the tool's whole standard output and the run's error.
using CommandResultHandler = std::function<void(const std::string& output, core::Error error)>;
// The same, with the session a tool run in its own session reported (empty when none), its
// report line no longer in the output.
using SessionResultHandler =
    std::function<void(const std::string& output, core::Error error, const std::string& session)>;

using GetJobHandler = std::function<void(const JobDesc& job, const core::Error& error)>;
using GetJobsHandler = std::function<void(const JobList& jobs, const core::Error& error)>;
using GetNodeHandler =
    std::function<void(const std::vector<std::string>& addresses, const core::Error& error)>;
using GetPartitionsHandler =
    std::function<void(const std::vector<std::string>& partitions,
                       const std::string& defaultPartition, const core::Error& error)>;
using GetMetricsHandler = std::function<void(const SlurmMetric& metric, const core::Error& error)>;
// Called once per submission: Success once the job is queued and updated from Slurm's record.
using SubmitJobHandler = std::function<void(const core::Error& error)>;
// Called once per control operation with its outcome.
using ControlJobHandler = std::function<void(const core::Error& error)>;
// True asks a summary stream to stop; read and written only under the stream's mutex.
using StopStreamFlag = std::shared_ptr<bool>;
// Called once per first-line read with what head printed and its exit status, and, when the
// read was cut off (its deadline, or a first line longer than kMaxFirstLineBytes), why.
using FirstLineHandler =
    std::function<void(const core::system::ProcessResult& result, const core::Error& cutOff)>;

// How long a first-line read may take at most (less when slurm-command-timeout-seconds is less),
// and how much of a first line it keeps: the file is a job's, and its owner decides what it is.
inline constexpr std::uint32_t kFirstLineSeconds = 60;
inline constexpr std::size_t kMaxFirstLineBytes = 16 * 1024 * 1024;

// One run of a tool or program (SlurmApi.cpp).
struct CommandRun;

// The bucket bounds, in seconds, of the run-time histogram (an infinite bucket follows).
const std::vector<double>& commandLatencyBuckets();

// A run's time as the histogram records it: cut to whole milliseconds, in seconds.
double commandRunSeconds(std::chrono::steady_clock::duration elapsed);

// The Slurm releases the plugin supports, newest first.
std::vector<std::string> getSupportedSlurmVersions();

// "Supported versions: a, b. " and the warning that another version may misbehave; "" for an
// empty list.
std::string supportedVersionsMessage(const std::vector<std::string>& versions);

// True when `version` (what `scontrol --version` printed) holds "slurm", anything, a blank
// and one of `versions`, whose dots match any character.
bool isSupportedVersion(const std::string& version, const std::vector<std::string>& versions);

// The job id sbatch printed: the first line made of decimal digits only. False when none.
bool parseSbatchJobId(const std::string& output, std::string* jobId);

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
  // when it ran out of time (then whatever it printed); with `nonZeroExitFails`, whenever it
  // exited non-zero. The environment is completed by the
  // command utilities; `logCommand` logs the launch of the sandbox helper.
  core::Error doExecCmd(const SlurmCommand& command, const std::string& user,
                        const std::string& group, const core::system::Options& environment,
                        const CommandResultHandler& handler, bool logCommand,
                        bool nonZeroExitFails = false);
  core::Error doExecCmd(const SlurmCommand& command, const std::string& user,
                        const core::system::Options& environment,
                        const CommandResultHandler& handler, bool logCommand);
  core::Error doExecCmd(const SlurmCommand& command, const std::string& user,
                        const CommandResultHandler& handler);

  // Reads the first line of `file` as `user` with the system's head, through the same runner as
  // the tools but not counted among their times. Start error and handler as for doExecCmd.
  core::Error readFirstLine(const std::string& file, const std::string& user,
                            const FirstLineHandler& handler);

  // Reads one job's record as `user`, expecting `owner` (the job's owner as a trusted source
  // tells it; empty: `user`, and for "*" any owner). After a successful start the handler
  // runs once: the record, or code 2 "Job <id> could not be found." for a job the launcher
  // did not submit, code 2 for another owner's job (with its record), code 9 for an answer
  // that does not read as this one job (several lines, another job's id, a field the plugin
  // reads named twice, or one missing: logged at WARNING once per job id, which every reader
  // then skips), or the run's error.
  core::Error getJob(const std::string& jobId, const std::string& user,
                     const GetJobHandler& handler, const std::string& owner = std::string());

  // Lists job summaries of `user`'s jobs ("*": everyone's), of the jobs in `jobIds` when not
  // empty. The handler gets the launcher jobs read and the run's error.
  core::Error getJobSummary(const std::string& jobIds, const std::string& user,
                            const GetJobsHandler& handler, bool logCommand);

  // Lists `user`'s job summaries now and, until `stop` is set, again slurm-update-interval
  // seconds after each listing has reached the handler, one listing at a time. A listing
  // that cannot start is logged and tried again after the interval; its error is returned.
  // After each successful listing of every user's jobs, the ignored and untrusted job sets
  // keep only the ids that listing showed: an id Slurm no longer knows may come back as a
  // launcher job.
  // One stream per SlurmApi: a new one's wait ends an older one's.
  core::Error streamJobs(const std::string& user, const GetJobsHandler& handler,
                         const StopStreamFlag& stop, const std::shared_ptr<std::mutex>& mutex);
  // How many listings the stream has started: in its handler, the number of the listing handed
  // to it. 0 before the first.
  std::uint64_t listingsStarted() const;

  // Submissions are numbered as they begin; one ends when its handler is called (or could no
  // longer be). A job a listing shows while a submission is under way may be that submission's
  // before its answer is in.
  // The number of the latest submission begun, 0 before the first.
  std::uint64_t submissionsBegun() const;
  // Whether every submission numbered up to `through` has ended.
  bool submissionsEndedThrough(std::uint64_t through) const;

  // Reads every job's full record as `user` between two summary listings; the launcher jobs
  // that both listings show as the same user's, and whose record they confirm
  // (parseSlurmJobs), are added to `jobs`. Blocks.
  core::Error getJobsSync(const std::string& user, JobList* jobs);

  // The address of the node the job runs on (its host): one address, or code 3 when Slurm
  // names no node or several.
  core::Error getNodes(const JobPtr& job, const GetNodeHandler& handler);

  // The partitions `user` may see, the default one first and named without its "*" mark.
  core::Error getPartitions(const std::string& user, const GetPartitionsHandler& handler);

  // The averages of the job's batch step.
  core::Error getMetrics(const std::string& jobId, const std::string& user,
                         const GetMetricsHandler& handler);

  // Submits the job with sbatch as `user` (the job's own user unless the caller submits for
  // it), in the job's group and environment, after creating the user's output directory.
  // An error return means nothing was submitted and the handler never runs. Otherwise the
  // handler runs once: Success with the job's id, status "Pending", times and default output
  // files set, or the error. Nothing more is asked of Slurm: the job's owner, which sbatch's
  // answer cannot tell, comes with the next listing (SlurmJobWatcher). sbatch runs in a
  // session of its own: when it fails or times out, the one job of the
  // job's user that the listing shows submitted from that session (named as this one, no
  // earlier than this submission's second) is taken as the job; none or several, and the
  // answer is sbatch's error.
  core::Error submitJob(const JobPtr& job, const std::string& user,
                        const SubmitJobHandler& handler);

  // Logs (WARNING) when `scontrol --version` names no supported release or fails. Blocks.
  void checkVersion();

  // Runs `<exe> --version` on a node through srun as the slurm-service-user, once a runtime
  // is known never again, and remembers whether it is Apptainer or Singularity. Failures
  // are DEBUG entries only. Blocks (srun waits up to 30 s for resources).
  void detectContainerProgram(const std::string& exe);
  ContainerProgram containerProgram() const { return containerProgram_; }

  // The control operations. The handler runs once: at once with the start error, or with
  // the tool's outcome, where any non-zero exit is an error. Suspend and resume run as the
  // slurm-service-user; cancel (pending jobs only), stop (running jobs only) and kill run
  // scancel as `user`.
  void suspendJob(const std::string& jobId, const ControlJobHandler& handler);
  void resumeJob(const std::string& jobId, const ControlJobHandler& handler);
  void cancelJob(const std::string& jobId, const std::string& user,
                 const ControlJobHandler& handler);
  void stopJob(const std::string& jobId, const std::string& user, const ControlJobHandler& handler);
  void killJob(const std::string& jobId, const std::string& user, const ControlJobHandler& handler);
  // scancel of the job in `state` (any state when empty) as `user`.
  void doCancelJob(const std::string& jobId, const std::string& user,
                   const ControlJobHandler& handler, const std::string& state);

  // Deletes `path` with `rm -f` as `user`; whether it exists is asked as `user` too, since
  // the plugin itself may not see into the user's directories. Success when it is empty or
  // absent; a system error with rm's exit status, or 13 when the file survives. Blocks.
  core::Error removeOutputFile(const core::FilePath& path, const std::string& user);

  // Deletes the job's output files that Slurm named by default (not ones the user chose);
  // stops at the first failure. Blocks.
  core::Error removeJob(const JobPtr& job);

  // One observation per finished run, in seconds; the metrics report reads and resets it.
  const std::shared_ptr<prometheus::Histogram>& commandLatencyHistogram() const {
    return commandLatencyHistogram_;
  }

  // The runs finished since the previous sample (since construction for the first): the count
  // of each bucket on its own (the infinite one last) and the sum of their times in seconds.
  // The histogram itself keeps counting, so no observation falls between two samples.
  struct LatencySample {
    std::vector<double> bucketCounts;
    double sum = 0;
  };
  LatencySample takeLatencySample();

  // The context every run's deadline, the stream's timer and the resource streams use.
  boost::asio::io_context& ioContext() const { return ioContext_; }

 private:
  using SummaryHandler = std::function<void(const JobList& jobs, const core::Error& error,
                                            const std::set<std::string>& jobIds)>;
  core::Error startSummary(const std::string& jobIds, const std::string& user,
                           const SummaryHandler& handler, bool logCommand);
  core::Error startCommand(const SlurmCommand& command, const std::string& user,
                           const std::string& group, const core::system::Options& environment,
                           const SessionResultHandler& handler, bool logCommand,
                           bool nonZeroExitFails);
  // Starts one run, killed after `timeoutSeconds` (0: never) or once its standard output is
  // longer than `maxOutput` (0: no bound); its time goes to `histogram` when there is one.
  core::Error startRun(const SlurmCommand& command, const std::string& user,
                       const std::string& group, const core::system::Options& environment,
                       const std::function<void(CommandRun&, int, core::Error)>& onRunExit,
                       bool logCommand, std::uint32_t timeoutSeconds, std::size_t maxOutput,
                       const std::shared_ptr<prometheus::Histogram>& histogram);
  // The summary listing of `user`'s jobs, synchronously (blocking).
  core::Error listJobsSync(const std::string& user, JobList* jobs);
  // Runs a tool synchronously (blocking) and records its time.
  core::Error runToolSync(const SlurmCommand& command, const std::string& user,
                          core::system::ProcessResult* result);
  void findSubmittedJob(const JobPtr& job, const std::string& user,
                        const std::string& outputDirectory, const std::string& session,
                        const std::shared_ptr<std::string>& expectedName,
                        const boost::posix_time::ptime& start, const core::Error& sbatchError,
                        const SubmitJobHandler& handler);
  // Status, times and the default output files' names (in `outputDirectory`) of a job Slurm
  // has just queued.
  // Stamps the job with the number of listings started so far (kAcceptedAfterListingKey).
  void acceptSubmittedJob(const JobPtr& job, const std::string& outputDirectory) const;
  // A submission under way: numbered when made, ended by end() or, failing that, when it
  // goes.
  class SubmissionUnderWay;
  void runControlCommand(const SlurmCommand& command, const std::string& user,
                         const std::string& jobId, const ControlJobHandler& handler,
                         const std::string& message, const std::string& outputProperty);
  // Whether `path` exists as `user` sees it (`test -e`): an error unless test says yes or no.
  core::Error outputFileExists(const core::FilePath& path, const std::string& user, bool* exists);
  void armStreamTimer(const std::string& user, const GetJobsHandler& handler,
                      const StopStreamFlag& stop, const std::shared_ptr<std::mutex>& mutex);

  SlurmTimeZonePtr timeZone_;
  boost::asio::io_context& ioContext_;
  core::system::AsioProcessSupervisor& processSupervisor_;
  std::shared_ptr<ICommandUtils> commandUtils_;
  // The job-summary stream's timer, made when the stream starts.
  core::TimerPtr streamTimer_;
  // Listings the stream has started.
  std::atomic<std::uint64_t> listingsStarted_{0};
  // The submissions begun and those of them not ended yet.
  mutable std::mutex submissionsMutex_;
  std::uint64_t submissionsBegun_ = 0;
  std::set<std::uint64_t> submissionsUnderWay_;
  // Written once during initialisation, before any submission reads it.
  ContainerProgram containerProgram_ = ContainerProgram::Unknown;
  std::shared_ptr<prometheus::Histogram> commandLatencyHistogram_;
  // What the previous sample had counted, per bucket, and its sum.
  std::mutex latencySampleMutex_;
  std::vector<std::uint64_t> sampledCounts_;
  double sampledSum_ = 0;
};

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_API_HPP
