// Watch streams and pod log following: long-lived GET requests whose chunked answers never end
// on their own. Every way a stream can end goes through `completeOnce`, so its caller hears of
// the end exactly once.

#include <kubernetes_client/KubernetesApi.hpp>

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// The local timer gives the server this long past the time-out it was asked to apply.
constexpr std::uint32_t kLocalTimeoutSlackSeconds = 15;

using WeakClient = boost::weak_ptr<core::http::IAsyncClient>;
using DoneFlag = std::shared_ptr<std::atomic<bool>>;

// Closes the stream's client when the last copy of the handle goes.
class ClientStreamHandle : public IKubernetesApi::StreamHandleImpl {
 public:
  explicit ClientStreamHandle(WeakClient client) : client_(std::move(client)) {}
  ~ClientStreamHandle() override {
    if (AsyncClientPtr client = client_.lock())
      client->close();
  }

 private:
  WeakClient client_;
};

void closeClient(const WeakClient& weak) {
  if (AsyncClientPtr client = weak.lock())
    client->close();
}

// Reports once per stream; shared by the stream's handlers, which may outlive the API.
void reportEnd(const core::Error& error, const core::TimerPtr& timer, const DoneFlag& done,
               const IKubernetesApi::ErrorHandler& onError) {
  if (timer)
    timer->cancel();
  if (done->exchange(true))
    return;
  if (onError)
    onError(error);
}

core::Error streamEnd(int code, const std::string& description, bool reconnect,
                      const core::ErrorLocation& location) {
  core::Error error = core::systemError(code, description, location);
  if (reconnect)
    error.addProperty("reconnection", "true");
  return error;
}

std::string objectWatchPath(const std::string& collection, bool allowBookmarks) {
  std::string path = "api/v1/" + collection + "?watch=true";
  if (allowBookmarks)
    path += "&allowWatchBookmarks=true";
  return path;
}

}  // namespace

void KubernetesApi::completeOnce(const core::Error& error, const core::TimerPtr& timer,
                                 const std::shared_ptr<std::atomic<bool>>& done,
                                 const ErrorHandler& onError) {
  reportEnd(error, timer, done, onError);
}

IKubernetesApi::StreamHandle KubernetesApi::watch(const std::string& path,
                                                  std::optional<std::uint32_t> timeoutSeconds,
                                                  const OnWatchData& onData,
                                                  std::optional<std::string> resourceVersion,
                                                  const ErrorHandler& onError) {
  std::string url = path;
  if (timeoutSeconds)
    url += "&timeoutSeconds=" + std::to_string(*timeoutSeconds);
  if (resourceVersion)
    url += "&resourceVersion=" + *resourceVersion;
  core::log::logDebugAction([&path](std::optional<core::log::LogMessageProperties>&) {
    return "KubernetesApi::watch(): Starting watch at " + path + " and creating KubernetesClient";
  });

  AsyncClientPtr client = newKubernetesClient(true);
  client->request().setMethod("GET");
  client->request().setUri(resolveUrl(url));
  const WeakClient weakClient = client;

  auto done = std::make_shared<std::atomic<bool>>(false);
  core::TimerPtr timer = dependencies_->createTimer(ioContext_);
  if (timeoutSeconds) {
    std::weak_ptr<core::ITimer> weakTimer = timer;
    timer->expiresFromNow(
        boost::posix_time::seconds(static_cast<long>(*timeoutSeconds) + kLocalTimeoutSlackSeconds));
    timer->asyncWait(
        [weakTimer, weakClient, done, url, onError](const boost::system::error_code& ec) {
          if (ec)
            return;  // cancelled: the stream ended otherwise or is being destroyed
          core::TimerPtr timer = weakTimer.lock();
          if (!timer)
            return;
          closeClient(weakClient);
          reportEnd(
              streamEnd(ETIMEDOUT, "watch " + url + ": timed out on our end", true, ERROR_LOCATION),
              timer, done, onError);
        });
  }

  // The handlers live in the client; they hold the timer, the client only weakly.
  auto onResponse = [timer, done, url, onError](const core::http::Response& response) {
    core::Error error = streamEnd(EPROTO,
                                  "watch " + url + ": received non-streaming response: " +
                                      response.statusMessage() + " - " + response.body(),
                                  false, ERROR_LOCATION);
    error.addProperty("StatusCode", std::to_string(response.statusCode()));
    reportEnd(error, timer, done, onError);
  };
  // A failure of the exchange itself ends the stream like any other end: once, and with the
  // local timer cancelled.
  auto onFailure = [timer, done, onError](const core::Error& error) {
    reportEnd(error, timer, done, onError);
  };
  auto onChunk = [timer, done, url, onData, onError, weakClient](const core::http::Response&,
                                                                 const std::string& chunk) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"url", url}, {"chunk", chunk}};
      return std::string("Received watch chunk");
    });
    if (!chunk.empty()) {
      onData(chunk, weakClient, timer, done);
    } else {
      reportEnd(streamEnd(ECONNRESET, "watch " + url + ": connection closed by Kubernetes", true,
                          ERROR_LOCATION),
                timer, done, onError);
    }
    return true;
  };
  client->execute(onResponse, onFailure, onChunk);
  return std::make_shared<ClientStreamHandle>(weakClient);
}

IKubernetesApi::StreamHandle KubernetesApi::watchObjects(
    const std::string& path, std::optional<std::uint32_t> timeoutSeconds,
    std::optional<std::string> resourceVersion, const OnWatchUpdateHandler& onUpdate,
    const ErrorHandler& onError) {
  auto pending = std::make_shared<std::string>();
  // One buffer for every line of the stream: its storage is kept from line to line, so an
  // object costs no allocation before it is parsed.
  auto line = std::make_shared<std::string>();
  auto onData = [pending, line, path, onUpdate, onError](
                    const std::string& chunk, const WeakClient& client, const core::TimerPtr& timer,
                    const DoneFlag& done) {
    // Where no partial line is held, lines are cut from the chunk itself and only its
    // unfinished end is kept.
    const bool fromChunk = pending->empty();
    if (!fromChunk)
      pending->append(chunk);
    const std::string& text = fromChunk ? chunk : *pending;
    // Lines are cut from a moving start so that a chunk with many objects is not copied once
    // per object.
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      // A stream that has ended (its timer fired on another thread) delivers nothing more.
      if (done->load())
        return;
      line->assign(text, start, end - start);
      // With room above the reader's limit, as every answer (a watch event wraps its object).
      core::json::Value value;
      if (!core::json::parseNestedAtMost(value, *line,
                                         core::json::kMaxParseDepth + core::json::kWrappingRoom) &&
          value.isObject()) {
        const core::json::Object object = value.getObject();
        core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
          properties = core::log::LogMessageProperties{{"url", path}, {"object", object.write()}};
          return std::string("Received watch object");
        });
        onUpdate(object);
        continue;
      }
      closeClient(client);
      pending->clear();
      reportEnd(streamEnd(EPROTO, "watch " + path + ": received non-json object: " + *line, false,
                          ERROR_LOCATION),
                timer, done, onError);
      return;
    }
    if (fromChunk)
      pending->assign(chunk, start, std::string::npos);
    else
      pending->erase(0, start);
  };
  return watch(path, timeoutSeconds, onData, std::move(resourceVersion), onError);
}

IKubernetesApi::StreamHandle KubernetesApi::watchPods(std::optional<std::uint32_t> timeoutSeconds,
                                                      std::optional<std::string> resourceVersion,
                                                      bool allowBookmarks,
                                                      const OnWatchUpdateHandler& onUpdate,
                                                      const ErrorHandler& onError) {
  core::log::logDebugMessage("KubernetesApi::watchPods: creating KubernetesClient");
  return watchObjects(objectWatchPath(namespaced("pods"), allowBookmarks), timeoutSeconds,
                      std::move(resourceVersion), onUpdate, onError);
}

IKubernetesApi::StreamHandle KubernetesApi::watchEvents(std::optional<std::uint32_t> timeoutSeconds,
                                                        std::optional<std::string> resourceVersion,
                                                        bool allowBookmarks,
                                                        const OnWatchUpdateHandler& onUpdate,
                                                        const ErrorHandler& onError) {
  core::log::logDebugMessage("KubernetesApi::watchEvents: creating KubernetesClient");
  return watchObjects(objectWatchPath(namespaced("events"), allowBookmarks), timeoutSeconds,
                      std::move(resourceVersion), onUpdate, onError);
}

IKubernetesApi::StreamHandle KubernetesApi::watchServices(
    std::optional<std::uint32_t> timeoutSeconds, std::optional<std::string> resourceVersion,
    bool allowBookmarks, const OnWatchUpdateHandler& onUpdate, const ErrorHandler& onError) {
  core::log::logDebugMessage("KubernetesApi::watchServices: creating KubernetesClient");
  return watchObjects(objectWatchPath(namespaced("services"), allowBookmarks), timeoutSeconds,
                      std::move(resourceVersion), onUpdate, onError);
}

IKubernetesApi::StreamHandle KubernetesApi::watchPodLogs(
    const std::string& podName, const std::string& containerName,
    std::optional<std::uint32_t> timeoutSeconds, const PodLogOptions& options,
    const OnLogOutputHandler& onOutput, const ErrorHandler& onError) {
  core::log::logDebugMessage("KubernetesApi::watchPodLogs: " + podName + " " + containerName +
                             " creating KubernetesClient");
  std::string path = "api/v1/" + namespaced("pods/" + podName + "/log?follow=true");
  if (!containerName.empty())
    path += "&container=" + containerName;
  if (options.timestamps)
    path += "&timestamps=true";
  if (options.sinceTime)
    path += "&sinceTime=" + core::http::util::urlEncode(*options.sinceTime);
  // Log text passes through as it arrives: no splitting into lines, no decoding.
  auto onData = [onOutput](const std::string& chunk, const WeakClient&, const core::TimerPtr&,
                           const DoneFlag&) { onOutput(chunk); };
  return watch(path, timeoutSeconds, onData, std::nullopt, onError);
}

}  // namespace job_launcher::impls::kubernetes
