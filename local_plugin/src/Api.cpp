#include <local_plugin/Api.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>

#include <sys/statvfs.h>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/ShellUtils.hpp>
#include <core/StringUtils.hpp>
#include <core/http/Response.hpp>
#include <core/http/SecureCookie.hpp>
#include <core/system/AsioAsyncChildProcess.hpp>
#include <core/system/AsioProcessSupervisor.hpp>
#include <core/system/ProcessInfo.hpp>
#include <launcher_protocol/ICgroupsApi.hpp>
#include <launcher_protocol/LauncherProtocolNames.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <plugin_sdk/EntryPoint.hpp>
#include <plugin_sdk/FileOutputStream.hpp>
#include <plugin_sdk/JobPruner.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <plugin_sdk/LastKnownGood.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <shared_core/Assert.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/system/Crypto.hpp>
#include <shared_core/system/User.hpp>

#include <local_plugin/LocalResourceUtilizationStream.hpp>
#include <local_plugin/Names.hpp>
#include <local_plugin/NodeManager.hpp>
#include <local_plugin/ProxiedOutputStream.hpp>
#include <local_plugin/ProxiedResourceUtilizationStream.hpp>
#include <local_plugin/Util.hpp>

namespace job_launcher::impls::local {

namespace {

// The job whose exit this thread is recording while it reports the "Running" that the exit
// implies; set only around that report (the notifier persists on the reporting thread).
thread_local const void* tExitedJobBeingEnded = nullptr;

using boost::posix_time::microsec_clock;
using boost::posix_time::ptime;

constexpr char kStatusPending[] = "Pending";
constexpr char kStatusRunning[] = "Running";
constexpr char kStatusSuspended[] = "Suspended";
constexpr char kStatusFinished[] = "Finished";
constexpr char kStatusKilled[] = "Killed";
constexpr char kStatusFailed[] = "Failed";
constexpr std::uint64_t kBytesPerMiB = 1024 * 1024;

constexpr char kCpuCountType[] = "cpuCount";
constexpr char kMemoryType[] = "memory";
constexpr char kDrastelExecutable[] = "drastel";
constexpr int kLastWatchRetry = 100;
constexpr int kLastDoublingRetry = 5;
constexpr long kFirstWatchDelayMs = 100;
constexpr long kLongWatchDelayMs = 5000;
constexpr std::size_t kJobIdBytes = 16;
constexpr std::size_t kMinimumIvLength = 8;
constexpr long kFirstJobFileRetryMs = 1000;
constexpr long kLastJobFileRetryMs = 60000;
constexpr std::uint64_t kJobFileRoomBytes = 64 * 1024;
constexpr std::uint64_t kOutputFileWaitSeconds = 10;
constexpr char kControlSucceeded[] = "Job command completed successfully";
constexpr char kProxyFailure[] = "Error proxying command to job node";

// What a caller is told of a job file that could not be written.
std::string jobFileErrorText(const core::FilePath& path, const core::Error& error) {
  return "Could not write job file " + path.getPath() + ": " + error.getMessageOrCategory();
}

// The value text of the first limit of that type; empty when there is none.
std::string firstLimitValue(const std::vector<ResourceLimit>& limits, const std::string& type) {
  for (const ResourceLimit& limit : limits) {
    if (limit.type == type)
      return limit.value;
  }
  return std::string();
}

// 16 random bytes in Base64, with "/" (which cannot be part of a file name) replaced by "-".
core::Result<std::string> newJobId() {
  std::vector<unsigned char> bytes;
  if (core::Error error = core::system::crypto::random(kJobIdBytes, bytes))
    return core::unexpected(error);
  std::string id;
  if (core::Error error = core::system::crypto::base64Encode(bytes, id))
    return core::unexpected(error);
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
}

std::string hostMountPath(const Mount& mount) {
  const auto* host = std::get_if<HostMount>(&*mount.mountSource.typedSource);
  return host == nullptr ? std::string() : host->path;
}

bool isHostMount(const Mount& mount) {
  return mount.mountSource.type == "host" && mount.mountSource.typedSource &&
         std::holds_alternative<HostMount>(*mount.mountSource.typedSource);
}

// The sandbox helper takes a mount as "<host path>:<mount path>[:ro]", so a colon in either
// path would move the split, and a relative path would be taken from wherever the helper
// stands.
bool isUsableMountPath(const std::string& path) {
  return path.starts_with("/") && path.find(':') == std::string::npos;
}

// What the sandbox helper writes on its standard error before the job runs (and, for a job
// without a standard-error file, the job's own error output) goes to the job's standard-error
// file as the job's user. Each chunk is appended as it came: printf's "%s" neither interprets
// backslashes nor takes a leading "-n" as an option, and ">>" keeps the earlier chunks.
void writeDrastelErrorChunk(const core::FilePath& path, const std::string& user,
                            const std::string& chunk) {
  core::log::logDebugMessage("drastel error before launching job", std::string(),
                             core::log::LogMessageProperties{{"stdErr", chunk}}, ERROR_LOCATION);
  if (path.isEmpty())
    return;
  const std::string command =
      "printf '%s' " + core::shell_utils::escape(chunk) + " >> " + core::shell_utils::escape(path);
  core::system::ProcessResult result;
  result.exitCode = -1;
  if (core::Error error = process_spawning::runCommand(command, user, &result)) {
    error.addProperty("description",
                      "Could not write drastel error to job output file " + path.getPath());
    core::log::logError(error, ERROR_LOCATION);
    return;
  }
  if (result.exitCode != 0) {
    core::log::logErrorMessage("Could not write drastel error to job output file " +
                                   path.getPath() + " - " + result.stderrText,
                               ERROR_LOCATION);
  }
}

// Why the shell that runs a job could not create one of its output files, by the path as the
// job names it: the shell says so on the standard error it has before its redirections are in
// place ("cannot create <path>: Permission denied"), which only the helper's standard-error
// callback sees. Kept for the job's output requests, which otherwise find no file.
class OutputFileFailures {
 public:
  OutputFileFailures(std::string stdoutPath, std::string stderrPath)
      : paths_{std::move(stdoutPath), std::move(stderrPath)} {}

  void noteShellError(const std::string& chunk) {
    for (const std::string& path : paths_) {
      if (path.empty())
        continue;
      const std::size_t at = chunk.find(path + ": ");
      if (at == std::string::npos)
        continue;
      const std::size_t start = at + path.size() + 2;
      std::string reason = chunk.substr(start, chunk.find('\n', start) - start);
      // The text may come from the job itself (a job without a standard-error file): one short
      // line of valid text at most.
      reason = core::string_utils::toValidUtf8(reason.substr(0, kMaxShellReasonLength));
      std::lock_guard<std::mutex> guard(mutex_);
      reasons_.try_emplace(path, reason);
    }
  }

  std::optional<std::string> reason(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = reasons_.find(path);
    return it == reasons_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  static constexpr std::size_t kMaxShellReasonLength = 200;
  const std::array<std::string, 2> paths_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> reasons_;
};

std::shared_ptr<OutputFileFailures> outputFileFailures(const JobPtr& job) {
  auto it = job->pluginData.find(kJobOutputFailuresAttribute);
  if (it == job->pluginData.end())
    return nullptr;
  const auto* failures = boost::any_cast<std::shared_ptr<OutputFileFailures>>(&it->second);
  return failures == nullptr ? nullptr : *failures;
}

// The executable name this process shows in /proc (the last part of its first command-line
// word), as a forked child shows it too until it executes another program.
const std::string& ownExecutableName() {
  static const std::string name = [] {
    core::system::ProcessInfo info;
    return core::system::processInfo(::getpid(), &info) ? std::string() : info.exe;
  }();
  return name;
}

// Whether the job's process of the previous run still runs: its pid must exist with the
// identity recorded at launch. A pid the kernel gave to another process since, or a job
// without a recorded identity, counts as gone, so nothing of another owner is ever signalled.
bool isRecordedProcessAlive(const JobPtr& job) {
  const std::string recorded = getJobProcessIdentity(job);
  if (recorded.empty() || !job->pid)
    return false;
  core::Result<std::string> identity = getProcessIdentity(*job->pid);
  return identity && *identity == recorded;
}

// A limit the user may ask for: "maxValue" is the smaller of the profile's maximum and the
// parent group's limit, where 0 sets none; "defaultValue" the profile's default unless 0.
core::json::Object limitEntry(const std::string& type, double profileLimit,
                              std::uint64_t cgroupLimit, double defaultValue) {
  const double parent = static_cast<double>(cgroupLimit);
  double maximum = 0;
  if (profileLimit != 0 && parent != 0)
    maximum = std::min(profileLimit, parent);
  else
    maximum = profileLimit != 0 ? profileLimit : parent;
  ResourceLimit limit;
  limit.type = type;
  if (maximum != 0)
    limit.maxValue = core::safe_convert::numberToString(maximum, true);
  if (defaultValue != 0)
    limit.defaultValue = core::safe_convert::numberToString(defaultValue, true);
  return limit.toJson();
}

}  // namespace

Api::Api(const std::string& pluginName, const std::string& hostname,
         const std::string& loadBalancerPreference, const core::FilePath& scratchPath,
         bool saveUnspecifiedOutput, const boost::posix_time::time_duration& jobExpiry,
         const boost::posix_time::time_duration& pruneInterval,
         std::shared_ptr<IUserProfiles> userProfiles,
         std::shared_ptr<ResourceProfiles> resourceProfiles,
         std::shared_ptr<IFrameworkCommunicator> communicator,
         core::system::AsioProcessSupervisor& processSupervisor,
         std::shared_ptr<cgroups::ICgroupsApi> cgroupsApi, bool cgroupsEnabled,
         std::uint64_t memoryOverheadPercent, const std::string& resourceProfileConfigPath,
         const std::string& profileConfigPath, const std::string& serverUser,
         const boost::posix_time::time_duration& nodeConnectionTimeout,
         const boost::posix_time::time_duration& streamIdleTimeout)
    : ApiBase(communicator),
      hostname_(hostname),
      userProfiles_(std::move(userProfiles)),
      resourceProfiles_(std::move(resourceProfiles)),
      fileUtils_(hostname, scratchPath, saveUnspecifiedOutput),
      nodeManager_(std::make_shared<NodeManager>(communicator->ioContext(), fileUtils_, pluginName,
                                                 hostname, loadBalancerPreference,
                                                 nodeConnectionTimeout, streamIdleTimeout)),
      jobExpiry_(jobExpiry),
      pruneInterval_(pruneInterval),
      processSupervisor_(processSupervisor),
      cgroupsApi_(std::move(cgroupsApi)),
      cgroupsEnabled_(cgroupsEnabled),
      memoryOverheadPercent_(memoryOverheadPercent),
      resourceProfileConfigPath_(resourceProfileConfigPath),
      profileConfigPath_(profileConfigPath),
      serverUser_(serverUser),
      statusChangeLocks_(std::make_shared<StatusChangeLocks>()),
      unsavedJobFiles_(std::make_shared<UnsavedJobFiles>(communicator->ioContext())),
      recoveredJobFiles_(std::make_shared<RecoveredJobFiles>()) {}

// The node files stay: only the pre-stop clean-up under the nfs strategy removes them, so a
// host that stopped otherwise is judged by its stalled heartbeat. Jobs the start-up settled
// whose files neither a bootstrap answer nor the pre-stop wrote (an init that failed after
// settling them) are written now.
Api::~Api() {
  writeRecoveredJobFiles();
}

core::Error Api::init() {
  if (core::Error error = ApiBase::init())
    return error;

  const std::string problem = process_spawning::validateDrastelInstall(serverUser_);
  if (!problem.empty())
    core::log::logWarningMessage(problem, ERROR_LOCATION);

  communicator_->registerRequestHandler(
      RequestHandlerFunction<plugins::SetLoadBalancerNodesRequest>(
          [this](const std::shared_ptr<plugins::SetLoadBalancerNodesRequest>& request) {
            onSetLoadBalancerNodes(request);
          }));

  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  jobPruner_ = std::make_shared<JobPruner>(
      communicator_->ioContext(), jobRepository_, jobExpiry_, pruneInterval_,
      [weakApi](const JobPtr& job, const boost::function<void()>& onSuccess,
                const boost::function<void(const core::Error&)>&) {
        onJobPruned(weakApi, job, onSuccess);
      });

  if (core::Error error = fileUtils_.initialize())
    return error;
  if (core::Error error = fileUtils_.lockNodeDirectory(&nodeDirectoryLock_))
    return error;
  if (core::Error error = nodeManager_->initialize(jobRepository_, jobStatusNotifier_))
    return error;
  if (core::Error error = bootstrap())
    return error;
  jobPruner_->startPruneTimer();

  if (cgroupsEnabled_) {
    core::Result<std::string> current = cgroupsApi_->getCurrentCgroup();
    if (!current)
      return current.error();
    const std::string parent = core::FilePath(*current).getParent().getPath();
    core::Result<std::uint64_t> cpu = cgroupsApi_->getCpuLimit(parent);
    if (!cpu)
      return cpu.error();
    core::Result<std::uint64_t> memory = cgroupsApi_->getMemoryLimit(parent);
    if (!memory)
      return memory.error();
    parentCgroupCpuLimit_ = *cpu;
    parentCgroupMemoryLimitMb_ = *memory / kBytesPerMiB;
    if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
      core::log::logDebugMessage(
          "Initialized with cgroups - limits: cpu: " + std::to_string(parentCgroupCpuLimit_) +
              " mem: " + std::to_string(parentCgroupMemoryLimitMb_),
          ERROR_LOCATION);
    }
  }
  return core::Success();
}

void Api::onJobPruned(const std::weak_ptr<ApiBase>& weakApi, const JobPtr& job,
                      const boost::function<void()>& onSuccess) {
  std::shared_ptr<ApiBase> base = weakApi.lock();
  if (!base)
    return;
  auto* api = static_cast<Api*>(base.get());
  {
    JobLock lock = job->acquireLock();
    api->fileUtils_.deleteJobFiles(lock, job);
  }
  if (api->cgroupsEnabled_)
    api->pruneCgroup(job);
  onSuccess();
}

std::shared_ptr<JobStatusNotifier> Api::createJobStatusNotifier() {
  // The notifier outlives no Api: it is the base's member, released with it.
  Api* api = this;
  return std::make_shared<JobStatusNotifier>([api](const JobLock& jobLock, JobPtr job) {
    if (job.get() == tExitedJobBeingEnded && !isFinalJobStatus(job->status))
      return;
    if (api->deferRecoveredJobFile(job))
      return;
    core::ignore(api->persistJob(jobLock, job),
                 "persistJob logs a failed write and writes the file again until it can be");
  });
}

std::shared_ptr<JobRepository> Api::createJobRepository() {
  return std::make_shared<JobRepository>();
}

void Api::saveJob(const JobLock& jobLock, const JobPtr& job, bool writeFile) {
  checkJobLock(jobLock);
  // The repository keeps the first record of an id; a saved job replaces it.
  if (!jobRepository_->addJob(job)) {
    jobRepository_->removeJob(job);
    jobRepository_->addJob(job);
  }
  if (writeFile)
    core::ignore(persistJob(jobLock, job),
                 "persistJob logs a failed write and writes the file again until it can be");
}

// ---- Job files that could not be written -----------------------------------------------------

// The jobs whose file is behind what the plugin answered, by id, with the last write's error.
// Rewritten every second while the disk has room (a full disk is seen before a write is tried,
// so its writer does not log every second); a write that fails with room doubles the delay, up
// to a minute.
struct Api::UnsavedJobFiles {
  explicit UnsavedJobFiles(boost::asio::io_context& context) : timer(context) {}
  std::mutex mutex;
  std::map<std::string, std::pair<JobPtr, core::Error>> jobs;
  boost::asio::steady_timer timer;
  bool scheduled = false;
  std::chrono::milliseconds failedDelay{kFirstJobFileRetryMs};
};

core::Error Api::persistJob(const JobLock& jobLock, const JobPtr& job,
                            std::optional<core::AtomicWriteSync> sync) {
  checkJobLock(jobLock);
  bool wasUnsaved = false;
  {
    std::lock_guard<std::mutex> guard(unsavedJobFiles_->mutex);
    wasUnsaved = unsavedJobFiles_->jobs.count(job->id) != 0;
  }
  // A restart relies on two writes being on disk before they are reported: a new job's file
  // (Pending, with its process's identity) and a final status with its exit code. Any other
  // change (Running, Suspended) a restart derives again from the process, so its file is
  // written without waiting for the directory to reach the disk.
  if (!sync) {
    sync = job->status == kStatusPending || isFinalJobStatus(job->status)
               ? core::AtomicWriteSync::FileAndDirectory
               : core::AtomicWriteSync::FileOnly;
  }
  core::Error error = fileUtils_.writeJobToFile(const_cast<JobLock&>(jobLock), job,
                                                /*logFailure=*/!wasUnsaved, *sync);
  bool schedule = false;
  {
    std::lock_guard<std::mutex> guard(unsavedJobFiles_->mutex);
    if (error) {
      unsavedJobFiles_->jobs[job->id] = {job, error};
      schedule = !unsavedJobFiles_->scheduled;
      unsavedJobFiles_->scheduled = true;
    } else {
      unsavedJobFiles_->jobs.erase(job->id);
    }
  }
  if (error && !wasUnsaved) {
    core::log::logErrorMessage(
        "Could not write job file " + fileUtils_.getJobFilePath(job).getPath() +
            "; the job's status is kept in memory and its file written again until it can be",
        std::string(),
        core::log::LogMessageProperties{{"jobId", job->id}, {"jobStatus", job->status}},
        ERROR_LOCATION);
  } else if (!error && wasUnsaved) {
    core::log::logInfoMessage(
        "Job file written after earlier failures", std::string(),
        core::log::LogMessageProperties{{"jobId", job->id}, {"jobStatus", job->status}},
        ERROR_LOCATION);
  }
  if (schedule)
    scheduleUnsavedJobFilesRetry(std::chrono::milliseconds(kFirstJobFileRetryMs));
  return error;
}

core::Error Api::unsavedJobFileError(const JobPtr& job) const {
  std::lock_guard<std::mutex> guard(unsavedJobFiles_->mutex);
  auto it = unsavedJobFiles_->jobs.find(job->id);
  return it == unsavedJobFiles_->jobs.end() ? core::Success() : it->second.second;
}

void Api::scheduleUnsavedJobFilesRetry(std::chrono::milliseconds delay) {
  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  std::lock_guard<std::mutex> guard(unsavedJobFiles_->mutex);
  unsavedJobFiles_->timer.expires_after(delay);
  unsavedJobFiles_->timer.async_wait([weakApi](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted)
      return;
    if (std::shared_ptr<ApiBase> api = weakApi.lock())
      static_cast<Api*>(api.get())->retryUnsavedJobFiles();
  });
}

void Api::retryUnsavedJobFiles() {
  std::vector<JobPtr> jobs;
  {
    std::lock_guard<std::mutex> guard(unsavedJobFiles_->mutex);
    for (const auto& [id, entry] : unsavedJobFiles_->jobs)
      jobs.push_back(entry.first);
  }
  // A job file is a few kilobytes; without room for one the write would only fail again.
  struct statvfs room {};
  const std::string directory = fileUtils_.getHeartbeatFilePath().getParent().getPath();
  const bool full =
      !jobs.empty() && ::statvfs(directory.c_str(), &room) == 0 &&
      (static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < kJobFileRoomBytes ||
       room.f_favail == 0);
  bool failed = false;
  if (!full) {
    for (const JobPtr& job : jobs) {
      JobLock lock = job->acquireLock();
      // A job since pruned, or withdrawn at its submission, has no file to keep.
      if (jobRepository_->getJob(job->id, "*") != job) {
        std::lock_guard<std::mutex> guard(unsavedJobFiles_->mutex);
        unsavedJobFiles_->jobs.erase(job->id);
        continue;
      }
      if (persistJob(lock, job))
        failed = true;
    }
  }
  std::chrono::milliseconds delay(kFirstJobFileRetryMs);
  {
    std::lock_guard<std::mutex> guard(unsavedJobFiles_->mutex);
    if (unsavedJobFiles_->jobs.empty()) {
      unsavedJobFiles_->scheduled = false;
      unsavedJobFiles_->failedDelay = std::chrono::milliseconds(kFirstJobFileRetryMs);
      return;
    }
    if (failed) {
      delay = unsavedJobFiles_->failedDelay;
      unsavedJobFiles_->failedDelay = std::min(unsavedJobFiles_->failedDelay * 2,
                                               std::chrono::milliseconds(kLastJobFileRetryMs));
    }
  }
  scheduleUnsavedJobFilesRetry(delay);
}

void Api::setLastUpdateTime(const JobLock& jobLock, const JobPtr& job) {
  checkJobLock(jobLock);
  job->lastUpdateTime = microsec_clock::universal_time();
}

// ---- Job files of recovered jobs -------------------------------------------------------------

// The jobs whose status the start-up settled and whose files are still to say so. Each
// rewrite flushes the disk; after a reboot every job that ran needs one, and done one by one
// with their directory they held the bootstrap answer up past its deadline on a busy disk.
// A job whose process was gone (Finished) waits for the bootstrap answer: a restart before
// its file is written finds the process gone again and settles it the same way. A job whose
// process the start-up killed (Killed) is written before the start-up goes on: a restart
// after the kill would find no process and take the job for Finished, undoing what was
// answered.
struct Api::RecoveredJobFiles {
  std::mutex mutex;
  bool collecting = false;
  std::vector<JobPtr> jobs;
  std::vector<JobPtr> killed;
};

bool Api::deferRecoveredJobFile(const JobPtr& job) {
  std::lock_guard<std::mutex> guard(recoveredJobFiles_->mutex);
  if (!recoveredJobFiles_->collecting)
    return false;
  (job->status == kStatusKilled ? recoveredJobFiles_->killed : recoveredJobFiles_->jobs)
      .push_back(job);
  return true;
}

void Api::writeKilledJobFiles() {
  std::vector<JobPtr> jobs;
  {
    std::lock_guard<std::mutex> guard(recoveredJobFiles_->mutex);
    jobs.swap(recoveredJobFiles_->killed);
  }
  writeSettledJobFiles(jobs, "killed");
}

void Api::writeRecoveredJobFiles() {
  std::vector<JobPtr> jobs;
  {
    std::lock_guard<std::mutex> guard(recoveredJobFiles_->mutex);
    jobs.swap(recoveredJobFiles_->jobs);
    jobs.insert(jobs.end(), recoveredJobFiles_->killed.begin(), recoveredJobFiles_->killed.end());
    recoveredJobFiles_->killed.clear();
  }
  writeSettledJobFiles(jobs, "settled");
}

void Api::writeSettledJobFiles(const std::vector<JobPtr>& jobs, const std::string& how) {
  if (jobs.empty())
    return;
  for (const JobPtr& job : jobs) {
    JobLock lock = job->acquireLock();
    // A job pruned since has no file to keep.
    if (jobRepository_->getJob(job->id, "*") != job)
      continue;
    core::ignore(persistJob(lock, job, core::AtomicWriteSync::FileOnly),
                 "one that fails is logged and written again with the other unsaved job files");
  }
  if (core::Error error = fileUtils_.syncJobDirectory())
    core::log::logError(error, ERROR_LOCATION);
  core::log::logInfoMessage(
      "Wrote the job files of " + std::to_string(jobs.size()) + " jobs " + how + " at start-up",
      ERROR_LOCATION);
}

void Api::bootstrap(const std::shared_ptr<plugins::BootstrapRequest>& request) {
  ApiBase::bootstrap(request);
  writeRecoveredJobFiles();
}

core::Error Api::bootstrap() {
  std::vector<JobPtr> jobs;
  // A launcher that went away or stopped the plugin meanwhile no longer waits for it, and the
  // directory stays locked until the plugin has gone.
  if (core::Error error = fileUtils_.loadJobsFromFile(&jobs, entry_point::stopRequested))
    return error;

  // Until the bootstrap answer, status changes are only noted; their files are written after
  // it, with one flush of the directory.
  {
    std::lock_guard<std::mutex> guard(recoveredJobFiles_->mutex);
    recoveredJobFiles_->collecting = true;
  }
  struct StopCollecting {
    RecoveredJobFiles& files;
    ~StopCollecting() {
      std::lock_guard<std::mutex> guard(files.mutex);
      files.collecting = false;
    }
  } stopCollecting{*recoveredJobFiles_};

  for (const JobPtr& job : jobs) {
    JobLock lock = job->acquireLock();
    // A Suspended job's stopped process is settled like a running one: left alone it would
    // stay untracked, and a later resume would leave the job Running for ever.
    const bool unfinished = job->status == kStatusRunning || job->status == kStatusPending ||
                            job->status == kStatusSuspended;
    if (unfinished && job->pid) {
      if (!isRecordedProcessAlive(job)) {
        if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
          core::log::logDebugMessage(
              "Marking job finished because it is no longer running", std::string(),
              core::log::LogMessageProperties{{"jobId", job->id}}, ERROR_LOCATION);
        }
        // Its process is gone: it has ended, whatever the clock said at its last update.
        jobStatusNotifier_->endJob(
            lock, job, kStatusFinished, microsec_clock::universal_time(),
            "Job marked as finished because it was no longer running after Launcher restarted",
            std::string());
      } else if (core::Error error =
                     process_spawning::killProcess(*job->pid, SIGKILL, /*includeChildren=*/true)) {
        // The job stays out of this run, its file as it was.
        error.addProperty("jobId", job->id);
        core::log::logError(error, ERROR_LOCATION);
        continue;
      } else {
        jobStatusNotifier_->endJob(lock, job, kStatusKilled, microsec_clock::universal_time(),
                                   "Job killed because the Launcher restarted", std::string());
      }
    }
    // A job whose status stays keeps its file as it is, in whatever layout another writer
    // gave it: it holds what the job is.
    saveJob(lock, job, /*writeFile=*/false);
  }
  // On disk before anything is answered or done with them.
  writeKilledJobFiles();

  jobPruner_->pruneExpiredJobs();

  if (cgroupsEnabled_) {
    const bool debug = core::log::isLogLevel(core::log::LogLevel::DEBUG);
    core::Result<std::string> jobsGroup = cgroupsApi_->getJobsCgroup();
    if (!jobsGroup) {
      if (debug)
        core::log::logDebugMessage(jobsGroup.error().asString(), ERROR_LOCATION);
      return core::Success();
    }
    std::vector<core::FilePath> children;
    if (core::Error error = core::FilePath(*jobsGroup).getChildren(children)) {
      if (debug)
        core::log::logDebugMessage(error.asString(), ERROR_LOCATION);
      return core::Success();
    }
    // Every job process of the previous run is gone or killed by now, so every group left
    // is an orphan; one still holding a process cannot be removed and is only logged.
    for (const core::FilePath& child : children) {
      if (!child.isDirectory())
        continue;
      if (core::Error error = cgroupsApi_->removeGroup(child.getPath())) {
        error.addProperty("orphan cgroup to remove", child.getPath());
        if (debug)
          core::log::logDebugMessage(error.asString(), ERROR_LOCATION);
      }
    }
  }
  return core::Success();
}

void Api::onPreStop() {
  core::log::logInfoMessage("Local plugin: running pre-stop cleanup", ERROR_LOCATION);
  // Settled at start-up, in case no bootstrap request came to write them after.
  writeRecoveredJobFiles();
  std::string hostname = hostname_;
  if (nodeManager_) {
    nodeManager_->beginShutdown();
    hostname = nodeManager_->hostname();
  }
  const ptime now = microsec_clock::universal_time();
  int marked = 0;
  for (const JobPtr& job : jobRepository_->getJobs("*")) {
    if (job->host != hostname)
      continue;
    JobLock lock = job->acquireLock();
    if (!isFinalJobStatus(job->status)) {
      jobStatusNotifier_->updateJobStatus(lock, job, kStatusFailed, now, "Launcher shutting down",
                                          std::string());
      ++marked;
    }
  }
  core::log::logInfoMessage("Local plugin: marked " + std::to_string(marked) + " jobs Failed",
                            ERROR_LOCATION);

  if (nodeManager_ && nodeManager_->loadBalancerType() == LoadBalancerType::Nfs) {
    if (core::Error error = fileUtils_.removeHeartbeatFile()) {
      error.addProperty("description", "Failed to remove NFS heartbeat file during shutdown");
      core::log::logError(error, ERROR_LOCATION);
    }
    if (core::Error error = fileUtils_.removeAddressesFile()) {
      error.addProperty("description", "Failed to remove NFS addrs file during shutdown");
      core::log::logError(error, ERROR_LOCATION);
    }
  }
}

void Api::pruneCgroup(const JobPtr& job) const {
  const bool debug = core::log::isLogLevel(core::log::LogLevel::DEBUG);
  const std::string path = getJobCgroupPath(job);
  if (path.empty()) {
    if (debug) {
      core::log::logDebugMessage(
          "Cgroup support is enabled, but no cgroup path found in misc job data. Skipping cgroup "
          "prune for job " +
              job->name + " with id " + job->id,
          ERROR_LOCATION);
    }
    return;
  }
  if (!cgroupsApi_->groupExists(path)) {
    if (debug) {
      core::log::logDebugMessage("Cgroup " + path + " for job " + job->name +
                                     " does not exist anymore. Skipping cgroup prune.",
                                 ERROR_LOCATION);
    }
    return;
  }
  core::Result<bool> live = cgroupsApi_->hasLiveProcesses(path);
  if (!live) {
    core::Error error = live.error();
    error.addProperty("operation", "Remove cgroup on job prune, check for live processes");
    error.addProperty("jobName", job->name);
    core::log::logError(error, ERROR_LOCATION);
  } else if (*live) {
    if (debug) {
      core::log::logDebugMessage("Skip pruning cgroup " + path + " for job " + job->name +
                                     " because it still has live processes.",
                                 ERROR_LOCATION);
    }
  } else if (core::Error error = cgroupsApi_->removeGroup(path)) {
    error.addProperty("operation", "Remove cgroup on job prune");
    error.addProperty("jobName", job->name);
    core::log::logError(error, ERROR_LOCATION);
  }
}

core::Error Api::reloadProfiles() {
  // Two reloads at once (SIGHUP and a reload request) would each swap the two pointers one at
  // a time, so readers could meet objects of different reloads; one reload at a time keeps
  // every pair from the same files.
  std::lock_guard<std::mutex> guard(reloadMutex_);
  auto loaded =
      loadAndValidateProfiles(resourceProfileConfigPath_, profileConfigPath_, cgroupsEnabled_);
  if (!loaded)
    return loaded.error();
  resourceProfiles_.store(loaded->first);
  userProfiles_.store(loaded->second);
  keepLastKnownGoodFilesCopy(resourceProfileConfigPath_, profileConfigPath_);
  return core::Success();
}

void Api::onSetLoadBalancerNodes(std::shared_ptr<plugins::SetLoadBalancerNodesRequest> request) {
  nodeManager_->updateNodeList(request->getNodes());
  communicator_->sendResponse(
      plugins::SetLoadBalancerNodesResponse(request->getRequestId(), nextResponseId()));
}

core::json::Array Api::gatherResourceLimits(const core::system::User& user) const {
  const std::shared_ptr<IUserProfiles> profiles = userProfiles();
  core::json::Array limits;
  if (!profiles->isCpuCountNegative(user)) {
    core::Result<std::string> current = cgroupsApi_->getCurrentCgroup();
    if (!current) {
      if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
        core::log::logDebugMessage(
            "Could not determine if cgroups v2 is enabled. Not returning a CPU resource limit as "
            "cgroups v2 is required to implement them. Some additional details: " +
                current.error().asString(),
            ERROR_LOCATION);
      }
    } else {
      limits.push_back(limitEntry("cpuCount", profiles->cpuCount(user), parentCgroupCpuLimit_,
                                  profiles->defaultCpuCount(user)));
    }
  }
  if (!profiles->isMemoryMbNegative(user)) {
    limits.push_back(limitEntry("memory", profiles->memoryMb(user), parentCgroupMemoryLimitMb_,
                                profiles->defaultMemory(user)));
  }
  return limits;
}

void Api::getClusterInfo(const std::shared_ptr<plugins::ClusterInfoRequest>& request) {
  core::system::User user;
  if (!ApiBase::getUser(request->getRequestId(), request->getRequestUsername(), &user))
    return;
  // One reference to each profile object for the whole answer: a reload may swap them.
  const std::shared_ptr<IUserProfiles> profiles = userProfiles();
  const std::shared_ptr<ResourceProfiles> resources = resourceProfiles();

  core::json::Array config;
  for (const char* name : {"pamProfile", "encryptedPassword", "initializationVector"})
    config.push_back(JobConfig{name, "string", std::string()}.toJson());

  communicator_->sendResponse(plugins::ClusterInfoResponse(
      request->getRequestId(), nextResponseId(), false, core::json::Array(), config,
      gatherResourceLimits(user), core::json::Array(),
      profiles->resourceProfiles(user, *resources)));
}

void Api::getJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request, JobPtr job) {
  JobLock lock = job->acquireLock();
  communicator_->sendResponse(plugins::JobNetworkResponse(request->getRequestId(), nextResponseId(),
                                                          job->host,
                                                          nodeManager_->nodeAddresses(job->host)));
}

core::Result<plugins::MetricsResponse> Api::getImplMetrics() {
  return plugins::MetricsResponse();
}

void Api::configReload(const std::shared_ptr<plugins::ConfigReloadRequest>& request) {
  core::Error error = reloadProfiles();
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    // The loaders put their text in the description; a system error's message is only the
    // name of its code.
    const std::string description = error.getProperty("description");
    communicator_->sendResponse(plugins::ConfigReloadResponse(
        request->getRequestId(), nextResponseId(),
        plugins::configReloadErrorTypeFromString(error.getProperty("errorType")),
        description.empty() ? error.getMessage() : description));
    return;
  }
  communicator_->sendResponse(
      plugins::ConfigReloadResponse(request->getRequestId(), nextResponseId(),
                                    plugins::ConfigReloadErrorType::None, std::string()));
}

// ---- Submission ------------------------------------------------------------------------------

// A job's status changes by submission, watching and exit are made one at a time, from taking
// the job's lock to the end of their notification: the notifier lets go of the job's lock while
// its subscribers run, and the status stream reads the job's status then, so a change made in
// that gap would be sent in place of the one being notified (a quick job's Running would reach
// the launcher as a second Finished). One of a fixed set of mutexes serves each job; the job's
// lock is always taken after it.
struct Api::StatusChangeLocks {
  std::mutex& forJob(const JobPtr& job) {
    return mutexes[std::hash<std::string>()(job->id) % mutexes.size()];
  }
  std::array<std::mutex, 64> mutexes;
};

struct Api::WatchTimer {
  explicit WatchTimer(boost::asio::io_context& context) : timer(context) {}
  boost::asio::deadline_timer timer;
};

void Api::refuseSubmission(std::uint64_t requestId, int code, const std::string& message) {
  communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(), code, message));
}

void Api::removeJobCgroup(const std::string& path) const {
  if (path.empty())
    return;
  if (core::Error error = cgroupsApi_->removeGroup(path)) {
    error.addProperty("description", "Could not remove the cgroup of a refused job");
    core::log::logError(error, ERROR_LOCATION);
  }
}

void Api::submitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request, JobPtr job) {
  const std::uint64_t requestId = request->getRequestId();
  const std::shared_ptr<IUserProfiles> profiles = userProfiles();
  const std::shared_ptr<ResourceProfiles> resources = resourceProfiles();

  core::system::User user;
  if (!ApiBase::getUser(requestId, job->user, &user))
    return;

  // The user's bounds, narrowed by the limits of the group the plugin's own group lies in.
  std::vector<double> maximumBounds{profiles->cpuCount(user), profiles->memoryMb(user)};
  if (cgroupsEnabled_) {
    const double parents[] = {static_cast<double>(parentCgroupCpuLimit_),
                              static_cast<double>(parentCgroupMemoryLimitMb_)};
    for (std::size_t i = 0; i < maximumBounds.size(); ++i) {
      if (maximumBounds[i] == 0)
        maximumBounds[i] = parents[i];
      else if (parents[i] != 0)
        maximumBounds[i] = std::min(maximumBounds[i], parents[i]);
    }
  }

  core::Result<std::string> id = newJobId();
  if (!id) {
    core::log::logError(id.error(), ERROR_LOCATION);
    refuseSubmission(requestId, plugins::ErrorResponse::Unknown, id.error().getMessage());
    return;
  }
  job->id = *id;
  job->submissionTime = microsec_clock::universal_time();
  job->host = nodeManager_->hostname();
  setJobOriginalHost(job, hostname_);
  const std::string command = !job->command.empty() ? job->command : job->exe;

  core::system::User groupUser;
  if (!ApiBase::getUser(requestId, job->user, &groupUser))
    return;
  if (!job->group.empty() && !ApiBase::userBelongsToGroup(requestId, groupUser, job->group))
    return;

  for (const Mount& mount : job->mounts) {
    if (!isHostMount(mount)) {
      refuseSubmission(
          requestId, plugins::ErrorResponse::InvalidRequest,
          "Invalid mount: " + mount.toJson().write() + " - only host mounts are supported");
      return;
    }
  }
  for (const Mount& mount : job->mounts) {
    if (!isUsableMountPath(hostMountPath(mount)) || !isUsableMountPath(mount.mountPath)) {
      refuseSubmission(requestId, plugins::ErrorResponse::InvalidRequest,
                       "Invalid mount: " + mount.toJson().write() +
                           " - mount paths must be absolute and must not contain ':'");
      return;
    }
  }

  const std::pair<core::FilePath, core::FilePath> outputPaths = fileUtils_.getJobOutputPaths(job);

  std::string pamProfile;
  job->getJobConfigValue("pamProfile", &pamProfile);

  std::string password;
  std::string encryptedPassword;
  if (job->getJobConfigValue("encryptedPassword", &encryptedPassword) &&
      !encryptedPassword.empty()) {
    std::string iv;
    if (!job->getJobConfigValue("initializationVector", &iv)) {
      refuseSubmission(requestId, plugins::ErrorResponse::InvalidRequest,
                       "initializationVector required");
      return;
    }
    if (iv.size() < kMinimumIvLength) {
      refuseSubmission(requestId, plugins::ErrorResponse::InvalidRequest,
                       "initializationVector too small - must be at least 8 bytes");
      return;
    }
    core::Error error = core::system::crypto::decryptFromBase64(
        encryptedPassword, core::http::secure_cookie::getKey(), iv, password);
    if (error) {
      password.clear();
      refuseSubmission(requestId, plugins::ErrorResponse::InvalidRequest,
                       "Password or initializationVector format is invalid");
      return;
    }
  }

  // A type given twice would be judged by one entry and launched with the other.
  std::set<std::string> seenTypes;
  for (const ResourceLimit& limit : job->resourceLimits) {
    if (!seenTypes.insert(limit.type).second) {
      refuseSubmission(requestId, plugins::ErrorResponse::InvalidRequest,
                       "Resource limit " + limit.type + " given more than once");
      return;
    }
  }

  if (!job->systemJob) {
    const bool custom = job->resourceProfile == kCustomProfile;
    const auto profile = resources->profiles.find(job->resourceProfile);
    if (!custom && profile == resources->profiles.end()) {
      refuseSubmission(requestId, plugins::ErrorResponse::InvalidRequest,
                       "Unknown resource profile");
      return;
    }
    if (!profiles->hasResourceProfile(user, job->resourceProfile)) {
      refuseSubmission(requestId, plugins::ErrorResponse::InvalidRequest,
                       "Invalid resource profile for user");
      return;
    }
    if (!custom) {
      // The profile's limits; a type the profile leaves out keeps the job's own limit, and
      // the user's defaults below fill in the rest.
      std::vector<ResourceLimit> limits = profile->second.toResourceLimits();
      std::set<std::string> profileTypes;
      for (const ResourceLimit& limit : limits)
        profileTypes.insert(limit.type);
      for (const ResourceLimit& limit : job->resourceLimits) {
        if (profileTypes.count(limit.type) == 0)
          limits.push_back(limit);
      }
      job->resourceLimits = std::move(limits);
    }
    std::map<std::string, ResourceLimit> limitsByType;
    for (const ResourceLimit& limit : job->resourceLimits)
      limitsByType[limit.type] = limit;
    if (core::Error error =
            applyResourceLimits(user, maximumBounds, requestId, limitsByType, job)) {
      core::log::logError(error, ERROR_LOCATION);
      return;
    }
  }

  std::string cgroupPath;
  if (cgroupsEnabled_) {
    // The cgroup cannot hold a job to less than one CPU: refused before any group is made.
    const std::string cpus = firstLimitValue(job->resourceLimits, kCpuCountType);
    const std::optional<double> cpuCount = core::safe_convert::parseDouble(cpus);
    if (cpuCount && *cpuCount < 1) {
      refuseSubmission(requestId, plugins::ErrorResponse::InvalidRequest,
                       "Specified CPU resource limit invalid. Must be at least 1.");
      return;
    }
    core::Result<std::string> created = createJobCgroup(job);
    core::Error error;
    if (!created) {
      error = created.error();
    } else {
      cgroupPath = *created;
      job->pluginData[kJobCgroupPathAttribute] = cgroupPath;
      error = setCgroupLimits(cgroupPath, job->resourceLimits);
    }
    if (error) {
      core::log::logError(error, ERROR_LOCATION);
      removeJobCgroup(cgroupPath);
      refuseSubmission(requestId, plugins::ErrorResponse::Unknown,
                       "Could not configure resource limits for job " + job->name);
      return;
    }
  }

  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  const std::weak_ptr<JobStatusNotifier> weakNotifier = jobStatusNotifier_;
  const std::shared_ptr<StatusChangeLocks> statusChangeLocks = statusChangeLocks_;
  const std::shared_ptr<cgroups::ICgroupsApi> cgroupsApi = cgroupsApi_;
  auto outputFailures = std::make_shared<OutputFileFailures>(outputPaths.first.getPath(),
                                                             outputPaths.second.getPath());
  job->pluginData[kJobOutputFailuresAttribute] = outputFailures;
  core::system::ProcessCallbacks callbacks;
  callbacks.onStderr = [errorPath = outputPaths.second, user = job->user, outputFailures](
                           core::system::ProcessOperations&, const std::string& chunk) {
    outputFailures->noteShellError(chunk);
    writeDrastelErrorChunk(errorPath, user, chunk);
  };
  callbacks.onExit = [weakApi, weakNotifier, statusChangeLocks, cgroupsApi, job,
                      cgroupPath](int exitCode) {
    onJobExit(weakApi, weakNotifier, statusChangeLocks, cgroupsApi, job, cgroupPath, exitCode);
  };

  std::unique_lock<std::mutex> statusChange(statusChangeLocks_->forJob(job));
  JobLock lock = job->acquireLock();
  const ptime launchTime = microsec_clock::universal_time();
  const std::string cpuLimit = firstLimitValue(job->resourceLimits, kCpuCountType);
  const std::string memoryLimit =
      formatMemoryLimits(firstLimitValue(job->resourceLimits, kMemoryType), memoryOverheadPercent_);
  std::shared_ptr<core::system::AsioAsyncChildProcess> child;
  core::Error error = process_spawning::launchProcess(
      processSupervisor_, !job->command.empty(), command, job->args, job->stdin, job->environment,
      job->user, job->group, outputPaths.first.getPath(), outputPaths.second.getPath(),
      job->workingDirectory, pamProfile, password, job->mounts, callbacks, cgroupPath, cpuLimit,
      memoryLimit, &child, true);
  password.clear();
  if (error) {
    lock.unlock();
    core::log::logError(error, ERROR_LOCATION);
    removeJobCgroup(cgroupPath);
    refuseSubmission(requestId, plugins::ErrorResponse::Unknown, "Could not launch process");
    return;
  }

  job->pid = child->getPid();
  // Recovery after a restart acts only on a process that still has this identity.
  core::Result<std::string> identity = getProcessIdentity(*job->pid);
  if (identity) {
    setJobProcessIdentity(job, *identity);
  } else {
    core::Error identityError = identity.error();
    identityError.addProperty("jobId", job->id);
    core::log::logError(identityError, ERROR_LOCATION);
  }
  saveJob(lock, job, /*writeFile=*/false);
  jobStatusNotifier_->updateJobStatus(lock, job, kStatusPending, launchTime, std::string(),
                                      std::string());
  // A job without its file would be lost at the next start while its process ran on
  // untracked, so it is not reported as submitted: its process tree is stopped and the caller
  // learns why.
  if (core::Error writeError = unsavedJobFileError(job)) {
    withdrawLaunchedJob(lock, job);
    lock.unlock();
    statusChange.unlock();
    refuseSubmission(requestId, plugins::ErrorResponse::Unknown,
                     jobFileErrorText(fileUtils_.getJobFilePath(job), writeError));
    return;
  }
  startProcessWatchTimer(job, 0);
  const core::json::Object jobJson = job->toJson();
  lock.unlock();
  statusChange.unlock();
  sendSubmittedJob(requestId, jobJson);
}

void Api::withdrawLaunchedJob(const JobLock& jobLock, const JobPtr& job) {
  checkJobLock(jobLock);
  jobRepository_->removeJob(job);
  // The exit callback then only removes the job's default output files and its cgroup.
  job->pluginData[kJobRefusedAttribute] = true;
  if (core::Error error =
          process_spawning::killProcess(*job->pid, SIGKILL, /*includeChildren=*/true)) {
    error.addProperty("jobId", job->id);
    core::log::logError(error, ERROR_LOCATION);
  }
}

// ---- Resource and cgroup limits --------------------------------------------------------------

core::Error Api::applyResourceLimits(const core::system::User& user,
                                     const std::vector<double>& maximumBounds,
                                     std::uint64_t requestId,
                                     std::map<std::string, ResourceLimit>& limitsByType,
                                     const JobPtr& job) {
  const std::shared_ptr<IUserProfiles> profiles = userProfiles();
  const double maxCpus = profiles->cpuCount(user);
  const double maxMemory = profiles->memoryMb(user);
  const double defaultCpus = profiles->defaultCpuCount(user);
  const double defaultMemory = profiles->defaultMemory(user);
  const double cpuBound = maximumBounds.size() > 0 ? maximumBounds[0] : 0;
  const double memoryBound = maximumBounds.size() > 1 ? maximumBounds[1] : 0;

  auto addWhenMissing = [&](const std::string& type, double value) {
    if (value == 0 || limitsByType.count(type) != 0)
      return;
    ResourceLimit limit{type, formatLimitValue(value), std::string(), std::string()};
    job->resourceLimits.push_back(limit);
    limitsByType[type] = limit;
  };
  addWhenMissing(kCpuCountType, defaultCpus);
  addWhenMissing(kMemoryType, defaultMemory);
  if (maxCpus > 0 && cpuBound > 0)
    addWhenMissing(kCpuCountType, cpuBound);
  if (maxMemory > 0 && memoryBound > 0)
    addWhenMissing(kMemoryType, memoryBound);

  struct BoundCheck {
    std::string displayName;
    double maximum;
    std::string type;
  };
  std::vector<BoundCheck> checks;
  if (maxCpus > 0)
    checks.push_back({"CPU", cpuBound, kCpuCountType});
  if (maxMemory > 0)
    checks.push_back({"Memory", memoryBound, kMemoryType});
  for (const BoundCheck& check : checks) {
    const auto limit = limitsByType.find(check.type);
    if (limit == limitsByType.end())
      continue;
    if (!validateResourceLimit(requestId, limit->second.value, check.displayName, false,
                               check.maximum)) {
      return core::systemError(EINVAL,
                               " Requested limits for " + check.type +
                                   " are not within the bounds for user profile " +
                                   user.getUsername() + " of maximum " + check.type,
                               ERROR_LOCATION);
    }
  }

  const std::pair<const char*, const char*> orders[] = {{kCpuCountType, "max-cpus"},
                                                        {kMemoryType, "max-mem-mb"}};
  for (const auto& [type, maximumType] : orders) {
    if (!validateLimitOrder(requestId, limitsByType, maximumType, type)) {
      return core::systemError(EINVAL,
                               std::string("Requested limits for ") + type +
                                   " are not lower than the maximum bounds for user profile " +
                                   user.getUsername(),
                               ERROR_LOCATION);
    }
  }
  return core::Success();
}

bool Api::validateLimitOrder(std::uint64_t requestId,
                             const std::map<std::string, ResourceLimit>& limitsByType,
                             const std::string& first, const std::string& second) {
  const auto firstLimit = limitsByType.find(first);
  const auto secondLimit = limitsByType.find(second);
  if (firstLimit == limitsByType.end() || secondLimit == limitsByType.end())
    return true;
  const double firstValue = core::safe_convert::parseDoubleOr(firstLimit->second.value, 0);
  const double secondValue = core::safe_convert::parseDoubleOr(secondLimit->second.value, 0);
  if (firstValue > secondValue) {
    refuseSubmission(requestId, plugins::ErrorResponse::InvalidRequest,
                     "Specified " + first + " resource limit must be smaller than or equal to " +
                         "specified " + second);
    return false;
  }
  return true;
}

core::Result<std::string> Api::createJobCgroup(const JobPtr& job) {
  core::Result<std::string> jobsGroup = cgroupsApi_->getJobsCgroup();
  if (!jobsGroup) {
    core::Error error = jobsGroup.error();
    error.addProperty("operation", "Get cgroup on job submit");
    return core::unexpected(error);
  }
  core::Result<std::string> child = cgroupsApi_->createChildCgroup(*jobsGroup, job->id);
  if (!child) {
    core::Error error = child.error();
    error.addProperty("operation", "Create job cgroup on job submit");
    return core::unexpected(error);
  }
  return *child;
}

core::Error Api::setCgroupLimits(const std::string& path,
                                 const std::vector<ResourceLimit>& limits) {
  for (const ResourceLimit& limit : limits) {
    if (limit.type == kCpuCountType) {
      const std::optional<double> cpus = core::safe_convert::parseDouble(limit.value);
      // Not finite or out of range: no whole CPU count to hand to the group.
      if (!cpus || !std::isfinite(*cpus) || *cpus < 0 ||
          *cpus >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return core::systemError(
            EINVAL, "Could not convert CPU " + limit.value + " limit to number", ERROR_LOCATION);
      }
      if (core::Error error = cgroupsApi_->setCpuLimit(path, static_cast<std::uint64_t>(*cpus))) {
        error.addProperty("description", "Could not set CPU limit for job");
        return error;
      }
    } else if (limit.type == kMemoryType) {
      const std::optional<double> megabytes = core::safe_convert::parseDouble(limit.value);
      if (!megabytes) {
        return core::systemError(
            EINVAL, "Could not convert memory " + limit.value + " limit to number", ERROR_LOCATION);
      }
      const double bytes = std::round(*megabytes * static_cast<double>(kBytesPerMiB));
      // 2^63 is the first double beyond the signed 64-bit range.
      if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0 || bytes < 0) {
        return core::systemError(EINVAL, "Memory limit " + limit.value + " is too large",
                                 ERROR_LOCATION);
      }
      if (core::Error error = cgroupsApi_->setMemoryLimit(path, static_cast<std::uint64_t>(bytes),
                                                          memoryOverheadPercent_)) {
        error.addProperty("description", "Could not set memory limit for job");
        return error;
      }
    }
  }
  return core::Success();
}

// ---- Process watching and completion ---------------------------------------------------------

void Api::startProcessWatchTimer(const JobPtr& job, int retryCount) {
  if (retryCount > kLastWatchRetry) {
    core::log::logErrorMessage("Job " + job->id +
                                   " did not transition to running state within a reasonable "
                                   "time. Canceling timer.",
                               ERROR_LOCATION);
    return;
  }
  const long delayMs =
      retryCount <= kLastDoublingRetry ? kFirstWatchDelayMs << retryCount : kLongWatchDelayMs;
  auto timer = std::make_shared<WatchTimer>(communicator_->ioContext());
  timer->timer.expires_at(microsec_clock::universal_time() +
                          boost::posix_time::milliseconds(delayMs));
  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  timer->timer.async_wait([weakApi, timer, retryCount, job](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted)
      return;
    if (std::shared_ptr<ApiBase> api = weakApi.lock())
      static_cast<Api*>(api.get())->onProcessWatchTimer(timer, retryCount, job);
  });
}

void Api::onProcessWatchTimer(const std::shared_ptr<WatchTimer>&, int retryCount,
                              const JobPtr& job) {
  std::lock_guard<std::mutex> statusChange(statusChangeLocks_->forJob(job));
  JobLock lock = job->acquireLock();
  if (job->status == kStatusFinished || job->status == kStatusKilled || !job->pid)
    return;
  core::system::ProcessInfo info;
  if (core::Error error = core::system::processInfo(*job->pid, &info)) {
    if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
      core::log::logDebugMessage(
          "Could not get process info for job " + job->id +
              " - retrying. Details from process info API: " + error.asString(),
          ERROR_LOCATION);
    }
    startProcessWatchTimer(job, retryCount + 1);
    return;
  }
  // Until the launch's fork has executed the helper, the child still shows this program's
  // command line; on a busy host that can outlast the first watch steps.
  if (info.exe == kDrastelExecutable || info.exe == ownExecutableName()) {
    startProcessWatchTimer(job, retryCount + 1);
    return;
  }
  jobStatusNotifier_->updateJobStatus(lock, job, kStatusRunning, microsec_clock::universal_time(),
                                      std::string(), std::string());
}

void Api::onJobExit(const std::weak_ptr<ApiBase>& weakApi,
                    const std::weak_ptr<JobStatusNotifier>& weakNotifier,
                    const std::shared_ptr<StatusChangeLocks>& statusChangeLocks,
                    const std::shared_ptr<cgroups::ICgroupsApi>& cgroupsApi, const JobPtr& job,
                    const std::string& cgroupPath, int exitCode) {
  std::lock_guard<std::mutex> statusChange(statusChangeLocks->forJob(job));
  JobLock lock = job->acquireLock();
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"jobId", job->id},
                                                 {"jobExitCode", std::to_string(exitCode)}};
    if (job->pid)
      properties->emplace_back("jobPid", std::to_string(*job->pid));
    return std::string("Job exited");
  });
  job->exitCode = exitCode;

  // The notifier writes job files through the Api, so it is used only while the Api lives.
  const std::shared_ptr<ApiBase> base = weakApi.lock();
  if (job->pluginData.count(kJobRefusedAttribute) != 0) {
    // Never reported as submitted: nothing of it is kept.
    if (base)
      static_cast<Api*>(base.get())->fileUtils_.deleteJobFiles(lock, job);
  } else if (job->status != kStatusKilled) {
    if (std::shared_ptr<JobStatusNotifier> notifier = base ? weakNotifier.lock() : nullptr) {
      if (job->status == kStatusPending) {
        // Its process has already ended, so "Running" is only reported: a file with it would
        // be replaced at once by the final one written below, which is what a restart reads.
        // Until then the synced Pending file stands, which a restart treats the same way.
        struct Marked {
          explicit Marked(const JobPtr& exited) { tExitedJobBeingEnded = exited.get(); }
          ~Marked() { tExitedJobBeingEnded = nullptr; }
        } marked(job);
        notifier->updateJobStatus(lock, job, kStatusRunning, microsec_clock::universal_time(),
                                  std::string(), std::string());
      }
      // The process has exited: the job's end, whatever the clock says now.
      notifier->endJob(lock, job, kStatusFinished, microsec_clock::universal_time(), std::string(),
                       std::string());
    }
  } else if (base) {
    // A killed job keeps its status; its file still gets the exit code.
    auto* api = static_cast<Api*>(base.get());
    api->setLastUpdateTime(lock, job);
    core::ignore(api->persistJob(lock, job),
                 "persistJob logs a failed write and writes the file again until it can be");
  }

  if (!cgroupPath.empty()) {
    if (core::Error error = cgroupsApi->removeGroup(cgroupPath)) {
      error.addProperty("description", "Could not remove cgroup for job " + job->name);
      core::log::logError(error, ERROR_LOCATION);
    }
  }
}

// ---- Job control -----------------------------------------------------------------------------

void Api::controlJob(const std::shared_ptr<plugins::JobControlRequest>& request, JobPtr job) {
  // Taken before the job's lock, as every status change of a job is (see StatusChangeLocks).
  std::unique_lock<std::mutex> statusChange(statusChangeLocks_->forJob(job));
  JobLock lock = job->acquireLock();
  if (!isRemoteJob(job, nodeManager_->hostname(), hostname_)) {
    controlLocalJob(request, lock, job);
    return;
  }

  const auto& names = plugins::controlOperationNames();
  const auto name = names.find(request->getOperation());
  const std::string path = "/jobs/" + request->getEncodedJobId() + "/control";
  core::json::Object body;
  body.insert("operation",
              name == names.end() ? std::to_string(request->getOperation()) : name->second);
  const auto [onResponse, onError] =
      proxiedJobControlHandlers(weak_from_this(), request->getRequestId(), job->id, path);
  nodeManager_->connectToNode(job->host, path, request->getRequestUsername(), body, onResponse,
                              onError, core::http::ChunkHandler());
}

void Api::controlLocalJob(const std::shared_ptr<plugins::JobControlRequest>& request,
                          JobLock& jobLock, const JobPtr& job) {
  checkJobLock(jobLock);
  const std::uint64_t requestId = request->getRequestId();
  if (!job->pid) {
    refuseSubmission(requestId, plugins::ErrorResponse::JobControlFailure, "Job pid unknown");
    return;
  }

  int signal = 0;
  const char* newStatus = nullptr;
  switch (request->getOperation()) {
    case plugins::JobControlSuspend:
      if (job->status != kStatusRunning) {
        refuseSubmission(requestId, plugins::ErrorResponse::InvalidJobState,
                         "Job must be running to suspend it");
        return;
      }
      signal = SIGSTOP;
      newStatus = kStatusSuspended;
      break;
    case plugins::JobControlResume:
      signal = SIGCONT;
      newStatus = kStatusRunning;
      break;
    case plugins::JobControlStop:
      if (job->status != kStatusRunning) {
        refuseSubmission(requestId, plugins::ErrorResponse::InvalidJobState,
                         "Job must be running to stop it");
        return;
      }
      signal = SIGTERM;
      break;
    case plugins::JobControlKill:
      signal = SIGKILL;
      newStatus = kStatusKilled;
      break;
    default:
      BOOST_ASSERT_MSG(false, "job control operation not supported for local jobs");
      refuseSubmission(requestId, plugins::ErrorResponse::InvalidRequest,
                       "Operation not supported");
      return;
  }

  // The pid is signalled only while it still belongs to the job's process: once the job has
  // ended the kernel may have given it to another program, whose tree must not be touched.
  // Such a pid is answered as one that no longer exists.
  const std::string recorded = getJobProcessIdentity(job);
  core::Result<std::string> identity = getProcessIdentity(*job->pid);
  core::Error error;
  if (!recorded.empty() && identity && *identity == recorded) {
    error = process_spawning::killProcess(*job->pid, signal, /*includeChildren=*/true);
  } else {
    core::log::logDebugMessage(
        "Job process is gone; nothing signalled", std::string(),
        core::log::LogMessageProperties{{"jobId", job->id}, {"pid", std::to_string(*job->pid)}},
        ERROR_LOCATION);
  }
  if (error) {
    error.addProperty("jobId", job->id);
    core::log::logError(error, ERROR_LOCATION);
    refuseSubmission(requestId, plugins::ErrorResponse::JobControlFailure,
                     "Failed to change job state");
    return;
  }
  if (newStatus != nullptr) {
    // A kill that was carried out ends the job whatever the clock says.
    if (isFinalJobStatus(newStatus))
      jobStatusNotifier_->endJob(jobLock, job, newStatus, microsec_clock::universal_time(),
                                 std::string(), std::string());
    else
      jobStatusNotifier_->updateJobStatus(jobLock, job, newStatus, microsec_clock::universal_time(),
                                          std::string(), std::string());
    // Done is answered only once it is stored: a restart would otherwise show the job as it
    // was before. The new status stays in force and its file is written once it can be.
    if (core::Error writeError = unsavedJobFileError(job)) {
      refuseSubmission(requestId, plugins::ErrorResponse::JobControlFailure,
                       jobFileErrorText(fileUtils_.getJobFilePath(job), writeError));
      return;
    }
  }
  communicator_->sendResponse(
      plugins::JobControlResponse(requestId, nextResponseId(), kControlSucceeded, true));
}

std::pair<core::http::ResponseHandler, core::http::ErrorHandler> Api::proxiedJobControlHandlers(
    const std::weak_ptr<ApiBase>& weakApi, std::uint64_t requestId, const std::string& jobId,
    const std::string& path) {
  core::http::ResponseHandler onResponse = [weakApi, requestId, jobId,
                                            path](const core::http::Response& response) {
    if (std::shared_ptr<ApiBase> api = weakApi.lock())
      static_cast<Api*>(api.get())->onProxiedJobControlResponse(response, requestId, jobId, path);
  };
  core::http::ErrorHandler onError = [weakApi, requestId, jobId, path](const core::Error& error) {
    if (std::shared_ptr<ApiBase> api = weakApi.lock())
      static_cast<Api*>(api.get())->onProxiedJobControlError(error, requestId, jobId, path);
  };
  return {onResponse, onError};
}

void Api::onProxiedJobControlResponse(const core::http::Response& response, std::uint64_t requestId,
                                      const std::string&, const std::string& path) {
  auto fail = [&](const core::Error& error) {
    if (error)
      core::log::logError(error, ERROR_LOCATION);
    core::log::logErrorMessage(
        "Received unexpected error response from " + path + ": " + response.body(), ERROR_LOCATION);
    refuseSubmission(requestId, plugins::ErrorResponse::Unknown, kProxyFailure);
  };

  core::json::Value value;
  if (core::Error parseError = value.parse(response.body())) {
    core::Error error("ProxiedJobControlError", 1, "Failed to parse proxied job response.",
                      parseError, ERROR_LOCATION);
    fail(error);
    return;
  }
  if (!value.isObject()) {
    fail(core::Success());
    return;
  }
  const core::json::Object body = value.getObject();
  if (response.statusCode() == 200) {
    std::string statusMessage;
    bool operationComplete = false;
    core::Error error = core::json::readObject(body, "statusMessage", statusMessage);
    if (!error)
      error = core::json::readObject(body, "operationComplete", operationComplete);
    if (error) {
      fail(error);
      return;
    }
    communicator_->sendResponse(
        plugins::JobControlResponse(requestId, nextResponseId(), statusMessage, operationComplete));
    return;
  }
  int errorCode = 0;
  std::string errorMessage;
  core::Error error = core::json::readObject(body, "errorCode", errorCode);
  if (!error)
    error = core::json::readObject(body, "errorMessage", errorMessage);
  if (error) {
    fail(error);
    return;
  }
  refuseSubmission(requestId, errorCode, errorMessage);
}

void Api::onProxiedJobControlError(const core::Error& error, std::uint64_t requestId,
                                   const std::string& jobId, const std::string& path) {
  core::log::logError(error, ERROR_LOCATION);
  core::log::logErrorMessage("Error sending job command to " + path + " for job " + jobId,
                             ERROR_LOCATION);
  refuseSubmission(requestId, plugins::ErrorResponse::JobControlFailure, kProxyFailure);
}

// ---- Output and resource streams -------------------------------------------------------------

void Api::translateOutputPath(const JobPtr& job, core::FilePath& path) {
  const std::string file = path.getPath();
  for (const Mount& mount : job->mounts) {
    if (!isHostMount(mount))
      continue;
    std::string mountPath = mount.mountPath;
    while (mountPath.size() > 1 && mountPath.ends_with('/'))
      mountPath.pop_back();
    const bool inside = file == mountPath || mountPath == "/" ||
                        (file.starts_with(mountPath) && file[mountPath.size()] == '/');
    if (mountPath.empty() || !inside)
      continue;
    std::string relative = file.substr(std::min(file.size(), mountPath.size()));
    relative.erase(0, relative.find_first_not_of('/'));
    const std::string host = hostMountPath(mount);
    // Plain joining: the stream reads the file as the job's user, who could name any path of
    // the host directly anyway.
    std::string translated = host;
    if (!relative.empty())
      translated += (host.ends_with('/') ? "" : "/") + relative;
    path = core::FilePath(translated);
    return;
  }
}

std::shared_ptr<OutputStream> Api::createJobOutputStream(
    const std::shared_ptr<plugins::JobOutputRequest>& request, JobPtr job) {
  JobLock lock = job->acquireLock();
  const std::uint64_t requestId = request->getRequestId();
  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  const std::string jobId = job->id;
  OutputStream::DataCallback onData = [weakApi, requestId, jobId](core::json::Object& output,
                                                                  bool complete) {
    onOutputDataCallback(weakApi, requestId, jobId, output, complete);
  };
  OutputStream::ErrorCallback onError = [weakApi, requestId, jobId]() {
    onOutputErrorCallback(weakApi, requestId, jobId);
  };

  if (isRemoteJob(job, nodeManager_->hostname(), hostname_)) {
    return std::make_shared<ProxiedOutputStream>(nodeManager_, job->host, request->getOutputType(),
                                                 request->getEncodedJobId(),
                                                 request->getRequestUsername(), onData, onError);
  }

  const auto [stdoutPath, stderrPath] = fileUtils_.getJobOutputPaths(job);
  core::FilePath stdoutFile;
  core::FilePath stderrFile;
  switch (request->getOutputType()) {
    case plugins::JobOutputStdout:
      stdoutFile = stdoutPath;
      break;
    case plugins::JobOutputStderr:
      stderrFile = stderrPath;
      break;
    case plugins::JobOutputBoth:
      stdoutFile = stdoutPath;
      stderrFile = stderrPath;
      break;
    default:
      break;
  }
  // A file the job's shell could not create never appears: the caller learns why at once
  // instead of a search that ends in "could not be found".
  if (const std::shared_ptr<OutputFileFailures> failures = outputFileFailures(job)) {
    for (const core::FilePath& named : {stdoutFile, stderrFile}) {
      const std::optional<std::string> reason =
          named.isEmpty() ? std::nullopt : failures->reason(named.getPath());
      if (!reason)
        continue;
      core::FilePath onHost = named;
      translateOutputPath(job, onHost);
      if (onHost.exists())
        continue;
      lock.unlock();
      refuseSubmission(
          requestId, plugins::ErrorResponse::JobOutputNotFound,
          "The job output file " + named.getPath() + " could not be created: " + *reason);
      return nullptr;
    }
  }
  if (!stdoutFile.isEmpty())
    translateOutputPath(job, stdoutFile);
  if (!stderrFile.isEmpty())
    translateOutputPath(job, stderrFile);
  // The files are followed only while the job can still reach another status: the stream of a
  // followed file ends when the job's status becomes final, which a job already Failed or
  // Canceled never does again.
  const bool follow = !isFinalJobStatus(job->status);
  return std::make_shared<FileOutputStream>(processSupervisor_, follow, job->user, stdoutFile,
                                            stderrFile, communicator_->ioContext(), onData, onError,
                                            kOutputFileWaitSeconds);
}

std::shared_ptr<ResourceUtilizationStream> Api::createJobResourceUtilizationStream(
    const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr job) {
  JobLock lock = job->acquireLock();
  const std::uint64_t requestId = request->getRequestId();
  if (job->status != kStatusRunning || !job->pid) {
    const std::string jobId = job->id;
    lock.unlock();
    core::log::logDebugMessage("Not creating resource utilization stream - job is not running",
                               std::string(), core::log::LogMessageProperties{{"jobId", jobId}},
                               ERROR_LOCATION);
    sendJobNotRunningError(requestId);
    return nullptr;
  }
  core::log::logDebugMessage(
      "Creating resource utilization stream", std::string(),
      core::log::LogMessageProperties{{"jobId", job->id}, {"requestId", std::to_string(requestId)}},
      ERROR_LOCATION);
  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  const std::string jobId = job->id;
  ResourceUtilizationStream::DataCallback onData =
      [weakApi, requestId, jobId](const std::vector<plugins::StreamSequence>& sequences,
                                  core::json::Object& sample, bool complete) {
        onResourceDataCallback(weakApi, requestId, jobId, sequences, sample, complete);
      };
  if (isRemoteJob(job, nodeManager_->hostname(), hostname_)) {
    return std::make_shared<ProxiedResourceUtilizationStream>(
        nodeManager_, requestId, job->host, request->getEncodedJobId(),
        request->getRequestUsername(), onData);
  }
  return std::make_shared<LocalResourceUtilizationStream>(*job->pid, requestId,
                                                          communicator_->ioContext(), onData);
}

}  // namespace job_launcher::impls::local
