// The "jsonrpc" error category: fixed codes and texts with which JSON readers all over the
// system report malformed input. Kept apart from the request and response types so that a
// reader needs only Boost.System to use it.

#ifndef CORE_JSON_JSON_RPC_ERRORS_HPP
#define CORE_JSON_JSON_RPC_ERRORS_HPP

#include <string>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace core::json {

// Scoped, so that `Success` does not hide core::Success inside core::json.
enum class JsonRpcErrorCode {
  Success = 0,
  ConnectionError = 1,
  ServiceUnavailable = 2,
  ClientUnauthorized = 3,
  InvalidClientId = 4,
  InvalidJson = 5,
  InvalidRequest = 6,
  MethodNotFound = 7,
  ParamMissing = 8,
  ParamTypeMismatch = 9,
  ParamValueInvalid = 10,
  UnexpectedMethodCall = 11,
  InvalidClientVersion = 12,
  ServerOffline = 13,
  InvalidSession = 14,
  LaunchParametersMissing = 17,
  ViewingProhibited = 18,
  ProfileSessionLimitReached = 20,
  ExecutionError = 100,
  TransmissionError = 200,
  RedirectionUnsupported = 300
};

inline constexpr char kJsonRpcCategoryName[] = "jsonrpc";

// Named "jsonrpc". A code outside the table reads "Unknown error type" and is reported as a
// failed assertion (logged, never fatal).
class JsonRpcErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  boost::system::error_condition default_error_condition(int code) const noexcept override;
  bool equivalent(int code,
                  const boost::system::error_condition& condition) const noexcept override;
  bool equivalent(const boost::system::error_code& code, int condition) const noexcept override;
  std::string message(int code) const override;
  const char* message(int code, char* buffer, std::size_t length) const noexcept override;
  bool failed(int code) const noexcept override;
};

// The one instance of the process.
const boost::system::error_category& jsonRpcCategory();

boost::system::error_code makeJsonRpcErrorCode(JsonRpcErrorCode code);

// Lets `core::Error(JsonRpcErrorCode::ParamTypeMismatch, ERROR_LOCATION)` be written directly.
inline boost::system::error_code make_error_code(JsonRpcErrorCode code) {
  return makeJsonRpcErrorCode(code);
}

}  // namespace core::json

namespace boost::system {
template <>
struct is_error_code_enum<::core::json::JsonRpcErrorCode> : std::true_type {};
}  // namespace boost::system

#endif  // CORE_JSON_JSON_RPC_ERRORS_HPP
