// The Api's start-up: init, the bootstrap that rebuilds the job repository from the Jobs, pods
// and Services the cluster holds, and the sweep of orphaned image pull secrets.

#include <kubernetes_plugin/Api.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>

#include <plugin_sdk/JobPruner.hpp>
#include <plugin_sdk/JobRepository.hpp>

#include <kubernetes_client/IKubernetesApi.hpp>
#include <kubernetes_plugin/KubernetesJobRepository.hpp>
#include <kubernetes_plugin/KubernetesJobStatusWatcher.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/Options.hpp>
#include <kubernetes_plugin/registry/ImageRegistry.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// Brings the plugin up to the point where it tracks the cluster's jobs. init prepares the client,
// the pruner and the image registry, sweeps pull secrets, bootstraps, and then starts the status
// watcher and the prune timer. The bootstrap lists Jobs before pods and Services, since those are
// matched against the jobs already in jobRepository_. Jobs that still lack a Service or their
// stdin are then served at once or subscribed to. Handlers of the Sync calls write into locals of
// the calling method, which reads them once the call returns.
constexpr char kForbidden[] = "403";
// A secret without an owner may be one whose owner reference is still being patched in.
const boost::posix_time::time_duration kOwnerlessSecretGracePeriod = boost::posix_time::hours(1);

// A missing member gives nullopt, while a member that is present with a JSON null gives that null
// value, so callers still have to test the type.
std::optional<core::json::Value> member(const core::json::Object& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end())
    return std::nullopt;
  return (*it).getValue();
}

// A member of another type counts as missing: a number under this name gives nullopt instead of a
// failed conversion.
std::optional<std::string> stringMember(const core::json::Object& object, const char* name) {
  std::optional<core::json::Value> value = member(object, name);
  if (!value || !value->isString())
    return std::nullopt;
  return value->getString();
}

std::optional<core::json::Object> objectMember(const core::json::Object& object, const char* name) {
  std::optional<core::json::Value> value = member(object, name);
  if (!value || !value->isObject())
    return std::nullopt;
  return value->getObject();
}

// The status is kept as a text property of the error, hence the comparison with a string and not
// with a number.
bool isForbidden(const core::Error& error) {
  return error.getProperty("StatusCode") == kForbidden;
}

// The names of the listed Jobs and of the image pull secrets their pods refer to.
void collectJobNames(const core::json::Array& jobs, std::set<std::string>& names,
                     std::set<std::string>& referencedSecrets) {
  // Names are added to the sets and nothing is cleared, so a second call with a newer listing
  // leaves the union of both. The sweep counts on this when it lists the Jobs again.
  for (const core::json::Value& item : jobs) {
    if (!item.isObject())
      continue;
    const core::json::Object job = item.getObject();
    if (std::optional<core::json::Object> metadata = objectMember(job, "metadata")) {
      if (std::optional<std::string> name = stringMember(*metadata, "name"))
        names.insert(*name);
    }
    // Each step down to spec.template.spec.imagePullSecrets passes a missing or mistyped level on
    // as nullopt, so a Job without pull secrets still contributes its name.
    std::optional<core::json::Object> spec = objectMember(job, "spec");
    std::optional<core::json::Object> podTemplate =
        spec ? objectMember(*spec, "template") : std::nullopt;
    std::optional<core::json::Object> podSpec =
        podTemplate ? objectMember(*podTemplate, "spec") : std::nullopt;
    std::optional<core::json::Value> secrets =
        podSpec ? member(*podSpec, "imagePullSecrets") : std::nullopt;
    if (!secrets || !secrets->isArray())
      continue;
    for (const core::json::Value& entry : secrets->getArray()) {
      if (!entry.isObject())
        continue;
      if (std::optional<std::string> name = stringMember(entry.getObject(), "name"))
        referencedSecrets.insert(*name);
    }
  }
}

using StartupList = std::function<void(const IKubernetesApi::GetCollectionHandler&,
                                       const IKubernetesApi::ErrorHandler&)>;

// One of the lists the start cannot do without. An answer that is not the API server's JSON
// (a proxy's page while it cannot reach the server, say) is asked for again with the watches'
// pacing, for as long as it takes: the start is only answered once the lists are in. Any other
// failure is the result.
core::Error listAtStart(const StartupList& list,
                        const IKubernetesApi::GetCollectionHandler& onItems) {
  for (std::uint64_t retries = 0;; ++retries) {
    // Declared inside the loop so that the error of one attempt cannot be taken for the result of
    // the next. The list has to call its handler before it returns, because the value is read
    // straight afterwards.
    std::optional<core::Error> failure;
    list(onItems, [&failure](const core::Error& error) { failure = error; });
    if (!failure)
      return core::Success();
    if (failure->getProperty(kNotApiJsonProperty) != "true")
      return *failure;
    // The count starts at 0 and grows by one with each unusable answer, so the delay is asked for
    // with 0, then 1, then 2.
    const std::chrono::milliseconds delay = KubernetesJobStatusWatcher::reconnectionDelay(retries);
    core::log::logErrorMessage(
        "The start-up list at " + failure->getProperty("url") + " was answered with status " +
            failure->getProperty("responseStatus") +
            " and a body that is not the API server's JSON (first bytes: \"" +
            failure->getProperty("bodyStart") + "\"); asking again in " +
            std::to_string(delay.count()) + " ms",
        ERROR_LOCATION);
    // This blocks the thread that runs init, which does not return until the list is in or fails
    // in another way.
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace

// ---- init -----------------------------------------------------------------------------------

core::Error Api::init() {
  // A core::Error tests true when it holds a failure. If the base or the client cannot be
  // initialized, the start ends before the pruner, the registry or the watcher exist.
  if (core::Error error = ApiBase::init())
    return error;
  if (core::Error error = kubernetesApi_->init())
    return error;

  // The version serves the log alone, so a failure here is reported and the start goes on.
  kubernetesApi_->getVersion(
      [](const core::json::Object& version) {
        const std::string gitVersion = stringMember(version, "gitVersion").value_or("unknown");
        core::log::logInfoMessage("Kubernetes API server version: " + gitVersion, ERROR_LOCATION);
      },
      [](const core::Error& error) {
        core::log::logErrorMessage("Failed to retrieve Kubernetes version information",
                                   ERROR_LOCATION);
        core::log::logError(error, ERROR_LOCATION);
      });

  // The pruner belongs to this object and keeps the callback below. A shared pointer in that
  // callback would make the two hold each other alive, so it gets a weak one.
  std::weak_ptr<ApiBase> weakThis = shared_from_this();
  // Has to exist before bootstrap runs, which calls pruneExpiredJobs on it at its end.
  jobPruner_ = std::make_shared<JobPruner>(
      communicator_->ioContext(), jobRepository_, jobExpiry_, pruneCheckInterval_,
      [weakThis](const JobPtr& job, const boost::function<void()>& onSuccess,
                 const boost::function<void(const core::Error&)>& onError) {
        pruneJob(weakThis, job, onSuccess, onError);
      });

  // Comes before the sweep, which is run or skipped according to the registry read right below.
  loadImageRegistry();
  // Only pull secrets the plugin may have made are judged.
  if (const std::shared_ptr<ImageRegistry> registry = imageRegistry();
      registry && registry->isEnabled() && registry->provisionPullSecret())
    sweepOrphanedPullSecrets();

  // The repository is filled before the watcher is built on it. A failed bootstrap returns here,
  // so neither the watcher nor the prune timer is started over a partly filled repository.
  if (core::Error error = bootstrap())
    return error;

  statusWatcher_ = std::make_shared<KubernetesJobStatusWatcher>(
      std::static_pointer_cast<KubernetesJobRepository>(jobRepository_), kubernetesApi_,
      jobStatusNotifier_, static_cast<std::uint32_t>(watchTimeoutSeconds_));
  if (core::Error error = statusWatcher_->initialize())
    return error;

  // Expired jobs were already pruned once at the end of the bootstrap; the timer takes over the
  // later rounds.
  jobPruner_->startPruneTimer();
  return core::Success();
}

// ---- Bootstrap ------------------------------------------------------------------------------

core::Error Api::bootstrap() {
  // Several plugin instances can share a namespace. Jobs, pods and Services are each compared with
  // this id, and those of another instance are passed over.
  const std::string instanceId = Options::getInstance().getInstanceId();
  // An unchecked cast, needed for addJobPod: jobRepository_ must hold a KubernetesJobRepository.
  const auto repository = std::static_pointer_cast<KubernetesJobRepository>(jobRepository_);
  core::Error result = core::Success();

  // Without the nodes the addresses of NodePort jobs are only the cluster's own; nothing fails.
  kubernetesApi_->listNodesSync(
      [](const core::json::Array&) {},
      [](const core::Error& error) {
        if (isForbidden(error)) {
          core::log::logInfoMessage(
              "Permission to list nodes denied by the Kubernetes API server. This is fine in "
              "most cases, but IP addresses for jobs with a NodePort will reflect only the "
              "cluster's own IP range -- which may not be visible to an external service. "
              "Consider adding a nodes' ClusterRole for the ServiceAccount if network "
              "connectivity from outside the cluster is an issue.",
              ERROR_LOCATION);
        } else {
          core::log::logError(error, ERROR_LOCATION);
        }
      });

  // The Jobs have to be listed first. Were the Services handled before the repository is filled,
  // each one of this instance would seem to have no job and would be deleted.
  result =
      listAtStart([this](const auto& onItems,
                         const auto& onError) { kubernetesApi_->listJobsSync(onItems, onError); },
                  [&](const core::json::Array& jobs) {
                    for (const core::json::Value& item : jobs) {
                      if (!item.isObject())
                        continue;
                      const core::json::Object object = item.getObject();
                      std::optional<std::string> managedBy;
                      if (core::Error error = isManagedByLauncher(object, &managedBy)) {
                        core::log::logError(error, ERROR_LOCATION);
                        continue;
                      }
                      // A label with another value excludes the Job, whereas a Job with no label
                      // at all goes on to the instance check. So "managedBy" has three outcomes:
                      // ours, someone else's, and not stated.
                      if (managedBy && *managedBy != kManagedByValue)
                        continue;
                      std::string jobInstance;
                      // The instance id is read before the Job is converted, so that the fuller
                      // conversion is spent on this instance's Jobs.
                      if (core::Error error = getLauncherInstanceId(object, &jobInstance)) {
                        core::log::logError(error, ERROR_LOCATION);
                        continue;
                      }
                      if (jobInstance != instanceId)
                        continue;
                      JobPtr job;
                      if (core::Error error = kubernetesJobObjectToJob(object, &job)) {
                        // A Job without the label may be anyone's; only the plugin's own are worth
                        // a line.
                        if (managedBy)
                          core::log::logError(error, ERROR_LOCATION);
                        continue;
                      }
                      jobRepository_->addJob(job);
                    }
                  });
  // The result is true on failure: without the Jobs, the pods and Services could not be matched,
  // so the start ends.
  if (result)
    return result;

  result = listAtStart(
      [this](const auto& onItems, const auto& onError) {
        kubernetesApi_->listPodsSync(onItems, onError);
      },
      [&](const core::json::Array& pods) {
        for (const core::json::Value& item : pods) {
          if (!item.isObject())
            continue;
          const core::json::Object pod = item.getObject();
          PodStatusInfo info;
          if (core::Error error = getPodStatusInfo(pod, &info)) {
            core::log::logError(error, ERROR_LOCATION);
            continue;
          }
          std::string podName;
          if (core::Error error = getKubernetesObjectName(pod, &podName)) {
            core::log::logError(error, ERROR_LOCATION);
            continue;
          }
          std::string jobName;
          std::string podInstance;
          // The two getters return an error, which tests true, so the chain stops at the first
          // label that cannot be read and podInstance is compared once it has been filled. Nothing
          // is logged here, as a pod without these labels need not belong to the plugin.
          if (getJobNameFromKubernetesObject(pod, &jobName) ||
              getLauncherInstanceId(pod, &podInstance) || podInstance != instanceId)
            continue;
          // A pod whose job is unknown is left in the cluster and noted at debug level; this
          // differs from Services, which are deleted in that case.
          JobPtr job = jobRepository_->getJob(jobName, "*");
          if (!job) {
            core::log::logDebugAction(
                [&](std::optional<core::log::LogMessageProperties>& properties) {
                  properties = core::log::LogMessageProperties{{"pod", podName}};
                  return std::string("Pod has no associated job");
                });
            continue;
          }
          // Held to the end of this pass, so that the pod and the status fields change together
          // for others that take the job's lock. addJobPod receives the lock as well.
          JobLock lock = job->acquireLock();
          repository->addJobPod(lock, job, podName);
          job->status = podPhaseToJobStatus(info.phase, info.exitCode);
          // The time moves forward and not back. With 10:05 in the job, a pod's 10:03 is ignored
          // and 10:07 is taken; a job without a usable time takes the pod's, and a pod without one
          // changes nothing.
          if (!info.lastUpdateTime.is_not_a_date_time() &&
              (job->lastUpdateTime.is_special() || info.lastUpdateTime > job->lastUpdateTime))
            job->lastUpdateTime = info.lastUpdateTime;
          job->exitCode = info.exitCode;
          job->statusMessage = info.statusMessage;
          job->statusCode = info.statusCode;
          job->host = info.hostIp;
        }
      });
  if (result)
    return result;

  // Ids of the jobs to which a listed Service was applied. followUpBootstrappedJobs uses it to
  // tell which jobs with ports still need one.
  std::set<std::string> servicedJobs;
  result = listAtStart(
      [this](const auto& onItems, const auto& onError) {
        kubernetesApi_->listServicesSync(onItems, onError);
      },
      [&](const core::json::Array& services) {
        for (const core::json::Value& item : services) {
          if (!item.isObject())
            continue;
          const core::json::Object service = item.getObject();
          std::string serviceName;
          if (core::Error error = getKubernetesObjectName(service, &serviceName)) {
            core::log::logError(error, ERROR_LOCATION);
            continue;
          }
          std::string jobName;
          // A Service without a job name is passed over silently. This and the instance check
          // below stand between foreign Services and the deletion further down, so they must stay
          // ahead of it.
          if (getJobNameFromKubernetesObject(service, &jobName))
            continue;
          std::string serviceInstance;
          if (core::Error error = getLauncherInstanceId(service, &serviceInstance)) {
            core::log::logError(error, ERROR_LOCATION);
            continue;
          }
          // Without this check the Services of another instance in the namespace would be deleted,
          // because their jobs are not in this repository.
          if (serviceInstance != instanceId)
            continue;
          if (JobPtr job = jobRepository_->getJob(jobName, "*")) {
            JobLock lock = job->acquireLock();
            if (core::Error error = applyServiceToJob(job, service))
              core::log::logError(error, ERROR_LOCATION);
            else
              servicedJobs.insert(job->id);
            continue;
          }
          core::log::logDebugAction(
              [&](std::optional<core::log::LogMessageProperties>& properties) {
                properties = core::log::LogMessageProperties{{"service", serviceName}};
                return std::string("Deleting service with no associated job");
              });
          // The error handler refers to the local serviceName and so has to run before the call
          // returns. A failed deletion is logged and the remaining Services are still handled.
          kubernetesApi_->deleteServiceSync(
              serviceName, [] {},
              [&serviceName](const core::Error& error) {
                core::log::logErrorMessage("Failed to delete orphaned service " + serviceName +
                                               " during bootstrap cleanup: " + error.getSummary(),
                                           ERROR_LOCATION);
              });
        }
      });
  if (result)
    return result;

  // Called directly and not through listAtStart: a missing list of accounts neither delays nor
  // fails the start, and serviceAccounts_ then stays as it was.
  kubernetesApi_->listServiceAccountsSync(
      [this](const core::json::Array& accounts) {
        for (const core::json::Value& item : accounts) {
          if (!item.isObject())
            continue;
          std::string name;
          if (core::Error error = getKubernetesObjectName(item.getObject(), &name))
            core::log::logError(error, ERROR_LOCATION);
          else
            serviceAccounts_.push_back(name);
        }
      },
      [](const core::Error& error) {
        if (isForbidden(error)) {
          core::log::logInfoMessage(
              "Permission to list Service Accounts denied by the Kubernetes API server. Jobs "
              "can still specify a Service Account by name, but the list of available Service "
              "Accounts will not be exposed to clients. Consider updating the Kubernetes Role "
              "for Launcher's own Service Account to make these accessible.",
              ERROR_LOCATION);
        } else {
          core::log::logError(error, ERROR_LOCATION);
        }
      });

  // Needs the results of the lists above: the pods have set each job's status, and servicedJobs
  // tells which Services exist.
  followUpBootstrappedJobs(servicedJobs);
  // Pruning waits until the pods have brought the jobs' status and times up to date; earlier it
  // would judge them by what the Job objects alone say.
  jobPruner_->pruneExpiredJobs();
  return core::Success();
}

void Api::followUpBootstrappedJobs(const std::set<std::string>& servicedJobs) {
  std::weak_ptr<ApiBase> weakThis = shared_from_this();
  for (const JobPtr& job : jobRepository_->getJobs("*")) {
    JobLock lock = job->acquireLock();
    // True for a job that has service ports but had no Service applied in the bootstrap. A job
    // without ports needs none, whatever the set holds.
    const bool service = !getServicePorts(job).empty() && servicedJobs.count(job->id) == 0;
    const bool hasStdin = !job->stdin.empty();
    if (!service && !hasStdin)
      continue;
    // A running job is served at once and a pending one on a later status change. A job in another
    // state, such as a finished one, gets neither its stdin nor a Service.
    if (job->status == "Running") {
      if (hasStdin)
        writeBootstrapStdin(job);
      // A failure to build the Service leaves the job without one.
      if (service) {
        if (core::Error error = createService(job))
          core::log::logError(error, ERROR_LOCATION);
      }
    } else if (job->status == "Pending") {
      // Built from the job id, so each job has an entry of its own. The callback carries the key
      // too and hands it on with the change.
      const std::string key = kBootstrapSubscriptionPrefix + job->id;
      std::weak_ptr<ApiBase> weakApi = weakThis;
      // The lock is still held here, so a status change made under the job's lock cannot slip in
      // between the test for "Pending" and the subscription. What the job lacks was decided above
      // and travels with the callback by value.
      addJobStatusSubscription(
          key, jobStatusNotifier_->subscribe(
                   job->id, [weakApi, hasStdin, service, key](const JobPtr& changed) {
                     if (auto self = std::static_pointer_cast<Api>(weakApi.lock()))
                       self->onBootstrapJobStatusChanged(changed, hasStdin, service, key);
                   }));
    }
  }
}

// ---- Pull-secret sweep ----------------------------------------------------------------------

void Api::sweepOrphanedPullSecrets() {
  std::set<std::string> liveJobs;
  std::set<std::string> referencedSecrets;
  std::optional<core::Error> jobsError;
  kubernetesApi_->listJobsSync(
      [&](const core::json::Array& jobs) { collectJobNames(jobs, liveJobs, referencedSecrets); },
      [&](const core::Error& error) { jobsError = error; });
  // With no list of Jobs every owner would look gone and secrets in use would be deleted, so the
  // sweep gives up instead.
  if (jobsError) {
    core::log::logErrorMessage(
        "Pull-secret sweep: listing jobs failed, cannot reclaim orphaned secrets: " +
            jobsError->getSummary(),
        ERROR_LOCATION);
    return;
  }

  // Stays empty when the listing fails, which keeps that case apart from a listing that holds no
  // secrets.
  std::optional<core::json::Array> secrets;
  // The selector restricts the listing to secrets that carry the plugin's label, so secrets made
  // by others are not judged at all.
  kubernetesApi_->listSecretsSync(
      pullSecretManagedByLabel() + "=" + kManagedByValue,
      [&](const core::json::Array& items) { secrets = items; },
      [](const core::Error& error) {
        core::log::logWarningMessage(
            "Pull-secret sweep: listing secrets failed: " + error.getSummary(), ERROR_LOCATION);
      });
  if (secrets)
    onPullSecretsListed(*secrets, liveJobs, referencedSecrets);
}

void Api::onPullSecretsListed(const core::json::Array& secrets, std::set<std::string>& liveJobs,
                              std::set<std::string>& referencedSecrets) {
  // One time for the whole sweep, so that its secrets are measured alike. A ptime carries no zone,
  // so clock_ has to give the time in the zone parseJobTime produces.
  const boost::posix_time::ptime now = clock_();
  // The Jobs are listed before the secrets, so a Job created in between (by another plugin
  // instance sharing the namespace) is missing from the first listing while its secret is
  // already there. Before a secret is deleted for its owner's absence the Jobs are listed once
  // more; when that fails, such secrets are kept for a later sweep.
  enum class Relisting { NotYet, Done, Failed } relisting = Relisting::NotYet;
  // Tells whether a secret must be kept although its owner was missing from the first listing. The
  // Jobs are listed again on the first call at most; later calls reuse the enlarged sets.
  const auto ownerIsBack = [&](const std::string& secretName,
                               const std::vector<std::string>& jobOwners) {
    if (relisting == Relisting::NotYet) {
      // Set before the listing so that the error handler can turn it into Failed; set afterwards,
      // it would overwrite that outcome.
      relisting = Relisting::Done;
      kubernetesApi_->listJobsSync(
          [&](const core::json::Array& jobs) {
            collectJobNames(jobs, liveJobs, referencedSecrets);
          },
          [&](const core::Error& error) {
            relisting = Relisting::Failed;
            core::log::logWarningMessage(
                "Pull-secret sweep: listing jobs again failed, keeping the secrets whose owner "
                "Job was not listed: " +
                    error.getSummary(),
                ERROR_LOCATION);
          });
    }
    // The new listing may also show a pod template that refers to the secret, which keeps it just
    // as a returned owner does.
    if (relisting == Relisting::Failed || referencedSecrets.count(secretName) != 0)
      return true;
    for (const std::string& owner : jobOwners) {
      if (liveJobs.count(owner) != 0)
        return true;
    }
    return false;
  };

  const auto deleteSecret = [this](const std::string& name) {
    core::log::logInfoMessage("Pull-secret sweep: deleting orphaned secret '" + name + "'",
                              ERROR_LOCATION);
    kubernetesApi_->deleteSecretSync(
        name, [] {},
        [&name](const core::Error& error) {
          core::log::logWarningMessage("Pull-secret sweep: failed to delete orphaned secret '" +
                                           name + "': " + error.getSummary(),
                                       ERROR_LOCATION);
        });
  };

  // Decides on secrets without a usable owner reference by age. A secret whose age cannot be told
  // is kept, since deleting it could break a submission in progress.
  const auto ageTest = [&](const core::json::Object& metadata, const std::string& name) {
    boost::posix_time::ptime created;
    const std::optional<std::string> timestamp = stringMember(metadata, "creationTimestamp");
    if (!timestamp || !parseJobTime(*timestamp, &created) || created.is_special()) {
      if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
        core::log::logDebugMessage(
            "Pull-secret sweep: skipping ownerReference-less secret '" + name +
                "' - creationTimestamp missing or unparseable, treating as too young to reap",
            ERROR_LOCATION);
      }
      return;
    }
    // The age has to exceed the period. A secret created at 10:00:00 is kept at 11:00:00 and
    // deleted at 11:00:01.
    if (now - created > kOwnerlessSecretGracePeriod) {
      deleteSecret(name);
      return;
    }
    if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
      core::log::logDebugMessage("Pull-secret sweep: skipping ownerReference-less secret '" + name +
                                     "' within grace period (possibly mid-patch)",
                                 ERROR_LOCATION);
    }
  };

  for (const core::json::Value& item : secrets) {
    if (!item.isObject())
      continue;
    std::optional<core::json::Object> metadata = objectMember(item.getObject(), "metadata");
    std::optional<std::string> name = metadata ? stringMember(*metadata, "name") : std::nullopt;
    if (!name)
      continue;

    std::optional<core::json::Value> owners = member(*metadata, "ownerReferences");
    // No list of owners: the secret is kept while a listed Job refers to it, and otherwise its age
    // decides.
    if (!owners || !owners->isArray()) {
      if (referencedSecrets.count(*name) == 0)
        ageTest(*metadata, *name);
      continue;
    }

    bool liveOwner = false;
    bool ownerReference = false;
    std::vector<std::string> jobOwners;
    for (const core::json::Value& entry : owners->getArray()) {
      if (!entry.isObject())
        continue;
      const core::json::Object reference = entry.getObject();
      if (!reference.hasMember("kind") || !reference.hasMember("name"))
        continue;
      const std::optional<std::string> kind = stringMember(reference, "kind");
      const std::optional<std::string> owner = stringMember(reference, "name");
      // One listed owner is enough to keep the secret, so the remaining references need no look.
      if (kind && *kind == "Job" && owner && liveJobs.count(*owner) != 0) {
        liveOwner = true;
        break;
      }
      // Set when an entry with a kind and a name points to no listed Job. Entries lacking either
      // leave it false, and a list of nothing but those is treated like having no owner.
      ownerReference = true;
      if (kind && *kind == "Job" && owner)
        jobOwners.push_back(*owner);
    }
    if (referencedSecrets.count(*name) != 0 || liveOwner)
      continue;
    // A secret that once had an owner gets no grace period. With owner Job "a" and "b" as the one
    // listed Job, the Jobs are listed again: if "a" now appears the secret stays, otherwise it is
    // deleted at once.
    if (ownerReference) {
      if (!ownerIsBack(*name, jobOwners))
        deleteSecret(*name);
      continue;
    }
    ageTest(*metadata, *name);
  }
}

}  // namespace job_launcher::impls::kubernetes
