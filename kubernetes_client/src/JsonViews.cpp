#include <kubernetes_client/JsonViews.hpp>

#include <type_traits>

#include <shared_core/json/JsonReadObject.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// A handle on the member `name` of `parent` when it is a T; otherwise an empty T, and in
// `*error` what json::readObject says of the member (nothing for an absent or null member
// where `orEmpty`).
template <typename T>
T memberView(const core::json::Object& parent, const char* name, bool orEmpty, core::Error* error) {
  constexpr bool isArray = std::is_same_v<T, core::json::Array>;
  *error = core::Success();
  // An absent member of the form that reads it as empty costs nothing more than the search.
  if (orEmpty && parent.find(name) == parent.end())
    return T();
  // One handle on the member's value, nothing else: no member and no copy of its name. An
  // absent member gives a null, which the reads below treat as absent.
  const core::json::Value found = parent.memberValue(name);
  const core::json::Type type = found.getType();
  // Returned as it is made: a json::Value or json::Object taken out of the member and then
  // moved (into an optional, or returned by name) would move the content out of the
  // parent's document.
  if (type == (isArray ? core::json::Type::ARRAY : core::json::Type::OBJECT)) {
    if constexpr (isArray)
      return found.getArray();
    else
      return found.getObject();
  }
  if (type == core::json::Type::NULL_TYPE && orEmpty)
    return T();
  T unused;
  *error = core::json::readObject(parent, name, unused);
  return T();
}

}  // namespace

core::json::Object objectView(const core::json::Object& parent, const char* name,
                              core::Error* error) {
  return memberView<core::json::Object>(parent, name, false, error);
}

core::json::Array arrayView(const core::json::Object& parent, const char* name,
                            core::Error* error) {
  return memberView<core::json::Array>(parent, name, false, error);
}

core::json::Object objectViewOrEmpty(const core::json::Object& parent, const char* name,
                                     core::Error* error) {
  return memberView<core::json::Object>(parent, name, true, error);
}

core::json::Array arrayViewOrEmpty(const core::json::Object& parent, const char* name,
                                   core::Error* error) {
  return memberView<core::json::Array>(parent, name, true, error);
}

}  // namespace job_launcher::impls::kubernetes
