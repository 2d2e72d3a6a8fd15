// Handles on members of a JSON object that share its document, for readers of watch events,
// pages of lists and single objects that must not copy what they read.

#ifndef KUBERNETES_CLIENT_JSON_VIEWS_HPP
#define KUBERNETES_CLIENT_JSON_VIEWS_HPP

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace job_launcher::impls::kubernetes {

// Handles on the object or array member `name` of `parent` that share its document, where
// json::readObject copies the member into a document of its own: a watch event or a page of
// a list is read without copying the objects in it. Take the result by value where it is
// returned (`const core::json::Object pod = objectView(...)`) and never move from it or
// assign to it: either would change the parent's document. An absent or null member gives an
// empty handle and the error json::readObject gives for it; a member of another kind gives
// json::readObject's type error.
core::json::Object objectView(const core::json::Object& parent, const char* name,
                              core::Error* error);
core::json::Array arrayView(const core::json::Object& parent, const char* name, core::Error* error);
// The same where an absent or null member reads as an empty object or array, as
// json::readObject with an empty default reads it.
core::json::Object objectViewOrEmpty(const core::json::Object& parent, const char* name,
                                     core::Error* error);
core::json::Array arrayViewOrEmpty(const core::json::Object& parent, const char* name,
                                   core::Error* error);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_JSON_VIEWS_HPP
