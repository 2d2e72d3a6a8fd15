// The Slurm Api's life: construction, start-up against the cluster, the profiles and their
// reload, and the metrics report.

#include <slurm_plugin/Api.hpp>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#include <core/system/AsioProcessSupervisor.hpp>

#include <plugin_sdk/JobPruner.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <plugin_sdk/LastKnownGood.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>

#include <slurm_plugin/FairQueue.hpp>
#include <slurm_plugin/ICommandUtils.hpp>
#include <slurm_plugin/JobMetadata.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmApi.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>
#include <slurm_plugin/SlurmTimeZone.hpp>

namespace job_launcher::impls::slurm {

namespace {

constexpr char kUnreachable[] =
    "Unable to reach the Slurm cluster. Please check that slurmctld is running and that the "
    "Slurm service user has permission to run Slurm commands.";

// What a failed load says: its description, else its message (a system error's message is
// only the name of its code, so the description comes first).
std::string describe(const core::Error& error) {
  const std::string description = error.getProperty("description");
  return description.empty() ? error.getMessage() : description;
}

// How long the start waits, at most, for the metadata lines of the jobs it takes up.
constexpr std::chrono::seconds kStartReadsTime{10};

// A job the start takes up once its metadata line is read.
struct StartRead {
  JobDesc record;
  JobPtr job;
  JobDesc described;
  std::optional<MetadataLine> line;
};

// Reads the lines of `reads` as the watcher does (in their owners' turns, each within its
// deadline), on an I/O context of this thread's: the plugin's own threads run only once it
// serves. Those not read within kStartReadsTime are cut off and left without a line.
void readAtStart(const SlurmTimeZonePtr& timeZone, const std::shared_ptr<ICommandUtils>& commands,
                 const std::vector<std::shared_ptr<StartRead>>& reads) {
  if (reads.empty())
    return;
  boost::asio::io_context context;
  core::system::AsioProcessSupervisor supervisor(context);
  const auto reader = std::make_shared<SlurmApi>(timeZone, context, supervisor, commands);
  const auto queue = std::make_shared<FairQueue>(context, kMetadataReadsAtOnce);
  const auto open = std::make_shared<bool>(true);
  std::size_t left = reads.size();
  for (const std::shared_ptr<StartRead>& read : reads) {
    queue->add(read->job->user, read->job->id,
               [reader, read, open, &left](const FairQueue::Finished& finished) {
                 if (!*open)
                   return finished();
                 readJobMetadataLine(*reader, read->described,
                                     [read, open, finished, &left](const MetadataLine& line) {
                                       if (*open) {
                                         read->line = line;
                                         --left;
                                       }
                                       finished();
                                     });
               });
  }
  const auto until = std::chrono::steady_clock::now() + kStartReadsTime;
  while (left > 0 && std::chrono::steady_clock::now() < until)
    context.run_for(std::chrono::milliseconds(100));
  // The reads still under way end here; what they would have read is for the watcher.
  *open = false;
  supervisor.terminateAll(true);
  for (int i = 0; i < 100 && supervisor.hasRunningChildren(); ++i)
    context.run_for(std::chrono::milliseconds(100));
}

}  // namespace

Api::Api(core::system::AsioProcessSupervisor& supervisor,
         const boost::posix_time::time_duration& jobExpiry,
         const boost::posix_time::time_duration& pruneInterval,
         std::shared_ptr<UserProfiles> userProfiles,
         std::shared_ptr<ResourceProfiles> resourceProfiles,
         std::shared_ptr<IFrameworkCommunicator> communicator,
         std::shared_ptr<ICommandUtils> commandUtils, ProfileLoadInfo profileLoadInfo)
    : ApiBase(communicator),
      supervisor_(supervisor),
      userProfiles_(std::move(userProfiles)),
      resourceProfiles_(std::move(resourceProfiles)),
      timeZone_(std::make_shared<SlurmTimeZone>(communicator->ioContext())),
      jobExpiry_(jobExpiry),
      pruneInterval_(pruneInterval),
      commandUtils_(std::move(commandUtils)),
      profileLoadInfo_(std::move(profileLoadInfo)),
      retiredJobIds_(std::make_shared<RetiredJobIds>()) {
  slurmApi_ =
      std::make_shared<SlurmApi>(timeZone_, communicator->ioContext(), supervisor_, commandUtils_);
}

Api::~Api() = default;

std::shared_ptr<JobStatusNotifier> Api::createJobStatusNotifier() {
  return std::make_shared<JobStatusNotifier>();
}

std::shared_ptr<JobRepository> Api::createJobRepository() {
  return std::make_shared<JobRepository>();
}

core::Error Api::init() {
  if (core::Error error = ApiBase::init())
    return error;

  const std::string drastelProblem =
      process_spawning::validateDrastelInstall(Options::getInstance().serverUser());
  if (!drastelProblem.empty())
    core::log::logWarningMessage(drastelProblem, ERROR_LOCATION);
  const auto withDrastelContext = [&](const core::Error& error) {
    return drastelProblem.empty()
               ? error
               : process_spawning::addDrastelValidationContext(error, drastelProblem);
  };

  // Weakly: the pruner lives in the Api, and a prune after the Api has gone has nowhere to go.
  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  const std::shared_ptr<RetiredJobIds> retired = retiredJobIds_;
  jobPruner_ = std::make_shared<JobPruner>(
      communicator_->ioContext(), jobRepository_, jobExpiry_, pruneInterval_,
      [weakApi, retired](const JobPtr& job, const boost::function<void()>& onSuccess,
                         const boost::function<void(const core::Error&)>& onError) {
        const auto self = std::static_pointer_cast<Api>(weakApi.lock());
        if (!self)
          return;
        core::Error error;
        std::string id;
        {
          JobLock lock = job->acquireLock();
          id = job->id;
          error = self->slurmApi_->removeJob(job);
        }
        if (error) {
          onError(error);
          return;
        }
        // Before it leaves the repository: a listing in between must not take it for new.
        retired->insert(id);
        onSuccess();
      });

  if (core::Error error = timeZone_->initialize())
    return withDrastelContext(error);
  std::vector<JobDesc> unread;
  if (core::Error error = bootstrap(&unread))
    return withDrastelContext(error);

  if (userProfiles()->hasSingularityImageDirectory())
    slurmApi_->detectContainerProgram(Options::getInstance().singularityExe());

  jobWatcher_ = std::make_shared<SlurmJobWatcher>(
      timeZone_, slurmApi_, jobRepository_, jobStatusNotifier_, jobPruner_, commandUtils_,
      Options::getInstance().pluginName(), retiredJobIds_);
  // The jobs whose lines the start could not read in its time, once the plugin serves.
  for (const JobDesc& record : unread)
    jobWatcher_->adoptJob(record);
  if (core::Error error = jobWatcher_->initialize())
    return error;

  jobPruner_->startPruneTimer();
  return core::Success();
}

core::Error Api::bootstrap(std::vector<JobDesc>* unread) {
  slurmApi_->checkVersion();
  JobList jobs;
  if (core::Error error = slurmApi_->getJobsSync("*", &jobs)) {
    core::log::logErrorMessage(kUnreachable, ERROR_LOCATION);
    core::log::logError(error, ERROR_LOCATION);
    return error;
  }
  std::vector<std::shared_ptr<StartRead>> reads;
  for (const auto& [id, record] : jobs) {
    // Another plugin's: nothing of it need be read.
    const auto name = record.find(JobField::JobName);
    if (name == record.end() || !hasOwnClusterTag(name->second))
      continue;
    JobPtr job;
    if (core::Error error = slurmJobToJob(record, *timeZone_, &job)) {
      core::log::logDebugAction([&, &id = id](
                                    std::optional<core::log::LogMessageProperties>& properties) {
        properties = core::log::LogMessageProperties{{"error", error.asString()}, {"jobId", id}};
        return std::string("Skipping job due to parsing error");
      });
      continue;
    }
    if (!isLauncherJob(job))
      continue;
    if (needsJobMetadata(record, *job))
      reads.push_back(std::make_shared<StartRead>(
          StartRead{record, job, metadataDescription(record, *job, *commandUtils_), {}}));
    else
      jobRepository_->addJob(job);
  }
  readAtStart(timeZone_, commandUtils_, reads);
  for (const std::shared_ptr<StartRead>& read : reads) {
    if (!read->line) {
      unread->push_back(read->record);
      continue;
    }
    // A job still running whose line cannot be read yet is the watcher's to read again.
    if (core::Error error = takeJobMetadata(read->described, *read->line, read->job)) {
      core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
        properties =
            core::log::LogMessageProperties{{"error", error.asString()}, {"jobId", read->job->id}};
        return std::string("Skipping job due to parsing error");
      });
      continue;
    }
    jobRepository_->addJob(read->job);
  }
  jobPruner_->pruneExpiredJobs();
  return core::Success();
}

core::Error Api::reloadProfiles() {
  // Two reloads at once (SIGHUP and a request) would swap the two pointers in turn, and a
  // reader could meet one object of each.
  std::lock_guard<std::mutex> guard(reloadMutex_);
  auto loaded = loadAndValidateProfiles(profileLoadInfo_);
  if (!loaded)
    return loaded.error();
  resourceProfiles_.store(loaded->first);
  userProfiles_.store(loaded->second);
  return writeLastKnownGoodFilesCopy(profileLoadInfo_.resourceProfilesPath,
                                     profileLoadInfo_.userProfilesPath);
}

void Api::configReload(const std::shared_ptr<plugins::ConfigReloadRequest>& request) {
  const core::Error error = reloadProfiles();
  if (!error) {
    communicator_->sendResponse(
        plugins::ConfigReloadResponse(request->getRequestId(), nextResponseId(),
                                      plugins::ConfigReloadErrorType::None, std::string()));
    return;
  }
  core::log::logError(error, ERROR_LOCATION);
  communicator_->sendResponse(plugins::ConfigReloadResponse(
      request->getRequestId(), nextResponseId(),
      plugins::configReloadErrorTypeFromString(error.getProperty("errorType")), describe(error)));
}

core::Result<plugins::MetricsResponse> Api::getImplMetrics() {
  plugins::MetricsResponse response;
  const SlurmApi::LatencySample sample = slurmApi_->takeLatencySample();
  response.setClusterInteractionLatencyBuckets(sample.bucketCounts);
  response.setClusterInteractionLatencySum(sample.sum);
  return response;
}

core::Result<std::pair<std::shared_ptr<ResourceProfiles>, std::shared_ptr<UserProfiles>>>
loadAndValidateProfiles(const Api::ProfileLoadInfo& info) {
  auto resourceProfiles = std::make_shared<ResourceProfiles>();
  auto userProfiles = std::make_shared<UserProfiles>();
  std::string messages;
  std::string errorType;

  if (!info.gpuTypes.empty()) {
    for (const GpuType& gpuType : info.gpuTypes)
      resourceProfiles->gpuTypes.insert(gpuType.type);
  } else if (info.enableGpus) {
    resourceProfiles->gpuTypes.insert(gpuResourceName(std::string()));
  }

  if (core::Error error = resourceProfiles->load(core::FilePath(info.resourceProfilesPath))) {
    core::log::logError(error, ERROR_LOCATION);
    messages += "Error loading resource profiles: " + describe(error) + "\n";
    errorType = "Load";
  }
  if (core::Error error = userProfiles->load(info.userProfilesPath)) {
    core::log::logError(error, ERROR_LOCATION);
    messages += "Error loading user profiles: " + describe(error) + "\n";
    errorType = "Load";
  }
  if (userProfiles->hasSingularityImageDirectory() && info.defaultGpuBrand == GpuBrand::None) {
    for (const GpuType& gpuType : info.gpuTypes) {
      if (gpuType.brand != GpuBrand::None)
        continue;
      messages +=
          "When used with Singularity containers, the Slurm plugin requires GPU types to have "
          "abrand specified. Please set the brand for the GPU type '" +
          gpuType.type + "' or define a default GPU brand.\n";
      errorType = "Validate";
      break;
    }
  }

  if (messages.empty())
    return std::make_pair(resourceProfiles, userProfiles);
  // The text in the description, as in the other errors a reload reports.
  core::Error error = core::systemError(EINVAL, messages, ERROR_LOCATION);
  error.addProperty("errorType", errorType);
  return core::unexpected(error);
}

}  // namespace job_launcher::impls::slurm
