// The responses a plugin sends to the launcher. Each class has field constructors, with which
// the plugin builds the message's JSON object key by key, and a JSON constructor, with which
// the launcher reads a received object (through PluginResponse::fromJson). Readers never
// throw: a member that cannot be read is logged at ERROR and leaves a response whose isValid
// answers false.

#ifndef LAUNCHER_PROTOCOL_PLUGIN_RESPONSE_HPP
#define LAUNCHER_PROTOCOL_PLUGIN_RESPONSE_HPP

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

#include <launcher_protocol/PluginMessage.hpp>
#include <launcher_protocol/StreamSequence.hpp>

namespace job_launcher::plugins {

class JobListText;

// Type codes of the responses; every other value is no response.
enum ResponseType : int {
  ErrorResponseType = -1,
  HeartbeatResponseType = 0,
  BootstrapResponseType = 1,
  JobStateResponseType = 2,
  JobStatusResponseType = 3,
  JobControlResponseType = 4,
  JobOutputResponseType = 5,
  JobResourceUtilizationResponseType = 6,
  JobNetworkResponseType = 7,
  ClusterInfoResponseType = 8,
  SetLoadBalancerNodesResponseType = 201,
  ConfigReloadResponseType = 202,
  MetricsResponseType = 203
};

class PluginResponse : public PluginMessage {
 public:
  // The response class named by "messageType", read from `message`; valid or not, so the
  // caller asks isValid. Empty when "messageType" cannot be read or names no response.
  static std::shared_ptr<PluginResponse> fromJson(const core::json::Object& message);
  // The same; a job list takes the message's content instead of copying it.
  static std::shared_ptr<PluginResponse> fromJson(core::json::Object&& message);

  // The plugin's number for this response; 0 for heartbeats and metrics.
  std::uint64_t getResponseId() const { return responseId_; }

  // The name of the cluster whose plugin sent the response; set by the launcher when it
  // receives the response, before handing it to any caller. Not part of the message.
  const std::string& getClusterName() const { return clusterName_; }
  void setClusterName(const std::string& clusterName) { clusterName_ = clusterName; }

 protected:
  // Writes "messageType", "requestId", "responseId".
  PluginResponse(int messageType, std::uint64_t requestId, std::uint64_t responseId);
  // Copies the received object and reads the three base members.
  explicit PluginResponse(const core::json::Object& json);
  // The same, taking the received object's content.
  explicit PluginResponse(core::json::Object&& json);

  struct TypeOnly {};
  // Copies the received object and reads "messageType" only; both ids stay 0.
  PluginResponse(const core::json::Object& json, TypeOnly);

  std::uint64_t responseId_ = 0;

 private:
  // Reads the three base members from json_.
  void readBase();

  std::string clusterName_;
};

class ErrorResponse : public PluginResponse {
 public:
  // The values of "errorCode".
  enum Code : int {
    // Used by the launcher for its own callbacks; never sent by a plugin.
    WrongResponseType = -1,
    Unknown = 0,
    RequestNotSupported = 1,
    InvalidRequest = 2,
    JobNotFound = 3,
    // Used by the launcher for its own callbacks.
    PluginRestarted = 4,
    // Used by the launcher for its own callbacks.
    RequestTimeout = 5,
    JobNotRunning = 6,
    JobOutputNotFound = 7,
    InvalidJobState = 8,
    JobControlFailure = 9,
    UnsupportedVersion = 10
  };

  ErrorResponse(std::uint64_t requestId, std::uint64_t responseId, int errorCode,
                const std::string& errorMessage);
  explicit ErrorResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return ErrorResponseType; }

  int getErrorCode() const { return errorCode_; }
  const std::string& getErrorMessage() const { return errorMessage_; }

 private:
  int errorCode_ = 0;
  std::string errorMessage_;
};

class HeartbeatResponse : public PluginResponse {
 public:
  // Request id and response id 0.
  HeartbeatResponse();
  // Reads "messageType" only.
  explicit HeartbeatResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return HeartbeatResponseType; }
};

class BootstrapResponse : public PluginResponse {
 public:
  // The protocol version this plugin speaks.
  static constexpr int kMajorVersion = 3;
  static constexpr int kMinorVersion = 9;
  static constexpr int kPatchVersion = 0;

  // Writes this plugin's version; with `pausesOutputStreams` also "pausesOutputStreams": true,
  // which tells the launcher that the plugin takes the pause form of JobOutputRequest (older
  // launchers ignore the member, and never send that form).
  BootstrapResponse(std::uint64_t requestId, std::uint64_t responseId,
                    bool pausesOutputStreams = false);
  explicit BootstrapResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return BootstrapResponseType; }

  int getMajorVersion() const { return major_; }
  int getMinorVersion() const { return minor_; }
  int getPatchVersion() const { return patch_; }
  // False when the member is absent, as from every older plugin.
  bool pausesOutputStreams() const { return pausesOutputStreams_; }

 private:
  int major_ = 0;
  int minor_ = 0;
  int patch_ = 0;
  bool pausesOutputStreams_ = false;
};

class JobControlResponse : public PluginResponse {
 public:
  JobControlResponse(std::uint64_t requestId, std::uint64_t responseId,
                     const std::string& statusMessage, bool operationComplete);
  explicit JobControlResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return JobControlResponseType; }

  const std::string& getStatusMessage() const { return statusMessage_; }
  bool isOperationComplete() const { return operationComplete_; }

 private:
  std::string statusMessage_;
  bool operationComplete_ = false;
};

class SetLoadBalancerNodesResponse : public PluginResponse {
 public:
  SetLoadBalancerNodesResponse(std::uint64_t requestId, std::uint64_t responseId);
  explicit SetLoadBalancerNodesResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return SetLoadBalancerNodesResponseType; }
};

// How a configuration reload ended: success, or the stage at which it failed.
enum class ConfigReloadErrorType : int { Unknown = -1, None = 0, Load = 1, Validate = 2, Save = 3 };

// "Unknown", "None", "Load", "Validate" or "Save"; "Unknown" for any value outside the range.
std::string configReloadErrorTypeToString(ConfigReloadErrorType type);
// Exact, case-sensitive; any other text gives Unknown.
ConfigReloadErrorType configReloadErrorTypeFromString(const std::string& text);
// Keeps -1 to 3; any other value is logged at ERROR and gives Unknown.
ConfigReloadErrorType underlyingToConfigReloadErrorType(int value);

class ConfigReloadResponse : public PluginResponse {
 public:
  ConfigReloadResponse(std::uint64_t requestId, std::uint64_t responseId,
                       ConfigReloadErrorType errorType, const std::string& errorMessage);
  explicit ConfigReloadResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return ConfigReloadResponseType; }

  ConfigReloadErrorType getErrorType() const { return errorType_; }
  const std::string& getErrorMessage() const { return errorMessage_; }

 private:
  ConfigReloadErrorType errorType_ = ConfigReloadErrorType::Unknown;
  std::string errorMessage_;
};

class MetricsResponse : public PluginResponse {
 public:
  // Request id and response id 0, every figure 0; the sender fills the figures and calls
  // writeMetricsJson before sending.
  MetricsResponse();
  explicit MetricsResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return MetricsResponseType; }

  // Writes (or replaces) "uptimeSeconds", "memoryUsageBytes" and
  // "clusterInteractionLatencySample" {"buckets", "sum"} from the figures held.
  void writeMetricsJson();

  std::uint64_t getUptimeSeconds() const { return uptimeSeconds_; }
  void setUptimeSeconds(std::uint64_t value) { uptimeSeconds_ = value; }
  const std::vector<double>& getClusterInteractionLatencyBuckets() const {
    return clusterInteractionLatencyBuckets_;
  }
  void setClusterInteractionLatencyBuckets(const std::vector<double>& values) {
    clusterInteractionLatencyBuckets_ = values;
  }
  double getClusterInteractionLatencySum() const { return clusterInteractionLatencySum_; }
  void setClusterInteractionLatencySum(double value) { clusterInteractionLatencySum_ = value; }
  std::uint64_t getMemoryUsageBytes() const { return memoryUsageBytes_; }
  void setMemoryUsageBytes(std::uint64_t value) { memoryUsageBytes_ = value; }

 private:
  std::uint64_t uptimeSeconds_ = 0;
  std::vector<double> clusterInteractionLatencyBuckets_;
  double clusterInteractionLatencySum_ = 0;
  std::uint64_t memoryUsageBytes_ = 0;
};

// ---- Stream responses -----------------------------------------------------------------------

// One response that serves several launcher requests of one stream: "requestId" is 0 and
// "sequences" names each request with this response's number in that request's stream.
class MultiStreamResponse : public PluginResponse {
 public:
  const std::vector<StreamSequence>& getSequences() const { return sequences_; }

 protected:
  MultiStreamResponse(int messageType, std::uint64_t responseId,
                      const std::vector<StreamSequence>& sequences);
  // After the base members, reads "sequences"; a missing or non-array one leaves the list
  // empty without making the response invalid.
  explicit MultiStreamResponse(const core::json::Object& json);

 private:
  std::vector<StreamSequence> sequences_;
};

class JobStatusResponse : public MultiStreamResponse {
 public:
  // Writes "sequences" and then every member of the job status object, in its order.
  JobStatusResponse(std::uint64_t responseId, const std::vector<StreamSequence>& sequences,
                    const core::json::Object& jobStatus);
  explicit JobStatusResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return JobStatusResponseType; }

  // Filled only when read.
  const std::string& getJobId() const { return jobId_; }
  const std::string& getJobName() const { return jobName_; }
  const std::string& getJobStatus() const { return jobStatus_; }

 private:
  std::string jobId_;
  std::string jobName_;
  std::string jobStatus_;
};

class JobResourceUtilizationResponse : public MultiStreamResponse {
 public:
  // Writes "sequences", "complete" and then every member of the sample object.
  JobResourceUtilizationResponse(std::uint64_t responseId, bool complete,
                                 const std::vector<StreamSequence>& sequences,
                                 const core::json::Object& sample);
  explicit JobResourceUtilizationResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return JobResourceUtilizationResponseType; }

  bool isComplete() const { return complete_; }

 private:
  bool complete_ = false;
};

// A chunk of one output stream; answers exactly one output request.
class JobOutputResponse : public PluginResponse {
 public:
  // Writes "complete" and then every member of the output object ("output", "outputType",
  // "seqId").
  JobOutputResponse(std::uint64_t requestId, std::uint64_t responseId,
                    const core::json::Object& output, bool complete);
  explicit JobOutputResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return JobOutputResponseType; }

  // Filled only when read.
  int getSequenceId() const { return seqId_; }
  const std::string& getOutput() const { return output_; }
  const std::string& getOutputType() const { return outputType_; }
  bool isComplete() const { return complete_; }

 private:
  int seqId_ = 0;
  std::string output_;
  std::string outputType_;
  bool complete_ = false;
};

// ---- Job state, job network and cluster information ----------------------------------------

// The launcher's light view of one job of a job state response: its id.
class Job {
 public:
  // Reads "id"; a failure leaves the view invalid (and is not logged).
  explicit Job(const core::json::Object& job);
  // A job whose id was read from the message text.
  explicit Job(std::string id) : id_(std::move(id)), valid_(true) {}

  const std::string& getId() const { return id_; }
  bool isValid() const { return valid_; }

 private:
  std::string id_;
  bool valid_ = false;
};

class JobStateResponse : public PluginResponse {
 public:
  // "jobs" holds the one job.
  JobStateResponse(std::uint64_t requestId, std::uint64_t responseId,
                   const core::json::Object& job);
  // "jobs" is a copy of `jobs`.
  JobStateResponse(std::uint64_t requestId, std::uint64_t responseId,
                   const core::json::Array& jobs);
  // The same, taking the content of `jobs` instead of copying it once more.
  JobStateResponse(std::uint64_t requestId, std::uint64_t responseId, core::json::Array&& jobs);
  explicit JobStateResponse(const core::json::Object& json);
  // The same, taking the received object's content instead of copying it; the list is copied
  // out of the message only when getJobs first asks for it.
  explicit JobStateResponse(core::json::Object&& json);
  // A received answer read from its text (JobListText): the message object holds the envelope
  // only, and the list is read from the text as a document when getJobs or takeJobs first
  // asks for it.
  explicit JobStateResponse(std::shared_ptr<const JobListText> text);
  JobStateResponse(const JobStateResponse& other);
  JobStateResponse& operator=(const JobStateResponse& other);
  int getExpectedMessageType() const override { return JobStateResponseType; }

  // The message's text and where its jobs lie, for an answer read from its text; else null.
  const std::shared_ptr<const JobListText>& getListText() const { return listText_; }

  // The whole "jobs" array as written or received.
  const core::json::Array& getJobs() const;
  // Hands the "jobs" array over to a receiver that is done with the response: getJobs is
  // empty afterwards, and so is the message's "jobs" when no getJobs came first.
  core::json::Array takeJobs();
  // Filled only when read: one entry per element up to the first without a readable id.
  const std::vector<Job>& getJobEntries() const;

 private:
  // Checks "jobs" and reads the entries; with `copy` also copies the list into jobs_.
  void readJobs(bool copy);

  mutable core::json::Array jobs_;
  mutable std::vector<Job> jobEntries_;
  // Set for an answer read from its text, whose entries are filled when first asked for.
  std::shared_ptr<std::once_flag> pendingEntries_;
  // Set while a received list is only in the message (or its text): the first getJobs copies
  // it into jobs_, or takeJobs moves it there.
  std::shared_ptr<std::once_flag> pendingJobs_;
  std::shared_ptr<const JobListText> listText_;
};

class JobNetworkResponse : public PluginResponse {
 public:
  JobNetworkResponse(std::uint64_t requestId, std::uint64_t responseId, const std::string& host,
                     const std::vector<std::string>& ipAddresses);
  // Also writes "endpoints"; the endpoint list itself is filled only when read.
  JobNetworkResponse(std::uint64_t requestId, std::uint64_t responseId, const std::string& host,
                     const std::vector<std::string>& ipAddresses,
                     const std::vector<std::string>& endpoints);
  explicit JobNetworkResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return JobNetworkResponseType; }

  const std::string& getHost() const { return host_; }
  const std::vector<std::string>& getIpAddresses() const { return ipAddresses_; }
  const std::vector<std::string>& getEndpoints() const { return endpoints_; }

 private:
  std::string host_;
  std::vector<std::string> ipAddresses_;
  std::vector<std::string> endpoints_;
};

// What the plugin's cluster offers. The payload lives only in the JSON object; the arrays'
// elements are written as given.
class ClusterInfoResponse : public PluginResponse {
 public:
  // The form without container fields: "supportsContainers", "queues" (even when empty),
  // "config", "resourceLimits", "placementConstraints", "resourceProfiles".
  ClusterInfoResponse(std::uint64_t requestId, std::uint64_t responseId, bool supportsContainers,
                      const core::json::Array& queues, const core::json::Array& config,
                      const core::json::Array& resourceLimits,
                      const core::json::Array& placementConstraints,
                      const core::json::Array& resourceProfiles);
  // The form with container fields: "supportsContainers", "supportsInitContainers", "queues"
  // and "defaultQueue" (when not empty), "config", "resourceLimits", "placementConstraints",
  // "resourceProfiles", "images" and "defaultImage" (when not empty), "allowUnknownImages",
  // "containersUseHostNetwork".
  ClusterInfoResponse(std::uint64_t requestId, std::uint64_t responseId, bool supportsContainers,
                      const core::json::Array& queues, const std::string& defaultQueue,
                      const core::json::Array& config, const core::json::Array& resourceLimits,
                      const core::json::Array& images, const std::string& defaultImage,
                      bool allowUnknownImages, bool supportsInitContainers,
                      bool containersUseHostNetwork, const core::json::Array& placementConstraints,
                      const core::json::Array& resourceProfiles);
  explicit ClusterInfoResponse(const core::json::Object& json);
  int getExpectedMessageType() const override { return ClusterInfoResponseType; }
};

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PROTOCOL_PLUGIN_RESPONSE_HPP
