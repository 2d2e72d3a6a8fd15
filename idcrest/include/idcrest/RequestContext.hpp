// What the handlers tell the stores about the request they serve, through the context the
// SCIM services pass on: whether the caller may read root-only attributes, which a cached
// answer must have been made for, and until when the stores may go on trying a database that
// is away or busy (kRequestDeadline from when the context was made).

#ifndef IDCREST_REQUEST_CONTEXT_HPP
#define IDCREST_REQUEST_CONTEXT_HPP

#include <any>
#include <chrono>
#include <optional>

#include <scim/db/DB.hpp>

namespace idcrest {

inline constexpr std::chrono::seconds kRequestContextDeadline{10};

struct RequestContext {
  bool rootAccess = false;
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + kRequestContextDeadline;
};

// False for a context the handlers did not make (the user and group filters' own look-ups
// run with the request's context).
inline bool rootAccessOf(const scim::db::Context& context) {
  const auto* request = std::any_cast<RequestContext>(&context);
  return request != nullptr && request->rootAccess;
}

// The request's deadline; none for a context the handlers did not make.
inline std::optional<std::chrono::steady_clock::time_point> deadlineOf(
    const scim::db::Context& context) {
  const auto* request = std::any_cast<RequestContext>(&context);
  if (request == nullptr)
    return std::nullopt;
  return request->deadline;
}

}  // namespace idcrest

#endif  // IDCREST_REQUEST_CONTEXT_HPP
