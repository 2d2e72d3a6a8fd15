#include <local_plugin/Api.hpp>

#include <signal.h>

#include <algorithm>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/system/AsioProcessSupervisor.hpp>
#include <launcher_protocol/ICgroupsApi.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <plugin_sdk/JobPruner.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <plugin_sdk/LastKnownGood.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <shared_core/Assert.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

#include <local_plugin/NodeManager.hpp>
#include <local_plugin/Util.hpp>

namespace job_launcher::impls::local {

namespace {

using boost::posix_time::microsec_clock;
using boost::posix_time::ptime;

constexpr char kStatusPending[] = "Pending";
constexpr char kStatusRunning[] = "Running";
constexpr char kStatusSuspended[] = "Suspended";
constexpr char kStatusFinished[] = "Finished";
constexpr char kStatusKilled[] = "Killed";
constexpr char kStatusFailed[] = "Failed";
constexpr std::uint64_t kBytesPerMiB = 1024 * 1024;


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
      serverUser_(serverUser) {}

Api::~Api() {
  if (nodeManager_ && nodeManager_->loadBalancerType() == NodeManager::External)
    return;
  fileUtils_.removeAddressesFile();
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
  const FileUtils* fileUtils = &fileUtils_;
  return std::make_shared<JobStatusNotifier>([fileUtils](const JobLock& jobLock, JobPtr job) {
    fileUtils->writeJobToFile(const_cast<JobLock&>(jobLock), job);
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
    fileUtils_.writeJobToFile(const_cast<JobLock&>(jobLock), job);
}

void Api::setLastUpdateTime(const JobLock& jobLock, const JobPtr& job) {
  checkJobLock(jobLock);
  job->lastUpdateTime = microsec_clock::universal_time();
}

core::Error Api::bootstrap() {
  std::vector<JobPtr> jobs;
  std::vector<std::string> loadedTexts;
  if (core::Error error = fileUtils_.loadJobsFromFile(&jobs, &loadedTexts))
    return error;

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const JobPtr& job = jobs[i];
    JobLock lock = job->acquireLock();
    const ptime updatedBefore = job->lastUpdateTime;
    const std::string statusBefore = job->status;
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
        jobStatusNotifier_->updateJobStatus(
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
        jobStatusNotifier_->updateJobStatus(
            lock, job, kStatusKilled, microsec_clock::universal_time(),
            "Job killed because the Launcher restarted", std::string());
      }
    }
    saveJob(lock, job, /*writeFile=*/false);
    // A status change was written through the notifier already; any other job's file is
    // rewritten only when its text would change, since each rewrite flushes the disk twice.
    const bool written = job->lastUpdateTime != updatedBefore || job->status != statusBefore;
    if (!written)
      fileUtils_.writeJobToFileIfChanged(lock, job, loadedTexts[i]);
  }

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

  if (nodeManager_ && nodeManager_->loadBalancerType() == NodeManager::Nfs) {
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
  return writeLastKnownGoodFilesCopy(resourceProfileConfigPath_, profileConfigPath_);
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

}  // namespace job_launcher::impls::local
