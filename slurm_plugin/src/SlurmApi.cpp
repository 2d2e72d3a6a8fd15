/*
 * Runs the Slurm command-line tools and turns their output into jobs, nodes, partitions and
 * metrics. An asynchronous query builds a SlurmCommand and passes through doExecCmd, startCommand
 * and startRun, which launches the process; a shared CommandRun then gathers its output until
 * onExit hands the result back through the wrapped handlers. The process callbacks and the
 * deadline timer meet in that CommandRun, whose mutex guards its flags and timer. The synchronous
 * queries block in runToolSync instead and feed the same latency histogram. streamJobs repeats the
 * summary listing on a timer until the caller's stop flag is set.
 */
#include <slurm_plugin/SlurmApi.hpp>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <prometheus/histogram.h>

#include <shared_core/Logger.hpp>

#include <core/Timer.hpp>
#include <core/system/AsioAsyncChildProcess.hpp>

#include <plugin_sdk/Job.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>

#include <slurm_plugin/ICommandUtils.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmError.hpp>

#include "SlurmText.hpp"

namespace job_launcher::impls::slurm {

namespace {

// The session a tool run in its own session reported on its first line, which leaves the
// output; empty when the output does not start with a report.
std::string takeSessionReport(std::string* output) {
  const std::string& prefix = sessionReportPrefix();
  if (output->compare(0, prefix.size(), prefix) != 0)
    return std::string();
  const std::size_t end = output->find('\n', prefix.size());
  // A report needs at least one digit, and nothing but digits, between the prefix and the newline.
  // The prefix has 16 characters, so for "vexmoor-session 4711\nok" end is 20, the session is
  // "4711" and "ok" stays as output; "vexmoor-session 47x\n" is left untouched.
  if (end == std::string::npos || end == prefix.size() ||
      output->find_first_not_of("0123456789", prefix.size()) != end)
    return std::string();
  std::string session = output->substr(prefix.size(), end - prefix.size());
  // end + 1 removes the newline as well, so the output then begins with the tool's own first line.
  output->erase(0, end + 1);
  return session;
}

// The fixed-width listing of `user`'s jobs ("*": everyone's), of `jobIds` alone when not empty.
SlurmCommand summaryCommand(const std::string& jobIds, const std::string& user) {
  // A copy of the shared command, so the arguments added here do not leak into later listings.
  SlurmCommand command = SlurmCommand::squeueCommand();
  command.arguments().push_back(longSummaryFormat());
  if (!jobIds.empty())
    command.arguments().push_back(keyValueArgument(slurmArgJobs(), jobIds));
  // Without --user, squeue lists the jobs of all users, which is what "*" asks for.
  if (user != "*")
    command.arguments().push_back(keyValueArgument(slurmArgUser(), user));
  return command;
}

}  // namespace

// What one run keeps between its start and the tool's exit. The process callbacks own it, so
// it lives exactly as long as the run and holds nothing of the SlurmApi but a weak reference
// to the histogram (none for a run that is not the cluster's).
struct CommandRun {
  // Called once the tool has exited, with its exit status and, when the run was cut off (its
  // deadline, or more output than it may print), why.
  using ExitHandler = std::function<void(CommandRun& run, int exitCode, core::Error cutOff)>;

  CommandRun(const SlurmCommand& command, ExitHandler handler,
             const std::shared_ptr<prometheus::Histogram>& histogram, std::size_t maxOutput)
      : start(std::chrono::steady_clock::now()),
        histogram(histogram),
        command(command),
        handler(std::move(handler)),
        maxOutput(maxOutput) {}

  // Taken before the process is launched, so the observed latency includes its start-up. A steady
  // clock keeps it independent of changes to the system time.
  const std::chrono::steady_clock::time_point start;
  const std::weak_ptr<prometheus::Histogram> histogram;
  // Each written only by its own stream's callback; read by the exit, which comes after both.
  std::string output;
  std::string errorOutput;
  // A copy, since the caller's command may be gone when the tool exits, while killRun and onExit
  // still read it.
  const SlurmCommand command;
  const ExitHandler handler;
  // The most standard output kept; 0: no bound.
  const std::size_t maxOutput;

  // The deadline, armed once the child is known, and what it did.
  std::mutex mutex;
  // Set first by onExit. After that neither the deadline nor a late chunk may start a kill,
  // because the process id may already belong to another process.
  bool exited = false;
  // This flag and the next record why a kill was sent, so that onExit can report the cut-off
  // rather than the bare exit status of a killed tool.
  bool timedOut = false;
  bool overflowed = false;
  // Weak, because the child's callbacks own the run: a strong pointer back to the child could
  // close a cycle that keeps both alive.
  std::weak_ptr<core::system::AsioAsyncChildProcess> child;
  std::shared_ptr<core::Timer> deadline;
};

namespace {

// The sandbox helper leads the process group of the tool and everything it started (a tool in
// its own session left that group: then every process below the helper); the helper may have
// switched to another user, so the kill takes root back.
void killRun(const CommandRun& run, pid_t pid) {
  // A failed kill is logged and nothing more; the run still ends through onExit whenever the tool
  // exits.
  if (core::Error error = process_spawning::killProcess(pid, SIGKILL, run.command.ownSession()))
    core::log::logError(error, ERROR_LOCATION);
}

// Cuts off a run that has passed its deadline. It marks the run and kills its processes, but
// leaves calling the handler to onExit, which turns timedOut into an error. A set ec means that
// the wait was cancelled, as onExit does for a run that ended in time.
void onDeadline(const std::weak_ptr<CommandRun>& weakRun, const boost::system::error_code& ec) {
  if (ec)
    return;
  const std::shared_ptr<CommandRun> run = weakRun.lock();
  if (!run)
    return;
  std::shared_ptr<core::system::AsioAsyncChildProcess> child;
  {
    // Testing exited and setting timedOut under one lock settles the race with onExit: whichever
    // takes the mutex first decides whether the run counts as timed out.
    std::lock_guard<std::mutex> lock(run->mutex);
    if (run->exited)
      return;
    run->timedOut = true;
    child = run->child.lock();
  }
  // The kill is sent outside the lock, so that it does not hold up onExit, which needs the same
  // mutex. The child is asked as well, since it may have exited before onExit was called.
  if (!child || child->exited())
    return;
  killRun(*run, child->getPid());
}

// Keeps a chunk of standard output, or kills the run at the first chunk that would exceed
// maxOutput. That chunk is dropped whole: with a bound of 100 bytes and 80 kept, a chunk of 20 is
// appended, while one of 30 ends the run.
void onOutput(CommandRun& run, core::system::ProcessOperations& operations,
              const std::string& chunk) {
  if (run.maxOutput == 0 || run.output.size() + chunk.size() <= run.maxOutput) {
    run.output += chunk;
    return;
  }
  {
    // Chunks can still arrive after the kill, and overflowed makes sure that it is sent once.
    std::lock_guard<std::mutex> lock(run.mutex);
    if (run.overflowed || run.exited)
      return;
    run.overflowed = true;
  }
  killRun(run, operations.getPid());
}

// Ends a run: closes it to further kills, stops the deadline, records the latency, logs the error
// output and calls the handler last, without holding the mutex.
void onExit(const std::shared_ptr<CommandRun>& run, std::uint32_t timeoutSeconds, int exitCode) {
  bool timedOut = false;
  bool overflowed = false;
  std::shared_ptr<core::Timer> deadline;
  {
    // Once exited is set, startRun arms no deadline and neither flag is set any more, so the
    // copies taken here remain final after the lock is released.
    std::lock_guard<std::mutex> lock(run->mutex);
    run->exited = true;
    timedOut = run->timedOut;
    overflowed = run->overflowed;
    deadline = run->deadline;
  }
  // Empty when the run has no deadline, or when the tool exited before startRun could arm one.
  if (deadline)
    deadline->cancel();

  // Empty when the SlurmApi is gone, or when the run was started without a histogram, as in
  // readFirstLine.
  if (const std::shared_ptr<prometheus::Histogram> histogram = run->histogram.lock())
    histogram->Observe(commandRunSeconds(std::chrono::steady_clock::now() - run->start));

  // Logged whatever the exit code, because a tool can write warnings to standard error and still
  // succeed.
  if (!run->errorOutput.empty()) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"command", describeSlurmCommand(run->command)},
                                                   {"exitCode", exitCode},
                                                   {"stdErr", run->errorOutput}};
      return std::string("Slurm command returned error");
    });
  }

  // Stays empty for a run that ended by itself; the handler then judges the exit code. If both
  // flags are set, the timeout is the one reported.
  core::Error cutOff;
  const boost::system::error_code failed = slurmErrorCode(SlurmErrorCode::CommandFailed);
  if (timedOut) {
    cutOff = core::Error(
        failed, failed.message() + ": timed out after " + std::to_string(timeoutSeconds) + " s",
        ERROR_LOCATION);
  } else if (overflowed) {
    cutOff = core::Error(
        failed,
        failed.message() + ": printed more than " + std::to_string(run->maxOutput) + " bytes",
        ERROR_LOCATION);
  }
  // The handler may move the texts out of the run, so nothing may read them after this call.
  run->handler(*run, exitCode, std::move(cutOff));
}

}  // namespace

// Upper bounds in seconds, in the ascending order a prometheus histogram requires. A run of 0.3 s
// counts in the 0.5 bucket, and one of 40 s in the unbounded bucket that the library adds.
const std::vector<double>& commandLatencyBuckets() {
  static const std::vector<double> buckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5, 10, 30};
  return buckets;
}

// Converts to seconds by way of whole milliseconds, dropping the remainder: 1,234,567 microseconds
// become 1234 ms and then 1.234 s.
double commandRunSeconds(std::chrono::steady_clock::duration elapsed) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) /
         1000.0;
}

// The histogram is shared so that runs can refer to it weakly and may outlast the SlurmApi.
SlurmApi::SlurmApi(SlurmTimeZonePtr timeZone, boost::asio::io_context& ioContext,
                   core::system::AsioProcessSupervisor& processSupervisor,
                   std::shared_ptr<ICommandUtils> commandUtils)
    : timeZone_(std::move(timeZone)),
      ioContext_(ioContext),
      processSupervisor_(processSupervisor),
      commandUtils_(std::move(commandUtils)),
      commandLatencyHistogram_(std::make_shared<prometheus::Histogram>(commandLatencyBuckets())) {}

SlurmApi::~SlurmApi() = default;

// Returns what was observed since the previous call. The histogram itself holds running totals, so
// the totals of the last sample are kept in sampledCounts_ and sampledSum_ and subtracted from the
// new ones.
SlurmApi::LatencySample SlurmApi::takeLatencySample() {
  // Collected under the lock: two reports at once must each see a count no lower than the
  // one the other recorded.
  std::lock_guard<std::mutex> lock(latencySampleMutex_);
  const prometheus::ClientMetric metric = commandLatencyHistogram_->Collect();
  LatencySample sample;
  std::vector<std::uint64_t> counts;
  std::uint64_t below = 0;
  // The library reports cumulative counts, in which a bucket includes all lower ones. Subtracting
  // the preceding count gives the bucket's own: 2, 5, 5 becomes 2, 3, 0.
  for (const prometheus::ClientMetric::Bucket& bucket : metric.histogram.bucket) {
    counts.push_back(bucket.cumulative_count - below);
    below = bucket.cumulative_count;
  }
  // Fills an empty previous sample with zeros, so that the sample taken against it covers all runs
  // so far.
  sampledCounts_.resize(counts.size(), 0);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // With 2, 3, 0 now and 1, 3, 0 last time, the sample is 1, 0, 0. The unsigned difference
    // cannot wrap, as a bucket's count does not go down.
    sample.bucketCounts.push_back(static_cast<double>(counts[i] - sampledCounts_[i]));
  }
  sample.sum = metric.histogram.sample_sum - sampledSum_;
  sampledCounts_ = std::move(counts);
  sampledSum_ = metric.histogram.sample_sum;
  return sample;
}

core::Error SlurmApi::doExecCmd(const SlurmCommand& command, const std::string& user,
                                const std::string& group, const core::system::Options& environment,
                                const CommandResultHandler& handler, bool logCommand,
                                bool nonZeroExitFails) {
  return startCommand(
      command, user, group, environment,
      [handler](const std::string& output, core::Error error, const std::string&) {
        handler(output, std::move(error));
      },
      logCommand, nonZeroExitFails);
}

// Starts a run that is measured, has the configured deadline and no bound on its output. The
// returned error concerns the start; how the run ended reaches the handler.
core::Error SlurmApi::startCommand(const SlurmCommand& command, const std::string& user,
                                   const std::string& group,
                                   const core::system::Options& environment,
                                   const SessionResultHandler& handler, bool logCommand,
                                   bool nonZeroExitFails) {
  // A cut-off error is passed on as it is. Otherwise exit code 1 with no output is a failure,
  // while exit code 1 with some output counts as success unless nonZeroExitFails is set.
  const auto onToolExit = [handler, nonZeroExitFails](CommandRun& run, int exitCode,
                                                      core::Error error) {
    // The report must leave the output before the emptiness check below: a failed tool that
    // printed nothing would otherwise seem to have produced output.
    const std::string session =
        run.command.ownSession() ? takeSessionReport(&run.output) : std::string();
    // Control commands' output says nothing about success: any non-zero exit is a failure,
    // whatever they printed.
    if (!error && exitCode != 0 && (run.output.empty() || nonZeroExitFails))
      error = slurmCommandError(run.errorOutput, exitCode, ERROR_LOCATION);
    handler(run.output, std::move(error), session);
  };
  return startRun(command, user, group, environment, onToolExit, logCommand,
                  Options::getInstance().slurmCommandTimeoutSeconds(), 0, commandLatencyHistogram_);
}

// Launches the process and arms its deadline. Zero for timeoutSeconds means no deadline, zero for
// maxOutput no bound, and a null histogram leaves the run unmeasured.
core::Error SlurmApi::startRun(const SlurmCommand& command, const std::string& user,
                               const std::string& group, const core::system::Options& environment,
                               const std::function<void(CommandRun&, int, core::Error)>& onRunExit,
                               bool logCommand, std::uint32_t timeoutSeconds, std::size_t maxOutput,
                               const std::shared_ptr<prometheus::Histogram>& histogram) {
  const auto run = std::make_shared<CommandRun>(command, onRunExit, histogram, maxOutput);

  core::system::ProcessCallbacks callbacks;
  callbacks.onStdout = [run](core::system::ProcessOperations& operations,
                             const std::string& chunk) { onOutput(*run, operations, chunk); };
  callbacks.onStderr = [run](core::system::ProcessOperations&, const std::string& chunk) {
    run->errorOutput += chunk;
  };
  callbacks.onExit = [run, timeoutSeconds](int exitCode) { onExit(run, timeoutSeconds, exitCode); };

  std::shared_ptr<core::system::AsioAsyncChildProcess> child;
  core::Error error = commandUtils_->runUserCommand(processSupervisor_, command, user, group,
                                                    environment, callbacks, &child, logCommand);
  if (error || timeoutSeconds == 0)
    return error;

  // The child becomes known when runUserCommand returns, and the tool may have exited by then.
  // Under the lock, either onExit has already set exited and no timer is armed, or onExit waits
  // and then finds a complete timer to cancel.
  std::lock_guard<std::mutex> lock(run->mutex);
  if (run->exited)
    return core::Success();
  run->child = child;
  run->deadline = std::make_shared<core::Timer>(ioContext_);
  run->deadline->expiresFromNow(boost::posix_time::seconds(timeoutSeconds));
  // The run owns the timer, so a strong pointer in the timer's callback would keep both alive
  // until the deadline.
  const std::weak_ptr<CommandRun> weakRun = run;
  run->deadline->asyncWait(
      [weakRun](const boost::system::error_code& ec) { onDeadline(weakRun, ec); });
  return core::Success();
}

// Reads the first line of a file by running head as the user. The handler gets the raw texts and
// the exit code: an unreadable file shows as a non-zero exitCode, not as an error, so the handler
// has to check both.
core::Error SlurmApi::readFirstLine(const std::string& file, const std::string& user,
                                    const FirstLineHandler& handler) {
  SlurmCommand command = SlurmCommand::headCommand();
  command.arguments().push_back(file);
  const std::uint32_t limit = Options::getInstance().slurmCommandTimeoutSeconds();
  // The smaller of the configured limit and kFirstLineSeconds, where 0 means that no limit is
  // configured. The setting can shorten this deadline but not lengthen it.
  const std::uint32_t timeoutSeconds =
      limit != 0 && limit < kFirstLineSeconds ? limit : kFirstLineSeconds;
  const auto onHeadExit = [handler](CommandRun& run, int exitCode, const core::Error& cutOff) {
    core::system::ProcessResult result;
    result.stdoutText = std::move(run.output);
    result.stderrText = std::move(run.errorOutput);
    result.exitCode = exitCode;
    handler(result, cutOff);
  };
  // head counts lines, not bytes, so kMaxFirstLineBytes is what stops a first line that goes on
  // without a newline.
  return startRun(command, user, std::string(), core::system::Options(), onHeadExit,
                  Options::getInstance().verboseDebugLogs(), timeoutSeconds, kMaxFirstLineBytes,
                  nullptr);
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

// Asks scontrol for one job and reports success only if the record passes each check in turn: a
// single line, not marked untrusted earlier, readable, with the requested id and the expected
// owner. A failed check ends the callback after one call of the handler.
core::Error SlurmApi::getJob(const std::string& jobId, const std::string& user,
                             const GetJobHandler& handler, const std::string& owner) {
  SlurmCommand command = SlurmCommand::scontrolCommand();
  command.arguments().push_back(slurmArgShow());
  command.arguments().push_back(keyValueArgument(slurmArgJob(), jobId));
  // An explicit owner wins; otherwise the querying user is expected to own the job. For user "ann"
  // without an owner this gives "ann"; for "*" without an owner it stays empty and the owner check
  // is skipped.
  const std::string expectedOwner = !owner.empty() || user == "*" ? owner : user;
  const auto onResult = [jobId, expectedOwner, handler](const std::string& output,
                                                        core::Error error) {
    if (error)
      return handler(JobDesc(), error);
    // For blank output find_last_not_of returns npos, and npos + 1 wraps to 0, which leaves an
    // empty record.
    const std::string record = output.substr(0, output.find_last_not_of(" \n\t") + 1);
    // No record at all is a job Slurm does not show, not a malformed record.
    if (record.empty()) {
      return handler(JobDesc(),
                     slurmError(SlurmErrorCode::JobNotFound,
                                "Job " + jobId + " could not be found.", ERROR_LOCATION));
    }
    // Whatever does not read as the one job asked for was shaped by the job's own texts: the
    // job is skipped from now on, and said so once.
    const auto untrusted = [&](const std::string& why) {
      if (untrustedJobIds().add(jobId)) {
        core::log::logWarningMessage(
            "Skipping job " + jobId + " of " +
                (expectedOwner.empty() ? std::string("an unknown user") : expectedOwner) +
                ": its Slurm record cannot be trusted (" + why + ")",
            ERROR_LOCATION);
      }
      handler(JobDesc(), slurmError(SlurmErrorCode::UntrustedRecord, why, ERROR_LOCATION));
    };
    // With --oneliner a job takes one line, so a line break that survives the trimming means more
    // than one record, or a break inside the job's own text.
    if (record.find_first_of("\r\n") != std::string::npos) {
      core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
        properties = core::log::LogMessageProperties{{"jobId", jobId}};
        return std::string("Error retrieving job - multiple jobs found");
      });
      return untrusted("it spans several lines");
    }
    // A marked job is refused even if its present record would pass, for as long as its id stays
    // in the set that streamJobs prunes.
    if (untrustedJobIds().contains(jobId))
      return untrusted("an earlier record of it could not be trusted");
    JobDesc job;
    if (core::Error parseError = parseSlurmJob(record, &job)) {
      // The category is compared along with the code, since another category may use the same
      // number. Just the UntrustedRecord message is passed on; other parse errors get the general
      // reason.
      const bool shaped =
          parseError.getCode() == static_cast<int>(SlurmErrorCode::UntrustedRecord) &&
          parseError.getName() == slurmErrorCategory().name();
      return untrusted(shaped ? parseError.getMessage()
                              : std::string("it lacks a field the plugin reads"));
    }
    if (job.empty()) {
      return handler(job, slurmError(SlurmErrorCode::JobNotFound,
                                     "Job " + jobId + " could not be found.", ERROR_LOCATION));
    }
    const std::string& receivedId = job[JobField::JobId];
    if (receivedId != jobId) {
      core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
        properties =
            core::log::LogMessageProperties{{"jobId", jobId}, {"receivedJobId", receivedId}};
        return std::string("Error retrieving job - received a different job instead");
      });
      return untrusted("it is the record of job " + receivedId);
    }
    // Another user's job is reported as not found, like a missing one, and is not marked
    // untrusted.
    if (!expectedOwner.empty() && job[JobField::UserId] != expectedOwner)
      return handler(job, slurmError(SlurmErrorCode::JobNotFound, ERROR_LOCATION));
    handler(job, core::Success());
  };
  return doExecCmd(command, user, core::system::Options(), onResult, true);
}

// Lists the jobs and hands on the parsed summaries together with the ids the parser collected in
// seen. After a failed command both are empty; after a parse error they hold what the parser left
// in them, so the error has to be checked first.
core::Error SlurmApi::startSummary(const std::string& jobIds, const std::string& user,
                                   const SummaryHandler& handler, bool logCommand) {
  const auto onResult = [handler](const std::string& output, core::Error error) {
    JobList jobs;
    std::set<std::string> seen;
    if (!error)
      error = parseJobSummaries(output, &jobs, &seen);
    handler(jobs, error, seen);
  };
  return doExecCmd(summaryCommand(jobIds, user), user, core::system::Options(), onResult,
                   logCommand);
}

core::Error SlurmApi::getJobSummary(const std::string& jobIds, const std::string& user,
                                    const GetJobsHandler& handler, bool logCommand) {
  return startSummary(
      jobIds, user,
      [handler](const JobList& jobs, const core::Error& error, const std::set<std::string>&) {
        handler(jobs, error);
      },
      logCommand);
}

std::uint64_t SlurmApi::listingsStarted() const {
  return listingsStarted_.load();
}

std::uint64_t SlurmApi::submissionsBegun() const {
  std::lock_guard<std::mutex> lock(submissionsMutex_);
  return submissionsBegun_;
}

// Compares just the first submission under way, which relies on the smallest number standing
// first. With 7 and 9 under way the answer is true for 6 and false for 7.
bool SlurmApi::submissionsEndedThrough(std::uint64_t through) const {
  std::lock_guard<std::mutex> lock(submissionsMutex_);
  return submissionsUnderWay_.empty() || *submissionsUnderWay_.begin() > through;
}

// Starts one listing of a repeating series. The returned error concerns this start alone, as the
// series goes on after it. The object must be owned by a shared_ptr, and the self held by the
// callback keeps it alive while the listing runs.
core::Error SlurmApi::streamJobs(const std::string& user, const GetJobsHandler& handler,
                                 const StopStreamFlag& stop,
                                 const std::shared_ptr<std::mutex>& mutex) {
  const std::shared_ptr<SlurmApi> self = shared_from_this();
  const bool logCommand = Options::getInstance().verboseDebugLogs();
  const auto onListing = [self, user, handler, stop, mutex](const JobList& jobs,
                                                            const core::Error& error,
                                                            const std::set<std::string>& seen) {
    // Only a complete listing of everyone's jobs shows which foreign ids Slurm still knows.
    if (!error && user == "*") {
      ignoredJobIds().retainOnly(seen);
      untrustedJobIds().retainOnly(seen);
    }
    handler(jobs, error);
    bool stopped = false;
    {
      // Read after the handler has returned, so a stop set by the handler takes effect at once.
      // The mutex is not held during the handler, which may therefore lock it.
      std::lock_guard<std::mutex> lock(*mutex);
      stopped = *stop;
    }
    if (!stopped)
      self->armStreamTimer(user, handler, stop, mutex);
  };
  // Counted before the start, so a listing is in the count before it can show any job, even if it
  // then fails to start.
  listingsStarted_.fetch_add(1);
  core::Error error = startSummary(std::string(), user, onListing, logCommand);
  if (error) {
    // A listing that could not start must arm the timer too, or the series would end here.
    core::log::logErrorMessage("Failed to stream job summaries.", ERROR_LOCATION);
    core::log::logError(error);
    armStreamTimer(user, handler, stop, mutex);
  }
  return error;
}

// Waits slurmUpdateInterval seconds and then starts the next listing. The wait begins when the
// previous listing has been handled, so listings of one series do not overlap: with an interval of
// 10 s and listings of 4 s, one starts about every 14 s.
void SlurmApi::armStreamTimer(const std::string& user, const GetJobsHandler& handler,
                              const StopStreamFlag& stop,
                              const std::shared_ptr<std::mutex>& mutex) {
  streamTimer_ = std::make_shared<core::Timer>(ioContext_);
  streamTimer_->expiresFromNow(
      boost::posix_time::seconds(Options::getInstance().slurmUpdateInterval()));
  // Weak, so that a pending wait does not keep the SlurmApi alive; if it is gone when the timer
  // fires, the series ends.
  const std::weak_ptr<SlurmApi> weakSelf = weak_from_this();
  streamTimer_->asyncWait(
      [weakSelf, user, handler, stop, mutex](const boost::system::error_code& ec) {
        if (ec)
          return;
        {
          // Checked again, because the flag may have been set during the wait.
          std::lock_guard<std::mutex> lock(*mutex);
          if (*stop)
            return;
        }
        if (const std::shared_ptr<SlurmApi> self = weakSelf.lock())
          core::ignore(self->streamJobs(user, handler, stop, mutex),
                       "streamJobs logs a listing that could not start and tries again at the "
                       "next tick");
      });
}

// Blocks until the tool has run and observes its duration even when it failed. The tool is looked
// up as a Slurm tool and gets its arguments alone, so a system program or a command with input
// does not belong here.
core::Error SlurmApi::runToolSync(const SlurmCommand& command, const std::string& user,
                                  core::system::ProcessResult* result) {
  const auto start = std::chrono::steady_clock::now();
  core::Error error = commandUtils_->runProcess(slurmToolPath(command.tool()), user,
                                                command.arguments(), result, true);
  commandLatencyHistogram_->Observe(commandRunSeconds(std::chrono::steady_clock::now() - start));
  return error;
}

// Any non-zero exit is an error, even with output: getJobsSync draws conclusions from the jobs a
// listing lacks, so a partial one will not do.
core::Error SlurmApi::listJobsSync(const std::string& user, JobList* jobs) {
  core::system::ProcessResult listing;
  if (core::Error error = runToolSync(summaryCommand(std::string(), user), user, &listing))
    return error;
  if (listing.exitCode != 0)
    return slurmCommandError(listing.stderrText, listing.exitCode, ERROR_LOCATION);
  return parseJobSummaries(listing.stdoutText, jobs);
}

core::Error SlurmApi::getJobsSync(const std::string& user, JobList* jobs) {
  // The records name their jobs and owners in texts the owners wrote; the summary listings say
  // which jobs exist and whose they are. A job that the listings before and after the records
  // both show, as the same user's, was there while the records were read, so its own record is
  // among them and no other line can pass for it. Any other job is left to the job watcher,
  // which asks for it on its own.
  JobList before;
  if (core::Error error = listJobsSync(user, &before))
    return error;
  // Without an id, "show job" prints the records of all the jobs it may show, hence the need for
  // listings to hold them against.
  SlurmCommand records = SlurmCommand::scontrolCommand();
  records.arguments().push_back(slurmArgShow());
  records.arguments().push_back(slurmArgJob());
  core::system::ProcessResult result;
  if (core::Error error = runToolSync(records, user, &result))
    return error;
  if (!result.stderrText.empty()) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"stdErr", result.stderrText}};
      return std::string("Received stdErr while retrieving jobs");
    });
  }
  if (result.exitCode != 0)
    return slurmCommandError(result.stderrText, result.exitCode, ERROR_LOCATION);
  JobList after;
  if (core::Error error = listJobsSync(user, &after))
    return error;

  JobList listed;
  // If the first listing shows 1 of ann, 2 of bob and 3 of cat, and the second shows 1 of ann, 3
  // of bob and 4 of dan, only job 1 is kept: 2 is gone, 3 changed hands and 4 is new.
  for (const auto& [id, summary] : before) {
    const auto later = after.find(id);
    if (later != after.end() &&
        fieldOr(later->second, JobField::UserId) == fieldOr(summary, JobField::UserId))
      listed.emplace(id, summary);
  }
  return parseSlurmJobs(result.stdoutText, jobs, &listed);
}

// Looks up the address of the job's host. Exactly one node record is a usable answer; none or
// several are logged and reach the handler as InvalidResponse.
core::Error SlurmApi::getNodes(const JobPtr& job, const GetNodeHandler& handler) {
  SlurmCommand command = SlurmCommand::scontrolCommand();
  command.arguments().push_back(slurmArgShow());
  command.arguments().push_back(keyValueArgument(slurmArgNode(), job->host));
  const auto onResult = [job, handler](const std::string& output, const core::Error& error) {
    if (error)
      return handler({}, error);
    NodeDesc nodes;
    if (core::Error parseError = parseSlurmNode(output, &nodes))
      return handler({}, parseError);
    if (nodes.size() == 1)
      return handler({nodes.begin()->second[NodeField::NodeAddr]}, core::Success());
    if (nodes.empty()) {
      core::log::logErrorMessage("No nodes returned from 'scontrol show nodes' for job " + job->id,
                                 ERROR_LOCATION);
    } else {
      core::log::logErrorMessage("Multiple nodes returned from 'scontrol show nodes' for job " +
                                     job->id + " when 1 was expected.",
                                 ERROR_LOCATION);
    }
    handler({}, slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION));
  };
  return doExecCmd(command, "*", onResult);
}

// sinfo marks the default partition with a trailing asterisk. The handler gets the names with the
// default moved to the front and its mark removed, then the default by itself, which is empty when
// none is marked.
core::Error SlurmApi::getPartitions(const std::string& user, const GetPartitionsHandler& handler) {
  const auto onResult = [handler](const std::string& output, const core::Error& error) {
    if (error)
      return handler({}, std::string(), error);
    std::vector<std::string> partitions;
    for (std::size_t start = 0;;) {
      const std::size_t end = output.find('\n', start);
      partitions.push_back(output.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
    // Empty entries are passed over because back() is undefined on an empty string.
    const auto marked =
        std::find_if(partitions.begin(), partitions.end(),
                     [](const std::string& p) { return !p.empty() && p.back() == '*'; });
    if (marked == partitions.end())
      return handler(partitions, std::string(), core::Success());
    marked->pop_back();
    // Brings the default to the front and keeps the others in order: batch, debug, long with debug
    // marked becomes debug, batch, long.
    std::rotate(partitions.begin(), marked, marked + 1);
    handler(partitions, partitions.front(), core::Success());
  };
  return doExecCmd(SlurmCommand::sinfoCommand(), user, onResult);
}

// sstat reports on job steps, so job 42 is asked for as "42.batch", its batch step. The metric is
// handed over even with a parse error, so the error has to be checked first.
core::Error SlurmApi::getMetrics(const std::string& jobId, const std::string& user,
                                 const GetMetricsHandler& handler) {
  SlurmCommand command = SlurmCommand::sstatCommand();
  command.arguments().push_back(keyValueArgument(slurmArgJobOption(), jobId + ".batch"));
  const auto onResult = [handler](const std::string& output, const core::Error& error) {
    if (error)
      return handler(SlurmMetric(), error);
    SlurmMetric metric;
    const core::Error parseError = parseSlurmMetrics(output, &metric);
    handler(metric, parseError);
  };
  return doExecCmd(command, user, onResult);
}

}  // namespace job_launcher::impls::slurm
