// The base of every plugin's Api: registers one handler per request type with the
// communicator, numbers the responses, answers the bootstrap request and adds the process
// figures to the plugin's metrics. A plugin supplies its back-end work by overriding the
// virtual operations; those it leaves alone answer that the plugin does not support them.
// No answer is built larger than the largest message the launcher reads (its
// max-message-size): a listing stops there and is refused, a submission whose job would not
// fit is refused before the plugin sees it.

#ifndef PLUGIN_SDK_API_BASE_HPP
#define PLUGIN_SDK_API_BASE_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>
#include <shared_core/json/Json.hpp>

#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <plugin_sdk/FrameworkCommunicator.hpp>
#include <plugin_sdk/Job.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>

namespace core::system {
class User;
}

namespace job_launcher::impls {

class EarlyStreamControls;
class JobListings;
class JobRepository;
class JobStatusStream;
class OutputStream;
class ResourceUtilizationStream;

class ApiBase : public std::enable_shared_from_this<ApiBase> {
 public:
  // The system user functions, replaceable in tests.
  class IDependencies {
   public:
    virtual ~IDependencies() = default;
    virtual core::Error getUser(const std::string& username, core::system::User* user) = 0;
    virtual core::Error userBelongsToGroup(const core::system::User& user,
                                           const std::string& groupName, bool* belongs) = 0;
  };

  explicit ApiBase(std::shared_ptr<IFrameworkCommunicator> communicator);
  ApiBase(std::shared_ptr<IFrameworkCommunicator> communicator,
          std::shared_ptr<IDependencies> dependencies);
  virtual ~ApiBase();

  ApiBase(const ApiBase&) = delete;
  ApiBase& operator=(const ApiBase&) = delete;

  // The cluster's name, for messages, and the largest message the launcher reads from the
  // plugin (max-message-size in launcher.conf; 5 MiB unless this is called). Before init.
  void setMessageLimit(const std::string& clusterName, std::uint32_t maxMessageSize);

  // Once, before the communicator starts; the Api must be owned by a shared pointer. A derived
  // init calls this one first.
  virtual core::Error init();
  // Once, after a stop was requested, while the communicator still runs.
  virtual void onPreStop();
  // getImplMetrics plus uptime and the process's memory use.
  virtual core::Result<plugins::MetricsResponse> getMetrics();

 protected:
  virtual std::shared_ptr<JobStatusNotifier> createJobStatusNotifier() = 0;
  virtual std::shared_ptr<JobRepository> createJobRepository() = 0;

  virtual void bootstrap(const std::shared_ptr<plugins::BootstrapRequest>& request);
  virtual void getClusterInfo(const std::shared_ptr<plugins::ClusterInfoRequest>& request);
  virtual void submitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request, JobPtr job);
  virtual std::shared_ptr<ResourceUtilizationStream> createJobResourceUtilizationStream(
      const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr job);
  virtual std::shared_ptr<OutputStream> createJobOutputStream(
      const std::shared_ptr<plugins::JobOutputRequest>& request, JobPtr job);
  virtual void controlJob(const std::shared_ptr<plugins::JobControlRequest>& request, JobPtr job);
  virtual void getJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request,
                             JobPtr job);
  virtual void configReload(const std::shared_ptr<plugins::ConfigReloadRequest>& request);
  virtual core::Result<plugins::MetricsResponse> getImplMetrics();

  // The next response id, taken in one atomic step.
  std::uint64_t nextResponseId() { return responseId_.fetch_add(1); }

  core::Error getUser(const std::string& username, core::system::User* user) const;
  core::Error userBelongsToGroup(const core::system::User& user, const std::string& groupName,
                                 bool* belongs) const;

  // Request checks: each answers the request with one error response and returns false when
  // the check fails, so the caller only returns.
  // A job of another user is answered exactly like a missing one.
  bool getJob(std::uint64_t requestId, const std::string& jobId, const std::string& requestUser,
              JobPtr* job);
  bool getUser(std::uint64_t requestId, const std::string& username, core::system::User* user);
  bool userBelongsToGroup(std::uint64_t requestId, const core::system::User& user,
                          const std::string& groupName);
  // `maximum` 0 means no maximum; a text that is no number counts as 0.
  bool validateResourceLimit(std::uint64_t requestId, const std::string& value,
                             const std::string& limitName, bool allowZero, double maximum);
  void sendJobNotRunningError(std::uint64_t requestId);
  void sendJobOutputNotFoundError(std::uint64_t requestId);
  // Answers a submission with the job as the plugin keeps it. A job whose answer would not fit
  // one message (the submission was checked with a margin for what the plugin adds) is
  // answered with its id, user, status and times alone: its caller learns which job runs.
  void sendSubmittedJob(std::uint64_t requestId, const core::json::Object& job);

  // Stream callbacks for the streams a plugin creates; they do nothing once the Api is gone.
  static void onOutputDataCallback(const std::weak_ptr<ApiBase>& api, std::uint64_t requestId,
                                   const std::string& jobId, core::json::Object& output,
                                   bool complete);
  static void onOutputErrorCallback(const std::weak_ptr<ApiBase>& api, std::uint64_t requestId,
                                    const std::string& jobId);
  static void onResourceDataCallback(const std::weak_ptr<ApiBase>& api, std::uint64_t requestId,
                                     const std::string& jobId,
                                     const std::vector<plugins::StreamSequence>& sequences,
                                     core::json::Object& sample, bool complete);

  std::shared_ptr<JobStatusNotifier> jobStatusNotifier_;
  std::shared_ptr<JobStatusStream> jobStatusStream_;
  std::shared_ptr<JobRepository> jobRepository_;
  std::shared_ptr<IFrameworkCommunicator> communicator_;
  std::shared_ptr<IDependencies> dependencies_;
  std::atomic<std::uint64_t> responseId_{0};
  std::map<std::string, std::shared_ptr<OutputStream>> outputStreams_;
  std::map<std::string, std::shared_ptr<JobStatusNotifier::Subscription>>
      outputStatusSubscriptions_;
  std::shared_mutex outputStreamsMutex_;
  std::map<std::string, std::shared_ptr<ResourceUtilizationStream>> resourceStreams_;
  std::shared_mutex resourceStreamsMutex_;
  // Cancels and pauses that came before their stream was registered, noted and taken under
  // the registry mutex of the stream's kind.
  std::unique_ptr<EarlyStreamControls> earlyOutputControls_;
  std::unique_ptr<EarlyStreamControls> earlyResourceControls_;
  std::chrono::steady_clock::time_point startTime_;

 private:
  void handleBootstrap(const std::shared_ptr<plugins::BootstrapRequest>& request);
  void handleSubmitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request);
  void handleGetJobState(const std::shared_ptr<plugins::JobStateRequest>& request);
  void handleGetJobStatus(const std::shared_ptr<plugins::JobStatusRequest>& request);
  void handleControlJob(const std::shared_ptr<plugins::JobControlRequest>& request);
  void handleGetJobOutput(const std::shared_ptr<plugins::JobOutputRequest>& request);
  void handleGetJobResourceUtilization(
      const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request);
  void handleGetJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request);

  void sendJobStatusResponse(const std::vector<plugins::StreamSequence>& sequences,
                             const core::json::Object& jobStatus);

  void onOutputData(std::uint64_t requestId, const std::string& jobId,
                    const core::json::Object& output, bool complete);
  void onOutputError(std::uint64_t requestId, const std::string& jobId);
  void onResourceData(std::uint64_t requestId, const std::string& jobId,
                      const std::vector<plugins::StreamSequence>& sequences,
                      const core::json::Object& sample, bool complete);
  void onOutputJobStatus(const JobPtr& job, std::uint64_t requestId, const std::string& jobId,
                         const std::shared_ptr<bool>& started);
  void removeOutputStreamRequest(std::uint64_t requestId, const std::string& jobId, bool force);
  void removeResourceStreamRequest(std::uint64_t requestId, const std::string& jobId, bool force);
  void sendError(std::uint64_t requestId, int code, const std::string& message);
  // The answer of an operation the plugin leaves to this base: not supported.
  void sendNotSupported(std::uint64_t requestId, const std::string& operation);
  // A JobStateResponse with the list's text, or the refusal when it would not fit a message.
  void sendJobList(std::uint64_t requestId, const std::shared_ptr<const std::string>& list);
  void sendAnswerTooLarge(std::uint64_t requestId);
  // False, after answering the request, when the job's answer would not fit a message; the
  // size of the job's text in `*pSize`.
  bool checkSubmissionSize(std::uint64_t requestId, const Job& job, std::size_t* pSize);

  std::string clusterName_;
  std::uint32_t maxMessageSize_;
  std::unique_ptr<JobListings> listings_;
  // Once a large submission has been answered, the allocator hands what it freed back to the
  // system (each costs several copies of the job on the way through).
  struct MemoryReturn;
  std::shared_ptr<MemoryReturn> memoryReturn_;
  void returnMemorySoon();
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_API_BASE_HPP
