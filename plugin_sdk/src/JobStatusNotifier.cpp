#include <plugin_sdk/JobStatusNotifier.hpp>

#include <shared_core/Assert.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>

#include <boost/signals2/signal.hpp>

#include <mutex>

namespace job_launcher::impls {

struct JobStatusNotifier::StatusSignal {
  boost::signals2::signal<void(JobPtr)> signal;
};

JobStatusNotifier::Subscription::Subscription(std::weak_ptr<JobStatusNotifier> notifier,
                                              std::string jobId,
                                              boost::signals2::connection connection)
    : notifier_(std::move(notifier)),
      jobId_(std::move(jobId)),
      connection_(std::move(connection)) {}

JobStatusNotifier::Subscription::~Subscription() {
  std::shared_ptr<JobStatusNotifier> notifier = notifier_.lock();
  if (!notifier)
    return;
  if (connection_.connected())
    connection_.disconnect();
  if (jobId_.empty())
    return;
  std::lock_guard<boost::mutex> guard(notifier->mutex_);
  auto it = notifier->jobSignals_.find(jobId_);
  if (it != notifier->jobSignals_.end() && it->second->signal.empty())
    notifier->jobSignals_.erase(it);
}

JobStatusNotifier::JobStatusNotifier(JobUpdatedFunction onJobUpdated)
    : onJobUpdated_(std::move(onJobUpdated)), allJobsSignal_(std::make_shared<StatusSignal>()) {}

JobStatusNotifier::~JobStatusNotifier() = default;

std::shared_ptr<JobStatusNotifier::Subscription> JobStatusNotifier::subscribe(
    const std::string& jobId, const SubscriberFunction& callback) {
  std::weak_ptr<JobStatusNotifier> self = shared_from_this();
  std::lock_guard<boost::mutex> guard(mutex_);
  std::shared_ptr<StatusSignal>& signal = jobSignals_[jobId];
  if (!signal)
    signal = std::make_shared<StatusSignal>();
  boost::signals2::connection connection = signal->signal.connect(callback);
  return std::make_shared<Subscription>(self, jobId, connection);
}

std::shared_ptr<JobStatusNotifier::Subscription> JobStatusNotifier::subscribeAll(
    const SubscriberFunction& callback) {
  // A notifier that nobody owns through a shared pointer cannot hand out subscriptions.
  std::weak_ptr<JobStatusNotifier> self = shared_from_this();
  boost::signals2::connection connection = allJobsSignal_->signal.connect(callback);
  return std::make_shared<Subscription>(self, std::string(), connection);
}

void JobStatusNotifier::updateJobStatus(JobLock& jobLock, const JobPtr& job,
                                        const std::string& status,
                                        const boost::posix_time::ptime& updateTime,
                                        const std::string& statusMessage,
                                        const std::string& statusCode) {
  if (!jobLock.owns_lock())
    core::assertionFailed("jobLock.owns_lock()", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);

  if (!job->lastUpdateTime.is_special() && !updateTime.is_not_a_date_time() &&
      job->lastUpdateTime > updateTime) {
    const boost::posix_time::ptime current = job->lastUpdateTime;
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{
          {"lastUpdateTime", core::date_time::formatTime(current, kJobTimeFormat)},
          {"newUpdateTime", core::date_time::formatTime(updateTime, kJobTimeFormat)}};
      return std::string(
          "Job status not updated because current lastUpdateTime is newer than new update time");
    });
    return;
  }

  const std::string previousStatus = job->status;
  const std::string previousMessage = job->statusMessage;
  job->lastUpdateTime = updateTime;
  job->status = status;
  job->statusMessage = statusMessage;
  job->statusCode = statusCode;

  if (onJobUpdated_)
    onJobUpdated_(jobLock, job);

  if (status == previousStatus && statusMessage == previousMessage)
    return;

  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"jobId", job->id},
                                                 {"jobStatus", status},
                                                 {"statusMessage", statusMessage},
                                                 {"statusCode", statusCode}};
    return std::string("Notifying listeners of updated job status for job");
  });

  const std::string jobId = job->id;
  jobLock.unlock();
  // The caller gets its lock back on every path, also when a subscriber throws.
  struct Relock {
    JobLock& lock;
    ~Relock() {
      if (!lock.owns_lock())
        lock.lock();
    }
  } relock{jobLock};

  allJobsSignal_->signal(job);

  std::shared_ptr<StatusSignal> jobSignal;
  {
    std::lock_guard<boost::mutex> guard(mutex_);
    auto it = jobSignals_.find(jobId);
    if (it != jobSignals_.end())
      jobSignal = it->second;
  }
  if (jobSignal)
    jobSignal->signal(job);
}

}  // namespace job_launcher::impls
