// How every REST handler answers: JSON bodies with "application/json", the no-cache headers
// and the connection closed after the answer; refusals as {"errorCode", "message"} with an
// HTTP status; plugin responses without the launcher-plugin envelope. Safe on any thread.

#ifndef LAUNCHER_API_RESPONSES_HPP
#define LAUNCHER_API_RESPONSES_HPP

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include <shared_core/Error.hpp>

namespace core::json {
class Value;
class Object;
}  // namespace core::json

namespace job_launcher::plugins {
class ErrorResponse;
}

namespace job_launcher {
class RoutingConnectionContext;
}

namespace job_launcher::api {

using Context = std::shared_ptr<RoutingConnectionContext>;

// Writes `value` (object or array) as the whole answer with `status`, then closes.
void writeJsonResponse(const core::json::Value& value, const Context& context, int status);
// The same with the value's compact text.
void writeJsonText(std::string text, const Context& context, int status);
// The same with a text others hold too, written from where it is unless it is compressed.
void writeJsonText(const std::shared_ptr<const std::string>& text, const Context& context,
                   int status);
// Logs the response the connection holds at TRACE ("Writing response") and writes it, closing
// the connection after it. For answers whose body and status are already set.
void sendResponse(const Context& context);
// {"errorCode": errorCode, "message": message} with `status`.
void writeErrorResponse(int status, int errorCode, const std::string& message,
                        const Context& context);
// A plugin error code as an HTTP status: 1→501, 2→400, 3 and 7→404, 4 and 5→503, 6 and 8→409,
// anything else 500.
int errorCodeToHttpStatus(int errorCode);
// Answers with a plugin's error: the mapped status, its code and its message.
void handleErrorResponse(const std::shared_ptr<plugins::ErrorResponse>& response,
                         const Context& context);
// Answers a refusal of the plugin manager: its code as status and body code, its
// "description" property as the message.
void writeSendRefusal(const core::Error& error, const Context& context);
// Erases the members the launcher-plugin protocol adds to every response ("requestId",
// "responseId", "messageType", "sequences", "seqId", "complete") from `object`, which shares
// its document with the response that holds it, and returns it.
core::json::Object& removeMessageEnvelope(core::json::Object& object);

// Reads a request body that must hold exactly one JSON value, white space around it allowed
// (and, as everywhere the launcher reads JSON, comments and trailing commas); false when it
// is no JSON or anything else follows the value, when it nests deeper than
// plugins::kMaxBodyDepth (what every message that carries it can still hold), or when an
// object in it repeats a member's name. `pValue` is unchanged then, and `pReason` (when
// given) says "nested deeper than 248 levels" or "key 'metadata.pod.labels' is repeated"
// for those two, and nothing for text that is no single JSON value.
bool readRequestBody(const std::string& text, core::json::Value* pValue,
                     std::string* pReason = nullptr);
// The request's body read as one JSON object; false after answering 400 "Invalid json object",
// followed by ": " and the reason readRequestBody gives where it gives one.
bool readRequestObject(const Context& context, core::json::Object* pBody);

// Whether `text` is UTF-8 of Unicode scalar values: what every text the launcher hands a plugin
// must be (a plugin takes a message that is not for a broken launcher and ends).
bool isText(const std::string& text);
// Answers 400 "Invalid query string parameter <name>: must be UTF-8 text" for the first of the
// query's parameters named in `names` whose value is no text, and returns true; false when all
// are text.
bool refuseNonTextQuery(const Context& context, std::initializer_list<const char*> names);

// Checks and decodes the "jobId" path parameter (a PathParams map) into the cluster and the
// plugin's job id. On false the request has been answered: 400 "Invalid Job ID - must not be
// empty", "Invalid Job ID - malformed" or "Invalid Job ID - must be UTF-8 text" (what the
// plugins read must be text), or 404 "Job not found" (code 3, as from a plugin) for an id
// that names no single job: empty or "*", which the plugins take for all jobs.
bool decodeJobIdParam(const std::map<std::string, std::string>& pathParams, const Context& context,
                      std::string* pCluster, std::string* pJobId);

namespace v1 {

// Replaces the job's "id" by the cluster-qualified encoded id. False (logged, the job
// unchanged) when "id" is missing, not a string, or cannot be encoded.
bool replaceJobIdWithEncoded(const std::string& cluster, core::json::Object* pJob);
// The same with the job's "id" already read as `id`.
bool replaceJobIdWithEncoded(const std::string& cluster, const std::string& id,
                             core::json::Object* pJob);

}  // namespace v1
}  // namespace job_launcher::api

#endif  // LAUNCHER_API_RESPONSES_HPP
