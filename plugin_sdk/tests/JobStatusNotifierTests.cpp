// Status changes and their fan-out to subscribers, with real jobs and their locks.

#include <plugin_sdk/JobStatusNotifier.hpp>

#include <testing/LogCapture.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

const ptime kT0(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(12));

JobPtr makeJob(const std::string& id) {
  auto job = std::make_shared<Job>();
  job->id = id;
  return job;
}

class JobStatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier_ = std::make_shared<JobStatusNotifier>(
        [this](const JobLock& lock, JobPtr) { updatedWithLock_.push_back(lock.owns_lock()); });
  }

  void update(const JobPtr& job, const std::string& status, const ptime& time,
              const std::string& message = "", const std::string& code = "") {
    JobLock lock = job->acquireLock();
    notifier_->updateJobStatus(lock, job, status, time, message, code);
    EXPECT_TRUE(lock.owns_lock());
  }

  std::shared_ptr<JobStatusNotifier> notifier_;
  std::vector<bool> updatedWithLock_;
  std::vector<std::string> calls_;
};

TEST_F(JobStatusNotifierTest, OlderUpdatesAreDroppedAndEqualTimesApplied) {
  JobPtr job = makeJob("j");
  auto all = notifier_->subscribeAll([this](JobPtr) { calls_.push_back("all"); });
  update(job, "Running", kT0);
  EXPECT_EQ(calls_.size(), 1u);

  core::log::setLogLevel(core::log::LogLevel::DEBUG);
  test_support::LogCapture log;
  update(job, "Finished", kT0 - seconds(1), "late");
  EXPECT_EQ(job->status, "Running");
  EXPECT_EQ(job->lastUpdateTime, kT0);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(updatedWithLock_.size(), 1u);
  EXPECT_TRUE(log.contains(core::log::LogLevel::DEBUG,
                           "Job status not updated because current lastUpdateTime is newer"));
  EXPECT_TRUE(log.contains(core::log::LogLevel::DEBUG, "2024-03-05T11:59:59Z"));
  EXPECT_TRUE(log.contains(core::log::LogLevel::DEBUG, "2024-03-05T12:00:00Z"));

  update(job, "Finished", kT0, "done");  // equal time: applied
  EXPECT_EQ(job->status, "Finished");
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(JobStatusNotifierTest, SameStatusAndMessageUpdateTheJobButTellNobody) {
  JobPtr job = makeJob("j");
  auto all = notifier_->subscribeAll([this](JobPtr) { calls_.push_back("all"); });
  update(job, "Running", kT0, "m");
  update(job, "Running", kT0 + seconds(5), "m", "42");
  EXPECT_EQ(job->statusCode, "42");
  EXPECT_EQ(job->lastUpdateTime, kT0 + seconds(5));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(updatedWithLock_, (std::vector<bool>{true, true}));
}

TEST_F(JobStatusNotifierTest, AllJobsSubscribersComeFirstThenTheJobsInOrder) {
  JobPtr job = makeJob("j");
  auto first = notifier_->subscribe("j", [this](JobPtr) { calls_.push_back("first"); });
  auto all = notifier_->subscribeAll([this](JobPtr j) {
    // Subscribers run without the job's lock held.
    JobLock lock = j->acquireLock();
    calls_.push_back("all:" + j->status);
  });
  auto second = notifier_->subscribe("j", [this](JobPtr) { calls_.push_back("second"); });
  auto other = notifier_->subscribe("other", [this](JobPtr) { calls_.push_back("other"); });
  update(job, "Pending", kT0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"all:Pending", "first", "second"}));
}

TEST_F(JobStatusNotifierTest, SubscriptionsEndWithTheirLastPointer) {
  JobPtr job = makeJob("j");
  auto first = notifier_->subscribe("j", [this](JobPtr) { calls_.push_back("first"); });
  auto second = notifier_->subscribe("j", [this](JobPtr) { calls_.push_back("second"); });
  first.reset();
  update(job, "Pending", kT0);
  second.reset();
  update(job, "Running", kT0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"second"}));
  auto again = notifier_->subscribe("j", [this](JobPtr) { calls_.push_back("again"); });
  update(job, "Finished", kT0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"second", "again"}));

  // Released after the notifier is gone: nothing happens.
  notifier_.reset();
  again.reset();
}

TEST_F(JobStatusNotifierTest, SubscriberMayReleaseItself) {
  JobPtr job = makeJob("j");
  std::shared_ptr<JobStatusNotifier::Subscription> self;
  int called = 0;
  self = notifier_->subscribe("j", [&](JobPtr) {
    ++called;
    self.reset();
  });
  update(job, "Pending", kT0);
  update(job, "Running", kT0);
  EXPECT_EQ(called, 1);
}

TEST_F(JobStatusNotifierTest, ThrowingSubscriberStillGivesTheLockBack) {
  JobPtr job = makeJob("j");
  auto thrower = notifier_->subscribeAll([](JobPtr) { throw std::runtime_error("boom"); });
  auto later = notifier_->subscribe("j", [this](JobPtr) { calls_.push_back("later"); });
  JobLock lock = job->acquireLock();
  EXPECT_THROW(notifier_->updateJobStatus(lock, job, "Failed", kT0, "", ""), std::runtime_error);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(job->status, "Failed");
}

TEST(JobStatusNotifier, UnownedNotifierCannotSubscribe) {
  JobStatusNotifier notifier;
  EXPECT_THROW(notifier.subscribeAll([](JobPtr) {}), std::bad_weak_ptr);
  EXPECT_THROW(notifier.subscribe("j", [](JobPtr) {}), std::bad_weak_ptr);
}

}  // namespace
}  // namespace job_launcher::impls
