// A locked section whose failures never escape: for code on I/O threads and in destructors
// that must go on whatever happens inside.

#ifndef CORE_SYSTEM_LOCKED_SECTION_HPP
#define CORE_SYSTEM_LOCKED_SECTION_HPP

#include <shared_core/Error.hpp>
#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <boost/thread/exceptions.hpp>

#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>

namespace core::system {

// Runs `body` with `mutex` held; `body` may take the lock (to release it early). A failure to
// lock or an exception from the body is logged with `location` and false returned; the caller
// then goes on as if the section had done nothing.
template <typename Body>
bool lockedSection(std::mutex& mutex, const ErrorLocation& location, Body&& body) {
  try {
    std::unique_lock<std::mutex> lock(mutex);
    if constexpr (std::is_invocable_v<Body, std::unique_lock<std::mutex>&>)
      body(lock);
    else
      body();
    return true;
  } catch (const std::system_error& e) {
    log::logError(systemError(e.code().value(), location), location);
  } catch (const boost::thread_resource_error& e) {
    log::logError(systemError(e.code().value(), location), location);
  } catch (...) {
    log::logCurrentException(location);
  }
  return false;
}

}  // namespace core::system

#endif  // CORE_SYSTEM_LOCKED_SECTION_HPP
