// Batch submission: the user's output directory, sbatch, the job id in its answer, the queued
// job when sbatch failed, and the read-back of Slurm's record.

#include <slurm_plugin/SlurmApi.hpp>

#include <charconv>
#include <system_error>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/regex.hpp>

#include <shared_core/Logger.hpp>

#include <core/system/HostInfo.hpp>

#include <plugin_sdk/Job.hpp>

#include <slurm_plugin/BatchCommand.hpp>
#include <slurm_plugin/ICommandUtils.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmError.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>
#include <slurm_plugin/SlurmTimeZone.hpp>
#include <slurm_plugin/UserStoragePath.hpp>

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

bool readJobNumber(const std::string& text, unsigned long long* number) {
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, *number);
  return ec == std::errc() && stop == end && !text.empty();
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

core::Error SlurmApi::submitJob(const JobPtr& job, const std::string& user,
                                const SubmitJobHandler& handler) {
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
  if (!outputDirectory.exists()) {
    error = createOutputDirectory(*commandUtils_, job->user, outputDirectory);
    if (error)
      return error;
  }

  const auto expectedName = std::make_shared<std::string>();
  SlurmCommand command = SlurmCommand::sbatchCommand();
  error = jobToSlurmCommand(job, user != job->user, outputDirectory.getPath(), containerProgram_,
                            expectedName.get(), &command);
  if (error)
    return error;

  job->submissionTime = boost::posix_time::microsec_clock::universal_time();
  // The script prints the record of what this job object holds; nothing needs reading back.
  job->pluginData[JobField::PopulatedJobMetadataKey] = true;
  // Slurm's submit times have whole seconds.
  const boost::posix_time::ptime start =
      job->submissionTime -
      boost::posix_time::microseconds(job->submissionTime.time_of_day().fractional_seconds());

  const std::shared_ptr<SlurmApi> self = shared_from_this();
  const auto onSbatch = [self, job, user, expectedName, start, handler](const std::string& output,
                                                                        core::Error error) {
    if (error)
      return self->findSubmittedJob(job, user, expectedName, start, error, handler);
    std::string jobId;
    if (!parseSbatchJobId(output, &jobId)) {
      const std::string message = "Unexpected response for job " + job->name + " submitted " +
                                  (job->user.empty() ? "by " + user : "on behalf of " + job->user) +
                                  " from Slurm: \"" + output + "\".";
      core::log::logErrorMessage(message, ERROR_LOCATION);
      return handler(slurmError(SlurmErrorCode::InvalidResponse, message, ERROR_LOCATION));
    }
    job->id = jobId;
    self->readSubmittedJob(job, user, handler);
  };
  return doExecCmd(command, user, job->group, sbatchEnvironment(*job), onSbatch, true);
}

void SlurmApi::findSubmittedJob(const JobPtr& job, const std::string& user,
                                const std::shared_ptr<std::string>& expectedName,
                                const boost::posix_time::ptime& start,
                                const core::Error& sbatchError, const SubmitJobHandler& handler) {
  const std::shared_ptr<SlurmApi> self = shared_from_this();
  // Only a job of this submission counts: an older job of the same name may still be queued,
  // and taking it would report this failure as that job's success.
  const auto onList = [self, job, user, expectedName, start, sbatchError, handler](
                          const JobList& jobs, const core::Error& error) {
    if (error)
      return handler(error);
    std::string found;
    unsigned long long foundNumber = 0;
    for (const auto& [id, fields] : jobs) {
      const auto name = fields.find(JobField::JobName);
      const auto submitted = fields.find(JobField::SubmitTime);
      unsigned long long number = 0;
      if (name == fields.end() || name->second != *expectedName || submitted == fields.end() ||
          !readJobNumber(id, &number))
        continue;
      const boost::posix_time::ptime submitTime = self->timeZone_->toUtc(submitted->second);
      if (submitTime.is_not_a_date_time() || submitTime < start)
        continue;
      if (found.empty() || number > foundNumber) {
        found = id;
        foundNumber = number;
      }
    }
    if (found.empty())
      return handler(sbatchError);
    job->id = found;
    self->readSubmittedJob(job, user, handler);
  };
  if (core::Error error = getJobSummary(std::string(), user, false, onList, true))
    handler(error);
}

void SlurmApi::readSubmittedJob(const JobPtr& job, const std::string& user,
                                const SubmitJobHandler& handler) {
  const std::shared_ptr<SlurmApi> self = shared_from_this();
  const auto onRecord = [self, job, handler](const JobDesc& record, const core::Error& error) {
    if (error)
      return handler(error);
    handler(updateJobInfo(record, *self->timeZone_, job));
  };
  if (core::Error error = getJob(job->id, user, onRecord))
    handler(error);
}

}  // namespace job_launcher::impls::slurm
