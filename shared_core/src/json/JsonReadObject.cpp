// Typed reads of object members.

#include <shared_core/json/JsonReadObject.hpp>

#include <cstring>
#include <limits>

#include <boost/current_function.hpp>

#include "JsonImpl.hpp"

namespace core::json {

namespace {

constexpr const char* kJsonReadError = "JsonReadError";
constexpr int kMemberMissing = 1;
constexpr int kTypeMismatch = 2;

// Where a read was called from. The location of an error is built only when there is one:
// a read that succeeds costs no copy of the function's and file's names.
struct Caller {
  const char* function;
  const char* file;
  std::int64_t line;
  ErrorLocation location() const { return ErrorLocation(function, file, line); }
};

#define VX_JSON_READ_CALLER                    \
  Caller {                                     \
    BOOST_CURRENT_FUNCTION, __FILE__, __LINE__ \
  }

// What each output kind accepts, how it is stored, and the type name messages show. The
// names are fixed texts: callers and operators match on them, so they must not depend on
// the compiler's type information or on our namespaces. The value is read where it lies in
// the object's document; `object` is the handle it was found through.
template <typename T>
struct Kind;

template <>
struct Kind<int> {
  static constexpr const char* name = "i";
  // An integer beyond 32 bits is refused rather than cut to its low bits: a limit of
  // 4294967297 must not become 1.
  static bool accepts(const RValue& v) { return isInteger(v) && v.IsInt(); }
  static int get(const Value&, RValue& v) { return v.GetInt(); }
};

template <>
struct Kind<std::uint64_t> {
  static constexpr const char* name = "m";
  static bool accepts(const RValue& v) { return isInteger(v); }
  static std::uint64_t get(const Value&, RValue& v) { return integerBits(v); }
};

template <>
struct Kind<bool> {
  static constexpr const char* name = "b";
  static bool accepts(const RValue& v) { return v.IsBool(); }
  static bool get(const Value&, RValue& v) { return v.IsTrue(); }
};

template <>
struct Kind<double> {
  static constexpr const char* name = "d";
  static bool accepts(const RValue& v) { return v.IsNumber(); }
  static double get(const Value&, RValue& v) { return v.GetDouble(); }
};

template <>
struct Kind<std::string> {
  static constexpr const char* name = "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
  static bool accepts(const RValue& v) { return v.IsString(); }
  static std::string get(const Value&, RValue& v) {
    return std::string(v.GetString(), v.GetStringLength());
  }
};

// Read as the text is read; the type name is the text's, so messages do not depend on which
// of the two a caller reads into.
template <>
struct Kind<std::string_view> {
  static constexpr const char* name = Kind<std::string>::name;
  static bool accepts(const RValue& v) { return v.IsString(); }
  static std::string_view get(const Value&, RValue& v) {
    return std::string_view(v.GetString(), v.GetStringLength());
  }
};

// A handle on `v` inside the document of `object`.
Value handleOn(const Value& object, RValue& v) {
  return Value(makeChildImpl(ValueAccess::document(object), v));
}

template <>
struct Kind<Array> {
  static constexpr const char* name = "N7vexmoor4core4json5ArrayE";
  static bool accepts(const RValue& v) { return v.IsArray(); }
  // A deep copy in a new document, so the caller's array and the source never share.
  static Array get(const Value& object, RValue& v) { return Array(handleOn(object, v)); }
};

template <>
struct Kind<Object> {
  static constexpr const char* name = "N7vexmoor4core4json6ObjectE";
  static bool accepts(const RValue& v) { return v.IsObject(); }
  static Object get(const Value& object, RValue& v) { return Object(handleOn(object, v)); }
};

Error missingError(const std::string& name, const Caller& caller) {
  return jsonReadError(kMemberMissing,
                       "Member " + name + " does not exist in the specified JSON object.",
                       caller.location());
}

template <typename T>
Error typeError(const std::string& name, const RValue& member, const Caller& caller) {
  return jsonReadError(kTypeMismatch,
                       "Member " + name + " has type " + typeAsString(typeOf(member)) +
                           " which is not compatible with requested type " + Kind<T>::name + ".",
                       caller.location());
}

// The member where it lies, or nothing when it is absent or null. Nothing is taken out of
// the caller's document.
RValue* findPresent(const Object& object, const std::string& name) {
  return const_cast<RValue*>(presentMember(object, name.c_str()));
}

// Reads a present member into `value` (a T or an optional of one), which a refused kind
// leaves untouched.
template <typename T, typename Output>
Error readPresent(const Object& object, const std::string& name, RValue& member, Output& value,
                  const Caller& caller) {
  if (!Kind<T>::accepts(member))
    return typeError<T>(name, member, caller);
  value = Kind<T>::get(object, member);
  return Success();
}

template <typename T>
Error readRequired(const Object& object, const std::string& name, T& value, const Caller& caller) {
  RValue* member = findPresent(object, name);
  if (!member)
    return missingError(name, caller);
  return readPresent<T>(object, name, *member, value, caller);
}

template <typename T>
Error readOptional(const Object& object, const std::string& name, std::optional<T>& value,
                   const Caller& caller) {
  RValue* member = findPresent(object, name);
  if (!member)
    return Success();
  return readPresent<T>(object, name, *member, value, caller);
}

template <typename T>
Error readWithDefault(const Object& object, const std::string& name, const T& defaultValue,
                      T& value, const Caller& caller) {
  RValue* member = findPresent(object, name);
  if (!member) {
    value = defaultValue;
    return Success();
  }
  return readPresent<T>(object, name, *member, value, caller);
}

template <typename T>
Error readList(const Object& object, const std::string& name, std::vector<T>& values,
               const Caller& caller) {
  RValue* member = findPresent(object, name);
  if (!member)
    return missingError(name, caller);
  if (!member->IsArray())
    return jsonReadError(kTypeMismatch, "Member " + name + " is not an array.", caller.location());
  std::size_t index = 0;
  for (RValue& element : member->GetArray()) {
    // Null is not taken for a missing element here: it is a wrong element like any other.
    if (element.IsNull() || !Kind<T>::accepts(element)) {
      return jsonReadError(kTypeMismatch,
                           "Element " + std::to_string(index) + " of member " + name +
                               " is of type " + typeAsString(typeOf(element)) +
                               " which is not compatible with the requested type " + Kind<T>::name +
                               ".",
                           caller.location());
    }
    values.push_back(Kind<T>::get(object, element));
    ++index;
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
    return readRequired(object, name, value, VX_JSON_READ_CALLER);                              \
  }                                                                                             \
  Error readObject(const Object& object, const std::string& name, std::optional<TYPE>& value) { \
    return readOptional(object, name, value, VX_JSON_READ_CALLER);                              \
  }                                                                                             \
  Error readObject(const Object& object, const std::string& name, std::vector<TYPE>& values) {  \
    return readList(object, name, values, VX_JSON_READ_CALLER);                                 \
  }

VX_JSON_READ_FORMS(int)
VX_JSON_READ_FORMS(std::uint64_t)
VX_JSON_READ_FORMS(bool)
VX_JSON_READ_FORMS(double)
VX_JSON_READ_FORMS(std::string)
VX_JSON_READ_FORMS(std::string_view)
VX_JSON_READ_FORMS(Array)
VX_JSON_READ_FORMS(Object)

#undef VX_JSON_READ_FORMS

Error readObject(const Object& object, const std::string& name, int defaultValue, int& value) {
  return readWithDefault(object, name, defaultValue, value, VX_JSON_READ_CALLER);
}

Error readObject(const Object& object, const std::string& name, std::uint64_t defaultValue,
                 std::uint64_t& value) {
  return readWithDefault(object, name, defaultValue, value, VX_JSON_READ_CALLER);
}

Error readObject(const Object& object, const std::string& name, bool defaultValue, bool& value) {
  return readWithDefault(object, name, defaultValue, value, VX_JSON_READ_CALLER);
}

Error readObject(const Object& object, const std::string& name, double defaultValue,
                 double& value) {
  return readWithDefault(object, name, defaultValue, value, VX_JSON_READ_CALLER);
}

Error readObject(const Object& object, const std::string& name, const std::string& defaultValue,
                 std::string& value) {
  return readWithDefault(object, name, defaultValue, value, VX_JSON_READ_CALLER);
}

Error readObject(const Object& object, const std::string& name, std::string_view defaultValue,
                 std::string_view& value) {
  return readWithDefault(object, name, defaultValue, value, VX_JSON_READ_CALLER);
}

Error readObject(const Object& object, const std::string& name, const Array& defaultValue,
                 Array& value) {
  return readWithDefault(object, name, defaultValue, value, VX_JSON_READ_CALLER);
}

Error readObject(const Object& object, const std::string& name, const Object& defaultValue,
                 Object& value) {
  return readWithDefault(object, name, defaultValue, value, VX_JSON_READ_CALLER);
}

#undef VX_JSON_READ_CALLER

}  // namespace core::json
