#include <kubernetes_client/KubernetesClient.hpp>

#include <cerrno>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/Thread.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

#include <kubernetes_client/CredentialManager.hpp>
#include <kubernetes_client/KubernetesRequestQueue.hpp>

#include "Clock.hpp"

namespace job_launcher::impls::kubernetes {

namespace {

const char* flag(bool value) {
  return value ? "true" : "false";
}

// Debug lines cost a few string joins each; they are built only when DEBUG is on.
template <typename Producer>
void debug(Producer&& producer) {
  core::log::logDebugAction(
      [&producer](std::optional<core::log::LogMessageProperties>&) { return producer(); });
}

}  // namespace

KubernetesClient::KubernetesClient(AsyncClientPtr client,
                                   std::weak_ptr<CredentialManager> credentialManager,
                                   std::shared_ptr<IKubernetesApi> api,
                                   std::weak_ptr<KubernetesRequestQueue> requestQueue,
                                   boost::asio::io_context& ioContext, bool streaming,
                                   std::uint32_t requestTimeoutSeconds)
    : client_(std::move(client)),
      credentialManager_(std::move(credentialManager)),
      api_(std::move(api)),
      requestQueue_(std::move(requestQueue)),
      ioContext_(ioContext),
      streaming_(streaming),
      requestTimeoutSeconds_(requestTimeoutSeconds) {
  debug([this] { return "KubernetesClient::KubernetesClient " + describe(); });
  createdAt_ = utcNow();
}

KubernetesClient::~KubernetesClient() {
  debug([this] {
    const auto age = (utcNow() - createdAt_).total_microseconds() / 1000000;
    return "KubernetesClient::~KubernetesClient " + describe() + " Age: " + std::to_string(age);
  });
}

std::string KubernetesClient::label() const {
  return core::safe_convert::numberToString(static_cast<const void*>(this));
}

std::string KubernetesClient::describe() const {
  const core::http::Request& sent = client_->request();
  return label() + " Method: " + sent.method() + " URI: " + sent.uri() +
         " Streaming: " + flag(streaming_);
}

void KubernetesClient::asyncReadSome(boost::asio::mutable_buffer buffer,
                                     const core::http::IoHandler& handler) {
  client_->asyncReadSome(buffer, handler);
}

void KubernetesClient::asyncWrite(boost::asio::const_buffer buffer,
                                  const core::http::IoHandler& handler) {
  client_->asyncWrite(buffer, handler);
}

void KubernetesClient::asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                                  const core::http::IoHandler& handler) {
  client_->asyncWrite(buffers, handler);
}

core::http::Request& KubernetesClient::request() {
  return client_->request();
}

void KubernetesClient::setConnectionRetrySettings(
    const core::http::ConnectionRetrySettings& settings) {
  client_->setConnectionRetrySettings(settings);
}

void KubernetesClient::setRequestTimeout(const boost::posix_time::time_duration& timeout) {
  client_->setRequestTimeout(timeout);
}

void KubernetesClient::setChunkHandler(const core::http::ChunkHandler& handler) {
  client_->setChunkHandler(handler);
}

void KubernetesClient::setConnectHandler(const core::http::ConnectHandler& handler) {
  client_->setConnectHandler(handler);
}

void KubernetesClient::resumeChunkProcessing() {
  client_->resumeChunkProcessing();
}

void KubernetesClient::releaseHandlers() {
  client_->releaseHandlers();
}

void KubernetesClient::setStrand(boost::asio::io_context::strand& strand) {
  client_->setStrand(strand);
}

KubernetesClientPtr KubernetesClient::holdWhilePending() {
  return streaming_ ? KubernetesClientPtr() : shared_from_this();
}

void KubernetesClient::execute(const core::http::ResponseHandler& onResponse,
                               const core::http::ErrorHandler& onError,
                               const core::http::ChunkHandler& onChunk) {
  debug([this] { return "KubernetesClient::execute() " + describe(); });
  responseHandler_ = onResponse;
  errorHandler_ = onError;
  chunkHandler_ = onChunk;
  core::http::ResponseHandler responseWrapper = onResponseWrapper();
  core::http::ErrorHandler errorWrapper = onErrorWrapper();

  if (chunkHandler_ || streaming_) {
    client_->execute(responseWrapper, errorWrapper, chunkHandler_);
    return;
  }

  client_->setRequestTimeout(boost::posix_time::seconds(requestTimeoutSeconds_));
  QueuedRequest queued;
  queued.client = client_;
  queued.responseHandler = responseWrapper;
  queued.errorHandler = errorWrapper;
  // Blocking calls run a private I/O context; deferring their request would wait for ever.
  queued.synchronous = &ioContext_ != &api_->getIoContext();
  if (std::shared_ptr<KubernetesRequestQueue> queue = requestQueue_.lock()) {
    queue->queue(std::move(queued));
    return;
  }
  core::log::logWarningMessage("Kubernetes request queue no longer exists; request dropped");
  errorWrapper(core::systemError(ECANCELED, "Kubernetes API request queue no longer exists",
                                 ERROR_LOCATION));
}

core::http::ResponseHandler KubernetesClient::onResponseWrapper() {
  boost::weak_ptr<KubernetesClient> weak = weak_from_this();
  KubernetesClientPtr hold = holdWhilePending();
  return [weak, hold](const core::http::Response& response) {
    if (KubernetesClientPtr self = weak.lock())
      self->handleResponse(response);
  };
}

core::http::ErrorHandler KubernetesClient::onErrorWrapper() {
  boost::weak_ptr<KubernetesClient> weak = weak_from_this();
  KubernetesClientPtr hold = holdWhilePending();
  return [weak, hold](const core::Error& error) {
    KubernetesClientPtr self = weak.lock();
    if (!self)
      return;
    debug([&] {
      return "KubernetesClient::onErrorWrapper() " + self->describe() + " invoking errorHandler_.";
    });
    self->errorHandler_(error);
    self->cleanup(false);
  };
}

core::http::ResponseHandler KubernetesClient::retryResponseHandler() {
  boost::weak_ptr<KubernetesClient> weak = weak_from_this();
  KubernetesClientPtr hold = holdWhilePending();
  return [weak, hold](const core::http::Response& response) {
    KubernetesClientPtr self = weak.lock();
    if (!self)
      return;
    debug([&] {
      return "KubernetesClient::onResponseWrapper(): Retry response handler " + self->label();
    });
    // A second 401 reaches the caller as it is: the token is reloaded at most once.
    self->responseHandler_(response);
    self->cleanup(false);
  };
}

void KubernetesClient::handleResponse(const core::http::Response& response) {
  debug([this] { return "KubernetesClient::onResponseWrapper() " + label(); });
  if (response.statusCode() == 401) {
    debug([this] { return "Received a 401 from the Kubernetes API Server. " + label(); });
    std::shared_ptr<CredentialManager> credentials = credentialManager_.lock();
    if (credentials && !credentials->getAuthTokenPath().isEmpty()) {
      core::Error error = credentials->reloadAuthToken();
      if (error) {
        debug([this] { return "Failed to reload Kubernetes Auth Token. " + label(); });
        errorHandler_(error);
        cleanup(false);
        return;
      }
      debug([this] { return "Retrying request with updated Kubernetes Auth Token. " + label(); });
      client_ = api_->renewAsyncClient(client_, ioContext_);
      if (!chunkHandler_ && !streaming_)
        client_->setRequestTimeout(boost::posix_time::seconds(requestTimeoutSeconds_));
      // Straight to the wire: the queue handed this request's slot on when the 401 settled.
      client_->execute(retryResponseHandler(), onErrorWrapper(), chunkHandler_);
      return;
    }
    debug([this] {
      return "Kubernetes Auth Token path is not specified. Cannot reload Auth Token. " + label();
    });
    responseHandler_(response);
    cleanup(false);
    return;
  }

  debug([this] {
    return "KubernetesClient::onResponseWrapper(): " + label() +
           " invoking configured response handler (happy path).";
  });
  responseHandler_(response);
  debug([this] {
    return "KubernetesClient::onResponseWrapper(): " + label() +
           " completed configured response handler (happy path). Now going to invoke cleanup().";
  });
  cleanup(false);
}

void KubernetesClient::cleanup(bool isClose) {
  debug([&] { return "KubernetesClient::cleanup() " + describe() + " isClose: " + flag(isClose); });
  if (isClose || !streaming_)
    api_->removeKubernetesClient(shared_from_this());
}

void KubernetesClient::close() {
  debug([this] {
    return "KubernetesClient::close() " + label() + " on thread " +
           core::safe_convert::numberToString(boost::this_thread::get_id());
  });
  client_->close();
  cleanup(true);
}

}  // namespace job_launcher::impls::kubernetes
