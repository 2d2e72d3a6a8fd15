// What the handlers tell the stores about the request they serve, through the context the
// SCIM services pass on: whether the caller may read root-only attributes, which a cached
// answer must have been made for.

#ifndef IDCREST_REQUEST_CONTEXT_HPP
#define IDCREST_REQUEST_CONTEXT_HPP

#include <any>

#include <scim/db/DB.hpp>

namespace idcrest {

struct RequestContext {
  bool rootAccess = false;
};

// False for a context the handlers did not make (the user and group filters' own look-ups
// run with the request's context).
inline bool rootAccessOf(const scim::db::Context& context) {
  const auto* request = std::any_cast<RequestContext>(&context);
  return request != nullptr && request->rootAccess;
}

}  // namespace idcrest

#endif  // IDCREST_REQUEST_CONTEXT_HPP
