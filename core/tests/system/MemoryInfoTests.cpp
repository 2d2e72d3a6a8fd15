/*
 * Checks memory and CPU figures taken from /proc, resource limits and control groups of version 1
 * and 2, and the writing of group limits. Most tests build a MemoryTree, hand its roots to a
 * MemoryFigures object, then change files and ask again. The object chooses its sources at the
 * first request, from the tree and the user id given at that moment, and keeps that choice, so the
 * order of writes and requests matters. Group limit and usage files are still read anew on later
 * requests. The tests towards the end use real child processes and the host's own figures.
 */
#include <core/system/MemoryInfo.hpp>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>
#include "HostFixture.hpp"

using core::log::LogLevel;
using core::system::MemoryProvider;
using core::system::MemoryProviderCgroup;
using core::system::MemoryProviderNone;
using core::system::MemoryProviderProcMeminfo;
using core::system::MemoryProviderProcStatus;
using core::system::MemoryProviderRlimit;
using core::system::detail::HostFileRoots;
using core::system::detail::MemoryFigures;

namespace {

// MemTotal 16000000, used = 16000000 - 12000000 + 2000000 - 1500000.
const char* const kMeminfo =
    "MemTotal:       16000000 kB\n"
    "MemFree:         9000000 kB\n"
    "MemAvailable:   12000000 kB\n"
    "Buffers:          100000 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:        1500000 kB\n";
// 4000000 kB of memory plus 500000 kB of swap. MemFree and Buffers must not enter the sum:
// counting from MemFree would give 7500000.
constexpr long kMeminfoUsed = 4500000;
// A value this system never produces, to see whether an out-parameter was written.
constexpr MemoryProvider kUntouched = static_cast<MemoryProvider>(1);

// Both the soft and the hard limit have to be infinite, because a finite one would compete with
// the group limits that the table test expects.
bool rssLimitInfinite() {
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_RSS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY &&
         limit.rlim_max == RLIM_INFINITY;
}

// A host tree with /proc/meminfo, this process's status file and a /proc/self/cgroup of the
// caller's choice, outside any container (the marker variables are removed).
class MemoryTree {
 public:
  // The environment members are set up before this body runs, and the roots are pointed at the
  // tree last. Without a value for selfCgroup, no cgroup file is written at all, which differs
  // from an empty one.
  explicit MemoryTree(const std::optional<std::string>& selfCgroup) {
    tree.write("proc/meminfo", kMeminfo);
    // The process's own usage is VmRSS plus VmSwap: 1000 + 24 = 1024 kB. The parent is 1, so the
    // process is not its own descendant.
    tree.write("proc/" + std::to_string(::getpid()) + "/status",
               "Name:\ttest\nPPid:\t1\nVmRSS:\t    1000 kB\nVmSwap:\t      24 kB\n");
    if (selfCgroup)
      tree.write("proc/self/cgroup", *selfCgroup);
    tree.mkdir("cgroup");
    tree.mkdir("root");
    roots.proc = core::FilePath(tree.path("proc"));
    roots.cgroup = core::FilePath(tree.path("cgroup"));
    roots.root = core::FilePath(tree.path("root"));
  }

  void enterContainer() const { tree.write("root/.dockerenv", ""); }

  test_support::HostTree tree;
  HostFileRoots roots;
  // Cleared for the life of the tree, so that a test run which itself happens inside a container
  // does not make the fixture look like one.
  test_support::ScopedEnv kubernetes{"KUBERNETES_SERVICE_HOST", std::nullopt};
  test_support::ScopedEnv apptainer{"APPTAINER_CONTAINER", std::nullopt};
};

// A version 2 group at the namespace root: memory.high max, memory.max 2 GiB.
void writeV2Group(const MemoryTree& host, const std::string& dir = "cgroup") {
  host.tree.write(dir + "/memory.high", "max\n");
  host.tree.write(dir + "/memory.max", "2147483648\n");
  // 1048576 bytes are 1024 KiB, the same number as the process's own usage in the status file.
  // Tests can therefore tell the two sources apart only by the provider, not by the value.
  host.tree.write(dir + "/memory.current", "1048576\n");
  host.tree.write(dir + "/cpu.max", "150000 100000\n");
}

}  // namespace

TEST(MemoryInfoTest, Version2GroupFiguresInAContainer) {
  MemoryTree host("0::/\n");
  writeV2Group(host);
  host.enterContainer();
  MemoryFigures figures(host.roots);

  long value = 0;
  MemoryProvider provider = kUntouched;
  ASSERT_FALSE(figures.getSystemMemoryTotal(&value, &provider));
  // Group files hold bytes and the figures are in KiB: 2147483648 / 1024 = 2097152.
  EXPECT_EQ(value, 2097152);
  EXPECT_EQ(provider, MemoryProviderCgroup);

  ASSERT_FALSE(figures.getSystemMemoryUsed(&value, &provider));
  EXPECT_EQ(value, 1024);
  EXPECT_EQ(provider, MemoryProviderCgroup);

  // In a container the group's usage is the machine's; the process's own comes from /proc.
  ASSERT_FALSE(figures.getProcessMemoryUsed(&value, &provider));
  EXPECT_EQ(value, 1024);
  EXPECT_EQ(provider, MemoryProviderProcStatus);

  // A group without a limit reports the largest figure as the machine's total.
  host.tree.write("cgroup/memory.max", "max\n");
  ASSERT_FALSE(figures.getSystemMemoryTotal(&value, &provider));
  EXPECT_EQ(value, LONG_MAX);

  // A limit file that cannot be parsed makes the total fail with EPROTO; it does not fall back to
  // meminfo. The message quotes the text with the surrounding blanks trimmed.
  host.tree.write("cgroup/memory.high", " junk \n");
  core::Error error = figures.getSystemMemoryTotal(&value, &provider);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EPROTO);
  EXPECT_EQ(error.getProperty("description"),
            "Could not read cgroup memory stat 'memory.high' from 'junk'");
}

TEST(MemoryInfoTest, Version2GroupFiguresOutsideAContainer) {
  MemoryTree host("0::/\n");
  writeV2Group(host);
  MemoryFigures figures(host.roots);

  long value = 0;
  MemoryProvider provider = kUntouched;
  ASSERT_FALSE(figures.getSystemMemoryTotal(&value, &provider));
  // Outside a container the group's 2 GiB limit says nothing about the machine, so both system
  // figures come from meminfo, while the process's usage below comes from the group.
  EXPECT_EQ(value, 16000000);
  EXPECT_EQ(provider, MemoryProviderProcMeminfo);
  ASSERT_FALSE(figures.getSystemMemoryUsed(&value, &provider));
  EXPECT_EQ(value, kMeminfoUsed);
  EXPECT_EQ(provider, MemoryProviderProcMeminfo);
  ASSERT_FALSE(figures.getProcessMemoryUsed(&value, &provider));
  EXPECT_EQ(value, 1024);
  EXPECT_EQ(provider, MemoryProviderCgroup);

  // An unreadable usage file falls back to this process and its descendants.
  std::filesystem::remove(host.tree.path("cgroup/memory.current"));
  ASSERT_FALSE(figures.getProcessMemoryUsed(&value, &provider));
  EXPECT_EQ(value, 1024);
  EXPECT_EQ(provider, MemoryProviderProcStatus);
}

TEST(MemoryInfoTest, CgroupMemoryLimitTable) {
  // A finite resource limit could be lower than a row's group limit and change both the value and
  // the provider.
  if (!rssLimitInfinite())
    GTEST_SKIP() << "RLIMIT_RSS is set for this test process";
  struct Row {
    const char* name;
    const char* high;
    const char* max;
    long expected;
    MemoryProvider provider;
  };
  // The lower of the two files wins, and 2049 bytes become 2 KiB. A result of 0 has two meanings
  // that only the provider separates: Cgroup when the group was read and has no limit, None when
  // either file could not be read.
  const std::vector<Row> rows = {
      {"high max, max 2 GiB", "max", "2147483648", 2097152, MemoryProviderCgroup},
      {"high below max", "1073741824", "2147483648", 1048576, MemoryProviderCgroup},
      {"no limit at all", "max", "max", 0, MemoryProviderCgroup},
      {"bytes are truncated to KiB", "max", "+2049", 2, MemoryProviderCgroup},
      {"an unreadable high", "1e9", "2147483648", 0, MemoryProviderNone},
      {"an unreadable max", "max", "", 0, MemoryProviderNone},
  };
  MemoryTree host("0::/\n");
  writeV2Group(host);
  MemoryFigures figures(host.roots);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.tree.write("cgroup/memory.high", std::string(row.high) + "\n");
    host.tree.write("cgroup/memory.max", std::string(row.max) + "\n");
    // Starts at -1 so that an expected 0 proves the value was written.
    long limit = -1;
    MemoryProvider provider = kUntouched;
    // An unreadable limit is still a successful request, unlike the system total, which returns
    // the error.
    ASSERT_FALSE(figures.getProcessMemoryLimit(&limit, &provider));
    EXPECT_EQ(limit, row.expected);
    EXPECT_EQ(provider, row.provider);
  }
}

// The lower of the resource limit and the group's limit wins.
TEST(MemoryInfoTest, ResourceLimitAgainstCgroupLimit) {
  MemoryTree host("0::/\n");
  writeV2Group(host);
  // The limit is lowered in a child because an unprivileged process cannot raise its hard limit
  // again, and the tests that follow need it infinite.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // One bit per failed step, so the exit status names the steps: 5 would mean the first and the
    // third. Status 10 is outside the range of the bits and marks a failed setrlimit. The child
    // leaves through _exit, so the parent's fixture directory is not removed by the child's
    // destructors.
    int code = 0;
    struct rlimit limit = {1024L * 1024 * 1024, 1024L * 1024 * 1024};  // 1 GiB
    if (::setrlimit(RLIMIT_RSS, &limit) != 0)
      ::_exit(10);
    MemoryFigures figures(host.roots);
    long value = 0;
    MemoryProvider provider = kUntouched;
    // The resource limit of 1 GiB is 1048576 KiB, below the group's 2097152.
    if (figures.getProcessMemoryLimit(&value, &provider) || value != 1048576 ||
        provider != MemoryProviderRlimit)
      code |= 1;
    host.tree.write("cgroup/memory.max", "536870912\n");  // 512 MiB
    // 536870912 bytes are 524288 KiB, now below the resource limit, so the provider changes with
    // no new choice of source.
    if (figures.getProcessMemoryLimit(&value, &provider) || value != 524288 ||
        provider != MemoryProviderCgroup)
      code |= 2;
    // With the group unreadable, the resource limit alone still gives an answer.
    host.tree.write("cgroup/memory.high", "bad\n");
    if (figures.getProcessMemoryLimit(&value, &provider) || value != 1048576 ||
        provider != MemoryProviderRlimit)
      code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MemoryInfoTest, CpuMaxTable) {
  struct Row {
    const char* name;
    std::optional<std::string> cpuMax;
    double expected;
    MemoryProvider provider;
  };
  // As with memory, 0 from Cgroup means a readable file without a quota, and 0 from None means no
  // usable figure. A quota of zero counts as unusable.
  const std::vector<Row> rows = {
      {"one and a half", "150000 100000\n", 1.5, MemoryProviderCgroup},
      {"no quota", "max 100000\n", 0, MemoryProviderCgroup},
      {"quota zero", "0 100000\n", 0, MemoryProviderNone},
      {"quota not a number", "lots 100000\n", 0, MemoryProviderNone},
      {"one word", "150000\n", 0, MemoryProviderNone},
      {"no file", std::nullopt, 0, MemoryProviderNone},
  };
  MemoryTree host("0::/\n");
  writeV2Group(host);
  MemoryFigures figures(host.roots);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removed for each row, so that the row without text really runs without a file and not with
    // the previous row's.
    std::filesystem::remove(host.tree.path("cgroup/cpu.max"));
    if (row.cpuMax)
      host.tree.write("cgroup/cpu.max", *row.cpuMax);
    double cpus = -1;
    MemoryProvider provider = kUntouched;
    ASSERT_FALSE(figures.getProcessCpuLimit(&cpus, &provider));
    EXPECT_EQ(cpus, row.expected);
    EXPECT_EQ(provider, row.provider);
  }
}

TEST(MemoryInfoTest, SetCpuLimitKeepsThePeriodAndA64BitQuota) {
  MemoryTree host("0::/\n");
  writeV2Group(host);
  host.tree.write("cgroup/cpu.max", "max 100000\n");
  MemoryFigures figures(host.roots);
  MemoryProvider provider = kUntouched;
  ASSERT_FALSE(figures.setProcessCpuLimit(1.5, ::geteuid(), &provider));
  EXPECT_EQ(provider, MemoryProviderCgroup);
  // 1.5 CPUs of the existing 100000 period. The comparison also shows that the old text is
  // replaced whole and that no newline is written.
  EXPECT_EQ(host.tree.read("cgroup/cpu.max"), "150000 100000");

  host.tree.write("cgroup/cpu.max", "max 50000\n");
  ASSERT_FALSE(figures.setProcessCpuLimit(2.25, ::geteuid(), &provider));
  // The period is taken from the file: 2.25 * 50000 = 112500.
  EXPECT_EQ(host.tree.read("cgroup/cpu.max"), "112500 50000");

  // Past 32 bits: 30000 CPUs of a 100 ms period.
  host.tree.write("cgroup/cpu.max", "max 100000\n");
  ASSERT_FALSE(figures.setProcessCpuLimit(30000, ::geteuid(), &provider));
  // The quota is above 2147483647, so an int in the calculation could not hold it.
  EXPECT_EQ(host.tree.read("cgroup/cpu.max"), "3000000000 100000");

  // An unreadable file leaves the default period.
  host.tree.write("cgroup/cpu.max", "garbage\n");
  ASSERT_FALSE(figures.setProcessCpuLimit(0.5, ::geteuid(), &provider));
  EXPECT_EQ(host.tree.read("cgroup/cpu.max"), "50000 100000");

  // Neither value can become a quota. Both are refused before the write, so the file keeps the
  // result of the previous call.
  for (double bad : {std::nan(""), HUGE_VAL}) {
    core::Error error = figures.setProcessCpuLimit(bad, ::geteuid(), &provider);
    ASSERT_TRUE(error) << bad;
    EXPECT_EQ(error.getCode(), EINVAL);
  }
  EXPECT_EQ(host.tree.read("cgroup/cpu.max"), "50000 100000");
}

TEST(MemoryInfoTest, RefusedCpuMaxWriteIsReturned) {
  MemoryTree host("0::/\n");
  writeV2Group(host);
  std::filesystem::remove(host.tree.path("cgroup/cpu.max"));
  host.tree.mkdir("cgroup/cpu.max");  // neither readable as text nor writable
  MemoryFigures figures(host.roots);
  test_support::LogCapture capture;
  MemoryProvider provider = kUntouched;
  core::Error error = figures.setProcessCpuLimit(1.5, ::geteuid(), &provider);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EISDIR);
  // The period in the message is the default one, because a directory cannot be read for the
  // current value. Opening it for writing is what gives EISDIR.
  EXPECT_EQ(error.getProperty("description"),
            "Failed to set cgroup cpu stat: cpu.max to: 150000 100000 path: " +
                host.tree.path("cgroup/cpu.max"));
  EXPECT_TRUE(capture.contains(LogLevel::DEBUG, "Error setting cpu.max: "));
}

TEST(MemoryInfoTest, SetMemoryLimitWritesTheGroupFiles) {
  MemoryTree host("0::/\n");
  writeV2Group(host);
  MemoryFigures figures(host.roots);
  MemoryProvider provider = kUntouched;
  ASSERT_FALSE(figures.setProcessMemoryLimit(1024, 2048, ::geteuid(), &provider));
  EXPECT_EQ(provider, MemoryProviderCgroup);
  // The first argument goes to memory.high and the second to memory.max, both turned from KiB into
  // bytes: 1024 * 1024 = 1048576.
  EXPECT_EQ(host.tree.read("cgroup/memory.high"), "1048576");
  EXPECT_EQ(host.tree.read("cgroup/memory.max"), "2097152");

  // Converted to bytes this would be about twice LONG_MAX. The overflow is caught before anything
  // is written, so memory.high keeps its earlier value.
  core::Error error = figures.setProcessMemoryLimit(LONG_MAX / 512, 1, ::geteuid(), &provider);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EINVAL);
  EXPECT_EQ(host.tree.read("cgroup/memory.high"), "1048576");
}

// The kernel's refusal (here: a full device) is what the caller gets, not a resource limit
// that Linux would not enforce.
TEST(MemoryInfoTest, RefusedMemoryWriteIsReturned) {
  if (!core::FilePath::exists("/dev/full"))
    GTEST_SKIP() << "needs /dev/full";
  MemoryTree host("0::/\n");
  writeV2Group(host);
  MemoryFigures figures(host.roots);
  // Chosen while the file still reads; /dev/full reads as endless zeros.
  long total = 0;
  MemoryProvider provider = kUntouched;
  ASSERT_FALSE(figures.getSystemMemoryTotal(&total, &provider));
  std::filesystem::remove(host.tree.path("cgroup/memory.high"));
  // Every write to /dev/full fails with ENOSPC, which works for root too, where file permissions
  // would not stop the write.
  std::filesystem::create_symlink("/dev/full", host.tree.path("cgroup/memory.high"));
  test_support::LogCapture capture;
  core::Error error = figures.setProcessMemoryLimit(1024, 2048, ::geteuid(), &provider);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ENOSPC);
  // The provider is named even though the write failed, so a caller can tell which source refused.
  EXPECT_EQ(provider, MemoryProviderCgroup);
  EXPECT_EQ(host.tree.read("cgroup/memory.max"), "2147483648\n");  // not reached
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "memory.high"));

  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_RSS, &limit), 0);
  EXPECT_NE(limit.rlim_cur, 1024u * 1024u);
}

TEST(MemoryInfoTest, Version1GroupWithoutLimitServesLimitsOnly) {
  const std::string group = "/system.slice/vexmoor-launcher.service/jobs/j1";
  MemoryTree host("12:pids:/\n4:memory:" + group + "\n0::/\n");
  // This is 2^63 - 4096, the largest limit rounded down to a 4 KiB page, which version 1 shows
  // when no limit is set.
  host.tree.write("cgroup/memory" + group + "/memory.limit_in_bytes", "9223372036854771712\n");
  host.tree.write("cgroup/memory" + group + "/memory.usage_in_bytes", "4096\n");
  MemoryFigures figures(host.roots);

  long value = 0;
  MemoryProvider provider = kUntouched;
  ASSERT_FALSE(figures.getSystemMemoryTotal(&value, &provider));
  EXPECT_EQ(value, 16000000);
  EXPECT_EQ(provider, MemoryProviderProcMeminfo);
  ASSERT_FALSE(figures.getSystemMemoryUsed(&value, &provider));
  EXPECT_EQ(value, kMeminfoUsed);
  ASSERT_FALSE(figures.getProcessMemoryUsed(&value, &provider));
  // The group's usage file would give 4096 / 1024 = 4, so the value as well as the provider shows
  // that it was not used.
  EXPECT_EQ(value, 1024);
  EXPECT_EQ(provider, MemoryProviderProcStatus);

  ASSERT_FALSE(figures.setProcessMemoryLimit(1024, 4096, ::geteuid(), &provider));
  EXPECT_EQ(provider, MemoryProviderCgroup);
  // The second argument, 4096 KiB, in bytes. Setting limits works through the group even though
  // its statistics are not used.
  EXPECT_EQ(host.tree.read("cgroup/memory" + group + "/memory.limit_in_bytes"), "4194304");
  // A later limit does not move the statistics: the choice is made once.
  ASSERT_FALSE(figures.getProcessMemoryUsed(&value, &provider));
  EXPECT_EQ(provider, MemoryProviderProcStatus);

  // Version 1 groups have no cpu.max: no limit, and setting one changes nothing.
  double cpus = -1;
  // Succeeds and names the group although there is no file to write; the next checks show that no
  // file appears and no limit is reported.
  ASSERT_FALSE(figures.setProcessCpuLimit(2, ::geteuid(), &provider));
  EXPECT_EQ(provider, MemoryProviderCgroup);
  EXPECT_FALSE(std::filesystem::exists(host.tree.path("cgroup/memory" + group + "/cpu.max")));
  ASSERT_FALSE(figures.getProcessCpuLimit(&cpus, &provider));
  EXPECT_EQ(cpus, 0);
  EXPECT_EQ(provider, MemoryProviderNone);
}

TEST(MemoryInfoTest, UserSliceGroupDependsOnTheFirstRequestsUser) {
  const std::string group = "/user.slice/user-1000.slice/run-1.scope";
  for (const char* max : {"1073741824", "max"}) {
    SCOPED_TRACE(max);
    MemoryTree host("0::" + group + "\n");
    writeV2Group(host, "cgroup" + group);
    host.tree.write("cgroup" + group + "/memory.max", std::string(max) + "\n");
    MemoryFigures figures(host.roots);
    MemoryProvider provider = kUntouched;
    // User 1000 matches the slice in the path, so this first request selects the group. 2 CPUs of
    // the 100000 period give the quota 200000.
    ASSERT_FALSE(figures.setProcessCpuLimit(2, 1000, &provider));
    EXPECT_EQ(provider, MemoryProviderCgroup);
    EXPECT_EQ(host.tree.read("cgroup" + group + "/cpu.max"), "200000 100000");

    long used = 0;
    ASSERT_FALSE(figures.getProcessMemoryUsed(&used, &provider));
    // Without a memory limit the group serves only for limits, and usage comes from the status
    // file; with 1 GiB set it serves usage too.
    EXPECT_EQ(provider,
              std::string(max) == "max" ? MemoryProviderProcStatus : MemoryProviderCgroup);
  }

  MemoryTree host("0::" + group + "\n");
  writeV2Group(host, "cgroup" + group);
  MemoryFigures figures(host.roots);
  MemoryProvider provider = kUntouched;
  // User 1001 does not own the slice, and being first, this request rules the group out for the
  // life of the object. It still succeeds, unlike the memory limit request below, which returns an
  // error and sets the provider to None.
  ASSERT_FALSE(figures.setProcessCpuLimit(2, 1001, &provider));
  EXPECT_EQ(provider, kUntouched);  // nothing applied, nothing claimed
  EXPECT_EQ(host.tree.read("cgroup" + group + "/cpu.max"), "150000 100000\n");
  // The owner of the group asking later does not change the choice.
  for (uid_t user : {1001u, 1000u}) {
    core::Error error = figures.setProcessMemoryLimit(1024, 2048, user, &provider);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getCode(), EOPNOTSUPP);
    EXPECT_EQ(error.getProperty("description"), "Process memory limit not supported");
    EXPECT_EQ(provider, MemoryProviderNone);
  }
  long used = 0;
  ASSERT_FALSE(figures.getProcessMemoryUsed(&used, &provider));
  EXPECT_EQ(provider, MemoryProviderProcStatus);
}

TEST(MemoryInfoTest, WhichGroupsAreUsed) {
  struct Row {
    const char* name;
    std::optional<std::string> selfCgroup;
    uid_t user;
    bool usesGroup;
    std::optional<std::pair<LogLevel, std::string>> logLine;
  };
  // The rows cover the path patterns that decide whether a group belongs to the process alone. The
  // memory line of version 1 is taken as soon as it is met, so the shared service group after it
  // has no effect. A user id too large to parse gives up the group with a warning.
  const std::vector<Row> rows = {
      {"namespace root", "0::/\n", 1000, true, std::nullopt},
      {"a service's own group", "0::/system.slice/ssh.service\n", 0, false, std::nullopt},
      {"a launcher job group", "0::/system.slice/vexmoor-launcher.service/jobs/x\n", 0, true,
       std::nullopt},
      {"own user slice", "0::/user.slice/user-1000.slice/session-2.scope\n", 1000, true,
       std::nullopt},
      {"another user's slice", "0::/user.slice/user-1000.slice/session-2.scope\n", 1001, false,
       std::nullopt},
      {"version 1 memory line first", "4:memory:/\n0::/system.slice/ssh.service\n", 0, true,
       std::nullopt},
      {"malformed lines are skipped", "garbage\n1:a:b:c\n0::/\n", 0, true, std::nullopt},
      {"unknown pattern", "0::/process_api/abc\n", 0, false,
       std::make_pair(LogLevel::DEBUG,
                      "Unrecognized cgroup pattern, assuming a shared group and using "
                      "/proc/meminfo for memory usage: /process_api/abc")},
      {"no memory line", "1:cpu:/\n", 0, false,
       std::make_pair(LogLevel::INFO, "No memory control group found in /proc/self/cgroup")},
      {"user id too large", "0::/user.slice/user-99999999999999999999999.slice/x\n", 0, false,
       std::make_pair(LogLevel::WARNING,
                      "Could not parse /proc/self/cgroup, will not use cgroup memory "
                      "statistics")},
      {"no cgroup file", std::nullopt, 0, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own tree and figures, since the first request fixes the choice.
    MemoryTree host(row.selfCgroup);
    test_support::LogCapture capture;
    MemoryFigures figures(host.roots);
    MemoryProvider provider = kUntouched;
    core::Error error = figures.setProcessMemoryLimit(1024, 2048, row.user, &provider);
    // The provider is the test here, not the error: the tree holds no group files, so a write to a
    // selected group may itself fail. Only the rows without a group have a defined error.
    EXPECT_EQ(provider, row.usesGroup ? MemoryProviderCgroup : MemoryProviderNone);
    if (!row.usesGroup) {
      EXPECT_EQ(error.getCode(), EOPNOTSUPP);
    }
    if (row.logLine) {
      EXPECT_TRUE(capture.contains(row.logLine->first, row.logLine->second));
    }
  }
}

TEST(MemoryInfoTest, MeminfoReadFailures) {
  MemoryTree host(std::nullopt);
  MemoryFigures figures(host.roots);
  long value = 0;
  MemoryProvider provider = kUntouched;
  ASSERT_FALSE(figures.getSystemMemoryUsed(&value, &provider));
  EXPECT_EQ(value, kMeminfoUsed);
  EXPECT_EQ(provider, MemoryProviderProcMeminfo);

  const std::string path = host.tree.path("proc/meminfo");
  host.tree.write("proc/meminfo",
                  "MemTotal: 16000000 kB\nSwapTotal: 2 kB\nSwapTotal: 2 kB\nSwapFree: 1 kB\n");
  // The three keys are MemAvailable, SwapTotal and SwapFree. The repeated SwapTotal counts once;
  // counted twice it would reach three and hide that MemAvailable is absent.
  core::Error error = figures.getSystemMemoryUsed(&value, &provider);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EINVAL);
  EXPECT_EQ(error.getProperty("description"),
            "Proc stat file: " + path + " missing value - found only: 2 of: 3 keys");

  // 23 digits do not fit a 64-bit long, so the value is refused and the whole line quoted.
  const std::string line = "MemAvailable: 99999999999999999999999 kB";
  host.tree.write("proc/meminfo", line + "\nSwapTotal: 2 kB\nSwapFree: 1 kB\n");
  error = figures.getSystemMemoryUsed(&value, &provider);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EPROTO);
  EXPECT_EQ(error.getProperty("description"),
            "Could not read proc path value 'MemAvailable' from " + path + " line '" + line + "'");

  // The total is read once, when the source is chosen.
  ASSERT_FALSE(figures.getSystemMemoryTotal(&value, &provider));
  // The file has no MemTotal line by now, so this can only be the value kept from the first
  // request.
  EXPECT_EQ(value, 16000000);
}

TEST(MemoryInfoTest, DescendantsOnAFixtureTree) {
  const pid_t self = ::getpid();
  MemoryTree host(std::nullopt);
  auto process = [&](int pid, int parent, const std::string& memory) {
    host.tree.write("proc/" + std::to_string(pid) + "/status",
                    "Name:\tx\nPPid:\t" + std::to_string(parent) + "\n" + memory);
  };
  // Only the first two processes count: 100 + 0 for the child and 10 + 1 for the grandchild
  // reached through it, 111 in all.
  process(900001, self, "VmRSS:\t100 kB\nVmSwap:\t0 kB\n");
  process(900002, 900001, "VmRSS:\t10 kB\nVmSwap:\t1 kB\n");
  process(900003, 1, "VmRSS:\t5000 kB\nVmSwap:\t0 kB\n");    // not ours
  process(900004, self, "State:\tZ (zombie)\n");             // exited, not reaped
  process(900005, 900006, "VmRSS:\t7 kB\nVmSwap:\t0 kB\n");  // a loop of parents
  // These two name each other as parent and do not lead back to this process. The walk has to end
  // and leave out their 14 kB.
  process(900006, 900005, "VmRSS:\t7 kB\nVmSwap:\t0 kB\n");
  host.tree.mkdir("proc/notapid");
  // Only root can give the directory to another user. The process is a child, but its owner is not
  // the user asked for, so its 300 kB must stay out and the sum remains 111.
  if (testing_support::isRoot()) {
    process(900007, self, "VmRSS:\t300 kB\nVmSwap:\t0 kB\n");
    ASSERT_EQ(::chown(host.tree.path("proc/900007").c_str(), 12345, 12345), 0);
  }

  MemoryFigures figures(host.roots);
  test_support::LogCapture capture;
  EXPECT_EQ(figures.getDescendantProcessesSize(self, ::geteuid()), 111);
  int errors = 0;
  for (const auto& [level, text] : capture.lines())
    errors += level == LogLevel::ERROR ? 1 : 0;
  // Only the exited process is reported. The directory that is not a number, the loop and the
  // other user's process are passed over without an error.
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "proc/900004/status"));

  long used = 0;
  MemoryProvider provider = kUntouched;
  ASSERT_FALSE(figures.getProcessMemoryUsed(&used, &provider));
  // The process's own 1000 + 24 kB come on top of the descendants, whose sum does not include the
  // process itself.
  EXPECT_EQ(used, 1024 + 111);
  EXPECT_EQ(provider, MemoryProviderProcStatus);
}

// A real child that has exited but is not reaped still has a /proc entry without memory
// lines: it adds nothing and is reported once, and the live child is still counted.
TEST(MemoryInfoTest, DescendantsOfThisProcess) {
  // Keeps the first child alive: it blocks in read until the parent closes the write end.
  int block[2];
  ASSERT_EQ(::pipe(block), 0);
  const pid_t live = ::fork();
  ASSERT_GE(live, 0);
  // The child drops its own copy of the write end first, because while it held one, the read would
  // not see end of file.
  if (live == 0) {
    ::close(block[1]);
    char byte;
    while (::read(block[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(block[0]);
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0)
    ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so its /proc entry is certain to
  // exist in that state when the sizes are read.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);

  // Default roots mean the real /proc. With parentheses in place of the braces, this line would
  // declare a function.
  MemoryFigures figures{HostFileRoots()};
  test_support::LogCapture capture;
  const long size = figures.getDescendantProcessesSize(::getpid(), ::geteuid());
  EXPECT_GT(size, 0);
  int errors = 0;
  for (const auto& [level, text] : capture.lines())
    errors += level == LogLevel::ERROR ? 1 : 0;
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "/proc/" + std::to_string(zombie) + "/status"));

  ::close(block[1]);
  // The plain wait reaps the exited child at last. The live one can be waited for only because the
  // write end has just been closed.
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  ASSERT_EQ(::waitpid(live, nullptr, 0), live);
}

TEST(MemoryInfoTest, CurrentProcessMemoryGrowsWithTouchedPages) {
  const long before = core::system::getCurrentProcessMemoryUsed();
  ASSERT_GT(before, 0);
  const std::size_t size = 64u * 1024u * 1024u;
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  // Fresh anonymous pages are not resident until touched, so without this write the mapping would
  // hardly change the figure.
  std::memset(block, 0x5a, size);
  const long after = core::system::getCurrentProcessMemoryUsed();
  ::munmap(block, size);
  // 64 MiB are 65536 KiB; the lower bound leaves room for other pages being released in the
  // meantime.
  EXPECT_GE(after - before, 60000);
}

TEST(MemoryInfoTest, ThisHostsFiguresNameTheirSource) {
  long value = 0;
  MemoryProvider provider = kUntouched;
  ASSERT_FALSE(core::system::getSystemMemoryTotal(&value, &provider));
  EXPECT_GT(value, 0);
  // The total must have a real source on any host, while the limits further down may report None.
  EXPECT_NE(provider, MemoryProviderNone);
  EXPECT_NE(provider, kUntouched);

  ASSERT_FALSE(core::system::getSystemMemoryUsed(&value, &provider));
  EXPECT_GT(value, 0);
  EXPECT_TRUE(provider == MemoryProviderCgroup || provider == MemoryProviderProcMeminfo);

  ASSERT_FALSE(core::system::getProcessMemoryUsed(&value, &provider));
  EXPECT_GT(value, 0);
  EXPECT_TRUE(provider == MemoryProviderCgroup || provider == MemoryProviderProcStatus);

  // Reset before each limit request, because the provider left by the previous call would
  // otherwise pass for a written one.
  provider = kUntouched;
  ASSERT_FALSE(core::system::getProcessMemoryLimit(&value, &provider));
  EXPECT_NE(provider, kUntouched);
  // 0 is allowed and stands for no limit, so only a negative value is wrong.
  EXPECT_GE(value, 0);

  double cpus = -1;
  provider = kUntouched;
  ASSERT_FALSE(core::system::getProcessCpuLimit(&cpus, &provider));
  EXPECT_NE(provider, kUntouched);
  EXPECT_GE(cpus, 0);
}
