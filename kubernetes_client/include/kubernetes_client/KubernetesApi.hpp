// The plugin's one gateway to the Kubernetes API server. It parses the API URL, makes and
// tracks the client of every exchange (a registry swept every 300 seconds of non-streaming
// clients past their age limit), holds the credential manager and the request queue, and
// keeps the latency histogram the plugin metrics report. Always owned by a shared pointer:
// each client holds the API strongly until it leaves the registry.

#ifndef KUBERNETES_CLIENT_KUBERNETES_API_HPP
#define KUBERNETES_CLIENT_KUBERNETES_API_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/weak_ptr.hpp>

#include <kubernetes_client/IKubernetesApi.hpp>

namespace prometheus {
class Histogram;
}

namespace core::http {
class Response;
}

namespace job_launcher::impls::kubernetes {

class IWebsocketClient;

class KubernetesApi : public IKubernetesApi, public std::enable_shared_from_this<KubernetesApi> {
 public:
  class IDependencies {
   public:
    // A registered client for one exchange with the API server.
    virtual AsyncClientPtr createKubernetesClient(
        boost::asio::io_context& ioContext, const std::string& host, const std::string& port,
        bool verify, const std::shared_ptr<KubernetesApi>& api,
        const std::string& certificateAuthority, const std::string& scheme,
        const std::shared_ptr<CredentialManager>& credentialManager,
        const std::weak_ptr<KubernetesRequestQueue>& requestQueue, bool streaming) = 0;
    virtual core::TimerPtr createTimer(boost::asio::io_context& ioContext) = 0;
    virtual ~IDependencies() = default;
  };

  // `authTokenPath` empty: the token cannot be reloaded. `maxConcurrentClients` 0 or
  // negative: requests are not bounded.
  KubernetesApi(boost::asio::io_context& ioContext, const std::string& apiUrl,
                const std::string& authToken, const std::string& authTokenPath,
                const std::string& kubernetesNamespace, bool verifySsl,
                const std::string& certificateAuthority, unsigned int fetchLimit,
                int maxConcurrentClients, std::shared_ptr<IDependencies> dependencies);
  KubernetesApi(boost::asio::io_context& ioContext, const std::string& apiUrl,
                const std::string& authToken, const std::string& authTokenPath,
                const std::string& kubernetesNamespace, bool verifySsl,
                const std::string& certificateAuthority, unsigned int fetchLimit,
                int maxConcurrentClients);
  ~KubernetesApi() override;

  KubernetesApi(const KubernetesApi&) = delete;
  KubernetesApi& operator=(const KubernetesApi&) = delete;

  // EINVAL "Invalid Kubernetes URL" for a URL without scheme or host; the decoder's error
  // for a certificate authority that is not Base64 (an empty one stays empty).
  core::Error init() override;
  boost::asio::io_context& getIoContext() override;

  void listNodes(const GetCollectionHandler& onItems, const ErrorHandler& onError) override;
  void listNodesSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) override;
  void getJob(const std::string& name, const GetResourceHandler& onObject,
              const ErrorHandler& onError) override;
  void listJobs(const GetCollectionHandler& onItems, const ErrorHandler& onError) override;
  void listJobsSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) override;
  void createJobFromYaml(const std::string& yaml, const CreateResourceHandler& onCreated,
                         const ErrorHandler& onError) override;
  void createJob(const core::json::Object& job, const CreateResourceHandler& onCreated,
                 const ErrorHandler& onError) override;
  void listServices(const GetCollectionHandler& onItems, const ErrorHandler& onError) override;
  void listServicesSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) override;
  void getJobService(const std::string& jobName, const GetResourceHandler& onObject,
                     const ErrorHandler& onError) override;
  void getJobServiceSync(const std::string& jobName, const GetResourceHandler& onObject,
                         const ErrorHandler& onError) override;
  void createService(const core::json::Object& service, const CreateResourceHandler& onCreated,
                     const ErrorHandler& onError) override;
  void createServiceFromYaml(const std::string& yaml, const CreateResourceHandler& onCreated,
                             const ErrorHandler& onError) override;
  void fullyDeleteJob(const std::string& jobName, const CompletionHandler& onDone,
                      const ErrorHandler& onError) override;
  void deleteJob(const std::string& name, const DeleteHandler& onDeleted,
                 const ErrorHandler& onError) override;
  void deletePod(const std::string& name, const DeleteHandler& onDeleted,
                 const ErrorHandler& onError) override;
  void deleteService(const std::string& name, const DeleteHandler& onDeleted,
                     const ErrorHandler& onError) override;
  void deleteServiceSync(const std::string& name, const DeleteHandler& onDeleted,
                         const ErrorHandler& onError) override;
  void listPods(const GetCollectionHandler& onItems, const ErrorHandler& onError) override;
  void listPodsSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) override;
  void listJobPods(const std::string& jobName, const GetCollectionHandler& onItems,
                   const ErrorHandler& onError) override;
  void listJobPodsSync(const std::string& jobName, const GetCollectionHandler& onItems,
                       const ErrorHandler& onError) override;
  void listServiceAccountsSync(const GetCollectionHandler& onItems,
                               const ErrorHandler& onError) override;
  void createSecretSync(const core::json::Object& secret, const CreateResourceHandler& onCreated,
                        const ErrorHandler& onError) override;
  void patchSecretSync(const std::string& name, const core::json::Object& patch,
                       const ActionCompleteHandler& onPatched,
                       const ErrorHandler& onError) override;
  void deleteSecretSync(const std::string& name, const DeleteHandler& onDeleted,
                        const ErrorHandler& onError) override;
  void listSecretsSync(const std::string& labelSelector, const GetCollectionHandler& onItems,
                       const ErrorHandler& onError) override;
  void getVersion(const GetResourceHandler& onObject, const ErrorHandler& onError) override;
  void deleteJobPods(const std::string& jobName, const CompletionHandler& onDone,
                     const ErrorHandler& onError) override;
  void deleteJobService(const std::string& jobName, const CompletionHandler& onDone,
                        const ErrorHandler& onError) override;
  void getPodMetrics(const std::string& podName, const GetResourceHandler& onObject,
                     const ErrorHandler& onError) override;
  void writeStdinToPod(const std::string& podName, const std::string& containerName,
                       const std::string& stdinText, const CompletionHandler& onDone,
                       const ErrorHandler& onError) override;
  void writeStdinToJob(const std::string& jobName, const std::string& stdinText,
                       const CompletionHandler& onDone, const ErrorHandler& onError) override;
  void execPod(const std::string& podName, const std::string& containerName,
               const std::string& command, const CompletionHandler& onDone,
               const ErrorHandler& onError) override;
  int addKubernetesClient(KubernetesClientPtr client) override;
  StreamHandle watchPods(std::optional<std::uint32_t> timeoutSeconds,
                         std::optional<std::string> resourceVersion, bool allowBookmarks,
                         const OnWatchUpdateHandler& onUpdate,
                         const ErrorHandler& onError) override;
  StreamHandle watchEvents(std::optional<std::uint32_t> timeoutSeconds,
                           std::optional<std::string> resourceVersion, bool allowBookmarks,
                           const OnWatchUpdateHandler& onUpdate,
                           const ErrorHandler& onError) override;
  StreamHandle watchServices(std::optional<std::uint32_t> timeoutSeconds,
                             std::optional<std::string> resourceVersion, bool allowBookmarks,
                             const OnWatchUpdateHandler& onUpdate,
                             const ErrorHandler& onError) override;
  using IKubernetesApi::watchPodLogs;
  StreamHandle watchPodLogs(const std::string& podName, const std::string& containerName,
                            std::optional<std::uint32_t> timeoutSeconds,
                            const PodLogOptions& options, const OnLogOutputHandler& onOutput,
                            const ErrorHandler& onError) override;
  std::shared_ptr<CredentialManager>& getCredentialManager() override;
  std::shared_ptr<KubernetesRequestQueue>& getRequestQueue() override;
  AsyncClientPtr newKubernetesClient(boost::asio::io_context& ioContext, bool streaming) override;
  AsyncClientPtr newKubernetesClient(bool streaming) override;
  void removeKubernetesClient(const KubernetesClientPtr& client) override;
  AsyncClientPtr renewAsyncClient(const AsyncClientPtr& previous,
                                  boost::asio::io_context& ioContext) override;
  LatencySample takeLatencySnapshot() override;
  void completeOnce(const core::Error& error, const core::TimerPtr& timer,
                    const std::shared_ptr<std::atomic<bool>>& done,
                    const ErrorHandler& onError) override;

  // ---- streams ----
  // The consumer of a stream's raw chunks, with the stream's client, local timer and done flag.
  using OnWatchData = std::function<void(
      const std::string& chunk, const boost::weak_ptr<core::http::IAsyncClient>& client,
      const core::TimerPtr& timer, const std::shared_ptr<std::atomic<bool>>& done)>;

  // Turns a stream's chunks into one update per newline-terminated JSON object; a line that
  // is not a JSON object closes the stream and ends it with EPROTO.
  StreamHandle watchObjects(const std::string& path, std::optional<std::uint32_t> timeoutSeconds,
                            std::optional<std::string> resourceVersion,
                            const OnWatchUpdateHandler& onUpdate, const ErrorHandler& onError);
  // Opens a stream at `path` (relative to the API URL, with a query). Its end is reported once
  // through `onError`: ECONNRESET when the server ends the body, EPROTO for an answer that is
  // not streamed, ETIMEDOUT when the local timer (the time-out plus 15 s) fires first, or the
  // client's own failure. Releasing the handle closes the stream and reports nothing.
  StreamHandle watch(const std::string& path, std::optional<std::uint32_t> timeoutSeconds,
                     const OnWatchData& onData, std::optional<std::string> resourceVersion,
                     const ErrorHandler& onError);

  // ---- exec and attach ----
  // A websocket client for an absolute URL, with the bearer header of the current token; TLS
  // when the API URL's scheme is "https".
  std::shared_ptr<IWebsocketClient> newWebsocketClient(const std::string& url);

  // ---- generic requests ----
  // Each calls exactly one of its handlers (an empty handler is skipped), on a thread running
  // the I/O context it was given; the forms without one use the API's own context. A status
  // other than the success ones, or a body that is not what the request expects, is EPROTO
  // (71) with a description naming the URI; get, collection and delete failures add the
  // property "StatusCode". With `includeResponseBody` false the response body appears neither
  // in DEBUG lines nor in any error text.

  // The request URI of a path relative to the API URL (query kept; a path prefix of the API
  // URL stays in front).
  std::string resolveUrl(const std::string& path) const;
  void getResourceImpl(boost::asio::io_context& ioContext, const std::string& uri,
                       const GetResourceHandler& onObject, const ErrorHandler& onError);
  void getResourceImpl(const std::string& uri, const GetResourceHandler& onObject,
                       const ErrorHandler& onError);
  // Reads every page (the fetch limit per page, following "continue"); the handler gets the
  // items of all pages in server order.
  void getCollectionImpl(boost::asio::io_context& ioContext, const std::string& uri,
                         const GetCollectionHandler& onItems, const ErrorHandler& onError,
                         bool includeResponseBody);
  void getCollectionImpl(const std::string& uri, const GetCollectionHandler& onItems,
                         const ErrorHandler& onError);
  void createResourceImpl(boost::asio::io_context& ioContext, const std::string& uri,
                          const core::json::Object& resource,
                          const CreateResourceHandler& onCreated, const ErrorHandler& onError,
                          bool includeResponseBody);
  void createResourceImpl(const std::string& uri, const core::json::Object& resource,
                          const CreateResourceHandler& onCreated, const ErrorHandler& onError);
  // The YAML text goes to the server unchanged, as "application/yaml".
  void createResourceYamlImpl(boost::asio::io_context& ioContext, const std::string& uri,
                              const std::string& yaml, const CreateResourceHandler& onCreated,
                              const ErrorHandler& onError);
  void createResourceYamlImpl(const std::string& uri, const std::string& yaml,
                              const CreateResourceHandler& onCreated, const ErrorHandler& onError);
  // A JSON merge patch ("application/merge-patch+json").
  void patchResourceImpl(boost::asio::io_context& ioContext, const std::string& uri,
                         const core::json::Object& patch, const ActionCompleteHandler& onPatched,
                         const ErrorHandler& onError, bool includeResponseBody);
  // A 404 counts as deleted.
  void deleteResourceImpl(boost::asio::io_context& ioContext, const std::string& uri,
                          const DeleteHandler& onDeleted, const ErrorHandler& onError,
                          bool includeResponseBody);
  void deleteResourceImpl(const std::string& uri, const DeleteHandler& onDeleted,
                          const ErrorHandler& onError);

  // Blocking forms: a private I/O context run on the calling thread; the handler has run when
  // they return. They are never deferred by the request queue: at its bound they fail at once.
  void getCollectionSync(const std::string& uri, const GetCollectionHandler& onItems,
                         const ErrorHandler& onError, bool includeResponseBody);
  void createResourceSync(const std::string& uri, const core::json::Object& resource,
                          const CreateResourceHandler& onCreated, const ErrorHandler& onError,
                          bool includeResponseBody);
  void patchResourceSync(const std::string& uri, const core::json::Object& patch,
                         const ActionCompleteHandler& onPatched, const ErrorHandler& onError,
                         bool includeResponseBody);
  void deleteResourceSync(const std::string& uri, const DeleteHandler& onDeleted,
                          const ErrorHandler& onError, bool includeResponseBody);

  // The first Service labelled with the job's name, or an empty object, on `ioContext`.
  void getJobServiceImpl(boost::asio::io_context& ioContext, const std::string& jobName,
                         const GetResourceHandler& onObject, const ErrorHandler& onError);

  // Removes the non-streaming clients older than the age limit from the registry.
  void sweepClients();
  // Records one request's latency (seconds) in the histogram.
  void observeLatency(double seconds);

  // The absolute URL (scheme, host, port, path and query) of a path relative to the API URL;
  // the path itself when it cannot be resolved.
  std::string absoluteUrl(const std::string& path) const;

  // The URL parts `init` found.
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const std::string& basePath() const { return basePath_; }
  const std::string& certificateAuthority() const { return certificateAuthority_; }
  const std::string& limitQuery() const { return limitQuery_; }
  std::size_t clientCountForTest();
  void setClientAgeLimitForTest(std::int32_t seconds) { clientAgeLimitSeconds_ = seconds; }

 private:
  core::Error parseUrl();
  core::Error decodeCertificateAuthority();
  void armSweepTimer();

  // One collection read: its handlers, its items so far and the work guard that keeps its
  // I/O context busy between pages.
  struct CollectionRead;
  void getCollectionPage(const std::shared_ptr<CollectionRead>& read,
                         const std::string& continueToken);
  void onCollectionPage(const std::shared_ptr<CollectionRead>& read,
                        const core::http::Response& response, const std::string& pageUri,
                        std::chrono::steady_clock::time_point start);
  void onResourceCreatedImpl(const core::http::Response& response, const std::string& uri,
                             const CreateResourceHandler& onCreated, const ErrorHandler& onError,
                             std::chrono::steady_clock::time_point start, bool includeResponseBody);
  // A registered client on `ioContext` with the method, URI and (when not empty) body and
  // content type set.
  AsyncClientPtr prepareRequest(boost::asio::io_context& ioContext, const std::string& method,
                                const std::string& uri, const std::string& body,
                                const std::string& contentType);
  void observeSince(std::chrono::steady_clock::time_point start);
  std::string namespaced(const std::string& rest) const;

  std::shared_ptr<CredentialManager> credentialManager_;
  std::shared_ptr<KubernetesRequestQueue> requestQueue_;
  boost::asio::io_context& ioContext_;
  std::set<KubernetesClientPtr> kClients_;
  std::int32_t clientAgeLimitSeconds_ = 1800;
  std::string apiUrl_;
  std::string namespace_;
  bool verifySsl_;
  std::string certificateAuthority_;
  std::string scheme_;
  std::string host_;
  std::string port_;
  std::string basePath_;
  std::string limitQuery_;
  std::shared_ptr<IDependencies> dependencies_;
  std::mutex clientMutex_;
  std::mutex latencyMutex_;
  std::shared_ptr<prometheus::Histogram> latencyHistogram_;
  core::TimerPtr sweepTimer_;
  // Shared with the sweep timer's handler, which may already be queued when this object is
  // destroyed: the destructor clears `api` under `mutex`, so the handler never touches a
  // freed object.
  struct SweepState {
    std::mutex mutex;
    KubernetesApi* api = nullptr;
  };
  std::shared_ptr<SweepState> sweepState_;
};

// The dependencies the API uses when none are given: registered plain or TLS clients and
// real timers on the given I/O context.
std::shared_ptr<KubernetesApi::IDependencies> defaultKubernetesDependencies();

// The "Host" header value for a host and port: an IPv6 literal in brackets, the port always.
std::string kubernetesHostHeader(const std::string& host, const std::string& port);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_KUBERNETES_API_HPP
