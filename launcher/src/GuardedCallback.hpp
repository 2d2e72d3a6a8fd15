// Wraps a callback that runs on a plugin-manager thread so that whatever it throws is logged
// ("Unexpected exception: " and the text, or "Unknown exception") instead of passed on.

#ifndef LAUNCHER_GUARDED_CALLBACK_HPP
#define LAUNCHER_GUARDED_CALLBACK_HPP

#include <exception>
#include <string>
#include <utility>

#include <shared_core/Logger.hpp>

namespace job_launcher::api {

template <typename Callback>
auto guarded(Callback callback) {
  return [callback](auto&&... args) {
    try {
      callback(std::forward<decltype(args)>(args)...);
    } catch (const std::exception& e) {
      core::log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
    } catch (...) {
      core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);
    }
  };
}

}  // namespace job_launcher::api

#endif  // LAUNCHER_GUARDED_CALLBACK_HPP
