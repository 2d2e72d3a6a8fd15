/*
 * Reads the test hooks through a caller-supplied lookup and carries out the delay and the staged
 * failure. Values are checked when read, so a malformed one is reported before the caller acts on
 * any hook.
 */
#include <drastel/HooksForTest.hpp>

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <shared_core/system/PosixSystem.hpp>

namespace drastel {

namespace {

// A decimal number of at most `maxDigits` digits, nothing else.
std::optional<unsigned> parseDecimal(const std::string& text, std::size_t maxDigits) {
  // The digit limit also prevents overflow: nine digits give at most 999999999, which fits a
  // 32-bit unsigned.
  if (text.empty() || text.size() > maxDigits)
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

Failure hookFailure(const char* variable, const std::string& value, const char* expected) {
  return Failure{kExitUsage,
                 std::string(variable) + " " + quoteForMessage(value) + ": expected " + expected};
}

}  // namespace

Outcome<HooksForTest> readHooksForTest(const EnvironmentLookup& lookup) {
  HooksForTest hooks;
  const char* delay = lookup(kHandOverDelayVariable);
  if (delay != nullptr && *delay != '\0') {
    hooks.handOverDelayMs = parseDecimal(delay, 9);
    if (!hooks.handOverDelayMs)
      return tl::unexpected(
          hookFailure(kHandOverDelayVariable, delay, "a whole number of milliseconds"));
  }
  // Unlike the other two variables, an empty text still turns the hook on; the job then fails
  // without output.
  if (const char* text = lookup(kFailTextVariable))
    hooks.failText = std::string(text);
  const char* status = lookup(kFailStatusVariable);
  if (status != nullptr && *status != '\0') {
    std::optional<unsigned> value = parseDecimal(status, 3);
    // Three digits allow up to 999, so the upper bound needs its own check.
    if (!value || *value > 255)
      return tl::unexpected(hookFailure(kFailStatusVariable, status, "an exit status 0 to 255"));
    hooks.failStatus = static_cast<int>(*value);
  }
  return hooks;
}

void sleepMilliseconds(unsigned milliseconds) {
  struct timespec remaining;
  remaining.tv_sec = milliseconds / 1000;
  remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // nanosleep stores the unslept time back into `remaining`, so a signal does not restart the full
  // wait.
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

int failForTest(const std::string& text, int status) {
  // Two writes with a pause between them, so that a caller reading standard error sees the
  // text arrive in more than one piece.
  const std::size_t half = (text.size() + 1) / 2;
  // The first part takes the odd byte: five bytes are written as three, then two.
  core::system::posix::writeAll(STDERR_FILENO, text.substr(0, half));
  sleepMilliseconds(200);
  core::system::posix::writeAll(STDERR_FILENO, text.substr(half));
  return status;
}

}  // namespace drastel
