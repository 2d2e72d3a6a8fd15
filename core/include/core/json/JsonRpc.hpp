// A small JSON-RPC layer: the request record parsed from JSON text, the response record
// holding the JSON object sent back, the writers of a response into an HTTP response, and
// adapters from synchronous to asynchronous method handlers.

#ifndef CORE_JSON_JSON_RPC_HPP
#define CORE_JSON_JSON_RPC_HPP

#include <functional>
#include <iosfwd>
#include <string>
#include <tuple>

#include <boost/system/error_code.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <core/json/JsonRpcErrors.hpp>

namespace core::http {
class Response;
}

namespace core::json {

inline constexpr char kRpcResult[] = "result";
inline constexpr char kRpcError[] = "error";
inline constexpr char kRpcAsyncHandle[] = "asyncHandle";
inline constexpr char kRpcErrorCode[] = "code";
inline constexpr char kRpcErrorMessage[] = "message";
inline constexpr char kRpcErrorClientInfo[] = "client_info";
inline constexpr char kRpcErrorCategory[] = "category";
inline constexpr char kRpcErrorProperties[] = "properties";
inline constexpr char kRpcRedirectUrl[] = "redirect_url";

// The JSON member names are the field names.
struct JsonRpcRequest {
  std::string method;
  Array params;
  Object kwparams;
  std::string sourceWnd;
  std::string clientId;
  double version = 0.0;
  std::string clientVersion;
  // Set by the receiver, never read from JSON; the synchronous adapter carries it to the
  // response.
  bool flag = false;
};

// "code" to the code's value and "message" to the code's text.
void writeErrorCode(const boost::system::error_code& code, Object* object);

// Fills `request` from JSON text, taking the members in document order. The first bad member
// ends the parse: fields stored before it keep their new values, absent ones keep what the
// request held. Every failure is a "jsonrpc" error: not an object or a bad "method",
// "sourceWnd" or "clientId" gives InvalidRequest, a bad "params" or "kwparams"
// ParamTypeMismatch, an empty method InvalidRequest; an exception while parsing gives
// InvalidJson with the property "exception". Never throws.
Error parseJsonRpcRequest(const std::string& text, JsonRpcRequest* request);

class JsonRpcResponse {
 public:
  // Left open by design: stored for the caller, never called here.
  using Callback = std::function<void()>;

  // Holds {"result": null}.
  JsonRpcResponse();

  const Object& getRawResponse() const { return response_; }

  void write(std::ostream& os) const;

  // False when the value is not an object; otherwise the response object becomes (a copy of)
  // it.
  static bool parse(const Value& value, JsonRpcResponse* response);
  // False when the text is not valid JSON or not an object; the parse error is dropped.
  static bool parse(const std::string& text, JsonRpcResponse* response);

  // Removes "result" and "error" and sets "asyncHandle".
  void setAsyncHandle(const std::string& handle);

  // Every form first removes "result" and "asyncHandle", then sets "error".
  // The error object holds "code", "message" (the code's own text when `message` is empty),
  // "client_info" unless it is null, and "error": null.
  void setError(const boost::system::error_code& code, const Value& clientInfo = Value(),
                const std::string& message = std::string());
  // A "jsonrpc" error becomes the form above with its summary as message and no client
  // information. Any other error becomes ExecutionError with the error's code, name and
  // summary under "error", then "client_info" unless null, then, when asked and present,
  // its properties as strings under "properties".
  void setError(const Error& error, const Value& clientInfo, bool includeProperties);
  void setError(const Error& error, bool includeProperties);
  void setError(const Error& error, const std::string& clientInfo, bool includeProperties);
  void setError(const Error& error, const char* clientInfo, bool includeProperties);

  // setError without properties, then "redirect_url" inside "error".
  void setRedirectError(const Error& error, const std::string& url);

  void setCallback(const Callback& callback) { callback_ = callback; }
  const Callback& callback() const { return callback_; }

  bool flag() const { return flag_; }
  void setFlag(bool flag) { flag_ = flag; }

 private:
  void clearResultAndHandle();

  Object response_;
  Callback callback_;
  bool flag_ = false;
};

// Client information: the error's message, else its "category" property, else its name;
// properties are not included.
void setError(const Error& error, JsonRpcResponse* response);

// A system error 131 (state not recoverable) carrying `description` as its "description"
// property, made at `location`; the description is also the client information and the
// properties are included. `type` is accepted for callers that name the failure and not used.
void setError(const std::string& type, const std::string& description,
              const ErrorLocation& location, JsonRpcResponse* response);

// No-cache headers; "application/json" unless a Content-Type is already set; the JSON text as
// body (gzip-compressed when the response's Content-Encoding asks for it). A body that
// cannot be set is logged and turns the response into a 500 error page.
void setJsonRpcResponse(const JsonRpcResponse& jsonRpcResponse, http::Response* response);

// The error as a JSON-RPC response, with the error's summary kept as the response's API
// error text.
void setJsonRpcError(const Error& error, http::Response* response, bool includeProperties = false);

// True when `text` is a valid request for exactly `method`. Otherwise the failure has been
// logged at ERROR and written into `response` as a JSON-RPC error (its status untouched).
bool parseJsonRpcRequestForMethod(const std::string& text, const std::string& method,
                                  JsonRpcRequest* request, http::Response* response);

using JsonRpcSyncHandler = std::function<Error(const JsonRpcRequest&, JsonRpcResponse*)>;
using JsonRpcContinuation = std::function<void(const Error&, JsonRpcResponse*)>;
using JsonRpcAsyncHandler = std::function<void(const JsonRpcRequest&, const JsonRpcContinuation&)>;
// Method name, a flag (always true for adapted handlers) and the handler.
using JsonRpcAsyncMethod = std::tuple<std::string, bool, JsonRpcAsyncHandler>;

// Runs `handler` on a new response (which takes the request's flag) and hands its error and
// the response to `continuation`.
void runSynchronousHandler(const JsonRpcSyncHandler& handler, const JsonRpcRequest& request,
                           const JsonRpcContinuation& continuation);

JsonRpcAsyncHandler adaptToAsync(const JsonRpcSyncHandler& handler);

JsonRpcAsyncMethod adaptMethodToAsync(const std::string& name, const JsonRpcSyncHandler& handler);

}  // namespace core::json

#endif  // CORE_JSON_JSON_RPC_HPP
