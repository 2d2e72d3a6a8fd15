// A plugin's in-memory table of its jobs, keyed by id. Readers share the lock, writers hold
// it alone; no callback runs under it, so callers may hold locks of their own while calling.
// It never changes, saves or locks the jobs themselves. Every change of the table is counted
// (JobMutex::changeCount) once it is made.

#ifndef PLUGIN_SDK_JOB_REPOSITORY_HPP
#define PLUGIN_SDK_JOB_REPOSITORY_HPP

#include <plugin_sdk/Job.hpp>

#include <boost/thread/shared_mutex.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace job_launcher::impls {

class JobRepository {
 public:
  JobRepository() = default;
  virtual ~JobRepository() = default;
  JobRepository(const JobRepository&) = delete;
  JobRepository& operator=(const JobRepository&) = delete;

  // False when a job with that id is already stored; the stored one stays.
  bool addJob(const JobPtr& job);
  // Null when there is no such job or `user` may not see it ("*" sees every job).
  JobPtr getJob(const std::string& jobId, const std::string& user) const;
  // Every job `user` may see, in ascending id order.
  std::vector<JobPtr> getJobs(const std::string& user) const;
  // Every user's jobs.
  std::size_t getJobCount() const;
  // Erases the entry under the job's id, whichever record is stored there.
  virtual void removeJob(const JobPtr& job);

 protected:
  // With lock_ held alone: erases the entry under `jobId` and counts the change.
  void eraseJob(const std::string& jobId);

  mutable boost::shared_mutex lock_;
  std::map<std::string, JobPtr> jobs_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_JOB_REPOSITORY_HPP
