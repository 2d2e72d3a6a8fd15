#include <core/system/CpuAffinity.hpp>

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>

namespace core::system {
namespace {

using core::testing::runInChild;

TEST(CpuAffinity, EmptyAffinityAndItsTest) {
  const long count = onlineCpuCount();
  ASSERT_GT(count, 0);
  const CpuAffinity empty = emptyCpuAffinity();
  EXPECT_EQ(empty.size(), static_cast<std::size_t>(count));
  EXPECT_TRUE(isCpuAffinityEmpty(empty));
  EXPECT_TRUE(isCpuAffinityEmpty(CpuAffinity()));
  EXPECT_FALSE(isCpuAffinityEmpty(CpuAffinity{false, false, true}));
}

TEST(CpuAffinity, GetMatchesTheKernel) {
  CpuAffinity affinity;
  ASSERT_FALSE(getCpuAffinity(&affinity));
  ASSERT_EQ(affinity.size(), static_cast<std::size_t>(onlineCpuCount()));
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  for (std::size_t cpu = 0; cpu < affinity.size(); ++cpu)
    EXPECT_EQ(affinity[cpu], CPU_ISSET(cpu, &set) != 0) << cpu;
}

TEST(CpuAffinity, AllFalseIsRefused) {
  CpuAffinity before;
  ASSERT_FALSE(getCpuAffinity(&before));
  Error error = setCpuAffinity(emptyCpuAffinity());
  EXPECT_EQ(error.getCode(), EINVAL);
  CpuAffinity after;
  ASSERT_FALSE(getCpuAffinity(&after));
  EXPECT_EQ(after, before);
}

TEST(CpuAffinity, SetInChildAndEntriesPast1024Ignored) {
  auto result = runInChild([](int) {
    CpuAffinity wanted(2000, false);
    wanted[0] = true;
    for (std::size_t cpu = 1024; cpu < wanted.size(); ++cpu)
      wanted[cpu] = true;
    if (setCpuAffinity(wanted))
      return 1;
    CpuAffinity now;
    if (getCpuAffinity(&now))
      return 2;
    CpuAffinity expected = emptyCpuAffinity();
    expected[0] = true;
    return now == expected ? 0 : 3;
  });
  EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
}  // namespace core::system
