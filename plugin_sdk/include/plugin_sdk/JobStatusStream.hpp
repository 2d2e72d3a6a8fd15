// Serves every open job status stream request of the launcher at once: the current status
// when a request opens, then one message per status change that lists every matching
// request with its own next sequence number.

#ifndef PLUGIN_SDK_JOB_STATUS_STREAM_HPP
#define PLUGIN_SDK_JOB_STATUS_STREAM_HPP

#include <plugin_sdk/Job.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>

#include <launcher_protocol/StreamSequence.hpp>

#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace job_launcher::impls {

class EarlyStreamControls;
class JobRepository;

class JobStatusStream : public std::enable_shared_from_this<JobStatusStream> {
 public:
  // Called under the stream's lock: it must not call back into the stream.
  using SendFunction =
      std::function<void(const std::vector<plugins::StreamSequence>&, const core::json::Object&)>;

  JobStatusStream(std::shared_ptr<JobRepository> repository,
                  std::shared_ptr<JobStatusNotifier> notifier, SendFunction send);
  ~JobStatusStream();

  // Subscribes to every job's changes; call once the stream is owned by a shared pointer.
  void initialize();

  // `jobId` "*" asks for every job `user` may see. An open id is left as it is, and one whose
  // removal came first (the launcher's cancel overtook it) is not opened.
  void addRequestId(std::uint64_t requestId, const std::string& user, const std::string& jobId);
  // A request not open yet is noted, so that its opening, when it comes, does nothing.
  void removeRequestId(std::uint64_t requestId);

  // The user of an open request for "*"; the caller holds the lock.
  bool getSubscribeAllUser(const std::shared_lock<boost::shared_mutex>& lock,
                           std::uint64_t requestId, std::string* user) const;

  // {"id", "name", "status", "statusMessage" and "statusCode" when not empty}.
  static core::json::Object toJobStatusObject(const Job& job);
  static core::json::Object toJobStatusObject(const JobStatusChange& change);

 private:
  void onJobStatusUpdate(const JobStatusChange& change);
  bool getNextSequence(std::uint64_t requestId, plugins::StreamSequence* sequence);
  void sendJobStatus(const JobPtr& job, std::uint64_t requestId);

  std::shared_ptr<JobRepository> repository_;
  std::shared_ptr<JobStatusNotifier> notifier_;
  SendFunction send_;
  std::map<std::uint64_t, std::unique_ptr<std::atomic<std::uint64_t>>> sequences_;
  std::set<std::uint64_t> allJobsRequests_;
  std::map<std::string, std::set<std::uint64_t>> jobSubscribers_;
  std::map<std::uint64_t, std::string> requestJobs_;
  std::map<std::uint64_t, std::string> subscribeAllUsers_;
  std::shared_ptr<JobStatusNotifier::Subscription> subscription_;
  std::unique_ptr<EarlyStreamControls> early_;
  mutable boost::shared_mutex mutex_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_JOB_STATUS_STREAM_HPP
