// What the user and the group cache share: the clock, the trust period, and the rule for a
// locked section that fails.

#ifndef CORE_SYSTEM_CACHE_SUPPORT_HPP
#define CORE_SYSTEM_CACHE_SUPPORT_HPP

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include <shared_core/Error.hpp>
#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <core/LogOptions.hpp>

namespace core::system::cache {

using TimePoint = std::chrono::steady_clock::time_point;

// How long an entry is trusted.
inline constexpr std::chrono::seconds kEntryLifetime{300};

// The monotonic clock, or the one a test put in its place.
TimePoint now();

inline bool isFresh(TimePoint stored, TimePoint current) {
  return stored + kEntryLifetime > current;
}

// The location attached to a log line: only while code locations are switched on.
inline ErrorLocation logLocation(const ErrorLocation& location) {
  return log::isLogCodeLocationsEnabled() ? location : ErrorLocation();
}

// What a cache read found.
enum class Lookup { Fresh, Stale, Missing };

// Runs `body` under `mutex`. When the lock cannot be taken or the body throws, the failure
// is logged once the lock is released and false is returned, so that the caller goes on with
// its default result. Nothing but the body runs under the lock.
template <typename Body>
bool runLocked(std::mutex& mutex, const ErrorLocation& location, Body&& body) {
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error& e) {
    log::logError(systemError(e.code().value(), location), logLocation(location));
    return false;
  }
  std::string failure;
  try {
    body();
  } catch (...) {
    failure = currentExceptionMessage();
  }
  lock.unlock();
  if (failure.empty())
    return true;
  log::logErrorMessage(failure, logLocation(location));
  return false;
}

}  // namespace core::system::cache

#endif  // CORE_SYSTEM_CACHE_SUPPORT_HPP
