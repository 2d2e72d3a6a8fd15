/*
 * Builds and parses the responses that carry job status, resource use and output. Each class has
 * one constructor that writes its values into json_ and one that reads them back from received
 * JSON. The multi-stream base constructor runs first and handles the "sequences" list, then the
 * derived constructor handles its own fields in the same object. Parsing constructors return no
 * error: they pass a failed read to failRead, or call markUnreadable for a list element that is no
 * object.
 */
#include <launcher_protocol/PluginResponse.hpp>

#include <optional>

#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonReadObject.hpp>

namespace job_launcher::plugins {

using core::Error;
using core::json::Array;
using core::json::Object;
using core::json::readObject;

namespace {

// Copies every member of `source` into `target`, in order.
void insertMembers(Object& target, const Object& source) {
  for (const Object::Member& member : source)
    target.insert(member.getName(), member.getValue());
}

}  // namespace

// ---- MultiStreamResponse ----------------------------------------------------------------------

MultiStreamResponse::MultiStreamResponse(int messageType, std::uint64_t responseId,
                                         const std::vector<StreamSequence>& sequences)
    : PluginResponse(messageType, 0, responseId), sequences_(sequences) {
  // The base gets request id 0 because one response can serve several requests; each entry names
  // its own. A sequence with seqId 3 for request 7 becomes {"seqId": 3, "requestId": 7}.
  Array array;
  for (const StreamSequence& sequence : sequences) {
    Object entry;
    entry.insert("seqId", sequence.seqId);
    entry.insert("requestId", sequence.requestId);
    array.push_back(entry);
  }
  json_.insert("sequences", array);
}

MultiStreamResponse::MultiStreamResponse(const Object& json) : PluginResponse(json) {
  // A response without a usable list serves no request but is not malformed.
  Array sequences;
  if (readObject(json_, "sequences", sequences))
    return;

  for (const core::json::Value& element : sequences) {
    if (!element.isObject()) {
      core::log::logErrorMessage("Received invalid stream sequence object", ERROR_LOCATION);
      markUnreadable();
      return;
    }
    const Object entry = element.getObject();
    StreamSequence sequence;
    Error error = readObject(entry, "requestId", sequence.requestId);
    if (!error)
      error = readObject(entry, "seqId", sequence.seqId);
    if (error) {
      failRead(error, ERROR_LOCATION);
      return;
    }
    // Reached only when both numbers were read, so no half-filled entry is stored. Entries before
    // a faulty one stay in sequences_.
    sequences_.push_back(sequence);
  }
}

// ---- JobStatusResponse ------------------------------------------------------------------------

JobStatusResponse::JobStatusResponse(std::uint64_t responseId,
                                     const std::vector<StreamSequence>& sequences,
                                     const Object& jobStatus)
    : MultiStreamResponse(JobStatusResponseType, responseId, sequences) {
  // The job's members go beside "sequences" at the top level, where the parsing constructor looks
  // for "id", "name" and "status".
  insertMembers(json_, jobStatus);
}

JobStatusResponse::JobStatusResponse(const Object& json) : MultiStreamResponse(json) {
  // These reads run even if the base constructor stopped early, as its return ends only its own
  // body. The first failure ends the chain, so later fields are not read.
  Error error = readObject(json_, "id", jobId_);
  if (!error)
    error = readObject(json_, "name", jobName_);
  if (!error)
    error = readObject(json_, "status", jobStatus_);
  if (error)
    failRead(error, ERROR_LOCATION);
}

// ---- JobResourceUtilizationResponse -----------------------------------------------------------

JobResourceUtilizationResponse::JobResourceUtilizationResponse(
    std::uint64_t responseId, bool complete, const std::vector<StreamSequence>& sequences,
    const Object& sample)
    : MultiStreamResponse(JobResourceUtilizationResponseType, responseId, sequences),
      complete_(complete) {
  json_.insert("complete", complete);
  insertMembers(json_, sample);
}

JobResourceUtilizationResponse::JobResourceUtilizationResponse(const Object& json)
    : MultiStreamResponse(json) {
  if (Error error = readObject(json_, "complete", complete_))
    failRead(error, ERROR_LOCATION);
}

// ---- JobOutputResponse ------------------------------------------------------------------------

JobOutputResponse::JobOutputResponse(std::uint64_t requestId, std::uint64_t responseId,
                                     const Object& output, bool complete)
    : PluginResponse(JobOutputResponseType, requestId, responseId), complete_(complete) {
  // Only "complete" is written here; "seqId", "output" and "outputType" must come in through
  // `output`.
  json_.insert("complete", complete);
  insertMembers(json_, output);
}

JobOutputResponse::JobOutputResponse(const Object& json) : PluginResponse(json) {
  // A "seqId" beyond the 32-bit range does not read as an int and so makes the response
  // invalid rather than wrapping into a sequence number that seems to go backwards.
  Error error = readObject(json_, "seqId", seqId_);
  if (!error)
    error = readObject(json_, "complete", complete_);
  if (error)
    failRead(error, ERROR_LOCATION);

  // An optional target separates a failed read from a successful one without a value, which leaves
  // output_ unchanged.
  std::optional<std::string> text;
  if (Error textError = readObject(json_, "output", text))
    failRead(textError, ERROR_LOCATION);
  else if (text)
    output_ = *text;

  // Cleared so that the output text cannot be taken for the type when "outputType" yields no
  // value.
  text.reset();
  if (Error typeError = readObject(json_, "outputType", text))
    failRead(typeError, ERROR_LOCATION);
  else if (text)
    outputType_ = *text;
}

}  // namespace job_launcher::plugins
