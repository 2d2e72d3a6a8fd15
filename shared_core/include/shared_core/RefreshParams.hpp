// What a log destination is told when the process asks it to reopen its output.

#ifndef SHARED_CORE_REFRESH_PARAMS_HPP
#define SHARED_CORE_REFRESH_PARAMS_HPP

#include <optional>

#include <shared_core/system/User.hpp>

namespace core::log {

struct RefreshParams {
  // The account the process now acts as; its log files are handed to it.
  std::optional<core::system::User> newUser;
  // Also hand the log directory itself to `newUser`.
  bool chownLogDir = false;
};

}  // namespace core::log

#endif  // SHARED_CORE_REFRESH_PARAMS_HPP
