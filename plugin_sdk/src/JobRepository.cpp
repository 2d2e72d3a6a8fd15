#include <plugin_sdk/JobRepository.hpp>

#include <boost/thread/locks.hpp>

#include <mutex>
#include <shared_mutex>

namespace job_launcher::impls {

bool JobRepository::addJob(const JobPtr& job) {
  std::unique_lock<boost::shared_mutex> guard(lock_);
  const bool added = jobs_.emplace(job->id, job).second;
  if (added)
    JobMutex::noteChange();
  return added;
}

JobPtr JobRepository::getJob(const std::string& jobId, const std::string& user) const {
  std::shared_lock<boost::shared_mutex> guard(lock_);
  auto it = jobs_.find(jobId);
  if (it == jobs_.end() || !it->second->matchesUser(user))
    return JobPtr();
  return it->second;
}

std::vector<JobPtr> JobRepository::getJobs(const std::string& user) const {
  std::shared_lock<boost::shared_mutex> guard(lock_);
  std::vector<JobPtr> visible;
  // Room for every job: one allocation, never a regrowth copying the pointers.
  visible.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) {
    if (job->matchesUser(user))
      visible.push_back(job);
  }
  return visible;
}

std::size_t JobRepository::getJobCount() const {
  std::shared_lock<boost::shared_mutex> guard(lock_);
  return jobs_.size();
}

void JobRepository::removeJob(const JobPtr& job) {
  std::unique_lock<boost::shared_mutex> guard(lock_);
  eraseJob(job->id);
}

void JobRepository::eraseJob(const std::string& jobId) {
  jobs_.erase(jobId);
  JobMutex::noteChange();
}

}  // namespace job_launcher::impls
