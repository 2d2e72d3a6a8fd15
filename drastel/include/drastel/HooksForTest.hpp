// Test hooks of the helper, read from the environment the job is started with, so that tests
// of its callers can see the process before the hand-over and a failure to start the job.
// They act after the user switch, just before the shell would run: a user can only delay or
// fail their own job with them.

#ifndef DRASTEL_HOOKS_FOR_TEST_HPP
#define DRASTEL_HOOKS_FOR_TEST_HPP

#include <functional>
#include <optional>
#include <string>

#include <drastel/Options.hpp>

namespace drastel {

inline constexpr char kHandOverDelayVariable[] = "DRASTEL_TEST_HANDOVER_DELAY_MS";
inline constexpr char kFailTextVariable[] = "DRASTEL_TEST_FAIL_TEXT";
inline constexpr char kFailStatusVariable[] = "DRASTEL_TEST_FAIL_STATUS";

struct HooksForTest {
  // Wait this long just before the hand-over.
  std::optional<unsigned> handOverDelayMs;
  // Instead of the hand-over: write this text to standard error, in two writes 200 ms
  // apart, and exit with `failStatus`.
  std::optional<std::string> failText;
  int failStatus = 1;
};

// A variable's value, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// Unset or empty variables leave a hook off (the failure hook is on whenever its text is set).
// A delay that is not a whole number of milliseconds (at most 9 digits) or a status outside
// 0 to 255 is kExitUsage.
Outcome<HooksForTest> readHooksForTest(const EnvironmentLookup& lookup);

// Sleeps for the milliseconds, resuming after signals.
void sleepMilliseconds(unsigned milliseconds);

// Carries out the failure hook; returns the status to exit with.
int failForTest(const std::string& text, int status);

}  // namespace drastel

#endif  // DRASTEL_HOOKS_FOR_TEST_HPP
