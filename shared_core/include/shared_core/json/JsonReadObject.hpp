// Typed reads of object members into caller-owned variables.
//
// Every read returns success or a "JsonReadError": code 1 when the member is absent or null,
// code 2 when it (or one of its elements) has a kind the output cannot take. The outputs are
// int (a JSON integer that fits 32 bits), std::uint64_t (any JSON integer, a negative one as
// its two's-complement bits), bool, double (integer or real), std::string, std::string_view
// (the text where it lies in the object's document: valid while that document lives and the
// member is not changed), Array and Object (independent deep copies). An output is never
// touched when its read fails. Nothing is logged: callers decide what a failed read means.

#ifndef SHARED_CORE_JSON_JSON_READ_OBJECT_HPP
#define SHARED_CORE_JSON_JSON_READ_OBJECT_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace core::json {

// The read error, or success for code 0.
Error jsonReadError(int code, const std::string& message, const ErrorLocation& location);
bool isJsonReadError(const Error& error);
// A read error with code 1 (absent or null member).
bool isMemberMissingError(const Error& error);

// Required form: absent or null is code 1, another kind code 2.
Error readObject(const Object& object, const std::string& name, int& value);
Error readObject(const Object& object, const std::string& name, std::uint64_t& value);
Error readObject(const Object& object, const std::string& name, bool& value);
Error readObject(const Object& object, const std::string& name, double& value);
Error readObject(const Object& object, const std::string& name, std::string& value);
Error readObject(const Object& object, const std::string& name, std::string_view& value);
Error readObject(const Object& object, const std::string& name, Array& value);
Error readObject(const Object& object, const std::string& name, Object& value);

// Optional form: absent or null is success and leaves the optional exactly as it was.
Error readObject(const Object& object, const std::string& name, std::optional<int>& value);
Error readObject(const Object& object, const std::string& name,
                 std::optional<std::uint64_t>& value);
Error readObject(const Object& object, const std::string& name, std::optional<bool>& value);
Error readObject(const Object& object, const std::string& name, std::optional<double>& value);
Error readObject(const Object& object, const std::string& name, std::optional<std::string>& value);
Error readObject(const Object& object, const std::string& name,
                 std::optional<std::string_view>& value);
Error readObject(const Object& object, const std::string& name, std::optional<Array>& value);
Error readObject(const Object& object, const std::string& name, std::optional<Object>& value);

// List form: the member must be an array; its elements are appended to what the list holds.
// A null or mistyped element stops the read with code 2; elements before it stay appended.
Error readObject(const Object& object, const std::string& name, std::vector<int>& values);
Error readObject(const Object& object, const std::string& name, std::vector<std::uint64_t>& values);
Error readObject(const Object& object, const std::string& name, std::vector<bool>& values);
Error readObject(const Object& object, const std::string& name, std::vector<double>& values);
Error readObject(const Object& object, const std::string& name, std::vector<std::string>& values);
Error readObject(const Object& object, const std::string& name,
                 std::vector<std::string_view>& values);
Error readObject(const Object& object, const std::string& name, std::vector<Array>& values);
Error readObject(const Object& object, const std::string& name, std::vector<Object>& values);

// Default form: absent or null stores the default.
Error readObject(const Object& object, const std::string& name, int defaultValue, int& value);
Error readObject(const Object& object, const std::string& name, std::uint64_t defaultValue,
                 std::uint64_t& value);
Error readObject(const Object& object, const std::string& name, bool defaultValue, bool& value);
Error readObject(const Object& object, const std::string& name, double defaultValue, double& value);
Error readObject(const Object& object, const std::string& name, const std::string& defaultValue,
                 std::string& value);
Error readObject(const Object& object, const std::string& name, std::string_view defaultValue,
                 std::string_view& value);
Error readObject(const Object& object, const std::string& name, const Array& defaultValue,
                 Array& value);
Error readObject(const Object& object, const std::string& name, const Object& defaultValue,
                 Object& value);

// Several-members form: (name, output) pairs read in order with the required form; the first
// error is returned and the later outputs stay untouched.
template <typename T, typename U, typename... Rest>
Error readObject(const Object& object, const std::string& name, T& value,
                 const std::string& nextName, U& nextValue, Rest&&... rest) {
  Error error = readObject(object, name, value);
  if (error)
    return error;
  return readObject(object, nextName, nextValue, std::forward<Rest>(rest)...);
}

// Other names callers use for the forms above.
template <typename D, typename T>
Error readObjectOrDefault(const Object& object, const std::string& name, const D& defaultValue,
                          T& value) {
  return readObject(object, name, T(defaultValue), value);
}

template <typename... Args>
Error readObjectMembers(const Object& object, Args&&... args) {
  return readObject(object, std::forward<Args>(args)...);
}

inline Error readOptionalInt(const Object& object, const std::string& name,
                             std::optional<int>& value) {
  return readObject(object, name, value);
}

template <typename T>
Error readOptionalValue(const Object& object, const std::string& name, std::optional<T>& value) {
  return readObject(object, name, value);
}

}  // namespace core::json

#endif  // SHARED_CORE_JSON_JSON_READ_OBJECT_HPP
