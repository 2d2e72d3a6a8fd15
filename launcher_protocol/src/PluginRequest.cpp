/*
 * Builds the requests a launcher plugin is sent and reads them back from JSON. Each concrete
 * request has a constructor that takes values and writes them to json_, and one that takes a JSON
 * object and fills the fields from it. The base constructor runs first in both cases, so when
 * reading, a derived constructor with its own members checks isParsed() before touching them.
 * PluginRequest::fromJson picks the class by message type. A body that cannot be read does not
 * make it fail: the object is still returned and carries the failure in its own state.
 */
#include <launcher_protocol/PluginRequest.hpp>

#include <utility>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/json/JsonUtils.hpp>

namespace job_launcher::plugins {

using core::Error;
using core::json::Array;
using core::json::Object;
using core::json::readObject;

namespace {

// Together with the vector overload this lets readStringList fill either container. Both must stay
// declared above that template: the arguments are std types, so argument-dependent lookup searches
// std and not this namespace, and an overload added below the template would not be found. The set
// drops duplicates and sorts, so "b", "a", "b" ends up as "a", "b".
void insertValue(std::set<std::string>& values, std::string value) {
  values.insert(std::move(value));
}

// Keeps the order of arrival and any duplicates, unlike the set overload.
void insertValue(std::vector<std::string>& values, std::string value) {
  values.push_back(std::move(value));
}

// An optional array of strings. Absent, null or empty leaves `result` unset; otherwise it holds
// the leading string elements (reading stops quietly at the first element of another kind).
// False when the member has another JSON type.
template <typename Container>
bool readStringList(const Object& object, const std::string& name,
                    std::optional<Container>& result) {
  // The optional tells an absent member from a wrong one: absence leaves it unset without an
  // error, while a value that is not an array makes readObject return an error.
  std::optional<Array> array;
  if (readObject(object, name, array))
    return false;
  // Returns without touching `result`, so the caller has to pass one that is still unset, as the
  // constructor of JobStateRequest does with its new members.
  if (!array || array->isEmpty())
    return true;
  // Collected in a local first, so `result` changes only once the loop is over. For ["a", 3, "b"]
  // it becomes {"a"}. For [3] it becomes a container that is set but empty, which is not the same
  // as the unset result for [].
  Container values;
  for (const core::json::Value& element : *array) {
    if (!element.isString())
      break;
    insertValue(values, element.getString());
  }
  result = std::move(values);
  return true;
}

// An optional string; "" counts as unset. False when the member has another JSON type.
bool readOptionalText(const Object& object, const std::string& name,
                      std::optional<std::string>& result) {
  if (readObject(object, name, result))
    return false;
  // Folding "" into unset means callers have to test only whether the optional is set, not also
  // whether its text is empty.
  if (result && result->empty())
    result.reset();
  return true;
}

Array stringArray(const std::vector<std::string>& values) {
  return core::json::toJsonArray(values);
}

Array stringArray(const std::set<std::string>& values) {
  // A set iterates in ascending order, which is the order the receiver expects.
  return core::json::toJsonArray(std::vector<std::string>(values.begin(), values.end()));
}

// Shared by the value constructors of the requests that address a job, so the two keys are spelled
// in one place. They must match the names that the JSON constructors of those requests read, and
// both are written even when an id is empty.
void writeJobIds(Object& json, const std::string& encodedJobId, const std::string& jobId) {
  json.insert("encodedJobId", encodedJobId);
  json.insert("jobId", jobId);
}

}  // namespace

// ---- PluginRequest ------------------------------------------------------------------------

PluginRequest::PluginRequest(int messageType, std::uint64_t requestId,
                             const std::string& requestUsername, const std::string& username)
    : PluginMessage(messageType, requestId),
      requestUsername_(requestUsername),
      username_(username) {
  // The type and id are always written because the JSON constructor treats both as required.
  // Derived constructors add their own members to the same json_ after this body has run.
  json_.insert("messageType", messageType);
  json_.insert("requestId", requestId);
  // Empty names are left out rather than sent as "". The reader turns an absent name back into an
  // empty string, so both sides end up with the same value.
  if (!requestUsername.empty())
    json_.insert("requestUsername", requestUsername);
  if (!username.empty())
    json_.insert("username", username);
}

// Reads the members common to all requests. It stops at the first failure, so later fields keep
// their initial values and derived constructors that check isParsed() skip their own members.
PluginRequest::PluginRequest(const Object& json) : PluginMessage(json) {
  Error error = readObject(json_, "messageType", messageType_);
  if (!error)
    error = readObject(json_, "requestId", requestId_);
  if (error) {
    failRead(error, ERROR_LOCATION);
    return;
  }

  // The user names are optional; a value of another kind is a malformed request, but one the
  // receiver reports itself, so nothing is logged here.
  std::optional<std::string> name;
  if (readObject(json_, "username", name)) {
    markUnreadable();
    return;
  }
  username_ = name.value_or(std::string());

  // The variable is reused, so it is cleared first. Otherwise a message with a username but no
  // requestUsername could end up with the first name in both fields, should readObject leave its
  // target alone for an absent member.
  name.reset();
  if (readObject(json_, "requestUsername", name)) {
    markUnreadable();
    return;
  }
  requestUsername_ = name.value_or(std::string());
}

// Returns an error only when messageType cannot be read, and then leaves *pRequest untouched.
// Success means that an object was created, not that its body was valid, so a caller must still
// ask the request whether it was parsed.
Error PluginRequest::fromJson(const Object& message, std::shared_ptr<PluginRequest>* pRequest) {
  int messageType = 0;
  Error error = readObject(message, "messageType", messageType);
  if (error) {
    error.addProperty("description", "Could not deserialize framework message: " + message.write());
    return error;
  }

  std::shared_ptr<PluginRequest> request;
  // Each case hands the whole message to the JSON constructor, which reads the common members
  // again along with its own. A new request type needs a case here, or it arrives as an
  // UnknownRequest.
  switch (messageType) {
    case HeartbeatRequestType:
      request = std::make_shared<HeartbeatRequest>(message);
      break;
    case BootstrapRequestType:
      request = std::make_shared<BootstrapRequest>(message);
      break;
    case SubmitJobRequestType:
      request = std::make_shared<SubmitJobRequest>(message);
      break;
    case JobStateRequestType:
      request = std::make_shared<JobStateRequest>(message);
      break;
    case JobStatusRequestType:
      request = std::make_shared<JobStatusRequest>(message);
      break;
    case JobControlRequestType:
      request = std::make_shared<JobControlRequest>(message);
      break;
    case JobOutputRequestType:
      request = std::make_shared<JobOutputRequest>(message);
      break;
    case JobResourceUtilizationRequestType:
      request = std::make_shared<JobResourceUtilizationRequest>(message);
      break;
    case JobNetworkRequestType:
      request = std::make_shared<JobNetworkRequest>(message);
      break;
    case ClusterInfoRequestType:
      request = std::make_shared<ClusterInfoRequest>(message);
      break;
    case SetLoadBalancerNodesRequestType:
      request = std::make_shared<SetLoadBalancerNodesRequest>(message);
      break;
    case ConfigReloadRequestType:
      request = std::make_shared<ConfigReloadRequest>(message);
      break;
    // An unrecognised type still yields an object and Success. The caller thus gets the request id
    // and user names, if they could be read, and can answer that particular request.
    default:
      core::log::logErrorMessage(
          "Unknown message type received: " + core::safe_convert::numberToString(messageType),
          ERROR_LOCATION);
      request = std::make_shared<UnknownRequest>(message);
      break;
  }

  // A null pRequest is allowed: the message is still read and any problems are logged, but the
  // object is dropped.
  if (pRequest != nullptr)
    *pRequest = std::move(request);
  return core::Success();
}

// ---- Requests without payload --------------------------------------------------------------

UnknownRequest::UnknownRequest(const Object& json) : PluginRequest(json) {}

// Carries request id 0 and no user names, so its JSON consists of just messageType and requestId.
// Both must be present, since the JSON constructor goes through the ordinary base read.
HeartbeatRequest::HeartbeatRequest() : PluginRequest(HeartbeatRequestType, 0, "", "") {}

HeartbeatRequest::HeartbeatRequest(const Object& json) : PluginRequest(json) {}

ClusterInfoRequest::ClusterInfoRequest(std::uint64_t requestId, const std::string& requestUsername,
                                       const std::string& username)
    : PluginRequest(ClusterInfoRequestType, requestId, requestUsername, username) {}

ClusterInfoRequest::ClusterInfoRequest(const Object& json) : PluginRequest(json) {}

ConfigReloadRequest::ConfigReloadRequest(std::uint64_t requestId,
                                         const std::string& requestUsername,
                                         const std::string& username)
    : PluginRequest(ConfigReloadRequestType, requestId, requestUsername, username) {}

ConfigReloadRequest::ConfigReloadRequest(const Object& json) : PluginRequest(json) {}

// ---- BootstrapRequest ------------------------------------------------------------------------

BootstrapRequest::BootstrapRequest()
    : PluginRequest(BootstrapRequestType, 0, "", ""),
      version_{kMajorVersion, kMinorVersion, kPatchVersion} {
  // The version travels as a nested object, {"version": {"major": …, "minor": …, "patch": …}}, and
  // the JSON constructor looks for the three numbers there, not at the top level.
  Object version;
  version.insert("major", version_.major);
  version.insert("minor", version_.minor);
  version.insert("patch", version_.patch);
  json_.insert("version", version);
}

BootstrapRequest::BootstrapRequest(const Object& json) : PluginRequest(json) {
  if (!isParsed())
    return;
  Object version;
  Error error = readObject(json_, "version", version);
  // The numbers are looked up only if the nested object itself was read, so a missing version is
  // reported as such and not as a missing "major".
  if (!error)
    error = readObject(version, "major", version_.major, "minor", version_.minor, "patch",
                       version_.patch);
  if (error)
    failRead(error, ERROR_LOCATION);
}

// ---- SubmitJobRequest ------------------------------------------------------------------------

SubmitJobRequest::SubmitJobRequest(std::uint64_t requestId, const std::string& requestUsername,
                                   const std::string& username, const Object& job)
    : PluginRequest(SubmitJobRequestType, requestId, requestUsername, username), job_(job) {
  // The job description is passed through as an opaque JSON object: neither constructor looks
  // inside it, so checking its content is left to the code that uses job_.
  json_.insert("job", job_);
}

SubmitJobRequest::SubmitJobRequest(const Object& json) : PluginRequest(json) {
  if (!isParsed())
    return;
  if (Error error = readObject(json_, "job", job_))
    failRead(error, ERROR_LOCATION);
}

// ---- JobStateRequest -------------------------------------------------------------------------

JobStateRequest::JobStateRequest(std::uint64_t requestId, const std::string& requestUsername,
                                 const std::string& username, const std::string& encodedJobId,
                                 const std::string& jobId,
                                 const std::optional<std::set<std::string>>& fields,
                                 const std::optional<std::vector<std::string>>& tags,
                                 const std::optional<std::string>& startTime,
                                 const std::optional<std::string>& endTime,
                                 const std::optional<std::vector<std::string>>& statuses)
    : PluginRequest(JobStateRequestType, requestId, requestUsername, username),
      encodedJobId_(encodedJobId),
      jobId_(jobId),
      fields_(fields),
      tags_(tags),
      startTime_(startTime),
      endTime_(endTime),
      statuses_(statuses) {
  // The ids are always sent, the filters only when set. A list that is set but empty is written as
  // [], and a time of "" as "", yet the JSON constructor reads both back as unset. Sender and
  // receiver can therefore hold different optionals for what amounts to the same request.
  writeJobIds(json_, encodedJobId_, jobId_);
  if (fields_)
    json_.insert("fields", stringArray(*fields_));
  if (tags_)
    json_.insert("tags", stringArray(*tags_));
  if (startTime_)
    json_.insert("startTime", *startTime_);
  if (endTime_)
    json_.insert("endTime", *endTime_);
  if (statuses_)
    json_.insert("statuses", stringArray(*statuses_));
}

JobStateRequest::JobStateRequest(const Object& json) : PluginRequest(json) {
  if (!isParsed())
    return;
  // The ids are required, so a failure here is logged and the filters are not read at all. The
  // filter checks below are joined with ||, so they stop at the first bad one: if "tags" is a
  // number, "fields" is kept while the times and statuses stay unset.
  if (Error error = readObject(json_, "encodedJobId", encodedJobId_, "jobId", jobId_)) {
    failRead(error, ERROR_LOCATION);
    return;
  }
  // The filters are optional; a filter of the wrong JSON type is answered as an invalid
  // request by the receiver, without a log line here.
  if (!readStringList(json_, "fields", fields_) || !readStringList(json_, "tags", tags_) ||
      !readOptionalText(json_, "startTime", startTime_) ||
      !readOptionalText(json_, "endTime", endTime_) ||
      !readStringList(json_, "statuses", statuses_))
    markUnreadable();
}

// ---- JobStatusRequest ------------------------------------------------------------------------

JobStatusRequest::JobStatusRequest(std::uint64_t requestId, const std::string& requestUsername,
                                   const std::string& username, const std::string& encodedJobId,
                                   const std::string& jobId, bool cancel)
    : PluginRequest(JobStatusRequestType, requestId, requestUsername, username),
      encodedJobId_(encodedJobId),
      jobId_(jobId),
      cancel_(cancel) {
  // The cancel flag is written even when false, because the JSON constructor reads it as a
  // required member. The same holds for JobResourceUtilizationRequest.
  writeJobIds(json_, encodedJobId_, jobId_);
  json_.insert("cancel", cancel_);
}

JobStatusRequest::JobStatusRequest(const Object& json) : PluginRequest(json) {
  if (!isParsed())
    return;
  if (Error error =
          readObject(json_, "encodedJobId", encodedJobId_, "jobId", jobId_, "cancel", cancel_))
    failRead(error, ERROR_LOCATION);
}

// ---- JobControlRequest -----------------------------------------------------------------------

JobControlRequest::JobControlRequest(std::uint64_t requestId, const std::string& requestUsername,
                                     const std::string& username, const std::string& encodedJobId,
                                     const std::string& jobId, int operation)
    : PluginRequest(JobControlRequestType, requestId, requestUsername, username),
      encodedJobId_(encodedJobId),
      jobId_(jobId),
      operation_(operation) {
  // Operation goes over the wire as a plain int under the key that the JSON constructor reads
  // back.
  writeJobIds(json_, encodedJobId_, jobId_);
  json_.insert("operation", operation_);
}

JobControlRequest::JobControlRequest(const Object& json) : PluginRequest(json) {
  if (!isParsed())
    return;
  if (Error error = readObject(json_, "encodedJobId", encodedJobId_, "jobId", jobId_, "operation",
                               operation_))
    failRead(error, ERROR_LOCATION);
}

// ---- JobOutputRequest ------------------------------------------------------------------------

JobOutputRequest::JobOutputRequest(std::uint64_t requestId, const std::string& requestUsername,
                                   const std::string& username, const std::string& encodedJobId,
                                   const std::string& jobId, int outputType)
    : PluginRequest(JobOutputRequestType, requestId, requestUsername, username),
      encodedJobId_(encodedJobId),
      jobId_(jobId),
      cancel_(false),
      outputType_(outputType) {
  // Overload for opening a stream with a chosen output type. It differs from the next constructor
  // only in its last parameter, int against bool, so the argument's type decides which one runs:
  // passing 0 picks this one, passing false picks the other.
  writeJobIds(json_, encodedJobId_, jobId_);
  json_.insert("cancel", cancel_);
  json_.insert("outputType", outputType_);
}

JobOutputRequest::JobOutputRequest(std::uint64_t requestId, const std::string& requestUsername,
                                   const std::string& username, const std::string& encodedJobId,
                                   const std::string& jobId, bool cancel)
    : PluginRequest(JobOutputRequestType, requestId, requestUsername, username),
      encodedJobId_(encodedJobId),
      jobId_(jobId),
      cancel_(cancel),
      outputType_(JobOutputBoth) {
  // No outputType is written here although the field is set to JobOutputBoth. The JSON constructor
  // falls back to that same value when the member is absent, so both sides agree.
  writeJobIds(json_, encodedJobId_, jobId_);
  json_.insert("cancel", cancel_);
}

JobOutputRequest::JobOutputRequest(const Object& json) : PluginRequest(json) {
  if (!isParsed())
    return;
  // Ids and cancel are required, while outputType has a default. This is what lets messages from
  // both value constructors be read by the same code.
  Error error =
      readObject(json_, "encodedJobId", encodedJobId_, "jobId", jobId_, "cancel", cancel_);
  if (!error)
    error = readObject(json_, "outputType", static_cast<int>(JobOutputBoth), outputType_);
  // The presence of "pause" marks a pause or resume message, and only then is seqId required. An
  // ordinary output request lacks the member and leaves pause_ as initialised, so pause_
  // distinguishes "not a pause message" from an explicit false.
  if (!error && json_.hasMember("pause")) {
    bool pause = false;
    error = readObject(json_, "pause", pause, "seqId", pauseSeqId_);
    // Assigned only after both members were read, so a message with a pause flag but no usable
    // seqId does not pass for a pause request.
    if (!error)
      pause_ = pause;
  }
  if (error)
    failRead(error, ERROR_LOCATION);
}

JobOutputRequest JobOutputRequest::pauseRequest(const JobOutputRequest& stream, bool pause,
                                                int seqId) {
  // Reuses the request id, user names and job ids of the given stream, which ties the new message
  // to that stream. Passing the bool false selects the cancel overload, so cancel is sent as false
  // and outputType is not sent, whatever type the original stream asked for.
  JobOutputRequest request(stream.getRequestId(), stream.getRequestUsername(), stream.getUsername(),
                           stream.encodedJobId_, stream.jobId_, false);
  request.pause_ = pause;
  request.pauseSeqId_ = seqId;
  // Fields and JSON are set side by side because the constructor has already written json_.
  // Changing pause_ alone would not alter the message that is sent. The seqId must accompany
  // pause, since the reader requires it.
  request.json_.insert("pause", pause);
  request.json_.insert("seqId", seqId);
  return request;
}

// ---- JobResourceUtilizationRequest -----------------------------------------------------------

JobResourceUtilizationRequest::JobResourceUtilizationRequest(std::uint64_t requestId,
                                                             const std::string& requestUsername,
                                                             const std::string& username,
                                                             const std::string& encodedJobId,
                                                             const std::string& jobId, bool cancel)
    : PluginRequest(JobResourceUtilizationRequestType, requestId, requestUsername, username),
      encodedJobId_(encodedJobId),
      jobId_(jobId),
      cancel_(cancel) {
  writeJobIds(json_, encodedJobId_, jobId_);
  json_.insert("cancel", cancel_);
}

JobResourceUtilizationRequest::JobResourceUtilizationRequest(const Object& json)
    : PluginRequest(json) {
  if (!isParsed())
    return;
  if (Error error =
          readObject(json_, "encodedJobId", encodedJobId_, "jobId", jobId_, "cancel", cancel_))
    failRead(error, ERROR_LOCATION);
}

// ---- JobNetworkRequest -----------------------------------------------------------------------

JobNetworkRequest::JobNetworkRequest(std::uint64_t requestId, const std::string& requestUsername,
                                     const std::string& username, const std::string& encodedJobId,
                                     const std::string& jobId)
    : PluginRequest(JobNetworkRequestType, requestId, requestUsername, username),
      encodedJobId_(encodedJobId),
      jobId_(jobId) {
  // The job ids are the whole payload. There is no cancel flag, unlike in the status and
  // utilization requests.
  writeJobIds(json_, encodedJobId_, jobId_);
}

JobNetworkRequest::JobNetworkRequest(const Object& json) : PluginRequest(json) {
  if (!isParsed())
    return;
  if (Error error = readObject(json_, "encodedJobId", encodedJobId_, "jobId", jobId_))
    failRead(error, ERROR_LOCATION);
}

// ---- SetLoadBalancerNodesRequest -------------------------------------------------------------

SetLoadBalancerNodesRequest::SetLoadBalancerNodesRequest(std::uint64_t requestId,
                                                         const std::string& requestUsername,
                                                         const std::string& username,
                                                         const std::vector<LoadBalancerNode>& nodes)
    : PluginRequest(SetLoadBalancerNodesRequestType, requestId, requestUsername, username),
      nodes_(nodes) {
  json_.insert("nodes", LoadBalancerNode::listToArray(nodes_));
}

SetLoadBalancerNodesRequest::SetLoadBalancerNodesRequest(const Object& json) : PluginRequest(json) {
  if (!isParsed())
    return;
  // Reading takes two steps: the array is fetched first, then LoadBalancerNode turns its elements
  // into nodes_. Either failure ends in the same failRead, so a bad element makes the whole
  // request unreadable.
  Array nodes;
  Error error = readObject(json_, "nodes", nodes);
  if (!error)
    error = LoadBalancerNode::listFromArray(nodes, &nodes_);
  if (error)
    failRead(error, ERROR_LOCATION);
}

}  // namespace job_launcher::plugins
