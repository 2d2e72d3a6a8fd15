/*
 * Records which job each pod belongs to, how far each job's updates have been handled, which
 * object uids to ignore and which jobs were deleted a short while ago. Watch ids and pod names sit
 * in the job's own pluginData under that job's lock, while the pod index and the ignored uids are
 * shared between jobs under lock_. Code that needs both takes the job's lock first. Removing a job
 * clears its pods from the index and leaves a tombstone that expires by the clock.
 */
#include <kubernetes_plugin/KubernetesJobRepository.hpp>

#include <utility>

#include <boost/any.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_lock_guard.hpp>

#include <shared_core/Assert.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace job_launcher::impls::kubernetes {

// Reports a lock that does not hold its job and goes on: the caller's state is the problem,
// not the data.
#define CHECK_JOB_LOCK(jobLock)                                                                   \
  do {                                                                                            \
    if (!(jobLock).owns_lock())                                                                   \
      ::core::assertionFailed("jobLock.owns_lock()", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__); \
  } while (false)

RecentlyDeletedJobs::RecentlyDeletedJobs(std::int64_t lifetimeNanoseconds, Clock clock)
    : lifetime_(lifetimeNanoseconds), clock_(std::move(clock)) {}

// The caller must hold mutex_. An entry goes once its age exceeds the lifetime: with a lifetime of
// 100 ns, an age of 100 stays and 101 is erased. Entries expire only when add or contains runs, so
// no timer is needed.
void RecentlyDeletedJobs::prune(std::chrono::steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second);
    if (age.count() > lifetime_)
      it = entries_.erase(it);
    else
      ++it;
  }
}

void RecentlyDeletedJobs::add(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto now = clock_();
  prune(now);
  // Adding a name again restarts its lifetime.
  entries_[name] = now;
}

bool RecentlyDeletedJobs::contains(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  prune(clock_());
  return entries_.count(name) != 0;
}

KubernetesJobRepository::KubernetesJobRepository()
    : recentlyDeletedJobs_(kRecentlyDeletedLifetimeNanoseconds) {}

KubernetesJobRepository::KubernetesJobRepository(RecentlyDeletedJobs::Clock clock)
    : recentlyDeletedJobs_(kRecentlyDeletedLifetimeNanoseconds, std::move(clock)) {}

KubernetesJobRepository::~KubernetesJobRepository() = default;

// A first read also stores 0, so the caller needs the job's lock even to read.
KubernetesJobRepository::IdType KubernetesJobRepository::getWatchId(const JobPtr& job,
                                                                    const std::string& key) {
  auto found = job->pluginData.find(key);
  if (found == job->pluginData.end()) {
    job->pluginData.emplace(key, IdType{0});
    return 0;
  }
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, which leads to
  // the reset below.
  if (const IdType* id = boost::any_cast<IdType>(&found->second))
    return *id;
  core::log::logWarningMessage(
      "Watch id '" + key + "' for job " + job->id + " had an unexpected type; re-syncing to 0",
      ERROR_LOCATION);
  found->second = IdType{0};
  return 0;
}

void KubernetesJobRepository::setWatchId(const JobPtr& job, const std::string& key, IdType id) {
  job->pluginData[key] = id;
}

KubernetesJobRepository::IdType KubernetesJobRepository::getLastEventId(const JobLock& jobLock,
                                                                        const JobPtr& job) {
  // The check sees that jobLock is held, not which job it belongs to. The caller must pass this
  // job's lock and keep it until the matching set, or two updates could both pass the same
  // comparison.
  CHECK_JOB_LOCK(jobLock);
  return getWatchId(job, kEventIdAttribute);
}

KubernetesJobRepository::IdType KubernetesJobRepository::getLastPodUpdateId(const JobLock& jobLock,
                                                                            const JobPtr& job) {
  CHECK_JOB_LOCK(jobLock);
  return getWatchId(job, kPodIdAttribute);
}

KubernetesJobRepository::IdType KubernetesJobRepository::getLastServiceUpdateId(
    const JobLock& jobLock, const JobPtr& job) {
  CHECK_JOB_LOCK(jobLock);
  return getWatchId(job, kServiceIdAttribute);
}

void KubernetesJobRepository::setLastEventId(const JobLock& jobLock, const JobPtr& job, IdType id) {
  CHECK_JOB_LOCK(jobLock);
  setWatchId(job, kEventIdAttribute, id);
}

void KubernetesJobRepository::setLastPodUpdateId(const JobLock& jobLock, const JobPtr& job,
                                                 IdType id) {
  CHECK_JOB_LOCK(jobLock);
  setWatchId(job, kPodIdAttribute, id);
}

void KubernetesJobRepository::setLastServiceUpdateId(const JobLock& jobLock, const JobPtr& job,
                                                     IdType id) {
  CHECK_JOB_LOCK(jobLock);
  setWatchId(job, kServiceIdAttribute, id);
}

void KubernetesJobRepository::addJobPod(const JobLock& jobLock, const JobPtr& job,
                                        const std::string& podName) {
  CHECK_JOB_LOCK(jobLock);
  // Every update of a pod names it again: a pod already recorded for this job changes nothing,
  // and finding that needs no exclusive lock.
  bool recorded = false;
  {
    boost::shared_lock<boost::shared_mutex> guard(lock_);
    auto known = podJobs_.find(podName);
    recorded = known != podJobs_.end() && known->second == job;
  }
  if (!recorded) {
    boost::unique_lock<boost::shared_mutex> guard(lock_);
    // A pod name known under another job moves to this one. Nothing found under the shared lock is
    // reused here, so a change between the two locks does not matter.
    podJobs_[podName] = job;
  }
  // removeJob walks this set to clear podJobs_, so the two must be filled together.
  auto found = job->pluginData.find(kPodsAttribute);
  if (found == job->pluginData.end())
    job->pluginData.emplace(kPodsAttribute, std::set<std::string>{podName});
  else
    boost::any_cast<std::set<std::string>&>(found->second).insert(podName);
}

JobPtr KubernetesJobRepository::getJobForPod(const std::string& podName) const {
  boost::shared_lock<boost::shared_mutex> guard(lock_);
  auto found = podJobs_.find(podName);
  // Null means that no job has claimed the pod, as when an event arrives before the pod's own
  // update.
  return found == podJobs_.end() ? JobPtr() : found->second;
}

bool KubernetesJobRepository::isIgnoredObjectUid(const std::string& uid) const {
  boost::shared_lock<boost::shared_mutex> guard(lock_);
  return ignoredObjectUids_.count(uid) != 0;
}

void KubernetesJobRepository::addIgnoredObjectUid(const std::string& uid) {
  boost::unique_lock<boost::shared_mutex> guard(lock_);
  ignoredObjectUids_.insert(uid);
}

void KubernetesJobRepository::addRecentlyDeletedJob(const std::string& jobId) {
  recentlyDeletedJobs_.add(jobId);
}

bool KubernetesJobRepository::isRecentlyDeletedJob(const std::string& jobId) {
  return recentlyDeletedJobs_.contains(jobId);
}

void KubernetesJobRepository::removeJob(const JobPtr& job) {
  // The job's lock comes before lock_, as in addJobPod, whose caller already holds the job's lock;
  // the reverse order could deadlock.
  JobLock jobLock = job->acquireLock();
  boost::unique_lock<boost::shared_mutex> guard(lock_);
  auto pods = job->pluginData.find(kPodsAttribute);
  if (pods != job->pluginData.end()) {
    for (const std::string& pod : boost::any_cast<const std::set<std::string>&>(pods->second))
      podJobs_.erase(pod);
  }
  eraseJob(job->id);
  // The tombstone lets the watcher turn down late updates that still name this job.
  recentlyDeletedJobs_.add(job->id);
}

#undef CHECK_JOB_LOCK

}  // namespace job_launcher::impls::kubernetes
