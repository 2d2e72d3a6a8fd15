#include <local_plugin/Util.hpp>

#include <string>

#include <gtest/gtest.h>

#include <core/LocalPluginNames.hpp>

#include <testing/LogCapture.hpp>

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

}  // namespace
}  // namespace job_launcher::impls::local
