// One HTTP exchange with the Kubernetes API server over a wrapped plain or TLS client. It is
// itself an IAsyncClient: callers fill its request and execute it. On top of the wrapped
// client it sends non-streaming requests through the request queue with a request time-out,
// answers a 401 by reloading the token file and sending the request once more (outside the
// queue), and leaves the API's client registry once the caller's handler has run.
//
// A non-streaming request holds its client until it settles, so a caller gets exactly one
// answer even when the API's sweep dropped the client from the registry meanwhile. A
// streaming client is held only by its registry entry and its stream handle; once every
// holder let it go, whatever still arrives is ignored.

#ifndef KUBERNETES_CLIENT_KUBERNETES_CLIENT_HPP
#define KUBERNETES_CLIENT_KUBERNETES_CLIENT_HPP

#include <cstdint>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <core/http/IAsyncClient.hpp>

#include <kubernetes_client/IKubernetesApi.hpp>

namespace job_launcher::impls::kubernetes {

class KubernetesClient : public core::http::IAsyncClient,
                         public boost::enable_shared_from_this<KubernetesClient> {
 public:
  KubernetesClient(AsyncClientPtr client, std::weak_ptr<CredentialManager> credentialManager,
                   std::shared_ptr<IKubernetesApi> api,
                   std::weak_ptr<KubernetesRequestQueue> requestQueue,
                   boost::asio::io_context& ioContext, bool streaming,
                   std::uint32_t requestTimeoutSeconds);
  ~KubernetesClient() override;

  void asyncReadSome(boost::asio::mutable_buffer buffer,
                     const core::http::IoHandler& handler) override;
  void asyncWrite(boost::asio::const_buffer buffer, const core::http::IoHandler& handler) override;
  void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                  const core::http::IoHandler& handler) override;
  // Stops the wrapped client and leaves the registry, streaming or not.
  void close() override;

  core::http::Request& request() override;
  void setConnectionRetrySettings(const core::http::ConnectionRetrySettings& settings) override;
  void setRequestTimeout(const boost::posix_time::time_duration& timeout) override;
  // The response handler gets every response (4xx and 5xx too) but a 401 that a token reload
  // answered; the error handler gets transport failures, the queue's refusal and a failed
  // reload. Both must be set.
  void execute(const core::http::ResponseHandler& onResponse,
               const core::http::ErrorHandler& onError,
               const core::http::ChunkHandler& onChunk = core::http::ChunkHandler()) override;
  void setChunkHandler(const core::http::ChunkHandler& handler) override;
  void setConnectHandler(const core::http::ConnectHandler& handler) override;
  void resumeChunkProcessing() override;
  void releaseHandlers() override;
  void setStrand(boost::asio::io_context::strand& strand) override;

  bool isStreaming() const { return streaming_; }
  const boost::posix_time::ptime& createdAt() const { return createdAt_; }

  // The client's address as log lines show it.
  std::string label() const;

 private:
  core::http::ResponseHandler onResponseWrapper();
  core::http::ErrorHandler onErrorWrapper();
  core::http::ResponseHandler retryResponseHandler();
  void handleResponse(const core::http::Response& response);
  void cleanup(bool isClose);
  // What a wrapper holds of this client: a strong reference for a non-streaming request (it
  // settles exactly once), none for a stream.
  KubernetesClientPtr holdWhilePending();
  std::string describe() const;

  AsyncClientPtr client_;
  std::weak_ptr<CredentialManager> credentialManager_;
  std::shared_ptr<IKubernetesApi> api_;
  std::weak_ptr<KubernetesRequestQueue> requestQueue_;
  boost::asio::io_context& ioContext_;
  bool streaming_;
  std::uint32_t requestTimeoutSeconds_;
  core::http::ResponseHandler responseHandler_;
  core::http::ErrorHandler errorHandler_;
  core::http::ChunkHandler chunkHandler_;
  boost::posix_time::ptime createdAt_;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_KUBERNETES_CLIENT_HPP
