// The pruner against a clock the test sets, a real repository and a real io_context.

#include <plugin_sdk/JobPruner.hpp>
#include <plugin_sdk/JobRepository.hpp>

#include <testing/LogCapture.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

// Runs JobPruner's sweep, its per-job scheduling and its sweep timer over jobs held in a
// repository, and checks which ids reach the prune function. That function notes the id in
// pruned_, then reports an error, throws or succeeds according to failing_ and throwing_. The
// pruner reads its time from now_, so a test moves the clock by changing that member.
// pruneExpiredJobs does its work before it returns, while scheduled work waits for context_.run().
// The 400 ms in kNow show whether the expiry limit is taken from the whole second.
const ptime kNow(boost::gregorian::date(2024, 3, 5), hours(12) + boost::posix_time::millisec(400));

class JobPrunerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repository_ = std::make_shared<JobRepository>();
    pruner_ = std::make_shared<JobPruner>(
        context_, repository_, hours(24), seconds(30),
        [this](const JobPtr& job, const boost::function<void()>& onSuccess,
               const boost::function<void(const core::Error&)>& onError) {
          // Noted before the outcome is chosen, so pruned_ lists attempts, including those that
          // fail or throw.
          pruned_.push_back(job->id);
          if (failing_.count(job->id))
            onError(core::systemError(EIO, "disk gone", ERROR_LOCATION));
          else if (throwing_.count(job->id))
            throw std::runtime_error("prune function failed");
          else
            onSuccess();
        },
        [this] { return now_; });
  }

  JobPtr addJob(const std::string& id, const std::string& status, const ptime& updated) {
    auto job = std::make_shared<Job>();
    job->id = id;
    job->status = status;
    job->lastUpdateTime = updated;
    repository_->addJob(job);
    return job;
  }

  // Declared before pruner_ and so destroyed after it: the pruner works on this context and cannot
  // hold a copy of it.
  boost::asio::io_context context_;
  std::shared_ptr<JobRepository> repository_;
  std::shared_ptr<JobPruner> pruner_;
  ptime now_ = kNow;
  std::vector<std::string> pruned_;
  std::set<std::string> failing_;
  std::set<std::string> throwing_;
};

TEST_F(JobPrunerTest, SweepsPruneExactlyTheExpiredFinalJobs) {
  test_support::LogCapture log;
  pruner_->pruneExpiredJobs();
  EXPECT_TRUE(log.contains(core::log::LogLevel::INFO, "Pruning 0 jobs"));

  // Exactly one expiry before the current whole second: kept; a second later: pruned.
  const ptime wholeSecond = kNow - boost::posix_time::millisec(400);
  // The clock reads 12:00:00.400 and the job dates from 12:00:00 the day before. Measured with the
  // fraction it would be 400 ms too old and be pruned.
  addJob("boundary", "Finished", wholeSecond - hours(24));
  addJob("running", "Running", wholeSecond - hours(48));
  addJob("lowercase", "finished", wholeSecond - hours(48));
  // A default ptime is not_a_date_time: a final job without an update time has no age and is kept.
  addJob("unset", "Failed", ptime());
  for (const char* status : {"Failed", "Killed", "Canceled"})
    addJob(status, status, wholeSecond - hours(25));
  pruner_->pruneExpiredJobs();
  // Added as Failed, Killed, Canceled but pruned in id order, the order in which the repository
  // lists jobs.
  EXPECT_EQ(pruned_, (std::vector<std::string>{"Canceled", "Failed", "Killed"}));
  EXPECT_TRUE(log.contains(core::log::LogLevel::INFO, "Pruning 3 jobs"));

  now_ += seconds(1);
  pruned_.clear();
  pruner_->pruneExpiredJobs();
  EXPECT_EQ(pruned_, (std::vector<std::string>{"boundary"}));
  EXPECT_EQ(repository_->getJobCount(), 3u);
}

TEST_F(JobPrunerTest, FailedAndThrowingPrunesLeaveTheJobForTheNextSweep) {
  addJob("a", "Finished", kNow - hours(30));
  addJob("b", "Finished", kNow - hours(30));
  addJob("c", "Finished", kNow - hours(30));
  failing_ = {"a"};
  throwing_ = {"b"};
  test_support::LogCapture log;
  pruner_->pruneExpiredJobs();
  // The sweep goes on past both the reported error and the exception, or "c" would not be reached.
  EXPECT_EQ(pruned_, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(log.contains(core::log::LogLevel::ERROR, "Could not prune job: a"));
  EXPECT_TRUE(log.contains(core::log::LogLevel::ERROR, "disk gone"));
  EXPECT_TRUE(log.contains(core::log::LogLevel::ERROR, "Could not prune job: b"));
  EXPECT_EQ(repository_->getJobCount(), 2u);

  failing_.clear();
  throwing_.clear();
  pruner_->pruneExpiredJobs();
  EXPECT_EQ(repository_->getJobCount(), 0u);
}

TEST_F(JobPrunerTest, ScheduledPruningOfADueJobIsQueued) {
  JobPtr job = addJob("due", "Finished", kNow - hours(25));
  {
    JobLock lock = job->acquireLock();
    pruner_->scheduleJobPruning(lock, job);
  }
  EXPECT_TRUE(pruned_.empty());  // never inline
  // run() returns once no work is left, which is why this test does not start the repeating sweep
  // timer.
  context_.run();
  EXPECT_EQ(pruned_, (std::vector<std::string>{"due"}));
  EXPECT_FALSE(repository_->getJob("due", "*"));
}

TEST_F(JobPrunerTest, PerJobTimerOfAReleasedJobDoesNothing) {
  JobPtr job = addJob("gone", "Finished", kNow - hours(24) + boost::posix_time::millisec(50));
  {
    JobLock lock = job->acquireLock();
    pruner_->scheduleJobPruning(lock, job);
  }
  repository_->removeJob(job);
  // With the repository's pointer and this one gone, a timer that kept the job alive itself would
  // still have something to prune.
  job.reset();
  context_.run();  // the 50 ms timer fires and finds nobody holding the job
  EXPECT_TRUE(pruned_.empty());
}

TEST_F(JobPrunerTest, DestroyingThePrunerEndsTheSweepTimer) {
  addJob("a", "Finished", kNow - hours(30));
  pruner_->startPruneTimer();
  pruner_.reset();
  // Returns because no timer is pending any more. A sweep that still ran would put the expired "a"
  // into pruned_.
  context_.run();
  EXPECT_TRUE(pruned_.empty());
}

}  // namespace
}  // namespace job_launcher::impls
