/*
 * Pins the number and the text of the JSON-RPC error codes and checks how they carry over into
 * boost's error_code and the core Error type. One table drives the known codes and a list of other
 * integers drives the fallback text. The last test builds an Error both through
 * makeJsonRpcErrorCode and straight from an enumerator. The log is captured too, because the
 * fallback logs a failed assertion while known codes must log nothing.
 */
#include <core/json/JsonRpcErrors.hpp>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>

#include <testing/LogCapture.hpp>

namespace core::json {
namespace {

using core::log::LogLevel;
using test_support::LogCapture;

TEST(JsonRpcErrors, EveryCodeHasItsText) {
  // The integers stand beside the enumerators, so renumbering the enumeration fails here. The gaps
  // 15, 16 and 19 serve as unknown values in the next test.
  struct Case {
    JsonRpcErrorCode code;
    int value;
    const char* message;
  } cases[] = {
      {JsonRpcErrorCode::Success, 0, "Method call succeeded"},
      {JsonRpcErrorCode::ConnectionError, 1, "Unable to connect to service"},
      {JsonRpcErrorCode::ServiceUnavailable, 2, "Service currently unavailable"},
      {JsonRpcErrorCode::ClientUnauthorized, 3, "Client unauthorized"},
      {JsonRpcErrorCode::InvalidClientId, 4, "Invalid client id"},
      {JsonRpcErrorCode::InvalidJson, 5, "Invalid json or unexpected error occurred while parsing"},
      {JsonRpcErrorCode::InvalidRequest, 6, "Invalid json-rpc request"},
      {JsonRpcErrorCode::MethodNotFound, 7, "Method not found"},
      {JsonRpcErrorCode::ParamMissing, 8, "Parameter missing"},
      {JsonRpcErrorCode::ParamTypeMismatch, 9, "Parameter type mismatch"},
      {JsonRpcErrorCode::ParamValueInvalid, 10, "Parameter value invalid"},
      {JsonRpcErrorCode::UnexpectedMethodCall, 11, "Unexpected call to method"},
      {JsonRpcErrorCode::InvalidClientVersion, 12, "Invalid client version"},
      {JsonRpcErrorCode::ServerOffline, 13, "Server is offline"},
      {JsonRpcErrorCode::InvalidSession, 14, "Invalid session"},
      {JsonRpcErrorCode::LaunchParametersMissing, 17,
       "Launch parameters for launcher session are missing"},
      {JsonRpcErrorCode::ViewingProhibited, 18,
       "Viewing of this directory/file is prohibited as per configuration"},
      {JsonRpcErrorCode::ProfileSessionLimitReached, 20,
       "The maximum amount of concurrent sessions allowed for the user profile has been reached"},
      {JsonRpcErrorCode::ExecutionError, 100, "Error occurred while executing method"},
      {JsonRpcErrorCode::TransmissionError, 200, "Error occurred during transmission"},
      {JsonRpcErrorCode::RedirectionUnsupported, 300, "Unsupported redirection requested"},
  };
  LogCapture capture;
  for (const auto& c : cases) {
    boost::system::error_code ec = makeJsonRpcErrorCode(c.code);
    EXPECT_EQ(ec.value(), c.value) << c.message;
    // An error_code refers to its category instead of copying it, so the address shows that the
    // one shared instance is used.
    EXPECT_EQ(&ec.category(), &jsonRpcCategory()) << c.message;
    EXPECT_EQ(ec.message(), c.message) << c.value;
    // Code 0 is success, every other code a failure.
    EXPECT_EQ(static_cast<bool>(ec), c.value != 0) << c.value;
  }
  EXPECT_TRUE(capture.empty());
}

TEST(JsonRpcErrors, UnknownCodeIsReportedAndNeverFatal) {
  // 15, 16 and 19 lie in gaps, 21, 99 and 101 sit next to known codes, and -1 is below the range.
  for (int value : {15, 16, 19, 21, 99, 101, -1}) {
    // A fresh capture for each value keeps the warning logged for 15 from satisfying the check for
    // 16.
    LogCapture capture;
    EXPECT_EQ(jsonRpcCategory().message(value), "Unknown error type") << value;
    EXPECT_TRUE(capture.contains(LogLevel::WARNING, "ASSERTION FAILED: false")) << value;
  }
}

TEST(JsonRpcErrors, CoreErrorFromCode) {
  EXPECT_STREQ(jsonRpcCategory().name(), "jsonrpc");
  EXPECT_EQ(&jsonRpcCategory(), &jsonRpcCategory());

  Error error(makeJsonRpcErrorCode(JsonRpcErrorCode::InvalidJson), ERROR_LOCATION);
  EXPECT_TRUE(error);
  EXPECT_EQ(error.getName(), "jsonrpc");
  EXPECT_EQ(error.getCode(), 5);
  EXPECT_EQ(error.getMessage(), "Invalid json or unexpected error occurred while parsing");

  // The enumeration converts on its own, as readers elsewhere write it.
  Error direct(JsonRpcErrorCode::ParamTypeMismatch, ERROR_LOCATION);
  EXPECT_EQ(direct.getName(), "jsonrpc");
  EXPECT_EQ(direct.getCode(), 9);
  EXPECT_EQ(direct.getMessage(), "Parameter type mismatch");
  // The left side carries a real location and the right side an empty one, so equality must not
  // depend on where an error was raised.
  EXPECT_EQ(direct,
            Error(makeJsonRpcErrorCode(JsonRpcErrorCode::ParamTypeMismatch), ErrorLocation()));
}

}  // namespace
}  // namespace core::json
