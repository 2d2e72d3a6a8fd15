/*
 * Builds the responses a plugin sends back and reads them from JSON. Value constructors fill the
 * fields and json_ together, while JSON constructors let the base read the common ids and then
 * read their own members. PluginResponse::fromJson chooses the class by message type and, unlike
 * its request counterpart, returns null when the type is unreadable or unknown. Read failures
 * inside a constructor go to failRead and still leave an object behind.
 */
#include <launcher_protocol/PluginResponse.hpp>

#include <optional>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReadObject.hpp>

namespace job_launcher::plugins {

using core::Error;
using core::json::Array;
using core::json::Object;
using core::json::readObject;

// ---- PluginResponse -------------------------------------------------------------------------

PluginResponse::PluginResponse(int messageType, std::uint64_t requestId, std::uint64_t responseId)
    : PluginMessage(messageType, requestId), responseId_(responseId) {
  json_.insert("messageType", messageType);
  json_.insert("requestId", requestId);
  json_.insert("responseId", responseId);
}

PluginResponse::PluginResponse(const Object& json) : PluginMessage(json) {
  readBase();
}

// Takes over the message instead of copying it, for large responses. The caller must not rely on
// the content of its object afterwards.
PluginResponse::PluginResponse(Object&& json) : PluginMessage(std::move(json)) {
  readBase();
}

// Reads the type and the response id as required and the request id as optional. The two results
// are kept apart, so a message that is wrong in both respects has both errors reported. Without a
// requestId, requestId_ keeps the value it had before and the read still succeeds; a requestId of
// the wrong kind is a failure.
void PluginResponse::readBase() {
  Error error = readObject(json_, "messageType", messageType_);
  if (!error)
    error = readObject(json_, "responseId", responseId_);

  std::optional<std::uint64_t> requestId;
  Error requestIdError = readObject(json_, "requestId", requestId);
  if (!requestIdError && requestId)
    requestId_ = *requestId;

  if (error)
    failRead(error, ERROR_LOCATION);
  if (requestIdError)
    failRead(requestIdError, ERROR_LOCATION);
}

// Tagged overload for messages whose ids do not matter. It skips readBase, so a missing responseId
// is no error here.
PluginResponse::PluginResponse(const Object& json, TypeOnly) : PluginMessage(json) {
  if (Error error = readObject(json_, "messageType", messageType_))
    failRead(error, ERROR_LOCATION);
}

std::shared_ptr<PluginResponse> PluginResponse::fromJson(Object&& message) {
  // Job lists are the large messages; every other kind is read from a copy as before, and
  // an unreadable type is reported there.
  int messageType = 0;
  // An Error converts to true on failure, so the negation means the type was read. The message is
  // moved from in this branch only, which leaves it whole for the copying overload below.
  if (!readObject(message, "messageType", messageType) && messageType == JobStateResponseType)
    return std::make_shared<JobStateResponse>(std::move(message));
  return fromJson(static_cast<const Object&>(message));
}

// The result can be null, so callers must check it. A non-null result shows only that the type was
// recognised; reading the body may still have failed within the constructor.
std::shared_ptr<PluginResponse> PluginResponse::fromJson(const Object& message) {
  int messageType = 0;
  if (Error error = readObject(message, "messageType", messageType)) {
    core::log::logError(error, ERROR_LOCATION);
    return nullptr;
  }

  switch (messageType) {
    case ErrorResponseType:
      return std::make_shared<ErrorResponse>(message);
    case HeartbeatResponseType:
      return std::make_shared<HeartbeatResponse>(message);
    case BootstrapResponseType:
      return std::make_shared<BootstrapResponse>(message);
    case JobStateResponseType:
      return std::make_shared<JobStateResponse>(message);
    case JobStatusResponseType:
      return std::make_shared<JobStatusResponse>(message);
    case JobControlResponseType:
      return std::make_shared<JobControlResponse>(message);
    case JobOutputResponseType:
      return std::make_shared<JobOutputResponse>(message);
    case JobResourceUtilizationResponseType:
      return std::make_shared<JobResourceUtilizationResponse>(message);
    case JobNetworkResponseType:
      return std::make_shared<JobNetworkResponse>(message);
    case ClusterInfoResponseType:
      return std::make_shared<ClusterInfoResponse>(message);
    case SetLoadBalancerNodesResponseType:
      return std::make_shared<SetLoadBalancerNodesResponse>(message);
    case ConfigReloadResponseType:
      return std::make_shared<ConfigReloadResponse>(message);
    case MetricsResponseType:
      return std::make_shared<MetricsResponse>(message);
    // Unlike with requests there is no placeholder object for an unknown type: the problem is
    // logged and the message is dropped.
    default:
      core::log::logErrorMessage(
          "Invalid message type received: " + core::safe_convert::numberToString(messageType),
          ERROR_LOCATION);
      return nullptr;
  }
}

// ---- ErrorResponse ----------------------------------------------------------------------------

ErrorResponse::ErrorResponse(std::uint64_t requestId, std::uint64_t responseId, int errorCode,
                             const std::string& errorMessage)
    : PluginResponse(ErrorResponseType, requestId, responseId),
      errorCode_(errorCode),
      errorMessage_(errorMessage) {
  json_.insert("errorCode", errorCode);
  json_.insert("errorMessage", errorMessage);
}

ErrorResponse::ErrorResponse(const Object& json) : PluginResponse(json) {
  // Runs even if the base read failed, so an error response with a bad responseId still delivers
  // its code and message. The message is skipped if the code cannot be read.
  Error error = readObject(json_, "errorCode", errorCode_);
  if (!error)
    error = readObject(json_, "errorMessage", errorMessage_);
  if (error)
    failRead(error, ERROR_LOCATION);
}

// ---- HeartbeatResponse ------------------------------------------------------------------------

HeartbeatResponse::HeartbeatResponse() : PluginResponse(HeartbeatResponseType, 0, 0) {}

// Only the type is read, so a heartbeat needs no ids, although the default constructor does write
// both of them as 0.
HeartbeatResponse::HeartbeatResponse(const Object& json) : PluginResponse(json, TypeOnly()) {}

// ---- BootstrapResponse ------------------------------------------------------------------------

BootstrapResponse::BootstrapResponse(std::uint64_t requestId, std::uint64_t responseId,
                                     bool pausesOutputStreams)
    : PluginResponse(BootstrapResponseType, requestId, responseId),
      major_(kMajorVersion),
      minor_(kMinorVersion),
      patch_(kPatchVersion),
      pausesOutputStreams_(pausesOutputStreams) {
  Object version;
  version.insert("major", major_);
  version.insert("minor", minor_);
  version.insert("patch", patch_);
  json_.insert("version", version);
  // Sent only when true. The reader takes absence as false, so a peer that does not know this
  // member counts as one that does not pause output streams.
  if (pausesOutputStreams_)
    json_.insert("pausesOutputStreams", true);
}

BootstrapResponse::BootstrapResponse(const Object& json) : PluginResponse(json) {
  Object version;
  // Each step runs only if the one before it succeeded, so the first failure is the one reported
  // and the later fields keep their initial values.
  Error error = readObject(json_, "version", version);
  if (!error)
    error = readObject(version, "major", major_);
  if (!error)
    error = readObject(version, "minor", minor_);
  if (!error)
    error = readObject(version, "patch", patch_);
  if (!error)
    error = readObjectOrDefault(json_, "pausesOutputStreams", false, pausesOutputStreams_);
  if (error)
    failRead(error, ERROR_LOCATION);
}

// ---- JobControlResponse -----------------------------------------------------------------------

JobControlResponse::JobControlResponse(std::uint64_t requestId, std::uint64_t responseId,
                                       const std::string& statusMessage, bool operationComplete)
    : PluginResponse(JobControlResponseType, requestId, responseId),
      statusMessage_(statusMessage),
      operationComplete_(operationComplete) {
  json_.insert("statusMessage", statusMessage);
  json_.insert("operationComplete", operationComplete);
}

JobControlResponse::JobControlResponse(const Object& json) : PluginResponse(json) {
  // Both members are required; completion is not read if the status message fails.
  Error error = readObject(json_, "statusMessage", statusMessage_);
  if (!error)
    error = readObject(json_, "operationComplete", operationComplete_);
  if (error)
    failRead(error, ERROR_LOCATION);
}

// ---- SetLoadBalancerNodesResponse -------------------------------------------------------------

SetLoadBalancerNodesResponse::SetLoadBalancerNodesResponse(std::uint64_t requestId,
                                                           std::uint64_t responseId)
    : PluginResponse(SetLoadBalancerNodesResponseType, requestId, responseId) {}

SetLoadBalancerNodesResponse::SetLoadBalancerNodesResponse(const Object& json)
    : PluginResponse(json) {}

// ---- ConfigReloadResponse ---------------------------------------------------------------------

std::string configReloadErrorTypeToString(ConfigReloadErrorType type) {
  switch (type) {
    case ConfigReloadErrorType::None:
      return "None";
    case ConfigReloadErrorType::Load:
      return "Load";
    case ConfigReloadErrorType::Validate:
      return "Validate";
    case ConfigReloadErrorType::Save:
      return "Save";
    // Catches Unknown as well as values outside the named enumerators, so the function returns a
    // text for whatever it is given.
    default:
      return "Unknown";
  }
}

ConfigReloadErrorType configReloadErrorTypeFromString(const std::string& text) {
  // The match is exact and case-sensitive: "Load" is recognised, "load" gives Unknown. Each name
  // must be the same as in configReloadErrorTypeToString, or a value no longer survives the way to
  // text and back.
  if (text == "None")
    return ConfigReloadErrorType::None;
  if (text == "Load")
    return ConfigReloadErrorType::Load;
  if (text == "Validate")
    return ConfigReloadErrorType::Validate;
  if (text == "Save")
    return ConfigReloadErrorType::Save;
  return ConfigReloadErrorType::Unknown;
}

ConfigReloadErrorType underlyingToConfigReloadErrorType(int value) {
  // The bounds mirror the numeric values of the enumerators and have to be changed along with
  // them. A value of 3 is cast directly; 4 is logged and becomes Unknown, so a newer peer's value
  // does not reach the callers as an unnamed enumerator.
  if (value >= -1 && value <= 3)
    return static_cast<ConfigReloadErrorType>(value);
  core::log::logErrorMessage("Unable to deserialize ConfigReloadErrorType from JSON: " +
                                 core::safe_convert::numberToString(value),
                             ERROR_LOCATION);
  return ConfigReloadErrorType::Unknown;
}

ConfigReloadResponse::ConfigReloadResponse(std::uint64_t requestId, std::uint64_t responseId,
                                           ConfigReloadErrorType errorType,
                                           const std::string& errorMessage)
    : PluginResponse(ConfigReloadResponseType, requestId, responseId),
      errorType_(errorType),
      errorMessage_(errorMessage) {
  // The error type travels as its number, not its name, so renumbering the enumerators changes the
  // message format.
  json_.insert("errorType", static_cast<int>(errorType));
  json_.insert("errorMessage", errorMessage);
}

ConfigReloadResponse::ConfigReloadResponse(const Object& json) : PluginResponse(json) {
  // Starts at -1, which lies within the range accepted by the conversion. If the read fails
  // without setting it, the conversion at the end adds no second log line to the one from
  // failRead.
  int errorType = -1;
  Error error = readObject(json_, "errorType", errorType);
  if (!error)
    error = readObject(json_, "errorMessage", errorMessage_);
  if (error)
    failRead(error, ERROR_LOCATION);
  // Done even after a failure, so errorType_ gets a defined value, and a type that was read is
  // kept when only the message is bad.
  errorType_ = underlyingToConfigReloadErrorType(errorType);
}

// ---- MetricsResponse --------------------------------------------------------------------------

MetricsResponse::MetricsResponse() : PluginResponse(MetricsResponseType, 0, 0) {}

// The two required numbers are read independently, so a bad uptime does not prevent the memory
// figure from being read, and both errors can be reported.
MetricsResponse::MetricsResponse(const Object& json) : PluginResponse(json) {
  if (Error error = readObject(json_, "uptimeSeconds", uptimeSeconds_))
    failRead(error, ERROR_LOCATION);
  if (Error error = readObject(json_, "memoryUsageBytes", memoryUsageBytes_))
    failRead(error, ERROR_LOCATION);

  // The latency sample is informative only: what reads is kept, and nothing else counts.
  std::optional<Object> sample;
  if (readObject(json_, "clusterInteractionLatencySample", sample) || !sample)
    return;
  // The sum is read only if the buckets were, and its error is discarded on purpose. A broken
  // sample thus never makes the whole response unreadable.
  if (!readObject(*sample, "buckets", clusterInteractionLatencyBuckets_))
    (void)readObject(*sample, "sum", clusterInteractionLatencySum_);
}

// Copies the current field values into json_. The default constructor writes only the type and
// ids, so this has to run after the metrics have been set and before the message is sent. Values
// changed later do not show up in json_ by themselves.
void MetricsResponse::writeMetricsJson() {
  json_.insert("uptimeSeconds", uptimeSeconds_);
  json_.insert("memoryUsageBytes", memoryUsageBytes_);
  Array buckets;
  for (double value : clusterInteractionLatencyBuckets_)
    buckets.push_back(value);
  // Buckets and sum are nested under one member, in the layout that the JSON constructor reads.
  Object sample;
  sample.insert("buckets", buckets);
  sample.insert("sum", clusterInteractionLatencySum_);
  json_.insert("clusterInteractionLatencySample", sample);
}

}  // namespace job_launcher::plugins
