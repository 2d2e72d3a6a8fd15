/*
 * Runs one cancellable countdown on an Asio steady timer: expiresFromNow() drops any earlier wait
 * and sets the deadline, then asyncWait() starts waiting for it.
 */
#include <core/Timer.hpp>

#include <chrono>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace core {

struct Timer::Impl {
  explicit Impl(boost::asio::io_context& ioContext)
      : timer(ioContext.get_executor(), boost::asio::steady_timer::time_point()) {}

  boost::asio::steady_timer timer;
  // Set by asyncWait() and cleared only by cancel(), so it stays true after a wait has completed.
  bool waitPending = false;
};

Timer::Timer(boost::asio::io_context& ioContext) : pImpl_(std::make_unique<Impl>(ioContext)) {}

// The Asio timer's destructor cancels whatever still waits.
Timer::~Timer() = default;

// An aborted wait still runs its handler, with operation_aborted; a handler already queued to run
// keeps its success code.
void Timer::cancel() {
  if (pImpl_->waitPending) {
    pImpl_->timer.cancel();
    pImpl_->waitPending = false;
  }
}

void Timer::expiresFromNow(const boost::posix_time::time_duration& duration) {
  cancel();

  using Clock = boost::asio::steady_timer::clock_type;
  using Rep = Clock::duration::rep;
  const std::int64_t milliseconds = duration.total_milliseconds();  // toward zero
  const Rep now = Clock::now().time_since_epoch().count();
  const auto nanosPerMilli =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();

  // now + ms * 1e6, clamped to the clock's range instead of wrapping around.
  Rep offset = 0;
  Rep expiry = 0;
  // On a nanosecond clock 1500 ms becomes 1,500,000,000 ticks. A sum overflows only when both
  // operands share a sign, so the duration's sign tells which limit was passed.
  if (__builtin_mul_overflow(static_cast<Rep>(milliseconds), nanosPerMilli, &offset) ||
      __builtin_add_overflow(now, offset, &expiry)) {
    expiry = milliseconds < 0 ? std::numeric_limits<Rep>::min() : std::numeric_limits<Rep>::max();
  }
  pImpl_->timer.expires_at(Clock::time_point(Clock::duration(expiry)));
}

void Timer::asyncWait(const Handler& handler) {
  pImpl_->waitPending = true;
  pImpl_->timer.async_wait(handler);
}

std::chrono::steady_clock::time_point Timer::expiryForTest() const {
  return pImpl_->timer.expiry();
}

}  // namespace core
