/*
 * Turns request text into a JsonRpcRequest, collects a handler's outcome in a JsonRpcResponse and
 * writes that as the body of an HTTP response. The response is one JSON object: setting an error
 * or an asynchronous handle removes the result. An Error is translated into that object's error
 * member, so RPC failures reach the client inside the JSON. Synchronous handlers are wrapped into
 * the asynchronous form, and both kinds deliver through a continuation.
 */
#include <core/json/JsonRpc.hpp>

#include <exception>
#include <ostream>
#include <sstream>
#include <utility>

#include <boost/system/errc.hpp>

#include <shared_core/Logger.hpp>

#include <core/http/Response.hpp>

#include "JsonRpcDetail.hpp"

namespace core::json {

namespace {

Error rpcError(JsonRpcErrorCode code, const ErrorLocation& location) {
  return Error(makeJsonRpcErrorCode(code), location);
}

// Unknown members are skipped. A member of the wrong type ends the read at once, and members
// stored before it stay in `request`, so its content counts only on success. Members missing from
// the text keep the value the caller's object had.
Error parseRequestMembers(const std::string& text, JsonRpcRequest* request,
                          const ErrorLocation& location) {
  Value root;
  // parse converts to true on failure, so this refuses both unreadable text and JSON that is not
  // an object.
  if (root.parse(text) || !root.isObject())
    return rpcError(JsonRpcErrorCode::InvalidRequest, location);

  const Object object = root.getObject();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Object::Member member = *it;
    const std::string& name = member.getName();
    const Value value = member.getValue();
    if (name == "method") {
      if (!value.isString())
        return rpcError(JsonRpcErrorCode::InvalidRequest, location);
      request->method = value.getString();
    } else if (name == "params") {
      if (!value.isArray())
        return rpcError(JsonRpcErrorCode::ParamTypeMismatch, location);
      // getValue gives an independent copy, so nothing is moved out of the parsed document.
      request->params = value.getValue<Array>();
    } else if (name == "kwparams") {
      if (!value.isObject())
        return rpcError(JsonRpcErrorCode::ParamTypeMismatch, location);
      request->kwparams = value.getValue<Object>();
    } else if (name == "sourceWnd") {
      if (!value.isString())
        return rpcError(JsonRpcErrorCode::InvalidRequest, location);
      request->sourceWnd = value.getString();
    } else if (name == "clientId") {
      if (!value.isString())
        return rpcError(JsonRpcErrorCode::InvalidRequest, location);
      request->clientId = value.getString();
    } else if (name == "version") {
      // The two version members are lenient: a version that is no number reads as 0.0 and a client
      // version that is no string as empty, without refusing the request.
      const Type type = value.getType();
      request->version = (type == Type::INTEGER || type == Type::REAL) ? value.getDouble() : 0.0;
    } else if (name == "clientVersion") {
      request->clientVersion = value.isString() ? value.getString() : std::string();
    }
  }

  // The method is the one required member; an empty name is refused like a missing one.
  if (request->method.empty())
    return rpcError(JsonRpcErrorCode::InvalidRequest, location);
  return Success();
}

}  // namespace

namespace detail {

// Errors that `parse` returns pass through unchanged. A thrown std::exception becomes InvalidJson,
// with its message kept as a property.
Error guardRequestParse(const std::function<Error()>& parse, const ErrorLocation& location) {
  try {
    return parse();
  } catch (const std::exception& e) {
    Error error = rpcError(JsonRpcErrorCode::InvalidJson, location);
    error.addProperty("exception", e.what());
    return error;
  }
}

}  // namespace detail

void writeErrorCode(const boost::system::error_code& code, Object* object) {
  object->insert(kRpcErrorCode, code.value());
  object->insert(kRpcErrorMessage, code.message());
}

Error parseJsonRpcRequest(const std::string& text, JsonRpcRequest* request) {
  // Taken here and handed down, so that errors made in the helpers name this function as their
  // place.
  const ErrorLocation location = ERROR_LOCATION;
  return detail::guardRequestParse([&]() { return parseRequestMembers(text, request, location); },
                                   location);
}

// Starting with a null result means that a handler which sets nothing still answers with a result
// member.
JsonRpcResponse::JsonRpcResponse() {
  response_.insert(kRpcResult, Value());
}

void JsonRpcResponse::write(std::ostream& os) const {
  response_.write(os);
}

// Any object is accepted, whatever its members. On false the response is unchanged.
bool JsonRpcResponse::parse(const Value& value, JsonRpcResponse* response) {
  if (!value.isObject())
    return false;
  response->response_ = value.getValue<Object>();
  return true;
}

bool JsonRpcResponse::parse(const std::string& text, JsonRpcResponse* response) {
  Value value;
  if (value.parse(text))
    return false;
  return parse(value, response);
}

void JsonRpcResponse::clearResultAndHandle() {
  response_.erase(kRpcResult);
  response_.erase(kRpcAsyncHandle);
}

void JsonRpcResponse::setAsyncHandle(const std::string& handle) {
  response_.erase(kRpcResult);
  response_.erase(kRpcError);
  response_.insert(kRpcAsyncHandle, handle);
}

// An empty message is replaced by the code's own text.
void JsonRpcResponse::setError(const boost::system::error_code& code, const Value& clientInfo,
                               const std::string& message) {
  clearResultAndHandle();
  Object error;
  error.insert(kRpcErrorCode, code.value());
  error.insert(kRpcErrorMessage, message.empty() ? code.message() : message);
  if (!clientInfo.isNull())
    error.insert(kRpcErrorClientInfo, clientInfo);
  // The overload for Error puts the underlying error under this key; a bare code has none, so the
  // member is null.
  error.insert(kRpcError, Value());
  response_.insert(kRpcError, error);
}

// Builds two levels for errors of other categories: the outer code is ExecutionError, and the
// inner object holds the real code, category and message. A system error 2 therefore shows its 2
// in the inner object. Errors of the JSON-RPC category go out on one level, without properties.
void JsonRpcResponse::setError(const Error& error, const Value& clientInfo,
                               bool includeProperties) {
  clearResultAndHandle();

  if (error.getName() == jsonRpcCategory().name()) {
    // Our own codes speak for themselves; the caller's client information is not needed.
    setError(boost::system::error_code(error.getCode(), jsonRpcCategory()), Value(),
             error.getSummary());
    return;
  }

  Object errorObject;
  writeErrorCode(makeJsonRpcErrorCode(JsonRpcErrorCode::ExecutionError), &errorObject);

  Object inner;
  inner.insert(kRpcErrorCode, error.getCode());
  inner.insert(kRpcErrorCategory, error.getName());
  inner.insert(kRpcErrorMessage, error.getSummary());
  errorObject.insert(kRpcError, inner);

  if (!clientInfo.isNull())
    errorObject.insert(kRpcErrorClientInfo, clientInfo);

  if (includeProperties && !error.getProperties().empty()) {
    Object properties;
    for (const auto& [name, value] : error.getProperties())
      properties.insert(name, value);
    errorObject.insert(kRpcErrorProperties, properties);
  }

  response_.insert(kRpcError, errorObject);
}

void JsonRpcResponse::setError(const Error& error, bool includeProperties) {
  setError(error, Value(), includeProperties);
}

void JsonRpcResponse::setError(const Error& error, const std::string& clientInfo,
                               bool includeProperties) {
  setError(error, Value(clientInfo), includeProperties);
}

// A literal converts to bool more readily than to std::string, so without its own overload it
// could be taken for `includeProperties`. Null becomes empty text, as a std::string cannot be
// built from a null pointer.
void JsonRpcResponse::setError(const Error& error, const char* clientInfo, bool includeProperties) {
  setError(error, Value(std::string(clientInfo ? clientInfo : "")), includeProperties);
}

void JsonRpcResponse::setRedirectError(const Error& error, const std::string& url) {
  // Must come first: it creates the error object that the URL is added to.
  setError(error, false);
  // The view shares the response's document, so the member lands inside "error".
  response_[kRpcError].getObject().insert(kRpcRedirectUrl, url);
}

void setError(const Error& error, JsonRpcResponse* response) {
  response->setError(error, Value(error.getMessageOrCategory()), false);
}

// `type` is ignored. The description serves twice, in the Error built here and as the client
// information.
void setError(const std::string& /*type*/, const std::string& description,
              const ErrorLocation& location, JsonRpcResponse* response) {
  Error error = systemError(static_cast<int>(boost::system::errc::state_not_recoverable),
                            description, location);
  response->setError(error, Value(description), true);
}

// A content type set earlier is kept. Status 500 is set here only when the body cannot be written;
// an RPC error travels in the body.
void setJsonRpcResponse(const JsonRpcResponse& jsonRpcResponse, http::Response* response) {
  response->setNoCacheHeaders();
  if (response->contentType().empty())
    response->setContentType("application/json");

  std::stringstream body;
  jsonRpcResponse.write(body);
  Error error = response->setBody(body, http::NullOutputFilter(), 128, false, true);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    response->setError(500, error.getMessage());
  }
}

void setJsonRpcError(const Error& error, http::Response* response, bool includeProperties) {
  JsonRpcResponse jsonRpcResponse;
  jsonRpcResponse.setError(error, Value(), includeProperties);
  setJsonRpcResponse(jsonRpcResponse, response);
  response->setApiErrorText(error.getSummary());
}

// On false the error is logged and already written into `response`, so the caller has nothing left
// to answer. After a method mismatch `request` is filled all the same.
bool parseJsonRpcRequestForMethod(const std::string& text, const std::string& method,
                                  JsonRpcRequest* request, http::Response* response) {
  Error error = parseJsonRpcRequest(text, request);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    setJsonRpcError(error, response);
    return false;
  }
  if (request->method != method) {
    Error notFound(JsonRpcErrorCode::MethodNotFound, ERROR_LOCATION);
    notFound.addProperty("method", request->method);
    core::log::logError(notFound, ERROR_LOCATION);
    setJsonRpcError(notFound, response);
    return false;
  }
  return true;
}

// The continuation runs before this returns and gets a pointer to a local response, so it must
// copy what it wants to keep. The handler's error is passed beside the response, not written into
// it.
void runSynchronousHandler(const JsonRpcSyncHandler& handler, const JsonRpcRequest& request,
                           const JsonRpcContinuation& continuation) {
  JsonRpcResponse response;
  if (request.flag)
    response.setFlag(true);
  Error error = handler(request, &response);
  continuation(error, &response);
}

JsonRpcAsyncHandler adaptToAsync(const JsonRpcSyncHandler& handler) {
  // The handler is captured by copy, because the returned function may outlive the argument.
  return [handler](const JsonRpcRequest& request, const JsonRpcContinuation& continuation) {
    runSynchronousHandler(handler, request, continuation);
  };
}

JsonRpcAsyncMethod adaptMethodToAsync(const std::string& name, const JsonRpcSyncHandler& handler) {
  return JsonRpcAsyncMethod(name, true, adaptToAsync(handler));
}

}  // namespace core::json
