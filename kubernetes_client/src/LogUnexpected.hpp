// The one way this library logs an exception it caught: a lock failure as its system error,
// anything else as "Unexpected exception: " and its text, or "Unknown exception".

#ifndef KUBERNETES_CLIENT_LOG_UNEXPECTED_HPP
#define KUBERNETES_CLIENT_LOG_UNEXPECTED_HPP

#include <exception>
#include <string>
#include <system_error>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace job_launcher::impls::kubernetes {

inline void logUnexpected(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    core::log::logError(core::systemError(e, ERROR_LOCATION));
  } catch (const std::exception& e) {
    core::log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
}

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_LOG_UNEXPECTED_HPP
