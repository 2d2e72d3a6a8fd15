/*
 * Builds the HTTP clients that talk to the Kubernetes API server, keeps a registry of them, and
 * maps named operations on jobs, services, pods, nodes and secrets to resource URLs. init() has to
 * succeed before requests are made, since it fills the scheme, host and port that new clients are
 * built from. A named operation resolves its URL and hands it with the caller's handlers to a
 * shared get, create, patch or delete helper; compound deletions chain such operations through
 * their success handlers. A repeating timer drops over-age non-streaming clients from the
 * registry, which has its own mutex. Request latencies collect in a histogram that each snapshot
 * replaces, under a second mutex.
 */
#include <kubernetes_client/KubernetesApi.hpp>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <prometheus/client_metric.h>
#include <prometheus/histogram.h>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include <core/Base64.hpp>
#include <core/Timer.hpp>
#include <core/http/Request.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>
#include <core/http/URL.hpp>
#include <core/http/Util.hpp>

#include <kubernetes_client/CredentialManager.hpp>
#include <kubernetes_client/KubernetesClient.hpp>
#include <kubernetes_client/KubernetesRequestQueue.hpp>

#include "Clock.hpp"
#include "LogUnexpected.hpp"

namespace job_launcher::impls::kubernetes {

namespace {

// Handed to each client that DefaultDependencies builds, which applies it to its non-streaming
// requests.
constexpr std::uint32_t kRequestTimeoutSeconds = 900;
// Requests that run this long or longer are logged by the request queue when they settle; the
// value changes nothing about how they are run.
constexpr std::uint32_t kSlowRequestSeconds = 120;
// The wait is started again only after a sweep has finished, so a client can stay registered for
// up to about this long past its age limit before a sweep notices it.
constexpr long kSweepIntervalSeconds = 300;

// Both the first histogram and each replacement made by a snapshot take their bounds from here, so
// the counts of successive snapshots line up by position. The bounds are in seconds and must
// ascend. The histogram adds a last bucket for everything above 30, so these ten bounds give
// eleven counts.
prometheus::Histogram::BucketBoundaries latencyBuckets() {
  return {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5, 10, 30};
}

std::string address(const void* pointer) {
  return core::safe_convert::numberToString(pointer);
}

// Only the exact scheme "https" gives a TLS client; any other scheme gives a plain one, for which
// `verify` and `certificateAuthority` have no effect.
AsyncClientPtr makeHttpClient(boost::asio::io_context& ioContext, const std::string& scheme,
                              const std::string& host, const std::string& port, bool verify,
                              const std::string& certificateAuthority) {
  if (scheme == "https") {
    return boost::make_shared<core::http::TcpIpAsyncClientSsl>(ioContext, host, port, verify,
                                                               certificateAuthority);
  }
  return boost::make_shared<core::http::TcpIpAsyncClient>(ioContext, host, port,
                                                          boost::posix_time::pos_infin);
}

// Shared by new and renewed clients, so both present the same headers. The token is written into
// the request as text: a token reloaded later does not reach a request prepared here until this
// runs on it again.
void setKubernetesHeaders(core::http::Request& request, const std::string& token,
                          const std::string& host, const std::string& port) {
  request.setHeader("Content-Type", "application/json");
  request.setHeader("Accept", "application/json");
  request.setHeader("Authorization", "Bearer " + token);
  request.setHeader("Host", kubernetesHostHeader(host, port));
}

// "metadata"/"name" of a Kubernetes object, or the reader's error.
core::Error readObjectName(const core::json::Object& object, std::string& name) {
  core::json::Object metadata;
  core::Error error = core::json::readObject(object, "metadata", metadata);
  // Reached only when "metadata" was read, so the error returned is that of the first step that
  // failed.
  if (!error)
    error = core::json::readObject(metadata, "name", name);
  return error;
}

class DefaultDependencies : public KubernetesApi::IDependencies {
 public:
  // The plain or TLS client is wrapped in a KubernetesClient, given its headers and then
  // registered, in that order, so that a sweep never meets a client whose request is still being
  // prepared. The wrapper holds the API object strongly but the request queue and the credential
  // manager only weakly.
  AsyncClientPtr createKubernetesClient(boost::asio::io_context& ioContext, const std::string& host,
                                        const std::string& port, bool verify,
                                        const std::shared_ptr<KubernetesApi>& api,
                                        const std::string& certificateAuthority,
                                        const std::string& scheme,
                                        const std::shared_ptr<CredentialManager>& credentialManager,
                                        const std::weak_ptr<KubernetesRequestQueue>& requestQueue,
                                        bool streaming) override {
    AsyncClientPtr http =
        makeHttpClient(ioContext, scheme, host, port, verify, certificateAuthority);
    auto client = boost::make_shared<KubernetesClient>(
        http, credentialManager, api, requestQueue, ioContext, streaming, kRequestTimeoutSeconds);
    setKubernetesHeaders(client->request(), credentialManager->getAuthToken(), host, port);
    const int count = api->addKubernetesClient(client);
    // A count of -1 means that registration failed. The client is returned all the same, but then
    // no registry entry keeps it alive: the caller's own references have to.
    if (count > 32)
      core::log::logDebugMessage("Number of kubernetes clients: " + std::to_string(count));
    else if (count == -1)
      core::log::logErrorMessage("Unable to manage the lifetime of the KubernetesClient");
    return client;
  }

  core::TimerPtr createTimer(boost::asio::io_context& ioContext) override {
    return std::make_shared<core::Timer>(ioContext);
  }
};

}  // namespace

// Gives code outside this file the same dependencies that the shorter constructor uses, so that it
// can pass them on or build on them without seeing the class.
std::shared_ptr<KubernetesApi::IDependencies> defaultKubernetesDependencies() {
  return std::make_shared<DefaultDependencies>();
}

// A bare IPv6 address needs brackets, or its colons could not be told from the one before the
// port. For port 443, "fd00::1" and "[fd00::1]" both give "[fd00::1]:443", and "example" gives
// "example:443". The rfind with position 0 tests only whether the host starts with a bracket.
std::string kubernetesHostHeader(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos && host.rfind('[', 0) != 0)
    return "[" + host + "]:" + port;
  return host + ":" + port;
}

KubernetesApi::KubernetesApi(boost::asio::io_context& ioContext, const std::string& apiUrl,
                             const std::string& authToken, const std::string& authTokenPath,
                             const std::string& kubernetesNamespace, bool verifySsl,
                             const std::string& certificateAuthority, unsigned int fetchLimit,
                             int maxConcurrentClients)
    : KubernetesApi(ioContext, apiUrl, authToken, authTokenPath, kubernetesNamespace, verifySsl,
                    certificateAuthority, fetchLimit, maxConcurrentClients,
                    std::make_shared<DefaultDependencies>()) {}

// The timer is created through the member `dependencies_`, because the parameter of that name has
// been moved from by then. `limitQuery_` is kept as a ready query piece: a fetch limit of 200
// gives "limit=200". The URL and the certificate authority are only stored here; init() parses and
// decodes them, since it can report an error.
KubernetesApi::KubernetesApi(boost::asio::io_context& ioContext, const std::string& apiUrl,
                             const std::string& authToken, const std::string& authTokenPath,
                             const std::string& kubernetesNamespace, bool verifySsl,
                             const std::string& certificateAuthority, unsigned int fetchLimit,
                             int maxConcurrentClients, std::shared_ptr<IDependencies> dependencies)
    : credentialManager_(std::make_shared<CredentialManager>(authToken, authTokenPath)),
      requestQueue_(
          std::make_shared<KubernetesRequestQueue>(maxConcurrentClients, kSlowRequestSeconds)),
      ioContext_(ioContext),
      apiUrl_(apiUrl),
      namespace_(kubernetesNamespace),
      verifySsl_(verifySsl),
      certificateAuthority_(certificateAuthority),
      limitQuery_("limit=" + std::to_string(fetchLimit)),
      dependencies_(std::move(dependencies)),
      latencyHistogram_(std::make_shared<prometheus::Histogram>(latencyBuckets())),
      sweepTimer_(dependencies_->createTimer(ioContext)),
      sweepState_(std::make_shared<SweepState>()) {
  // A plain pointer, because no shared_ptr owns the object while its constructor runs and
  // weak_from_this() would still be empty. The timer handler turns it into a strong reference when
  // it fires, so sweeps take place only for an object that is owned by a shared_ptr.
  sweepState_->api = this;
  armSweepTimer();
}

// Clearing the pointer under the state's mutex waits for a timer handler that is just reading it,
// so the object cannot vanish between that handler's null check and its weak_from_this(). It comes
// before the cancel because cancelling does not take back a handler that is already queued; such a
// handler then finds null and stops.
KubernetesApi::~KubernetesApi() {
  {
    std::lock_guard<std::mutex> guard(sweepState_->mutex);
    sweepState_->api = nullptr;
  }
  sweepTimer_->cancel();
}

void KubernetesApi::armSweepTimer() {
  // A wait queued before the destructor's cancel may still run after this object is gone; the
  // handler reaches the object only through a strong reference, taken while the shared sweep
  // state, read under its own mutex, says the object still exists.
  std::shared_ptr<SweepState> state = sweepState_;
  sweepTimer_->expiresFromNow(boost::posix_time::seconds(kSweepIntervalSeconds));
  sweepTimer_->asyncWait([state](const boost::system::error_code& ec) {
    if (ec)
      return;  // cancelled: the object is being destroyed
    std::shared_ptr<KubernetesApi> api;
    {
      // The lock covers only the step from plain pointer to strong reference. It must be released
      // before `api` goes out of scope: that reference may be the last one, and the destructor it
      // would then run locks the same mutex.
      std::lock_guard<std::mutex> guard(state->mutex);
      if (state->api != nullptr)
        api = state->api->weak_from_this().lock();
    }
    // Also empty when the last owner is gone but the destructor has not yet cleared the pointer,
    // as lock() then fails. No new wait is started, which ends the cycle.
    if (!api)
      return;
    api->sweepClients();
    // A wait fires once, so the cycle goes on only through this call. `api` keeps the object alive
    // across both the sweep and the new wait.
    api->armSweepTimer();
  });
}

// Call it once: the certificate authority is decoded in place, so a second call would try to
// decode text that is already decoded. The URL is checked first, and when it is invalid the
// authority stays as it was given.
core::Error KubernetesApi::init() {
  core::Error error = parseUrl();
  if (error)
    return error;
  return decodeCertificateAuthority();
}

core::Error KubernetesApi::parseUrl() {
  const core::http::URL url(apiUrl_);
  // Checked before any member is assigned, so an invalid URL leaves the scheme, host, port and
  // base path untouched.
  if (url.protocol().empty() || url.host().empty())
    return core::systemError(EINVAL, "Invalid Kubernetes URL", ERROR_LOCATION);
  scheme_ = url.protocol();
  host_ = url.hostname();
  port_ = url.portString();
  // Only "http" falls back to port 80; every other scheme gets 443.
  if (port_.empty())
    port_ = scheme_ == "http" ? "80" : "443";
  basePath_ = url.path();
  return core::Success();
}

// Takes base64 text and leaves the decoded text for the TLS clients. An empty value is valid and
// stays empty. On a decoding error the member keeps its encoded form and init() fails with that
// error.
core::Error KubernetesApi::decodeCertificateAuthority() {
  if (certificateAuthority_.empty())
    return core::Success();
  std::string decoded;
  core::Error error = core::base64::decode(certificateAuthority_, &decoded);
  if (error) {
    core::log::logErrorMessage("Could not base64 decode certificate-authority");
    return error;
  }
  certificateAuthority_ = decoded;
  return core::Success();
}

boost::asio::io_context& KubernetesApi::getIoContext() {
  return ioContext_;
}

std::shared_ptr<CredentialManager>& KubernetesApi::getCredentialManager() {
  return credentialManager_;
}

std::shared_ptr<KubernetesRequestQueue>& KubernetesApi::getRequestQueue() {
  return requestQueue_;
}

// Returns the number of registered clients, the new one included, or -1 when the lock or the
// insertion threw. A registered client holds this object strongly and the registry holds the
// client, so the two keep each other alive until removeKubernetesClient breaks the ring.
int KubernetesApi::addKubernetesClient(KubernetesClientPtr client) {
  try {
    std::lock_guard<std::mutex> guard(clientMutex_);
    kClients_.insert(std::move(client));
    return static_cast<int>(kClients_.size());
  } catch (...) {
    logUnexpected(std::current_exception());
  }
  return -1;
}

// Both the sweep and a client that has finished come here, so a client may be passed that is no
// longer in the set; the search then finds nothing and nothing is erased. The function takes the
// registry's mutex itself and must not be called with it held.
void KubernetesApi::removeKubernetesClient(const KubernetesClientPtr& client) {
  const std::string label = address(client.get());
  core::log::logDebugMessage("KubernetesApi::removeKubernetesClient(): " + label);
  std::size_t before = 0;
  std::size_t after = 0;
  try {
    // The registry's reference is dropped after the lock is released: it may be the last one,
    // and destroying a client releases its hold on this object.
    KubernetesClientPtr released;
    {
      std::lock_guard<std::mutex> guard(clientMutex_);
      before = kClients_.size();
      auto found = kClients_.find(client);
      if (found != kClients_.end()) {
        // Copied out before the erase, so that the erase itself cannot destroy the client while
        // the lock is held.
        released = *found;
        kClients_.erase(found);
      }
      after = kClients_.size();
    }
  } catch (...) {
    logUnexpected(std::current_exception());
    before = after = 0;
  }
  // Logged after the registry's reference is gone, so the count shows who still holds the client:
  // the caller of this function and, for instance, a request that is still pending.
  core::log::logDebugMessage("KubernetesApi::removeKubernetesClient(): " + label +
                             " removed from kClients_ set. After removal shared_ptr's "
                             "use_count() is: " +
                             std::to_string(client.use_count()));
  if (before == 0) {
    core::log::logErrorMessage(
        "KubernetesApi::removeKubernetesClient(): Error: Attempting to remove KubernetesClient "
        "that has already been removed!");
  } else {
    core::log::logDebugMessage(
        "KubernetesApi::removeKubernetesClient(): Number of client shared pointers after erase: " +
        std::to_string(after));
  }
  if (after != 0)
    core::log::logDebugMessage("Number of KubernetesClients: " + std::to_string(after));
}

std::size_t KubernetesApi::clientCountForTest() {
  std::lock_guard<std::mutex> guard(clientMutex_);
  return kClients_.size();
}

// Works in two passes, because removal locks the same non-recursive mutex that guards the walk and
// would also change the set being walked. The first pass marks clients under the lock, the second
// removes them without it. Removal drops only the registry's reference; close() is not called, so
// a request that still holds its client can settle.
void KubernetesApi::sweepClients() {
  std::vector<boost::weak_ptr<KubernetesClient>> marked;
  try {
    std::lock_guard<std::mutex> guard(clientMutex_);
    core::log::logDebugMessage("Dumping " + std::to_string(kClients_.size()) +
                               " KubernetesClients");
    const auto now = utcNow();
    for (const KubernetesClientPtr& entry : kClients_) {
      const KubernetesClientPtr client = entry;
      // The division cuts off fractions of a second and the comparison below is strict: with a
      // limit of 10, a client aged 10.9 seconds counts as 10 and stays, while one aged 11 seconds
      // is marked.
      const std::int64_t age = (now - client->createdAt()).total_microseconds() / 1000000;
      core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
        return "KubernetesClient: " + client->label() + " Method: " + client->request().method() +
               " URI: " + client->request().uri() + " Age: " + std::to_string(age) +
               " use_count(): " + std::to_string(client.use_count());
      });
      // Streaming clients are exempt whatever their age, since a watch or a log stream may rightly
      // stay open for long.
      if (!client->isStreaming() && age > clientAgeLimitSeconds_) {
        core::log::logDebugMessage("Marking KubernetesClient for closure: " + client->label());
        marked.emplace_back(client);
      }
    }
  } catch (...) {
    logUnexpected(std::current_exception());
  }
  // The marks are weak references, so marking does not prolong a client's life: one that was
  // released between the two passes no longer locks and is skipped.
  for (const auto& weak : marked) {
    if (KubernetesClientPtr client = weak.lock()) {
      core::log::logDebugMessage("Explicitly closing KubernetesClient: " + client->label());
      removeKubernetesClient(client);
    }
  }
}

// Needs an object owned by a shared_ptr, as shared_from_this() throws std::bad_weak_ptr otherwise.
// `ioContext` is the context the client works on, which lets a blocking call supply a private one.
// Creation goes through the dependencies, so a substitute given to the constructor decides what
// clients are made.
AsyncClientPtr KubernetesApi::newKubernetesClient(boost::asio::io_context& ioContext,
                                                  bool streaming) {
  std::shared_ptr<KubernetesApi> self = shared_from_this();
  return dependencies_->createKubernetesClient(ioContext, host_, port_, verifySsl_, self,
                                               certificateAuthority_, scheme_, credentialManager_,
                                               requestQueue_, streaming);
}

AsyncClientPtr KubernetesApi::newKubernetesClient(bool streaming) {
  return newKubernetesClient(ioContext_, streaming);
}

// Gives a bare HTTP client, not a KubernetesClient: it is neither registered nor wrapped, so a
// request sent through it does not go through the wrapper's queue or its handling of a 401.
AsyncClientPtr KubernetesApi::renewAsyncClient(const AsyncClientPtr& previous,
                                               boost::asio::io_context& ioContext) {
  AsyncClientPtr client =
      makeHttpClient(ioContext, scheme_, host_, port_, verifySsl_, certificateAuthority_);
  client->request() = previous->request();
  // Must follow the copy of the request, which brings the old Authorization header along; setting
  // the headers first would send the old token again.
  setKubernetesHeaders(client->request(), credentialManager_->getAuthToken(), host_, port_);
  return client;
}

// The lock guards the pointer as well as the histogram: without it, a snapshot could swap the
// histogram away between reading the pointer and observing.
void KubernetesApi::observeLatency(double seconds) {
  std::lock_guard<std::mutex> guard(latencyMutex_);
  latencyHistogram_->Observe(seconds);
}

// Returns what was observed since the previous snapshot and starts over, so two readers would each
// get only part of the observations.
LatencySample KubernetesApi::takeLatencySnapshot() {
  // The histogram cannot be reset in place; a fresh one takes its place under the same lock
  // that observations take, so no observation falls between the collection and the reset.
  auto fresh = std::make_shared<prometheus::Histogram>(latencyBuckets());
  std::shared_ptr<prometheus::Histogram> taken;
  {
    std::lock_guard<std::mutex> guard(latencyMutex_);
    taken.swap(latencyHistogram_);
    latencyHistogram_ = fresh;
  }
  // Collected outside the lock, so observers need not wait for it. This is possible because
  // observations run entirely under the lock: after the swap none can still be writing to `taken`.
  const prometheus::ClientMetric metric = taken->Collect();
  LatencySample sample;
  std::uint64_t previous = 0;
  for (const auto& bucket : metric.histogram.bucket) {
    // The library reports cumulative counts, and the difference to the previous bucket gives the
    // bucket's own. Observations of 0.02, 0.03 and 0.03 seconds are reported as 0, 1, 3, 3 and so
    // on, and become 0, 1, 2, 0 and so on.
    sample.bucketCounts.push_back(static_cast<double>(bucket.cumulative_count - previous));
    previous = bucket.cumulative_count;
  }
  sample.sum = metric.histogram.sample_sum;
  return sample;
}

// ---- named operations ------------------------------------------------------------------------

void KubernetesApi::listNodes(const GetCollectionHandler& onItems, const ErrorHandler& onError) {
  getCollectionImpl(resolveUrl("api/v1/nodes"), onItems, onError);
}

// The last argument of the Sync helpers is true here and for other resources whose content may be
// logged; the operations on secrets pass false.
void KubernetesApi::listNodesSync(const GetCollectionHandler& onItems,
                                  const ErrorHandler& onError) {
  getCollectionSync(resolveUrl("api/v1/nodes"), onItems, onError, true);
}

void KubernetesApi::getJob(const std::string& name, const GetResourceHandler& onObject,
                           const ErrorHandler& onError) {
  getResourceImpl(resolveUrl("apis/batch/v1/" + namespaced("jobs/" + name)), onObject, onError);
}

void KubernetesApi::listJobs(const GetCollectionHandler& onItems, const ErrorHandler& onError) {
  getCollectionImpl(resolveUrl("apis/batch/v1/" + namespaced("jobs")), onItems, onError);
}

void KubernetesApi::listJobsSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) {
  getCollectionSync(resolveUrl("apis/batch/v1/" + namespaced("jobs")), onItems, onError, true);
}

void KubernetesApi::createJobFromYaml(const std::string& yaml,
                                      const CreateResourceHandler& onCreated,
                                      const ErrorHandler& onError) {
  createResourceYamlImpl(resolveUrl("apis/batch/v1/" + namespaced("jobs")), yaml, onCreated,
                         onError);
}

void KubernetesApi::createJob(const core::json::Object& job, const CreateResourceHandler& onCreated,
                              const ErrorHandler& onError) {
  createResourceImpl(resolveUrl("apis/batch/v1/" + namespaced("jobs")), job, onCreated, onError);
}

void KubernetesApi::listServices(const GetCollectionHandler& onItems, const ErrorHandler& onError) {
  getCollectionImpl(resolveUrl("api/v1/" + namespaced("services")), onItems, onError);
}

void KubernetesApi::listServicesSync(const GetCollectionHandler& onItems,
                                     const ErrorHandler& onError) {
  getCollectionSync(resolveUrl("api/v1/" + namespaced("services")), onItems, onError, true);
}

// Finds the service by its job-name label, since its own name need not be known. A job without a
// service is not an error: the handler gets an empty object, which deleteJobService takes to mean
// that there is nothing to delete.
void KubernetesApi::getJobServiceImpl(boost::asio::io_context& ioContext,
                                      const std::string& jobName,
                                      const GetResourceHandler& onObject,
                                      const ErrorHandler& onError) {
  getCollectionImpl(
      ioContext, resolveUrl("api/v1/" + namespaced("services?labelSelector=job-name=" + jobName)),
      [onObject](const core::json::Array& services) {
        if (!onObject)
          return;
        // Further Services with the job's label are not the job's own.
        if (services.isEmpty())
          onObject(core::json::Object());
        else
          onObject(services[0].getObject());
      },
      onError, true);
}

void KubernetesApi::getJobService(const std::string& jobName, const GetResourceHandler& onObject,
                                  const ErrorHandler& onError) {
  getJobServiceImpl(ioContext_, jobName, onObject, onError);
}

void KubernetesApi::getJobServiceSync(const std::string& jobName,
                                      const GetResourceHandler& onObject,
                                      const ErrorHandler& onError) {
  // The exchange is bound to a context that lives only in this call; run() drives it on the
  // calling thread and returns when the context has no work left. The context must therefore
  // outlive the run, and nothing may keep using it afterwards.
  boost::asio::io_context ioContext;
  getJobServiceImpl(ioContext, jobName, onObject, onError);
  ioContext.run();
}

void KubernetesApi::createService(const core::json::Object& service,
                                  const CreateResourceHandler& onCreated,
                                  const ErrorHandler& onError) {
  createResourceImpl(resolveUrl("api/v1/" + namespaced("services")), service, onCreated, onError);
}

void KubernetesApi::createServiceFromYaml(const std::string& yaml,
                                          const CreateResourceHandler& onCreated,
                                          const ErrorHandler& onError) {
  createResourceYamlImpl(resolveUrl("api/v1/" + namespaced("services")), yaml, onCreated, onError);
}

// Deletes the service, then the job, then the pods, each step started only by the success of the
// one before; the first failure goes to `onError` and the later steps do not start. The pods come
// last because the job's controller could replace deleted pods while the job still exists. Each
// handler captures `self`, which keeps the object alive between the steps.
void KubernetesApi::fullyDeleteJob(const std::string& jobName, const CompletionHandler& onDone,
                                   const ErrorHandler& onError) {
  std::shared_ptr<KubernetesApi> self = shared_from_this();
  deleteJobService(
      jobName,
      [self, jobName, onDone, onError] {
        self->deleteJob(
            jobName,
            [self, jobName, onDone, onError] { self->deleteJobPods(jobName, onDone, onError); },
            onError);
      },
      onError);
}

void KubernetesApi::deleteJob(const std::string& name, const DeleteHandler& onDeleted,
                              const ErrorHandler& onError) {
  deleteResourceImpl(resolveUrl("apis/batch/v1/" + namespaced("jobs/" + name)), onDeleted, onError);
}

// A grace period of 0 asks the server to delete the pod at once instead of giving its containers
// time to shut down.
void KubernetesApi::deletePod(const std::string& name, const DeleteHandler& onDeleted,
                              const ErrorHandler& onError) {
  deleteResourceImpl(resolveUrl("api/v1/" + namespaced("pods/" + name + "?gracePeriodSeconds=0")),
                     onDeleted, onError);
}

void KubernetesApi::deleteService(const std::string& name, const DeleteHandler& onDeleted,
                                  const ErrorHandler& onError) {
  deleteResourceImpl(
      resolveUrl("api/v1/" + namespaced("services/" + name + "?gracePeriodSeconds=0")), onDeleted,
      onError);
}

void KubernetesApi::deleteServiceSync(const std::string& name, const DeleteHandler& onDeleted,
                                      const ErrorHandler& onError) {
  deleteResourceSync(
      resolveUrl("api/v1/" + namespaced("services/" + name + "?gracePeriodSeconds=0")), onDeleted,
      onError, true);
}

void KubernetesApi::listPods(const GetCollectionHandler& onItems, const ErrorHandler& onError) {
  getCollectionImpl(resolveUrl("api/v1/" + namespaced("pods")), onItems, onError);
}

void KubernetesApi::listPodsSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) {
  getCollectionSync(resolveUrl("api/v1/" + namespaced("pods")), onItems, onError, true);
}

void KubernetesApi::listJobPods(const std::string& jobName, const GetCollectionHandler& onItems,
                                const ErrorHandler& onError) {
  getCollectionImpl(resolveUrl("api/v1/" + namespaced("pods?labelSelector=job-name=" + jobName)),
                    onItems, onError);
}

void KubernetesApi::listJobPodsSync(const std::string& jobName, const GetCollectionHandler& onItems,
                                    const ErrorHandler& onError) {
  getCollectionSync(resolveUrl("api/v1/" + namespaced("pods?labelSelector=job-name=" + jobName)),
                    onItems, onError, true);
}

void KubernetesApi::listServiceAccountsSync(const GetCollectionHandler& onItems,
                                            const ErrorHandler& onError) {
  getCollectionSync(resolveUrl("api/v1/" + namespaced("serviceaccounts")), onItems, onError, true);
}

// Secrets' bodies hold credentials: they stay out of DEBUG lines and error texts.
void KubernetesApi::createSecretSync(const core::json::Object& secret,
                                     const CreateResourceHandler& onCreated,
                                     const ErrorHandler& onError) {
  createResourceSync(resolveUrl("api/v1/" + namespaced("secrets")), secret, onCreated, onError,
                     false);
}

void KubernetesApi::patchSecretSync(const std::string& name, const core::json::Object& patch,
                                    const ActionCompleteHandler& onPatched,
                                    const ErrorHandler& onError) {
  patchResourceSync(resolveUrl("api/v1/" + namespaced("secrets/" + name)), patch, onPatched,
                    onError, false);
}

void KubernetesApi::deleteSecretSync(const std::string& name, const DeleteHandler& onDeleted,
                                     const ErrorHandler& onError) {
  deleteResourceSync(resolveUrl("api/v1/" + namespaced("secrets/" + name)), onDeleted, onError,
                     false);
}

// An empty selector lists all secrets of the namespace.
void KubernetesApi::listSecretsSync(const std::string& labelSelector,
                                    const GetCollectionHandler& onItems,
                                    const ErrorHandler& onError) {
  std::string path = "api/v1/" + namespaced("secrets");
  if (!labelSelector.empty()) {
    // The selector is encoded because it is the caller's free text: a character such as & in it
    // would otherwise end the parameter early.
    path = core::http::util::addQueryParam(
        path, "labelSelector=" + core::http::util::urlEncode(labelSelector));
  }
  getCollectionSync(resolveUrl(path), onItems, onError, false);
}

void KubernetesApi::getVersion(const GetResourceHandler& onObject, const ErrorHandler& onError) {
  getResourceImpl(resolveUrl("version"), onObject, onError);
}

void KubernetesApi::deleteJobPods(const std::string& jobName, const CompletionHandler& onDone,
                                  const ErrorHandler& onError) {
  std::shared_ptr<KubernetesApi> self = shared_from_this();
  listJobPods(
      jobName,
      [self, onDone, onError](const core::json::Array& pods) {
        // Without this case an empty list would start no deletion, so no handler would ever reach
        // the total and `onDone` would not run.
        if (pods.isEmpty()) {
          if (onDone)
            onDone();
          return;
        }
        // The pods' deletions run at once on several threads; they meet only in the counter,
        // and only the last success completes.
        auto deleted = std::make_shared<std::atomic<std::uint32_t>>(0);
        // Fixed before the first deletion starts, since a deletion may complete while the loop is
        // still starting others.
        const auto total = static_cast<std::uint32_t>(pods.getSize());
        for (const core::json::Value& pod : pods) {
          std::string name;
          core::Error error = readObjectName(pod.getObject(), name);
          if (error) {
            if (onError)
              onError(error);
            return;
          }
          self->deletePod(
              name,
              [deleted, total, onDone] {
                // The atomic increment returns a different value to each handler, so exactly one
                // sees the total: with three pods the handlers see 1, 2 and 3, and the third
                // completes. A failed deletion does not count, so `onDone` then stays uncalled and
                // the failure goes to `onError`.
                if (++*deleted == total && onDone)
                  onDone();
              },
              onError);
        }
      },
      onError);
}

void KubernetesApi::deleteJobService(const std::string& jobName, const CompletionHandler& onDone,
                                     const ErrorHandler& onError) {
  std::shared_ptr<KubernetesApi> self = shared_from_this();
  getJobService(
      jobName,
      [self, onDone, onError](const core::json::Object& service) {
        // No service counts as done, so that fullyDeleteJob goes on to the job and its pods.
        if (service.isEmpty()) {
          if (onDone)
            onDone();
          return;
        }
        std::string name;
        core::Error error = readObjectName(service, name);
        if (error) {
          if (onError)
            onError(error);
          return;
        }
        self->deleteService(name, onDone, onError);
      },
      onError);
}

// Served by the metrics API group, which is an add-on to the cluster; where it is not installed,
// the server does not know this path.
void KubernetesApi::getPodMetrics(const std::string& podName, const GetResourceHandler& onObject,
                                  const ErrorHandler& onError) {
  getResourceImpl(resolveUrl("apis/metrics.k8s.io/v1beta1/" + namespaced("pods/" + podName)),
                  onObject, onError);
}

}  // namespace job_launcher::impls::kubernetes
