// The cgroups logic and the real file operations over a temporary directory laid out like a
// cgroup v2 tree. Host machines without the cpu and memory controllers in their v2 tree
// cannot give these files for real, so a small model of the kernel's side stands in for it:
// after each real write it rewrites the file the way the kernel presents it.

#include <launcher_protocol/CgroupNames.hpp>
#include <launcher_protocol/CgroupsApi.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <testing/TestSupport.hpp>

#include <testing/CgroupFixtures.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>

namespace job_launcher::cgroups {
namespace {

namespace fs = std::filesystem;
using core::log::LogLevel;
using test_support::cgroups::KernelLikeTree;
using test_support::cgroups::putFile;
using test_support::cgroups::Strings;

using testing_support::readFile;

// The launcher's layout: its group C holds "launcher" (where this process sits) and "jobs".
class CgroupsTreeTest : public ::testing::Test {
 protected:
  CgroupsTreeTest() : tree(std::make_shared<KernelLikeTree>(temp.path())), api(tree) {
    fs::create_directories(tree->real("/proc/self"));
    putFile(tree->real("/proc/self/cgroup"), "0::/vx.slice/launcher\n");
    tree->makeGroup("/sys/fs/cgroup", "cpuset cpu io memory pids\n");
    putFile(tree->real("/sys/fs/cgroup") / kSubtreeControlFile, "");
    tree->makeGroup(kC, "cpuset cpu io memory pids\n");
    tree->makeGroup(kC + "/launcher", "");
    tree->makeGroup(kC + "/jobs", "");
  }

  std::string file(const std::string& group, const char* name) {
    return readFile(tree->real(group) / name);
  }

  const std::string kC = "/sys/fs/cgroup/vx.slice";
  testing_support::TempDir temp;
  std::shared_ptr<KernelLikeTree> tree;
  CgroupsApi api;
};

TEST_F(CgroupsTreeTest, LocatesTheProcessGroupAndItsJobsSibling) {
  EXPECT_EQ(api.getCurrentCgroup().value(), kC + "/launcher");
  EXPECT_EQ(api.getJobsCgroup().value(), kC + "/jobs");
}

TEST_F(CgroupsTreeTest, EnablingControllersGivesChildrenTheirLimitFiles) {
  ASSERT_FALSE(api.enableCgroupControllers(kC, {"cpu", "memory"}));
  EXPECT_EQ(tree->writes[kC + "/cgroup.subtree_control"], Strings{"+cpu +memory"});
  EXPECT_EQ(api.getEnabledControllers(kC).value(), (Strings{"cpu", "memory"}));
  EXPECT_TRUE(fs::exists(tree->real(kC + "/jobs/cpu.max")));

  // Asked again, the request is repeated and still checks out.
  ASSERT_FALSE(api.enableCgroupControllers(kC, {"memory"}));
  EXPECT_EQ(api.getEnabledControllers(kC).value(), (Strings{"cpu", "memory"}));
}

TEST_F(CgroupsTreeTest, ControllerMissingFromTheGroupIsRefusedUnwritten) {
  core::Error error = api.enableCgroupControllers(kC, {"cpu", "hugetlb"});
  EXPECT_EQ(error.getCode(), EINVAL);
  EXPECT_EQ(error.getProperty("description"),
            "Controller hugetlb is not available in cgroup " + kC +
                " Available controllers are: cpuset, cpu, io, memory, pids");
  EXPECT_TRUE(tree->writes.empty());
  EXPECT_EQ(file(kC, kSubtreeControlFile), "");
}

class JobGroupTest : public CgroupsTreeTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(api.enableCgroupControllers(kC, {"cpu", "memory"}));
    ASSERT_FALSE(api.enableCgroupControllers(kC + "/jobs", {"cpu", "memory"}));
    auto created = api.createChildCgroup(kC + "/jobs", "job1");
    ASSERT_TRUE(created.has_value()) << created.error();
    job = *created;
    hostCpus = tree->getCpuCount().value();
  }

  std::string job;
  std::uint64_t hostCpus = 0;
};

TEST_F(JobGroupTest, CpuLimitsInCpuMax) {
  ASSERT_EQ(job, kC + "/jobs/job1");
  EXPECT_EQ(file(job, kCpuMaxFile), "max 100000\n");
  EXPECT_EQ(api.getCpuLimit(job).value(), hostCpus);

  if (hostCpus > 1) {
    ASSERT_FALSE(api.setCpuLimit(job, 1));
    EXPECT_EQ(file(job, kCpuMaxFile), "100000 100000\n");
    EXPECT_EQ(api.getCpuLimit(job).value(), 1u);
  }
  if (hostCpus > 2) {
    ASSERT_FALSE(api.setCpuLimit(job, 2));
    EXPECT_EQ(file(job, kCpuMaxFile), "200000 100000\n");
  }
  ASSERT_FALSE(api.setCpuLimit(job, hostCpus));
  EXPECT_EQ(file(job, kCpuMaxFile), "max 100000\n");
}

TEST_F(JobGroupTest, RefusedCpuLimitsLeaveTheFile) {
  putFile(tree->real(job) / kCpuMaxFile, "50000 100000\n");
  core::Error zero = api.setCpuLimit(job, 0);
  EXPECT_EQ(zero.getCode(), EINVAL);
  EXPECT_EQ(zero.getProperty("description"),
            "Invalid limit value for cpu controller: 0 must be greater than 0. For cgroup " + job);
  core::Error above = api.setCpuLimit(job, hostCpus + 1);
  EXPECT_EQ(above.getCode(), EINVAL);
  EXPECT_EQ(above.getProperty("description"),
            "Invalid limit value for cpu controller: " + std::to_string(hostCpus + 1) +
                " must be less than or equal to the number of CPUs (" + std::to_string(hostCpus) +
                "). For cgroup " + job);
  EXPECT_EQ(file(job, kCpuMaxFile), "50000 100000\n");
  EXPECT_TRUE(tree->writes[job + "/cpu.max"].empty());
}

TEST_F(JobGroupTest, MemoryLimitsInHighAndMax) {
  test_support::LogCapture log;
  ASSERT_FALSE(api.setMemoryLimit(job, 1073741824, 20));
  EXPECT_EQ(tree->writes[job + "/memory.max"], Strings{"1288490188"});
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(file(job, kMemoryHighFile), "1073741824\n");
  EXPECT_EQ(file(job, kMemoryMaxFile), std::to_string(1288490188 / page * page) + "\n");
  EXPECT_FALSE(log.contains(LogLevel::WARNING, "Failed to set memory limit"));
  EXPECT_EQ(api.getMemoryLimit(job).value(), 1073741824u);

  ASSERT_FALSE(api.setMemoryLimit(job, 0, 20));
  EXPECT_EQ(file(job, kMemoryHighFile), "max\n");
  EXPECT_EQ(file(job, kMemoryMaxFile), "max\n");
  EXPECT_EQ(api.getMemoryLimit(job).value(), 0u);
}

TEST_F(JobGroupTest, GroupWithoutLimitFilesRefusesLimits) {
  auto bare = api.createChildCgroup(kC + "/launcher", "child");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(api.setCpuLimit(*bare, 1).getProperty("description"),
            "cpu.max file does not exist or cannot be accessed in group " + *bare + "/cpu.max");
  EXPECT_EQ(api.setMemoryLimit(*bare, 4096, 0).getCode(), ENOENT);
  EXPECT_EQ(api.getMemoryLimit(*bare).error().getCode(), ENOENT);
  EXPECT_FALSE(api.removeGroup(*bare));
}

TEST_F(JobGroupTest, JobGroupLifeCycle) {
  EXPECT_EQ(api.createChildCgroup(kC + "/jobs", "job1").error().getCode(), EEXIST);
  EXPECT_TRUE(api.groupExists(job));
  EXPECT_EQ(api.getGroupProcs(job).value(), Strings{});
  EXPECT_FALSE(api.hasLiveProcesses(job).value());
  ASSERT_FALSE(api.transferProcessToGroup(job, "4242"));
  EXPECT_EQ(api.getGroupProcs(job).value(), (Strings{"4242", ""}));
  ASSERT_FALSE(api.removeGroup(job));
  EXPECT_FALSE(api.groupExists(job));
  EXPECT_FALSE(fs::exists(tree->real(job)));
}

// ---- the real file operations ----------------------------------------------------------------

TEST(CgroupsExternalOperations, WriteNeverCreatesAFile) {
  testing_support::TempDir temp;
  CgroupsExternalOperations operations;
  const std::string missing = temp.file("cpu.max");
  core::Error error = operations.writeStringToFile(core::FilePath(missing), "max 100000");
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("description"), "Failed to open file " + missing);
  EXPECT_FALSE(fs::exists(missing));

  // An existing file is written in place, neither truncated nor appended to.
  const std::string existing = temp.file("memory.high");
  putFile(existing, "abcdefgh");
  EXPECT_FALSE(operations.writeStringToFile(core::FilePath(existing), "max"));
  EXPECT_EQ(readFile(existing), "maxdefgh");
}

TEST(CgroupsExternalOperations, FailedWriteNamesFileAndText) {
  if (::access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "/dev/full is not writable here";
  CgroupsExternalOperations operations;
  core::Error error = operations.writeStringToFile(core::FilePath("/dev/full"), "+cpu");
  EXPECT_EQ(error.getCode(), ENOSPC);
  EXPECT_EQ(error.getProperty("description"), "Failed to write to file /dev/full string +cpu");
}

// A file-size limit cuts one write short; the limit is set in a child so it stays there.
TEST(CgroupsExternalOperations, ShortWriteIsAFailure) {
  testing_support::TempDir temp;
  const std::string path = temp.file("cgroup.procs");
  putFile(path, "");
  const auto result = core::testing::runInChild([&](int out) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return 2;
    core::Error error =
        CgroupsExternalOperations().writeStringToFile(core::FilePath(path), "123456");
    core::testing::writeText(
        out, std::to_string(error.getCode()) + "|" + error.getProperty("description"));
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  const std::string expected = "Failed to write all data to file " + path + " string 123456";
  ASSERT_NE(result.output.find('|'), std::string::npos) << result.output;
  EXPECT_NE(result.output.substr(0, result.output.find('|')), "0");
  EXPECT_EQ(result.output.substr(result.output.find('|') + 1), expected);
  EXPECT_EQ(readFile(path), "1234");
}

TEST(CgroupsExternalOperations, RemoveDirectoryAndSystemFigures) {
  testing_support::TempDir temp;
  CgroupsExternalOperations operations;
  const std::string missing = temp.file("gone");
  core::Error error = operations.removeDirectory(missing);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("description"), "Failed to remove cgroup " + missing);

  fs::create_directory(temp.file("group"));
  EXPECT_FALSE(operations.removeDirectory(temp.file("group")));
  EXPECT_FALSE(fs::exists(temp.file("group")));

  EXPECT_EQ(operations.getPageSize().value(), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(operations.getCpuCount().value(), std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace job_launcher::cgroups
