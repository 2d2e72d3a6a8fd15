// System calls repeated while a signal interrupts them, and their failures as errors.

#ifndef CORE_SYSTEM_POSIX_CALL_HPP
#define CORE_SYSTEM_POSIX_CALL_HPP

#include <functional>

#include <shared_core/Error.hpp>

namespace core::system {

// Calls `call` again while it returns -1 with EINTR. Any other result is stored in `pResult`
// (when given) and is success; -1 with another errno stores -1 and returns that errno's
// system error with `location`.
Error posixCall(const std::function<int()>& call, const ErrorLocation& location,
                int* pResult = nullptr);

// posixCall without a result; a failure is logged at ERROR level and otherwise dropped.
void safePosixCall(const std::function<int()>& call, const ErrorLocation& location);

}  // namespace core::system

#endif  // CORE_SYSTEM_POSIX_CALL_HPP
