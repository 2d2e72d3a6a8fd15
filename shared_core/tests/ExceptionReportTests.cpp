/*
 * Checks the text currentExceptionMessage() gives for the exception being handled, and the line
 * logCurrentException() sends to the log. Neither is handed the exception, so both are called from
 * inside a catch (...) block and have to find the current one themselves. Logged lines are
 * gathered by a capture and compared afterwards.
 */
#include <shared_core/ExceptionReport.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>

#include "LogCapture.hpp"

namespace core {
namespace {

// What the reporter says about the exception `thrower` throws, asked inside the handler.
std::string messageFor(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return currentExceptionMessage();
  }
  return "nothing thrown";
}

TEST(ExceptionReport, MessageForEachKindOfException) {
  // Whatever derives from std::exception gives the prefix and its what(), even when that is empty.
  // An int or a string literal has no what(), so the fixed text is all there is.
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string expected;
  } cases[] = {
      {"runtime_error", [] { throw std::runtime_error("disk gone"); },
       "Unexpected exception: disk gone"},
      {"system_error",
       [] {
         // what() puts "lock: " before the code's own message, which varies between systems; the
         // expected text is therefore built from the same code.
         throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy), "lock");
       },
       std::string("Unexpected exception: lock: ") +
           std::make_error_code(std::errc::device_or_resource_busy).message()},
      {"empty what", [] { throw std::runtime_error(""); }, "Unexpected exception: "},
      {"int", [] { throw 42; }, "Unknown exception"},
      {"text", [] { throw "not an exception object"; }, "Unknown exception"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(messageFor(c.thrower), c.expected) << c.name;
}

TEST(ExceptionReport, OutsideAHandlerIsUnknown) {
  EXPECT_EQ(currentExceptionMessage(), "Unknown exception");
}

// A handler nested inside another reports its own exception, and the outer one its own
// again once the inner has finished.
TEST(ExceptionReport, NestedHandlersReportTheirOwnException) {
  std::string inner;
  std::string outer;
  try {
    throw std::runtime_error("outer");
  } catch (...) {
    try {
      throw 7;
    } catch (...) {
      inner = currentExceptionMessage();
    }
    outer = currentExceptionMessage();
  }
  EXPECT_EQ(inner, "Unknown exception");
  EXPECT_EQ(outer, "Unexpected exception: outer");
}

class ExceptionReportLog : public test_log::LoggerTest {};

TEST_F(ExceptionReportLog, LogsAtErrorWithTheHandlersLocation) {
  auto lines = capture("exception-report");
  const ErrorLocation where("void Worker::run()", "src/Worker.cpp", 42);
  try {
    throw std::out_of_range("index 9");
  } catch (...) {
    log::logCurrentException(where);
  }
  try {
    // A double is no std::exception: the line loses the detail but must keep the location.
    throw 1.5;
  } catch (...) {
    log::logCurrentException(where);
  }
  const auto logged = lines->lines();
  // ASSERT, because the lines below index both entries.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].first, log::LogLevel::ERROR);
  // Searched for and not compared whole, as the formatted line may hold more around this text.
  EXPECT_NE(logged[0].second.find(
                "Unexpected exception: index 9; LOGGED FROM: void Worker::run() src/Worker.cpp:42"),
            std::string::npos)
      << logged[0].second;
  EXPECT_EQ(logged[1].first, log::LogLevel::ERROR);
  EXPECT_NE(
      logged[1].second.find("Unknown exception; LOGGED FROM: void Worker::run() src/Worker.cpp:42"),
      std::string::npos)
      << logged[1].second;
}

}  // namespace
}  // namespace core
