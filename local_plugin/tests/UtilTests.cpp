#include <local_plugin/Util.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <local_plugin/Names.hpp>

#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::local {
namespace {

JobPtr makeJob(const std::string& host) {
  JobPtr job = std::make_shared<Job>();
  job->name = "the-job";
  job->host = host;
  return job;
}

TEST(JobUtilities, FormatMemoryLimits) {
  const struct {
    const char* memory;
    std::uint64_t percent;
    const char* expected;
  } cases[] = {
      {"1024", 20, "1024:1228"},  // 1228.8 truncated
      {"2048", 0, "2048:2048"},
      {"1000.7", 20, "1000:1200"},  // both truncated
      {"1", 100, "1:2"},
      {"0.5", 20, "0:0"},  // above 0, less than a megabyte
      {"0", 20, ""},
      {"-5", 20, ""},
      {"", 20, ""},
      {"abc", 20, ""},
      {"12abc", 20, ""},  // the whole text must be a number
      {" 12", 20, ""},
      {"inf", 20, ""},  // no 64-bit form
      {"nan", 20, ""},
      {"1e30", 20, ""},
      {"1e18", 2000, ""},  // the hard limit overflows
      {"1e18", 20, "1000000000000000000:1200000000000000000"},
  };
  for (const auto& row : cases)
    EXPECT_EQ(formatMemoryLimits(row.memory, row.percent), row.expected)
        << "'" << row.memory << "' " << row.percent;
}

TEST(JobUtilities, OriginalHostFallsBackToTheHost) {
  JobPtr job = makeJob("node-a");
  EXPECT_EQ(getJobOriginalHost(job), "node-a");
  // Not a string: ignored without a message.
  job->pluginData[kOriginalHostAttribute] = 7;
  EXPECT_EQ(getJobOriginalHost(job), "node-a");
  setJobOriginalHost(job, "node-b");
  EXPECT_EQ(getJobOriginalHost(job), "node-b");
  setJobOriginalHost(job, "node-c");
  EXPECT_EQ(getJobOriginalHost(job), "node-c");
}

TEST(JobUtilities, IsRemoteJob) {
  // Start-up host "start", current host "now" (the node was renamed).
  const struct {
    const char* name;
    const char* host;
    const char* originalHost;  // nullptr: no entry
    bool remote;
  } cases[] = {
      {"accepted here, still here", "start", nullptr, false},
      {"accepted here, host renamed since", "now", "start", false},
      {"accepted here, hosted elsewhere now", "other", "start", false},
      {"hosted here now, no original host", "now", nullptr, false},
      {"hosted here now, accepted elsewhere", "now", "other", false},
      {"another node's job", "other", nullptr, true},
      {"another node's job with its own original host", "other", "other", true},
      {"original host is the current name only", "other", "now", true},
  };
  for (const auto& row : cases) {
    JobPtr job = makeJob(row.host);
    if (row.originalHost != nullptr)
      setJobOriginalHost(job, row.originalHost);
    EXPECT_EQ(isRemoteJob(job, "now", "start"), row.remote) << row.name;
  }
}

TEST(JobUtilities, CgroupPath) {
  JobPtr job = makeJob("node-a");
  {
    test_support::LogCapture log;
    EXPECT_EQ(getJobCgroupPath(job), "");
    job->pluginData[kJobCgroupPathAttribute] = std::string("/sys/fs/cgroup/jobs/x");
    EXPECT_EQ(getJobCgroupPath(job), "/sys/fs/cgroup/jobs/x");
    EXPECT_TRUE(log.empty());
  }
  job->pluginData[kJobCgroupPathAttribute] = 42;
  test_support::LogCapture log;
  EXPECT_EQ(getJobCgroupPath(job), "");
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR,
                      {"could not cast cgroup path to string for job: the-job"}),
            1u);
}

// The names files and job records carry: their exact texts are what stored files hold.
TEST(LocalNames, ExactTexts) {
  EXPECT_STREQ(kResourceProfileFileName, "launcher.local.resources.conf");
  EXPECT_STREQ(kUserProfileFileName, "launcher.local.profiles.conf");
  EXPECT_STREQ(kJobFileCgroupKey, "cgroupPath");
  EXPECT_STREQ(kJobCgroupPathAttribute, "CgroupPathKey");
  EXPECT_STREQ(kJobFileProcessIdentityKey, "processIdentity");
}

// The identity is the boot id and the start time, read after the last ")" of the stat line:
// a command name may hold blanks and parentheses of its own.
TEST(ProcessIdentity, BootIdAndStartTimeOfTheProcess) {
  testing_support::TempDir dir;
  const std::string tricky = dir.file("a) (b c");
  std::filesystem::copy_file("/bin/sleep", tricky);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(tricky.c_str(), "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // Once the name shows in stat, the exec has happened.
  const std::string statPath = "/proc/" + std::to_string(child) + "/stat";
  for (int i = 0;
       i < 1000 && testing_support::readFile(statPath).find("(a) (b c)") == std::string::npos; ++i)
    ::usleep(10000);

  const std::string bootId = testing_support::readFile("/proc/sys/kernel/random/boot_id");
  const std::string stat = testing_support::readFile(statPath);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values{"", "", ""};  // fields 1 to 2 and the ')'
  for (std::string field; fields >> field;)
    values.push_back(field);
  ASSERT_GT(values.size(), 22u) << stat;
  const std::string expected = bootId.substr(0, bootId.find('\n')) + ":" + values[22];

  core::Result<std::string> identity = getProcessIdentity(child);
  ASSERT_TRUE(identity) << identity.error().asString();
  EXPECT_EQ(*identity, expected);
  // The same process keeps it; after it is gone there is none.
  EXPECT_EQ(getProcessIdentity(child).value(), expected);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(getProcessIdentity(child));
  EXPECT_FALSE(getProcessIdentity(0));
  EXPECT_FALSE(getProcessIdentity(-1));
  // Another process has another identity.
  EXPECT_NE(getProcessIdentity(::getpid()).value(), expected);
}

TEST(ProcessIdentity, RecordedInThePluginData) {
  JobPtr job = makeJob("node-a");
  EXPECT_EQ(getJobProcessIdentity(job), "");
  setJobProcessIdentity(job, "boot:123");
  EXPECT_EQ(getJobProcessIdentity(job), "boot:123");
}

}  // namespace
}  // namespace job_launcher::impls::local
