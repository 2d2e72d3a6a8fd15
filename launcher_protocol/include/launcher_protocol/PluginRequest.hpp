// The requests the launcher sends to a plugin. Each class has a writer constructor, used by the
// launcher, that fills the message's JSON object at once, and a reader constructor, used by
// the plugin through PluginRequest::fromJson, that reads the received object. A reader never
// throws: a member that cannot be read leaves a request whose isValid answers false.

#ifndef LAUNCHER_PROTOCOL_PLUGIN_REQUEST_HPP
#define LAUNCHER_PROTOCOL_PLUGIN_REQUEST_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <launcher_protocol/LoadBalancerNode.hpp>
#include <launcher_protocol/PluginMessage.hpp>

namespace job_launcher::plugins {

// Type codes of the requests.
enum RequestType : int {
  HeartbeatRequestType = 0,
  BootstrapRequestType = 1,
  SubmitJobRequestType = 2,
  JobStateRequestType = 3,
  JobStatusRequestType = 4,
  JobControlRequestType = 5,
  JobOutputRequestType = 6,
  JobResourceUtilizationRequestType = 7,
  JobNetworkRequestType = 8,
  ClusterInfoRequestType = 9,
  SetLoadBalancerNodesRequestType = 201,
  ConfigReloadRequestType = 202
};

// The "operation" of a JobControlRequest.
enum JobControlOperation : int {
  JobControlSuspend = 0,
  JobControlResume = 1,
  JobControlStop = 2,
  JobControlKill = 3,
  JobControlCancel = 4
};

// The "outputType" of a JobOutputRequest.
enum JobOutputType : int { JobOutputStdout = 0, JobOutputStderr = 1, JobOutputBoth = 2 };

class PluginRequest : public PluginMessage {
 public:
  // Builds the request class named by "messageType" from a received object. Fails only when
  // "messageType" is missing or not an integer; then *pRequest is left as it was. A request
  // whose members do not read is still handed out: ask isValid before dispatching it.
  static core::Error fromJson(const core::json::Object& message,
                              std::shared_ptr<PluginRequest>* pRequest);

  // The user who made the request.
  const std::string& getRequestUsername() const { return requestUsername_; }
  // The user whose jobs the request concerns; "*" stands for all users.
  const std::string& getUsername() const { return username_; }

 protected:
  // Writes "messageType", "requestId", then the user names that are not empty.
  PluginRequest(int messageType, std::uint64_t requestId, const std::string& requestUsername,
                const std::string& username);
  // Copies the received object and reads the header members.
  explicit PluginRequest(const core::json::Object& json);

 private:
  std::string requestUsername_;
  std::string username_;
};

// A request with a type code this side does not know. Its header is read; nothing else.
class UnknownRequest : public PluginRequest {
 public:
  explicit UnknownRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return getMessageType(); }
};

class HeartbeatRequest : public PluginRequest {
 public:
  // Request id 0, no user names.
  HeartbeatRequest();
  explicit HeartbeatRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return HeartbeatRequestType; }
};

class BootstrapRequest : public PluginRequest {
 public:
  struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
  };

  // The protocol version this launcher speaks; a plugin refuses another major version.
  static constexpr int kMajorVersion = 3;
  static constexpr int kMinorVersion = 9;
  static constexpr int kPatchVersion = 0;

  // Request id 0, no user names, this launcher's version.
  BootstrapRequest();
  explicit BootstrapRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return BootstrapRequestType; }

  const Version& getVersion() const { return version_; }

 private:
  Version version_;
};

class SubmitJobRequest : public PluginRequest {
 public:
  SubmitJobRequest(std::uint64_t requestId, const std::string& requestUsername,
                   const std::string& username, const core::json::Object& job);
  explicit SubmitJobRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return SubmitJobRequestType; }

  // The job as JSON, in the job record's JSON form.
  const core::json::Object& getJob() const { return job_; }

 private:
  core::json::Object job_;
};

class JobStateRequest : public PluginRequest {
 public:
  // The optional members are written only when set; a set but empty one is written empty.
  JobStateRequest(std::uint64_t requestId, const std::string& requestUsername,
                  const std::string& username, const std::string& encodedJobId,
                  const std::string& jobId,
                  const std::optional<std::set<std::string>>& fields = std::nullopt,
                  const std::optional<std::vector<std::string>>& tags = std::nullopt,
                  const std::optional<std::string>& startTime = std::nullopt,
                  const std::optional<std::string>& endTime = std::nullopt,
                  const std::optional<std::vector<std::string>>& statuses = std::nullopt);
  explicit JobStateRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return JobStateRequestType; }

  // "*" for all jobs.
  const std::string& getEncodedJobId() const { return encodedJobId_; }
  const std::string& getJobId() const { return jobId_; }
  const std::optional<std::set<std::string>>& getFields() const { return fields_; }
  const std::optional<std::vector<std::string>>& getTags() const { return tags_; }
  const std::optional<std::string>& getStartTime() const { return startTime_; }
  const std::optional<std::string>& getEndTime() const { return endTime_; }
  const std::optional<std::vector<std::string>>& getStatuses() const { return statuses_; }

 private:
  std::string encodedJobId_;
  std::string jobId_;
  std::optional<std::set<std::string>> fields_;
  std::optional<std::vector<std::string>> tags_;
  std::optional<std::string> startTime_;
  std::optional<std::string> endTime_;
  std::optional<std::vector<std::string>> statuses_;
};

class JobStatusRequest : public PluginRequest {
 public:
  // `cancel` false opens a status stream under the request id; true closes it.
  JobStatusRequest(std::uint64_t requestId, const std::string& requestUsername,
                   const std::string& username, const std::string& encodedJobId,
                   const std::string& jobId, bool cancel);
  explicit JobStatusRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return JobStatusRequestType; }

  // "*" for all jobs.
  const std::string& getEncodedJobId() const { return encodedJobId_; }
  const std::string& getJobId() const { return jobId_; }
  bool isCancel() const { return cancel_; }

 private:
  std::string encodedJobId_;
  std::string jobId_;
  bool cancel_ = false;
};

class JobControlRequest : public PluginRequest {
 public:
  JobControlRequest(std::uint64_t requestId, const std::string& requestUsername,
                    const std::string& username, const std::string& encodedJobId,
                    const std::string& jobId, int operation);
  explicit JobControlRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return JobControlRequestType; }

  const std::string& getEncodedJobId() const { return encodedJobId_; }
  const std::string& getJobId() const { return jobId_; }
  // A JobControlOperation code.
  int getOperation() const { return operation_; }

 private:
  std::string encodedJobId_;
  std::string jobId_;
  int operation_ = 0;
};

class JobOutputRequest : public PluginRequest {
 public:
  // Stream form: opens an output stream of `outputType` (a JobOutputType code).
  JobOutputRequest(std::uint64_t requestId, const std::string& requestUsername,
                   const std::string& username, const std::string& encodedJobId,
                   const std::string& jobId, int outputType);
  // Cancel form: closes the stream opened under the request id; no "outputType" is sent.
  JobOutputRequest(std::uint64_t requestId, const std::string& requestUsername,
                   const std::string& username, const std::string& encodedJobId,
                   const std::string& jobId, bool cancel);
  explicit JobOutputRequest(const core::json::Object& json);
  // Pause form, only for a plugin whose bootstrap answer says it pauses output streams (an
  // older one would take it for a new stream): the stream opened under `stream`'s request id
  // stops taking output from its source ("pause" true) or goes on (false). "seqId" grows from
  // one pause request of a stream to the next, so that the plugin, which handles requests
  // concurrently, keeps the last one's.
  static JobOutputRequest pauseRequest(const JobOutputRequest& stream, bool pause, int seqId);
  int getExpectedMessageType() const override { return JobOutputRequestType; }

  const std::string& getEncodedJobId() const { return encodedJobId_; }
  const std::string& getJobId() const { return jobId_; }
  bool isCancel() const { return cancel_; }
  int getOutputType() const { return outputType_; }
  // Set for the pause form only.
  const std::optional<bool>& getPause() const { return pause_; }
  int getPauseSeqId() const { return pauseSeqId_; }

 private:
  std::string encodedJobId_;
  std::string jobId_;
  bool cancel_ = false;
  int outputType_ = JobOutputBoth;
  std::optional<bool> pause_;
  int pauseSeqId_ = 0;
};

class JobResourceUtilizationRequest : public PluginRequest {
 public:
  // `cancel` false opens a resource-use stream under the request id; true closes it.
  JobResourceUtilizationRequest(std::uint64_t requestId, const std::string& requestUsername,
                                const std::string& username, const std::string& encodedJobId,
                                const std::string& jobId, bool cancel);
  explicit JobResourceUtilizationRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return JobResourceUtilizationRequestType; }

  const std::string& getEncodedJobId() const { return encodedJobId_; }
  const std::string& getJobId() const { return jobId_; }
  bool isCancel() const { return cancel_; }

 private:
  std::string encodedJobId_;
  std::string jobId_;
  bool cancel_ = false;
};

class JobNetworkRequest : public PluginRequest {
 public:
  JobNetworkRequest(std::uint64_t requestId, const std::string& requestUsername,
                    const std::string& username, const std::string& encodedJobId,
                    const std::string& jobId);
  explicit JobNetworkRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return JobNetworkRequestType; }

  const std::string& getEncodedJobId() const { return encodedJobId_; }
  const std::string& getJobId() const { return jobId_; }

 private:
  std::string encodedJobId_;
  std::string jobId_;
};

class ClusterInfoRequest : public PluginRequest {
 public:
  ClusterInfoRequest(std::uint64_t requestId, const std::string& requestUsername,
                     const std::string& username);
  explicit ClusterInfoRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return ClusterInfoRequestType; }
};

class SetLoadBalancerNodesRequest : public PluginRequest {
 public:
  SetLoadBalancerNodesRequest(std::uint64_t requestId, const std::string& requestUsername,
                              const std::string& username,
                              const std::vector<LoadBalancerNode>& nodes);
  explicit SetLoadBalancerNodesRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return SetLoadBalancerNodesRequestType; }

  const std::vector<LoadBalancerNode>& getNodes() const { return nodes_; }

 private:
  std::vector<LoadBalancerNode> nodes_;
};

class ConfigReloadRequest : public PluginRequest {
 public:
  ConfigReloadRequest(std::uint64_t requestId, const std::string& requestUsername,
                      const std::string& username);
  explicit ConfigReloadRequest(const core::json::Object& json);
  int getExpectedMessageType() const override { return ConfigReloadRequestType; }
};

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PROTOCOL_PLUGIN_REQUEST_HPP
