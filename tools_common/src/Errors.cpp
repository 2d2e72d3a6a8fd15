#include <tools_common/Errors.hpp>

namespace tools {

core::Error newError(const std::string& message, const core::ErrorLocation& location) {
  return core::Error(kToolErrorName, kToolErrorCode, message, location);
}

std::string errorText(const core::Error& error) {
  return error.getMessageOrCategory();
}

core::Error wrap(const core::Error& cause, const std::string& rest,
                 const core::ErrorLocation& location) {
  return wrap(cause, ": ", rest, location);
}

core::Error wrap(const core::Error& cause, const std::string& separator, const std::string& rest,
                 const core::ErrorLocation& location) {
  return core::Error(kWrappedErrorName, kWrappedErrorCode, errorText(cause) + separator + rest,
                     cause, location);
}

core::Error wrapAfter(const std::string& prefix, const core::Error& cause,
                      const core::ErrorLocation& location) {
  return core::Error(kWrappedErrorName, kWrappedErrorCode, prefix + errorText(cause), cause,
                     location);
}

bool errorIs(const core::Error& error, const core::Error& target) {
  if (!error.isError() || !target.isError())
    return false;
  auto same = [&target](const core::Error& candidate) {
    return candidate.getCode() == target.getCode() && candidate.getName() == target.getName();
  };
  return same(error) || (error.hasCause() && same(error.getCause()));
}

}  // namespace tools
