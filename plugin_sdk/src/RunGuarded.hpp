// Code on I/O and service threads runs through this, so that one faulty step never ends the
// thread or escapes into the process layer.

#ifndef PLUGIN_SDK_SRC_RUN_GUARDED_HPP
#define PLUGIN_SDK_SRC_RUN_GUARDED_HPP

#include <exception>
#include <string>

#include <boost/thread/exceptions.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

namespace job_launcher::impls {

// Runs `task`, logging what escapes it with `location`.
template <typename Task>
void runGuarded(const core::ErrorLocation& location, const Task& task) {
  try {
    task();
  } catch (const boost::thread_resource_error& e) {
    core::log::logError(core::Error(e.code(), location), location);
  } catch (...) {
    core::log::logCurrentException(location);
  }
}

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_SRC_RUN_GUARDED_HPP
