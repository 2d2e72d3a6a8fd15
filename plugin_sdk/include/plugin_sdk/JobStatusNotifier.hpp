// Records a job's new status and fans the change out: first to the subscribers of all jobs,
// then to those of that one job. Subscribers run on the updating thread with neither the
// job's lock nor the notifier's held, so they may lock the job, update or (un)subscribe.

#ifndef PLUGIN_SDK_JOB_STATUS_NOTIFIER_HPP
#define PLUGIN_SDK_JOB_STATUS_NOTIFIER_HPP

#include <plugin_sdk/Job.hpp>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/mutex.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace job_launcher::impls {

class JobStatusNotifier : public std::enable_shared_from_this<JobStatusNotifier> {
 public:
  using SubscriberFunction = std::function<void(JobPtr)>;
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

  // `jobLock` holds the job on entry and again on return, also when a subscriber throws; it
  // is released while subscribers run. An update older than the job's last one is dropped.
  void updateJobStatus(JobLock& jobLock, const JobPtr& job, const std::string& status,
                       const boost::posix_time::ptime& updateTime, const std::string& statusMessage,
                       const std::string& statusCode);

 private:
  struct StatusSignal;

  JobUpdatedFunction onJobUpdated_;
  std::shared_ptr<StatusSignal> allJobsSignal_;
  // Signals are held through shared pointers so a delivery keeps its signal alive even when
  // the job's last subscription goes away meanwhile.
  std::map<std::string, std::shared_ptr<StatusSignal>> jobSignals_;
  boost::mutex mutex_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_JOB_STATUS_NOTIFIER_HPP
