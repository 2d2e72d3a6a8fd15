// The job watcher of the Slurm Api in process, against the test cluster: how jobs end, which
// jobs it leaves alone, what adopted jobs cost per listing, a controller that does not answer or
// a listing that hangs, a job Slurm forgot, and pruned jobs that Slurm still lists. The tools
// run through recording wrappers under slurm-bin-path, whose hooks make the cluster fail.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <slurm_plugin/FairQueue.hpp>
#include <slurm_plugin/JobMetadata.hpp>
#include <slurm_plugin/SlurmJobWatcher.hpp>

#include "InProcessSlurm.hpp"
#include "SlurmApiTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;
using test::aliceJob;

class SlurmJobWatching : public test::InProcessSlurmTest {
 protected:
  void TearDown() override {
    subscription_.reset();
    test::InProcessSlurmTest::TearDown();
  }

  // Records every status the notifier announces, by job id.
  void recordStatuses() {
    subscription_ = api_->notifier()->subscribeAll([this](JobPtr job) {
      JobLock lock = job->acquireLock();
      std::lock_guard<std::mutex> guard(mutex_);
      announced_[job->id].push_back(job->status);
    });
  }
  std::vector<std::string> announced(const std::string& id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return announced_[id];
  }

  // How many runs of `tool` the wrappers have seen end or start, and all lines from `from` on.
  std::size_t ended(const std::string& tool) const { return test::runsEnded(tools_.runs(), tool); }
  std::size_t started(const std::string& tool) const {
    std::size_t count = 0;
    for (const std::string& line : tools_.runs())
      count += line.rfind(tool + " ", 0) == 0;
    return count;
  }
  std::vector<std::string> runsFrom(std::size_t from) const {
    const std::vector<std::string> runs = tools_.runs();
    return std::vector<std::string>(runs.begin() + std::min(from, runs.size()), runs.end());
  }
  // Waits for `count` more listings to end.
  void waitForListings(std::size_t count) {
    const std::size_t target = ended("squeue") + count;
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return ended("squeue") >= target; }, test::kSlurmWait))
        << "the listings stopped";
  }
  static std::size_t fetches(const std::vector<std::string>& runs, const std::string& id) {
    return test::fetchesOf(runs, id);
  }
  // A hook's line that waits until `path` (quoted for the shell) exists, at most `seconds`.
  static std::string waitForFile(const std::string& path, int seconds) {
    return "n=0; while [ ! -e " + path + " ] && [ $n -lt " + std::to_string(seconds * 10) +
           " ]; do sleep 0.1; n=$((n+1)); done\n";
  }

  std::string submitRunning(std::uint64_t requestId, const std::string& name,
                            const std::string& command, const std::string& members = "") {
    const std::string id = submittedId(submit(requestId, aliceJob(name, command, members)));
    EXPECT_FALSE(id.empty()) << name;
    return id;
  }

  // Submits directly with sbatch as vx-alice, held; its id.
  std::string submitHeldDirectly(const std::string& name) {
    return submitDirectly("vx-alice",
                          {"-H", "--job-name=" + name, "--output=/dev/null", "--wrap=true"});
  }
  // Submits directly with sbatch as `user` with `options` (in /tmp); its id.
  std::string submitDirectly(const std::string& user, std::vector<std::string> options) {
    options.insert(options.begin(), {"--parsable", "--chdir=/tmp"});
    const core::system::ProcessResult result = test::runAs(user, "/usr/bin/sbatch", options);
    const std::string id = result.stdoutText.substr(0, result.stdoutText.find_first_of(";\n"));
    EXPECT_FALSE(id.empty()) << result.stderrText;
    direct_.push_back(id);
    return id;
  }

  std::vector<std::string> direct_;

 private:
  std::shared_ptr<JobStatusNotifier::Subscription> subscription_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> announced_;

 public:
  ~SlurmJobWatching() override {
    for (const std::string& id : direct_)
      static_cast<void>(std::system(("scancel " + id + " 2>/dev/null").c_str()));
  }
};

// The memory of passed-over jobs holds no more than its limit, and only what the listing shows.
TEST(PassedOverJobs, BoundedAndKeptOnlyWhileListed) {
  using Remembered = PassedOverJobs::Remembered;
  PassedOverJobs jobs(2);
  EXPECT_EQ(jobs.remember("1", "PENDING\n"), Remembered::First);
  EXPECT_EQ(jobs.remember("2", "PENDING\n"), Remembered::First);
  EXPECT_EQ(jobs.remember("3", "PENDING\n"), Remembered::Full);
  EXPECT_FALSE(jobs.unchanged("3", "PENDING\n"));
  EXPECT_EQ(jobs.remember("1", "RUNNING\nvm"), Remembered::Again);
  EXPECT_TRUE(jobs.unchanged("1", "RUNNING\nvm"));
  EXPECT_FALSE(jobs.unchanged("1", "PENDING\n"));
  jobs.retainOnly({"2", "3"});
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs.unchanged("1", "RUNNING\nvm"));
  EXPECT_EQ(jobs.remember("3", "PENDING\n"), Remembered::First);
  EXPECT_EQ(listedShape({{"JobState", "RUNNING"}, {"NodeList", "vm"}, {"Reason", "x"}}),
            listedShape({{"JobState", "RUNNING"}, {"NodeList", "vm"}, {"Reason", "y"}}));
}

TEST_F(SlurmJobWatching, JobsEndAsSlurmEndsThemAndOthersJobsAreLeftAlone) {
  test_support::LogCapture log(LogLevel::DEBUG);
  start({"--slurm-bin-path=" + tools_.path()});
  const std::string otherPlugin =
      submitHeldDirectly(launcherJobNamePrefix() + formatClusterTag(pluginName() + "-other") + "x");
  const std::string plain = submitHeldDirectly("plain " + tag());

  const std::string cancelled = submitRunning(1, "cancelled", "sleep 300");
  // The batch shell itself killed by signal 9.
  const std::string killed = submitRunning(2, "killed", "kill -9 $PPID");
  // Named files: a default file name would be longer than a file name may be.
  const std::string longName = std::string(600, 'n');
  const std::string outputs = files_.file("outputs");
  std::filesystem::create_directories(outputs);
  ::chmod(outputs.c_str(), 01777);
  const std::string tracked = submitRunning(
      3, longName, "sleep 300",
      R"("stdoutFile":")" + outputs + R"(/long.out","stderrFile":")" + outputs + R"(/long.err")");

  ASSERT_TRUE(waitForStatus(cancelled, "Running"));
  ASSERT_EQ(std::system(("scancel " + cancelled).c_str()), 0);
  EXPECT_TRUE(waitForStatus(cancelled, "Killed")) << statusOf(cancelled);

  ASSERT_TRUE(waitForStatus(killed, "Failed")) << statusOf(killed);
  JobPtr job = api_->storedJob(killed);
  {
    JobLock lock = job->acquireLock();
    EXPECT_EQ(job->exitCode, std::optional<int>(137));
  }

  // The listing shows only the tag of a name, so a long one costs nothing more than a short one:
  // neither a WARNING about a cut column nor a fetch of the full record.
  EXPECT_TRUE(waitForStatus(tracked, "Running")) << statusOf(tracked);
  EXPECT_EQ(api_->storedJob(tracked)->name, longName);

  waitForListings(2);
  EXPECT_FALSE(log.contains(LogLevel::DEBUG, "Falling back to getJob() for job " + tracked));
  EXPECT_FALSE(log.contains(LogLevel::WARNING, "truncation"));
  std::vector<std::string> ids;
  for (const JobPtr& stored : api_->storedJobs())
    ids.push_back(stored->id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{cancelled, killed, tracked};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  const std::vector<std::string> runs = tools_.runs();
  EXPECT_EQ(fetches(runs, otherPlugin), 0u);
  EXPECT_EQ(fetches(runs, plain), 0u);
}

TEST_F(SlurmJobWatching, AdoptedJobsCostOneListingPerIntervalAndNoFetch) {
  const std::vector<std::string> options = {"--slurm-bin-path=" + tools_.path(),
                                            "--constraints=Begin=begin"};
  start(options);
  std::map<std::string, std::string> expected;
  std::uint64_t requestId = 10;
  for (int i = 0; i < 8; ++i) {
    expected[submitRunning(++requestId, "held" + std::to_string(i), "true",
                           R"("placementConstraints":[{"name":"Begin","value":"now+1hour"}])")] =
        "Pending";
  }
  for (int i = 0; i < 6; ++i)
    expected[submitRunning(++requestId, "running" + std::to_string(i), "sleep 300")] = "Running";
  for (int i = 0; i < 6; ++i)
    expected[submitRunning(++requestId, "finished" + std::to_string(i), "true")] = "Finished";
  for (const auto& [id, status] : expected)
    ASSERT_TRUE(waitForStatus(id, status)) << id << " is " << statusOf(id);
  // Submitted and followed at no cost but sbatch and the listings: no read-back, and a job
  // that came after a listing had begun is not asked for as one the listing missed.
  for (const auto& [id, status] : expected)
    EXPECT_EQ(fetches(tools_.runs(), id), 0u) << id;

  // A new start takes them all up from Slurm. What the watcher logs tells why a job would be
  // fetched after all.
  const test_support::LogCapture log(LogLevel::DEBUG);
  start(options);
  for (const auto& [id, status] : expected)
    EXPECT_EQ(statusOf(id), status) << id;
  EXPECT_EQ(api_->storedJobs().size(), expected.size());

  waitForListings(1);
  const std::size_t mark = tools_.runs().size();
  waitForListings(3);
  const std::vector<std::string> runs = runsFrom(mark);
  const auto logOf = [&log](const std::string& id) {
    std::string text;
    for (const auto& [level, line] : log.lines()) {
      if (level <= LogLevel::WARNING || test::holdsWholeId(line, id))
        text += line + "\n";
    }
    return text;
  };
  // None of them is fetched (other tests' jobs whose names squeue cuts may be, once).
  for (const auto& [id, status] : expected)
    EXPECT_EQ(fetches(runs, id), 0u) << id << ", logged:\n" << logOf(id);
  bool listing = false;
  for (const std::string& line : runs) {
    if (line.rfind("squeue ", 0) == 0) {
      // One listing at a time.
      EXPECT_FALSE(listing) << "two listings at once";
      listing = true;
    } else if (line == "end squeue") {
      listing = false;
    }
  }
}

// A listing taken while a submission is under way may show its job before sbatch's answer has
// reached the plugin, or miss it though the answer is in by the time the listing is read: in
// neither case is the job one to fetch, the next listing shows it as the plugin has it. The
// hooks hold sbatch and squeue so that each case happens, and say when it did.
TEST_F(SlurmJobWatching, AListingBesideASubmissionCostsNoFetch) {
  start({"--slurm-bin-path=" + tools_.path()});
  const std::string written = tools_.written();
  const std::string runs = written + "/runs";
  const auto file = [&](const std::string& name) { return "'" + written + "/" + name + "'"; };
  const auto waitFor = [&](const std::string& name) { return waitForFile(file(name), 30); };
  const auto endAs = [&](const std::string& tool) {
    return "echo 'end " + tool + "' >> '" + runs + "'; exit $rc\n";
  };
  struct Case {
    const char* what;
    std::string sbatch;
    std::string squeue;
    std::string happened;
  };
  const Case cases[] = {
      {"listed before sbatch's answer is in",
       // sbatch queues the job, then answers a second after a listing has shown it.
       "/usr/bin/sbatch \"$@\" > " + file("a.out") + "; rc=$?\ntouch " + file("a.queued") + "\n" +
           waitFor("a.listed") + "sleep 1; cat " + file("a.out") + "\n" + endAs("sbatch"),
       "if [ -e " + file("a.queued") + " ] && [ ! -e " + file("a.listed") + " ]; then\n" +
           "/usr/bin/squeue \"$@\"; rc=$?; touch " + file("a.listed") + "\n" + endAs("squeue") +
           "fi",
       "a.listed"},
      {"missed by a listing read after sbatch's answer is in",
       // A listing begun in a later second than the submission is taken before sbatch queues
       // the job, and read only after sbatch has answered.
       "touch " + file("b.begun") + "\n" + waitFor("b.taken") + "/usr/bin/sbatch \"$@\"; rc=$?\n" +
           "touch " + file("b.answered") + "\n" + endAs("sbatch"),
       "if [ -e " + file("b.begun") + " ] && [ ! -e " + file("b.taken") + " ] && " +
           "[ $(date +%s) -ge $(( $(stat -c %Y " + file("b.begun") + ") + 2 )) ]; then\n" +
           "/usr/bin/squeue \"$@\" > " + file("b.list") + "; rc=$?; touch " + file("b.taken") +
           "\n" + waitFor("b.answered") + "sleep 1; cat " + file("b.list") + "\n" +
           endAs("squeue") + "fi",
       "b.taken"},
  };
  std::uint64_t requestId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::LogCapture log(LogLevel::DEBUG);
    tools_.setHook("sbatch", c.sbatch);
    tools_.setHook("squeue", c.squeue);
    const std::string id = submitRunning(++requestId, "beside", "sleep 300");
    tools_.setHook("sbatch", "");
    tools_.setHook("squeue", "");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(std::filesystem::exists(written + "/" + c.happened)) << "the case did not happen";
    EXPECT_TRUE(waitForStatus(id, "Running")) << statusOf(id);
    waitForListings(2);
    std::string logged;
    for (const auto& [level, line] : log.lines()) {
      if (level <= LogLevel::WARNING || test::holdsWholeId(line, id))
        logged += line + "\n";
    }
    EXPECT_EQ(fetches(tools_.runs(), id), 0u) << "logged:\n" << logged;
    EXPECT_EQ(statusOf(id), "Running");
  }
}

// A job of this plugin's that the plugin does not have (another host's, or one it lost) waits
// while a submission begun before a listing showed it is under way, and is fetched as soon as
// that submission has ended, however long it took.
TEST_F(SlurmJobWatching, AListedJobWaitsOnlyForTheSubmissionsUnderWay) {
  start({"--slurm-bin-path=" + tools_.path()});
  const std::string adoptable = submitRunning(1, "adoptable", "sleep 300");
  ASSERT_TRUE(waitForStatus(adoptable, "Running"));

  const std::string go = tools_.written() + "/go";
  tools_.setHook("sbatch", waitForFile("'" + go + "'", 60));
  dispatch(std::make_shared<plugins::SubmitJobRequest>(
      2, "vx-alice", "vx-alice", testing_support::parseObject(aliceJob("held", "sleep 300"))));
  ASSERT_TRUE(testing_support::waitUntil([&] { return started("sbatch") == 2; }, test::kSlurmWait));
  api_->forgetJob(api_->storedJob(adoptable));
  waitForListings(3);
  EXPECT_EQ(fetches(tools_.runs(), adoptable), 0u);
  EXPECT_EQ(statusOf(adoptable), "absent");

  std::ofstream(go).flush();
  const std::string held = submittedId(answerTo(2));
  EXPECT_FALSE(held.empty());
  EXPECT_TRUE(waitForStatus(adoptable, "Running")) << statusOf(adoptable);
  EXPECT_GE(fetches(tools_.runs(), adoptable), 1u);
  EXPECT_EQ(fetches(tools_.runs(), held), 0u);
}

TEST_F(SlurmJobWatching, AnUnansweredListingChangesNothingUntilSlurmAnswersAgain) {
  start({"--slurm-bin-path=" + tools_.path(), "--slurm-command-timeout-seconds=2"});
  const std::string go = files_.file("go");
  const std::string steady = submitRunning(1, "steady", "sleep 300");
  const std::string ending =
      submitRunning(2, "ending", "while [ ! -e " + go + " ]; do sleep 0.1; done; exit 4");
  ASSERT_TRUE(waitForStatus(steady, "Running"));
  ASSERT_TRUE(waitForStatus(ending, "Running"));

  {
    test_support::LogCapture log(LogLevel::ERROR);
    // A listing fails on the unreachable controller's answer or, on a loaded machine, on the
    // 2 s deadline; the deadline kills the wrapper before it records the end of the run, so
    // failed listings are counted by their errors and compared with the listings started.
    // The listing running as the hooks came may have got through and listed other tests'
    // jobs whose names squeue cuts: their fetches fail too, each with a line of its own
    // before its error (a line whose error is not logged yet is left out). Anything else is
    // collected.
    const auto listingFailures = [&](std::string* otherErrors) {
      std::size_t failed = 0;
      std::size_t fetchesFailed = 0;
      bool fetchFailing = false;
      for (const auto& [level, line] : log.lines()) {
        if (level != LogLevel::ERROR)
          continue;
        const bool fetchLine = line.find("Unable to add job to repository") != std::string::npos;
        if (line.find("Unable to contact slurm controller") != std::string::npos ||
            line.find("timed out after 2 s") != std::string::npos)
          ++failed;
        else if (!fetchLine && otherErrors)
          *otherErrors += line + "\n";
        if (fetchFailing)
          ++fetchesFailed;
        fetchFailing = fetchLine;
      }
      return failed - std::min(failed, fetchesFailed);
    };
    const auto waitForFailures = [&](std::size_t count) {
      const std::size_t target = listingFailures(nullptr) + count;
      ASSERT_TRUE(testing_support::waitUntil([&] { return listingFailures(nullptr) >= target; },
                                             test::kSlurmWait))
          << "the listings stopped failing";
    };
    const std::size_t mark = tools_.runs().size();
    const std::size_t atCapture = started("squeue");
    tools_.setHook("squeue", tools_.unreachableHook());
    tools_.setHook("scontrol", tools_.unreachableHook());
    waitForFailures(1);
    std::ofstream(go).flush();
    // The job ends meanwhile; for three intervals nothing is known of it.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
          const std::string state = test::slurmState(ending);
          return state != "RUNNING" && state != "COMPLETING";
        },
        test::kSlurmWait));
    waitForFailures(3);
    EXPECT_EQ(statusOf(steady), "Running");
    EXPECT_EQ(statusOf(ending), "Running");
    EXPECT_EQ(api_->storedJobs().size(), 2u);
    // One error per listing started since (the one started as the hooks came may have got
    // through, the last may still be running), and none of this plugin's jobs fetched. The
    // errors are read first: each is logged after its listing started.
    std::string otherErrors;
    const std::size_t errors = listingFailures(&otherErrors);
    const std::size_t listings = started("squeue") - atCapture;
    EXPECT_LE(errors, listings);
    EXPECT_GE(errors + 2, listings);
    const std::vector<std::string> runs = runsFrom(mark);
    EXPECT_EQ(fetches(runs, steady), 0u);
    EXPECT_EQ(fetches(runs, ending), 0u);
    EXPECT_EQ(otherErrors, "");
  }

  tools_.setHook("squeue", "");
  tools_.setHook("scontrol", "");
  ASSERT_TRUE(waitForStatus(ending, "Finished")) << statusOf(ending);
  JobPtr job = api_->storedJob(ending);
  {
    JobLock lock = job->acquireLock();
    EXPECT_EQ(job->exitCode, std::optional<int>(4));
  }

  // A listing that hangs is killed at the deadline and changes nothing either.
  test_support::LogCapture log(LogLevel::ERROR);
  tools_.setHook("squeue", "sleep 60");
  const std::size_t hung = started("squeue");
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return log.contains(LogLevel::ERROR, "timed out after 2 s"); }, test::kSlurmWait));
  tools_.setHook("squeue", "");
  EXPECT_GT(started("squeue"), hung);
  EXPECT_EQ(statusOf(steady), "Running");
  waitForListings(1);
  EXPECT_EQ(statusOf(steady), "Running");
}

TEST_F(SlurmJobWatching, AJobSlurmForgotFailsOnceOnItsDefiniteAnswer) {
  start({"--slurm-bin-path=" + tools_.path()});
  const std::string id = submitRunning(1, "forgotten", "sleep 300");
  ASSERT_TRUE(waitForStatus(id, "Running"));
  recordStatuses();

  // Not listed, and scontrol cannot be asked: nothing is known.
  tools_.setHook("squeue", "/usr/bin/squeue \"$@\" | grep -v '^" + id +
                               " '\necho 'end squeue' >> '" + tools_.written() + "/runs'\nexit 0");
  tools_.setHook("scontrol",
                 "case \"$*\" in *job=" + id +
                     ") echo 'slurm_load_jobs error: Unable to contact slurm controller (connect "
                     "failure)' >&2; exit 1;; esac");
  waitForListings(1);
  std::size_t mark = tools_.runs().size();
  waitForListings(2);
  EXPECT_GE(fetches(runsFrom(mark), id), 1u);
  EXPECT_EQ(statusOf(id), "Running");

  // scontrol says it does not know the job: it has failed.
  tools_.setHook("scontrol", "case \"$*\" in *job=" + id +
                                 ") echo 'slurm_load_jobs error: Invalid job id specified' >&2; "
                                 "exit 1;; esac");
  ASSERT_TRUE(waitForStatus(id, "Failed")) << statusOf(id);
  {
    JobPtr job = api_->storedJob(id);
    JobLock lock = job->acquireLock();
    EXPECT_EQ(job->statusMessage, "Job is no longer known to Slurm");
  }
  mark = tools_.runs().size();
  waitForListings(2);
  EXPECT_EQ(fetches(runsFrom(mark), id), 0u);
  // Failed once and nothing after it; before it only Running (an announcement of the running
  // job may still have been on its way when recording began, or a listing refreshed it).
  const std::vector<std::string> statuses = announced(id);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "Failed");
  EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end() - 1, [](const std::string& status) {
    return status == "Running";
  })) << ::testing::PrintToString(statuses);
}

// vx-bob's jobs named with this plugin's tag that print no metadata line, past the time a job
// may take to print it: one running before the plugin starts is read once, said once, never
// taken, and read again only when Slurm lists it changed; one the plugin took as his while it
// was held has its output read on the same terms.
TEST_F(SlurmJobWatching, TaggedJobsWithoutAMetadataLineAreReadAgainOnlyWhenTheyChange) {
  setMetadataGraceForTest(std::chrono::seconds(0));
  struct Restore {
    ~Restore() { setMetadataGraceForTest(kMetadataGrace); }
  } restore;
  const auto commandUtils = std::make_shared<test::RecordingCommandUtils>();
  commandUtils_ = commandUtils;
  const std::string outputs = files_.file("outputs");
  std::filesystem::create_directories(outputs);
  ::chmod(outputs.c_str(), 01777);
  const std::string prefix = launcherJobNamePrefix() + tag();
  const std::string bare = submitDirectly(
      "vx-bob",
      {"--job-name=" + prefix + "bare", "--output=" + outputs + "/bare", "--wrap=sleep 300"});
  const std::string adopted =
      submitDirectly("vx-bob", {"-H", "--job-name=" + prefix + "adopted",
                                "--output=" + outputs + "/adopted", "--wrap=sleep 300"});
  ASSERT_TRUE(testing_support::waitUntil([&] { return test::slurmState(bare) == "RUNNING"; },
                                         test::kSlurmWait));
  const auto reads = [&](const std::string& name) {
    std::size_t count = 0;
    for (const test::RecordingCommandUtils::Run& run : commandUtils->runs())
      count +=
          run.program == "head" && !run.args.empty() && run.args.back() == outputs + "/" + name;
    return count;
  };

  const test_support::LogCapture log(LogLevel::INFO);
  start({"--slurm-bin-path=" + tools_.path()});
  ASSERT_TRUE(waitForStatus(adopted, "Pending")) << statusOf(adopted);
  ASSERT_EQ(std::system(("scontrol release " + adopted).c_str()), 0);
  ASSERT_TRUE(waitForStatus(adopted, "Running")) << statusOf(adopted);
  waitForListings(1);
  std::size_t mark = tools_.runs().size();
  std::size_t adoptedReads = reads("adopted");
  waitForListings(3);
  EXPECT_EQ(fetches(tools_.runs(), bare), 1u);
  EXPECT_EQ(fetches(runsFrom(mark), bare), 0u);
  EXPECT_EQ(reads("adopted"), adoptedReads);
  EXPECT_EQ(statusOf(bare), "absent");

  for (const char* change : {"suspend", "resume"}) {
    SCOPED_TRACE(change);
    const std::string state = std::string(change) == "suspend" ? "SUSPENDED" : "RUNNING";
    mark = tools_.runs().size();
    adoptedReads = reads("adopted");
    ASSERT_EQ(std::system(("scontrol " + std::string(change) + " " + bare + "," + adopted).c_str()),
              0);
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return test::slurmState(bare) == state && test::slurmState(adopted) == state; },
        test::kSlurmWait));
    waitForListings(3);
    EXPECT_EQ(fetches(runsFrom(mark), bare), 1u);
    EXPECT_EQ(reads("adopted"), adoptedReads + 1);
    EXPECT_EQ(statusOf(bare), "absent");
  }
  // Said once; nothing else said of either (but at DEBUG).
  std::string said;
  std::size_t lines = 0;
  for (const auto& [level, line] : log.lines()) {
    if (level <= LogLevel::INFO &&
        (test::holdsWholeId(line, bare) || test::holdsWholeId(line, adopted))) {
      said += line;
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1u) << said;
  EXPECT_NE(said.find("Passing over job " + bare + " of vx-bob"), std::string::npos) << said;
}

// vx-bob's held jobs named as the plugin's, taken up while they wait, are released at once and
// end without a metadata line: each job's line is read at most once while it may still run and
// once after its end, never again after that, and never more than his half of the places at
// once.
TEST_F(SlurmJobWatching, JobsThatEndWithoutAMetadataLineAreReadOnceAfterTheirEnd) {
  const auto commandUtils = std::make_shared<test::RecordingCommandUtils>();
  commandUtils_ = commandUtils;
  const std::string outputs = files_.file("outputs");
  std::filesystem::create_directories(outputs);
  ::chmod(outputs.c_str(), 01777);
  start({"--slurm-bin-path=" + tools_.path()});
  const std::string prefix = launcherJobNamePrefix() + tag();
  std::vector<std::string> ids;
  std::string joined;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "ended" + std::to_string(i);
    ids.push_back(submitDirectly("vx-bob", {"-H", "--job-name=" + prefix + name,
                                            "--output=" + outputs + "/" + name, "--wrap=true"}));
    joined += (joined.empty() ? "" : ",") + ids.back();
  }
  for (const std::string& id : ids)
    ASSERT_TRUE(waitForStatus(id, "Pending")) << id << " is " << statusOf(id);
  ASSERT_EQ(std::system(("scontrol release " + joined).c_str()), 0);
  const auto marked = [&](const std::string& id) {
    const JobPtr job = api_->storedJob(id);
    if (!job)
      return false;
    JobLock lock = job->acquireLock();
    return job->pluginData.count(JobField::PopulatedJobMetadataKey) != 0;
  };
  for (const std::string& id : ids) {
    EXPECT_TRUE(waitForStatus(id, "Finished")) << id << " is " << statusOf(id);
    EXPECT_TRUE(testing_support::waitUntil([&] { return marked(id); }, test::kSlurmWait)) << id;
  }
  const auto reads = [&] {
    std::map<std::string, std::size_t> count;
    for (const test::RecordingCommandUtils::Run& run : commandUtils->runs()) {
      if (run.program == "head" && !run.args.empty() && run.args.back().rfind(outputs, 0) == 0)
        ++count[run.args.back()];
    }
    return count;
  };
  const std::map<std::string, std::size_t> before = reads();
  for (int i = 0; i < 12; ++i) {
    const std::string file = outputs + "/ended" + std::to_string(i);
    EXPECT_GE(before.count(file) != 0 ? before.at(file) : 0u, 1u) << file;
    EXPECT_LE(before.count(file) != 0 ? before.at(file) : 0u, 2u) << file;
  }
  waitForListings(3);
  EXPECT_EQ(reads(), before);
  EXPECT_LE(api_->jobWatcher()->metadataReads().counts().mostRunning, kMetadataReadsAtOnce / 2);
}

// vx-bob's jobs named as the plugin's turn their output files into pipes that nobody writes, so
// that reading their metadata lines waits for the reads' deadline; vx-alice's job of the same
// kind has its line. The start takes vx-alice's job up and gives up on his reads after its
// time; then listings, her job's end and the reading of her lines go on while his reads wait.
TEST_F(SlurmJobWatching, ReadsThatHangNeitherStopTheStartNorHoldUpListingsOrOtherUsers) {
  const std::string outputs = files_.file("outputs");
  std::filesystem::create_directories(outputs);
  ::chmod(outputs.c_str(), 01777);
  const std::string prefix = launcherJobNamePrefix() + tag();
  const auto heads = [&] {
    FILE* pipe = ::popen(("pgrep -c -u vx-bob -f 'head -n1 " + outputs + "/pipe'").c_str(), "r");
    int count = 0;
    if (pipe != nullptr) {
      if (std::fscanf(pipe, "%d", &count) != 1)
        count = 0;
      ::pclose(pipe);
    }
    return count;
  };
  std::vector<std::string> pipes;
  for (int i = 0; i < 3; ++i) {
    const std::string file = outputs + "/pipe" + std::to_string(i);
    const std::string id = submitDirectly(
        "vx-bob", {"--job-name=" + prefix + "pipe" + std::to_string(i), "--output=" + file,
                   "--wrap=rm -f '" + file + "' && mkfifo -m 600 '" + file + "' && sleep 300"});
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return test::slurmState(id) == "RUNNING" && std::filesystem::is_fifo(file); },
        test::kSlurmWait))
        << file;
    pipes.push_back(id);
  }
  auto mine = std::make_shared<Job>();
  mine->command = "mine";
  const std::string alice =
      submitDirectly("vx-alice", {"--job-name=" + prefix + "mine", "--output=" + outputs + "/mine",
                                  "--wrap=echo " + marshalJobMetadata(mine) + "; sleep 300"});
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return testing_support::readFile(outputs + "/mine").find('\n') != std::string::npos; },
      test::kSlurmWait));

  start({"--slurm-bin-path=" + tools_.path()});
  recordStatuses();
  ASSERT_TRUE(testing_support::waitUntil([&] { return heads() == 2; }, test::kSlurmWait))
      << heads();
  ASSERT_TRUE(waitForStatus(alice, "Running")) << statusOf(alice);
  {
    const JobPtr job = api_->storedJob(alice);
    JobLock lock = job->acquireLock();
    EXPECT_EQ(job->command, "mine");
  }
  waitForListings(3);
  const std::string quick = submitRunning(1, "quick", "true");
  EXPECT_TRUE(waitForStatus(quick, "Finished")) << statusOf(quick);
  const std::vector<std::string> ended = announced(quick);
  EXPECT_NE(std::find(ended.begin(), ended.end(), "Finished"), ended.end());
  // All the while, two of his reads waited (his half of the places), the third behind them.
  EXPECT_EQ(heads(), 2);
  EXPECT_EQ(statusOf(pipes[0]), "absent");
  const FairQueue::Counts reads = api_->jobWatcher()->metadataReads().counts();
  EXPECT_EQ(reads.running, 2u);
  EXPECT_EQ(reads.waiting, 1u);
}

TEST_F(SlurmJobWatching, APrunedJobThatSlurmStillListsIsNotFetchedAgain) {
  jobExpiry_ = boost::posix_time::seconds(2);
  start({"--slurm-bin-path=" + tools_.path()});
  recordStatuses();
  const std::string id = submitRunning(1, "pruned", "echo out");
  const std::string output = storage() + "/vx-alice/pruned-" + id + ".out";
  // The output is there from the job's start until the pruning. A loaded machine can make the
  // watcher see the end so late that the job is pruned at once, so it is looked for all along.
  bool sawOutput = false;
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        sawOutput = sawOutput || std::filesystem::exists(output);
        return statusOf(id) == "absent";
      },
      test::kSlurmWait))
      << statusOf(id);
  EXPECT_TRUE(sawOutput);
  const std::vector<std::string> finished = announced(id);
  EXPECT_NE(std::find(finished.begin(), finished.end(), "Finished"), finished.end())
      << ::testing::PrintToString(finished);
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_FALSE(std::filesystem::exists(storage() + "/vx-alice/pruned-" + id + ".err"));
  const std::vector<std::string> before = announced(id);

  const std::size_t mark = tools_.runs().size();
  waitForListings(3);
  EXPECT_EQ(test::clusterJobNames().count(id), 1u) << "Slurm no longer lists the job";
  EXPECT_EQ(fetches(runsFrom(mark), id), 0u);
  EXPECT_EQ(statusOf(id), "absent");
  EXPECT_EQ(announced(id), before);
}

}  // namespace
}  // namespace job_launcher::impls::slurm
