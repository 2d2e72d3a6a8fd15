// Batch submission: the user's output directory, sbatch, the job id in its answer (or the queued
// job of this submission's session when sbatch failed), and the fields a queued job has.

#include <slurm_plugin/SlurmApi.hpp>

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/regex.hpp>

#include <shared_core/Logger.hpp>

#include <shared_core/system/User.hpp>

#include <core/system/HostInfo.hpp>
#include <core/system/UserCache.hpp>

#include <plugin_sdk/Job.hpp>

#include <slurm_plugin/BatchCommand.hpp>
#include <slurm_plugin/ICommandUtils.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmError.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>
#include <slurm_plugin/SlurmTimeZone.hpp>
#include <slurm_plugin/UserStoragePath.hpp>

#include "SlurmText.hpp"

namespace job_launcher::impls::slurm {

namespace {

constexpr char kUmaskVariable[] = "SLURM_UMASK";
// The metadata line carries the job's standard input and environment: Slurm creates the
// output files with the submitting process's umask, and a umask line in the script would
// come after that.
constexpr char kPrivateUmask[] = "0077";

core::Error createOutputDirectory(const ICommandUtils& commandUtils, const std::string& user,
                                  const core::FilePath& directory) {
  core::system::ProcessResult result;
  result.exitCode = -1;
  const std::string path = directory.getPath();
  core::Error error = commandUtils.runProcess("mkdir", user, {"-p", path}, &result, true);
  if (error) {
    error.addOrUpdateProperty("description",
                              "Failed to execute command to create output directory " + path +
                                  " with error " + error.getMessageOrCategory() + " on host " +
                                  core::system::getHostname());
    core::log::logError(error, ERROR_LOCATION);
    return error;
  }
  if (result.exitCode != 0) {
    error = core::systemError(result.exitCode,
                              "Failed to create the output directory " + path +
                                  " with exit status " + std::to_string(result.exitCode) + " (" +
                                  std::generic_category().message(result.exitCode) + ") on host " +
                                  core::system::getHostname(),
                              ERROR_LOCATION);
    if (!result.stderrText.empty())
      error.addProperty("mkdirError", "mkdir standard error: " + result.stderrText);
    core::log::logError(error, ERROR_LOCATION);
    return error;
  }
  if (!result.stderrText.empty()) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"path", path}, {"stdErr", result.stderrText}};
      return std::string("Failed to create user output directory");
    });
  }
  return core::Success();
}

// The job's environment for the sbatch run, with the private umask in place of any the job
// brought. The job's own list (and so its metadata record) keeps what it had.
core::system::Options sbatchEnvironment(const Job& job) {
  core::system::Options environment;
  for (const auto& variable : job.environment) {
    if (variable.first != kUmaskVariable)
      environment.push_back(variable);
  }
  environment.emplace_back(kUmaskVariable, kPrivateUmask);
  return environment;
}

}  // namespace

bool parseSbatchJobId(const std::string& output, std::string* jobId) {
  // "^" and "$" at every line: the first line of digits only (a warning line may come first).
  static const boost::regex idLine(R"(^(\d+)\n?$)", boost::regex::perl);
  boost::smatch match;
  if (!boost::regex_search(output, match, idLine, boost::match_not_dot_newline))
    return false;
  *jobId = match[1].str();
  return true;
}

class SlurmApi::SubmissionUnderWay {
 public:
  explicit SubmissionUnderWay(std::shared_ptr<SlurmApi> api) : api_(std::move(api)) {
    std::lock_guard<std::mutex> lock(api_->submissionsMutex_);
    number_ = ++api_->submissionsBegun_;
    api_->submissionsUnderWay_.insert(number_);
  }
  ~SubmissionUnderWay() { end(); }
  SubmissionUnderWay(const SubmissionUnderWay&) = delete;
  SubmissionUnderWay& operator=(const SubmissionUnderWay&) = delete;

  void end() {
    std::lock_guard<std::mutex> lock(api_->submissionsMutex_);
    api_->submissionsUnderWay_.erase(number_);
  }

 private:
  std::shared_ptr<SlurmApi> api_;
  std::uint64_t number_ = 0;
};

core::Error SlurmApi::submitJob(const JobPtr& job, const std::string& user,
                                const SubmitJobHandler& submitted) {
  if (!timeZone_) {
    return slurmError(SlurmErrorCode::CommandFailed, "The cluster's time zone is not known",
                      ERROR_LOCATION);
  }
  core::FilePath outputDirectory;
  core::Error error = resolveUserStorageDirectory(job->user, job->workingDirectory,
                                                  Options::getInstance().userStoragePath(),
                                                  *commandUtils_, &outputDirectory);
  if (error)
    return error;
  // The command first: a job refused for what it holds leaves nothing behind.
  const auto expectedName = std::make_shared<std::string>();
  SlurmCommand command = SlurmCommand::sbatchCommand();
  error = jobToSlurmCommand(job, user != job->user, outputDirectory.getPath(), containerProgram_,
                            expectedName.get(), &command);
  if (error)
    return error;
  if (!outputDirectory.exists()) {
    error = createOutputDirectory(*commandUtils_, job->user, outputDirectory);
    if (error)
      return error;
  }

  job->submissionTime = boost::posix_time::microsec_clock::universal_time();
  // The script prints the record of what this job object holds; nothing needs reading back.
  job->pluginData[JobField::PopulatedJobMetadataKey] = true;
  // Slurm's submit times have whole seconds.
  const boost::posix_time::ptime start =
      job->submissionTime -
      boost::posix_time::microseconds(job->submissionTime.time_of_day().fractional_seconds());

  // In a session of its own, which Slurm records with the job: when sbatch's answer is lost,
  // that session tells this submission's job from any other, of the same name or not.
  command.setOwnSession(true);
  const std::shared_ptr<SlurmApi> self = shared_from_this();
  // Under way until its handler has stored the job (or said why not): a listing meanwhile may
  // show the job before the plugin has it.
  const auto underWay = std::make_shared<SubmissionUnderWay>(self);
  const SubmitJobHandler handler = [underWay, submitted](const core::Error& outcome) {
    submitted(outcome);
    underWay->end();
  };
  const std::string directory = outputDirectory.getPath();
  const auto onSbatch = [self, job, user, directory, expectedName, start, handler](
                            const std::string& output, core::Error error,
                            const std::string& session) {
    if (error)
      return self->findSubmittedJob(job, user, directory, session, expectedName, start, error,
                                    handler);
    std::string jobId;
    if (!parseSbatchJobId(output, &jobId)) {
      const std::string message = "Unexpected response for job " + job->name + " submitted " +
                                  (job->user.empty() ? "by " + user : "on behalf of " + job->user) +
                                  " from Slurm: \"" + output + "\".";
      core::log::logErrorMessage(message, ERROR_LOCATION);
      return handler(slurmError(SlurmErrorCode::InvalidResponse, message, ERROR_LOCATION));
    }
    // sbatch ran as the job's user, with the job's environment: its answer says which job it
    // is, not whose. The next listing tells that, and marks the job failed when the id is
    // another user's (SlurmJobWatcher); till then the job is pending, and nothing but a cancel
    // as its own user (which Slurm allows only to the owner) acts on the id.
    job->id = jobId;
    self->acceptSubmittedJob(job, directory);
    handler(core::Success());
  };
  return startCommand(command, user, job->group, sbatchEnvironment(*job), onSbatch, true, false);
}

void SlurmApi::acceptSubmittedJob(const JobPtr& job, const std::string& outputDirectory) const {
  // What Slurm's record would show of a job just queued; the listings take it from here. Slurm's
  // times have whole seconds, and the status notifier takes no update older than the job's
  // last one: the times are those of the second of the submission.
  job->status = "Pending";
  job->submissionTime -=
      boost::posix_time::microseconds(job->submissionTime.time_of_day().fractional_seconds());
  job->lastUpdateTime = job->submissionTime;
  job->pluginData[kAcceptedAfterListingKey] = listingsStarted_.load();
  const std::pair<std::string*, const char*> files[] = {{&job->stdoutFile, "out"},
                                                        {&job->stderrFile, "err"}};
  for (const auto& [file, extension] : files) {
    if (!file->empty())
      continue;
    // As Slurm's record names the file: the job id in place, the directory as given to Slurm.
    std::string name = defaultOutputFileName(job->name, extension);
    name.replace(name.rfind("%j"), 2, job->id);
    *file = resolveOutputFilePath(outputDirectory, name);
  }
}

namespace {

// One line of the listing that finds a submission's job: its id, owner, session, submit time
// and name, each cut to its column.
struct SubmittedJobLine {
  std::string id;
  std::string uid;
  std::string session;
  std::string submitTime;
  std::string name;
};

constexpr std::size_t kSubmittedColumn = 20;

std::string submittedJobFormat(std::size_t nameWidth) {
  return "--Format=jobid:20,userid:20,allocsid:20,submittime:20,name:" + std::to_string(nameWidth);
}

// The lines of exactly the expected width (no text of a job can make another); the rest is
// dropped.
std::vector<SubmittedJobLine> readSubmittedJobLines(const std::string& output,
                                                    std::size_t nameWidth) {
  std::vector<SubmittedJobLine> lines;
  const std::size_t length = 4 * kSubmittedColumn + nameWidth;
  for (const std::string& line : splitNonEmpty(output, '\n')) {
    if (line.size() != length)
      continue;
    const auto column = [&](std::size_t index, std::size_t width) {
      return trimBlanks(line.substr(index * kSubmittedColumn, width));
    };
    lines.push_back({column(0, kSubmittedColumn), column(1, kSubmittedColumn),
                     column(2, kSubmittedColumn), column(3, kSubmittedColumn),
                     column(4, nameWidth)});
  }
  return lines;
}

}  // namespace

void SlurmApi::findSubmittedJob(const JobPtr& job, const std::string& user,
                                const std::string& outputDirectory, const std::string& session,
                                const std::shared_ptr<std::string>& expectedName,
                                const boost::posix_time::ptime& start,
                                const core::Error& sbatchError, const SubmitJobHandler& handler) {
  // Without the session nothing tells this submission's job from another one.
  core::system::User owner;
  if (session.empty() || core::system::getUserFromUsername(job->user, &owner))
    return handler(sbatchError);
  const std::string uid = std::to_string(owner.getUserId());
  const std::string name = trimBlanks(slurmJobNameOption(launcherJobNamePrefix() + *expectedName));
  // One column more than the name: a longer name does not fill it exactly.
  const std::size_t nameWidth = name.size() + 1;

  SlurmCommand command = SlurmCommand::squeueCommand();
  command.arguments().push_back(submittedJobFormat(nameWidth));
  if (user != "*")
    command.arguments().push_back(keyValueArgument(slurmArgUser(), user));
  const std::shared_ptr<SlurmApi> self = shared_from_this();
  const auto onList = [self, job, outputDirectory, session, uid, name, nameWidth, start,
                       sbatchError, handler](const std::string& output, const core::Error& error) {
    if (error)
      return handler(error);
    std::vector<std::string> found;
    for (const SubmittedJobLine& line : readSubmittedJobLines(output, nameWidth)) {
      if (line.session != session || line.uid != uid || line.name != name)
        continue;
      const boost::posix_time::ptime submitTime = self->timeZone_->toUtc(line.submitTime);
      if (!submitTime.is_not_a_date_time() && submitTime >= start)
        found.push_back(line.id);
    }
    if (found.size() != 1) {
      if (found.size() > 1)
        core::log::logWarningMessage("Slurm shows " + std::to_string(found.size()) +
                                         " jobs submitted from the session of the failed "
                                         "submission of job " +
                                         job->name + "; taking none",
                                     ERROR_LOCATION);
      return handler(sbatchError);
    }
    // The listing's owner is the trusted one: this job is the user's.
    job->id = found.front();
    self->acceptSubmittedJob(job, outputDirectory);
    handler(core::Success());
  };
  if (core::Error error = doExecCmd(command, user, core::system::Options(), onList, true))
    handler(error);
}

}  // namespace job_launcher::impls::slurm
