/*
 * Checks that fatal writes its message as the first line on stderr and then dies by SIGABRT.
 */
#include <tools_common/Fatal.hpp>

#include <csignal>

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(FatalDeathTest, WritesTheMessageLineAndAborts) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal("schema core was not registered"), ::testing::KilledBySignal(SIGABRT),
              "^schema core was not registered\n");
}

}  // namespace
}  // namespace tools
