// The Kubernetes plugin's Api: launcher jobs become Kubernetes Jobs (with a Service for the
// ports they expose) in one namespace, and the plugin knows its jobs from the cluster alone, so
// a restarted plugin adopts what it finds there. The Api owns the Kubernetes client, the status
// watcher and the job pruner, and holds the current user profiles, resource profiles and image
// registry.
//
// Threads: `init` (with the bootstrap and the start-up sweep) runs on the main thread before any
// request is read; requests run on the communicator's threads; status callbacks on the thread
// that publishes a status update; the client's callbacks and the Api's retry and delay timers on
// the client's I/O context. The profiles are swapped whole through atomic pointers, so readers
// never wait for a reload. Lock order: a job's lock, then `mutex_` (which guards only the job
// status subscriptions).

#ifndef KUBERNETES_PLUGIN_API_HPP
#define KUBERNETES_PLUGIN_API_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>
#include <shared_core/json/Json.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/Job.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <plugin_sdk/ResourceProfiles.hpp>

#include <kubernetes_plugin/ContainerImage.hpp>

namespace core::system {
class User;
}

namespace job_launcher::impls {
class JobPruner;
}

namespace job_launcher::impls::kubernetes {

class IKubernetesApi;
class IUserProfiles;
class ImageRegistry;
class KubernetesJobStatusWatcher;

// The resource-limit types the Kubernetes plugin knows.
inline constexpr char kCpuLimitType[] = "cpuCount";
inline constexpr char kCpuRequestType[] = "CPU Request";
inline constexpr char kMemoryLimitType[] = "memory";
inline constexpr char kMemoryRequestType[] = "Memory Request";
inline constexpr char kNvidiaGpusType[] = "NVIDIA GPUs";
inline constexpr char kAmdGpusType[] = "AMD GPUs";

// Keys of the job status subscriptions the Api keeps for jobs waiting to run, followed by the
// job id: installed when a created job has stdin or ports to expose, and by the bootstrap.
inline constexpr char kCreateSubscriptionPrefix[] = "CREATE.";
inline constexpr char kBootstrapSubscriptionPrefix[] = "BOOTSTRAP.";

// An integer uniformly distributed over [lower, upper] (lower <= upper), from one process-wide
// generator seeded once; any thread.
int randomIntInRange(int lower, int upper);

// The image a job without one gets: the default as it is when unknown images are allowed, no
// images are listed or the default is empty; the default when it is one of the images; else
// empty, with a WARNING naming the user.
std::string reconcileDefaultContainerImage(const std::string& defaultImage,
                                           const std::set<ContainerImage>& images,
                                           bool allowUnknownImages, const std::string& user);

// The message of a control operation that Kubernetes (or a pod's reading) failed: "Failed to
// <operation> the job", then what a 403 needs, the HTTP status, or the error's description.
std::string controlJobErrorMessage(int operation, const core::Error& error);

// A limit figure of the cluster information: fixed notation with six decimals in the classic
// locale, empty for 0.
std::string formatClusterLimitValue(double value);

// A shared pointer that one thread replaces while others take snapshots of it. A mutex, not
// std::atomic<std::shared_ptr>: the library's lock-bit form of that is not seen as ordered by
// the thread checker, and a copy under a lock costs the same.
template <typename T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> value = nullptr) : value_(std::move(value)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    // The old object is released outside the lock.
    std::lock_guard<std::mutex> guard(mutex_);
    value_.swap(value);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

class Api : public ApiBase {
 public:
  // The three configuration files a reload reads again, in this order.
  struct ProfileLoadInfo {
    std::string resourceProfilesPath;
    std::string userProfilesPath;
    std::string imageConfigPath;
  };
  using Profiles = std::pair<std::shared_ptr<ResourceProfiles>, std::shared_ptr<IUserProfiles>>;
  // The prune delay in whole seconds.
  using JitterFunction = std::function<int()>;
  // The current UTC time.
  using Clock = std::function<boost::posix_time::ptime()>;

  // Starts nothing and sends no request; `main` passes its options in this order.
  Api(bool sharedProcessNamespace, bool useTemplating, std::int32_t watchTimeoutSeconds,
      const boost::posix_time::time_duration& jobExpiry,
      const boost::posix_time::time_duration& pruneCheckInterval,
      std::shared_ptr<IKubernetesApi> kubernetesApi, std::shared_ptr<IUserProfiles> userProfiles,
      std::shared_ptr<ResourceProfiles> resourceProfiles,
      std::shared_ptr<IFrameworkCommunicator> communicator, ProfileLoadInfo profileLoadInfo);
  // With the base's dependencies given and no configuration files: a reload then finds none.
  Api(bool sharedProcessNamespace, bool useTemplating, std::int32_t watchTimeoutSeconds,
      const boost::posix_time::time_duration& jobExpiry,
      const boost::posix_time::time_duration& pruneCheckInterval,
      std::shared_ptr<IKubernetesApi> kubernetesApi, std::shared_ptr<IUserProfiles> userProfiles,
      std::shared_ptr<ResourceProfiles> resourceProfiles,
      std::shared_ptr<IFrameworkCommunicator> communicator,
      std::shared_ptr<ApiBase::IDependencies> dependencies);
  ~Api() override;

  // The base's init, the client's checks, the version query (not waited for), the pruner, the
  // bootstrap from the cluster's Jobs, pods and Services, the status watcher and the periodic
  // prune check. Fails with the first error of the base, the client, a listing of Jobs, pods or
  // Services, or the watcher: the plugin then does not start with a partial job list.
  core::Error init() override;

  // Reloads both profile files (nothing changes when either fails: "errorType" "Load"), then
  // the image registry file, then writes the last-known-good copies ("errorType" "Save").
  // Reloads run one at a time.
  core::Error configReloadImpl();

  // Under `mutex_`; an entry with the key is replaced, which ends the replaced subscription.
  void addJobStatusSubscription(const std::string& key,
                                std::shared_ptr<JobStatusNotifier::Subscription> subscription);
  // A missing key changes nothing.
  void removeJobStatusSubscription(const std::string& key);

  // With the job's lock held: when the job has stdin or exposed ports without a published
  // port, subscribes the actions that run once it leaves Pending (the stdin write, the Service)
  // under "CREATE." + id. Returns whether it subscribed.
  bool subscribeStartOfRunActions(const JobLock& jobLock, const JobPtr& job);

  // Sends the job's Service (rendered from service.tpl with templating, else built directly);
  // an error (with the "job-id") only when the Service cannot be built or rendered, which the
  // callers log: the job then runs without a Service. A failed creation is retried
  // every 5 seconds, or an existing Service of the job adopted, until the job has ended.
  core::Error createService(const JobPtr& job);

  // The start-up sweep of orphaned image pull secrets (see ApiStartup.cpp).
  void sweepOrphanedPullSecrets();

  // Replaces the prune delay (1 to 60 seconds at random); before init.
  void setPruneJitterForTest(JitterFunction jitter);
  // Replaces the clock the age of an ownerless pull secret is measured with.
  void setClockForTest(Clock clock);

  // What the status watcher, the pruner and the bootstrap share; for tests.
  const std::vector<std::string>& serviceAccountsForTest() const { return serviceAccounts_; }
  std::vector<std::string> jobStatusSubscriptionKeysForTest();

 protected:
  std::shared_ptr<JobStatusNotifier> createJobStatusNotifier() override;
  std::shared_ptr<JobRepository> createJobRepository() override;

  void getClusterInfo(const std::shared_ptr<plugins::ClusterInfoRequest>& request) override;
  // Checks the job against the user's images, configuration entries, resource profile, limits
  // and placement constraints, then creates its Job (rendered from job.tpl with templating,
  // else built and adjusted by the user's JSON overrides), with a pull secret of its own when
  // its image is on the registry that asks for one. A refusal is answered at once; otherwise
  // exactly one answer follows the creation.
  void submitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request, JobPtr job) override;
  // Only for a running job; otherwise the not-running error and no stream.
  std::shared_ptr<ResourceUtilizationStream> createJobResourceUtilizationStream(
      const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr job) override;
  // The log of the job's pod, for a job in any status.
  std::shared_ptr<OutputStream> createJobOutputStream(
      const std::shared_ptr<plugins::JobOutputRequest>& request, JobPtr job) override;
  // Suspend, resume, stop and kill run "kill -SIG<X> -1" in the job's first pod (kill deletes
  // the job's objects when the pod does not share its process namespace); cancel deletes
  // them. The answer follows Kubernetes' own.
  void controlJob(const std::shared_ptr<plugins::JobControlRequest>& request, JobPtr job) override;
  // The recorded facts of the job's Service, or for a NodePort Service (the default) the
  // addresses of the job's node with the published ports.
  void getJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request,
                     JobPtr job) override;
  void configReload(const std::shared_ptr<plugins::ConfigReloadRequest>& request) override;
  core::Result<plugins::MetricsResponse> getImplMetrics() override;

  std::shared_ptr<IUserProfiles> userProfiles() const { return userProfiles_.load(); }
  std::shared_ptr<ResourceProfiles> resourceProfiles() const { return resourceProfiles_.load(); }
  // Empty while registry discovery is off.
  std::shared_ptr<ImageRegistry> imageRegistry() const { return imageRegistry_.load(); }

  // The stdin write of a job rebuilt from the cluster (and of its "BOOTSTRAP." callback);
  // nothing for a job without stdin.
  void writeBootstrapStdin(const JobPtr& job);
  // Writes `stdinText` into the job's pod; a failure is retried every 5 seconds while the job
  // exists and has not ended.
  void writeStdin(const JobPtr& job, const std::string& jobId, const std::string& stdinText);

  std::shared_ptr<IKubernetesApi> kubernetesApi_;
  std::shared_ptr<KubernetesJobStatusWatcher> statusWatcher_;
  std::shared_ptr<JobPruner> jobPruner_;

 private:
  template <typename ServiceInput>
  friend struct ServiceCreation;
  friend struct StdinDelivery;

  // One submission on its way to Kubernetes: what its creation callbacks share.
  struct Submission {
    JobPtr job;
    std::uint64_t requestId = 0;
    // 32 hexadecimal digits; names the pull secret, stands for the job in log lines and
    // labels the Job, so that a creation whose answer was lost can be found.
    std::string submissionId;
    // Set before the creation starts, only read afterwards; empty without a pull secret.
    std::string pullSecret;
  };
  using LimitMap = std::map<std::string, ResourceLimit>;
  using PodAction = std::function<void(const std::string& podName, const std::string& containerName,
                                       bool sharesProcesses)>;

  // One ErrorResponse for the request.
  void refuse(std::uint64_t requestId, int code, const std::string& message);

  // The resource profile of a job that is not a system job: refuses an unknown or ungranted
  // one, applies a named one's limits and placement constraints (returned in
  // `profileConstraints`), then checks the limits. False after a refusal.
  bool resolveResourceProfile(std::uint64_t requestId, const core::system::User& user,
                              const IUserProfiles& profiles, const ResourceProfiles& resources,
                              const JobPtr& job, std::set<PlacementConstraint>* profileConstraints);
  // Adds the user's default limits and requests, then checks every limit against its maximum
  // and every request against its limit. False after a refusal.
  bool checkResourceLimits(std::uint64_t requestId, const core::system::User& user,
                           const IUserProfiles& profiles, const JobPtr& job);
  static void applyDefaultLimit(LimitMap& limits, const std::string& type, const JobPtr& job,
                                double defaultValue);
  static void applyDefaultRequest(LimitMap& limits, const std::string& requestType,
                                  const std::string& limitType, const JobPtr& job,
                                  double defaultRequest, double ratio);
  bool checkMaximumLimit(std::uint64_t requestId, const LimitMap& limits, const std::string& type,
                         const std::string& name, bool allowZero, double maximum);
  bool checkRequestWithinLimit(std::uint64_t requestId, const LimitMap& limits,
                               const std::string& requestType, const std::string& limitType);
  // The placement constraints the user may ask for, or those of the job's resource profile.
  bool checkPlacementConstraints(std::uint64_t requestId, const core::system::User& user,
                                 const IUserProfiles& profiles, const JobPtr& job,
                                 const std::set<PlacementConstraint>& profileConstraints);

  // Whether the registry provisions pull secrets and the image lives on it.
  static bool imageNeedsPullSecret(const ImageRegistry& registry, const std::string& image);
  // The name of a Secret made for the image's registry, or empty (none needed, or it could not
  // be made: a WARNING). Blocks for the creation.
  std::string createPullSecretForImage(const std::string& image, const std::string& submissionId);
  // The same, and the Secret named in the Job object's pod template; a Secret that cannot be
  // named there is deleted again.
  std::string maybeProvisionPullSecret(const std::string& image, const std::string& submissionId,
                                       core::json::Object* jobObject);
  // Best effort; a failure is left to the start-up sweep.
  void deletePullSecret(const std::string& name);

  // The creation's answer: the job named, Pending, tracked and answered.
  void onJobCreated(const std::shared_ptr<Submission>& submission,
                    const core::json::Object& created, bool listed);
  void onSubmitJobError(const std::shared_ptr<Submission>& submission, const core::Error& error);
  // The pull secret kept (timed out) or deleted, and the failure answered.
  void failSubmission(const std::shared_ptr<Submission>& submission, const core::Error& error);
  // The Job labelled with the submission's id, when one listing of the Jobs finds it.
  void findSubmittedJob(const std::shared_ptr<Submission>& submission,
                        std::function<void(const std::optional<core::json::Object>&)> done);
  // The job the status watcher added from the cluster before the creation's answer arrived
  // takes the submitted job's place.
  void answerWithTrackedJob(const std::shared_ptr<Submission>& submission, const JobPtr& tracked,
                            const std::string& uid);
  // The stdin write and the Service of a job that runs already; with the job's lock held.
  void startRunActions(const JobPtr& job, const std::vector<ExposedPort>& servicePorts);

  // Lists the job's pods and runs the action for the first one; code 8 without pods.
  void runInJobPod(std::uint64_t requestId, const std::string& jobId, const PodAction& action,
                   const std::function<void(const core::Error&)>& onError);
  void onControlJobCommandComplete(std::uint64_t requestId);
  void onControlJobError(std::uint64_t requestId, int operation, const core::Error& error);

  void construct(std::shared_ptr<IUserProfiles> userProfiles,
                 std::shared_ptr<ResourceProfiles> resourceProfiles);

  // Loads the image registry file at start-up; a file that cannot be loaded leaves discovery
  // off (a WARNING), one that configures no registry too.
  void loadImageRegistry();
  // Replaces the registry from its file on a reload; a failure keeps the one in force and is
  // the result.
  core::Error reloadImageRegistry();
  // Adds the user's registry images to `images` (an image listed already keeps its entry) and
  // logs each registry warning, naming `operation`.
  void addRegistryImages(const core::system::User& user, const std::string& operation,
                         std::set<ContainerImage>* images) const;

  // Rebuilds the job repository from the cluster; blocking calls only.
  core::Error bootstrap();
  // The follow-up of the rebuilt jobs: stdin and Services of running ones, callbacks for
  // pending ones. `servicedJobs`: the jobs whose Service the cluster already holds.
  void followUpBootstrappedJobs(const std::set<std::string>& servicedJobs);
  // Judges the listed pull secrets against the Jobs of the namespace (ApiStartup.cpp).
  void onPullSecretsListed(const core::json::Array& secrets, std::set<std::string>& liveJobs,
                           std::set<std::string>& referencedSecrets);

  void onCreatedJobStatusChanged(const JobPtr& job, const std::vector<ExposedPort>& ports,
                                 const std::string& key);
  void onBootstrapJobStatusChanged(const JobPtr& job, bool hasStdin, bool needsService,
                                   const std::string& key);

  // The pruner's removal function: deletes the job's Service, Job and pods after a delay of
  // its own. Nothing happens once the Api is gone.
  static void pruneJob(const std::weak_ptr<ApiBase>& weakApi, const JobPtr& job,
                       const boost::function<void()>& onSuccess,
                       const boost::function<void(const core::Error&)>& onError);

  bool sharedProcessNamespace_ = false;
  bool useTemplating_ = false;
  std::int32_t watchTimeoutSeconds_ = 0;
  boost::posix_time::time_duration jobExpiry_;
  boost::posix_time::time_duration pruneCheckInterval_;
  SharedSlot<IUserProfiles> userProfiles_;
  SharedSlot<ResourceProfiles> resourceProfiles_;
  SharedSlot<ImageRegistry> imageRegistry_;
  std::vector<std::string> serviceAccounts_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<JobStatusNotifier::Subscription>> jobStatusSubscriptions_;
  ProfileLoadInfo profileLoadInfo_;
  JitterFunction pruneJitter_;
  Clock clock_;
  // One reload at a time: SIGHUP and a reload request could otherwise interleave their swaps.
  std::mutex reloadMutex_;
};

// Reads the resource profiles (with the Kubernetes GPU types and request keys) and the user
// profiles; both are tried, and a failure of either is one EINVAL error listing each failed
// file's description, with "errorType" "Load".
core::Result<Api::Profiles> loadAndValidateProfiles(const Api::ProfileLoadInfo& info);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_API_HPP
