// The deadline timer on an I/O context. Expiries are measured on the monotonic clock, so
// setting the system time never moves a pending deadline.

#ifndef CORE_TIMER_HPP
#define CORE_TIMER_HPP

#include <chrono>
#include <memory>

#include <core/ITimer.hpp>

namespace boost::asio {
class io_context;
}

namespace core {

class Timer : public ITimer {
 public:
  // Handlers run on the threads of `ioContext`. The expiry starts in the past, so a wait on
  // a timer never armed completes at once with success.
  explicit Timer(boost::asio::io_context& ioContext);

  // A pending wait's handler still runs, with the aborted-operation code.
  ~Timer() override;

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void cancel() override;
  void expiresFromNow(const boost::posix_time::time_duration& duration) override;
  void asyncWait(const Handler& handler) override;

  // The armed expiry on the monotonic clock.
  std::chrono::steady_clock::time_point expiryForTest() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl_;
};

}  // namespace core

#endif  // CORE_TIMER_HPP
