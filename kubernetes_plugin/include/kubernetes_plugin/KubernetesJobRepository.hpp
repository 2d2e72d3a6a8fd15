// The Kubernetes plugin's job repository: the SDK's table of jobs, plus what the status watcher
// needs to tie cluster objects back to jobs (which job owns each pod, the watch id of the last
// pod, event and service update applied to each job, the uids of other instances' Jobs, and
// the jobs removed or found deleted in the last 300 seconds).
// Lock order: a job's lock, then the repository lock, then the recently-deleted record's mutex.
// Per-job state lives in the job's pluginData and is touched only under that job's lock.

#ifndef KUBERNETES_PLUGIN_KUBERNETES_JOB_REPOSITORY_HPP
#define KUBERNETES_PLUGIN_KUBERNETES_JOB_REPOSITORY_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <plugin_sdk/Job.hpp>
#include <plugin_sdk/JobRepository.hpp>

namespace job_launcher::impls::kubernetes {

// Keys of Job::pluginData kept by the repository.
inline constexpr char kPodsAttribute[] = "pods";            // std::set<std::string>
inline constexpr char kEventIdAttribute[] = "eventid";      // std::uint64_t
inline constexpr char kPodIdAttribute[] = "podid";          // std::uint64_t
inline constexpr char kServiceIdAttribute[] = "serviceid";  // std::uint64_t

// Names remembered for a while; entries older than the lifetime are pruned lazily on each call.
class RecentlyDeletedJobs {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RecentlyDeletedJobs(
      std::int64_t lifetimeNanoseconds,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Records the name, or restarts its lifetime.
  void add(const std::string& name);
  // True while the name was added at most the lifetime ago (an entry exactly that old counts).
  bool contains(const std::string& name);

 private:
  void prune(std::chrono::steady_clock::time_point now);

  std::int64_t lifetime_;
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> entries_;
};

class KubernetesJobRepository : public JobRepository {
 public:
  using IdType = std::uint_least64_t;

  static constexpr std::int64_t kRecentlyDeletedLifetimeNanoseconds = 300'000'000'000;

  KubernetesJobRepository();
  // With another clock for the recently-deleted record.
  explicit KubernetesJobRepository(RecentlyDeletedJobs::Clock clock);
  ~KubernetesJobRepository() override;

  // The watch ids of the last applied update of each kind; a never-set id reads 0 and is then
  // stored as 0. A value of another type is logged at WARNING and re-synced to 0. The lock
  // must hold the job (an assertion warning otherwise).
  IdType getLastEventId(const JobLock& jobLock, const JobPtr& job);
  IdType getLastPodUpdateId(const JobLock& jobLock, const JobPtr& job);
  IdType getLastServiceUpdateId(const JobLock& jobLock, const JobPtr& job);
  void setLastEventId(const JobLock& jobLock, const JobPtr& job, IdType id);
  void setLastPodUpdateId(const JobLock& jobLock, const JobPtr& job, IdType id);
  void setLastServiceUpdateId(const JobLock& jobLock, const JobPtr& job, IdType id);

  // Records the pod under the job (and the job as the pod's owner, replacing another owner).
  void addJobPod(const JobLock& jobLock, const JobPtr& job, const std::string& podName);
  // Null when no job recorded the pod.
  JobPtr getJobForPod(const std::string& podName) const;

  bool isIgnoredObjectUid(const std::string& uid) const;
  void addIgnoredObjectUid(const std::string& uid);

  void addRecentlyDeletedJob(const std::string& jobId);
  bool isRecentlyDeletedJob(const std::string& jobId);

  // Takes the job's lock itself (the caller must not hold it): forgets the job's pods, erases
  // the job and records it as recently deleted, also when it was not in the repository.
  void removeJob(const JobPtr& job) override;

 private:
  static IdType getWatchId(const JobPtr& job, const std::string& key);
  static void setWatchId(const JobPtr& job, const std::string& key, IdType id);

  std::map<std::string, JobPtr> podJobs_;
  std::set<std::string> ignoredObjectUids_;
  RecentlyDeletedJobs recentlyDeletedJobs_;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_KUBERNETES_JOB_REPOSITORY_HPP
