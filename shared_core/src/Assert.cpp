// The assertion hooks Boost calls when BOOST_ENABLE_ASSERT_HANDLER is defined: a failed
// check leaves one WARNING line with the place of the check, and the program goes on.

#include <shared_core/Assert.hpp>

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace {

const char* orEmpty(const char* text) {
  return text == nullptr ? "" : text;
}

void logFailedCheck(const std::string& message, const char* function, const char* file, long line) {
  try {
    core::log::logWarningMessage(message,
                                 core::ErrorLocation(orEmpty(function), orEmpty(file), line));
  } catch (...) {
    // A failed check must never turn into a failure of the code that made it.
  }
}

}  // namespace

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  logFailedCheck(std::string("ASSERTION FAILED: ") + orEmpty(expr), function, file, line);
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  logFailedCheck(std::string("ASSERTION FAILED: ") + orEmpty(expr) + " - " + orEmpty(msg), function,
                 file, line);
}

}  // namespace boost

namespace core {

void assertionFailed(const char* expression, const char* function, const char* file, long line) {
  boost::assertion_failed(expression, function, file, line);
}

}  // namespace core
