#include <plugin_sdk/JobStatusStream.hpp>

#include <plugin_sdk/JobRepository.hpp>

#include "EarlyStreamControls.hpp"

#include <shared_core/Assert.hpp>
#include <shared_core/Logger.hpp>

#include <mutex>

namespace job_launcher::impls {
namespace {

core::log::LogMessageProperties existingIds(const std::set<std::uint64_t>& ids) {
  core::log::LogMessageProperties properties;
  for (std::uint64_t id : ids)
    properties.emplace_back("existingRequestId", std::to_string(id));
  return properties;
}

}  // namespace

JobStatusStream::JobStatusStream(std::shared_ptr<JobRepository> repository,
                                 std::shared_ptr<JobStatusNotifier> notifier, SendFunction send)
    : repository_(std::move(repository)),
      notifier_(std::move(notifier)),
      send_(std::move(send)),
      early_(std::make_unique<EarlyStreamControls>()) {}

JobStatusStream::~JobStatusStream() = default;

void JobStatusStream::initialize() {
  std::weak_ptr<JobStatusStream> weak = shared_from_this();
  subscription_ = notifier_->subscribeAllChanges([weak](JobPtr, const JobStatusChange& change) {
    if (std::shared_ptr<JobStatusStream> self = weak.lock())
      self->onJobStatusUpdate(change);
  });
}

core::json::Object JobStatusStream::toJobStatusObject(const Job& job) {
  return toJobStatusObject(JobStatusChange{job.id, job.name, job.user, job.status,
                                           job.statusMessage, job.statusCode, job.lastUpdateTime});
}

core::json::Object JobStatusStream::toJobStatusObject(const JobStatusChange& change) {
  core::json::Object object;
  object.insert("id", change.jobId);
  object.insert("name", change.jobName);
  object.insert("status", change.status);
  if (!change.statusMessage.empty())
    object.insert("statusMessage", change.statusMessage);
  if (!change.statusCode.empty())
    object.insert("statusCode", change.statusCode);
  return object;
}

bool JobStatusStream::getNextSequence(std::uint64_t requestId, plugins::StreamSequence* sequence) {
  auto it = sequences_.find(requestId);
  if (it == sequences_.end())
    return false;
  *sequence = plugins::StreamSequence{requestId, it->second->fetch_add(1)};
  return true;
}

void JobStatusStream::sendJobStatus(const JobPtr& job, std::uint64_t requestId) {
  core::json::Object status;
  {
    JobLock lock = job->acquireLock();
    status = toJobStatusObject(*job);
  }
  plugins::StreamSequence sequence;
  if (getNextSequence(requestId, &sequence))
    send_({sequence}, status);
}

void JobStatusStream::addRequestId(std::uint64_t requestId, const std::string& user,
                                   const std::string& jobId) {
  std::unique_lock<boost::shared_mutex> lock(mutex_);
  if (sequences_.count(requestId) != 0)
    return;
  if (early_->take(requestId).cancelled) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"requestId", requestId}, {"jobId", jobId}};
      return std::string("Not opening a job status stream cancelled before it was opened");
    });
    return;
  }
  sequences_.emplace(requestId, std::make_unique<std::atomic<std::uint64_t>>(1));

  if (jobId == "*") {
    subscribeAllUsers_[requestId] = user;
    allJobsRequests_.insert(requestId);
    for (const JobPtr& job : repository_->getJobs(user))
      sendJobStatus(job, requestId);
    return;
  }

  std::set<std::uint64_t>& subscribers = jobSubscribers_[jobId];
  if (subscribers.empty()) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"jobId", jobId}, {"new requestId", requestId}};
      return std::string("Creating new subscriber list for job");
    });
  } else {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      core::log::LogMessageProperties list{{"jobId", jobId}, {"new requestId", requestId}};
      for (auto& property : existingIds(subscribers))
        list.push_back(property);
      properties = list;
      return std::string("Adding request to existing subscriber list for job");
    });
  }
  subscribers.insert(requestId);
  requestJobs_[requestId] = jobId;
  if (JobPtr job = repository_->getJob(jobId, user))
    sendJobStatus(job, requestId);
}

void JobStatusStream::removeRequestId(std::uint64_t requestId) {
  std::unique_lock<boost::shared_mutex> lock(mutex_);
  if (sequences_.erase(requestId) == 0) {
    early_->noteCancel(requestId);
    return;
  }
  subscribeAllUsers_.erase(requestId);
  allJobsRequests_.erase(requestId);
  auto job = requestJobs_.find(requestId);
  if (job == requestJobs_.end())
    return;
  const std::string jobId = job->second;
  std::set<std::uint64_t>& subscribers = jobSubscribers_[jobId];
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    core::log::LogMessageProperties list{{"requestId to remove", requestId}, {"jobId", jobId}};
    for (auto& property : existingIds(subscribers))
      list.push_back(property);
    properties = list;
    return std::string("Removing requestId from job subscriber list.");
  });
  subscribers.erase(requestId);
  if (subscribers.empty())
    jobSubscribers_.erase(jobId);
  requestJobs_.erase(job);
}

bool JobStatusStream::getSubscribeAllUser(const std::shared_lock<boost::shared_mutex>& lock,
                                          std::uint64_t requestId, std::string* user) const {
  if (!lock.owns_lock())
    core::assertionFailed("lock.owns_lock()", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
  auto it = subscribeAllUsers_.find(requestId);
  if (it == subscribeAllUsers_.end()) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"requestId", requestId}};
      return std::string("Could not find subscribe all user for request");
    });
    return false;
  }
  *user = it->second;
  return true;
}

void JobStatusStream::onJobStatusUpdate(const JobStatusChange& change) {
  // The status reported is the one this change set, taken while it was made: the job itself
  // may already show a later change, which then comes next. The notifier delivers one job's
  // changes one at a time in the order they were made, so their numbers rise in that order too
  // and the launcher, which orders by number, ends on the job's last status.
  std::shared_lock<boost::shared_mutex> lock(mutex_);
  std::vector<plugins::StreamSequence> sequences;
  for (std::uint64_t requestId : allJobsRequests_) {
    std::string user;
    plugins::StreamSequence sequence;
    if (getSubscribeAllUser(lock, requestId, &user) && change.matchesUser(user) &&
        getNextSequence(requestId, &sequence))
      sequences.push_back(sequence);
  }
  auto subscribers = jobSubscribers_.find(change.jobId);
  if (subscribers != jobSubscribers_.end()) {
    for (std::uint64_t requestId : subscribers->second) {
      plugins::StreamSequence sequence;
      if (getNextSequence(requestId, &sequence))
        sequences.push_back(sequence);
    }
  }
  if (!sequences.empty())
    send_(sequences, toJobStatusObject(change));
}

}  // namespace job_launcher::impls
