/*
 * Gives JSON-RPC error codes a Boost.System category, so they travel as ordinary
 * boost::system::error_code values and still print their own text. makeJsonRpcErrorCode joins a
 * code's number to the one category object that jsonRpcCategory returns, and Boost later calls
 * back through that object for texts and comparisons. Apart from its name, only the text table in
 * message is particular to the category; the other overrides hand their work to the base class.
 */
#include <core/json/JsonRpcErrors.hpp>

#include <cstring>

#include <shared_core/Assert.hpp>

namespace core::json {

const char* JsonRpcErrorCategory::name() const noexcept {
  return kJsonRpcCategoryName;
}

// The qualified call matters here and in the forwarding overrides below: without the base class
// name the function would call itself without end.
boost::system::error_condition JsonRpcErrorCategory::default_error_condition(
    int code) const noexcept {
  return boost::system::error_category::default_error_condition(code);
}

bool JsonRpcErrorCategory::equivalent(
    int code, const boost::system::error_condition& condition) const noexcept {
  return boost::system::error_category::equivalent(code, condition);
}

// True only when the code belongs to this category and its number equals the condition; the same
// number from another category does not match.
bool JsonRpcErrorCategory::equivalent(const boost::system::error_code& code,
                                      int condition) const noexcept {
  return boost::system::error_category::equivalent(code, condition);
}

std::string JsonRpcErrorCategory::message(int code) const {
  switch (static_cast<JsonRpcErrorCode>(code)) {
    case JsonRpcErrorCode::Success:
      return "Method call succeeded";
    case JsonRpcErrorCode::ConnectionError:
      return "Unable to connect to service";
    case JsonRpcErrorCode::ServiceUnavailable:
      return "Service currently unavailable";
    case JsonRpcErrorCode::ClientUnauthorized:
      return "Client unauthorized";
    case JsonRpcErrorCode::InvalidClientId:
      return "Invalid client id";
    case JsonRpcErrorCode::InvalidJson:
      return "Invalid json or unexpected error occurred while parsing";
    case JsonRpcErrorCode::InvalidRequest:
      return "Invalid json-rpc request";
    case JsonRpcErrorCode::MethodNotFound:
      return "Method not found";
    case JsonRpcErrorCode::ParamMissing:
      return "Parameter missing";
    case JsonRpcErrorCode::ParamTypeMismatch:
      return "Parameter type mismatch";
    case JsonRpcErrorCode::ParamValueInvalid:
      return "Parameter value invalid";
    case JsonRpcErrorCode::UnexpectedMethodCall:
      return "Unexpected call to method";
    case JsonRpcErrorCode::InvalidClientVersion:
      return "Invalid client version";
    case JsonRpcErrorCode::ServerOffline:
      return "Server is offline";
    case JsonRpcErrorCode::InvalidSession:
      return "Invalid session";
    case JsonRpcErrorCode::LaunchParametersMissing:
      return "Launch parameters for launcher session are missing";
    case JsonRpcErrorCode::ViewingProhibited:
      return "Viewing of this directory/file is prohibited as per configuration";
    case JsonRpcErrorCode::ProfileSessionLimitReached:
      return "The maximum amount of concurrent sessions allowed for the user profile has been "
             "reached";
    case JsonRpcErrorCode::ExecutionError:
      return "Error occurred while executing method";
    case JsonRpcErrorCode::TransmissionError:
      return "Error occurred during transmission";
    case JsonRpcErrorCode::RedirectionUnsupported:
      return "Unsupported redirection requested";
  }
  // Reached by a number that matches no case above. Where BOOST_ASSERT is active it stops the
  // program; otherwise the caller gets the text below.
  BOOST_ASSERT(false);
  return "Unknown error type";
}

// The base version fetches the text through message(int) and copies it into the caller's buffer,
// cut to fit length.
const char* JsonRpcErrorCategory::message(int code, char* buffer,
                                          std::size_t length) const noexcept {
  return boost::system::error_category::message(code, buffer, length);
}

bool JsonRpcErrorCategory::failed(int code) const noexcept {
  return boost::system::error_category::failed(code);
}

const boost::system::error_category& jsonRpcCategory() {
  // Boost tells categories without an id apart by address, so codes must share this one instance;
  // with a second object, equal codes would compare unequal.
  static const JsonRpcErrorCategory instance;
  return instance;
}

namespace {
// Makes the instance before main, so no service thread is the first to build it.
[[maybe_unused]] const boost::system::error_category& kCategoryAtStart = jsonRpcCategory();
}  // namespace

boost::system::error_code makeJsonRpcErrorCode(JsonRpcErrorCode code) {
  return boost::system::error_code(static_cast<int>(code), jsonRpcCategory());
}

}  // namespace core::json
