/*
 * Drives a timer on an io_context and checks which code its handlers get and when. Handlers run
 * inside io.run() on the test thread, not in the calls that arm, cancel or destroy the timer.
 * run() returns once no work is left, so an aborted one-hour wait does not hold a test up.
 */
#include <core/Timer.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

namespace core {
namespace {

using Clock = std::chrono::steady_clock;
using boost::posix_time::hours;
using boost::posix_time::microseconds;

// Records each call of a handler: its code and when it ran.
struct Calls {
  std::vector<boost::system::error_code> codes;
  std::vector<Clock::time_point> times;

  ITimer::Handler handler() {
    // The lambda points back at this object, so a Calls must stay in place and outlive io.run().
    return [this](const boost::system::error_code& ec) {
      codes.push_back(ec);
      times.push_back(Clock::now());
    };
  }
};

TEST(Timer, ExpiryIsCutToWholeMilliseconds) {
  boost::asio::io_context io;
  Timer timer(io);
  struct Case {
    long long micros;
    long long expectMillis;
  };
  // The cut goes toward zero, not down: 1500 us arms 1 ms, and -1500 us arms -1 ms rather than -2.
  const Case cases[] = {{1500, 1}, {999, 0}, {2000, 2}, {-1500, -1}, {0, 0}};
  for (const Case& c : cases) {
    // The timer reads the clock between these two samples, so its expiry must lie between them
    // once both are shifted by the armed time.
    const auto before = Clock::now();
    timer.expiresFromNow(microseconds(c.micros));
    const auto after = Clock::now();
    const auto armed = std::chrono::milliseconds(c.expectMillis);
    EXPECT_GE(timer.expiryForTest(), before + armed) << c.micros;
    EXPECT_LE(timer.expiryForTest(), after + armed) << c.micros;
  }
}

TEST(Timer, HugeDurationsClampToTheClockRange) {
  boost::asio::io_context io;
  Timer timer(io);
  // About 2.1 billion hours is some 7.7e21 ns, while a signed 64-bit count ends near 9.2e18, so
  // plain arithmetic would overflow.
  timer.expiresFromNow(hours(INT_MAX));
  EXPECT_EQ(timer.expiryForTest(), Clock::time_point::max());
  timer.expiresFromNow(-hours(INT_MAX));
  EXPECT_EQ(timer.expiryForTest(), Clock::time_point::min());
}

TEST(Timer, NewTimerCompletesAtOnceButNotInsideAsyncWait) {
  boost::asio::io_context io;
  auto timer = std::make_shared<Timer>(io);
  Calls calls;
  timer->asyncWait(calls.handler());
  EXPECT_TRUE(calls.codes.empty());
  io.run();
  ASSERT_EQ(calls.codes.size(), 1u);
  EXPECT_FALSE(calls.codes[0]);
}

TEST(Timer, RearmingCancelsTheEarlierWait) {
  boost::asio::io_context io;
  std::shared_ptr<ITimer> timer = std::make_shared<Timer>(io);
  Calls first;
  Calls second;
  timer->expiresFromNow(hours(1));
  timer->asyncWait(first.handler());
  // A new expiry aborts the pending wait; otherwise run() would block for the hour.
  timer->expiresFromNow(microseconds(2000));
  const auto expiry = static_cast<Timer&>(*timer).expiryForTest();
  timer->asyncWait(second.handler());
  io.run();

  ASSERT_EQ(first.codes.size(), 1u);
  EXPECT_EQ(first.codes[0], boost::asio::error::operation_aborted);
  EXPECT_EQ(first.codes[0].value(), ECANCELED);
  // Pins the Linux value, so code that compares the plain number keeps working.
  EXPECT_EQ(ECANCELED, 125);
  ASSERT_EQ(second.codes.size(), 1u);
  EXPECT_FALSE(second.codes[0]);
  EXPECT_GE(second.times[0], expiry);
}

TEST(Timer, CancelAndDestructionDeliverAbortedOnce) {
  boost::asio::io_context io;
  Calls cancelled;
  Calls destroyed;
  {
    auto timer = std::make_shared<Timer>(io);
    timer->expiresFromNow(hours(1));
    timer->asyncWait(cancelled.handler());
    timer->cancel();
    timer->cancel();  // nothing pending any more
  }
  {
    auto timer = std::make_shared<Timer>(io);
    timer->expiresFromNow(hours(1));
    timer->asyncWait(destroyed.handler());
  }
  io.run();
  for (const Calls* calls : {&cancelled, &destroyed}) {
    ASSERT_EQ(calls->codes.size(), 1u);
    EXPECT_EQ(calls->codes[0], boost::asio::error::operation_aborted);
  }
}

TEST(Timer, HandlerCanKeepItsTimerAlive) {
  boost::asio::io_context io;
  int runs = 0;
  {
    auto timer = std::make_shared<Timer>(io);
    timer->expiresFromNow(microseconds(1000));
    // The captured pointer is the last owner once the block ends, so the wait completes normally
    // instead of being aborted by destruction.
    timer->asyncWait([timer, &runs](const boost::system::error_code& ec) {
      EXPECT_FALSE(ec);
      ++runs;
    });
  }
  io.run();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace core
