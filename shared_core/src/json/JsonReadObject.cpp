// Typed reads of object members.

#include <shared_core/json/JsonReadObject.hpp>

#include <limits>

namespace core::json {

namespace {

constexpr const char* kJsonReadError = "JsonReadError";
constexpr int kMemberMissing = 1;
constexpr int kTypeMismatch = 2;

// What each output kind accepts, how it is stored, and the type name messages show. The
// names are fixed texts: callers and operators match on them, so they must not depend on
// the compiler's type information or on our namespaces.
template <typename T>
struct Kind;

template <>
struct Kind<int> {
  static constexpr const char* name = "i";
  // An integer beyond 32 bits is refused rather than cut to its low bits: a limit of
  // 4294967297 must not become 1.
  static bool accepts(const Value& v) { return v.getType() == Type::INTEGER && v.isInt(); }
  static int get(const Value& v) { return v.getInt(); }
};

template <>
struct Kind<std::uint64_t> {
  static constexpr const char* name = "m";
  static bool accepts(const Value& v) { return v.getType() == Type::INTEGER; }
  static std::uint64_t get(const Value& v) { return v.getUInt64(); }
};

template <>
struct Kind<bool> {
  static constexpr const char* name = "b";
  static bool accepts(const Value& v) { return v.getType() == Type::BOOLEAN; }
  static bool get(const Value& v) { return v.getBool(); }
};

template <>
struct Kind<double> {
  static constexpr const char* name = "d";
  static bool accepts(const Value& v) {
    Type type = v.getType();
    return type == Type::INTEGER || type == Type::REAL;
  }
  static double get(const Value& v) { return v.getDouble(); }
};

template <>
struct Kind<std::string> {
  static constexpr const char* name = "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
  static bool accepts(const Value& v) { return v.getType() == Type::STRING; }
  static std::string get(const Value& v) { return v.getString(); }
};

template <>
struct Kind<Array> {
  static constexpr const char* name = "N7vexmoor4core4json5ArrayE";
  static bool accepts(const Value& v) { return v.getType() == Type::ARRAY; }
  // A deep copy in a new document, so the caller's array and the source never share.
  static Array get(const Value& v) { return Array(v); }
};

template <>
struct Kind<Object> {
  static constexpr const char* name = "N7vexmoor4core4json6ObjectE";
  static bool accepts(const Value& v) { return v.getType() == Type::OBJECT; }
  static Object get(const Value& v) { return Object(v); }
};

Error missingError(const std::string& name, const ErrorLocation& location) {
  return jsonReadError(
      kMemberMissing, "Member " + name + " does not exist in the specified JSON object.", location);
}

template <typename T>
Error typeError(const std::string& name, const Value& member, const ErrorLocation& location) {
  return jsonReadError(kTypeMismatch,
                       "Member " + name + " has type " + typeAsString(member.getType()) +
                           " which is not compatible with requested type " + Kind<T>::name + ".",
                       location);
}

// The member, or nothing when it is absent or null. Members are shallow handles, so this
// never moves content out of the caller's document.
std::optional<Object::Member> findPresent(const Object& object, const std::string& name) {
  Object::Iterator found = object.find(name);
  if (found == object.end())
    return std::nullopt;
  Object::Member member = *found;
  if (member.getValue().isNull())
    return std::nullopt;
  return member;
}

template <typename T>
Error readRequired(const Object& object, const std::string& name, T& value,
                   const ErrorLocation& location) {
  std::optional<Object::Member> member = findPresent(object, name);
  if (!member)
    return missingError(name, location);
  // One handle on the member's value serves the check and the read.
  const Value found = member->getValue();
  if (!Kind<T>::accepts(found))
    return typeError<T>(name, found, location);
  value = Kind<T>::get(found);
  return Success();
}

template <typename T>
Error readOptional(const Object& object, const std::string& name, std::optional<T>& value,
                   const ErrorLocation& location) {
  std::optional<Object::Member> member = findPresent(object, name);
  if (!member)
    return Success();
  // One handle on the member's value serves the check and the read.
  const Value found = member->getValue();
  if (!Kind<T>::accepts(found))
    return typeError<T>(name, found, location);
  value = Kind<T>::get(found);
  return Success();
}

template <typename T>
Error readWithDefault(const Object& object, const std::string& name, const T& defaultValue,
                      T& value, const ErrorLocation& location) {
  std::optional<T> read;
  Error error = readOptional(object, name, read, location);
  if (error)
    return error;
  if (read)
    value = std::move(*read);
  else
    value = defaultValue;
  return Success();
}

template <typename T>
Error readList(const Object& object, const std::string& name, std::vector<T>& values,
               const ErrorLocation& location) {
  std::optional<Object::Member> member = findPresent(object, name);
  if (!member)
    return missingError(name, location);
  if (member->getValue().getType() != Type::ARRAY)
    return jsonReadError(kTypeMismatch, "Member " + name + " is not an array.", location);
  Array elements = member->getValue().getArray();
  std::size_t index = 0;
  for (Array::Iterator it = elements.begin(); it != elements.end(); ++it, ++index) {
    Value element = *it;
    // Null is not taken for a missing element here: it is a wrong element like any other.
    if (element.isNull() || !Kind<T>::accepts(element)) {
      return jsonReadError(kTypeMismatch,
                           "Element " + std::to_string(index) + " of member " + name +
                               " is of type " + typeAsString(element.getType()) +
                               " which is not compatible with the requested type " + Kind<T>::name +
                               ".",
                           location);
    }
    values.push_back(Kind<T>::get(element));
  }
  return Success();
}

}  // namespace

Error jsonReadError(int code, const std::string& message, const ErrorLocation& location) {
  if (code == 0)
    return Success();
  return Error(kJsonReadError, code, message, location);
}

bool isJsonReadError(const Error& error) {
  return error.getName() == kJsonReadError;
}

bool isMemberMissingError(const Error& error) {
  return isJsonReadError(error) && error.getCode() == kMemberMissing;
}

#define VX_JSON_READ_FORMS(TYPE)                                                                \
  Error readObject(const Object& object, const std::string& name, TYPE& value) {                \
    return readRequired(object, name, value, ERROR_LOCATION);                                   \
  }                                                                                             \
  Error readObject(const Object& object, const std::string& name, std::optional<TYPE>& value) { \
    return readOptional(object, name, value, ERROR_LOCATION);                                   \
  }                                                                                             \
  Error readObject(const Object& object, const std::string& name, std::vector<TYPE>& values) {  \
    return readList(object, name, values, ERROR_LOCATION);                                      \
  }

VX_JSON_READ_FORMS(int)
VX_JSON_READ_FORMS(std::uint64_t)
VX_JSON_READ_FORMS(bool)
VX_JSON_READ_FORMS(double)
VX_JSON_READ_FORMS(std::string)
VX_JSON_READ_FORMS(Array)
VX_JSON_READ_FORMS(Object)

#undef VX_JSON_READ_FORMS

Error readObject(const Object& object, const std::string& name, int defaultValue, int& value) {
  return readWithDefault(object, name, defaultValue, value, ERROR_LOCATION);
}

Error readObject(const Object& object, const std::string& name, std::uint64_t defaultValue,
                 std::uint64_t& value) {
  return readWithDefault(object, name, defaultValue, value, ERROR_LOCATION);
}

Error readObject(const Object& object, const std::string& name, bool defaultValue, bool& value) {
  return readWithDefault(object, name, defaultValue, value, ERROR_LOCATION);
}

Error readObject(const Object& object, const std::string& name, double defaultValue,
                 double& value) {
  return readWithDefault(object, name, defaultValue, value, ERROR_LOCATION);
}

Error readObject(const Object& object, const std::string& name, const std::string& defaultValue,
                 std::string& value) {
  return readWithDefault(object, name, defaultValue, value, ERROR_LOCATION);
}

Error readObject(const Object& object, const std::string& name, const Array& defaultValue,
                 Array& value) {
  return readWithDefault(object, name, defaultValue, value, ERROR_LOCATION);
}

Error readObject(const Object& object, const std::string& name, const Object& defaultValue,
                 Object& value) {
  return readWithDefault(object, name, defaultValue, value, ERROR_LOCATION);
}

}  // namespace core::json
