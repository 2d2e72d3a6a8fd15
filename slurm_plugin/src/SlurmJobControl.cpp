// Changing a job on the cluster (suspend, resume, cancel, stop, kill) and deleting a pruned
// job's output files as its user.

#include <slurm_plugin/SlurmApi.hpp>

#include <cerrno>

#include <shared_core/Logger.hpp>

#include <plugin_sdk/Job.hpp>

#include <slurm_plugin/ICommandUtils.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>
#include <slurm_plugin/UserStoragePath.hpp>

namespace job_launcher::impls::slurm {

// The handler is the one route by which a caller learns the outcome, as this method returns
// nothing. An error that doExecCmd returns is handed over right here; a result, with its own
// error, arrives through onResult. The outputProperty text is the key under which any printed
// output is logged.
void SlurmApi::runControlCommand(const SlurmCommand& command, const std::string& user,
                                 const std::string& jobId, const ControlJobHandler& handler,
                                 const std::string& message, const std::string& outputProperty) {
  // The texts and the handler are captured by copy, so the callback does not depend on the
  // caller's strings still being alive when it runs. Only the debug log lines borrow them by
  // reference.
  const auto onResult = [jobId, handler, message, outputProperty](const std::string& output,
                                                                  core::Error error) {
    if (!output.empty()) {
      core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
        properties = core::log::LogMessageProperties{{"jobId", jobId}, {outputProperty, output}};
        return message;
      });
    }
    // Runs whether or not there was output: printed text is logged, but success is judged by the
    // error alone.
    handler(error);
  };
  // scontrol and scancel may print on standard output and still have failed.
  const core::Error error =
      doExecCmd(command, user, std::string(), core::system::Options(), onResult, true, true);
  if (error)
    handler(error);
}

void SlurmApi::suspendJob(const std::string& jobId, const ControlJobHandler& handler) {
  SlurmCommand command = SlurmCommand::scontrolCommand();
  command.arguments().push_back(slurmArgSuspend());
  command.arguments().push_back(jobId);
  runControlCommand(command, "*", jobId, handler, "Suspend command returned output", "output");
}

void SlurmApi::resumeJob(const std::string& jobId, const ControlJobHandler& handler) {
  SlurmCommand command = SlurmCommand::scontrolCommand();
  command.arguments().push_back(slurmArgResume());
  command.arguments().push_back(jobId);
  runControlCommand(command, "*", jobId, handler, "Resume command returned output", "result");
}

// The state filter makes scancel act on the job only while it is still pending. A job that started
// in the meantime is left running.
void SlurmApi::cancelJob(const std::string& jobId, const std::string& user,
                         const ControlJobHandler& handler) {
  doCancelJob(jobId, user, handler, "PENDING");
}

// The counterpart of cancelJob: with this filter a job that is still waiting in the queue is not
// touched.
void SlurmApi::stopJob(const std::string& jobId, const std::string& user,
                       const ControlJobHandler& handler) {
  doCancelJob(jobId, user, handler, "RUNNING");
}

// The empty state means no filter, so the job is signalled whatever state it is in.
void SlurmApi::killJob(const std::string& jobId, const std::string& user,
                       const ControlJobHandler& handler) {
  doCancelJob(jobId, user, handler, std::string());
}

void SlurmApi::doCancelJob(const std::string& jobId, const std::string& user,
                           const ControlJobHandler& handler, const std::string& state) {
  SlurmCommand command = SlurmCommand::scancelCommand();
  command.arguments().push_back(jobId);
  // An empty state must add no argument at all, since a state option without a value would not
  // mean "any state".
  if (!state.empty())
    command.arguments().push_back(keyValueArgument(slurmArgState(), state));
  runControlCommand(command, user, jobId, handler, "Cancel command returned output", "output");
}

// Tells three outcomes apart by the exit status of test: 0 is there, 1 is not there, and anything
// else is a failed check. The result is written to exists only on success, so callers must look at
// the error first.
core::Error SlurmApi::outputFileExists(const core::FilePath& path, const std::string& user,
                                       bool* exists) {
  core::system::ProcessResult result;
  // If no exit status is ever filled in, -1 remains and falls into the failed check rather than
  // reading as "exists" or "gone".
  result.exitCode = -1;
  core::Error error =
      commandUtils_->runProcess("test", user, {"-e", path.getPath()}, &result, true);
  if (!error && (result.exitCode == 0 || result.exitCode == 1)) {
    *exists = result.exitCode == 0;
    return core::Success();
  }
  if (!error) {
    // The process ran but gave no answer, for example status 2, so the status becomes the error's
    // code and the user and stderr go into its text.
    error = core::systemError(result.exitCode,
                              "Could not check output file " + path.getPath() + " as user " + user +
                                  " (exit status " + std::to_string(result.exitCode) +
                                  "): " + result.stderrText,
                              ERROR_LOCATION);
  }
  core::log::logError(error, ERROR_LOCATION);
  return error;
}

// Checks, deletes and checks again, all as the job's user. A file that is already gone counts as
// success, so the call can be repeated; so does an empty path, which removeJob passes for a file
// it must leave alone.
core::Error SlurmApi::removeOutputFile(const core::FilePath& path, const std::string& user) {
  if (path.isEmpty())
    return core::Success();
  // Asked as the user: the plugin's own user may not search the user's directories, and a
  // file it cannot see is not a file that is gone.
  bool exists = false;
  core::Error error = outputFileExists(path, user, &exists);
  if (error || !exists)
    return error;

  const std::string description = "Could not delete output file " + path.getPath();
  core::system::ProcessResult result;
  result.exitCode = -1;
  // With -f, a file that vanishes after the first check is not an error.
  error = commandUtils_->runProcess("rm", user, {"-f", path.getPath()}, &result, true);
  if (error) {
    core::log::logErrorMessage(description, ERROR_LOCATION);
    core::log::logError(error, ERROR_LOCATION);
    return error;
  }
  if (result.exitCode != 0) {
    core::log::logErrorMessage("Failed to delete output file", std::string(),
                               core::log::LogMessageProperties{{"path", path.getPath()},
                                                               {"exitCode", result.exitCode},
                                                               {"stdOut", result.stdoutText},
                                                               {"stdErr", result.stderrText},
                                                               {"user", user}},
                               ERROR_LOCATION);
    return core::systemError(result.exitCode, description, ERROR_LOCATION);
  }

  // An exit status of 0 from rm is not taken as proof; the file must be seen to be gone, otherwise
  // the caller gets EACCES.
  error = outputFileExists(path, user, &exists);
  if (error)
    return error;
  if (exists) {
    error = core::systemError(EACCES, description, ERROR_LOCATION);
    core::log::logError(error, ERROR_LOCATION);
    return error;
  }
  return core::Success();
}

core::Error SlurmApi::removeJob(const JobPtr& job) {
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"jobId", job->id}};
    return std::string("Deleting job files");
  });
  core::FilePath storageDirectory;
  // An error here ends the removal before either file is touched. Without this check
  // isDefaultSlurmOutputFile would answer false for the same failure, and the removal would report
  // success with the files still there.
  core::Error error = resolveUserStorageDirectory(job->user, job->workingDirectory,
                                                  Options::getInstance().userStoragePath(),
                                                  *commandUtils_, &storageDirectory);
  if (error)
    return error;

  // The file Slurm wrote, which only for a plain name is the text the job holds.
  const auto defaultFile = [&](const std::string& file) {
    // A file the user named is not the launcher's to delete; the empty path makes removeOutputFile
    // skip it.
    if (!isDefaultSlurmOutputFile(job, file, *commandUtils_))
      return core::FilePath();
    return core::FilePath(writtenOutputFile(*job, file, *commandUtils_));
  };
  error = removeOutputFile(defaultFile(job->stdoutFile), job->user);
  if (error)
    return error;
  // Reached only once the standard output file is dealt with. If both outputs went to one file,
  // this call finds it gone and succeeds.
  return removeOutputFile(defaultFile(job->stderrFile), job->user);
}

}  // namespace job_launcher::impls::slurm
