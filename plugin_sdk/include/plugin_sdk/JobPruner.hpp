// Forgets jobs that are over: a job in a final status whose last update lies more than the
// expiry in the past goes to the plugin's prune function and then leaves the repository.
// Timers and queued prunes run on the given I/O context.

#ifndef PLUGIN_SDK_JOB_PRUNER_HPP
#define PLUGIN_SDK_JOB_PRUNER_HPP

#include <plugin_sdk/Job.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace job_launcher::impls {

class JobRepository;

class JobPruner : public std::enable_shared_from_this<JobPruner> {
 public:
  using PruneJobFunction = boost::function<void(const JobPtr&, const boost::function<void()>&,
                                                const boost::function<void(const core::Error&)>&)>;
  // The current UTC time; the real clock unless a test gives its own.
  using Clock = std::function<boost::posix_time::ptime()>;

  JobPruner(boost::asio::io_context& ioContext, std::shared_ptr<JobRepository> repository,
            boost::posix_time::time_duration expiry, boost::posix_time::time_duration checkInterval,
            PruneJobFunction pruneJob, Clock clock = Clock());
  ~JobPruner();

  // Sweeps every check interval, counted from the end of the previous sweep.
  void startPruneTimer();
  // One sweep: the jobs due are handed over one after the other, outside every lock.
  void pruneExpiredJobs();
  // Final status and more than the expiry since the last update, in whole seconds.
  bool shouldPruneJob(const JobLock& jobLock, const JobPtr& job);
  // Prunes the job when its own expiry passes; when that has passed already, the prune is
  // queued on the I/O context, never run inline.
  void scheduleJobPruning(const JobLock& jobLock, const JobPtr& job);
  // Hands the job to the prune function at once.
  void pruneJob(const JobPtr& job);

 private:
  struct Impl;
  void onPruneTimer();
  void onJobPruneTimer(const JobPtr& job);

  std::unique_ptr<Impl> impl_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_JOB_PRUNER_HPP
