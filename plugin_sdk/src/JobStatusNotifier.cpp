#include <plugin_sdk/JobStatusNotifier.hpp>

#include <shared_core/Assert.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>

#include <boost/signals2/signal.hpp>

#include <exception>
#include <mutex>

namespace job_launcher::impls {

struct JobStatusNotifier::StatusSignal {
  boost::signals2::signal<void(JobPtr, const JobStatusChange&)> signal;
};

namespace {

// What a subscriber of the plain kind sees: the job only.
JobStatusNotifier::ChangeSubscriberFunction jobOnly(
    const JobStatusNotifier::SubscriberFunction& callback) {
  return [callback](JobPtr job, const JobStatusChange&) { callback(std::move(job)); };
}

std::string timeText(const boost::posix_time::ptime& time) {
  return core::date_time::formatTime(time, kJobTimeFormat);
}

}  // namespace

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
  boost::signals2::connection connection = signal->signal.connect(jobOnly(callback));
  return std::make_shared<Subscription>(self, jobId, connection);
}

std::shared_ptr<JobStatusNotifier::Subscription> JobStatusNotifier::subscribeAll(
    const SubscriberFunction& callback) {
  return subscribeAllChanges(jobOnly(callback));
}

std::shared_ptr<JobStatusNotifier::Subscription> JobStatusNotifier::subscribeAllChanges(
    const ChangeSubscriberFunction& callback) {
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
  update(jobLock, job, status, updateTime, statusMessage, statusCode, Origin::Report);
}

void JobStatusNotifier::correctJobStatus(JobLock& jobLock, const JobPtr& job,
                                         const std::string& status,
                                         const boost::posix_time::ptime& updateTime,
                                         const std::string& statusMessage,
                                         const std::string& statusCode) {
  update(jobLock, job, status, updateTime, statusMessage, statusCode, Origin::Correction);
}

void JobStatusNotifier::endJob(JobLock& jobLock, const JobPtr& job, const std::string& status,
                               const boost::posix_time::ptime& updateTime,
                               const std::string& statusMessage, const std::string& statusCode) {
  BOOST_ASSERT_MSG(isFinalJobStatus(status), "endJob takes a final status");
  update(jobLock, job, status, updateTime, statusMessage, statusCode, Origin::SeenToEnd);
}

void JobStatusNotifier::update(JobLock& jobLock, const JobPtr& job, const std::string& status,
                               const boost::posix_time::ptime& updateTime,
                               const std::string& statusMessage, const std::string& statusCode,
                               Origin origin) {
  if (!jobLock.owns_lock())
    core::assertionFailed("jobLock.owns_lock()", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);

  const bool ends = isFinalJobStatus(status);
  if (isFinalJobStatus(job->status) && !ends && origin != Origin::Correction) {
    // A late or concurrent change (a suspend racing a kill, a stale poll of the back end) must
    // not bring an ended job back: nothing would ever end it again.
    const std::string current = job->status;
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{
          {"jobId", job->id}, {"currentStatus", current}, {"newStatus", status}};
      return std::string("Job status not updated because the job has already ended");
    });
    return;
  }

  boost::posix_time::ptime time = updateTime;
  if (!job->lastUpdateTime.is_special() && !updateTime.is_not_a_date_time() &&
      job->lastUpdateTime > updateTime) {
    const boost::posix_time::ptime current = job->lastUpdateTime;
    if (origin != Origin::SeenToEnd || !ends || isFinalJobStatus(job->status)) {
      core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
        properties = core::log::LogMessageProperties{{"lastUpdateTime", timeText(current)},
                                                     {"newUpdateTime", timeText(updateTime)}};
        return std::string(
            "Job status not updated because current lastUpdateTime is newer than new update "
            "time");
      });
      return;
    }
    // Refused, the job would stay unfinished for ever (a wall clock stepped back by NTP does
    // this).
    time = current + boost::posix_time::microseconds(1);
    core::log::logWarningMessage(
        "Job status time is older than the job's last update; recorded just after it",
        std::string(),
        core::log::LogMessageProperties{{"jobId", job->id},
                                        {"jobStatus", status},
                                        {"lastUpdateTime", timeText(current)},
                                        {"newUpdateTime", timeText(updateTime)}},
        ERROR_LOCATION);
  }

  const std::string previousStatus = job->status;
  const std::string previousMessage = job->statusMessage;
  job->lastUpdateTime = time;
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

  // Queued while the job's lock is held, so the queue holds the job's changes in the order
  // they were made; the first to queue delivers until the queue is empty.
  const std::string jobId = job->id;
  bool deliverer = false;
  {
    std::lock_guard<boost::mutex> guard(pendingMutex_);
    auto [entry, created] = pendingChanges_.try_emplace(jobId);
    entry->second.push_back(PendingChange{job, JobStatusChange{jobId, job->name, job->user, status,
                                                               statusMessage, statusCode, time}});
    deliverer = created;
  }
  jobLock.unlock();
  // The caller gets its lock back on every path, also when a subscriber throws.
  struct Relock {
    JobLock& lock;
    ~Relock() {
      if (!lock.owns_lock())
        lock.lock();
    }
  } relock{jobLock};

  if (deliverer)
    deliverChanges(jobId);
}

void JobStatusNotifier::deliverChanges(const std::string& jobId) {
  // A subscriber that throws skips its update's remaining subscribers, not the changes queued
  // behind it: with no deliverer left they would wait for the job's next change. The first
  // exception reaches the caller once the queue is empty.
  std::exception_ptr failure;
  for (;;) {
    PendingChange next;
    {
      std::lock_guard<boost::mutex> guard(pendingMutex_);
      auto entry = pendingChanges_.find(jobId);
      if (entry == pendingChanges_.end())
        break;
      if (entry->second.empty()) {
        pendingChanges_.erase(entry);
        break;
      }
      next = std::move(entry->second.front());
      entry->second.pop_front();
    }
    try {
      deliver(next);
    } catch (...) {
      if (!failure)
        failure = std::current_exception();
    }
  }
  if (failure)
    std::rethrow_exception(failure);
}

void JobStatusNotifier::deliver(const PendingChange& pending) {
  allJobsSignal_->signal(pending.job, pending.change);

  std::shared_ptr<StatusSignal> jobSignal;
  {
    std::lock_guard<boost::mutex> guard(mutex_);
    auto it = jobSignals_.find(pending.change.jobId);
    if (it != jobSignals_.end())
      jobSignal = it->second;
  }
  if (jobSignal)
    jobSignal->signal(pending.job, pending.change);
}

}  // namespace job_launcher::impls
