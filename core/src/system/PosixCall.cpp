#include <core/system/PosixCall.hpp>

#include <cerrno>

#include <shared_core/Logger.hpp>

namespace core::system {

Error posixCall(const std::function<int()>& call, const ErrorLocation& location, int* pResult) {
  for (;;) {
    const int result = call();
    if (result != -1) {
      if (pResult != nullptr)
        *pResult = result;
      return Success();
    }
    const int savedErrno = errno;
    if (savedErrno == EINTR)
      continue;
    if (pResult != nullptr)
      *pResult = -1;
    return systemError(savedErrno, location);
  }
}

void safePosixCall(const std::function<int()>& call, const ErrorLocation& location) {
  Error error = posixCall(call, location);
  if (error)
    log::logError(error, location);
}

}  // namespace core::system
