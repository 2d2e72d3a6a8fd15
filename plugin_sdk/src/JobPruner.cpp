#include <plugin_sdk/JobPruner.hpp>

#include <plugin_sdk/JobRepository.hpp>

#include <shared_core/Assert.hpp>
#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <exception>
#include <string>
#include <vector>

namespace job_launcher::impls {
namespace {

using boost::posix_time::ptime;

void checkLock(const JobLock& jobLock) {
  if (!jobLock.owns_lock())
    core::assertionFailed("jobLock.owns_lock()", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
}

void logPruneFailure(const std::string& jobId, const core::Error& error) {
  core::log::logErrorMessage("Could not prune job: " + jobId, ERROR_LOCATION);
  core::log::logError(error, ERROR_LOCATION);
}

}  // namespace

struct JobPruner::Impl {
  boost::asio::io_context& ioContext;
  std::shared_ptr<JobRepository> repository;
  PruneJobFunction pruneJob;
  boost::posix_time::time_duration expiry;
  boost::posix_time::time_duration checkInterval;
  Clock clock;
  std::shared_ptr<boost::asio::deadline_timer> sweepTimer;
};

JobPruner::JobPruner(boost::asio::io_context& ioContext, std::shared_ptr<JobRepository> repository,
                     boost::posix_time::time_duration expiry,
                     boost::posix_time::time_duration checkInterval, PruneJobFunction pruneJob,
                     Clock clock)
    : impl_(new Impl{ioContext, std::move(repository), std::move(pruneJob), expiry, checkInterval,
                     clock ? std::move(clock) : Clock([] {
                       return boost::posix_time::microsec_clock::universal_time();
                     }),
                     nullptr}) {}

JobPruner::~JobPruner() = default;

void JobPruner::startPruneTimer() {
  auto timer = std::make_shared<boost::asio::deadline_timer>(impl_->ioContext);
  timer->expires_from_now(impl_->checkInterval);
  impl_->sweepTimer = timer;
  std::weak_ptr<JobPruner> weak = shared_from_this();
  timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted)
      return;
    if (std::shared_ptr<JobPruner> self = weak.lock())
      self->onPruneTimer();
  });
}

void JobPruner::onPruneTimer() {
  pruneExpiredJobs();
  startPruneTimer();
}

void JobPruner::pruneExpiredJobs() {
  std::vector<JobPtr> due;
  for (const JobPtr& job : impl_->repository->getJobs("*")) {
    JobLock lock = job->acquireLock();
    if (shouldPruneJob(lock, job))
      due.push_back(job);
  }
  core::log::logInfoMessage("Pruning " + std::to_string(due.size()) + " jobs", ERROR_LOCATION);
  for (const JobPtr& job : due) {
    // One job's failing hand-over must not stop the sweep, nor the sweeps that follow.
    try {
      pruneJob(job);
    } catch (...) {
      logPruneFailure(job->id, core::unknownError(core::currentExceptionMessage(), ERROR_LOCATION));
    }
  }
}

bool JobPruner::shouldPruneJob(const JobLock& jobLock, const JobPtr& job) {
  checkLock(jobLock);
  if (!isFinalJobStatus(job->status) || job->lastUpdateTime.is_special())
    return false;
  const ptime now = impl_->clock();
  const ptime wholeSecond(now.date(),
                          boost::posix_time::seconds(now.time_of_day().total_seconds()));
  return wholeSecond - job->lastUpdateTime > impl_->expiry;
}

void JobPruner::scheduleJobPruning(const JobLock& jobLock, const JobPtr& job) {
  checkLock(jobLock);
  const ptime now = impl_->clock();
  const ptime pruneTime = job->lastUpdateTime + impl_->expiry;
  // A job without an update time has no prune time; a sweep never prunes it either.
  if (pruneTime.is_special())
    return;
  std::shared_ptr<JobPruner> self = shared_from_this();
  if (pruneTime > now) {
    auto timer = std::make_shared<boost::asio::deadline_timer>(impl_->ioContext);
    timer->expires_from_now(pruneTime - now);
    std::weak_ptr<JobPruner> weakSelf = self;
    std::weak_ptr<Job> weakJob = job;
    timer->async_wait([timer, weakSelf, weakJob](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted)
        return;
      std::shared_ptr<JobPruner> pruner = weakSelf.lock();
      JobPtr target = weakJob.lock();
      if (pruner && target)
        pruner->onJobPruneTimer(target);
    });
    return;
  }
  boost::asio::post(impl_->ioContext, [self, job] { self->pruneJob(job); });
}

void JobPruner::onJobPruneTimer(const JobPtr& job) {
  bool due = false;
  {
    JobLock lock = job->acquireLock();
    due = shouldPruneJob(lock, job);
  }
  if (due) {
    pruneJob(job);
    return;
  }
  JobLock lock = job->acquireLock();
  scheduleJobPruning(lock, job);
}

void JobPruner::pruneJob(const JobPtr& job) {
  std::shared_ptr<JobPruner> self = shared_from_this();
  boost::function<void()> onSuccess = [self, job] {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"jobId", job->id}};
      return std::string("Pruned job");
    });
    self->impl_->repository->removeJob(job);
  };
  boost::function<void(const core::Error&)> onError = [job](const core::Error& error) {
    logPruneFailure(job->id, error);
  };
  impl_->pruneJob(job, onSuccess, onError);
}

}  // namespace job_launcher::impls
