// When the next tick of the scheduled commands is due: the interval in whole milliseconds
// (any rest below a millisecond dropped) after `now`, held at the clock's ends instead of
// overflowing. An unbounded interval never comes due; an unknown or negative one at once.

#ifndef HTTP_SERVER_SCHEDULED_TICK_HPP
#define HTTP_SERVER_SCHEDULED_TICK_HPP

#include <chrono>
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace core::http {

inline std::chrono::system_clock::time_point scheduledTickExpiry(
    const boost::posix_time::time_duration& interval, std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using TimePoint = std::chrono::system_clock::time_point;
  if (interval.is_pos_infinity())
    return TimePoint::max();
  if (interval.is_special())
    return now;
  const std::int64_t wait = interval.total_milliseconds();
  const std::int64_t nowMillis = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::int64_t maxMillis =
      duration_cast<milliseconds>(TimePoint::max().time_since_epoch()).count();
  const std::int64_t minMillis =
      duration_cast<milliseconds>(TimePoint::min().time_since_epoch()).count();
  if (wait > maxMillis - nowMillis)
    return TimePoint::max();
  if (wait < minMillis - nowMillis)
    return TimePoint::min();
  return now + milliseconds(wait);
}

}  // namespace core::http

#endif  // HTTP_SERVER_SCHEDULED_TICK_HPP
