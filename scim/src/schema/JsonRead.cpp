/*
 * Reads optional members of a JSON object into variables of the caller. A member that is not there
 * counts as success and leaves the variable as it was, so callers set their defaults beforehand.
 */
#include "JsonRead.hpp"

#include <optional>
#include <utility>

#include <shared_core/json/JsonReadObject.hpp>

namespace scim::spec::json_read {

// A null member counts as missing.
bool isPresent(const core::json::Object& object, const char* name) {
  auto member = object.find(name);
  return member != object.end() && !(*member).getValue().isNull();
}

// The name may be a dotted path built by the caller, as readPending does for annotations.
core::Error kindError(const std::string& name, const std::string& what) {
  return core::json::jsonReadError(2, "Member " + name + " is not " + what + ".", ERROR_LOCATION);
}

// The optional tells a missing member from an empty text, which does overwrite out.
core::Error text(const core::json::Object& object, const char* name, std::string& out) {
  std::optional<std::string> value;
  if (core::Error error = core::json::readObject(object, name, value))
    return error;
  if (value)
    out = std::move(*value);
  return core::Success();
}

core::Error flag(const core::json::Object& object, const char* name, bool& out) {
  std::optional<bool> value;
  if (core::Error error = core::json::readObject(object, name, value))
    return error;
  if (value)
    out = *value;
  return core::Success();
}

core::Error integer(const core::json::Object& object, const char* name, std::int64_t& out) {
  if (!isPresent(object, name))
    return core::Success();
  // The member is known to exist here, so the iterator can be dereferenced.
  core::json::Value value = (*object.find(name)).getValue();
  if (!value.isInt64())
    return kindError(name, "a signed 64-bit integer");
  out = value.getInt64();
  return core::Success();
}

core::Error texts(const core::json::Object& object, const char* name,
                  std::vector<std::string>& out) {
  if (!isPresent(object, name))
    return core::Success();
  // Read into a local list first, so a failed read leaves out untouched.
  std::vector<std::string> values;
  if (core::Error error = core::json::readObject(object, name, values))
    return error;
  out = std::move(values);
  return core::Success();
}

core::Error objects(const core::json::Object& object, const char* name,
                    std::vector<core::json::Object>& out) {
  if (!isPresent(object, name))
    return core::Success();
  std::vector<core::json::Object> values;
  if (core::Error error = core::json::readObject(object, name, values))
    return error;
  out = std::move(values);
  return core::Success();
}

// Reads straight into out, unlike the lists above, so out should not be relied on after an error.
core::Error object(const core::json::Object& object, const char* name, core::json::Object& out) {
  if (!isPresent(object, name))
    return core::Success();
  return core::json::readObject(object, name, out);
}

}  // namespace scim::spec::json_read
