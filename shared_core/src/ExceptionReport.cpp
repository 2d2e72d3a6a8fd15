#include <shared_core/ExceptionReport.hpp>

#include <exception>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace core {

std::string currentExceptionMessage() {
  const std::exception_ptr current = std::current_exception();
  if (!current)
    return "Unknown exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string("Unexpected exception: ") + e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

namespace log {

void logCurrentException(const ErrorLocation& location) {
  try {
    logErrorMessage(currentExceptionMessage(), location);
  } catch (...) {
    // Called from handlers that must not throw; a failed report is dropped.
  }
}

}  // namespace log
}  // namespace core
