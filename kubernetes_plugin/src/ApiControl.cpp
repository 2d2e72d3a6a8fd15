// What a running job offers besides its status: control through its pod (a signal sent by a
// command run in the pod, or the deletion of the job's objects), its network addresses and
// endpoints, and the factories of its output and resource-utilisation streams.

#include <kubernetes_plugin/Api.hpp>

#include <string>
#include <vector>

#include <boost/any.hpp>

#include <shared_core/Assert.hpp>
#include <shared_core/Logger.hpp>

#include <launcher_protocol/PluginResponse.hpp>

#include <kubernetes_client/IKubernetesApi.hpp>
#include <kubernetes_client/PodContainers.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/KubernetesOutputStream.hpp>
#include <kubernetes_plugin/KubernetesResourceUtilizationStream.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

using plugins::ErrorResponse;

constexpr char kListAndExec[] =
    "This operation lists the job's pods and runs a command inside the pod, which requires the "
    "'pods' (list) and 'pods/exec' permissions.";

const char* operationWord(int operation) {
  switch (operation) {
    case plugins::JobControlSuspend:
      return "suspend";
    case plugins::JobControlResume:
      return "resume";
    case plugins::JobControlStop:
      return "stop";
    case plugins::JobControlKill:
      return "kill";
    case plugins::JobControlCancel:
      return "cancel";
    default:
      return "control";
  }
}

std::string forbiddenExplanation(int operation) {
  switch (operation) {
    case plugins::JobControlSuspend:
    case plugins::JobControlResume:
    case plugins::JobControlStop:
      return kListAndExec;
    case plugins::JobControlKill:
      return std::string(kListAndExec) +
             " Killing a pod that does not share a process namespace instead deletes it, which "
             "requires permission to delete 'pods'.";
    case plugins::JobControlCancel:
      return "This operation deletes the pod, which requires permission to delete 'pods'.";
    default:
      return "This operation requires the corresponding Kubernetes RBAC permission.";
  }
}

template <typename T>
T implDataOr(const Job& job, const char* key, T fallback) {
  auto found = job.pluginData.find(key);
  if (found == job.pluginData.end())
    return fallback;
  if (const T* value = boost::any_cast<T>(&found->second))
    return *value;
  return fallback;
}

}  // namespace

std::string controlJobErrorMessage(int operation, const core::Error& error) {
  std::string message = std::string("Failed to ") + operationWord(operation) + " the job";
  const std::string statusCode = error.getProperty("StatusCode");
  if (statusCode == "403") {
    return message +
           ": the Kubernetes API server denied the request (403 Forbidden). The launcher's "
           "service account is likely missing a required RBAC permission. " +
           forbiddenExplanation(operation);
  }
  if (!statusCode.empty())
    return message + ": the Kubernetes API server returned HTTP " + statusCode + ".";
  const std::string description = error.getProperty("description");
  if (!description.empty())
    return message + ": " + description;
  return message;
}

// ---- Control ---------------------------------------------------------------------------------

void Api::controlJob(const std::shared_ptr<plugins::JobControlRequest>& request, JobPtr job) {
  // The callbacks may outlive the Api (an exec session ends on a thread of its own): they hold
  // it weakly and do nothing once it is gone.
  const std::weak_ptr<Api> weak = std::static_pointer_cast<Api>(shared_from_this());
  const std::uint64_t requestId = request->getRequestId();
  const int operation = request->getOperation();
  std::string jobId;
  {
    // Only what starts the work is read under the lock; Kubernetes is asked without it.
    JobLock lock = job->acquireLock();
    jobId = job->id;
  }
  const IKubernetesApi::CompletionHandler onComplete = [weak, requestId] {
    if (const std::shared_ptr<Api> self = weak.lock())
      self->onControlJobCommandComplete(requestId);
  };
  const IKubernetesApi::ErrorHandler onError = [weak, requestId,
                                                operation](const core::Error& error) {
    if (const std::shared_ptr<Api> self = weak.lock())
      self->onControlJobError(requestId, operation, error);
  };

  // Suspend and resume record the new status before they answer; the watcher reports what
  // follows from the other signals and from deletions.
  const auto signalAndSet = [weak, job, onComplete, onError](const char* command,
                                                             const char* status) {
    return [weak, job, onComplete, onError, command, status](const std::string& pod,
                                                             const std::string& container, bool) {
      const std::shared_ptr<Api> self = weak.lock();
      if (!self)
        return;
      self->kubernetesApi_->execPod(
          pod, container, command,
          [weak, job, onComplete, status] {
            const std::shared_ptr<Api> self = weak.lock();
            if (!self)
              return;
            JobLock lock = job->acquireLock();
            self->jobStatusNotifier_->updateJobStatus(lock, job, status, job->lastUpdateTime,
                                                      std::string(), std::string());
            onComplete();
          },
          onError);
    };
  };

  switch (operation) {
    case plugins::JobControlSuspend:
      runInJobPod(requestId, jobId, signalAndSet("kill -SIGSTOP -1", "Suspended"), onError);
      return;
    case plugins::JobControlResume:
      runInJobPod(requestId, jobId, signalAndSet("kill -SIGCONT -1", "Running"), onError);
      return;
    case plugins::JobControlStop:
      runInJobPod(
          requestId, jobId,
          [weak, onComplete, onError](const std::string& pod, const std::string& container, bool) {
            if (const std::shared_ptr<Api> self = weak.lock())
              self->kubernetesApi_->execPod(pod, container, "kill -SIGTERM -1", onComplete,
                                            onError);
          },
          onError);
      return;
    case plugins::JobControlKill:
      runInJobPod(
          requestId, jobId,
          [weak, jobId, onComplete, onError](const std::string& pod, const std::string& container,
                                             bool shares) {
            const std::shared_ptr<Api> self = weak.lock();
            if (!self)
              return;
            // Without a shared process namespace the container's first process ignores the
            // signal: the job's objects go instead.
            if (shares)
              self->kubernetesApi_->execPod(pod, container, "kill -SIGKILL -1", onComplete,
                                            onError);
            else
              self->kubernetesApi_->fullyDeleteJob(jobId, onComplete, onError);
          },
          onError);
      return;
    case plugins::JobControlCancel:
      kubernetesApi_->fullyDeleteJob(jobId, onComplete, onError);
      return;
    default:
      core::assertionFailed("false", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
      refuse(requestId, ErrorResponse::InvalidRequest, "Operation not supported");
      return;
  }
}

void Api::runInJobPod(std::uint64_t requestId, const std::string& jobId, const PodAction& action,
                      const std::function<void(const core::Error&)>& onError) {
  const std::weak_ptr<Api> weak = std::static_pointer_cast<Api>(shared_from_this());
  kubernetesApi_->listJobPods(
      jobId,
      [weak, requestId, action, onError](const core::json::Array& pods) {
        const std::shared_ptr<Api> self = weak.lock();
        if (!self)
          return;
        if (pods.isEmpty() || !pods[0].isObject()) {
          self->refuse(requestId, ErrorResponse::InvalidJobState, "Job has no running pods");
          return;
        }
        // The first pod, whatever its phase.
        const core::json::Object pod = pods[0].getObject();
        std::string name;
        bool shares = false;
        core::Error error = getKubernetesObjectName(pod, &name);
        if (!error)
          error = getShareProcessNamespace(pod, &shares);
        if (error) {
          onError(error);
          return;
        }
        action(name, getContainerNameFromKubernetesPod(pod), shares);
      },
      onError);
}

void Api::onControlJobCommandComplete(std::uint64_t requestId) {
  communicator_->sendResponse(plugins::JobControlResponse(
      requestId, nextResponseId(), "Job command completed successfully", true));
}

void Api::onControlJobError(std::uint64_t requestId, int operation, const core::Error& error) {
  core::log::logError(error, ERROR_LOCATION);
  refuse(requestId, ErrorResponse::JobControlFailure, controlJobErrorMessage(operation, error));
}

// ---- Network ---------------------------------------------------------------------------------

void Api::getJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request, JobPtr job) {
  const std::weak_ptr<Api> weak = std::static_pointer_cast<Api>(shared_from_this());
  const std::uint64_t requestId = request->getRequestId();
  std::string host;
  std::vector<ExposedPort> ports;
  std::string serviceType;
  std::vector<std::string> serviceHosts;
  std::vector<std::string> endpoints;
  {
    JobLock lock = job->acquireLock();
    host = job->host;
    ports = job->exposedPorts;
    serviceType = implDataOr<std::string>(*job, kServiceTypeAttribute, "NodePort");
    serviceHosts = implDataOr<std::vector<std::string>>(*job, kServiceHostsAttribute, {});
    endpoints = implDataOr<std::vector<std::string>>(*job, kJobEndpointsAttribute, {});
  }

  if (serviceType != "NodePort") {
    if (endpoints.empty()) {
      host.clear();
      serviceHosts.clear();
    }
    communicator_->sendResponse(
        plugins::JobNetworkResponse(requestId, nextResponseId(), host, serviceHosts, endpoints));
    return;
  }

  // A NodePort Service is reached on the addresses of the job's node.
  kubernetesApi_->listNodes(
      [weak, requestId, host, ports](const core::json::Array& nodes) {
        const std::shared_ptr<Api> self = weak.lock();
        if (!self)
          return;
        const std::vector<std::string> addresses = getIpAddressesForNode(nodes, host);
        self->communicator_->sendResponse(plugins::JobNetworkResponse(
            requestId, self->nextResponseId(), host, addresses, getJobEndpoints(addresses, ports)));
      },
      [weak, requestId, host, ports](const core::Error& error) {
        const std::shared_ptr<Api> self = weak.lock();
        if (!self)
          return;
        core::log::logErrorAsDebug(error);
        const std::vector<std::string> addresses{host};
        self->communicator_->sendResponse(plugins::JobNetworkResponse(
            requestId, self->nextResponseId(), host, addresses, getJobEndpoints(addresses, ports)));
      });
}

// ---- Streams ---------------------------------------------------------------------------------

std::shared_ptr<OutputStream> Api::createJobOutputStream(
    const std::shared_ptr<plugins::JobOutputRequest>& request, JobPtr job) {
  const std::uint64_t requestId = request->getRequestId();
  std::string jobId;
  bool finished = false;
  {
    JobLock lock = job->acquireLock();
    jobId = job->id;
    finished = isFinalJobStatus(job->status);
  }
  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  const OutputStream::DataCallback onData = [weakApi, requestId, jobId](core::json::Object& output,
                                                                        bool complete) {
    ApiBase::onOutputDataCallback(weakApi, requestId, jobId, output, complete);
  };
  const OutputStream::ErrorCallback onError = [weakApi, requestId, jobId] {
    ApiBase::onOutputErrorCallback(weakApi, requestId, jobId);
  };
  return std::make_shared<KubernetesOutputStream>(
      jobId, kubernetesApi_, static_cast<std::uint32_t>(watchTimeoutSeconds_), finished,
      std::weak_ptr<Job>(job), onData, onError);
}

std::shared_ptr<ResourceUtilizationStream> Api::createJobResourceUtilizationStream(
    const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr job) {
  const std::uint64_t requestId = request->getRequestId();
  const auto logWithIds = [requestId](const char* message, const std::string& jobId) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"jobId", jobId}, {"requestId", requestId}};
      return std::string(message);
    });
  };
  JobLock lock = job->acquireLock();
  const std::string jobId = job->id;
  if (job->status != "Running") {
    lock.unlock();
    logWithIds("Not creating resource utilization stream for job that is not running", jobId);
    sendJobNotRunningError(requestId);
    return nullptr;
  }
  logWithIds("Creating resource utilization stream for job", jobId);
  const std::weak_ptr<ApiBase> weakApi = weak_from_this();
  const ResourceUtilizationStream::DataCallback onData =
      [weakApi, requestId, jobId](const std::vector<plugins::StreamSequence>& sequences,
                                  core::json::Object& sample, bool complete) {
        ApiBase::onResourceDataCallback(weakApi, requestId, jobId, sequences, sample, complete);
      };
  return std::make_shared<KubernetesResourceUtilizationStream>(jobId, requestId, kubernetesApi_,
                                                               onData);
}

}  // namespace job_launcher::impls::kubernetes
