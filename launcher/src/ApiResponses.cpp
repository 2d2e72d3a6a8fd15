#include <launcher/ApiResponses.hpp>

#include <optional>
#include <sstream>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <core/StringUtils.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <http_server/AsyncConnection.hpp>
#include <launcher/Server.hpp>
#include <launcher_protocol/JobListText.hpp>
#include <launcher_protocol/LauncherUtils.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/json/JsonUtils.hpp>

namespace job_launcher::api {

bool readRequestBody(const std::string& text, core::json::Value* pValue, std::string* pReason) {
  // No JSON text holds a NUL byte (in a string it must be escaped), and the readers take one
  // for the end of the text.
  if (text.find('\0') != std::string::npos)
    return false;
  core::json::Value value;
  if (core::Error error = core::json::parseNestedAtMost(value, text, plugins::kMaxBodyDepth)) {
    // The reader stops at a container past the limit as its handler refuses it.
    if (error.getCode() == rapidjson::kParseErrorTermination && pReason != nullptr)
      *pReason = "nested deeper than " + std::to_string(plugins::kMaxBodyDepth) + " levels";
    return false;
  }
  // The JSON reader of the tree stops after the first value and ignores the rest, which
  // would take "{...} junk" for the object. Read again without that stop, anything but white
  // space after the value is an error. The first read bounded the value's depth; this one
  // only checks, it builds nothing.
  std::size_t start = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    start = 3;
  rapidjson::MemoryStream stream(text.data() + start, text.size() - start);
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::Reader reader;
  if (reader
          .Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(stream,
                                                                                      ignore)
          .IsError())
    return false;
  // Readers differ in which of two members of one name they take: the launcher's checks, a
  // plugin's and the code that acts must all see the same one.
  if (std::optional<std::string> repeated = core::json::findRepeatedMember(value)) {
    if (pReason != nullptr)
      *pReason = "key '" + *repeated + "' is repeated";
    return false;
  }
  *pValue = std::move(value);
  return true;
}

bool readRequestObject(const Context& context, core::json::Object* pBody) {
  core::json::Value body;
  std::string reason;
  if (!readRequestBody(context->connection()->request()->body(), &body, &reason) ||
      !body.isObject()) {
    writeErrorResponse(400, 400, "Invalid json object" + (reason.empty() ? "" : ": " + reason),
                       context);
    return false;
  }
  *pBody = body.getObject();
  return true;
}

void writeJsonResponse(const core::json::Value& value, const Context& context, int status) {
  writeJsonText(value.write(), context, status);
}

namespace {

void setJsonHeaders(core::http::Response* response) {
  response->setNoCacheHeaders();
  if (response->contentType().empty())
    response->setContentType("application/json");
}

}  // namespace

void writeJsonText(const std::shared_ptr<const std::string>& text, const Context& context,
                   int status) {
  core::http::Response* response = context->connection()->response();
  if (response->contentEncoding() == "gzip") {
    writeJsonText(*text, context, status);
    return;
  }
  setJsonHeaders(response);
  response->setBody(text);
  response->setStatusCode(status);
  sendResponse(context);
}

void writeJsonText(std::string text, const Context& context, int status) {
  const std::shared_ptr<core::http::AsyncConnection>& connection = context->connection();
  core::http::Response* response = connection->response();
  setJsonHeaders(response);
  // Without compression the body setter's chain passes the text through unchanged, so an
  // answer that is not gzipped takes the text as it is.
  if (response->contentEncoding() != "gzip") {
    response->setBody(std::move(text));
    response->setStatusCode(status);
    sendResponse(context);
    return;
  }
  std::istringstream body(text);
  if (core::Error error =
          response->setBody(body, core::http::NullOutputFilter(), 128, false, true)) {
    core::log::logError(error, ERROR_LOCATION);
    response->setError(500, error.getMessage());
  } else {
    response->setStatusCode(status);
  }
  sendResponse(context);
}

void sendResponse(const Context& context) {
  const std::shared_ptr<core::http::AsyncConnection>& connection = context->connection();
  core::http::Response* response = connection->response();
  core::log::logTraceAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"responseStatus", response->statusCode()},
                                                 {"responseBody", response->body()},
                                                 {"requestId", context->requestId()},
                                                 {"user", context->effectiveUser()}};
    return std::string("Writing response");
  });
  connection->writeResponse(true, [](const boost::system::error_code&, std::size_t) {});
}

void writeErrorResponse(int status, int errorCode, const std::string& message,
                        const Context& context) {
  core::json::Object body;
  body["errorCode"] = errorCode;
  body["message"] = message;
  writeJsonResponse(body, context, status);
}

int errorCodeToHttpStatus(int errorCode) {
  static constexpr int kStatuses[] = {501, 400, 404, 503, 503, 409, 404, 409};
  const unsigned index = static_cast<unsigned>(errorCode) - 1u;
  if (index > 7u)
    return 500;
  return kStatuses[index];
}

void handleErrorResponse(const std::shared_ptr<plugins::ErrorResponse>& response,
                         const Context& context) {
  writeErrorResponse(errorCodeToHttpStatus(response->getErrorCode()), response->getErrorCode(),
                     response->getErrorMessage(), context);
}

void writeSendRefusal(const core::Error& error, const Context& context) {
  writeErrorResponse(error.getCode(), error.getCode(), error.getProperty("description"), context);
}

core::json::Object& removeMessageEnvelope(core::json::Object& object) {
  for (const char* name : plugins::JobListText::envelopeNames())
    object.erase(name);
  return object;
}

bool decodeJobIdParam(const std::map<std::string, std::string>& pathParams, const Context& context,
                      std::string* pCluster, std::string* pJobId) {
  auto it = pathParams.find("jobId");
  const std::string value = it == pathParams.end() ? std::string() : it->second;
  if (value.empty()) {
    writeErrorResponse(400, 400, "Invalid Job ID - must not be empty", context);
    return false;
  }
  if (!util::decodeJobId(value, pCluster, pJobId)) {
    writeErrorResponse(400, 400, "Invalid Job ID - malformed", context);
    return false;
  }
  if (!isText(*pCluster) || !isText(*pJobId)) {
    writeErrorResponse(400, 400, "Invalid Job ID - must be UTF-8 text", context);
    return false;
  }
  // "*" is how the launcher asks a plugin for all jobs; a caller's id names one job or none.
  if (pJobId->empty() || *pJobId == "*") {
    writeErrorResponse(404, plugins::ErrorResponse::JobNotFound, "Job not found", context);
    return false;
  }
  return true;
}

bool isText(const std::string& text) {
  return core::string_utils::findInvalidUtf8(text) == std::string::npos;
}

bool refuseNonTextQuery(const Context& context, std::initializer_list<const char*> names) {
  for (const auto& [name, value] : context->connection()->request()->queryParams()) {
    if (isText(value))
      continue;
    for (const char* wanted : names) {
      if (name == wanted) {
        writeErrorResponse(
            400, 400, "Invalid query string parameter " + name + ": must be UTF-8 text", context);
        return true;
      }
    }
  }
  return false;
}

namespace v1 {

bool replaceJobIdWithEncoded(const std::string& cluster, core::json::Object* pJob) {
  std::string id;
  if (core::Error error = core::json::readObject(*pJob, "id", id)) {
    core::log::logError(error, ERROR_LOCATION);
    return false;
  }
  return replaceJobIdWithEncoded(cluster, id, pJob);
}

bool replaceJobIdWithEncoded(const std::string& cluster, const std::string& id,
                             core::json::Object* pJob) {
  std::string encoded;
  if (!util::encodeJobId(cluster, id, &encoded))
    return false;
  // In place of the first "id", as an assignment through operator[] would, without a handle.
  pJob->insert("id", encoded);
  return true;
}

}  // namespace v1
}  // namespace job_launcher::api
