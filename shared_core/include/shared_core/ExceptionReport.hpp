// What a catch-all handler says about the exception it caught, so that every place that must
// not let an exception escape reports it in the same words.

#ifndef SHARED_CORE_EXCEPTION_REPORT_HPP
#define SHARED_CORE_EXCEPTION_REPORT_HPP

#include <string>

namespace core {

class ErrorLocation;

// Inside a catch handler: "Unexpected exception: " and the text of what() for a
// std::exception, "Unknown exception" for anything else. Outside a handler: "Unknown exception".
std::string currentExceptionMessage();

namespace log {

// Inside a catch handler: logs currentExceptionMessage() at ERROR with `location` (the
// handler's own, so the log line names where the exception was caught). Never throws.
void logCurrentException(const ErrorLocation& location);

}  // namespace log
}  // namespace core

#endif  // SHARED_CORE_EXCEPTION_REPORT_HPP
