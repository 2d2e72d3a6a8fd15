// What happens to a job after its Kubernetes Job exists: the actions that run once it leaves
// Pending (its stdin written into the pod, its Service created), the retries of both, and the
// deletion of a pruned job after a delay of its own.

#include <kubernetes_plugin/Api.hpp>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>

#include <kubernetes_client/IKubernetesApi.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/KubernetesTemplating.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

using DeadlineTimer = boost::asio::deadline_timer;
using TimerPtr = std::shared_ptr<DeadlineTimer>;

// Fixed: no back-off and no limit, for as long as the job exists and has not ended.
const boost::posix_time::time_duration kRetryDelay = boost::posix_time::seconds(5);

void logWithJobId(const std::string& message, const std::string& jobId) {
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"jobId", jobId}};
    return message;
  });
}

std::shared_ptr<Api> lockApi(const std::weak_ptr<ApiBase>& weakApi) {
  return std::static_pointer_cast<Api>(weakApi.lock());
}

// The Api and the job a pending step holds weakly, or none: then the text of the first that is
// gone is logged at `level` (ERROR or WARNING).
struct Owners {
  std::shared_ptr<Api> api;
  JobPtr job;
  explicit operator bool() const { return api && job; }
};

Owners lockOwners(const std::weak_ptr<ApiBase>& weakApi, const std::weak_ptr<Job>& weakJob,
                  core::log::LogLevel level, const char* apiGone, const char* jobGone) {
  Owners owners{lockApi(weakApi), nullptr};
  if (owners.api)
    owners.job = weakJob.lock();
  if (!owners) {
    const char* text = owners.api ? jobGone : apiGone;
    if (level == core::log::LogLevel::ERROR)
      core::log::logErrorMessage(text, ERROR_LOCATION);
    else
      core::log::logWarningMessage(text, ERROR_LOCATION);
  }
  return owners;
}

// The created (or found) Service's facts onto its job; the same for both.
void onJobServiceCreated(const core::json::Object& service, const JobPtr& job) {
  JobLock lock = job->acquireLock();
  if (core::Error error = applyServiceToJob(job, service)) {
    core::log::logError(error, ERROR_LOCATION);
    return;
  }
  logWithJobId("Successfully created service for job", job->id);
}

}  // namespace

// ---- Service creation and its retry ----------------------------------------------------------

// One creation cycle of a job's Service, for the rendered YAML text (templating) or the built
// object. Every step holds the Api and the job only weakly and its own copy of the input, which
// is sent again unchanged; at most one step of a job's cycle is outstanding at a time.
template <typename ServiceInput>
struct ServiceCreation {
  static void send(Api& api, const JobPtr& job, const ServiceInput& input) {
    std::weak_ptr<ApiBase> weakApi = api.shared_from_this();
    std::weak_ptr<Job> weakJob = job;
    const IKubernetesApi::CreateResourceHandler onCreated =
        [job](const core::json::Object& service) { onJobServiceCreated(service, job); };
    const IKubernetesApi::ErrorHandler onFailed = [weakApi, weakJob,
                                                   input](const core::Error& error) {
      onCreateJobServiceErrorCallback(error, weakApi, weakJob, input);
    };
    if constexpr (std::is_same_v<ServiceInput, std::string>)
      api.kubernetesApi_->createServiceFromYaml(input, onCreated, onFailed);
    else
      api.kubernetesApi_->createService(input, onCreated, onFailed);
  }

  // Every failure takes the same road: does a Service of the job exist already?
  static void onCreateJobServiceErrorCallback(const core::Error& /*error*/,
                                              const std::weak_ptr<ApiBase>& weakApi,
                                              const std::weak_ptr<Job>& weakJob,
                                              const ServiceInput& input) {
    const Owners owners = lockOwners(
        weakApi, weakJob, core::log::LogLevel::ERROR,
        "Api instance no longer exists while attempting to schedule a retry to create kubernetes "
        "service.",
        "Job instance no longer exists while attempting to schedule a retry to create kubernetes "
        "service.");
    if (!owners)
      return;
    logWithJobId("Scheduling retry to create kubernetes service for job", owners.job->id);
    onCreateJobServiceError(*owners.api, weakJob, input);
  }

  static void onCreateJobServiceError(Api& api, const std::weak_ptr<Job>& weakJob,
                                      const ServiceInput& input) {
    JobPtr job = weakJob.lock();
    if (!job) {
      // The timer's handler finds the job gone and ends the cycle.
      startCreateJobServiceRetryTimer(api, weakJob, input);
      return;
    }
    std::weak_ptr<ApiBase> weakApi = api.shared_from_this();
    api.kubernetesApi_->getJobService(
        job->id,
        [weakApi, weakJob, input](const core::json::Object& service) {
          onCreateJobServiceReconcileGetSucceededCallback(service, weakApi, weakJob, input);
        },
        [weakApi, weakJob, input](const core::Error& error) {
          onCreateJobServiceReconcileGetErrorCallback(error, weakApi, weakJob, input);
        });
  }

  static void onCreateJobServiceReconcileGetErrorCallback(const core::Error& error,
                                                          const std::weak_ptr<ApiBase>& weakApi,
                                                          const std::weak_ptr<Job>& weakJob,
                                                          const ServiceInput& input) {
    std::shared_ptr<Api> api = lockApi(weakApi);
    if (!api) {
      core::log::logWarningMessage(
          "Api instance no longer exists while reconciling an existing kubernetes service for "
          "job.",
          ERROR_LOCATION);
      return;
    }
    if (JobPtr job = weakJob.lock()) {
      core::log::logWarningMessage(
          "Failed to check whether a kubernetes service already exists for job '" + job->id +
              "': " + error.getSummary() + " (code=" + std::to_string(error.getCode()) +
              "); falling back to scheduling a create retry",
          ERROR_LOCATION);
    }
    startCreateJobServiceRetryTimer(*api, weakJob, input);
  }

  static void onCreateJobServiceReconcileGetSucceededCallback(const core::json::Object& service,
                                                              const std::weak_ptr<ApiBase>& weakApi,
                                                              const std::weak_ptr<Job>& weakJob,
                                                              const ServiceInput& input) {
    const Owners owners = lockOwners(
        weakApi, weakJob, core::log::LogLevel::WARNING,
        "Api instance no longer exists while reconciling an existing kubernetes service for job.",
        "Job instance no longer exists while reconciling an existing kubernetes service for job.");
    if (owners)
      onCreateJobServiceReconcileGetSucceeded(*owners.api, service, owners.job, input);
  }

  static void onCreateJobServiceReconcileGetSucceeded(Api& api, const core::json::Object& service,
                                                      const JobPtr& job,
                                                      const ServiceInput& input) {
    if (service.isEmpty()) {
      startCreateJobServiceRetryTimer(api, job, input);
      return;
    }
    logWithJobId(
        "Kubernetes service for job already exists; reconciling instead of retrying create",
        job->id);
    onJobServiceCreated(service, job);
  }

  static void startCreateJobServiceRetryTimer(Api& api, const std::weak_ptr<Job>& weakJob,
                                              const ServiceInput& input) {
    // The wait's handler is the timer's only owner.
    auto timer = std::make_shared<DeadlineTimer>(api.kubernetesApi_->getIoContext());
    timer->expires_from_now(kRetryDelay);
    std::weak_ptr<ApiBase> weakApi = api.shared_from_this();
    timer->async_wait([timer, weakApi, weakJob, input](const boost::system::error_code& ec) {
      onCreateJobServiceRetryTimerCallback(timer, weakApi, ec, weakJob, input);
    });
  }

  static void onCreateJobServiceRetryTimerCallback(const TimerPtr& /*timer*/,
                                                   const std::weak_ptr<ApiBase>& weakApi,
                                                   const boost::system::error_code& ec,
                                                   const std::weak_ptr<Job>& weakJob,
                                                   const ServiceInput& input) {
    if (ec == boost::asio::error::operation_aborted)
      return;
    Owners owners = lockOwners(
        weakApi, weakJob, core::log::LogLevel::ERROR,
        "Api instance no longer exists while attempting to retry create kubernetes service for "
        "job.",
        "Job instance no longer exists while attempting to retry create kubernetes service for "
        "job.");
    if (!owners)
      return;
    logWithJobId("Retrying create kubernetes service for job after retry timer elapsed.",
                 owners.job->id);
    owners.job.reset();
    onCreateJobServiceRetryTimer(*owners.api, weakJob, input);
  }

  static void onCreateJobServiceRetryTimer(Api& api, const std::weak_ptr<Job>& weakJob,
                                           const ServiceInput& input) {
    JobPtr job = weakJob.lock();
    if (!job) {
      core::log::logWarningMessage(
          "Job instance no longer exists while attempting to retry creating kubernetes service "
          "for job. Giving up.",
          ERROR_LOCATION);
      return;
    }
    std::string jobId;
    {
      // No lock is held across a Kubernetes request.
      JobLock lock = job->acquireLock();
      jobId = job->id;
      if (isFinalJobStatus(job->status)) {
        if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
          core::log::logDebugMessage("Job " + jobId +
                                         " is no longer running while attempting to create "
                                         "service for job. Giving up.",
                                     ERROR_LOCATION);
        }
        return;
      }
    }
    logWithJobId("Retrying to create kubernetes service for job", jobId);
    send(api, job, input);
  }
};

core::Error Api::createService(const JobPtr& job) {
  if (!useTemplating_) {
    core::json::Object service;
    jobToKubernetesServiceObject(job, &service);
    ServiceCreation<core::json::Object>::send(*this, job, service);
    return core::Success();
  }
  core::json::Object input;
  core::Error error = createServiceTemplateInput(job, &input);
  std::string rendered;
  if (!error)
    error = templating::invokeTemplateNoPullSecret(templating::kServiceTemplateName, input.write(),
                                                   &rendered);
  if (error) {
    error.addProperty("job-id", job->id);
    return error;
  }
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"service", rendered}};
    return std::string("Constructed Kubernetes service from template");
  });
  ServiceCreation<std::string>::send(*this, job, rendered);
  return core::Success();
}

// ---- Stdin ---------------------------------------------------------------------------------

// One job's stdin write with its retries; every step holds the Api and the job weakly.
struct StdinDelivery {
  static void write(Api& api, const std::weak_ptr<Job>& weakJob, const std::string& jobId,
                    const std::string& stdinText) {
    std::weak_ptr<ApiBase> weakApi = api.shared_from_this();
    api.kubernetesApi_->writeStdinToJob(
        jobId, stdinText, [jobId] { logWithJobId("Wrote stdin to job", jobId); },
        [weakApi, weakJob](const core::Error& error) {
          onJobStdinWriteErrorCallback(error, weakApi, weakJob);
        });
  }

  // The failure itself is not logged: the retry follows it until the job ends.
  static void onJobStdinWriteErrorCallback(const core::Error& error,
                                           const std::weak_ptr<ApiBase>& weakApi,
                                           const std::weak_ptr<Job>& weakJob) {
    std::shared_ptr<Api> api = lockApi(weakApi);
    if (!api) {
      core::log::logErrorMessage(
          "Api instance no longer exists while attempting to schedule a retry to write stdin for "
          "job.",
          ERROR_LOCATION);
      return;
    }
    scheduleJobStdinWriteRetry(*api, error, weakJob);
  }

  static void scheduleJobStdinWriteRetry(Api& api, const core::Error& /*error*/,
                                         const std::weak_ptr<Job>& weakJob) {
    auto timer = std::make_shared<DeadlineTimer>(api.kubernetesApi_->getIoContext());
    timer->expires_from_now(kRetryDelay);
    std::weak_ptr<ApiBase> weakApi = api.shared_from_this();
    timer->async_wait([timer, weakApi, weakJob](const boost::system::error_code& ec) {
      onJobStdinWriteRetryTimerCallback(timer, weakApi, ec, weakJob);
    });
  }

  static void onJobStdinWriteRetryTimerCallback(const TimerPtr& /*timer*/,
                                                const std::weak_ptr<ApiBase>& weakApi,
                                                const boost::system::error_code& ec,
                                                const std::weak_ptr<Job>& weakJob) {
    if (ec == boost::asio::error::operation_aborted)
      return;
    Owners owners =
        lockOwners(weakApi, weakJob, core::log::LogLevel::ERROR,
                   "Api instance no longer exists while attempting to retry write stdin for job.",
                   "Job instance no longer exists while attempting to retry write stdin for job.");
    if (!owners)
      return;
    logWithJobId("Retrying write stdin to job after retry timer elapsed.", owners.job->id);
    owners.job.reset();
    onJobStdinWriteRetryTimer(*owners.api, weakJob);
  }

  static void onJobStdinWriteRetryTimer(Api& api, const std::weak_ptr<Job>& weakJob) {
    JobPtr job = weakJob.lock();
    if (!job) {
      core::log::logWarningMessage(
          "Job instance no longer exists while attempting to retry write stdin for job. Giving "
          "up.",
          ERROR_LOCATION);
      return;
    }
    std::string jobId;
    std::string stdinText;
    {
      JobLock lock = job->acquireLock();
      jobId = job->id;
      if (isFinalJobStatus(job->status)) {
        logWithJobId(
            "Job is no longer running while attempting to retry write stdin for job. Giving up.",
            jobId);
        return;
      }
      if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
        core::log::logDebugMessage(
            "Job " + jobId + " is still running - proceeding with retry of write stdin for job.",
            ERROR_LOCATION);
      }
      stdinText = job->stdin;
    }
    logWithJobId("Retrying to write stdin to job", jobId);
    write(api, weakJob, jobId, stdinText);
  }
};

void Api::writeStdin(const JobPtr& job, const std::string& jobId, const std::string& stdinText) {
  StdinDelivery::write(*this, job, jobId, stdinText);
}

void Api::writeBootstrapStdin(const JobPtr& job) {
  if (!job->stdin.empty())
    writeStdin(job, job->id, job->stdin);
}

// ---- Start-of-run actions --------------------------------------------------------------------

bool Api::subscribeStartOfRunActions(const JobLock& /*jobLock*/, const JobPtr& job) {
  const std::vector<ExposedPort> servicePorts = getServicePorts(job);
  if (job->stdin.empty() && servicePorts.empty())
    return false;
  const std::string key = kCreateSubscriptionPrefix + job->id;
  // The Api owns the notifier that holds this callback, so the callback holds the Api weakly.
  std::weak_ptr<ApiBase> weakApi = shared_from_this();
  addJobStatusSubscription(
      key, jobStatusNotifier_->subscribe(job->id, [weakApi, servicePorts, job, key](const JobPtr&) {
        if (std::shared_ptr<Api> self = lockApi(weakApi))
          self->onCreatedJobStatusChanged(job, servicePorts, key);
      }));
  return true;
}

void Api::onCreatedJobStatusChanged(const JobPtr& job, const std::vector<ExposedPort>& ports,
                                    const std::string& key) {
  JobLock lock = job->acquireLock();
  if (job->status == "Running")
    startRunActions(job, ports);
  if (job->status != "Pending")
    removeJobStatusSubscription(key);
}

void Api::startRunActions(const JobPtr& job, const std::vector<ExposedPort>& servicePorts) {
  if (!job->stdin.empty()) {
    logWithJobId("Job has started running - attempting to write stdin", job->id);
    writeStdin(job, job->id, job->stdin);
  }
  // A Service that cannot be built or rendered leaves the job without one.
  if (!servicePorts.empty()) {
    if (core::Error error = createService(job))
      core::log::logError(error, ERROR_LOCATION);
  }
}

void Api::onBootstrapJobStatusChanged(const JobPtr& job, bool hasStdin, bool needsService,
                                      const std::string& key) {
  JobLock lock = job->acquireLock();
  if (job->status == "Running") {
    if (hasStdin)
      writeBootstrapStdin(job);
    if (needsService) {
      if (core::Error error = createService(job))
        core::log::logError(error, ERROR_LOCATION);
    }
  }
  if (job->status != "Pending")
    removeJobStatusSubscription(key);
}

// ---- Pruning -------------------------------------------------------------------------------

void Api::pruneJob(const std::weak_ptr<ApiBase>& weakApi, const JobPtr& job,
                   const boost::function<void()>& onSuccess,
                   const boost::function<void(const core::Error&)>& onError) {
  std::shared_ptr<Api> api = lockApi(weakApi);
  if (!api)
    return;
  // A delay of its own for every job spreads the deletions of one sweep.
  const int delay = api->pruneJitter_();
  auto timer = std::make_shared<DeadlineTimer>(api->kubernetesApi_->getIoContext());
  timer->expires_from_now(boost::posix_time::seconds(delay));
  std::weak_ptr<Job> weakJob = job;
  timer->async_wait(
      [timer, weakApi, weakJob, delay, onSuccess, onError](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted)
          return;
        std::shared_ptr<Api> self = lockApi(weakApi);
        JobPtr target = weakJob.lock();
        if (!self || !target)
          return;
        core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
          properties = core::log::LogMessageProperties{{"job", target->id}, {"jitterTime", delay}};
          return std::string("Pruning job after jitter timeout");
        });
        self->kubernetesApi_->fullyDeleteJob(
            target->id, [onSuccess] { onSuccess(); },
            [onError](const core::Error& error) { onError(error); });
      });
}

}  // namespace job_launcher::impls::kubernetes
