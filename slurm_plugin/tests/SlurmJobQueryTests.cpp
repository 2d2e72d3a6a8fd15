// Job queries, the summary stream, nodes, partitions and metrics against the real tools of the
// test cluster, with jobs of vx-alice and vx-bob submitted here; fake tools (or recording
// wrappers around the real ones) under slurm-bin-path only for what Slurm cannot be made to
// answer. Captured records come from VX_SLURM_RECORDS.

#include <slurm_plugin/SlurmApi.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/AsioProcessSupervisor.hpp>

#include <plugin_sdk/Job.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/LogCapture.hpp>
#include <testing/SlurmCluster.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <slurm_plugin/CommandUtils.hpp>
#include <slurm_plugin/SlurmJobs.hpp>

#include "SlurmApiTestSupport.hpp"
#include "SlurmRecords.hpp"
#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;

using test::Calls;

using JobCalls = Calls<const JobDesc&, const core::Error&>;
using ListCalls = Calls<const JobList&, const core::Error&>;

// Fixture that gives each test a SlurmApi of its own over two I/O threads and a process
// supervisor. Tests start a call on the test thread and block in Calls::wait() until the handler
// has been called. Tools are the real ones until a test calls useTools(true); from then on every
// tool the tested call needs must be added to tools_, if only as a pass-through to /usr/bin.
class SlurmQueries : public test::SlurmRecordsTest {
 protected:
  void SetUp() override {
    VX_REQUIRE_SLURM_ACCOUNTS();
    test::SlurmRecordsTest::SetUp();
    process_spawning::setDrastelPath(VX_DRASTEL);
    // A fatal assertion inside a helper returns only from that helper, so the wrapper is needed
    // here and in the tests to stop the caller as well.
    ASSERT_NO_FATAL_FAILURE(useTools(false));
  }

  // The order matters. A running stream is told to stop first, then the children still running are
  // waited for, and only then are the objects destroyed, users before what they use: api_ refers
  // to the supervisor and the I/O context, and the supervisor refers to the context. Jobs are
  // cancelled last, when no call of the test can still ask for them.
  void TearDown() override {
    // stop_ stays null in tests that start no stream. The flag is set under the same mutex that
    // was handed to streamJobs.
    if (stop_) {
      std::lock_guard<std::mutex> lock(*streamMutex_);
      *stop_ = true;
    }
    // The path is not part of the fixture, so a test that pointed it at a missing file would
    // otherwise leave it that way for whatever runs next.
    process_spawning::setDrastelPath(VX_DRASTEL);
    EXPECT_TRUE(supervisor_->wait(boost::posix_time::seconds(120)));
    api_.reset();
    supervisor_.reset();
    io_.reset();
    if (!submitted_.empty()) {
      EXPECT_EQ(std::system(("scancel " + submitted_ + " 2>/dev/null").c_str()), 0);
    }
    test::SlurmRecordsTest::TearDown();
  }

  // With `fake`, the tools come from the test's own directory.
  void useTools(bool fake) {
    // The plugin name c1 has to match the tag in kLauncherName. The interval of one second is what
    // the sleeps and waits of the stream tests are measured against.
    std::vector<std::string> options = {"--slurm-service-user=vx-bob", "--slurm-update-interval=1",
                                        "--plugin-name=c1"};
    if (fake)
      options.push_back("--slurm-bin-path=" + tools_.path());
    test::setOptions(options);
  }

  // A wrapper that records its arguments (one per line, "--" after the last) and then runs
  // the real tool; `gate` makes it wait for the file "go" first.
  void addRecordingWrapper(const std::string& tool, bool gate = false) {
    // Runs append to one log. A run with the arguments a and b leaves the lines a, b, start and
    // end, so a test can compare the arguments exactly and see whether two runs overlapped.
    const std::string log = tools_.written() + "/" + tool + ".log";
    std::string body =
        "for a in \"$@\"; do echo \"$a\" >> '" + log + "'; done; echo start >> '" + log + "'\n";
    // The wait comes after the start line is written, so a test can see that the tool has begun
    // while it is still held back.
    if (gate)
      body += "while [ ! -e '" + tools_.written() + "/go' ]; do sleep 0.05; done\n";
    // The real tool is called by its full path, since the wrapper bears the same name. Its exit
    // status is saved before the echo, which would overwrite it, so the plugin sees the status of
    // the tool.
    body += "/usr/bin/" + tool + " \"$@\"; rc=$?; echo end >> '" + log + "'; exit $rc";
    tools_.addTool(tool, body);
  }
  std::string recorded(const std::string& tool) {
    return testing_support::readFile(tools_.written() + "/" + tool + ".log");
  }

  // Submits a job that sleeps, as `user`; held jobs stay pending. Its id.
  std::string submit(const std::string& user, const std::string& name, bool held = false) {
    core::system::ProcessResult result;
    std::vector<std::string> args = {"--parsable", "--job-name=" + name, "--output=/dev/null",
                                     "--chdir=/tmp", "--wrap=sleep 120"};
    if (held)
      args.insert(args.begin(), "-H");
    const core::Error error =
        CommandUtils().runProcess("/usr/bin/sbatch", user, args, &result, false);
    EXPECT_FALSE(error) << error.asString();
    EXPECT_EQ(result.exitCode, 0) << result.stderrText;
    // With --parsable sbatch prints the id, followed by a semicolon and the cluster name if there
    // is one: both "1234" and "1234;main" with their line end give "1234".
    const std::string id = result.stdoutText.substr(0, result.stdoutText.find_first_of(";\n"));
    // Each id is added with a space before it, so TearDown can append the whole string to a single
    // scancel command.
    submitted_ += " " + id;
    return id;
  }

  // Waits until the job runs.
  void waitRunning(const std::string& id) {
    // 600 tries with 100 ms between them give the job at least a minute. Running out of tries is a
    // non-fatal failure, so the calling test goes on and reports its own checks too.
    for (int i = 0; i < 600; ++i) {
      // A squeue that could not run counts as not running yet.
      core::system::ProcessResult result;
      (void)CommandUtils().runProcess("/usr/bin/squeue", "vx-bob",
                                      {"--noheader", "--jobs=" + id, "--format=%T"}, &result,
                                      false);
      // The whole output is compared, so a pending job, a job that has already ended and an empty
      // answer all count as not running.
      if (result.stdoutText == "RUNNING\n")
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job " << id << " did not start";
  }

  // Each stream gets a new flag, so one stopped earlier does not affect the next. With stopAtOnce
  // the flag is already set when the stream starts: the first listing is still delivered and no
  // other follows.
  void startStream(const std::string& user, ListCalls& calls, bool stopAtOnce = false) {
    stop_ = std::make_shared<bool>(stopAtOnce);
    const core::Error error = api_->streamJobs(user, calls.handler(), stop_, streamMutex_);
    EXPECT_FALSE(error) << error.asString();
  }
  void stopStream() {
    std::lock_guard<std::mutex> lock(*streamMutex_);
    *stop_ = true;
  }

  test::ToolDir tools_;
  std::string submitted_;
  StopStreamFlag stop_;
  std::shared_ptr<std::mutex> streamMutex_ = std::make_shared<std::mutex>();
  // Declared before supervisor_ and api_ because their initializers use it. Members are
  // initialized in the order of declaration, so moving one of the three above what it needs would
  // use an object that does not exist yet.
  std::unique_ptr<test_support::IoThreads> io_ = std::make_unique<test_support::IoThreads>(2);
  std::unique_ptr<core::system::AsioProcessSupervisor> supervisor_ =
      std::make_unique<core::system::AsioProcessSupervisor>(io_->context());
  std::shared_ptr<SlurmApi> api_ = std::make_shared<SlurmApi>(nullptr, io_->context(), *supervisor_,
                                                              std::make_shared<CommandUtils>());
};

// The part in front of "cluster" marks a launcher job and is cut off when a record is read: getJob
// gives "cluster[c1]query" for this name.
const std::string kLauncherName = "[Vexmoor Launcher] cluster[c1]query";

// The launcher job is held so that it cannot start during the test and its node list stays empty.
// The codes tell the refusals apart: 2 for a job that is not a launcher job or not the named
// user's, 7 when scontrol itself fails.
TEST_F(SlurmQueries, GetJobAnswersForLauncherJobsOnly) {
  const std::string held = submit("vx-alice", kLauncherName, true);
  const std::string plain = submit("vx-bob", "plain");
  // A wrong user name gives error 2 and still delivers the record, while a plain job gives error 2
  // without one. A handler must therefore go by the error and not by whether the record is empty.
  const struct {
    std::string name;
    std::string id;
    std::string user;
    int code;
    std::string message;  // part of it
    bool record;
  } cases[] = {
      {"own job", held, "vx-alice", 0, "", true},
      {"any owner", held, "*", 0, "", true},
      {"another user's name", held, "vx-bob", 2, "", true},
      {"a plain job", plain, "*", 2, "Job " + plain + " could not be found.", false},
      {"an unknown id", "99999999", "*", 7, "slurm_load_jobs error: Invalid job id specified",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobCalls calls;
    // The returned error only tells whether the command could be started. What Slurm answered
    // comes through the handler.
    const core::Error started = api_->getJob(c.id, c.user, calls.handler());
    ASSERT_FALSE(started) << started.asString();
    const auto [job, error] = calls.wait().front();
    EXPECT_EQ(error.getCode(), c.code) << error.asString();
    if (c.code != 0) {
      EXPECT_EQ(error.getName(), "slurm");
    }
    // An empty expected text is found at position 0 of any message, so the cases that name no
    // message pass this check.
    EXPECT_NE(error.getMessage().find(c.message), std::string::npos) << error.getMessage();
    EXPECT_EQ(!job.empty(), c.record);
    if (c.record) {
      EXPECT_EQ(job.at(JobField::JobId), held);
      EXPECT_EQ(job.at(JobField::JobName), "cluster[c1]query");
      EXPECT_EQ(job.at(JobField::UserId), "vx-alice");
      EXPECT_EQ(job.at(JobField::NodeList), "");
    }
  }
}

TEST_F(SlurmQueries, GetJobRefusesOddAnswers) {
  ASSERT_NO_FATAL_FAILURE(useTools(true));
  // The record claims to be job 42 while the test asks for job 41, so printing it unchanged is the
  // answer for a different job.
  const std::string record =
      test::withField(test::record("scontrol-job-running.txt"), "JobId", "42");
  std::ofstream(tools_.written() + "/record") << record;
  const std::string path = tools_.written() + "/record";
  const struct {
    const char* name;
    std::string body;
    int code;
    bool record;
    const char* debug;
  } cases[] = {
      // Neither tells anything of job 41, nor whose it is.
      {"another job's record", "cat '" + path + "'", 9, false,
       "Error retrieving job - received a different job instead"},
      {"two records", "cat '" + path + "'; echo; cat '" + path + "'", 9, false,
       "Error retrieving job - multiple jobs found"},
      {"a field named twice", "cat '" + path + "' | sed 's/^JobId=42/JobId=41/; s/$/ UserId=x/'", 9,
       false, nullptr},
  };
  // This capture spans all three cases, to show that the warning is given once in total. The DEBUG
  // capture inside the loop starts anew for each case.
  test_support::LogCapture warnings(LogLevel::WARNING);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.addTool("scontrol", c.body);
    test_support::LogCapture log(LogLevel::DEBUG);
    JobCalls calls;
    ASSERT_FALSE(api_->getJob("41", "*", calls.handler()));
    const auto [job, error] = calls.wait().front();
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_EQ(!job.empty(), c.record);
    if (c.debug != nullptr) {
      EXPECT_EQ(log.count(LogLevel::DEBUG, {c.debug, "jobId: 41"}), 1u);
    }
  }
  // Said once for the job, and the readers skip it from now on.
  EXPECT_EQ(warnings.count(LogLevel::WARNING,
                           {"Skipping job 41 of an unknown user: its Slurm record cannot be "
                            "trusted (it is the record of job 42)"}),
            1u);
  // The shorter text would also match a warning about any other job or with another reason, so a
  // count of one shows that the warning checked above was the only one.
  EXPECT_EQ(warnings.count(LogLevel::WARNING, {"Skipping job"}), 1u);
  EXPECT_TRUE(untrustedJobIds().contains("41"));
  // Both ids are named (41 asked afresh).
  untrustedJobIds().retainOnly({});
  tools_.addTool("scontrol", "cat '" + path + "'");
  test_support::LogCapture log(LogLevel::DEBUG);
  JobCalls calls;
  ASSERT_FALSE(api_->getJob("41", "*", calls.handler()));
  calls.wait();
  EXPECT_EQ(
      log.count(LogLevel::DEBUG, {"received a different job", "jobId: 41", "receivedJobId: 42"}),
      1u);
  // Its own id with trailing line ends and blanks reads as one record.
  tools_.addTool("scontrol", "cat '" + path + "'; printf '\\n \\t\\n'");
  // The output is now the record of job 42 followed by an empty line and one of a blank and a tab.
  // These must not count as a second record, which would be refused with error 9.
  JobCalls own;
  ASSERT_FALSE(api_->getJob("42", "*", own.handler()));
  EXPECT_FALSE(std::get<1>(own.wait().front()));
}

TEST_F(SlurmQueries, GetJobsSyncListsEveryLauncherJob) {
  const std::string held = submit("vx-alice", kLauncherName, true);
  const std::string other = submit("vx-bob", "[Vexmoor Launcher] bob", true);
  const std::string plain = submit("vx-alice", "plain", true);
  JobList jobs;
  const core::Error error = api_->getJobsSync("*", &jobs);
  ASSERT_FALSE(error) << error.asString();
  // Listing for "*" shows the jobs of everyone on the cluster, so the test looks for its own ids
  // and does not compare the size of the list.
  EXPECT_EQ(jobs.count(held), 1u);
  EXPECT_EQ(jobs.count(other), 1u);
  EXPECT_EQ(jobs.count(plain), 0u);
  EXPECT_EQ(jobs[other][JobField::UserId], "vx-bob");

  // A failed run is an error whatever it printed.
  ASSERT_NO_FATAL_FAILURE(useTools(true));
  // Only scontrol is to fail here. squeue must still answer, and with slurm-bin-path set it is
  // looked for in the test's directory, so it is passed on to the real one.
  tools_.addTool("squeue", "exec /usr/bin/squeue \"$@\"");
  const struct {
    const char* body;
    const char* stderrDebug;
  } cases[] = {
      {"echo 'JobId=1 JobName=x UserId=y'; exit 1", nullptr},
      {"echo out; echo broken >&2; exit 1", "Received stdErr while retrieving jobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tools_.addTool("scontrol", c.body);
    test_support::LogCapture log(LogLevel::DEBUG);
    JobList none;
    const core::Error failed = api_->getJobsSync("*", &none);
    EXPECT_EQ(failed.getCode(), 7);
    EXPECT_EQ(failed.getName(), "slurm");
    EXPECT_TRUE(none.empty());
    // The first case prints a readable record and nothing on stderr, the second prints to stderr.
    // Both give error 7 and no jobs, but only the second has something to log.
    EXPECT_EQ(log.count(LogLevel::DEBUG, {"Received stdErr while retrieving jobs"}),
              c.stderrDebug != nullptr ? 1u : 0u);
  }
}

// The records are read between two listings: a job queued while they were read has no record
// of its own among them, and a line a user's text prints in its place is not taken for it.
TEST_F(SlurmQueries, GetJobsSyncTakesNoRecordForAJobQueuedWhileTheRecordsAreRead) {
  const std::string held = submit("vx-bob", kLauncherName, true);
  ASSERT_NO_FATAL_FAILURE(useTools(true));
  tools_.addTool("squeue", "exec /usr/bin/squeue \"$@\"");
  // The job as a line break in another job's comment would print it, with its owner right.
  const std::string forged = tools_.written() + "/forged";
  // LATE stands in for an id that is known only once the fake scontrol has submitted the job, and
  // sed puts it in then. The unusual StdOut tells the forged record from a real one if the check
  // below fails.
  std::ofstream(forged) << test::withField(
                               test::withField(
                                   test::withField(test::record("scontrol-job-held.txt"), "JobId",
                                                   "LATE"),
                                   "UserId", "vx-bob(1002)"),
                               "StdOut", "/tmp/vx-forged")
                        << "\n";
  // The fake scontrol writes the new id here, which is the only way the test learns which job to
  // look for and to cancel.
  const std::string late = tools_.written() + "/late";
  // The records as Slurm has them, then the new job queued, then the line claiming it.
  tools_.addTool("scontrol",
                 "out=$(/usr/bin/scontrol \"$@\"); rc=$?\n"
                 "id=$(/usr/bin/sbatch --parsable -H '--job-name=" +
                     kLauncherName +
                     "' --output=/dev/null --chdir=/tmp --wrap=true)\n"
                     "echo \"$id\" > '" +
                     late +
                     "'\n"
                     "printf '%s\\n' \"$out\"\n"
                     "sed \"s/^JobId=LATE /JobId=$id /\" '" +
                     forged +
                     "'\n"
                     "exit $rc");
  JobList jobs;
  const core::Error error = api_->getJobsSync("*", &jobs);
  ASSERT_FALSE(error) << error.asString();
  std::string lateId = testing_support::readFile(late);
  // Takes off the trailing line ends. If there is nothing else in the text, npos + 1 wraps to 0
  // and everything is erased, which the next assertion catches.
  lateId.erase(lateId.find_last_not_of('\n') + 1);
  ASSERT_FALSE(lateId.empty());
  // This job was not submitted through submit(), so it has to be added here for TearDown to cancel
  // it.
  submitted_ += " " + lateId;
  EXPECT_EQ(jobs.count(lateId), 0u) << jobs[lateId][JobField::StdOut];
  // The held job was there in both listings. Finding it shows that the late job was left out by
  // itself and that the result is not simply empty.
  EXPECT_EQ(jobs.count(held), 1u);
}

TEST_F(SlurmQueries, JobSummariesRunExactlyTheseArguments) {
  const std::string held = submit("vx-alice", kLauncherName, true);
  ASSERT_NO_FATAL_FAILURE(useTools(true));
  addRecordingWrapper("squeue");
  const std::string longFormat = longSummaryFormat();
  const struct {
    std::string filter;
    std::string user;
    std::string arguments;
  } cases[] = {
      {"", "*", "--noheader\n--state=all\n" + longFormat + "\n"},
      {held, "vx-alice",
       "--noheader\n--state=all\n" + longFormat + "\n--jobs=" + held + "\n--user=vx-alice\n"},
      {"", "vx-alice", "--noheader\n--state=all\n" + longFormat + "\n--user=vx-alice\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The wrapper appends to its log, so without this the arguments of the previous case would
    // stand before those of this one.
    std::remove((tools_.written() + "/squeue.log").c_str());
    ListCalls calls;
    ASSERT_FALSE(api_->getJobSummary(c.filter, c.user, calls.handler(), true));
    const auto [jobs, error] = calls.wait().front();
    EXPECT_FALSE(error) << error.asString();
    // The whole log is compared, so an additional argument, another order or a second run of
    // squeue fails the test.
    EXPECT_EQ(recorded("squeue"), c.arguments + "start\nend\n");
    ASSERT_EQ(jobs.count(held), 1u);
    EXPECT_EQ(jobs.at(held).at(JobField::UserId), "vx-alice");
    // The listing shows as much of the name as tells whose job it is.
    EXPECT_EQ(jobs.at(held).at(JobField::JobName), "cluster[c1]");
  }
}

TEST_F(SlurmQueries, TheStreamListsOnceAnIntervalOneAtATime) {
  const std::string held = submit("vx-alice", kLauncherName, true);
  ASSERT_NO_FATAL_FAILURE(useTools(true));
  addRecordingWrapper("squeue");
  ListCalls calls;
  startStream("*", calls);
  const auto listings = calls.wait(3);
  stopStream();
  for (const auto& [jobs, error] : listings) {
    EXPECT_FALSE(error) << error.asString();
    EXPECT_EQ(jobs.count(held), 1u);
  }
  // A listing may still be running when the stream is stopped. Its end line must be in the log
  // before the log is read.
  ASSERT_TRUE(supervisor_->wait(boost::posix_time::seconds(120)));
  // Each listing ended before the next began.
  std::string order;
  std::istringstream lines(recorded("squeue"));
  for (std::string line; std::getline(lines, line);) {
    if (line == "start" || line == "end")
      order += line == "start" ? "(" : ")";
  }
  // Three listings one after the other read "()()()", which is the six characters required below,
  // and a fourth begun before the stop makes eight. Two that overlap would show as "((".
  EXPECT_EQ(order.find("(("), std::string::npos) << order;
  EXPECT_GE(order.size(), 6u);
}

TEST_F(SlurmQueries, AStopDuringAListingDeliversItAndEndsTheStream) {
  ASSERT_NO_FATAL_FAILURE(useTools(true));
  addRecordingWrapper("squeue", true);
  ListCalls calls;
  startStream("*", calls);
  // The listing has started and waits for the gate.
  for (int i = 0; i < 1200 && recorded("squeue").find("\nstart\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The flag must be set before the file "go" appears. Otherwise the listing could end first and
  // the stream would rightly begin another.
  stopStream();
  std::ofstream(tools_.written() + "/go") << "";
  EXPECT_FALSE(std::get<1>(calls.wait().front()));
  // Two intervals later nothing more has started.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(calls.count(), 1u);
  const std::string log = recorded("squeue");
  // The first and the last start line are the same one, so squeue was started once. The line end
  // in front keeps the match to a whole line after the arguments.
  EXPECT_EQ(log.find("\nstart\n"), log.rfind("\nstart\n")) << log;
}

TEST_F(SlurmQueries, AStreamThatCannotStartTriesAgainAfterTheInterval) {
  process_spawning::setDrastelPath(tools_.file("no-drastel"));
  test_support::LogCapture log(LogLevel::ERROR);
  ListCalls calls;
  // startStream() is not used because it expects the start to succeed.
  stop_ = std::make_shared<bool>(false);
  const core::Error error = api_->streamJobs("*", calls.handler(), stop_, streamMutex_);
  // The first start fails and is reported through the return value, not the handler, yet the
  // stream lives on: once the path is put back below, a later try delivers a listing without
  // another call to streamJobs.
  EXPECT_TRUE(error);
  EXPECT_EQ(log.count(LogLevel::ERROR, {"Failed to stream job summaries."}), 1u);
  // The line above, then the error itself.
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.count(LogLevel::ERROR, {error.getSummary()}), 1u);
  EXPECT_EQ(calls.count(), 0u);
  process_spawning::setDrastelPath(VX_DRASTEL);
  const auto [jobs, listed] = calls.wait().front();
  EXPECT_FALSE(listed) << listed.asString();
}

TEST_F(SlurmQueries, FailedListingsReachTheHandlerAndTheStreamGoesOn) {
  ASSERT_NO_FATAL_FAILURE(useTools(true));
  tools_.addTool("squeue", "echo boom >&2; exit 1");
  ListCalls calls;
  startStream("*", calls);
  // Two failed listings are awaited because a single one would not show that the stream goes on
  // after an error.
  const auto listings = calls.wait(2);
  stopStream();
  for (const auto& [jobs, error] : listings) {
    EXPECT_EQ(error.getCode(), 7);
    EXPECT_EQ(error.getMessage(), "Slurm command exited due to an unknown error: boom\n");
    EXPECT_TRUE(jobs.empty());
  }
}

// An id once taken by a foreign job leaves the ignored set when a complete listing of all
// users no longer shows it, so a launcher job that reuses it is read again.
TEST_F(SlurmQueries, CompleteListingsShrinkTheIgnoredSet) {
  const std::string plain = submit("vx-bob", "plain", true);
  const std::string gone = "99999990";
  JobDesc job;
  // A foreign job gets into the ignored set whenever its record is read: here through the parser
  // for an id the cluster does not have, below through getJob for a real job.
  ASSERT_FALSE(doParseJob("JobId=" + gone + " JobName=other UserId=u", &job));
  JobCalls plainCall;
  ASSERT_FALSE(api_->getJob(plain, "*", plainCall.handler()));
  plainCall.wait();
  ASSERT_TRUE(ignoredJobIds().contains(gone));
  ASSERT_TRUE(ignoredJobIds().contains(plain));

  // Runs a single listing, since the stream starts with its stop flag already set, and returns the
  // error its handler got.
  const auto oneListing = [this](const std::string& user) {
    ListCalls calls;
    startStream(user, calls, true);
    return std::get<1>(calls.wait().front());
  };
  // One user's listing and a failed listing shrink nothing.
  EXPECT_FALSE(oneListing("vx-alice"));
  EXPECT_TRUE(ignoredJobIds().contains(gone));
  ASSERT_NO_FATAL_FAILURE(useTools(true));
  tools_.addTool("squeue", "echo down >&2; exit 1");
  EXPECT_TRUE(oneListing("*"));
  EXPECT_TRUE(ignoredJobIds().contains(gone));

  // Everyone's listing keeps the plain job, which Slurm still knows, and drops the other.
  ASSERT_NO_FATAL_FAILURE(useTools(false));
  EXPECT_FALSE(oneListing("*"));
  EXPECT_FALSE(ignoredJobIds().contains(gone));
  EXPECT_TRUE(ignoredJobIds().contains(plain));

  JobDesc reused;
  ASSERT_FALSE(doParseJob("JobId=" + gone + " JobName=[Vexmoor Launcher] new UserId=u", &reused));
  // The parser reports no error for a foreign job either, so it is the name, not the return value,
  // that shows the record was really read.
  EXPECT_EQ(reused[JobField::JobName], "new");
}

TEST_F(SlurmQueries, PartitionsOfTheCluster) {
  Calls<const std::vector<std::string>&, const std::string&, const core::Error&> calls;
  ASSERT_FALSE(api_->getPartitions("vx-alice", calls.handler()));
  const auto [partitions, defaultPartition, error] = calls.wait().front();
  EXPECT_FALSE(error) << error.asString();
  // The empty last entry comes from the line end after the last partition, so users of the list
  // must expect an empty name.
  EXPECT_EQ(partitions, (std::vector<std::string>{"debug", "gpu", ""}));
  EXPECT_EQ(defaultPartition, "debug");
}

TEST_F(SlurmQueries, PartitionListsAndTheirDefaultMark) {
  ASSERT_NO_FATAL_FAILURE(useTools(true));
  // The output is split at line ends, and the first entry that ends in a star moves to the front
  // without it. "debug", "normal*", "gpu" and a final line end give normal, debug, gpu and an
  // empty entry. A second star stays in its name, a lone star gives an empty default, a carriage
  // return is kept, and output without a final line end has no empty entry.
  const struct {
    const char* printed;
    std::vector<std::string> partitions;
    const char* defaultPartition;
  } cases[] = {
      {"debug\nnormal*\ngpu\n", {"normal", "debug", "gpu", ""}, "normal"},
      {"normal*\n", {"normal", ""}, "normal"},
      {"a\nb\n", {"a", "b", ""}, ""},
      {"x*\ny*\n", {"x", "y*", ""}, "x"},
      {"a\n*\n", {"", "a", ""}, ""},
      {"", {""}, ""},
      {"a\r\nb*", {"b", "a\r"}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    // The literals already hold real line ends. printf adds none of its own, as echo would, so the
    // cases without a final line end reach the parser as they are written.
    tools_.addTool("sinfo", std::string("printf '") + c.printed + "'");
    Calls<const std::vector<std::string>&, const std::string&, const core::Error&> calls;
    ASSERT_FALSE(api_->getPartitions("vx-alice", calls.handler()));
    const auto [partitions, defaultPartition, error] = calls.wait().front();
    EXPECT_FALSE(error);
    EXPECT_EQ(partitions, c.partitions);
    EXPECT_EQ(defaultPartition, c.defaultPartition);
  }
}

TEST_F(SlurmQueries, NodesAndMetricsOfARunningJob) {
  const std::string running = submit("vx-alice", "[Vexmoor Launcher] running");
  waitRunning(running);
  auto job = std::make_shared<Job>();
  job->id = running;
  JobCalls record;
  ASSERT_FALSE(api_->getJob(running, "vx-alice", record.handler()));
  // getNodes works from the job's host, so it is filled with the node list Slurm reports, which is
  // empty until the job runs.
  job->host = std::get<0>(record.wait().front()).at(JobField::NodeList);

  Calls<const std::vector<std::string>&, const core::Error&> nodes;
  ASSERT_FALSE(api_->getNodes(job, nodes.handler()));
  const auto [addresses, nodeError] = nodes.wait().front();
  EXPECT_FALSE(nodeError) << nodeError.asString();
  EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1"}));

  // The batch step reports once it has its first sample.
  SlurmMetric metric;
  core::Error metricError;
  // At least 20 seconds in all. Until there is a sample the call answers with an error, so an
  // error only leads to another try and the last one is checked after the loop.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Calls<const SlurmMetric&, const core::Error&> metrics;
    ASSERT_FALSE(api_->getMetrics(running, "vx-alice", metrics.handler()));
    std::tie(metric, metricError) = metrics.wait().front();
    if (!metricError)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(metricError) << metricError.asString();
  EXPECT_NE(metric.aveCpu.find(':'), std::string::npos) << metric.aveCpu;
  EXPECT_EQ(metric.aveVmSize.back(), 'K') << metric.aveVmSize;
  // The last value of the line keeps its line end, so whoever uses aveRss must expect it there.
  EXPECT_EQ(metric.aveRss.back(), '\n');
}

TEST_F(SlurmQueries, OddNodeAndMetricAnswers) {
  ASSERT_NO_FATAL_FAILURE(useTools(true));
  const std::string node = test::record("scontrol-node.txt");
  // Two records with an empty line between them, as for a job on two nodes. The second differs
  // only in its host name.
  std::ofstream(tools_.written() + "/nodes")
      << node << "\n"
      << test::withField(node, "NodeHostName", "vm2") << "\n";
  auto job = std::make_shared<Job>();
  job->id = "17";
  job->host = "vm,vm2";
  // All three answers give error 3 and no addresses. The last is a single record with names but no
  // address, and it is the one case that logs nothing at ERROR.
  const struct {
    std::string body;
    const char* errorLog;  // nullptr: none
  } cases[] = {
      {"cat '" + tools_.written() + "/nodes'",
       "Multiple nodes returned from 'scontrol show nodes' for job 17 when 1 was expected."},
      {"printf '\\n'", "No nodes returned from 'scontrol show nodes' for job 17"},
      {"echo 'NodeName=vm NodeHostName=vm'", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tools_.addTool("scontrol", c.body);
    test_support::LogCapture log(LogLevel::ERROR);
    Calls<const std::vector<std::string>&, const core::Error&> nodes;
    ASSERT_FALSE(api_->getNodes(job, nodes.handler()));
    const auto [addresses, error] = nodes.wait().front();
    EXPECT_EQ(error.getCode(), 3);
    EXPECT_TRUE(addresses.empty());
    // "nodes returned" is part of both messages above, so finding it zero times shows that neither
    // was logged.
    EXPECT_EQ(log.count(LogLevel::ERROR, {c.errorLog != nullptr ? c.errorLog : "nodes returned"}),
              c.errorLog != nullptr ? 1u : 0u);
  }

  // No output and a line with two values where three are needed are both error 3; a failing sstat
  // is error 7.
  const struct {
    const char* body;
    int code;
  } metricCases[] = {{"true", 3}, {"echo 'a|b'", 3}, {"echo err >&2; exit 1", 7}};
  for (const auto& c : metricCases) {
    SCOPED_TRACE(c.body);
    tools_.addTool("sstat", c.body);
    Calls<const SlurmMetric&, const core::Error&> metrics;
    ASSERT_FALSE(api_->getMetrics("17", "vx-alice", metrics.handler()));
    const auto [metric, error] = metrics.wait().front();
    EXPECT_EQ(error.getCode(), c.code);
    // The joined text is empty only if all three values are, so the line "a|b" must not leave a
    // partly filled metric behind.
    EXPECT_EQ(metric.aveCpu + metric.aveVmSize + metric.aveRss, "");
  }
}

}  // namespace
}  // namespace job_launcher::impls::slurm
