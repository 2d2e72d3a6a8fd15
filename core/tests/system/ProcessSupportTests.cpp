/*
 * Checks that ProcessArgs builds a null-terminated argument array from copied strings, and that
 * retrySystemCall repeats a call interrupted by EINTR but returns other failures at once.
 */
#include <core/system/ProcessSupport.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::system {
namespace {

TEST(ProcessArgs, EmptyListHasOnlyTheTerminator) {
  ProcessArgs args({});
  EXPECT_EQ(args.argCount(), 0u);
  ASSERT_NE(args.args(), nullptr);
  EXPECT_EQ(args.args()[0], nullptr);
}

// A space does not split an entry and an empty string is not dropped, so four inputs give four
// entries. The pointers must differ from the input's, which proves that the text was copied.
TEST(ProcessArgs, CopiesEachStringAsOneEntry) {
  const std::vector<std::string> input = {"/bin/echo", "two words", "", "a=b c"};
  ProcessArgs args(input);
  ASSERT_EQ(args.argCount(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    EXPECT_STREQ(args.args()[i], input[i].c_str()) << i;
    EXPECT_NE(static_cast<const void*>(args.args()[i]), static_cast<const void*>(input[i].c_str()));
  }
  EXPECT_EQ(args.args()[input.size()], nullptr);
}

TEST(RetrySystemCall, RetriesInterruptedCalls) {
  int calls = 0;
  std::int64_t result = 0;
  Error error = retrySystemCall(
      [&calls]() -> std::int64_t {
        ++calls;
        // Calls 1 and 2 are interrupted and call 3 returns 4, hence the three calls expected
        // below.
        if (calls <= 2) {
          errno = EINTR;
          return -1;
        }
        return 4;
      },
      ERROR_LOCATION, &result);
  EXPECT_FALSE(error);
  EXPECT_EQ(result, 4);
  EXPECT_EQ(calls, 3);
}

TEST(RetrySystemCall, OtherFailuresAreReturned) {
  std::int64_t result = 0;
  int calls = 0;
  const ErrorLocation location = ERROR_LOCATION;
  Error error = retrySystemCall(
      [&calls]() -> std::int64_t {
        ++calls;
        errno = EBADF;
        return -1;
      },
      location, &result);
  EXPECT_EQ(calls, 1);
  // The destination receives the raw -1 even though an error is returned.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error.getCode(), EBADF);
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getLocation(), location);
}

TEST(RetrySystemCall, IntFormAndNoDestination) {
  int result = 0;
  EXPECT_FALSE(retrySystemCall(std::function<int()>([]() { return 7; }), ERROR_LOCATION, &result));
  EXPECT_EQ(result, 7);
  EXPECT_FALSE(retrySystemCall([]() -> std::int64_t { return 0; }, ERROR_LOCATION));
  // An empty function is not turned into an Error: its exception reaches the caller.
  EXPECT_THROW(retrySystemCall(std::function<std::int64_t()>(), ERROR_LOCATION),
               std::bad_function_call);
}

}  // namespace
}  // namespace core::system
