/*
 * Compares the resource limit functions with what the kernel reports through getrlimit and /proc.
 * Tests that change limits do so in a forked child, because an ordinary process cannot raise a
 * hard limit again once it is lowered, and later tests would inherit it. The child answers with an
 * exit code naming the failed step or with text, which the parent compares directly or takes apart
 * with parseLimits. setProcessLimits is judged only by its effects, read back from limitsReport.
 */
#include <core/system/ResourceLimits.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <testing/ChildProcess.hpp>

namespace core::system {
namespace {

using core::testing::runInChild;
using core::testing::writeText;

using testing_support::readFile;

// "Max open files  1024  4096  files" -> ("1024", "4096") by the line's name.
std::map<std::string, std::pair<std::string, std::string>> parseLimits(const std::string& text) {
  std::map<std::string, std::pair<std::string, std::string>> limits;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    // The name column is 26 characters wide and names contain spaces, so the split is by position.
    // Lines not starting with "Max " are skipped, which lets a report carry extra lines after the
    // table.
    if (line.rfind("Max ", 0) != 0 || line.size() < 26)
      continue;
    const std::string name = line.substr(0, 26);
    std::istringstream values(line.substr(26));
    std::string soft, hard;
    values >> soft >> hard;
    // Cuts the padding: the last letter of "Max open files" is at index 13, so 14 characters are
    // kept. Values stay text because a limit may read "unlimited".
    limits[name.substr(0, name.find_last_not_of(' ') + 1)] = {soft, hard};
  }
  return limits;
}

// The colon is part of the match, so asking for "Cpus_allowed" does not find "Cpus_allowed_list".
// A missing field and a blank one both give an empty string.
std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      const auto start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return std::string();
}

TEST(ResourceLimits, UnknownSelectorIsRefused) {
  const auto unknown = static_cast<ResourceLimit>(8);
  // Recognizable start values: a refused call must leave both outputs as they were.
  RLimitType soft = 7, hard = 9;
  Error error = getResourceLimit(unknown, &soft, &hard);
  EXPECT_EQ(error.getCode(), EINVAL);
  EXPECT_EQ(soft, 7u);
  EXPECT_EQ(hard, 9u);
  EXPECT_EQ(setResourceLimit(unknown, 1).getCode(), EINVAL);
  EXPECT_EQ(setResourceLimit(unknown, 1, 2).getCode(), EINVAL);
}

TEST(ResourceLimits, SelectorMatchesKernelLimits) {
  struct Case {
    ResourceLimit resource;
    int kernel;
  };
  // MemoryLimit stands for the resident set, RLIMIT_RSS, not for the address space.
  const Case cases[] = {
      {MemoryLimit, RLIMIT_RSS},  {FilesLimit, RLIMIT_NOFILE}, {UserProcessesLimit, RLIMIT_NPROC},
      {StackLimit, RLIMIT_STACK}, {CoreLimit, RLIMIT_CORE},    {MemlockLimit, RLIMIT_MEMLOCK},
      {CpuLimit, RLIMIT_CPU},     {NiceLimit, RLIMIT_NICE}};
  for (const Case& c : cases) {
    RLimitType soft = 0, hard = 0;
    ASSERT_FALSE(getResourceLimit(c.resource, &soft, &hard)) << c.kernel;
    struct rlimit expected;
    ::getrlimit(static_cast<__rlimit_resource_t>(c.kernel), &expected);
    EXPECT_EQ(soft, expected.rlim_cur) << c.kernel;
    EXPECT_EQ(hard, expected.rlim_max) << c.kernel;
  }
}

TEST(ResourceLimits, SetAndErrorsInChild) {
  auto result = runInChild([](int) {
    if (setResourceLimit(CpuLimit, 500, 600))
      return 1;
    RLimitType soft = 0, hard = 0;
    if (getResourceLimit(CpuLimit, &soft, &hard) || soft != 500 || hard != 600)
      return 2;
    // Soft above hard.
    if (setResourceLimit(CpuLimit, 700, 600).getCode() != EINVAL)
      return 3;
    // The form with one value sets both limits, so soft and hard must each read 400 afterwards.
    // Going down from 600 needs no privilege.
    if (setResourceLimit(CpuLimit, 400))
      return 4;
    if (getResourceLimit(CpuLimit, &soft, &hard) || soft != 400 || hard != 400)
      return 5;
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
}

// The infinite value is 2^64 - 1. The number just below it already counts as an ordinary limit.
TEST(ResourceLimits, InfiniteIsOnlyAllBitsSet) {
  EXPECT_TRUE(isResourceLimitInfinite(18446744073709551615ull));
  EXPECT_TRUE(isResourceLimitInfinite(RLIM_INFINITY));
  for (RLimitType value : {RLimitType{0}, RLimitType{1}, RLimitType{18446744073709551614ull}})
    EXPECT_FALSE(isResourceLimitInfinite(value)) << value;
}

TEST(ResourceLimits, RestrictCoreDumpsReport) {
  auto result = runInChild([](int out) {
    // printCoreDumpable writes to standard error, so that stream is pointed at the descriptor the
    // parent reads.
    if (::dup2(out, STDERR_FILENO) < 0)
      return 1;
    if (restrictCoreDumps())
      return 2;
    printCoreDumpable("x");
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output,
            "Core Dumpable (x)\n  soft limit: 0\n  hard limit: 0\n  pr_get_dumpable: 0\n");
}

TEST(ResourceLimits, EnableCoreDumpsLeavesCoreLimit) {
  auto result = runInChild([](int out) {
    // Starts with a soft limit of 0 and the dumpable flag off. Enabling must turn only the flag to
    // 1: the soft limit stays 0 although the hard limit would allow more. The hard limit can be
    // set to infinity only if it is so already or the process may raise it.
    if (setResourceLimit(CoreLimit, 0, RLIM_INFINITY) || ::prctl(PR_SET_DUMPABLE, 0) < 0)
      return 1;
    if (enableCoreDumps())
      return 2;
    if (::dup2(out, STDERR_FILENO) < 0)
      return 3;
    printCoreDumpable("after enable");
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output,
            "Core Dumpable (after enable)\n  soft limit: 0\n  hard limit: 18446744073709551615\n"
            "  pr_get_dumpable: 1\n");
}

// What a child reports after applying a limits record: /proc/self/limits, its nice value and
// its allowed CPUs.
std::string limitsReport() {
  errno = 0;
  const int priority = ::getpriority(PRIO_PROCESS, 0);
  return readFile("/proc/self/limits") + "priority " + std::to_string(priority) + "\n" + "cpus " +
         statusField(readFile("/proc/self/status"), "Cpus_allowed_list") + "\n";
}

TEST(ResourceLimits, EmptyRecordChangesNothing) {
  auto result = runInChild([](int out) {
    const std::string before = limitsReport();
    // A default record with no CPU selected means "leave everything alone", so an empty CPU set
    // must not be applied as a real one.
    ProcessLimits limits;
    limits.cpuAffinity = emptyCpuAffinity();
    setProcessLimits(limits);
    writeText(out, before == limitsReport() ? "same" : "changed");
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "same");
}

TEST(ResourceLimits, RefusedMemoryLimitStillAppliesTheRest) {
  if (testing_support::isRoot())
    VX_REQUIRE_ACCOUNT("vx-bob");
  const struct passwd* bob = ::getpwnam("vx-bob");
  const uid_t bobUid = bob != nullptr ? bob->pw_uid : 0;
  const gid_t bobGid = bob != nullptr ? bob->pw_gid : 0;
  const long cpus = onlineCpuCount();

  auto result = runInChild([&](int out) {
    // Root may raise any limit; the refusal needs an ordinary user.
    if (::geteuid() == 0) {
      // The uid goes last, since the process can no longer change its groups once it has stopped
      // being root.
      if (::setgroups(0, nullptr) < 0 || ::setgid(bobGid) < 0 || ::setuid(bobUid) < 0)
        return 1;
    }
    // 1 << 30 is 1073741824 bytes. Used as the hard limit too, it makes the later request for
    // twice as much exceed what this user may set.
    const RLimitType gib = RLimitType{1} << 30;
    if (setResourceLimit(MemoryLimit, gib, gib))
      return 2;

    RLimitType soft = 0, stackHard = 0, procHard = 0, filesHard = 0, niceHard = 0;
    if (getResourceLimit(StackLimit, &soft, &stackHard) ||
        getResourceLimit(UserProcessesLimit, &soft, &procHard) ||
        getResourceLimit(FilesLimit, &soft, &filesHard) ||
        getResourceLimit(NiceLimit, &soft, &niceHard))
      return 3;

    ProcessLimits limits;
    limits.memoryLimitBytes = 2 * gib;  // above the hard limit: refused
    // Each request is capped at the current hard limit, so that memory is the one meant to be
    // refused. Here 4 << 20 is 4194304 bytes, unless the hard limit is lower.
    limits.stackLimitBytes = std::min<RLimitType>(stackHard, 4 << 20);
    limits.userProcessesLimit = std::min<RLimitType>(procHard, 4000);
    limits.cpuLimit = 3000;
    limits.niceLimit = niceHard;  // 0 (unchanged) unless this user may have more
    limits.filesLimit = std::min<RLimitType>(filesHard, 200);
    limits.priority = 7;
    limits.cpuAffinity = emptyCpuAffinity();
    // Selects just the last CPU, counted from 0: with four online, the report should read "cpus
    // 3".
    limits.cpuAffinity[cpus - 1] = true;
    setProcessLimits(limits);

    // The capped values depend on the child's own hard limits, so they travel with the report for
    // the parent to compare.
    writeText(out, limitsReport() + "expect-stack " + std::to_string(limits.stackLimitBytes) +
                       "\nexpect-procs " + std::to_string(limits.userProcessesLimit) +
                       "\nexpect-files " + std::to_string(limits.filesLimit) + "\n");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.output;

  const auto limits = parseLimits(result.output);
  // Returns the text between the key's following space and the end of the line: "expect-files 200"
  // gives "200".
  auto expectedValue = [&](const std::string& key) {
    const auto at = result.output.find(key + " ");
    return result.output.substr(at + key.size() + 1,
                                result.output.find('\n', at) - at - key.size() - 1);
  };
  const std::pair<std::string, std::string> gib = {"1073741824", "1073741824"};
  // Still the first value: the refused request changed neither the soft nor the hard limit.
  EXPECT_EQ(limits.at("Max resident set"), gib);
  const std::string stack = expectedValue("expect-stack");
  // The same number appears twice because setProcessLimits sets soft and hard together.
  EXPECT_EQ(limits.at("Max stack size"), std::make_pair(stack, stack));
  const std::string procs = expectedValue("expect-procs");
  EXPECT_EQ(limits.at("Max processes"), std::make_pair(procs, procs));
  EXPECT_EQ(limits.at("Max cpu time"), std::make_pair(std::string("3000"), std::string("3000")));
  const std::string files = expectedValue("expect-files");
  EXPECT_EQ(limits.at("Max open files"), std::make_pair(files, files));
  EXPECT_NE(result.output.find("priority 7\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("cpus " + std::to_string(cpus - 1) + "\n"), std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace core::system
