// A test program built on the test programs' own main function, with cases that pass, skip
// and fail; TestMainTests.cpp runs it with filters to see the exit codes CTest goes by.
#include <gtest/gtest.h>

TEST(Skips, First) {
  GTEST_SKIP() << "skipped on purpose";
}

TEST(Skips, Second) {
  GTEST_SKIP() << "skipped on purpose";
}

TEST(Passes, One) {
  SUCCEED();
}

TEST(Fails, One) {
  FAIL() << "failed on purpose";
}
