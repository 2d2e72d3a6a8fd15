// Records a job's new status and fans the change out: first to the subscribers of all jobs,
// then to those of that one job. Subscribers run with neither the job's lock nor the
// notifier's held, so they may lock the job, update or (un)subscribe. The changes of one job
// reach its subscribers one at a time and in the order they were made, each with the status it
// set: an update made while an earlier change of the same job is being delivered is delivered
// next, by the thread delivering, and its own call returns without waiting for that.

#ifndef PLUGIN_SDK_JOB_STATUS_NOTIFIER_HPP
#define PLUGIN_SDK_JOB_STATUS_NOTIFIER_HPP

#include <plugin_sdk/Job.hpp>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace job_launcher::impls {

// A job's status as one update set it, taken under the job's lock while the update was made:
// what a subscriber reports for that change, whatever later updates have made of the job since.
struct JobStatusChange {
  std::string jobId;
  std::string jobName;
  std::string user;
  std::string status;
  std::string statusMessage;
  std::string statusCode;
  boost::posix_time::ptime updateTime;

  // "*" matches every job.
  bool matchesUser(const std::string& name) const { return name == "*" || name == user; }
};

class JobStatusNotifier : public std::enable_shared_from_this<JobStatusNotifier> {
 public:
  using SubscriberFunction = std::function<void(JobPtr)>;
  using ChangeSubscriberFunction = std::function<void(JobPtr, const JobStatusChange&)>;
  using JobUpdatedFunction = std::function<void(const JobLock&, JobPtr)>;

  // Ends when the last pointer to it is released; never keeps the notifier alive.
  class Subscription {
   public:
    Subscription(std::weak_ptr<JobStatusNotifier> notifier, std::string jobId,
                 boost::signals2::connection connection);
    virtual ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    std::weak_ptr<JobStatusNotifier> notifier_;
    std::string jobId_;
    boost::signals2::connection connection_;
  };

  // Create through std::make_shared; subscribing needs the shared owner.
  explicit JobStatusNotifier(JobUpdatedFunction onJobUpdated = JobUpdatedFunction());
  ~JobStatusNotifier();

  std::shared_ptr<Subscription> subscribe(const std::string& jobId,
                                          const SubscriberFunction& callback);
  std::shared_ptr<Subscription> subscribeAll(const SubscriberFunction& callback);
  // The same, with the status each change set.
  std::shared_ptr<Subscription> subscribeAllChanges(const ChangeSubscriberFunction& callback);

  // `jobLock` holds the job on entry and again on return, also when a subscriber throws; it
  // is released while subscribers run. A job that has ended ("Failed", "Finished", "Killed",
  // "Canceled") keeps its final status against any other: such an update is dropped. An update
  // older than the job's last one is dropped too.
  void updateJobStatus(JobLock& jobLock, const JobPtr& job, const std::string& status,
                       const boost::posix_time::ptime& updateTime, const std::string& statusMessage,
                       const std::string& statusCode);
  // The same for a final status that the plugin has seen happen: the job's process exited, or
  // a control the plugin carried out ended it. That end is a fact whatever the clock said when
  // it was seen, so for a job that has not ended yet it is never refused for its time: older
  // than the job's last update (a clock stepped back), it is recorded a microsecond after it,
  // with a WARNING. Reports of a back end or a peer go through updateJobStatus.
  void endJob(JobLock& jobLock, const JobPtr& job, const std::string& status,
              const boost::posix_time::ptime& updateTime, const std::string& statusMessage,
              const std::string& statusCode);
  // The same as updateJobStatus for the report of the job's owner that replaces a final status
  // this plugin only inferred (a peer node taken for offline, whose job was failed here, reports
  // it again): it may take the job back from that status. The time rule holds.
  void correctJobStatus(JobLock& jobLock, const JobPtr& job, const std::string& status,
                        const boost::posix_time::ptime& updateTime,
                        const std::string& statusMessage, const std::string& statusCode);

 private:
  struct StatusSignal;
  struct PendingChange {
    JobPtr job;
    JobStatusChange change;
  };

  enum class Origin { Report, SeenToEnd, Correction };
  void update(JobLock& jobLock, const JobPtr& job, const std::string& status,
              const boost::posix_time::ptime& updateTime, const std::string& statusMessage,
              const std::string& statusCode, Origin origin);
  // Delivers the queued changes of one job until none is left; the caller became its
  // deliverer by queueing the first of them.
  void deliverChanges(const std::string& jobId);
  void deliver(const PendingChange& pending);

  JobUpdatedFunction onJobUpdated_;
  std::shared_ptr<StatusSignal> allJobsSignal_;
  // Signals are held through shared pointers so a delivery keeps its signal alive even when
  // the job's last subscription goes away meanwhile.
  std::map<std::string, std::shared_ptr<StatusSignal>> jobSignals_;
  boost::mutex mutex_;
  // The changes of each job not yet delivered, in the order they were made; a job has an entry
  // only while a thread delivers its changes. Taken after a job's lock, never while delivering.
  std::map<std::string, std::deque<PendingChange>> pendingChanges_;
  boost::mutex pendingMutex_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_JOB_STATUS_NOTIFIER_HPP
