#include <core/Thread.hpp>

#include <atomic>
#include <cstdio>
#include <sstream>

#include <boost/chrono/duration.hpp>
#include <boost/thread/exceptions.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <core/BoostErrors.hpp>
#include <core/system/Signals.hpp>

namespace core::thread {

namespace {

// Written while the program loads, by the thread that loads it; read without a lock.
pthread_t& mainThreadId() {
  static pthread_t id = ::pthread_self();
  return id;
}

// Records the loading thread before main runs, whatever the order of other initialisers.
const bool kMainThreadRecorded = (mainThreadId(), true);

}  // namespace

bool isMainThread() {
  return ::pthread_equal(::pthread_self(), mainThreadId()) != 0;
}

void setMainThreadId(pthread_t id) {
  mainThreadId() = id;
}

bool assertMainThread(const std::string& detail, const std::string& name,
                      const ErrorLocation& location) {
  const bool isMain = isMainThread();
  if (!isMain) {
    std::string message = "'" + name + "' was called from non-main thread";
    if (!detail.empty())
      message += " (" + detail + ")";
    log::logErrorMessage(message, location);
  }
  return isMain;
}

bool assertMainThread(const char* name, const ErrorLocation& location) {
  return assertMainThread(std::string(), name != nullptr ? name : "", location);
}

void safeLaunchThread(const std::function<void()>& function, boost::thread* pThread) {
  try {
    // The new thread inherits the mask in force while it is created.
    system::SignalBlocker blocker;
    Error error = blocker.blockAll();
    if (error)
      log::logError(error, ERROR_LOCATION);

    boost::thread started(function);
    if (pThread != nullptr) {
      if (pThread->joinable())
        pThread->detach();
      *pThread = std::move(started);
    } else {
      started.detach();
    }
  } catch (const boost::thread_resource_error& e) {
    log::logError(Error(boost::thread_error::error_code_from(e), ERROR_LOCATION), ERROR_LOCATION);
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
}

boost::thread run(const std::function<void()>& function) {
  try {
    system::SignalBlocker blocker;
    Error error = blocker.blockAll();
    if (error)
      log::logError(error, ERROR_LOCATION);
    return boost::thread(function);
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
  return boost::thread();
}

bool joinOrAbandonThread(boost::thread& thread, const std::string& name, bool interrupt,
                         const boost::posix_time::time_duration& maxWait) {
  try {
    if (!thread.joinable())
      return true;
    if (interrupt)
      thread.interrupt();

    // try_join_for measures against the steady clock, so changing the system time does not
    // shorten or stretch the wait.
    const boost::chrono::microseconds wait(maxWait.total_microseconds());
    if (thread.try_join_for(wait))
      return true;

    log::logWarningMessage(name + " did not stop on its own; abandoning it", ERROR_LOCATION);
    thread.detach();
    return false;
  } catch (...) {
    log::logWarningMessage("error while stopping " + name + "; abandoning it", ERROR_LOCATION);
    try {
      if (thread.joinable())
        thread.detach();
    } catch (...) {
    }
    return false;
  }
}

}  // namespace core::thread

namespace core::safe_convert {

std::string numberToString(boost::thread::id id, bool localeIndependent) {
  try {
    std::ostringstream stream;
    if (localeIndependent)
      stream.imbue(std::locale::classic());
    if (id == boost::thread::id()) {
      stream << "{Not-any-thread}";
    } else {
      // Boost writes the native handle in hexadecimal and restores the stream's base.
      stream << id;
    }
    return stream.str();
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
  return std::string();
}

}  // namespace core::safe_convert
