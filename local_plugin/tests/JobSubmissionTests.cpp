// Submissions to the Local Api in process, with the real sandbox helper and the test accounts:
// the limits a job ends up with and what reaches the helper's command line, and the job's own
// cgroup, both on a kernel-like tree (limit files) and on scratch groups of the real unified
// hierarchy (membership and removal).

#include <local_plugin/Api.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/system/AsioProcessSupervisor.hpp>
#include <launcher_protocol/CgroupNames.hpp>
#include <launcher_protocol/CgroupsApi.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <shared_core/Logger.hpp>

#include <local_plugin/UserProfiles.hpp>
#include <local_plugin/Util.hpp>

#include <testing/CgroupFixtures.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RecordingCommunicator.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

// The fixture runs jobs through the sandbox helper of this build tree (VX_DRASTEL).
#include "InProcessApi.hpp"

namespace job_launcher::impls::local {
namespace {

namespace fs = std::filesystem;
namespace plugins = job_launcher::plugins;
using boost::posix_time::hours;
using boost::posix_time::seconds;
using core::log::LogLevel;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::RecordingCommunicator;
using testing_support::readFile;
using testing_support::TempDir;

using in_process::kJobWait;
using in_process::kNode;
using in_process::SubmittingApi;
using SubmissionTest = in_process::ApiTest;

// The groups below `parent` (a group directory also holds the kernel's interface files).
std::size_t childGroups(const fs::path& parent) {
  // The iterator lists direct children and does not descend, so a group inside a job's group would
  // not be counted. A `parent` that does not exist throws rather than giving 0, so a result of 0
  // also shows that the parent group is still there.
  std::size_t groups = 0;
  for (const auto& entry : fs::directory_iterator(parent))
    groups += entry.is_directory() ? 1 : 0;
  return groups;
}

// The helper launches the log shows, for failure messages.
std::string launchLines(const LogCapture& log) {
  std::string text;
  for (const auto& [level, line] : log.lines()) {
    if (line.find("Launching drastel") != std::string::npos)
      text += line + "\n";
  }
  return text;
}

// "<type>=<value>" for each resource limit of the answer's job, in order.
std::vector<std::string> limitsOf(core::json::Object answer) {
  // The first job of the answer is read without a check, so callers first assert message type 2; a
  // refusal carries an error message instead. The values stay text, so a row has to spell a number
  // the way the Api writes it back, such as "memory=1024".
  std::vector<std::string> limits;
  core::json::Object job = answer["jobs"].getArray()[0].getObject();
  for (const core::json::Value& value : job["resourceLimits"].getArray()) {
    core::json::Object limit = value.getObject();
    limits.push_back(limit["type"].getString() + "=" + limit["value"].getString());
  }
  return limits;
}

// --- Limits -----------------------------------------------------------------------------------

TEST_F(SubmissionTest, LimitsAreFilledInCheckedAndHandedToTheHelper) {
  // A row with a `refusal` is checked for the error alone, and its `expectedLimits` and
  // `memoryArgument` are not looked at. The other rows run the job to its end.
  struct Row {
    std::string name;
    std::string profiles;
    // Extra memory in percent, which raises the second number of "--memoryLimit": with 20, a limit
    // of 1024 gives 1024 * 1.2 = 1228.8, cut to 1228. With 0 both numbers are equal, as in
    // 256:256. The limit reported in the answer stays 1024.
    std::uint64_t overheadPercent;
    std::string limits;  // the "resourceLimits" JSON of the submission
    std::vector<std::string> expectedLimits;
    std::string refusal;         // empty: the job runs
    std::string memoryArgument;  // the "--memoryLimit" value; empty: none given
  };
  const std::string notPositive =
      "Specified Memory resource limit invalid. Must be a positive non-zero number.";
  // Order of precedence when the submission names no limit: the profile's default comes first,
  // then its maximum. A maximum of 0 counts as no maximum, so a memory limit of 0 is accepted
  // there and reported back, yet no "--memoryLimit" is passed; under a real maximum of 2048 the
  // same 0 is refused.
  const std::vector<Row> rows{
      {"maximum as fallback", "[*]\nmax-cpus=4\n", 0, "[]", {"cpuCount=4"}, "", ""},
      {"default before maximum",
       "[*]\nmax-cpus=4\ndefault-cpus=2\n",
       0,
       "[]",
       {"cpuCount=2"},
       "",
       ""},
      {"no bounds, defaults still added",
       "[*]\ndefault-mem-mb=256\n",
       0,
       "[]",
       {"memory=256"},
       "",
       "256:256"},
      {"memory 0 under a maximum",
       "[*]\nmax-mem-mb=2048\n",
       0,
       R"([{"type":"memory","value":"0"}])",
       {},
       notPositive,
       ""},
      {"memory 0 without a maximum",
       "[*]\nmax-mem-mb=0\n",
       0,
       R"([{"type":"memory","value":"0"}])",
       {"memory=0"},
       "",
       ""},
      {"memory with overhead",
       "[*]\nmax-mem-mb=2048\n",
       20,
       R"([{"type":"memory","value":"1024"}])",
       {"memory=1024"},
       "",
       "1024:1228"},
      {"cpus above the maximum",
       "[*]\nmax-cpus=4\n",
       0,
       R"([{"type":"cpuCount","value":"6"}])",
       {},
       "Specified CPU resource limit invalid. Must be a positive non-zero number which is "
       "less than or equal to 4.000000",
       ""},
      {"max-cpus above cpuCount",
       "[*]\nmax-cpus=4\n",
       0,
       R"([{"type":"cpuCount","value":"2"},{"type":"max-cpus","value":"4"}])",
       {},
       "Specified max-cpus resource limit must be smaller than or equal to specified cpuCount",
       ""},
      {"a type twice",
       "[*]\n",
       0,
       R"([{"type":"memory","value":"100"},{"type":"memory","value":"200"}])",
       {},
       "Resource limit memory given more than once",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeProfiles(row.profiles, "");
    // The overhead is an argument of the start, so each row starts anew, after its own profiles
    // have been written. The log capture begins after the start, which keeps lines logged while
    // starting out of the counts below.
    SubmittingApi& api = start(nullptr, false, row.overheadPercent);
    LogCapture log(LogLevel::DEBUG);
    core::json::Object answer =
        submit(R"({"name":"t","command":"true","resourceLimits":)" + row.limits + "}");
    if (!row.refusal.empty()) {
      EXPECT_EQ(answer["errorCode"].getInt(), 2) << answer.write();
      EXPECT_EQ(answer["errorMessage"].getString(), row.refusal);
      // A refused submission must leave nothing behind: no job in the store and no helper launch
      // for the user.
      EXPECT_EQ(api.storedCount(), 0u);
      EXPECT_EQ(log.count(LogLevel::DEBUG, {"Launching drastel", "--username vx-alice"}), 0u);
      continue;
    }
    ASSERT_EQ(answer["messageType"].getInt(), 2) << answer.write();
    EXPECT_EQ(limitsOf(answer), row.expectedLimits);
    const std::string id = answer["jobs"].getArray()[0].getObject()["id"].getString();
    // The launch lines are counted after the job has finished, when the launch is certain to have
    // been logged. A count of 1 also rules out a second launch for the same job.
    EXPECT_TRUE(waitForStatus(id, "Finished"));
    EXPECT_EQ(log.count(LogLevel::DEBUG, {"Launching drastel", "--username vx-alice"}), 1u)
        << launchLines(log);
    // The space after the number in the searched text ends the argument, so 1024:1228 cannot be
    // found inside a longer number such as 1024:12280.
    if (row.memoryArgument.empty())
      EXPECT_EQ(log.count(LogLevel::DEBUG, {"--memoryLimit"}), 0u);
    else
      EXPECT_EQ(log.count(LogLevel::DEBUG, {"--memoryLimit " + row.memoryArgument + " "}), 1u);
  }
}

TEST_F(SubmissionTest, NamedProfilesAndSystemJobs) {
  // The user may not choose resources freely (allow-custom-resources=0), so a job has to name a
  // profile that exists. Naming none is refused as well, although such a job asks for no limits of
  // its own.
  writeProfiles("[*]\nmax-cpus=4\nallow-custom-resources=0\n", "[small]\ncpus=1\nmem-mb=100\n");
  SubmittingApi& api = start();
  struct Row {
    std::string name;
    std::string job;
    std::string refusal;
  };
  const std::vector<Row> rows{
      {"unknown profile", R"({"name":"t","command":"true","resourceProfile":"huge"})",
       "Unknown resource profile"},
      {"custom not allowed", R"({"name":"t","command":"true"})",
       "Invalid resource profile for user"},
      {"named profile", R"({"name":"t","command":"true","resourceProfile":"small"})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::json::Object answer = submit(row.job);
    if (!row.refusal.empty()) {
      EXPECT_EQ(answer["errorCode"].getInt(), 2);
      EXPECT_EQ(answer["errorMessage"].getString(), row.refusal);
      continue;
    }
    ASSERT_EQ(answer["messageType"].getInt(), 2) << answer.write();
    // Both limits come from the named profile, as the job gives none. The profile's cpus=1 is used
    // and not the user's max-cpus=4, which would be the fallback for a job without a profile.
    EXPECT_EQ(limitsOf(answer), (std::vector<std::string>{"cpuCount=1", "memory=100"}));
  }
  // One of the three rows was accepted, so one job is stored. This is checked before the system
  // job below is sent, which would add to the count.
  EXPECT_EQ(api.storedCount(), 1u);

  // A system job skips the profile checks: its unknown profile does not stop it.
  communicator_->dispatch(std::make_shared<plugins::SubmitJobRequest>(
      62, "*", "*",
      testing_support::parseObject(
          R"({"name":"sys","user":"vx-alice","command":"true","systemJob":true,)"
          R"("resourceProfile":"huge"})")));
  std::vector<core::json::Object> responses = communicator_->take();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["messageType"].getInt(), 2) << responses[0].write();
}

// --- Watching and completion -------------------------------------------------------------------

TEST_F(SubmissionTest, KilledJobKeepsItsStatusAndItsFileGetsTheExitCode) {
  SubmittingApi& api = start();
  ::chmod(dir_.str().c_str(), 0755);
  // The mode given at creation is cut by the umask, so it is set again with chmod: 0777 lets the
  // job's account create files in `shared`, and 0755 on the directory above lets that account pass
  // through it.
  fs::create_directories(dir_.file("shared"));
  ::chmod(dir_.file("shared").c_str(), 0777);
  const std::string started = dir_.file("shared/started");
  const std::string stop = dir_.file("shared/stop");
  // The job loops until the stop file appears and then exits with 7, so it cannot end before the
  // status has been changed below. The unusual code shows that the recorded value comes from this
  // process.
  core::json::Object answer =
      submit(R"({"name":"t","command":"touch )" + started + R"(; while [ ! -e )" + stop +
             R"( ]; do sleep 0.05; done; exit 7"})");
  const std::string id = answer["jobs"].getArray()[0].getObject()["id"].getString();
  // The status must have reached "Running" before it is overwritten; otherwise the change would
  // hit a job that is still starting, which is a different case.
  ASSERT_TRUE(waitForStatus(id, "Running")) << answer.write();
  JobPtr job = api.storedJob(id);
  {
    // What a kill request leaves behind before the process has gone.
    JobLock lock = job->acquireLock();
    // The status alone is changed and no signal is sent, so the process is still alive until the
    // stop file is made.
    job->status = "Killed";
  }
  std::ofstream(stop) << "";
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        // The exit code is awaited instead of a status, because the status is already "Killed" and
        // is meant to stay so. The lock is taken anew on each poll, so it is free in between for
        // the code that records the exit.
        JobLock lock = job->acquireLock();
        return job->exitCode.has_value();
      },
      kJobWait));
  EXPECT_EQ(statusOf(id), "Killed");
  // The file is read without a further wait, so it has to hold the final state by the time the
  // exit code can be seen under the job's lock.
  core::json::Object file = testing_support::parseObject(readFile(jobFile(id)));
  EXPECT_EQ(file["status"].getString(), "Killed");
  EXPECT_EQ(file["exitCode"].getInt(), 7);
}

TEST_F(SubmissionTest, WatchingEndsAfterTheLastRetry) {
  SubmittingApi& api = start();
  auto job = std::make_shared<Job>();
  job->id = "never-running";
  job->status = "Pending";
  // The pid is that of the running process itself, so it names a live process and the watch cannot
  // end because the process has gone.
  job->pid = ::getpid();
  LogCapture log;
  // With 101 the call gives up at once: the error is looked for straight after it, with no wait.
  // Giving up ends the watching only, and the job keeps the status "Pending".
  api.startProcessWatchTimer(job, 101);
  EXPECT_EQ(log.count(LogLevel::ERROR, {"Job never-running did not transition to running state "
                                        "within a reasonable time. Canceling timer."}),
            1u);
  JobLock lock = job->acquireLock();
  EXPECT_EQ(job->status, "Pending");
}

// --- Cgroups on the kernel-like tree ----------------------------------------------------------

class KernelLikeTreeSubmissionTest : public SubmissionTest {
 protected:
  void SetUp() override {
    SubmissionTest::SetUp();
    // A skip in the base class returns from the base SetUp alone, so without this check the set-up
    // would go on for a case that is already marked as skipped.
    if (IsSkipped())
      return;
    using test_support::cgroups::putFile;
    fs::create_directories(tree_->real("/proc/self"));
    // One line in the form of the unified hierarchy, placing this process in /vx.slice/launcher.
    // The parent of that group is `kGroup`, and `jobs`, made beside `launcher`, is where the job
    // groups are expected.
    putFile(tree_->real("/proc/self/cgroup"), "0::/vx.slice/launcher\n");
    tree_->makeGroup("/sys/fs/cgroup", "cpuset cpu io memory pids\n");
    tree_->makeGroup(kGroup, "cpuset cpu io memory pids\n");
    tree_->makeGroup(kGroup + "/launcher", "");
    tree_->makeGroup(kGroup + "/jobs", "");
    // A false result means success here. The order matters: a group can pass on a controller only
    // if its own parent has enabled it, so `kGroup` comes before `jobs`.
    ASSERT_FALSE(cgroupsApi_->enableCgroupControllers(kGroup, {"cpu", "memory"}));
    ASSERT_FALSE(cgroupsApi_->enableCgroupControllers(kGroup + "/jobs", {"cpu", "memory"}));
    // The set-up writes are dropped, so what is recorded afterwards comes from the case itself.
    tree_->writes.clear();
  }

  // The texts written into that file of the job's group.
  std::vector<std::string> writesTo(const std::string& id, const char* file) {
    // A file that was not written gives an empty list, which is what the rows expect with `{}` for
    // a limit the job did not ask for.
    return tree_->writes[kGroup + "/jobs/" + id + "/" + file];
  }

  // The members below build on each other: the tree needs the directory's path and the cgroups
  // interface needs the tree. Members are initialized in the order of declaration, so that order
  // has to be kept.
  const std::string kGroup = "/sys/fs/cgroup/vx.slice";
  TempDir treeDir_;
  std::shared_ptr<test_support::cgroups::KernelLikeTree> tree_ =
      std::make_shared<test_support::cgroups::KernelLikeTree>(treeDir_.path());
  std::shared_ptr<cgroups::CgroupsApi> cgroupsApi_ = std::make_shared<cgroups::CgroupsApi>(tree_);
};

TEST_F(KernelLikeTreeSubmissionTest, JobLimitsReachTheJobsGroup) {
  struct Row {
    std::string limits;
    std::vector<std::string> cpuMax;
    std::vector<std::string> memoryHigh;
    std::vector<std::string> memoryMax;
  };
  // The CPU quota is whole CPUs times the period of 100000, so 2 and 2.9 both give 200000. Memory
  // is in MiB: 512 * 1048576 = 536870912 goes to the high file, and with the 20 percent overhead
  // 644245094.4, cut to 644245094, to the max file.
  const std::vector<Row> rows{
      {R"([{"type":"cpuCount","value":"2"}])", {"200000 100000"}, {}, {}},
      // Only whole CPUs can be given to a group.
      {R"([{"type":"cpuCount","value":"2.9"}])", {"200000 100000"}, {}, {}},
      {R"([{"type":"memory","value":"512"}])", {}, {"536870912"}, {"644245094"}},
      {R"([{"type":"memory","value":"0.5"}])", {}, {"524288"}, {"629145"}},
  };
  writeProfiles("[*]\n", "");
  SubmittingApi& api = start(cgroupsApi_, true, 20);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limits);
    core::json::Object answer =
        submit(R"({"name":"t","command":"true","resourceLimits":)" + row.limits + "}");
    ASSERT_EQ(answer["messageType"].getInt(), 2) << answer.write();
    const std::string id = answer["jobs"].getArray()[0].getObject()["id"].getString();
    // Whole lists are compared, so a second write of the same value would fail here as well.
    EXPECT_EQ(writesTo(id, cgroups::kCpuMaxFile), row.cpuMax);
    EXPECT_EQ(writesTo(id, cgroups::kMemoryHighFile), row.memoryHigh);
    EXPECT_EQ(writesTo(id, cgroups::kMemoryMaxFile), row.memoryMax);
    JobPtr job = api.storedJob(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(getJobCgroupPath(job), kGroup + "/jobs/" + id);
    // The exit removes the group (the helper could not join this one, so the job ends).
    EXPECT_TRUE(waitForStatus(id, "Finished"));
    // The removal is awaited on its own, since the status may read "Finished" before the directory
    // is gone.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return !fs::exists(tree_->real(kGroup + "/jobs/" + id)); }, kJobWait));
  }
}

TEST_F(KernelLikeTreeSubmissionTest, ParentGroupNarrowsTheUsersBound) {
  // The plugin's parent group may use two CPUs; the profile allows four.
  test_support::cgroups::putFile(tree_->real(kGroup) / cgroups::kCpuMaxFile, "200000 100000\n");
  writeProfiles("[*]\nmax-cpus=4\n", "");
  start(cgroupsApi_, true);
  // Without a limit of its own the job gets the smaller bound: the parent's 200000 / 100000 = 2
  // CPUs and not the profile's 4. The same 2 must show up in the answer and in the job's group.
  core::json::Object fallback = submit(R"({"name":"t","command":"true"})");
  ASSERT_EQ(fallback["messageType"].getInt(), 2) << fallback.write();
  EXPECT_EQ(limitsOf(fallback), std::vector<std::string>{"cpuCount=2"});
  const std::string id = fallback["jobs"].getArray()[0].getObject()["id"].getString();
  EXPECT_EQ(writesTo(id, cgroups::kCpuMaxFile), std::vector<std::string>{"200000 100000"});

  // 3 lies between the two bounds. The profile alone would allow it, so the refusal and the
  // 2.000000 in its text show that the parent's bound is the one applied.
  core::json::Object refused =
      submit(R"({"name":"t","command":"true","resourceLimits":[{"type":"cpuCount","value":"3"}]})");
  EXPECT_EQ(refused["errorMessage"].getString(),
            "Specified CPU resource limit invalid. Must be a positive non-zero number which is "
            "less than or equal to 2.000000");
}

TEST_F(KernelLikeTreeSubmissionTest, RefusedLimitsLeaveNoGroup) {
  struct Row {
    std::string limits;
    int code;
    std::string message;
  };
  // The code tells the two stages apart: 2 for limits refused by the checks, 0 for a failure while
  // the group is being configured. "four" is not a number, and 1e300 MiB is far beyond a 64-bit
  // byte count.
  const std::vector<Row> rows{
      // Below one CPU the group cannot hold the job: refused before any group is made.
      {R"([{"type":"cpuCount","value":"0.5"}])", 2,
       "Specified CPU resource limit invalid. Must be at least 1."},
      {R"([{"type":"cpuCount","value":"1"},{"type":"cpuCount","value":"2"}])", 2,
       "Resource limit cpuCount given more than once"},
      // Found only once the group exists: the group is removed again.
      {R"([{"type":"cpuCount","value":"four"}])", 0,
       "Could not configure resource limits for job t"},
      {R"([{"type":"memory","value":"1e300"}])", 0,
       "Could not configure resource limits for job t"},
  };
  writeProfiles("[*]\n", "");
  SubmittingApi& api = start(cgroupsApi_, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limits);
    LogCapture log(LogLevel::DEBUG);
    core::json::Object answer =
        submit(R"({"name":"t","command":"true","resourceLimits":)" + row.limits + "}");
    EXPECT_EQ(answer["errorCode"].getInt(), row.code) << answer.write();
    EXPECT_EQ(answer["errorMessage"].getString(), row.message);
    EXPECT_EQ(log.count(LogLevel::DEBUG, {"Launching drastel", "--username vx-alice"}), 0u);
    // Checked after each row, so a group left behind is reported under the limits that caused it.
    EXPECT_EQ(childGroups(tree_->real(kGroup + "/jobs")), 0u);
  }
  EXPECT_EQ(api.storedCount(), 0u);
}

// --- Cgroups on the real unified hierarchy ----------------------------------------------------

class RealCgroupSubmissionTest : public SubmissionTest {
 protected:
  void SetUp() override {
    SubmissionTest::SetUp();
    if (IsSkipped())
      return;
    std::string reason;
    // Where scratch groups cannot be made, the case is skipped with the reason given and does not
    // fail. A skip in SetUp also keeps the test body from running.
    if (!groups_.create(&reason))
      GTEST_SKIP() << reason;
    writeProfiles("[*]\n", "");
  }

  test_support::cgroups::ScratchCgroups groups_;
};

TEST_F(RealCgroupSubmissionTest, JobRunsInItsOwnGroupWhichGoesWithIt) {
  SubmittingApi& api =
      start(std::make_shared<test_support::cgroups::ScratchCgroupsApi>(groups_, 0, 0), true);
  // Files the job, run as vx-alice, can make.
  fs::create_directories(dir_.file("shared"));
  ::chmod(dir_.file("shared").c_str(), 0777);
  const std::string stop = dir_.file("shared/stop");
  const std::string started = dir_.file("shared/started");
  core::json::Object answer = submit(R"({"name":"t","command":"touch )" + started +
                                     R"(; while [ ! -e )" + stop + R"( ]; do sleep 0.05; done"})");
  ASSERT_EQ(answer["messageType"].getInt(), 2) << answer.write();
  core::json::Object job = answer["jobs"].getArray()[0].getObject();
  const std::string id = job["id"].getString();
  const std::string group = groups_.jobs() + "/" + id;
  // The file is made by the job's own command, so once it exists the helper has finished its
  // preparations and the process must already be in its group. The loop then keeps the process
  // alive while its membership is read.
  ASSERT_TRUE(testing_support::waitUntil([&] { return fs::exists(started); }, kJobWait));
  EXPECT_NE(readFile(group + "/cgroup.procs").find(std::to_string(job["pid"].getInt())),
            std::string::npos);
  ASSERT_TRUE(api.storedJob(id));
  EXPECT_EQ(getJobCgroupPath(api.storedJob(id)), group);

  // The kernel refuses to remove a group that still has processes in it, so the group can go only
  // after the job has left its loop and exited.
  std::ofstream(stop) << "";
  EXPECT_TRUE(waitForStatus(id, "Finished"));
  EXPECT_TRUE(testing_support::waitUntil([&] { return !fs::exists(group); }, kJobWait));
}

TEST_F(RealCgroupSubmissionTest, LimitTheHierarchyCannotApplyRemovesTheGroup) {
  // This mount has no cpu controller for the jobs group, so the limit cannot be written.
  if (fs::exists(groups_.jobs() + "/" + cgroups::kCpuMaxFile))
    GTEST_SKIP() << "the cpu controller is enabled here; the limit would apply";
  start(std::make_shared<test_support::cgroups::ScratchCgroupsApi>(groups_, 0, 0), true);
  core::json::Object answer =
      submit(R"({"name":"t","command":"true","resourceLimits":[{"type":"cpuCount","value":"2"}]})");
  // Code 0 marks a failure found while configuring the group, which had been made by then. The
  // count of child groups below shows that it was taken away again.
  EXPECT_EQ(answer["errorCode"].getInt(), 0) << answer.write();
  EXPECT_EQ(answer["errorMessage"].getString(), "Could not configure resource limits for job t");
  EXPECT_EQ(childGroups(groups_.jobs()), 0u);
}

}  // namespace
}  // namespace job_launcher::impls::local
