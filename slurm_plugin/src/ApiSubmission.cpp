// A submission's way through the Slurm Api: the user, the resource profile and limits, the
// partitions, the container image and mounts, then sbatch (which refuses texts Slurm's records
// would not print back whole).

#include <slurm_plugin/Api.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

#include <plugin_sdk/JobRepository.hpp>

#include <slurm_plugin/BatchCommand.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmApi.hpp>
#include <slurm_plugin/SlurmError.hpp>

namespace job_launcher::impls::slurm {

namespace {

constexpr char kCustomProfile[] = "custom";

core::Error invalidMount(const Mount& mount, const std::string& reason) {
  return slurmError(SlurmErrorCode::InvalidRequest,
                    "Invalid mount: " + mount.toJson().write() + " - " + reason, ERROR_LOCATION);
}

// A bind and the job's metadata record both separate paths with ":" and ",".
core::Error validateMounts(const std::vector<Mount>& mounts) {
  for (const Mount& mount : mounts) {
    if (mount.mountSource.type != "host")
      return invalidMount(mount, "only host mounts are supported");
    const HostMount* host = mount.mountSource.typedSource
                                ? std::get_if<HostMount>(&*mount.mountSource.typedSource)
                                : nullptr;
    if (host == nullptr || host->path.empty())
      return invalidMount(mount, "must specify path to mount");
    if (mount.readOnly && mount.mountPath.empty())
      return invalidMount(mount, "read-only mounts must specify a mount path");
    if (host->path.find_first_of(":,") != std::string::npos ||
        mount.mountPath.find_first_of(":,") != std::string::npos)
      return invalidMount(mount, "mount paths must not contain ':' or ','");
  }
  return core::Success();
}

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& item : texts)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

ResourceLimit defaultLimit(const std::string& type, double value) {
  ResourceLimit limit;
  limit.type = type;
  limit.value = core::safe_convert::numberToString(value);
  return limit;
}

}  // namespace

void Api::refuse(std::uint64_t requestId, int code, const std::string& message) {
  communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(), code, message));
}

void Api::submitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request, JobPtr job) {
  const std::uint64_t requestId = request->getRequestId();
  // One object each for the whole submission: a reload may replace them meanwhile.
  const std::shared_ptr<UserProfiles> profiles = userProfiles();
  const std::shared_ptr<ResourceProfiles> resources = resourceProfiles();

  core::system::User user;
  if (!ApiBase::getUser(requestId, job->user, &user))
    return;
  if (!job->group.empty() && !ApiBase::userBelongsToGroup(requestId, user, job->group))
    return;

  if (!job->systemJob) {
    const bool custom = job->resourceProfile == kCustomProfile;
    const auto profile = resources->profiles.find(job->resourceProfile);
    if (!custom && profile == resources->profiles.end())
      return refuse(requestId, plugins::ErrorResponse::InvalidRequest, "Unknown resource profile");
    if (!profiles->hasResourceProfile(user, job->resourceProfile))
      return refuse(requestId, plugins::ErrorResponse::InvalidRequest,
                    "Invalid resource profile for user");
    if (!custom) {
      job->resourceLimits = profile->second.toResourceLimits();
      if (!profile->second.queue.empty())
        job->queues = {profile->second.queue};
    }
  }
  // A type given twice would be checked once and handed to sbatch twice.
  std::set<std::string> limitTypes;
  for (const ResourceLimit& limit : job->resourceLimits) {
    if (!limitTypes.insert(limit.type).second)
      return refuse(requestId, plugins::ErrorResponse::InvalidRequest,
                    "Resource limit " + limit.type + " given more than once");
  }
  if (!job->systemJob && !validateResourceLimits(requestId, *profiles, user, job->resourceLimits))
    return;
  if (!validatePartitions(requestId, *profiles, user, job->queues))
    return;

  const std::string& username = user.getUsername();
  if (!job->container) {
    if (!job->mounts.empty()) {
      core::log::logErrorMessage("Mounts are only supported with container jobs", ERROR_LOCATION);
      return refuse(requestId, plugins::ErrorResponse::InvalidRequest,
                    "Mounts are only supported with container jobs.");
    }
  } else {
    const std::vector<SourcedDir> directories = profiles->singularityImageDirectories(user);
    if (directories.empty()) {
      core::log::logErrorMessage("Singularity image directory not configured for user: " + username,
                                 ERROR_LOCATION);
      return refuse(requestId, plugins::ErrorResponse::InvalidRequest,
                    "Singularity image directory not configured for user.");
    }
    std::string image = job->container->image;
    if (image.empty())
      image = profiles->defaultSingularityImage(user);
    if (image.empty()) {
      core::log::logErrorMessage(
          "No container image specified and no default container image configured for user: " +
              username,
          ERROR_LOCATION);
      return refuse(requestId, plugins::ErrorResponse::InvalidRequest,
                    "No container image specified and no default container image configured for "
                    "user.");
    }

    const std::optional<std::pair<std::string, std::string>> qualified =
        parseQualifiedImagePath(image);
    std::vector<core::FilePath> paths;
    std::vector<std::string> pathTexts;
    std::vector<std::string> qualifiers;
    bool qualifierKnown = false;
    for (const SourcedDir& directory : directories) {
      paths.push_back(directory.path);
      pathTexts.push_back(directory.path.getPath());
      qualifiers.push_back(qualifierFor(directory));
      qualifierKnown = qualifierKnown || (qualified && qualifiers.back() == qualified->first);
    }
    const core::FilePath resolved =
        qualified ? findQualifiedImage(directories, image) : findImageInDirectories(paths, image);
    if (resolved.isEmpty()) {
      if (!qualified || qualifierKnown) {
        const std::string where = "' in directories: [" + joined(pathTexts) + "]";
        core::log::logErrorMessage(
            "Could not find container image '" + image + where + " for user: " + username,
            ERROR_LOCATION);
        return refuse(requestId, plugins::ErrorResponse::InvalidRequest,
                      "Could not find or access container image '" + image + where);
      }
      const std::string message = "Container image qualifier '" + qualified->first +
                                  "' is not available for this user. Available sources: [" +
                                  joined(qualifiers) + "]";
      core::log::logErrorMessage(message + " for user: " + username, ERROR_LOCATION);
      return refuse(requestId, plugins::ErrorResponse::InvalidRequest, message);
    }
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
      return "Resolved Singularity image '" + image + "' to '" + resolved.getPath() +
             "' for user: " + username;
    });
    job->pluginData[kContainerImageNamePathKey] = resolved;

    if (core::Error error = validateMounts(job->mounts)) {
      core::log::logError(error, ERROR_LOCATION);
      return refuse(requestId, plugins::ErrorResponse::InvalidRequest, error.getSummary());
    }
  }

  job->submissionTime = boost::posix_time::microsec_clock::universal_time();
  const std::shared_ptr<Api> self = std::static_pointer_cast<Api>(shared_from_this());
  core::Error error =
      slurmApi_->submitJob(job, job->user, [self, requestId, job](const core::Error& outcome) {
        self->onJobSubmitted(requestId, job, outcome);
      });
  if (error) {
    // A job Slurm would refuse (such as a name it cannot keep) is the caller's to mend.
    if (error.getName() == slurmErrorCategory().name() &&
        error.getCode() == static_cast<int>(SlurmErrorCode::InvalidRequest))
      return refuse(requestId, plugins::ErrorResponse::InvalidRequest, error.getMessage());
    const std::string description = error.getProperty("description");
    refuse(requestId, error.getCode(), description.empty() ? error.getSummary() : description);
  }
}

void Api::onJobSubmitted(std::uint64_t requestId, const JobPtr& job, const core::Error& error) {
  // The codes count whatever the error's category.
  if (error) {
    if (error.getCode() == static_cast<int>(SlurmErrorCode::InvalidRequest))
      return refuse(requestId, plugins::ErrorResponse::InvalidRequest, error.getSummary());
    if (error.getCode() == static_cast<int>(SlurmErrorCode::JobNotFound))
      return refuse(requestId, plugins::ErrorResponse::JobNotFound,
                    "Failed to retrieve job to update status.");
    return refuse(requestId, plugins::ErrorResponse::Unknown,
                  "Job submission failed: " + error.getSummary());
  }
  core::json::Object json;
  {
    JobLock lock = job->acquireLock();
    if (job->id.empty()) {
      lock.unlock();
      return refuse(requestId, plugins::ErrorResponse::Unknown,
                    "Unable to parse job ID from job submission response.");
    }
    json = job->toJson();
  }
  // The watcher may have found the job in a listing first; this record is the whole one. A
  // stored job of another user under that id is that user's: sbatch's answer (run as this
  // job's user) named a job that is not this one.
  if (!jobRepository_->addJob(job)) {
    const JobPtr found = jobRepository_->getJob(job->id, "*");
    if (found && found->user != job->user) {
      core::log::logWarningMessage("sbatch's answer for a job of " + job->user + " names job " +
                                       job->id + " of " + found->user,
                                   ERROR_LOCATION);
      return refuse(requestId, plugins::ErrorResponse::Unknown,
                    "Job submission failed: Slurm's answer names another user's job");
    }
    if (found)
      jobRepository_->removeJob(found);
    jobRepository_->addJob(job);
  }
  sendSubmittedJob(requestId, json);
}

bool Api::validateResourceLimits(std::uint64_t requestId, const UserProfiles& profiles,
                                 const core::system::User& user,
                                 std::vector<ResourceLimit>& limits) {
  const Options& options = Options::getInstance();
  std::set<GpuType> unnamedTypes = options.gpuTypes();
  const double cpuLimit = profiles.cpuLimit(user);
  const double memoryLimit = profiles.memoryLimit(user);
  bool hasCpu = false;
  bool hasMemory = false;
  bool hasGpus = false;
  for (const ResourceLimit& limit : limits) {
    if (limit.type == "cpuCount") {
      hasCpu = true;
      if (!validateResourceLimit(requestId, limit.value, "CPU", false, cpuLimit))
        return false;
    } else if (limit.type == "memory") {
      hasMemory = true;
      if (!validateResourceLimit(requestId, limit.value, "Memory", false, memoryLimit))
        return false;
    } else if (limit.type == gpuResourceName(std::string())) {
      hasGpus = true;
      const double maximum = options.enableGpus() ? profiles.gpuLimit(user, std::string()) : 0;
      if (!validateResourceLimit(requestId, limit.value, limit.type, true, maximum))
        return false;
    } else {
      for (auto it = unnamedTypes.begin(); it != unnamedTypes.end(); ++it) {
        if (gpuResourceName(it->type) != limit.type)
          continue;
        if (!validateResourceLimit(requestId, limit.value, limit.type, true,
                                   profiles.gpuLimit(user, it->type)))
          return false;
        unnamedTypes.erase(it);
        break;
      }
    }
  }

  if (!hasCpu && profiles.defaultCpu(user) != 0)
    limits.push_back(defaultLimit("cpuCount", profiles.defaultCpu(user)));
  if (!hasMemory && profiles.defaultMemory(user) != 0)
    limits.push_back(defaultLimit("memory", profiles.defaultMemory(user)));
  if (options.enableGpus() && options.gpuTypes().empty()) {
    const double gpus = profiles.defaultGpu(user, std::string());
    // A negative default (GPU keys unknown to the profiles) asks for nothing.
    if (!hasGpus && gpus > 0)
      limits.push_back(defaultLimit(gpuResourceName(std::string()), gpus));
  } else if (options.enableGpus()) {
    for (const GpuType& type : unnamedTypes) {
      const double gpus = profiles.defaultGpu(user, type.type);
      if (gpus > 0)
        limits.push_back(defaultLimit(gpuResourceName(type.type), gpus));
    }
  }
  return true;
}

bool Api::validatePartitions(std::uint64_t requestId, const UserProfiles& profiles,
                             const core::system::User& user,
                             const std::vector<std::string>& partitions) {
  if (partitions.empty())
    return true;
  const std::vector<std::string> allowed = profiles.allowedPartitions(user);
  if (allowed.empty())
    return true;
  for (const std::string& partition : partitions) {
    if (std::find(allowed.begin(), allowed.end(), partition) == allowed.end()) {
      refuse(requestId, plugins::ErrorResponse::InvalidRequest,
             "Usage of partition " + partition + " is not allowed.");
      return false;
    }
  }
  return true;
}

}  // namespace job_launcher::impls::slurm
