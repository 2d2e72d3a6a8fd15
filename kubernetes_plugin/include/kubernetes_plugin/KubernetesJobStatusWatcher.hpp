// Keeps the plugin's jobs in step with the cluster: three long-lived watches (pods, events,
// services) whose objects become job status, host, exit code, status message and service
// facts. Each watch resumes from the last resource version it accepted and is reopened after
// a delay that doubles from 100 ms to 5 s. Every object takes one id from a counter shared by
// the three watches; a job keeps the id of the last update of each kind it applied, so an
// older update that arrives late is discarded.
// Lock order: inflightRequestsMutex_, then a job's lock, then the repository's locks;
// watchMutex_ is held only around a resume point or a watch handle, never with another lock.
// Create through std::make_shared, then call initialize() once; callbacks drive it afterwards
// and hold it only weakly.

#ifndef KUBERNETES_PLUGIN_KUBERNETES_JOB_STATUS_WATCHER_HPP
#define KUBERNETES_PLUGIN_KUBERNETES_JOB_STATUS_WATCHER_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <core/ITimer.hpp>

#include <kubernetes_client/IKubernetesApi.hpp>
#include <kubernetes_plugin/KubernetesJobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>

namespace boost::asio {
class io_context;
}

namespace job_launcher::impls::kubernetes {

enum class WatchType { Pod = 0, Event = 1, Service = 2 };

class KubernetesJobStatusWatcher : public std::enable_shared_from_this<KubernetesJobStatusWatcher> {
 public:
  using IdType = KubernetesJobRepository::IdType;
  using TimerFactory = std::function<core::TimerPtr(boost::asio::io_context&)>;

  // What the plugin's options and the process otherwise provide.
  struct Settings {
    // The "instance-id" option: objects labelled with another instance are not ours.
    std::string instanceId;
    // Reconnection timers on the client's I/O context; empty: real deadline timers.
    TimerFactory timerFactory;
  };

  // The instance id comes from the plugin's options. `watchTimeoutSeconds` 0: no timeout.
  KubernetesJobStatusWatcher(std::shared_ptr<KubernetesJobRepository> jobRepository,
                             std::shared_ptr<IKubernetesApi> kubernetesApi,
                             std::shared_ptr<JobStatusNotifier> jobStatusNotifier,
                             std::uint32_t watchTimeoutSeconds);
  KubernetesJobStatusWatcher(std::shared_ptr<KubernetesJobRepository> jobRepository,
                             std::shared_ptr<IKubernetesApi> kubernetesApi,
                             std::shared_ptr<JobStatusNotifier> jobStatusNotifier,
                             std::uint32_t watchTimeoutSeconds, Settings settings);
  ~KubernetesJobStatusWatcher();
  KubernetesJobStatusWatcher(const KubernetesJobStatusWatcher&) = delete;
  KubernetesJobStatusWatcher& operator=(const KubernetesJobStatusWatcher&) = delete;

  // Opens the three watches without waiting for them; always succeeds, also while the API
  // server is unreachable (the watches then keep reconnecting).
  core::Error initialize();

  // "Pod", "Event", "Service"; "Unknown" for any other value.
  static std::string watchTypeToString(WatchType type);
  // The wait before reopening a watch that failed `retryCount` times in a row.
  static std::chrono::milliseconds reconnectionDelay(std::uint64_t retryCount);

  // The one path through which a job's status, message, code and time change. Called with
  // the job's lock held; returns with it held (it is let go while subscribers run). An update
  // older than the job's last one is applied only when its status lies ahead of the job's
  // (keeping the job's time, and its message and code unless the status is final); an event
  // never rewrites the message and code of a finished job.
  void updateJobStatus(JobLock& jobLock, const JobPtr& job, const std::string& status,
                       const boost::posix_time::ptime& updateTime, const std::string& statusMessage,
                       const std::string& statusCode, bool fromEvent);

  // The job when the repository holds it (no handler is called). Otherwise null, and later
  // exactly one handler runs with the one answer of a Kubernetes request shared by every
  // caller for that name, the first caller first; never for a name deleted in the last 300
  // seconds, and never once the watcher is gone. Never call with a job lock held.
  JobPtr getJob(const std::string& jobName, const IKubernetesApi::GetResourceHandler& onSuccess,
                const IKubernetesApi::ErrorHandler& onError);

  // The handlers of the three watches: one watch object and the id it took on arrival.
  void onPodUpdate(const core::json::Object& watchObject, IdType watchId);
  void onEvent(const core::json::Object& watchObject, IdType watchId);
  void onServiceUpdate(const core::json::Object& watchObject, IdType watchId);

 private:
  struct JobRequestWaiter {
    IKubernetesApi::GetResourceHandler onSuccess;
    IKubernetesApi::ErrorHandler onError;
  };
  struct GetJobResult {
    IKubernetesApi::GetResourceHandler handler;
    core::json::Object object;
  };
  struct ErrorResult {
    IKubernetesApi::ErrorHandler handler;
    core::Error error;
  };

  // One watch: its counters and flags (atomics) and, under watchMutex_, its resume point, its
  // open stream and the number of that stream.
  struct WatchState {
    std::atomic<std::uint64_t> retryCount{0};
    std::atomic<bool> goneReceived{false};
    std::atomic<bool> suppressionWindow{true};
    std::string resourceVersion;
    IKubernetesApi::StreamHandle handle;
    std::uint64_t generation = 0;
  };

  WatchState* watchState(WatchType type);
  IdType nextWatchId();

  void initPodWatch();
  void initEventWatch();
  void initServiceWatch();
  void initWatch(WatchType type);
  void restartWatch(WatchType type);

  void setResourceVersion(const core::json::Object& metadata, WatchState& watch);
  void setResourceVersion(const std::string& version, WatchState& watch);
  void clearResourceVersion(WatchState& watch);

  // The envelope steps, given the watch object's "type" and "object" as read once (with the
  // error of that read, if any): true when the object ends there.
  bool handleBookmark(const core::json::Object& object, const std::string& changeType,
                      const core::Error& envelopeError, WatchType type);
  bool handleWatchError(const core::json::Object& watchObject, const core::json::Object& object,
                        const std::string& changeType, const core::Error& envelopeError,
                        WatchType type);
  // The opening steps every handler shares; `*opened` is false when the object ends there.
  // Fills the object's type and returns its Kubernetes object, a handle into `watchObject`
  // (nothing is copied; take it by value and do not move it).
  core::json::Object openWatchObject(const core::json::Object& watchObject, IdType watchId,
                                     WatchType type, const char* receivedMessage, const char* kind,
                                     const char* nonKindMessage, std::string* changeType,
                                     bool* opened);
  // The resume-point step: ADDED objects move nothing while the window is open.
  void takeResumePoint(const std::string& changeType, const core::json::Object& metadata,
                       WatchType type);

  void onError(const core::Error& error, WatchType type, bool clearResumePoint, bool logAsError);
  void scheduleReconnection(WatchType type);
  static void onErrorCallback(const std::weak_ptr<KubernetesJobStatusWatcher>& weakThis,
                              const core::Error& error, WatchType type, std::uint64_t generation);
  static void onRetryTimerCallback(const std::weak_ptr<KubernetesJobStatusWatcher>& weakThis,
                                   const core::TimerPtr& timer,
                                   const boost::system::error_code& errorCode, WatchType type);

  void onGetJobResult(const std::string& jobName, std::optional<GetJobResult> result,
                      std::optional<ErrorResult> error);

  // The "job-name" label of a pod or Service of this launcher instance; nullopt for any other
  // object (a mistyped instance label is logged).
  std::optional<std::string> ownJobName(const core::json::Object& labels);
  // The lookup's completion for an object naming an unknown job: adds the fetched job and
  // runs `handler` again with the object and the id it took on arrival.
  IKubernetesApi::GetResourceHandler rerunWhenFetched(
      void (KubernetesJobStatusWatcher::*handler)(const core::json::Object&, IdType),
      const core::json::Object& watchObject, IdType watchId);

  void deletePod(JobLock& jobLock, const JobPtr& job, const core::json::Object& metadata);

  std::shared_ptr<KubernetesJobRepository> jobRepository_;
  std::shared_ptr<IKubernetesApi> kubernetesApi_;
  std::shared_ptr<JobStatusNotifier> jobStatusNotifier_;
  std::uint32_t watchTimeoutSeconds_;
  std::string instanceId_;
  TimerFactory timerFactory_;

  std::atomic<IdType> watchIdCounter_{0};
  WatchState podWatch_;
  WatchState eventWatch_;
  WatchState serviceWatch_;

  std::mutex watchMutex_;
  std::mutex inflightRequestsMutex_;
  std::unordered_map<std::string, std::vector<JobRequestWaiter>> inflightJobRequests_;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_KUBERNETES_JOB_STATUS_WATCHER_HPP
