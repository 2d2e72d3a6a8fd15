// The Slurm Api's answers about the cluster and about one job: cluster information, control,
// network, and the output and resource-use streams.

#include <slurm_plugin/Api.hpp>

#include <cmath>
#include <optional>
#include <utility>

#include <shared_core/Assert.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

#include <plugin_sdk/JobRecords.hpp>

#include <slurm_plugin/ICommandUtils.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmApi.hpp>
#include <slurm_plugin/SlurmFileOutputStream.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>
#include <slurm_plugin/SlurmResourceUtilizationStream.hpp>
#include <slurm_plugin/UserStoragePath.hpp>

namespace job_launcher::impls::slurm {

namespace {

std::string decimalText(double value) {
  return core::safe_convert::numberToString(value);
}

std::string wholeText(double value) {
  return std::to_string(static_cast<long long>(std::trunc(value)));
}

core::json::Object limitEntry(const std::string& type, const std::string& maximum,
                              const std::string& defaultValue) {
  ResourceLimit limit;
  limit.type = type;
  limit.maxValue = maximum;
  limit.defaultValue = defaultValue;
  return limit.toJson();
}

core::json::Object gpuEntry(const UserProfiles& profiles, const core::system::User& user,
                            const std::string& gpuType) {
  const double maximum = profiles.gpuLimit(user, gpuType);
  const double defaultValue = profiles.defaultGpu(user, gpuType);
  return limitEntry(gpuResourceName(gpuType), maximum > 0 ? wholeText(maximum) : std::string(),
                    defaultValue >= 0 ? wholeText(defaultValue) : std::string());
}

}  // namespace

// ---- Cluster information ---------------------------------------------------------------------

void Api::getClusterInfo(const std::shared_ptr<plugins::ClusterInfoRequest>& request) {
  const std::uint64_t requestId = request->getRequestId();
  const std::string username = request->getRequestUsername();
  const std::shared_ptr<Api> self = std::static_pointer_cast<Api>(shared_from_this());
  const core::Error error = slurmApi_->getPartitions(
      username, [self, requestId, username](const std::vector<std::string>& partitions,
                                            const std::string& defaultPartition,
                                            const core::Error& partitionError) {
        self->onPartitions(requestId, username, partitions, defaultPartition, partitionError);
      });
  if (error)
    refuse(requestId, error.getCode(), error.getSummary());
}

void Api::onPartitions(std::uint64_t requestId, const std::string& username,
                       const std::vector<std::string>& partitions,
                       const std::string& defaultPartition, const core::Error& error) {
  if (error)
    return refuse(requestId, plugins::ErrorResponse::Unknown,
                  "Failed to retrieve slurm partitions: " + error.getSummary());
  const std::shared_ptr<UserProfiles> profiles = userProfiles();
  const std::shared_ptr<ResourceProfiles> resources = resourceProfiles();
  core::system::User user;
  if (!ApiBase::getUser(requestId, username, &user))
    return;
  const Options& options = Options::getInstance();

  std::vector<std::string> offered;
  const std::vector<std::string> allowed = profiles->allowedPartitions(user);
  if (allowed.empty()) {
    offered = partitions;
  } else {
    for (const std::string& partition : allowed) {
      if (std::find(partitions.begin(), partitions.end(), partition) != partitions.end()) {
        offered.push_back(partition);
        continue;
      }
      core::log::logWarningMessage(
          "Skipping partition '" + partition +
              "' defined via 'allowed-partitions' in launcher.slurm.profiles.conf because it "
              "does not exist in your HPC Cluster.",
          ERROR_LOCATION);
    }
  }
  core::json::Array queues;
  for (const std::string& partition : offered) {
    if (!partition.empty())
      queues.push_back(partition);
  }

  core::json::Array constraints;
  if (options.enableGres())
    constraints.push_back(PlacementConstraint{"GRES", std::string(), std::string()}.toJson());
  for (const SlurmConstraint& constraint : options.constraints())
    constraints.push_back(
        PlacementConstraint{constraint.name, std::string(), constraint.defaultValue}.toJson());

  bool supportsContainers = false;
  core::json::Array images;
  if (!profiles->singularityImageDirectories(user).empty()) {
    for (const std::string& image : profiles->containerImages(user)) {
      images.push_back(image);
      supportsContainers = true;
    }
  }

  std::string defaultQueue = profiles->defaultPartition(user);
  if (defaultQueue.empty())
    defaultQueue = defaultPartition;

  communicator_->sendResponse(plugins::ClusterInfoResponse(
      requestId, nextResponseId(), supportsContainers, queues, defaultQueue, core::json::Array(),
      resourceLimitsFor(*profiles, user), images, profiles->defaultSingularityImage(user), true,
      false, true, constraints, profiles->resourceProfiles(user, *resources)));
}

core::json::Array Api::resourceLimitsFor(const UserProfiles& profiles,
                                         const core::system::User& user) const {
  const Options& options = Options::getInstance();
  core::json::Array limits;
  // A negative maximum hides the entry; 0 offers it without a maximum.
  if (!profiles.isCpuLimitDisabled(user)) {
    const double maximum = profiles.cpuLimit(user);
    const double defaultValue = profiles.defaultCpu(user);
    limits.push_back(limitEntry("cpuCount", maximum != 0 ? decimalText(maximum) : std::string(),
                                defaultValue != 0 ? decimalText(defaultValue) : std::string()));
  }
  if (!profiles.isMemoryLimitDisabled(user)) {
    const double maximum = profiles.memoryLimit(user);
    const double defaultValue = profiles.defaultMemory(user);
    limits.push_back(limitEntry("memory", maximum != 0 ? decimalText(maximum) : std::string(),
                                defaultValue != 0 ? decimalText(defaultValue) : std::string()));
  }
  if (options.enableGpus()) {
    if (options.gpuTypes().empty())
      limits.push_back(gpuEntry(profiles, user, std::string()));
    for (const GpuType& gpuType : options.gpuTypes())
      limits.push_back(gpuEntry(profiles, user, gpuType.type));
  }
  return limits;
}

// ---- Control and network ---------------------------------------------------------------------

void Api::controlJob(const std::shared_ptr<plugins::JobControlRequest>& request, JobPtr job) {
  JobLock lock = job->acquireLock();
  const std::uint64_t requestId = request->getRequestId();
  const std::shared_ptr<Api> self = std::static_pointer_cast<Api>(shared_from_this());
  const ControlJobHandler onDone = [self, requestId](const core::Error& error) {
    if (!error) {
      self->communicator_->sendResponse(plugins::JobControlResponse(
          requestId, self->nextResponseId(), "Job command completed successfully", true));
      return;
    }
    core::log::logError(error, ERROR_LOCATION);
    self->refuse(requestId, plugins::ErrorResponse::JobControlFailure,
                 "Failed to perform operation");
  };
  switch (request->getOperation()) {
    case plugins::JobControlSuspend:
      return slurmApi_->suspendJob(job->id, onDone);
    case plugins::JobControlResume:
      return slurmApi_->resumeJob(job->id, onDone);
    case plugins::JobControlStop:
      return slurmApi_->stopJob(job->id, job->user, onDone);
    case plugins::JobControlKill:
      return slurmApi_->killJob(job->id, job->user, onDone);
    case plugins::JobControlCancel:
      return slurmApi_->cancelJob(job->id, job->user, onDone);
    default:
      core::assertionFailed("false", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
      refuse(requestId, plugins::ErrorResponse::InvalidRequest, "Operation not supported");
  }
}

void Api::getJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request, JobPtr job) {
  const std::uint64_t requestId = request->getRequestId();
  JobLock lock = job->acquireLock();
  // Not placed yet: nothing to ask Slurm.
  if (job->host.empty()) {
    communicator_->sendResponse(plugins::JobNetworkResponse(
        requestId, nextResponseId(), std::string(), std::vector<std::string>()));
    return;
  }
  const std::shared_ptr<Api> self = std::static_pointer_cast<Api>(shared_from_this());
  const core::Error error =
      slurmApi_->getNodes(job, [self, requestId, job](const std::vector<std::string>& addresses,
                                                      const core::Error& nodeError) {
        if (nodeError)
          return self->refuse(requestId, plugins::ErrorResponse::Unknown, nodeError.getSummary());
        std::string host;
        {
          JobLock jobLock = job->acquireLock();
          host = job->host;
        }
        self->communicator_->sendResponse(
            plugins::JobNetworkResponse(requestId, self->nextResponseId(), host, addresses));
      });
  if (error) {
    lock.unlock();
    refuse(requestId, plugins::ErrorResponse::Unknown, error.getSummary());
  }
}

// ---- Streams ---------------------------------------------------------------------------------

std::shared_ptr<OutputStream> Api::createJobOutputStream(
    const std::shared_ptr<plugins::JobOutputRequest>& request, JobPtr job) {
  JobLock lock = job->acquireLock();
  const std::uint64_t requestId = request->getRequestId();
  const std::string jobId = job->id;

  // Where Slurm wrote the file: the batch script's pattern for it, expanded for this job.
  const auto outputFile = [&](const std::string& file) {
    return core::FilePath(writtenOutputFile(*job, file, *commandUtils_));
  };
  const int type = request->getOutputType();
  const core::FilePath stderrFile =
      type == plugins::JobOutputStderr || type == plugins::JobOutputBoth
          ? outputFile(job->stderrFile)
          : core::FilePath();
  const core::FilePath stdoutFile =
      type == plugins::JobOutputStdout || type == plugins::JobOutputBoth
          ? outputFile(job->stdoutFile)
          : core::FilePath();

  // Followed only while the job can still reach another status: a job that is over already
  // never ends a followed stream, so its files are read once.
  const bool follow = !isFinalJobStatus(job->status);

  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  const OutputStream::DataCallback onData = [weakApi, requestId, jobId](core::json::Object& output,
                                                                        bool complete) {
    onOutputDataCallback(weakApi, requestId, jobId, output, complete);
  };
  const OutputStream::ErrorCallback onError = [weakApi, requestId, jobId]() {
    onOutputErrorCallback(weakApi, requestId, jobId);
  };
  return std::make_shared<SlurmFileOutputStream>(
      supervisor_, follow, job->user, stdoutFile, stderrFile, communicator_->ioContext(), onData,
      onError, Options::getInstance().maxOutputFileWaitSeconds());
}

std::shared_ptr<ResourceUtilizationStream> Api::createJobResourceUtilizationStream(
    const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr job) {
  JobLock lock = job->acquireLock();
  const std::uint64_t requestId = request->getRequestId();
  const std::string jobId = job->id;
  const auto properties = [&](std::optional<core::log::LogMessageProperties>& values) {
    values = core::log::LogMessageProperties{{"jobId", jobId}, {"requestId", requestId}};
  };
  if (job->status != "Running") {
    lock.unlock();
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& values) {
      properties(values);
      return std::string("Not creating resource utilization stream for job that is not running");
    });
    sendJobNotRunningError(requestId);
    return nullptr;
  }
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& values) {
    properties(values);
    return std::string("Creating resource utilization stream for job");
  });
  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  const ResourceUtilizationStream::DataCallback onData =
      [weakApi, requestId, jobId](const std::vector<plugins::StreamSequence>& sequences,
                                  core::json::Object& sample, bool complete) {
        onResourceDataCallback(weakApi, requestId, jobId, sequences, sample, complete);
      };
  return std::make_shared<SlurmResourceUtilizationStream>(jobId, requestId, job->user, slurmApi_,
                                                          onData);
}

}  // namespace job_launcher::impls::slurm
