// The Kubernetes API as the rest of the plugin sees it: paged reads, creations from JSON or
// YAML, merge patches, deletions, watches, pod logs, metrics, exec and attach, and the
// bookkeeping of the clients that carry them. Every operation calls exactly one of its
// completion or error handlers (watches excepted); asynchronous ones run them on the threads
// of the plugin's I/O context. The operations are declared in the order of their slots.

#ifndef KUBERNETES_CLIENT_I_KUBERNETES_API_HPP
#define KUBERNETES_CLIENT_I_KUBERNETES_API_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <core/ITimer.hpp>
#include <core/http/IAsyncClient.hpp>

namespace boost::asio {
class io_context;
}

namespace job_launcher::impls::kubernetes {

class CredentialManager;
class KubernetesClient;
class KubernetesRequestQueue;

// The HTTP clients of the core library are owned by Boost shared pointers; the Kubernetes
// client is one of them.
using AsyncClientPtr = boost::shared_ptr<core::http::IAsyncClient>;
using KubernetesClientPtr = boost::shared_ptr<KubernetesClient>;

// Per-bucket counts (the overflow bucket last) and the sum of what was observed since the
// previous snapshot.
struct LatencySample {
  std::vector<double> bucketCounts;
  double sum = 0;
};

// Set to "true" on the error of a collection read whose answer (of any status) is not JSON at
// all, such as a proxy's HTML page: not the API server's word, so worth asking again. The
// error also carries "responseStatus" (the answer's status, a 200 too), "url" (the page's
// request URI) and, where the body may be shown, "bodyStart" (its first bytes, control and
// non-ASCII bytes written as \xNN).
inline constexpr char kNotApiJsonProperty[] = "notApiJson";

class IKubernetesApi {
 public:
  using GetResourceHandler = std::function<void(const core::json::Object&)>;
  using GetCollectionHandler = std::function<void(const core::json::Array&)>;
  using CreateResourceHandler = std::function<void(const core::json::Object&)>;
  using ActionCompleteHandler = std::function<void()>;
  using DeleteHandler = std::function<void()>;
  using CompletionHandler = std::function<void()>;
  using ErrorHandler = std::function<void(const core::Error&)>;
  using OnWatchUpdateHandler = std::function<void(const core::json::Object&)>;
  using OnLogOutputHandler = std::function<void(const std::string&)>;

  // Closes its stream when the last copy of the handle is released.
  class StreamHandleImpl {
   public:
    virtual ~StreamHandleImpl() = default;
  };
  using StreamHandle = std::shared_ptr<StreamHandleImpl>;

  virtual ~IKubernetesApi() = default;

  // Parses the API URL and decodes the certificate authority; requests need it to succeed.
  virtual core::Error init() = 0;
  virtual boost::asio::io_context& getIoContext() = 0;

  virtual void listNodes(const GetCollectionHandler& onItems, const ErrorHandler& onError) = 0;
  virtual void listNodesSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) = 0;
  virtual void getJob(const std::string& name, const GetResourceHandler& onObject,
                      const ErrorHandler& onError) = 0;
  virtual void listJobs(const GetCollectionHandler& onItems, const ErrorHandler& onError) = 0;
  virtual void listJobsSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) = 0;
  virtual void createJobFromYaml(const std::string& yaml, const CreateResourceHandler& onCreated,
                                 const ErrorHandler& onError) = 0;
  virtual void createJob(const core::json::Object& job, const CreateResourceHandler& onCreated,
                         const ErrorHandler& onError) = 0;
  virtual void listServices(const GetCollectionHandler& onItems, const ErrorHandler& onError) = 0;
  virtual void listServicesSync(const GetCollectionHandler& onItems,
                                const ErrorHandler& onError) = 0;
  // The first Service labelled with the job's name; an empty object when there is none.
  virtual void getJobService(const std::string& jobName, const GetResourceHandler& onObject,
                             const ErrorHandler& onError) = 0;
  virtual void getJobServiceSync(const std::string& jobName, const GetResourceHandler& onObject,
                                 const ErrorHandler& onError) = 0;
  virtual void createService(const core::json::Object& service,
                             const CreateResourceHandler& onCreated,
                             const ErrorHandler& onError) = 0;
  virtual void createServiceFromYaml(const std::string& yaml,
                                     const CreateResourceHandler& onCreated,
                                     const ErrorHandler& onError) = 0;
  // The job's Service, the Job, then its pods; the first failing step ends the chain (each
  // failing pod deletion reports its own error). A 404 on a deletion counts as deleted.
  virtual void fullyDeleteJob(const std::string& jobName, const CompletionHandler& onDone,
                              const ErrorHandler& onError) = 0;
  virtual void deleteJob(const std::string& name, const DeleteHandler& onDeleted,
                         const ErrorHandler& onError) = 0;
  virtual void deletePod(const std::string& name, const DeleteHandler& onDeleted,
                         const ErrorHandler& onError) = 0;
  virtual void deleteService(const std::string& name, const DeleteHandler& onDeleted,
                             const ErrorHandler& onError) = 0;
  virtual void deleteServiceSync(const std::string& name, const DeleteHandler& onDeleted,
                                 const ErrorHandler& onError) = 0;
  virtual void listPods(const GetCollectionHandler& onItems, const ErrorHandler& onError) = 0;
  virtual void listPodsSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) = 0;
  virtual void listJobPods(const std::string& jobName, const GetCollectionHandler& onItems,
                           const ErrorHandler& onError) = 0;
  virtual void listJobPodsSync(const std::string& jobName, const GetCollectionHandler& onItems,
                               const ErrorHandler& onError) = 0;
  virtual void listServiceAccountsSync(const GetCollectionHandler& onItems,
                                       const ErrorHandler& onError) = 0;
  virtual void createSecretSync(const core::json::Object& secret,
                                const CreateResourceHandler& onCreated,
                                const ErrorHandler& onError) = 0;
  virtual void patchSecretSync(const std::string& name, const core::json::Object& patch,
                               const ActionCompleteHandler& onPatched,
                               const ErrorHandler& onError) = 0;
  virtual void deleteSecretSync(const std::string& name, const DeleteHandler& onDeleted,
                                const ErrorHandler& onError) = 0;
  // `labelSelector` is sent percent-encoded; empty: every Secret of the namespace. Like every
  // Secret operation, it keeps response bodies out of DEBUG lines and error texts.
  virtual void listSecretsSync(const std::string& labelSelector,
                               const GetCollectionHandler& onItems,
                               const ErrorHandler& onError) = 0;
  virtual void getVersion(const GetResourceHandler& onObject, const ErrorHandler& onError) = 0;
  // Deletes the job's pods at once; completes when all are gone, never after a failure.
  virtual void deleteJobPods(const std::string& jobName, const CompletionHandler& onDone,
                             const ErrorHandler& onError) = 0;
  virtual void deleteJobService(const std::string& jobName, const CompletionHandler& onDone,
                                const ErrorHandler& onError) = 0;
  virtual void getPodMetrics(const std::string& podName, const GetResourceHandler& onObject,
                             const ErrorHandler& onError) = 0;
  virtual void writeStdinToPod(const std::string& podName, const std::string& containerName,
                               const std::string& stdinText, const CompletionHandler& onDone,
                               const ErrorHandler& onError) = 0;
  virtual void writeStdinToJob(const std::string& jobName, const std::string& stdinText,
                               const CompletionHandler& onDone, const ErrorHandler& onError) = 0;
  virtual void execPod(const std::string& podName, const std::string& containerName,
                       const std::string& command, const CompletionHandler& onDone,
                       const ErrorHandler& onError) = 0;
  // The registry size after the insertion, or -1 when the client could not be tracked.
  virtual int addKubernetesClient(KubernetesClientPtr client) = 0;
  virtual StreamHandle watchPods(std::optional<std::uint32_t> timeoutSeconds,
                                 std::optional<std::string> resourceVersion, bool allowBookmarks,
                                 const OnWatchUpdateHandler& onUpdate,
                                 const ErrorHandler& onError) = 0;
  virtual StreamHandle watchEvents(std::optional<std::uint32_t> timeoutSeconds,
                                   std::optional<std::string> resourceVersion, bool allowBookmarks,
                                   const OnWatchUpdateHandler& onUpdate,
                                   const ErrorHandler& onError) = 0;
  virtual StreamHandle watchServices(std::optional<std::uint32_t> timeoutSeconds,
                                     std::optional<std::string> resourceVersion,
                                     bool allowBookmarks, const OnWatchUpdateHandler& onUpdate,
                                     const ErrorHandler& onError) = 0;
  // Which part of a pod's log a follow sends, and how.
  struct PodLogOptions {
    // Each line begins with the time the node stamped it (RFC 3339, to the nanosecond) and a
    // blank.
    bool timestamps = false;
    // Only the lines stamped at or after this time (RFC 3339); the API server passes it on to
    // the node in whole seconds, so lines earlier in that second come too.
    std::optional<std::string> sinceTime;
  };
  virtual StreamHandle watchPodLogs(const std::string& podName, const std::string& containerName,
                                    std::optional<std::uint32_t> timeoutSeconds,
                                    const PodLogOptions& options,
                                    const OnLogOutputHandler& onOutput,
                                    const ErrorHandler& onError) = 0;
  // The whole log, as the node keeps it.
  StreamHandle watchPodLogs(const std::string& podName, const std::string& containerName,
                            std::optional<std::uint32_t> timeoutSeconds,
                            const OnLogOutputHandler& onOutput, const ErrorHandler& onError) {
    return watchPodLogs(podName, containerName, timeoutSeconds, PodLogOptions(), onOutput, onError);
  }
  virtual std::shared_ptr<CredentialManager>& getCredentialManager() = 0;
  virtual std::shared_ptr<KubernetesRequestQueue>& getRequestQueue() = 0;
  // A new registered client on `ioContext` (requests) or on the API's own context (streams).
  virtual AsyncClientPtr newKubernetesClient(boost::asio::io_context& ioContext,
                                             bool streaming) = 0;
  virtual AsyncClientPtr newKubernetesClient(bool streaming) = 0;
  // Removing a client that is not registered while none is logs an ERROR.
  virtual void removeKubernetesClient(const KubernetesClientPtr& client) = 0;
  // A fresh plain or TLS client on `ioContext` carrying a copy of `previous`'s request with
  // the JSON, "Authorization" (current token) and "Host" headers set anew; not registered.
  virtual AsyncClientPtr renewAsyncClient(const AsyncClientPtr& previous,
                                          boost::asio::io_context& ioContext) = 0;
  // What the latency histogram saw since the previous snapshot; resets it.
  virtual LatencySample takeLatencySnapshot() = 0;
  // Reports the end of a stream once: the first call with `done` unset wins.
  virtual void completeOnce(const core::Error& error, const core::TimerPtr& timer,
                            const std::shared_ptr<std::atomic<bool>>& done,
                            const ErrorHandler& onError) = 0;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_I_KUBERNETES_API_HPP
