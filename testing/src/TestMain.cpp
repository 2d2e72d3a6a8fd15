// The main function of every test program. CTest runs a program once per test suite, so a
// suite whose cases were all skipped (a service or an account that this machine lacks) must
// say so through its exit code: CTest shows it as skipped instead of passed. A failure still
// exits with 1, whatever else was skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Known to CTest as the suites' SKIP_RETURN_CODE.
constexpr int kAllSkippedExitCode = 77;

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (result == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0)
    return kAllSkippedExitCode;
  return result;
}
