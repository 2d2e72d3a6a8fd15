// Job control on the test cluster (suspend, resume, cancel, stop, kill with the real scontrol
// and scancel) and the removal of a pruned job's output files as its user, with fake tools
// only for answers the real ones do not give.

#include <slurm_plugin/SlurmApi.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/FilePath.hpp>

#include <core/system/Privileges.hpp>

#include <plugin_sdk/Job.hpp>

#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "SlurmApiTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;

// Runs job control against jobs of the test cluster. Tests start with root as the service user and
// the real tools; those that need a fake tool or a less privileged user call useOptions() again.
class SlurmJobControl : public test::SlurmApiTest {
 protected:
  void SetUp() override {
    if (!prepare(VX_DRASTEL))
      return;
    ASSERT_NO_FATAL_FAILURE(useOptions("root"));
  }
  // GoogleTest calls this even when SetUp ended early. One test points the helper path at a
  // missing file, and the setting would outlast the fixture, so it is put back before the base
  // class cleans up.
  void TearDown() override {
    process_spawning::setDrastelPath(VX_DRASTEL);
    test::SlurmApiTest::TearDown();
  }

  // Can be called in the middle of a test: api_ stays the same object and its next command follows
  // the new options. Without `toolDir` no slurm-bin-path is given, so the real tools are used.
  void useOptions(const std::string& serviceUser, bool toolDir = false) {
    std::vector<std::string> options = {"--slurm-service-user=" + serviceUser};
    if (toolDir)
      options.push_back("--slurm-bin-path=" + tools_.path());
    test::setOptions(options);
  }

  // The job's sleep process, once the job runs it.
  int sleeperPid(const std::string& id) {
    // Stays 0 when no sleep process appears in time. The check at the end does not stop the test,
    // so callers must test the result before using it as a PID.
    int found = 0;
    // Polled, since a job can be reported as running before its script has reached the sleep
    // command.
    eventually([&]() {
      const core::system::ProcessResult pids =
          test::runAs("root", "/usr/bin/scontrol", {"listpids", id});
      std::istringstream lines(pids.stdoutText);
      for (std::string line; std::getline(lines, line);) {
        // atoi gives 0 for a line that does not begin with a number, such as a heading, and the
        // line is passed over. The command line in /proc begins with the program's name, so the
        // prefix test leaves out the job's shell.
        const int pid = std::atoi(line.c_str());
        if (pid > 0 && testing_support::readFile("/proc/" + std::to_string(pid) + "/cmdline")
                               .rfind("sleep", 0) == 0)
          found = pid;
      }
      return found != 0;
    });
    EXPECT_NE(found, 0) << "job " << id << " shows no sleep process";
    return found;
  }

  static char processState(int pid) {
    const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which is in parentheses and may contain some
    // itself, hence the search from the end. In "12 (sleep) S 1" the match is at the closing
    // parenthesis and the letter two places on is 'S'. A process that is gone has no stat text and
    // gives '?'.
    const std::size_t end = stat.rfind(") ");
    return end == std::string::npos ? '?' : stat[end + 2];
  }

  template <typename Operation>
  core::Error control(Operation operation) {
    // Makes an asynchronous operation synchronous: it gets a recording handler, and the error of
    // the first call is returned. The recorder is local, so the wait has to come before the
    // return.
    test::ErrorCalls calls;
    operation(calls.handler());
    return std::get<0>(calls.wait().front());
  }
};

TEST_F(SlurmJobControl, SuspendAndResumeStopAndContinueTheJobsProcesses) {
  const std::string id = submitDirectly("vx-alice", uniqueName("sleeper"));
  waitForState(id, "RUNNING");
  const int pid = sleeperPid(id);
  ASSERT_NE(pid, 0);

  core::Error error = control([&](auto handler) { api_->suspendJob(id, handler); });
  ASSERT_FALSE(error) << error.asString();
  // 'T' is the kernel's state for a stopped process. It is checked besides Slurm's own record,
  // which alone would not show that the processes stopped.
  EXPECT_TRUE(eventually([&]() { return processState(pid) == 'T'; })) << processState(pid);
  waitForState(id, "SUSPENDED");

  error = control([&](auto handler) { api_->resumeJob(id, handler); });
  ASSERT_FALSE(error) << error.asString();
  EXPECT_TRUE(eventually([&]() { return processState(pid) != 'T'; }));
  waitForState(id, "RUNNING");

  // An ordinary user may not suspend: scontrol exits 1 with Slurm's reason.
  ASSERT_NO_FATAL_FAILURE(useOptions("vx-bob"));
  error = control([&](auto handler) { api_->suspendJob(id, handler); });
  EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::CommandFailed)) << error.asString();
  // Only the beginning is compared; what scontrol prints after the job ID is left open.
  EXPECT_EQ(error.getMessage().rfind("Slurm command exited due to an unknown error: "
                                     "Access/permission denied for job " +
                                         id,
                                     0),
            0u)
      << error.getMessage();
  EXPECT_NE(processState(pid), 'T');
}

TEST_F(SlurmJobControl, CancelStopAndKillRunScancelAsTheJobsUser) {
  const std::string log = tools_.written() + "/scancel.log";
  // The fake notes the user and arguments, then hands over to the real scancel. The absolute path
  // keeps it from finding itself.
  tools_.addTool("scancel", "echo \"$(id -un) $*\" >> '" + log + "'\nexec /usr/bin/scancel \"$@\"");
  ASSERT_NO_FATAL_FAILURE(useOptions("root", true));
  const std::string running = submitDirectly("vx-alice", uniqueName("running"));
  const std::string pending = submitDirectly("vx-alice", uniqueName("pending"), "sleep 300", true);
  const std::string other = submitDirectly("vx-alice", uniqueName("other"), "sleep 300", true);
  waitForState(running, "RUNNING");

  using Operation =
      void (SlurmApi::*)(const std::string&, const std::string&, const ControlJobHandler&);
  // The order of the rows matters, because they share jobs. The first two use a state filter that
  // does not match and must leave the job alone; the next two end the same jobs with the matching
  // one. The running job, for example, survives cancelJob's --state=PENDING and is ended by
  // stopJob's --state=RUNNING.
  const struct {
    const char* name;
    Operation operation;
    std::string id;
    std::string arguments;
    std::string state;  // afterwards
  } cases[] = {
      {"cancel leaves a running job", &SlurmApi::cancelJob, running, running + " --state=PENDING",
       "RUNNING"},
      {"stop leaves a pending job", &SlurmApi::stopJob, pending, pending + " --state=RUNNING",
       "PENDING"},
      {"cancel ends a pending job", &SlurmApi::cancelJob, pending, pending + " --state=PENDING",
       "CANCELLED"},
      {"stop ends a running job", &SlurmApi::stopJob, running, running + " --state=RUNNING",
       "CANCELLED"},
      {"kill ends a job in any state", &SlurmApi::killJob, other, other, "CANCELLED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake appends, so the log is removed to let the comparison below also prove that scancel
    // ran just once in this row.
    std::remove(log.c_str());
    const core::Error error =
        control([&](auto handler) { ((*api_).*(c.operation))(c.id, "vx-alice", handler); });
    EXPECT_FALSE(error) << error.asString();
    EXPECT_EQ(testing_support::readFile(log), "vx-alice " + c.arguments + "\n");
    waitForState(c.id, c.state);
  }
}

// The fakes answer for job 77, so no real job is touched. Job control goes by the exit code:
// output together with exit 1 is logged and still fails, whereas a plain command run in
// SlurmCommandRuns counts that as success.
TEST_F(SlurmJobControl, ToolOutputIsLoggedAndANonZeroExitFails) {
  ASSERT_NO_FATAL_FAILURE(useOptions("root", true));
  const struct {
    const char* name;
    const char* tool;
    std::string body;
    std::function<void(SlurmApi&, const ControlJobHandler&)> operation;
    std::vector<std::string> debug;
    std::string errorText;  // "" for success
  } cases[] = {
      {"resume output under result",
       "scontrol",
       "echo resumed",
       [](SlurmApi& api, const ControlJobHandler& h) { api.resumeJob("77", h); },
       {"Resume command returned output", "jobId: 77", "result: resumed"},
       ""},
      {"suspend output, then exit 1",
       "scontrol",
       "echo partial; echo went wrong >&2; exit 1",
       [](SlurmApi& api, const ControlJobHandler& h) { api.suspendJob("77", h); },
       {"Suspend command returned output", "jobId: 77", "output: partial"},
       "Slurm command exited due to an unknown error: went wrong"},
      {"cancel output, then exit 1",
       "scancel",
       "echo refused; exit 1",
       [](SlurmApi& api, const ControlJobHandler& h) { api.killJob("77", "vx-alice", h); },
       {"Cancel command returned output", "jobId: 77", "output: refused"},
       "Slurm command exited due to an unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.addTool(c.tool, c.body);
    test_support::LogCapture log(LogLevel::DEBUG);
    const core::Error error = control([&](auto handler) { c.operation(*api_, handler); });
    // Tool output is logged before or despite the failure, so the entry is expected in the failing
    // rows too.
    EXPECT_EQ(log.count(LogLevel::DEBUG, c.debug), 1u);
    if (c.errorText.empty()) {
      EXPECT_FALSE(error) << error.asString();
    } else {
      EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::CommandFailed)) << error.asString();
      EXPECT_EQ(error.getMessage().rfind(c.errorText, 0), 0u) << error.getMessage();
    }
  }

  // A tool that cannot start reports at once, on the calling thread.
  process_spawning::setDrastelPath(tools_.file("no-such-helper"));
  test::ErrorCalls calls;
  api_->suspendJob("77", calls.handler());
  // Counted before wait(), so the call must have been made inside suspendJob().
  EXPECT_EQ(calls.count(), 1u);
  EXPECT_TRUE(std::get<0>(calls.wait().front()));
}

// Output files of vx-alice's jobs in her own 0700 folder of the storage path.
class SlurmOutputRemoval : public test::SlurmApiTest {
 protected:
  void SetUp() override {
    if (!prepare(VX_DRASTEL))
      return;
    ::chmod(storage_.str().c_str(), 0755);
    // Mode 0700 shuts out vx-bob, the service user, so files in here can be reached only as
    // vx-alice or root.
    ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(directory_.c_str(), 1001, 1003), 0);
    test::setOptions(
        {"--slurm-service-user=vx-bob", "--user-storage-path=" + storage_.str() + "/{USER}"});
    // Name and ID must be set before the two paths, which defaultFile() builds from them, ending
    // in "-4242.out" and "-4242.err".
    job_->name = uniqueName("job");
    job_->user = "vx-alice";
    job_->id = "4242";
    job_->stdoutFile = defaultFile(".out");
    job_->stderrFile = defaultFile(".err");
  }

  // Has to match the plugin's own default naming, because removeJob() deletes only files with such
  // names.
  std::string defaultFile(const std::string& extension) const {
    return directory_ + "/" + job_->name + "-" + job_->id + extension;
  }

  // A file of vx-alice's.
  static void addFile(const std::string& path) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its owner changes. A failed assertion leaves only this helper, which is why callers wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    std::ofstream(path) << "output\n";
    ASSERT_EQ(::chown(path.c_str(), 1001, 1003), 0);
    ::chmod(path.c_str(), 0600);
  }

  // Declared before directory_, whose initializer reads it.
  testing_support::TempDir storage_;
  std::string directory_ = storage_.str() + "/vx-alice";
  JobPtr job_ = std::make_shared<Job>();
};

TEST_F(SlurmOutputRemoval, DefaultFilesGoEvenWhereTheServerUserCannotLook) {
  ASSERT_NO_FATAL_FAILURE(addFile(job_->stdoutFile));
  ASSERT_NO_FATAL_FAILURE(addFile(job_->stderrFile));
  // The plugin runs as its server user, which cannot search vx-alice's folder.
  ASSERT_FALSE(core::system::temporarilyDropPriv("vx-bob"));
  // The results are kept in variables until privileges are restored, so a failed expectation
  // cannot leave the process running as vx-bob. The lookup must say false although the file
  // exists: removeJob() cannot rely on such a check by the server user.
  const bool visible = core::FilePath(job_->stdoutFile).exists();
  const core::Error error = api_->removeJob(job_);
  ASSERT_FALSE(core::system::restorePriv());
  EXPECT_FALSE(visible);
  EXPECT_FALSE(error) << error.asString();
  EXPECT_FALSE(core::FilePath(job_->stdoutFile).exists());
  EXPECT_FALSE(core::FilePath(job_->stderrFile).exists());
}

TEST_F(SlurmOutputRemoval, OnlyFilesSlurmNamedAreRemoved) {
  // A name of the user's own choice does not fit the default pattern, so this file must survive
  // while the default error file beside it goes.
  job_->stdoutFile = directory_ + "/chosen.txt";
  ASSERT_NO_FATAL_FAILURE(addFile(job_->stdoutFile));
  ASSERT_NO_FATAL_FAILURE(addFile(job_->stderrFile));
  const core::Error error = api_->removeJob(job_);
  EXPECT_FALSE(error) << error.asString();
  EXPECT_TRUE(core::FilePath(job_->stdoutFile).exists());
  EXPECT_FALSE(core::FilePath(job_->stderrFile).exists());
}

TEST_F(SlurmOutputRemoval, ARelativeStoragePathIsCompletedAsAtSubmission) {
  test::setOptions({"--slurm-service-user=vx-bob", "--user-storage-path={USER}"});
  // "{USER}" becomes "vx-alice" and is completed with the working directory, which gives the same
  // folder as directory_. The default paths from SetUp therefore still fit.
  job_->workingDirectory = storage_.str();
  ASSERT_NO_FATAL_FAILURE(addFile(job_->stdoutFile));
  ASSERT_NO_FATAL_FAILURE(addFile(job_->stderrFile));
  const core::Error error = api_->removeJob(job_);
  EXPECT_FALSE(error) << error.asString();
  EXPECT_FALSE(core::FilePath(job_->stdoutFile).exists());
  EXPECT_FALSE(core::FilePath(job_->stderrFile).exists());
}

// The file is never created. The recorded commands show that `test -e` runs as the job's user and
// that no rm follows when it finds nothing; a missing file counts as success.
TEST_F(SlurmOutputRemoval, AMissingFileIsOnlyLookedFor) {
  const auto commands = std::make_shared<test::RecordingCommandUtils>();
  const auto api = std::make_shared<SlurmApi>(timeZone_, io_->context(), *supervisor_, commands);
  const core::Error error = api->removeOutputFile(core::FilePath(job_->stdoutFile), "vx-alice");
  EXPECT_FALSE(error) << error.asString();
  const std::vector<test::RecordingCommandUtils::Run> runs = commands->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "test");
  EXPECT_EQ(runs[0].user, "vx-alice");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-e", job_->stdoutFile}));
  // An empty path succeeds without running a command, so the count stays at one.
  EXPECT_FALSE(api->removeOutputFile(core::FilePath(), "vx-alice"));
  EXPECT_EQ(commands->runs().size(), 1u);
}

TEST_F(SlurmOutputRemoval, AFileTheUserCannotDeleteStays) {
  // vx-alice's file in a folder she may not write.
  testing_support::TempDir closed;
  ::chmod(closed.str().c_str(), 0755);
  // Deleting takes write permission on the folder, not on the file, so owning the file does not
  // help vx-alice here.
  const std::string path = closed.file("kept.out");
  ASSERT_NO_FATAL_FAILURE(addFile(path));
  test_support::LogCapture log(LogLevel::ERROR);
  const core::Error error = api_->removeOutputFile(core::FilePath(path), "vx-alice");
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getCode(), 1);
  EXPECT_EQ(error.getProperty("description"), "Could not delete output file " + path);
  EXPECT_EQ(log.count(LogLevel::ERROR, {"Failed to delete output file", "path: " + path,
                                        "exitCode: 1", "Permission denied", "user: vx-alice"}),
            1u);
  EXPECT_TRUE(core::FilePath(path).exists());
}

TEST_F(SlurmOutputRemoval, AnRmThatLeavesTheFileIsAnError) {
  ASSERT_NO_FATAL_FAILURE(addFile(job_->stdoutFile));
  tools_.addTool("rm", "exit 0");
  // Copied into a string, because the pointer from getenv may not outlive the setenv below. The
  // fake rm comes first in PATH only for this one call, and PATH is restored before the
  // expectations.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (tools_.path() + ":" + path).c_str(), 1);
  test_support::LogCapture log(LogLevel::ERROR);
  const core::Error error = api_->removeOutputFile(core::FilePath(job_->stdoutFile), "vx-alice");
  ::setenv("PATH", path.c_str(), 1);
  // Exit code 0 from rm is not enough: the file is still there, and that alone must produce the
  // error.
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getCode(), 13);
  EXPECT_EQ(error.getProperty("description"), "Could not delete output file " + job_->stdoutFile);
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "Could not delete output file"));
  EXPECT_TRUE(core::FilePath(job_->stdoutFile).exists());
}

}  // namespace
}  // namespace job_launcher::impls::slurm
