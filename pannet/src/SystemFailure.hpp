// A failed system call as the service reports it: what was done, and the system's reason.
#ifndef PANNET_SYSTEM_FAILURE_HPP
#define PANNET_SYSTEM_FAILURE_HPP

#include <cstring>
#include <string>

#include <shared_core/Error.hpp>
#include <tools_common/Errors.hpp>

namespace pannet::detail {

// "<what>: <reason>", with the system error as its cause.
inline core::Error systemFailure(const std::string& what, int code,
                                 const core::ErrorLocation& location) {
  return core::Error(tools::kToolErrorName, tools::kToolErrorCode,
                     what + ": " + std::strerror(code), core::systemError(code, location),
                     location);
}

}  // namespace pannet::detail

#endif  // PANNET_SYSTEM_FAILURE_HPP
