// Time arithmetic of the HTTP client's deadlines, retry waits and connect limits: durations
// are used at whole-millisecond resolution and expiries never overflow the clock.

#ifndef CORE_HTTP_CLIENT_TIMING_HPP
#define CORE_HTTP_CLIENT_TIMING_HPP

#include <chrono>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace core::http::detail {

// Neither infinity nor not-a-date-time.
inline bool isFiniteDuration(const boost::posix_time::time_duration& duration) {
  return !duration.is_special();
}

// A finite duration cut toward zero to whole milliseconds: 1,500 µs gives 1 ms.
inline std::chrono::milliseconds wholeMilliseconds(
    const boost::posix_time::time_duration& duration) {
  return std::chrono::milliseconds(duration.total_milliseconds());
}

// `now` plus `duration`, held at the clock's limits instead of wrapping around.
inline std::chrono::system_clock::time_point systemTimeAfter(
    std::chrono::system_clock::time_point now, std::chrono::milliseconds duration) {
  using Clock = std::chrono::system_clock;
  // Milliseconds reach further than the clock's own ticks.
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
  if (duration >= kLongest)
    return Clock::time_point::max();
  if (duration <= -kLongest)
    return Clock::time_point::min();
  const auto step = std::chrono::duration_cast<Clock::duration>(duration);
  if (step.count() > 0 && now > Clock::time_point::max() - step)
    return Clock::time_point::max();
  if (step.count() < 0 && now < Clock::time_point::min() - step)
    return Clock::time_point::min();
  return now + step;
}

// The expiry of a wait of `duration` from now.
inline std::chrono::system_clock::time_point expiryAfter(
    const boost::posix_time::time_duration& duration) {
  return systemTimeAfter(std::chrono::system_clock::now(), wholeMilliseconds(duration));
}

}  // namespace core::http::detail

#endif  // CORE_HTTP_CLIENT_TIMING_HPP
