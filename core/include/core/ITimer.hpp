// A one-shot deadline timer, always held through a shared pointer.

#ifndef CORE_I_TIMER_HPP
#define CORE_I_TIMER_HPP

#include <functional>
#include <memory>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/system/error_code.hpp>

namespace core {

class ITimer {
 public:
  // Called once per wait: success at expiry, the aborted-operation code (ECANCELED) when
  // the wait was cancelled.
  using Handler = std::function<void(const boost::system::error_code&)>;

  // Cancels every pending wait; each handler runs with the aborted-operation code.
  virtual void cancel() = 0;

  // Cancels pending waits, then sets the expiry to now plus `duration`, cut to whole
  // milliseconds.
  virtual void expiresFromNow(const boost::posix_time::time_duration& duration) = 0;

  // Queues a wait; the handler runs on a thread of the I/O context, never inside this call.
  virtual void asyncWait(const Handler& handler) = 0;

  virtual ~ITimer() = default;
};

using TimerPtr = std::shared_ptr<ITimer>;

}  // namespace core

#endif  // CORE_I_TIMER_HPP
