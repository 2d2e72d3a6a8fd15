// How the load-balancing objects run the regions guarded by their mutex: a failure to lock
// and any exception inside are logged and the caller gets false, so that it can return its
// empty result instead of failing the request or the tick that called it.

#ifndef LOCAL_PLUGIN_LOCKED_REGION_HPP
#define LOCAL_PLUGIN_LOCKED_REGION_HPP

#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace job_launcher::impls::local {

// `region` receives the held lock.
template <typename Region>
bool runLocked(std::mutex& mutex, Region&& region) {
  try {
    std::unique_lock<std::mutex> lock(mutex);
    region(lock);
    return true;
  } catch (const std::system_error& e) {
    core::log::logError(core::systemError(e, ERROR_LOCATION), ERROR_LOCATION);
  } catch (const std::exception& e) {
    core::log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
  return false;
}

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_LOCKED_REGION_HPP
