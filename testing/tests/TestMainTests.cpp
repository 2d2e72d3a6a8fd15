#include <string>

#include <gtest/gtest.h>

#include <testing/ChildProgram.hpp>
#include <testing/TestPaths.hpp>

namespace {

// CTest runs each test suite as one process and goes by its exit code: 77 shows the suite as
// skipped, anything else but 0 as failed. A failure must never pass for a skip, nor a
// skipped case hide the cases that ran.
TEST(TestMain, ExitCodeShowsSkippedOnlyWhenEveryCaseSkippedAndNoneFailed) {
  struct Case {
    const char* filter;
    int exitCode;
  };
  const Case cases[] = {
      {"Skips.*", 77},
      {"Skips.First", 77},
      {"Skips.*:Passes.*", 0},
      {"Passes.*", 0},
      {"Skips.*:Fails.*", 1},
      {"Fails.*", 1},
      {"Skips.*:Passes.*:Fails.*", 1},
      {"NoSuchSuite.*", 0},
  };
  for (const Case& c : cases) {
    const test_support::ChildResult result =
        test_support::runChild(VX_MAIN_EXIT_PROBE, {std::string("--gtest_filter=") + c.filter});
    EXPECT_EQ(result.exitCode, c.exitCode) << c.filter << "\n" << result.out << result.err;
  }
}

}  // namespace
