// What the job tracking tests share: the real client against the fake API server, the real
// repository and status notifier, reconnection timers the test fires, a recorder of status
// notifications, and the Kubernetes objects (Jobs, pods, events, services) the watches carry.

#ifndef KUBERNETES_PLUGIN_TESTS_JOB_TRACKING_FIXTURES_HPP
#define KUBERNETES_PLUGIN_TESTS_JOB_TRACKING_FIXTURES_HPP

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <kubernetes_plugin/KubernetesJobRepository.hpp>
#include <kubernetes_plugin/KubernetesJobStatusWatcher.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <testing/KubeApiOnFake.hpp>

namespace job_tracking {

using job_launcher::impls::Job;
using job_launcher::impls::JobLock;
using job_launcher::impls::JobPtr;
using job_launcher::impls::JobStatusNotifier;
using job_launcher::impls::kubernetes::KubernetesJobRepository;
using job_launcher::impls::kubernetes::KubernetesJobStatusWatcher;

// Text that does not parse is recorded as a failure, but the helper still returns an empty object
// so the caller can go on. EXPECT is needed here because GoogleTest's ASSERT macros only work in
// functions that return void.
inline core::json::Object parsedObject(const std::string& text) {
  core::json::Value value;
  EXPECT_FALSE(value.parse(text)) << text;
  return value.isObject() ? value.getObject() : core::json::Object();
}

// Reconnection timers the test fires one by one, oldest first.
class Timers {
 public:
  // A pending wait holds its own timer; cancelling ends both.
  ~Timers() {
    for (const auto& timer : made_)
      timer->cancel();
  }
  // The returned factory captures this object, so Timers must outlive whatever holds the factory.
  // The io_context is ignored, since these timers run out when the test says so and not by a
  // clock.
  KubernetesJobStatusWatcher::TimerFactory factory() {
    return [this](boost::asio::io_context&) {
      auto timer = std::make_shared<kube_test::ManualTimer>();
      // The factory may be called on another thread than the one on which the test counts and
      // looks up timers, so the list is locked for the append.
      std::lock_guard<std::mutex> guard(mutex_);
      made_.push_back(timer);
      return timer;
    };
  }
  // Timers are kept in the order they were made and never removed, so this count is also the index
  // the next timer will get. Taken before a disconnection, it tells which timers belong to the
  // reconnection that follows.
  std::size_t made() {
    std::lock_guard<std::mutex> guard(mutex_);
    return made_.size();
  }
  // Gives null for a timer that has not been made yet, which lets `fire` poll for an index before
  // it exists.
  std::shared_ptr<kube_test::ManualTimer> timer(std::size_t index) {
    std::lock_guard<std::mutex> guard(mutex_);
    return index < made_.size() ? made_[index] : nullptr;
  }
  // Waits until timer `index` exists and is armed, then fires it.
  bool fire(std::size_t index) {
    // Being made and being armed are separate steps, so both are checked. Each poll takes the lock
    // only inside `timer`, which leaves the factory free to add the awaited timer between polls.
    const bool armed = test_support::FakeKubeApi::waitFor([&] {
      auto made = timer(index);
      return made && made->armed();
    });
    // If the wait ran out, the lookup is skipped and the result is false. Otherwise the timer is
    // certain to be found, because the list only grows.
    return armed && timer(index)->fire();
  }

 private:
  // Guards the list, not the timers in it; waiting and firing happen without it, so a handler run
  // by a timer can ask the factory for the next one.
  std::mutex mutex_;
  std::vector<std::shared_ptr<kube_test::ManualTimer>> made_;
};

// Each notification: the job's status, message, code, host and exit code at that moment.
struct Notification {
  std::string status;
  std::string message;
  std::string code;
  std::string host;
  // Empty when the job has no exit code, which keeps that case apart from an exit code of 0.
  std::optional<int> exitCode;
};

// Stores copies of the job's values, not the job pointer. The job is shared and goes on changing,
// so a stored pointer would show the latest state for every notification instead of the state at
// each one.
class NotificationRecorder {
 public:
  explicit NotificationRecorder(const std::shared_ptr<JobStatusNotifier>& notifier)
      : subscription_(notifier->subscribeAll([this](JobPtr job) {
          // The job's lock keeps the five values consistent with each other. It is taken before
          // the recorder's own mutex, and the readers below take only that mutex, so the recorder
          // never takes the two in the opposite order.
          JobLock lock = job->acquireLock();
          std::lock_guard<std::mutex> guard(mutex_);
          seen_.push_back(
              {job->status, job->statusMessage, job->statusCode, job->host, job->exitCode});
        })) {}
  // Returns a copy, so a test can walk through the notifications while more arrive.
  std::vector<Notification> seen() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> result;
    // Goes through `seen` for a snapshot and takes no lock itself; std::mutex is not recursive, so
    // locking here as well would block.
    for (const Notification& n : seen())
      result.push_back(n.status);
    return result;
  }

 private:
  std::mutex mutex_;
  std::vector<Notification> seen_;
  // Declared last on purpose: the mutex and the list exist before the callback can first run, and
  // the subscription is released before they are destroyed.
  std::shared_ptr<JobStatusNotifier::Subscription> subscription_;
};

// A launcher job's batch/v1 Job as the cluster holds it, named `name`.
inline std::string kubernetesJobText(const std::string& name, const std::string& instanceId) {
  JobPtr job;
  // The Job is built by the plugin's own conversion from a launcher job, so the text the fake
  // serves has the same shape as what the plugin would submit. Only the metadata is adjusted
  // below.
  const core::Error error =
      Job::fromJson(parsedObject(R"({"name":"tracked","user":"alice","command":"sleep 1",)"
                                 R"("container":{"image":"busybox"}})"),
                    &job, false);
  EXPECT_FALSE(error) << error.asString();
  job->instanceId = instanceId;
  core::json::Object object;
  EXPECT_FALSE(job_launcher::impls::kubernetes::jobToKubernetesJobObject(job, false, &object));
  core::json::Object metadata = object["metadata"].getObject();
  // With generateName the API server would pick the name. A Job already in the cluster has a fixed
  // one, and the tests need to know it.
  metadata.erase("generateName");
  metadata.insert("name", name);
  core::json::Object labels = metadata["labels"].getObject();
  // Erased first and inserted again only when there is an id, so an empty `instanceId` gives a Job
  // without the label and not one with an empty label.
  labels.erase("launcher-instance-id");
  if (!instanceId.empty())
    labels.insert("launcher-instance-id", instanceId);
  // The edits were made on local objects, so they are put back from the inside out: labels into
  // metadata, then metadata into the Job. Without both inserts the written text would miss them.
  metadata.insert("labels", labels);
  object.insert("metadata", metadata);
  return object.write();
}

// A job as the repository holds it once fetched: id `id`, in `status` since `time`.
inline JobPtr trackedJob(const std::string& id, const std::string& status,
                         const std::string& time = "2026-01-01T00:00:00Z") {
  JobPtr job = std::make_shared<Job>();
  job->id = id;
  job->user = "alice";
  job->status = status;
  // This message and the code below differ from what the pod and event helpers write by default,
  // so a test can tell whether an update replaced them or left them alone.
  job->statusMessage = "old message";
  job->statusCode = "OldCode";
  // The default time is ten seconds before the default time in `PodFacts`, so a default pod is
  // newer than a default tracked job. Tests of stale updates have to set one of the two.
  EXPECT_FALSE(job_launcher::impls::kubernetes::kubernetesTimeToPTime(time, &job->lastUpdateTime));
  return job;
}

// The defaults describe a pending pod of job-1, so a test names only the facts it is about.
struct PodFacts {
  std::string name = "pod-1";
  // Written as the "job-name" label; when empty the label is left out, giving a pod that does not
  // say which job it belongs to.
  std::optional<std::string> jobName = std::string("job-1");
  std::optional<std::string> instanceId;
  std::string phase = "Pending";
  // Adds a terminated container state to the pod. It does not change `phase`, so a test of a
  // finished pod sets both.
  std::optional<int> exitCode;
  // Used both for the condition's last transition and, with an exit code, for the container's
  // finish time.
  std::string time = "2026-01-01T00:00:10Z";
  // Kubernetes sets this on a pod that is being deleted but may still be running; when empty the
  // field is absent.
  std::optional<std::string> deletionTimestamp;
  // False leaves out the whole labels object. That differs from true with neither `jobName` nor
  // `instanceId`, which writes an empty one.
  bool labels = true;
  std::string message = "waiting for a node";
  std::string reason = "Scheduling";
};

// A pod of the launcher container, its state as `facts` says.
inline core::json::Object podObject(const PodFacts& facts) {
  core::json::Object metadata;
  metadata.insert("name", facts.name);
  metadata.insert("namespace", std::string("default"));
  if (facts.labels) {
    core::json::Object labels;
    if (facts.jobName)
      labels.insert("job-name", *facts.jobName);
    if (facts.instanceId)
      labels.insert("launcher-instance-id", *facts.instanceId);
    metadata.insert("labels", labels);
  }
  if (facts.deletionTimestamp)
    metadata.insert("deletionTimestamp", *facts.deletionTimestamp);
  // The container name here must stay the same as the one in containerStatuses below, because that
  // name is what ties a status to its container.
  core::json::Object pod = parsedObject(
      R"({"kind":"Pod","apiVersion":"v1","spec":{"containers":[{"name":"vx-launcher-container",)"
      R"("image":"busybox"}]},"status":{"hostIP":"10.1.2.3","conditions":[{"type":"Ready",)"
      R"("status":"True"}]}})");
  pod.insert("metadata", metadata);
  core::json::Object status = pod["status"].getObject();
  status.insert("phase", facts.phase);
  // The one condition is taken out, given the time, message and reason from the facts, and put
  // into a new array that replaces the old one. Its type and status, "Ready" and "True", stay the
  // same whatever the phase is.
  core::json::Array conditions = status["conditions"].getArray();
  core::json::Object condition = conditions[0].getObject();
  condition.insert("lastTransitionTime", facts.time);
  condition.insert("message", facts.message);
  condition.insert("reason", facts.reason);
  core::json::Array newConditions;
  newConditions.push_back(condition);
  status.insert("conditions", newConditions);
  // Without an exit code there is no containerStatuses field at all, as for a pod whose containers
  // have not started.
  if (facts.exitCode) {
    core::json::Object terminated;
    terminated.insert("exitCode", *facts.exitCode);
    // The same reason is written for every exit code, so failed and successful runs differ only in
    // the code and in the phase the test chose.
    terminated.insert("reason", std::string("Completed"));
    terminated.insert("finishedAt", facts.time);
    core::json::Object state;
    state.insert("terminated", terminated);
    core::json::Object container;
    container.insert("name", std::string("vx-launcher-container"));
    container.insert("state", state);
    core::json::Array containers;
    containers.push_back(container);
    status.insert("containerStatuses", containers);
  }
  pod.insert("status", status);
  return pod;
}

// The envelope Kubernetes puts around each change on a watch stream: `type` is text such as ADDED,
// MODIFIED or DELETED, and `object` is the whole resource.
inline core::json::Object watchObject(const std::string& type, const core::json::Object& object) {
  core::json::Object watch;
  watch.insert("type", type);
  watch.insert("object", object);
  return watch;
}

// An Event about `kind` `name` (uid `uid`); no lastTimestamp when `time` is empty.
inline core::json::Object eventObject(const std::string& kind, const std::string& name,
                                      const std::string& uid, const std::string& time,
                                      const std::string& message = "Back-off pulling image",
                                      const std::string& reason = "BackOff") {
  core::json::Object event = parsedObject(R"({"kind":"Event","apiVersion":"v1",)"
                                          R"("metadata":{"name":"ev","resourceVersion":"900"}})");
  // An Event has its own name and points to its subject through involvedObject. The uid matters
  // because a deleted object's name can be used again, while its uid cannot.
  core::json::Object involved;
  involved.insert("kind", kind);
  involved.insert("name", name);
  involved.insert("uid", uid);
  event.insert("involvedObject", involved);
  event.insert("message", message);
  event.insert("reason", reason);
  // The field is left out rather than written as empty text, so the reader meets an absent
  // timestamp and not one that cannot be parsed.
  if (!time.empty())
    event.insert("lastTimestamp", time);
  return event;
}

// A NodePort Service of the job `jobName`.
inline core::json::Object serviceObject(const std::string& jobName) {
  core::json::Object service = parsedObject(
      R"({"kind":"Service","apiVersion":"v1","metadata":{"name":"service-x","namespace":"default",)"
      R"("resourceVersion":"700","labels":{}},"spec":{"type":"NodePort","clusterIP":"10.96.0.9",)"
      R"("ports":[{"name":"port0","port":8080,"targetPort":8080,"protocol":"TCP",)"
      R"("nodePort":31000}]},"status":{"loadBalancer":{}}})");
  // The labels object is replaced as a whole, so "job-name" is the only label and the only link to
  // the job. The Service's own name is fixed, so two jobs' services differ just by this label.
  core::json::Object metadata = service["metadata"].getObject();
  core::json::Object labels;
  labels.insert("job-name", jobName);
  metadata.insert("labels", labels);
  service.insert("metadata", metadata);
  return service;
}

// The real client with two faults on cue: the next `watchPods` throws, and `getJob` reports
// an error on the calling thread (as the client does once its request queue is gone).
class FaultyApi : public job_launcher::impls::kubernetes::IKubernetesApi {
 public:
  using AsyncClientPtr = job_launcher::impls::kubernetes::AsyncClientPtr;
  using KubernetesClientPtr = job_launcher::impls::kubernetes::KubernetesClientPtr;
  using CredentialManager = job_launcher::impls::kubernetes::CredentialManager;
  using KubernetesRequestQueue = job_launcher::impls::kubernetes::KubernetesRequestQueue;
  using LatencySample = job_launcher::impls::kubernetes::LatencySample;

  explicit FaultyApi(std::shared_ptr<IKubernetesApi> inner) : inner_(std::move(inner)) {}

  // The number of coming pod watches that throw. Set it to a value and do not add to it: each
  // normal open also lowers it, so after three of them it stands at -3 and adding one would arm
  // nothing.
  std::atomic<int> throwingWatchOpens{0};
  std::atomic<bool> synchronousJobErrors{false};
  // Counts lookups made through this wrapper, the failed ones included, so a test can prove that a
  // job was, or was not, asked for.
  std::atomic<int> jobLookups{0};

  StreamHandle watchPods(std::optional<std::uint32_t> timeoutSeconds,
                         std::optional<std::string> resourceVersion, bool allowBookmarks,
                         const OnWatchUpdateHandler& onUpdate,
                         const ErrorHandler& onError) override {
    // fetch_sub returns the value before the subtraction: set to 1, the first open sees 1 and
    // throws, the next sees 0 and goes through. The failure arrives as an exception from the call
    // itself, and `onError` is not called.
    if (throwingWatchOpens.fetch_sub(1) > 0)
      throw std::runtime_error("no client to spare");
    return inner_->watchPods(std::move(timeoutSeconds), std::move(resourceVersion), allowBookmarks,
                             onUpdate, onError);
  }
  void getJob(const std::string& name, const GetResourceHandler& onObject,
              const ErrorHandler& onError) override {
    ++jobLookups;
    if (synchronousJobErrors) {
      // The handler runs before `getJob` returns, on the caller's own stack. A caller that holds a
      // plain mutex which its error handler also takes would block here, and that is what this
      // fault can bring to light.
      onError(core::systemError(ECANCELED, "the request queue is gone", ERROR_LOCATION));
      // Without this return the real lookup would run as well, and the caller could get a second
      // answer to one request.
      return;
    }
    inner_->getJob(name, onObject, onError);
  }
  // From here on, calls are passed to the real client unchanged. Calls that the real client makes
  // on itself do not come through this wrapper, so they are neither failed nor counted.
  core::Error init() override { return inner_->init(); }
  boost::asio::io_context& getIoContext() override { return inner_->getIoContext(); }
  void listNodes(const GetCollectionHandler& onItems, const ErrorHandler& onError) override {
    return inner_->listNodes(onItems, onError);
  }
  void listNodesSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) override {
    return inner_->listNodesSync(onItems, onError);
  }
  void listJobs(const GetCollectionHandler& onItems, const ErrorHandler& onError) override {
    return inner_->listJobs(onItems, onError);
  }
  void listJobsSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) override {
    return inner_->listJobsSync(onItems, onError);
  }
  void createJobFromYaml(const std::string& yaml, const CreateResourceHandler& onCreated,
                         const ErrorHandler& onError) override {
    return inner_->createJobFromYaml(yaml, onCreated, onError);
  }
  void createJob(const core::json::Object& job, const CreateResourceHandler& onCreated,
                 const ErrorHandler& onError) override {
    return inner_->createJob(job, onCreated, onError);
  }
  void listServices(const GetCollectionHandler& onItems, const ErrorHandler& onError) override {
    return inner_->listServices(onItems, onError);
  }
  void listServicesSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) override {
    return inner_->listServicesSync(onItems, onError);
  }
  void getJobService(const std::string& jobName, const GetResourceHandler& onObject,
                     const ErrorHandler& onError) override {
    return inner_->getJobService(jobName, onObject, onError);
  }
  void getJobServiceSync(const std::string& jobName, const GetResourceHandler& onObject,
                         const ErrorHandler& onError) override {
    return inner_->getJobServiceSync(jobName, onObject, onError);
  }
  void createService(const core::json::Object& service, const CreateResourceHandler& onCreated,
                     const ErrorHandler& onError) override {
    return inner_->createService(service, onCreated, onError);
  }
  void createServiceFromYaml(const std::string& yaml, const CreateResourceHandler& onCreated,
                             const ErrorHandler& onError) override {
    return inner_->createServiceFromYaml(yaml, onCreated, onError);
  }
  void fullyDeleteJob(const std::string& jobName, const CompletionHandler& onDone,
                      const ErrorHandler& onError) override {
    return inner_->fullyDeleteJob(jobName, onDone, onError);
  }
  void deleteJob(const std::string& name, const DeleteHandler& onDeleted,
                 const ErrorHandler& onError) override {
    return inner_->deleteJob(name, onDeleted, onError);
  }
  void deletePod(const std::string& name, const DeleteHandler& onDeleted,
                 const ErrorHandler& onError) override {
    return inner_->deletePod(name, onDeleted, onError);
  }
  void deleteService(const std::string& name, const DeleteHandler& onDeleted,
                     const ErrorHandler& onError) override {
    return inner_->deleteService(name, onDeleted, onError);
  }
  void deleteServiceSync(const std::string& name, const DeleteHandler& onDeleted,
                         const ErrorHandler& onError) override {
    return inner_->deleteServiceSync(name, onDeleted, onError);
  }
  void listPods(const GetCollectionHandler& onItems, const ErrorHandler& onError) override {
    return inner_->listPods(onItems, onError);
  }
  void listPodsSync(const GetCollectionHandler& onItems, const ErrorHandler& onError) override {
    return inner_->listPodsSync(onItems, onError);
  }
  void listJobPods(const std::string& jobName, const GetCollectionHandler& onItems,
                   const ErrorHandler& onError) override {
    return inner_->listJobPods(jobName, onItems, onError);
  }
  void listJobPodsSync(const std::string& jobName, const GetCollectionHandler& onItems,
                       const ErrorHandler& onError) override {
    return inner_->listJobPodsSync(jobName, onItems, onError);
  }
  void listServiceAccountsSync(const GetCollectionHandler& onItems,
                               const ErrorHandler& onError) override {
    return inner_->listServiceAccountsSync(onItems, onError);
  }
  void createSecretSync(const core::json::Object& secret, const CreateResourceHandler& onCreated,
                        const ErrorHandler& onError) override {
    return inner_->createSecretSync(secret, onCreated, onError);
  }
  void patchSecretSync(const std::string& name, const core::json::Object& patch,
                       const ActionCompleteHandler& onPatched,
                       const ErrorHandler& onError) override {
    return inner_->patchSecretSync(name, patch, onPatched, onError);
  }
  void deleteSecretSync(const std::string& name, const DeleteHandler& onDeleted,
                        const ErrorHandler& onError) override {
    return inner_->deleteSecretSync(name, onDeleted, onError);
  }
  void listSecretsSync(const std::string& labelSelector, const GetCollectionHandler& onItems,
                       const ErrorHandler& onError) override {
    return inner_->listSecretsSync(labelSelector, onItems, onError);
  }
  void getVersion(const GetResourceHandler& onObject, const ErrorHandler& onError) override {
    return inner_->getVersion(onObject, onError);
  }
  void deleteJobPods(const std::string& jobName, const CompletionHandler& onDone,
                     const ErrorHandler& onError) override {
    return inner_->deleteJobPods(jobName, onDone, onError);
  }
  void deleteJobService(const std::string& jobName, const CompletionHandler& onDone,
                        const ErrorHandler& onError) override {
    return inner_->deleteJobService(jobName, onDone, onError);
  }
  void getPodMetrics(const std::string& podName, const GetResourceHandler& onObject,
                     const ErrorHandler& onError) override {
    return inner_->getPodMetrics(podName, onObject, onError);
  }
  void writeStdinToPod(const std::string& podName, const std::string& containerName,
                       const std::string& stdinText, const CompletionHandler& onDone,
                       const ErrorHandler& onError) override {
    return inner_->writeStdinToPod(podName, containerName, stdinText, onDone, onError);
  }
  void writeStdinToJob(const std::string& jobName, const std::string& stdinText,
                       const CompletionHandler& onDone, const ErrorHandler& onError) override {
    return inner_->writeStdinToJob(jobName, stdinText, onDone, onError);
  }
  void execPod(const std::string& podName, const std::string& containerName,
               const std::string& command, const CompletionHandler& onDone,
               const ErrorHandler& onError) override {
    return inner_->execPod(podName, containerName, command, onDone, onError);
  }
  int addKubernetesClient(KubernetesClientPtr client) override {
    return inner_->addKubernetesClient(client);
  }
  // Only the pod watch can be made to throw. This one and the service watch open normally, which
  // lets a test fail one of the three while the other two stay up.
  StreamHandle watchEvents(std::optional<std::uint32_t> timeoutSeconds,
                           std::optional<std::string> resourceVersion, bool allowBookmarks,
                           const OnWatchUpdateHandler& onUpdate,
                           const ErrorHandler& onError) override {
    return inner_->watchEvents(std::move(timeoutSeconds), std::move(resourceVersion),
                               allowBookmarks, onUpdate, onError);
  }
  StreamHandle watchServices(std::optional<std::uint32_t> timeoutSeconds,
                             std::optional<std::string> resourceVersion, bool allowBookmarks,
                             const OnWatchUpdateHandler& onUpdate,
                             const ErrorHandler& onError) override {
    return inner_->watchServices(std::move(timeoutSeconds), std::move(resourceVersion),
                                 allowBookmarks, onUpdate, onError);
  }
  using IKubernetesApi::watchPodLogs;
  // An override hides the base class's other overloads of the same name; the using-declaration
  // above keeps them callable on this type.
  StreamHandle watchPodLogs(const std::string& podName, const std::string& containerName,
                            std::optional<std::uint32_t> timeoutSeconds,
                            const PodLogOptions& options, const OnLogOutputHandler& onOutput,
                            const ErrorHandler& onError) override {
    return inner_->watchPodLogs(podName, containerName, std::move(timeoutSeconds), options,
                                onOutput, onError);
  }
  // Hands out a reference to the real client's own pointer, so an assignment through it changes
  // the real client and not a copy held here.
  std::shared_ptr<CredentialManager>& getCredentialManager() override {
    return inner_->getCredentialManager();
  }
  std::shared_ptr<KubernetesRequestQueue>& getRequestQueue() override {
    return inner_->getRequestQueue();
  }
  AsyncClientPtr newKubernetesClient(boost::asio::io_context& ioContext, bool streaming) override {
    return inner_->newKubernetesClient(ioContext, streaming);
  }
  AsyncClientPtr newKubernetesClient(bool streaming) override {
    return inner_->newKubernetesClient(streaming);
  }
  void removeKubernetesClient(const KubernetesClientPtr& client) override {
    return inner_->removeKubernetesClient(client);
  }
  AsyncClientPtr renewAsyncClient(const AsyncClientPtr& previous,
                                  boost::asio::io_context& ioContext) override {
    return inner_->renewAsyncClient(previous, ioContext);
  }
  LatencySample takeLatencySnapshot() override { return inner_->takeLatencySnapshot(); }
  void completeOnce(const core::Error& error, const core::TimerPtr& timer,
                    const std::shared_ptr<std::atomic<bool>>& done,
                    const ErrorHandler& onError) override {
    return inner_->completeOnce(error, timer, done, onError);
  }

 private:
  std::shared_ptr<IKubernetesApi> inner_;
};

// The fake's script and certificate directory, defined by the test source that includes this
// header (from the build tree's VX_FAKE_KUBE_API and VX_FAKE_KUBE_API_CERTS).
std::string fakeKubeApiScript();
// Neither function is inline, so each test program that uses `Tracking` must define both exactly
// once or it will not link.
std::string fakeKubeApiCertDir();

// The watcher on the real client, the fake API server behind it, and the real repository and
// notifier; nothing is opened until the test calls initialize().
struct Tracking {
  explicit Tracking(std::uint32_t watchTimeoutSeconds = 180, const std::string& instanceId = "")
      : fake(fakeKubeApiScript(), fakeKubeApiCertDir()), client(fake, "https", 5) {
    repository = std::make_shared<KubernetesJobRepository>();
    notifier = std::make_shared<JobStatusNotifier>();
    // The watcher gets the wrapper and not the real client, so the faults can be switched on at
    // any time after it has been built.
    api = std::make_shared<FaultyApi>(client.api);
    watcher = std::make_shared<KubernetesJobStatusWatcher>(
        repository, api, notifier, watchTimeoutSeconds,
        KubernetesJobStatusWatcher::Settings{instanceId, timers.factory()});
  }
  // Lets go of the watcher while the timers, the client and the fake it works with still exist. A
  // test that keeps its own copy of the pointer defeats this.
  ~Tracking() { watcher.reset(); }

  // The URIs of the requests so far whose path starts with `prefix`.
  std::vector<std::string> requestsTo(const std::string& prefix) {
    return fake.requestUris(prefix);
  }
  // The fake ends the three open watches; their reconnection timers (from `firstTimer` on) are
  // fired, and the three are open again.
  bool endAndReopenWatches(std::size_t firstTimer) {
    fake.endWatches();
    // A timer's index tells when it was made, not which watch it serves, so all three are fired.
    // With `firstTimer` 0 these are timers 0, 1 and 2, and the next round starts at 3.
    for (std::size_t i = firstTimer; i < firstTimer + 3; ++i) {
      // The first timer that does not appear in time ends the call with false, and the later ones
      // are left unfired.
      if (!timers.fire(i))
        return false;
    }
    return watchesOpen(1, 1, 1);
  }
  // The counts must match exactly, so a watch opened twice fails the wait just as a missing one
  // does.
  bool watchesOpen(int pods, int events, int services) {
    // Polls because the watches connect in the background: the fake may see a new one some time
    // after the timer has fired.
    return test_support::FakeKubeApi::waitFor([&] {
      return fake.openWatches("pods") == pods && fake.openWatches("events") == events &&
             fake.openWatches("services") == services;
    });
  }

  // Members are built in this order and destroyed in reverse. The client is constructed from the
  // fake, so the fake has to come before it.
  test_support::FakeKubeApi fake;
  kube_test::ApiOnFake client;
  // Must stay above the watcher, whose settings hold a factory that points into this object.
  Timers timers;
  std::shared_ptr<KubernetesJobRepository> repository;
  std::shared_ptr<JobStatusNotifier> notifier;
  // Kept as the concrete type so that tests can reach the fault switches and the lookup counter.
  std::shared_ptr<FaultyApi> api;
  std::shared_ptr<KubernetesJobStatusWatcher> watcher;
};

// These are prefixes for `requestsTo`. Further query parameters may follow them, so a test can
// match every watch request of one kind and then look at the rest of its URI.
inline constexpr char kPodWatchPath[] = "/api/v1/namespaces/default/pods?watch=true";
inline constexpr char kEventWatchPath[] = "/api/v1/namespaces/default/events?watch=true";
inline constexpr char kServiceWatchPath[] = "/api/v1/namespaces/default/services?watch=true";
// Ends in a slash so that a test can append a job's name; used alone it matches requests for any
// single job but not for the job list.
inline constexpr char kJobPath[] = "/apis/batch/v1/namespaces/default/jobs/";

}  // namespace job_tracking

#endif  // KUBERNETES_PLUGIN_TESTS_JOB_TRACKING_FIXTURES_HPP
