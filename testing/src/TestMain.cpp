// The main function of every test program. CTest runs a program once per test suite, so a
// suite whose cases were all skipped (a service or an account that this machine lacks) must
// say so through its exit code: CTest shows it as skipped instead of passed. A failure still
// exits with 1, whatever else was skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (result == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0)
    return VX_TEST_SKIPPED_EXIT_CODE;  // the suites' SKIP_RETURN_CODE
  return result;
}
