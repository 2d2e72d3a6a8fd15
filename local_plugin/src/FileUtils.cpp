#include <local_plugin/FileUtils.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <core/FileSerializer.hpp>
#include <core/ShellUtils.hpp>
#include <core/json/JsonRpcErrors.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/UserCache.hpp>
#include <launcher_protocol/CompactJsonText.hpp>
#include <local_plugin/Names.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <shared_core/Assert.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/json/JsonUtils.hpp>

#include <local_plugin/Util.hpp>

namespace job_launcher::impls::local {

namespace {

constexpr char kJobsDirectory[] = "jobs";
constexpr char kOutputDirectory[] = "output";
constexpr char kJobFileExtension[] = ".job";
constexpr char kHeartbeatFile[] = "heartbeat";
constexpr char kAddressesFile[] = "addrs";
// Not a job file: its name does not end in ".job".
constexpr char kLockFile[] = "lock";
// Member of a job file holding the job's original host.
constexpr char kJobFileOriginalHostKey[] = "originalHost";

// Logs a helper command that ran and failed, with what it printed.
void logCommandFailure(const std::string& message, const core::system::ProcessResult& result,
                       const core::FilePath& path, const std::string& user,
                       const core::ErrorLocation& location) {
  core::log::logErrorMessage(message, std::string(),
                             core::log::LogMessageProperties{{"stdOut", result.stdoutText},
                                                             {"stdErr", result.stderrText},
                                                             {"exitCode", result.exitCode},
                                                             {"path", path.getPath()},
                                                             {"user", user}},
                             location);
}

// Node files are plain, rewritten-in-place files: a reader that meets a partial one retries
// at its next poll.
core::Error writeNodeFile(const core::FilePath& path, const std::string& text) {
  return core::writeStringToFile(path, text, core::string_utils::LineEndingPassthrough, true, 0,
                                 true, false);
}

// Reads the whole file byte for byte (so that U+2028 and U+2029 inside strings stay as the
// JSON reader expects them) and parses it. A read error is returned; a parse error goes to
// `pParseError`.
core::Error readJsonFile(const core::FilePath& path, core::json::Value* pValue,
                         core::Error* pParseError, std::string* pText) {
  core::Error error =
      core::readStringFromFile(path, pText, core::string_utils::LineEndingPassthrough);
  if (!error)
    *pParseError = pValue->parse(*pText);
  return error;
}

// This host's directory directly below "jobs": every directory there is one host's, so a host
// name that would nest or leave it gives none.
core::FilePath nodeDirectory(const core::FilePath& jobsPath, const std::string& hostname) {
  if (hostname.find('/') != std::string::npos) {
    core::log::logErrorMessage(
        "Host name " + hostname + " cannot name a directory below " + jobsPath.getPath(),
        ERROR_LOCATION);
    return core::FilePath();
  }
  return jobsPath.completeChildPath(hostname);
}

// The name the atomic file writer gives its temporary file beside the job file it replaces
// (four groups of four lower-case hex digits): one left in the directory is the rest of a
// rewrite that a crash interrupted. No job file, lock or node file is named so.
bool isInterruptedWriteName(const std::string& name) {
  if (name.size() != 19)
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i % 5 == 4) {
      if (c != '-')
        return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void checkJobLock(const JobLock& jobLock) {
  if (!jobLock.owns_lock())
    core::assertionFailed("jobLock.owns_lock()", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
}

FileUtils::FileUtils(const std::string& hostname, const core::FilePath& scratchPath,
                     bool saveUnspecifiedOutput)
    : hostname_(hostname),
      scratchPath_(scratchPath),
      saveUnspecifiedOutput_(saveUnspecifiedOutput),
      jobsPath_(scratchPath.completeChildPath(kJobsDirectory)),
      nodeJobsPath_(nodeDirectory(jobsPath_, hostname)),
      outputPath_(scratchPath.completeChildPath(kOutputDirectory)) {}

core::Error FileUtils::initialize() const {
  core::Error error = jobsPath_.ensureDirectory();
  if (!error)
    error = nodeJobsPath_.ensureDirectory();
  if (!error)
    error = jobsPath_.changeFileMode(core::Mode700);
  if (!error)
    error = nodeJobsPath_.changeFileMode(core::Mode700);
  if (!error)
    error = outputPath_.ensureDirectory();
  if (!error)
    error = outputPath_.changeFileMode(core::Mode755);
  return error;
}

NodeDirectoryLock::~NodeDirectoryLock() {
  ::close(fd_);
}

core::Error FileUtils::lockNodeDirectory(std::unique_ptr<NodeDirectoryLock>* pLock) const {
  const core::FilePath path = nodeJobsPath_.completeChildPath(kLockFile);
  // Read-only, so that a plugin under another account can still take it; close-on-exec, so
  // that a job's process outliving the plugin does not keep the directory locked.
  const int fd = ::open(path.getPath().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  int code = fd < 0 ? errno : 0;
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    code = errno;
  if (code == 0) {
    *pLock = std::make_unique<NodeDirectoryLock>(fd);
    return core::Success();
  }
  if (fd >= 0)
    ::close(fd);
  if (code == EWOULDBLOCK) {
    return core::systemError(code,
                             "The job directory " + nodeJobsPath_.getPath() +
                                 " is in use by another Local plugin (it holds " + path.getPath() +
                                 "); each plugin on a host needs a job directory of its own",
                             ERROR_LOCATION);
  }
  // Only a plugin known to hold the directory stops this one.
  core::Error error = core::systemError(code, ERROR_LOCATION);
  error.addProperty("path", path.getPath());
  error.addProperty("description", "The job directory cannot be locked; running without a lock");
  core::log::logErrorAsWarning(error);
  return core::Success();
}

bool FileUtils::isOwnJob(const JobPtr& job, std::string* pOriginalHost) const {
  *pOriginalHost = getJobOriginalHost(job);
  return job->host == hostname_ || *pOriginalHost == hostname_;
}

std::string FileUtils::jobFileText(const JobPtr& job) const {
  std::string originalHost;
  if (!isOwnJob(job, &originalHost))
    return std::string();
  // The job's text with the plugin's own members after its last: what adding them to the
  // job's object would write, without a document.
  std::string text = job->toJsonText();
  text.pop_back();
  auto append = [&text](const char* name, const std::string& value) {
    text += ",\"";
    text += name;
    text += "\":";
    text += core::json::Value(value).write();
  };
  append(kJobFileOriginalHostKey, originalHost);
  const std::string cgroupPath = getJobCgroupPath(job);
  if (!cgroupPath.empty())
    append(kJobFileCgroupKey, cgroupPath);
  const std::string identity = getJobProcessIdentity(job);
  if (!identity.empty())
    append(kJobFileProcessIdentityKey, identity);
  text.push_back('}');
  return text;
}

core::Error FileUtils::writeJobToFile(JobLock& jobLock, const JobPtr& job, bool logFailure,
                                      core::AtomicWriteSync sync) const {
  checkJobLock(jobLock);
  const std::string text = jobFileText(job);
  if (text.empty())
    return core::Success();
  return writeJobText(job, text, logFailure, sync);
}

core::Error FileUtils::syncJobDirectory() const {
  const int fd = ::open(nodeJobsPath_.getPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int code = 0;
  if (fd < 0) {
    code = errno;
  } else {
    int result = 0;
    do {
      result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // A file system that cannot flush a directory gives nothing to wait for.
    if (result != 0 && errno != EINVAL && errno != EROFS)
      code = errno;
    ::close(fd);
  }
  if (code == 0)
    return core::Success();
  core::Error error = core::systemError(code, ERROR_LOCATION);
  error.addProperty("path", nodeJobsPath_.getPath());
  return error;
}

core::Error FileUtils::writeJobText(const JobPtr& job, const std::string& text, bool logFailure,
                                    core::AtomicWriteSync sync) const {
  // Through a temporary file and a rename: a crash or a reader never meets a partial job file,
  // which would lose the job at the next start while its process runs on. Line endings pass
  // through, so that U+2028 and U+2029 inside strings stay what the JSON reader expects.
  const core::FilePath path = getJobFilePath(job);
  core::Error error = core::writeStringToFileAtomic(
      path, text, core::string_utils::LineEndingPassthrough, /*keepPermissions=*/false, sync);
  if (error) {
    error.addProperty("jobId", job->id);
    if (logFailure)
      core::log::logError(error, ERROR_LOCATION);
  }
  return error;
}

core::Error FileUtils::loadJobFromFile(const core::FilePath& path, JobPtr* pJob) const {
  std::string text;
  core::Error error =
      core::readStringFromFile(path, &text, core::string_utils::LineEndingPassthrough);
  if (error)
    return error;

  // The plugin's own members: texts, where a member of another type counts as absent.
  struct Own {
    const char* name;
    std::optional<std::string> value;
    bool seen = false;
  } own[] = {{kJobFileOriginalHostKey, std::nullopt},
             {kJobFileCgroupKey, std::nullopt},
             {kJobFileProcessIdentityKey, std::nullopt}};
  JobPtr job;
  // A file in the form the plugin writes is read member by member; any other through the
  // document, which also names what is wrong.
  const bool read =
      Job::fromJsonText(text, &job, true, [&own](std::string_view name, std::string_view value) {
        for (Own& member : own) {
          if (name != member.name)
            continue;
          // The document's reader would take the first of two.
          if (member.seen)
            return false;
          member.seen = true;
          if (value.front() == '"')
            member.value = plugins::compact_json::decodeString(value);
        }
        return true;
      });
  if (!read) {
    core::json::Value value;
    if (value.parse(text) || !value.isObject())
      return core::systemError(EPROTO, "Could not deserialize job json for file " + path.getPath(),
                               ERROR_LOCATION);
    const core::json::Object json = value.getObject();
    error = Job::fromJson(json, &job, true);
    if (error) {
      // The reader's message names the member; the file it came from is added here.
      error.addProperty("path", path.getPath());
      return error;
    }
    for (Own& member : own) {
      member.value.reset();
      if (core::json::readObject(json, member.name, member.value))
        member.value.reset();
    }
  }

  if (own[0].value && !own[0].value->empty())
    setJobOriginalHost(job, *own[0].value);
  if (own[1].value && !own[1].value->empty())
    job->pluginData[kJobCgroupPathAttribute] = *own[1].value;
  if (own[2].value && !own[2].value->empty())
    setJobProcessIdentity(job, *own[2].value);

  *pJob = job;
  return core::Success();
}

core::Error FileUtils::loadJobsFromFile(std::vector<JobPtr>* pJobs,
                                        const std::function<bool()>& stopped) const {
  core::log::logInfoMessage("Loading jobs from file...", ERROR_LOCATION);
  std::vector<core::FilePath> children;
  core::Error error = nodeJobsPath_.getChildren(children);
  if (error)
    return error;

  std::size_t leftovers = 0;
  for (const core::FilePath& child : children) {
    // What a rewrite interrupted by a crash left: the job file it would have replaced is
    // whole, and nothing else writes here while this plugin holds the directory.
    if (isInterruptedWriteName(child.getFilename()) && !child.isDirectory()) {
      if (core::Error error = child.removeIfExists())
        core::log::logError(error, ERROR_LOCATION);
      else
        ++leftovers;
      continue;
    }
    // Only the name's ending counts: a backup such as x.job.bak must never stand in for the
    // real job.
    if (!child.getFilename().ends_with(kJobFileExtension))
      continue;
    if (stopped && stopped()) {
      return core::systemError(ECANCELED,
                               "Stopped after loading " + std::to_string(pJobs->size()) +
                                   " of the job files in " + nodeJobsPath_.getPath(),
                               ERROR_LOCATION);
    }
    JobPtr job;
    error = loadJobFromFile(child, &job);
    if (error) {
      core::log::logError(error, ERROR_LOCATION);
      continue;
    }
    pJobs->push_back(job);
  }
  if (leftovers > 0) {
    core::log::logInfoMessage("Removed " + std::to_string(leftovers) +
                                  " temporary files of interrupted job file writes from " +
                                  nodeJobsPath_.getPath(),
                              ERROR_LOCATION);
  }
  core::log::logInfoMessage("Loaded " + std::to_string(pJobs->size()) + " jobs from file",
                            ERROR_LOCATION);
  return core::Success();
}

void FileUtils::deleteJobFiles(JobLock& jobLock, const JobPtr& job) const {
  checkJobLock(jobLock);
  std::string originalHost;
  if (!isOwnJob(job, &originalHost)) {
    core::log::logDebugMessage("Not deleting job files for job owned by other host", std::string(),
                               core::log::LogMessageProperties{{"jobId", job->id},
                                                               {"job->host", job->host},
                                                               {"originalHost", originalHost},
                                                               {"hostname_", hostname_}},
                               ERROR_LOCATION);
    return;
  }
  core::log::logDebugMessage("Deleting job files", std::string(),
                             core::log::LogMessageProperties{{"jobId", job->id}}, ERROR_LOCATION);

  core::Error error = getJobFilePath(job).removeIfExists();
  if (error)
    core::log::logError(error, ERROR_LOCATION);

  const auto [stdoutPath, stderrPath] = getJobOutputPaths(job);
  deleteJobOutputFile(job->user, stdoutPath);
  deleteJobOutputFile(job->user, stderrPath);
}

void FileUtils::deleteJobOutputFile(const std::string& user, const core::FilePath& path) const {
  // Output files a job named elsewhere are the user's own business and are never removed.
  if (path.isEmpty() || outputPath_.isEmpty() || !path.isWithin(outputPath_))
    return;
  core::log::logDebugMessage("Deleting job output file", std::string(),
                             core::log::LogMessageProperties{{"path", path.getPath()}},
                             ERROR_LOCATION);

  core::system::ProcessResult result;
  core::Error error =
      process_spawning::runCommand("rm -f " + core::shell_utils::escape(path), user, &result);
  if (error) {
    core::log::logErrorMessage("Could not delete output file " + path.getPath(), ERROR_LOCATION);
    core::log::logError(error, ERROR_LOCATION);
    return;
  }
  if (result.exitCode != 0)
    logCommandFailure("Failed to delete job output file", result, path, user, ERROR_LOCATION);
  if (path.exists())
    core::log::logError(
        core::systemError(EACCES, "Could not delete output file " + path.getPath(), ERROR_LOCATION),
        ERROR_LOCATION);
}

core::FilePath FileUtils::getJobOutputPath(const std::string& user, const std::string& jobId,
                                           const std::string& outputFile,
                                           const std::string& suffix) const {
  if (!outputFile.empty())
    return core::FilePath(outputFile);
  if (!saveUnspecifiedOutput_)
    return core::FilePath();
  core::Error error = ensureUserOutputDirectory(user);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    return core::FilePath();
  }
  return getUserOutputDirectory(user).completeChildPath(jobId + "." + suffix);
}

std::pair<core::FilePath, core::FilePath> FileUtils::getJobOutputPaths(const JobPtr& job) const {
  return {getJobOutputPath(job->user, job->id, job->stdoutFile, "stdout"),
          getJobOutputPath(job->user, job->id, job->stderrFile, "stderr")};
}

core::Error FileUtils::ensureUserOutputDirectory(const std::string& user) const {
  const core::FilePath directory = getUserOutputDirectory(user);
  const std::string failure =
      "Could not create output directory " + directory.getPath() + " for user " + user;
  // A user name that would leave the output directory has no directory to make.
  if (directory.isEmpty())
    return core::systemError(ENOENT, failure, ERROR_LOCATION);
  if (directory.exists())
    return core::Success();

  // mkdir without -p: when another request made the directory first this fails, which is
  // logged below, and the directory is there all the same.
  const bool asRoot = core::system::realUserIsRoot();
  const std::string quoted = core::shell_utils::escape(directory);
  std::string command = "mkdir " + quoted + " && chmod 700 " + quoted;
  if (asRoot)
    command += " && chown " + core::shell_utils::escape(user) + " " + quoted;

  std::string runAs = user;
  if (asRoot) {
    core::system::User root;
    if (core::Error error = core::system::getUserFromUserId(0, &root)) {
      core::log::logErrorMessage(failure, ERROR_LOCATION);
      return error;
    }
    runAs = root.getUsername();
  }
  core::system::ProcessResult result;
  core::Error error = process_spawning::runCommand(command, runAs, &result);
  if (error) {
    core::log::logErrorMessage(failure, ERROR_LOCATION);
    return error;
  }
  if (result.exitCode != 0)
    logCommandFailure("Failed to create user output directory", result, directory, user,
                      ERROR_LOCATION);
  if (directory.exists())
    return core::Success();
  return core::systemError(ENOENT, failure, ERROR_LOCATION);
}

core::FilePath FileUtils::getUserOutputDirectory(const std::string& user) const {
  return outputPath_.completeChildPath(user);
}

core::FilePath FileUtils::getJobFilePath(const JobPtr& job) const {
  return nodeJobsPath_.completeChildPath(job->id + kJobFileExtension);
}

core::FilePath FileUtils::getHeartbeatFilePath() const {
  return nodeJobsPath_.completeChildPath(kHeartbeatFile);
}

core::FilePath FileUtils::getAddressesFilePath() const {
  return nodeJobsPath_.completeChildPath(kAddressesFile);
}

core::Error FileUtils::touchHeartbeatFile() const {
  return writeNodeFile(getHeartbeatFilePath(), std::string());
}

core::Error FileUtils::writeIpAddressesToFile(const std::vector<std::string>& addresses) const {
  return writeNodeFile(getAddressesFilePath(), core::json::toJsonArray(addresses).write());
}

core::Error FileUtils::removeHeartbeatFile() const {
  return getHeartbeatFilePath().removeIfExists();
}

core::Error FileUtils::removeAddressesFile() const {
  return getAddressesFilePath().removeIfExists();
}

core::Error FileUtils::readIpAddressesFromFile(const core::FilePath& path,
                                               std::vector<std::string>* pAddresses) const {
  core::json::Value value;
  core::Error parseError;
  std::string text;
  core::Error error = readJsonFile(path, &value, &parseError, &text);
  if (error)
    return error;
  if (parseError)
    return core::Error(parseError.getName(), parseError.getCode(), "Failed to parse IP addresses.",
                       parseError, ERROR_LOCATION);

  std::vector<std::string> addresses;
  if (!value.isArray() || !core::json::fillVector(value.getArray(), addresses))
    return core::Error(core::json::JsonRpcErrorCode::ParamTypeMismatch, ERROR_LOCATION);
  *pAddresses = std::move(addresses);
  return core::Success();
}

}  // namespace job_launcher::impls::local
