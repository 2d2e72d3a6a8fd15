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

// Checks which status changes JobStatusNotifier applies to a job and how it passes them to
// subscribers. The caller hands in the job's lock, already held; the notifier updates the job and
// calls its constructor's function under that lock, lets go of it while subscribers run, and holds
// it again on return, even when a subscriber throws. A subscription lasts as long as the pointer
// that subscribe returns, so the tests keep these in locals even where they are not used again.
// Subscribers record their calls in calls_ or a local list, whose order is then compared.
const ptime kT0(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(12));

JobPtr makeJob(const std::string& id) {
  auto job = std::make_shared<Job>();
  job->id = id;
  return job;
}

class JobStatusNotifierTest : public ::testing::Test {
 protected:
  // This function runs for each update that is applied, before subscribers hear of it. The size of
  // updatedWithLock_ is therefore the number of applied updates, and its values show whether the
  // lock was held.
  void SetUp() override {
    notifier_ = std::make_shared<JobStatusNotifier>(
        [this](const JobLock& lock, JobPtr) { updatedWithLock_.push_back(lock.owns_lock()); });
  }

  // Takes the job's lock itself, so a test that holds it lets go first. The check at the end
  // matters because the notifier releases the lock while subscribers run.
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

  // The message about a dropped update is logged at DEBUG, so the level is lowered before the
  // capture starts.
  core::log::setLogLevel(core::log::LogLevel::DEBUG);
  test_support::LogCapture log;
  update(job, "Suspended", kT0 - seconds(1), "late");
  EXPECT_EQ(job->status, "Running");
  EXPECT_EQ(job->lastUpdateTime, kT0);
  EXPECT_EQ(calls_.size(), 1u);
  // A dropped update does not reach the constructor's function either: the one entry is from the
  // first update.
  EXPECT_EQ(updatedWithLock_.size(), 1u);
  EXPECT_TRUE(log.contains(core::log::LogLevel::DEBUG,
                           "Job status not updated because current lastUpdateTime is newer"));
  EXPECT_TRUE(log.contains(core::log::LogLevel::DEBUG, "2024-03-05T11:59:59Z"));
  EXPECT_TRUE(log.contains(core::log::LogLevel::DEBUG, "2024-03-05T12:00:00Z"));

  update(job, "Suspended", kT0, "now");  // equal time: applied
  EXPECT_EQ(job->status, "Suspended");
  EXPECT_EQ(calls_.size(), 2u);
}

// A job's end that the plugin has seen happen is never lost to its time: a clock stepped back
// (an NTP step) would otherwise leave a job that has ended running for ever. Every other update,
// a reported end among them, keeps the time rule, and a job that has ended keeps its final
// status against any other, but for the owner's correction of a status only inferred here.
TEST_F(JobStatusNotifierTest, FinalStatusesAreNeverRefusedForTheirTimeNorUndone) {
  // Selects the call a row makes: updateJobStatus, endJob or correctJobStatus.
  enum Via { Update, End, Correct };
  struct Row {
    const char* name;
    std::string current;
    std::string next;
    Via via;
    boost::posix_time::time_duration offset;  // of the update's time from the job's last
    std::string expectedStatus;
    // Where the job's last update time should end up, relative to kT0. Zero means the update was
    // dropped and the time left alone.
    boost::posix_time::time_duration expectedOffset;
    bool warning;  // "recorded just after it"
  };
  // The step by which a late end is moved past the last update. An exit reported for 11:00:00 on a
  // job last updated at 12:00:00 is recorded at 12:00:00.000001, so the job's time still moves
  // forward.
  const auto micro = boost::posix_time::microseconds(1);
  const auto zero = seconds(0);
  // The first rows start from a job that has not ended, where endJob alone gets past the time
  // rule. The later ones start from an ended job: a plain update cannot take it back to a status
  // that is not final, and there an older endJob is dropped like any other update, without a
  // warning.
  const std::vector<Row> rows{
      {"an exit an hour late is recorded just after", "Running", "Finished", End, -seconds(3600),
       "Finished", micro, true},
      {"a kill with an older time", "Suspended", "Killed", End, -seconds(1), "Killed", micro, true},
      {"an end with a later time as given", "Pending", "Failed", End, seconds(5), "Failed",
       seconds(5), false},
      {"a reported end with an older time is dropped", "Running", "Finished", Update, -seconds(1),
       "Running", zero, false},
      {"a non-final older update is dropped", "Running", "Suspended", Update, -seconds(1),
       "Running", zero, false},
      {"a suspend after a kill", "Killed", "Suspended", Update, seconds(1), "Killed", zero, false},
      {"a resume after the end", "Finished", "Running", Update, seconds(1), "Finished", zero,
       false},
      {"a restart of a canceled job", "Canceled", "Pending", Update, seconds(1), "Canceled", zero,
       false},
      {"an older end of an ended job is dropped", "Killed", "Finished", End, -seconds(1), "Killed",
       zero, false},
      {"a later end of an ended job is applied", "Killed", "Finished", End, seconds(1), "Finished",
       seconds(1), false},
      {"the owner's later correction takes a job back", "Failed", "Running", Correct, seconds(1),
       "Running", seconds(1), false},
      {"an older correction is dropped", "Failed", "Running", Correct, -seconds(1), "Failed", zero,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobPtr job = makeJob(row.name);
    {
      JobLock lock = job->acquireLock();
      // Set directly rather than through the notifier, so the starting state is not itself subject
      // to the rules under test.
      job->status = row.current;
      job->lastUpdateTime = kT0;
    }
    std::vector<std::string> seen;
    auto all = notifier_->subscribeAllChanges(
        [&](JobPtr, const JobStatusChange& change) { seen.push_back(change.status); });
    test_support::LogCapture log;
    if (row.via == Update) {
      update(job, row.next, kT0 + row.offset);
    } else {
      // The update helper locks for itself, but endJob and correctJobStatus are called directly
      // and need the lock taken here.
      JobLock lock = job->acquireLock();
      if (row.via == End)
        notifier_->endJob(lock, job, row.next, kT0 + row.offset, "", "");
      else
        notifier_->correctJobStatus(lock, job, row.next, kT0 + row.offset, "", "");
    }
    EXPECT_EQ(job->status, row.expectedStatus);
    EXPECT_EQ(job->lastUpdateTime, kT0 + row.expectedOffset);
    // Each applied row moves the job to a different status, so an unchanged status means that the
    // update was dropped and subscribers should hear nothing.
    const bool changed = row.expectedStatus != row.current;
    EXPECT_EQ(seen, changed ? std::vector<std::string>{row.next} : std::vector<std::string>{});
    EXPECT_EQ(log.contains(core::log::LogLevel::WARNING, "recorded just after it"), row.warning);
  }
}

TEST_F(JobStatusNotifierTest, SameStatusAndMessageUpdateTheJobButTellNobody) {
  JobPtr job = makeJob("j");
  auto all = notifier_->subscribeAll([this](JobPtr) { calls_.push_back("all"); });
  update(job, "Running", kT0, "m");
  // The code is new and the time later, but neither counts as news for subscribers: status and
  // message decide that.
  update(job, "Running", kT0 + seconds(5), "m", "42");
  EXPECT_EQ(job->statusCode, "42");
  EXPECT_EQ(job->lastUpdateTime, kT0 + seconds(5));
  EXPECT_EQ(calls_.size(), 1u);
  // The constructor's function ran for both updates although subscribers heard of just the first.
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
  // The subscriber to all jobs registered second yet is called first; the two for "j" follow in
  // the order they registered, and the one for "other" is not called.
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
  // Applied, since its time equals the last one, but nobody is subscribed by now.
  update(job, "Running", kT0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"second"}));
  // An id whose last subscription has ended can be subscribed to again.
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
    // Drops the last outside pointer while the subscriber is still running. The call must finish
    // normally, and the second update must not reach it.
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
  // Locked here rather than through the update helper, so that the lock can be examined after the
  // exception.
  JobLock lock = job->acquireLock();
  EXPECT_THROW(notifier_->updateJobStatus(lock, job, "Failed", kT0, "", ""), std::runtime_error);
  EXPECT_TRUE(lock.owns_lock());
  // The thrower, subscribed to all jobs, runs first, so the job's own subscriber is skipped for
  // this change.
  EXPECT_TRUE(calls_.empty());
  // The exception does not undo the update, which was applied before subscribers were called.
  EXPECT_EQ(job->status, "Failed");
}

// A subscriber that changes the job while its change is delivered: the new change waits until
// every subscriber has had the first, each subscriber sees each change with the status it set,
// and the nested call returns at once.
TEST_F(JobStatusNotifierTest, ChangesOfAJobReachSubscribersOneAtATimeInOrder) {
  JobPtr job = makeJob("j");
  auto first = notifier_->subscribeAllChanges([this](JobPtr changed, const JobStatusChange& c) {
    calls_.push_back("first:" + c.status);
    JobLock lock = changed->acquireLock();
    if (c.status == "Running") {
      // Uses the same time as the outer change, which is accepted because equal times are applied.
      // The change is queued, so the call returns before anyone hears of "Suspended".
      notifier_->updateJobStatus(lock, changed, "Suspended", kT0, "", "");
      calls_.push_back("nested update returned");
    }
  });
  // This kind of subscriber gets the job but not the change, so it reads the status the job has at
  // that moment.
  auto second = notifier_->subscribe("j", [this](JobPtr changed) {
    JobLock lock = changed->acquireLock();
    calls_.push_back("second sees " + changed->status);
  });
  auto third = notifier_->subscribeAllChanges(
      [this](JobPtr, const JobStatusChange& c) { calls_.push_back("third:" + c.status); });
  update(job, "Running", kT0);
  // While "Running" is delivered the job is already "Suspended", so the second subscriber sees
  // "Suspended" twice, whereas the other two see each change with its own status. The third
  // registered last but comes before the second, as it listens to all jobs.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"first:Running", "nested update returned", "third:Running",
                                      "second sees Suspended", "first:Suspended", "third:Suspended",
                                      "second sees Suspended"}));
}

// A subscriber that throws skips the rest of its own update only: a change queued behind it is
// still delivered, and the caller gets the exception once the queue is empty.
TEST_F(JobStatusNotifierTest, ThrowingSubscriberLeavesLaterChangesDelivered) {
  JobPtr job = makeJob("j");
  auto nester = notifier_->subscribeAllChanges([this](JobPtr changed, const JobStatusChange& c) {
    calls_.push_back(c.status);
    // The nested "Finished" change comes back to this same subscriber and has to pass without
    // another update or exception.
    if (c.status != "Running")
      return;
    JobLock lock = changed->acquireLock();
    notifier_->updateJobStatus(lock, changed, "Finished", kT0, "", "");
    throw std::runtime_error("boom");
  });
  JobLock lock = job->acquireLock();
  // The exception thrown during "Running" is held until "Finished" has been delivered, then leaves
  // this outer call.
  EXPECT_THROW(notifier_->updateJobStatus(lock, job, "Running", kT0, "", ""), std::runtime_error);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(calls_, (std::vector<std::string>{"Running", "Finished"}));
  lock.unlock();
  // Nothing is left queued: the next change is delivered as usual.
  update(job, "Failed", kT0);
  // "Finished" gives way to "Failed" at the same time: an ended job refuses statuses that are not
  // final, but accepts another final one that is not older.
  EXPECT_EQ(calls_, (std::vector<std::string>{"Running", "Finished", "Failed"}));
}

// Subscribing needs a notifier owned by a shared_ptr, since a subscription may outlive it and must
// be able to tell that it is gone. One on the stack has no such owner, so both calls throw.
TEST(JobStatusNotifier, UnownedNotifierCannotSubscribe) {
  JobStatusNotifier notifier;
  EXPECT_THROW(notifier.subscribeAll([](JobPtr) {}), std::bad_weak_ptr);
  EXPECT_THROW(notifier.subscribe("j", [](JobPtr) {}), std::bad_weak_ptr);
}

}  // namespace
}  // namespace job_launcher::impls
