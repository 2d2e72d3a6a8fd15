// The heartbeat timer on a real I/O context run by two threads, with short intervals. Only
// lower bounds of elapsed time are checked (a timer never fires early); upper bounds are left
// to generous waits so that a loaded machine does not fail the tests.

#include <launcher_protocol/PluginHeartbeatTimer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace job_launcher::plugins {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Records when a callback ran.
class Events {
 public:
  // Runs on the I/O threads while the test thread reads, so the list is touched only under the
  // mutex. The time is taken inside the lock, which keeps the list in time order.
  void record() {
    std::lock_guard<std::mutex> guard(mutex_);
    times_.push_back(Clock::now());
    changed_.notify_all();
  }
  // Waits (at most `limit`) until `count` events were recorded.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before any waiting, so events recorded earlier count too. On timeout
    // the result is the predicate's last value, so false means fewer than `count` events came.
    return changed_.wait_for(lock, limit, [&] { return times_.size() >= count; });
  }
  std::vector<Clock::time_point> times() const {
    // Returns a copy, so that a test can index it without the lock while callbacks go on
    // appending.
    std::lock_guard<std::mutex> guard(mutex_);
    return times_;
  }
  std::size_t count() const { return times().size(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

class HeartbeatTimerTest : public ::testing::Test {
 protected:
  // Both threads enter run() before a timer exists; the work guard is what keeps run() from
  // returning at once for lack of work.
  void SetUp() override {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  // The callbacks capture this fixture, so both threads must be joined before the event lists are
  // destroyed. The timer is null here when a test has already released it.
  void TearDown() override {
    if (timer_)
      timer_->stop();
    timer_.reset();
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_)
      thread.join();
  }

  void makeTimer(std::chrono::microseconds interval, std::optional<int> maxMissed = std::nullopt,
                 bool withFailure = true) {
    PluginHeartbeatTimer::Callback failure;
    if (withFailure)
      failure = [this] { failures_.record(); };
    // Shared ownership is required: start() throws std::bad_weak_ptr on a timer that no shared
    // pointer holds.
    timer_ = std::make_shared<PluginHeartbeatTimer>(
        io_, interval, [this] { sends_.record(); }, maxMissed, failure);
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  Events sends_;
  Events failures_;
  std::shared_ptr<PluginHeartbeatTimer> timer_;
};

TEST_F(HeartbeatTimerTest, SendsAfterEveryIntervalWithoutWrites) {
  const auto interval = 50ms;
  makeTimer(interval);
  const Clock::time_point started = Clock::now();
  timer_->start();
  ASSERT_TRUE(sends_.waitFor(3));
  const std::vector<Clock::time_point> times = sends_.times();
  // Heartbeat i may not come before i + 1 full intervals: with 50 ms, the third has a lower bound
  // of 150 ms.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_GE(times[i] - started, static_cast<int>(i + 1) * interval) << "heartbeat " << i;
}

TEST_F(HeartbeatTimerTest, NoHeartbeatWhileWritesComeEveryHalfInterval) {
  // Writes come about every 50 ms against an interval of 400 ms, so a sleep may overrun by some
  // 350 ms before a heartbeat becomes due and the zero count fails.
  makeTimer(400ms);
  timer_->start();
  const Clock::time_point end = Clock::now() + 1200ms;
  while (Clock::now() < end) {
    timer_->onMessageSent();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sends_.count(), 0U);
  // Once the writes stop, heartbeats come again.
  EXPECT_TRUE(sends_.waitFor(1));
}

TEST_F(HeartbeatTimerTest, FailureOnceAtTheMissLimitAndAgainOnlyAfterARead) {
  const auto interval = 40ms;
  makeTimer(interval, 3);
  const Clock::time_point started = Clock::now();
  timer_->start();
  ASSERT_TRUE(failures_.waitFor(1));
  // Three missed intervals of 40 ms put the first failure at 120 ms or later.
  EXPECT_GE(failures_.times()[0] - started, 3 * interval);

  // Misses go on past the limit without another failure.
  std::this_thread::sleep_for(5 * interval);
  EXPECT_EQ(failures_.count(), 1U);

  // Taken before the read is reported, so the measured span can only be longer than the timer's
  // own and the lower bound holds.
  const Clock::time_point read = Clock::now();
  timer_->onMessageReceived();
  ASSERT_TRUE(failures_.waitFor(2));
  EXPECT_GE(failures_.times()[1] - read, 3 * interval);
}

TEST_F(HeartbeatTimerTest, MissLimitWithoutFailureCallbackPostsNothing) {
  makeTimer(20ms, 1, false);
  timer_->start();
  // The limit of one miss is reached in the first interval; three heartbeats show that the timer
  // runs on past it with an empty failure callback.
  ASSERT_TRUE(sends_.waitFor(3));
  EXPECT_EQ(failures_.count(), 0U);
}

TEST_F(HeartbeatTimerTest, ZeroIntervalArmsNothing) {
  makeTimer(0us, 1);
  timer_->start();
  timer_->onMessageSent();
  timer_->onMessageReceived();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sends_.count(), 0U);
  EXPECT_EQ(failures_.count(), 0U);
  timer_->stop();
}

TEST_F(HeartbeatTimerTest, StopEndsEverythingAndALaterStartStaysQuiet) {
  makeTimer(20ms, 1);
  timer_->start();
  ASSERT_TRUE(sends_.waitFor(1));
  timer_->stop();
  // A callback posted just before stop may still run; let it.
  std::this_thread::sleep_for(30ms);
  // Baseline taken after the grace period. The later 150 ms would hold about seven intervals of 20
  // ms, so a timer that had started again would show up as a higher count.
  const std::size_t sends = sends_.count();
  const std::size_t failures = failures_.count();
  timer_->start();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(sends_.count(), sends);
  EXPECT_EQ(failures_.count(), failures);
}

TEST_F(HeartbeatTimerTest, ReleasedTimerPostsNothing) {
  makeTimer(20ms, 1);
  timer_->start();
  // Drops the fixture's only reference without calling stop(). A pending wait must not keep the
  // timer alive or call back.
  timer_.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sends_.count(), 0U);
  EXPECT_EQ(failures_.count(), 0U);
}

TEST_F(HeartbeatTimerTest, NotificationsFromManyThreads) {
  // The long interval keeps expiries out of the way, so the 8000 notifications contend with one
  // another. A failure would need three intervals, 3 s, without a read.
  makeTimer(1000ms, 3);
  timer_->start();
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([this] {
      for (int j = 0; j < 1000; ++j) {
        timer_->onMessageSent();
        timer_->onMessageReceived();
      }
    });
  }
  for (std::thread& writer : writers)
    writer.join();
  EXPECT_EQ(failures_.count(), 0U);
}

TEST(HeartbeatTimerConstructionTest, SecondsConstructorAndUnownedStart) {
  boost::asio::io_context io;
  // The std::uint32_t argument selects the constructor that counts in seconds: 5 becomes 5000000
  // microseconds.
  PluginHeartbeatTimer timer(io, std::uint32_t{5}, [] {});
  EXPECT_EQ(timer.getInterval(), std::chrono::microseconds(5000000));
  // Not owned by a shared pointer: start refuses before arming anything.
  EXPECT_THROW(timer.start(), std::bad_weak_ptr);
  // No thread runs this context; poll() runs whatever is ready and returns how many handlers ran,
  // so 0 means the refused start left none ready.
  EXPECT_EQ(io.poll(), 0U);
}

}  // namespace
}  // namespace job_launcher::plugins
