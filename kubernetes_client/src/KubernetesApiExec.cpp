// Exec and attach: a command line or a job's standard input written into a pod over a
// websocket, as one message on the stdin channel after the server's first message.

#include <kubernetes_client/KubernetesApi.hpp>

#include <atomic>
#include <cerrno>
#include <memory>

#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include <kubernetes_client/CredentialManager.hpp>
#include <kubernetes_client/PodContainers.hpp>
#include <kubernetes_client/WebsocketClient.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// The stdin channel of the Kubernetes streaming protocol leads the text; the newline ends it
// as one line.
std::string stdinPayload(const std::string& text) {
  return std::string(1, '\0') + text + "\n";
}

std::string withContainer(std::string url, const std::string& container) {
  if (!container.empty())
    url += "&container=" + container;
  return url;
}

// Writes `payload` once, on the first message from the server, then closes and completes.
// Exactly one of the handlers runs: a second message writes nothing, and a close before
// anything was written is an error, so that a caller waiting for the outcome (a control
// request, a stdin retry) always hears of it.
void writeOnce(const std::shared_ptr<IWebsocketClient>& client, const std::string& payload,
               const IKubernetesApi::CompletionHandler& onDone,
               const IKubernetesApi::ErrorHandler& onError,
               const std::function<void(const core::Error&)>& onWriteFailure,
               const std::function<void(const core::Error&)>& onConnectFailure) {
  auto handled = std::make_shared<std::atomic<bool>>(false);
  // Weak: the client holds these handlers until its clean-up.
  std::weak_ptr<IWebsocketClient> weak = client;
  client->execute(
      [] {},
      [weak, handled, payload, onDone, onError, onWriteFailure](const std::string&) {
        std::shared_ptr<IWebsocketClient> self = weak.lock();
        if (!self || handled->exchange(true))
          return;
        core::Error error = self->write(payload);
        if (error) {
          onWriteFailure(error);
          if (onError)
            onError(error);
          self->close();
          return;
        }
        self->close();
        if (onDone)
          onDone();
      },
      [handled, onError] {
        if (handled->exchange(true))
          return;
        if (onError)
          onError(core::systemError(ECONNRESET, "websocket closed before anything was written",
                                    ERROR_LOCATION));
      },
      [handled, onError, onConnectFailure](const core::Error& error) {
        onConnectFailure(error);
        if (!handled->exchange(true) && onError)
          onError(error);
      });
}

}  // namespace

std::shared_ptr<IWebsocketClient> KubernetesApi::newWebsocketClient(const std::string& url) {
  const WebsocketHeaders headers = {
      {"Authorization", "Bearer " + credentialManager_->getAuthToken()}};
  return makeWebsocketClient(url, headers, scheme_ == "https", verifySsl_, certificateAuthority_);
}

void KubernetesApi::execPod(const std::string& podName, const std::string& containerName,
                            const std::string& command, const CompletionHandler& onDone,
                            const ErrorHandler& onError) {
  // The program is always bash; the command reaches it on its standard input.
  const std::string url =
      withContainer(absoluteUrl("api/v1/" + namespaced("pods/" + podName + "/exec?") +
                                "command=%2Fbin%2Fbash&stdin=true&stdout=true&stderr=true"),
                    containerName);
  writeOnce(
      newWebsocketClient(url), stdinPayload(command), onDone, onError, [](const core::Error&) {},
      [podName](const core::Error&) {
        core::log::logErrorMessage("Could not exec command for pod: " + podName);
      });
}

void KubernetesApi::writeStdinToPod(const std::string& podName, const std::string& containerName,
                                    const std::string& stdinText, const CompletionHandler& onDone,
                                    const ErrorHandler& onError) {
  const std::string url = withContainer(
      absoluteUrl("api/v1/" + namespaced("pods/" + podName + "/attach?stdin=true")), containerName);
  std::shared_ptr<IWebsocketClient> client = newWebsocketClient(url);
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties =
        core::log::LogMessageProperties{{"podName", podName}, {"containerName", containerName}};
    return std::string("Opening WebSocketClient to write stdin to pod");
  });
  writeOnce(
      client, stdinPayload(stdinText), onDone, onError,
      [podName](const core::Error& error) {
        core::log::logWarningMessage("Failed to write stdin for pod: " + podName + " - " +
                                     error.asString());
      },
      [podName](const core::Error& error) {
        core::log::logErrorMessage("Could not write stdin for pod: " + podName + " - " +
                                   error.asString());
      });
}

void KubernetesApi::writeStdinToJob(const std::string& jobName, const std::string& stdinText,
                                    const CompletionHandler& onDone, const ErrorHandler& onError) {
  std::shared_ptr<KubernetesApi> self = shared_from_this();
  listJobPods(
      jobName,
      [self, jobName, stdinText, onDone, onError](const core::json::Array& pods) {
        for (const core::json::Value& value : pods) {
          const core::json::Object pod =
              value.isObject() ? value.getObject() : core::json::Object();
          core::json::Object metadata;
          core::json::Object status;
          std::string name;
          std::string phase;
          core::Error error = core::json::readObject(pod, "metadata", metadata);
          if (!error)
            error = core::json::readObject(pod, "status", status);
          if (!error)
            error = core::json::readObject(metadata, "name", name);
          if (!error)
            error = core::json::readObject(status, "phase", phase);
          if (error) {
            if (onError)
              onError(error);
            return;
          }
          core::log::logDebugAction(
              [&](std::optional<core::log::LogMessageProperties>& properties) {
                properties = core::log::LogMessageProperties{
                    {"jobId", jobName}, {"podName", name}, {"phase", phase}};
                return std::string("Received pod for job while attempting to write stdin");
              });
          if (phase == "Running") {
            self->writeStdinToPod(name, getContainerNameFromKubernetesPod(pod), stdinText, onDone,
                                  onError);
            return;
          }
        }
        // The caller retries from its error handler; ending silently would leave the stdin
        // unwritten for good.
        if (onError)
          onError(
              core::systemError(EAGAIN, "No running pod found for job " + jobName, ERROR_LOCATION));
      },
      onError);
}

}  // namespace job_launcher::impls::kubernetes
