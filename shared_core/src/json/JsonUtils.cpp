// Pointer paths, merging and conversions between JSON and plain containers.

#include <shared_core/json/JsonUtils.hpp>

#include <cstring>

#include <boost/algorithm/string/replace.hpp>
#include <boost/system/error_code.hpp>

#include <rapidjson/pointer.h>

#include <shared_core/Logger.hpp>

#include "JsonImpl.hpp"

namespace core::json {

namespace {

using Pointer = rapidjson::GenericPointer<RValue, Allocator>;

// A deep copy as a prvalue, so that assigning it moves only the copy. Assigning a member or
// element handle directly would move the content out of its document.
Value copyOf(const Value& value) {
  return Value(value);
}

std::string escapePairPart(const std::string& text) {
  return boost::algorithm::replace_all_copy(text, "=", "\\=");
}

std::string unescapePairPart(const std::string& text) {
  return boost::algorithm::replace_all_copy(text, "\\=", "=");
}

template <typename Take>
bool fillFrom(const Array& array, Type required, Take take) {
  for (Array::Iterator it = array.begin(); it != array.end(); ++it) {
    Value element = *it;
    if (element.getType() != required)
      return false;
    take(element);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pointer paths

Error Value::setValueAtPointerPath(const std::string& path, const Value& value) {
  const char* text = path.c_str();
  Pointer pointer(text, std::strlen(text), &sharedAllocator());
  if (!pointer.IsValid()) {
    Error error(boost::system::error_code(static_cast<int>(pointer.GetParseErrorCode()),
                                          jsonPointerParseCategory()),
                ERROR_LOCATION);
    error.addProperty("offset", std::to_string(pointer.GetParseErrorOffset()));
    return error;
  }

  // Copied before anything changes: the value may lie inside the very place it goes to.
  TempValue copy;
  copyValue(copy.value, *value.impl_->value);

  Allocator& allocator = sharedAllocator();
  RValue* current = impl_->value.get();
  const Pointer::Token* tokens = pointer.GetTokens();
  for (std::size_t i = 0; i < pointer.GetTokenCount(); ++i) {
    const Pointer::Token& token = tokens[i];
    if (current->IsArray() && token.length == 1 && token.name[0] == '-') {
      RValue null;
      current->PushBack(null, allocator);
      current = &(*current)[current->Size() - 1];
      continue;
    }
    if (token.index == rapidjson::kPointerInvalidIndex)
      ensureObject(*current);
    else if (!current->IsArray() && !current->IsObject())
      ensureArray(*current);

    if (current->IsArray()) {
      if (token.index >= current->Size()) {
        current->Reserve(token.index + 1, allocator);
        while (token.index >= current->Size()) {
          RValue null;
          current->PushBack(null, allocator);
        }
      }
      current = &(*current)[token.index];
    } else {
      auto found = findMember(*current, token.name, token.length);
      if (found == current->MemberEnd()) {
        RValue name(token.name, token.length, allocator);
        RValue null;
        current->AddMember(name, null, allocator);
        found = current->MemberEnd() - 1;
      }
      current = &found->value;
    }
  }
  replaceValue(*current, copy.value);
  return Success();
}

Error Value::setValueAtPointerPath(const std::string& path, const Object& value) {
  return setValueAtPointerPath(path, static_cast<const Value&>(value));
}
Error Value::setValueAtPointerPath(const std::string& path, const Array& value) {
  return setValueAtPointerPath(path, static_cast<const Value&>(value));
}

#define VX_JSON_POINTER_SCALAR(TYPE)                                             \
  Error Value::setValueAtPointerPath(const std::string& path, TYPE value) {      \
    return setValueAtPointerPath(path, static_cast<const Value&>(Value(value))); \
  }

VX_JSON_POINTER_SCALAR(bool)
VX_JSON_POINTER_SCALAR(double)
VX_JSON_POINTER_SCALAR(float)
VX_JSON_POINTER_SCALAR(int)
VX_JSON_POINTER_SCALAR(std::int64_t)
VX_JSON_POINTER_SCALAR(unsigned)
VX_JSON_POINTER_SCALAR(std::uint64_t)
VX_JSON_POINTER_SCALAR(const char*)
VX_JSON_POINTER_SCALAR(const std::string&)

#undef VX_JSON_POINTER_SCALAR

// ---------------------------------------------------------------------------------------------
// Merging

Object merge(const Object& base, const Object& overlay) {
  Object result;
  for (Object::Member member : base) {
    const std::string& name = member.getName();
    Object::Iterator found = overlay.find(name);
    if (found == overlay.end()) {
      result[name] = copyOf(member.getValue());
      continue;
    }
    Value baseValue = member.getValue();
    Value overlayValue = (*found).getValue();
    if (baseValue.isObject() && overlayValue.isObject())
      result[name] = merge(baseValue.getObject(), overlayValue.getObject());
    else
      result[name] = copyOf(overlayValue);
  }
  for (Object::Member member : overlay) {
    if (!base.hasMember(member.getName()))
      result[member.getName()] = copyOf(member.getValue());
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Pair lists and plain containers

Object toJsonObject(const StringPairList& pairs) {
  Object object;
  for (const auto& [name, value] : pairs)
    object[name] = value;
  return object;
}

Array toJsonArray(const StringPairList& pairs) {
  Array array;
  for (const auto& [name, value] : pairs) {
    std::string text = escapePairPart(name);
    if (!value.empty())
      text.append("=").append(escapePairPart(value));
    array.push_back(text);
  }
  return array;
}

Array toJsonArray(const std::vector<std::string>& strings) {
  Array array;
  for (const std::string& text : strings)
    array.push_back(text);
  return array;
}

StringPairList Object::toStringPairList() const {
  StringPairList pairs;
  for (Object::Member member : *this) {
    Value value = member.getValue();
    if (value.isString()) {
      pairs.emplace_back(member.getName(), value.getString());
    } else {
      log::logDebugMessage("Skipping member " + member.getName() +
                               " when converting object to a list of string pairs because its "
                               "value does not have a string type.",
                           ERROR_LOCATION);
    }
  }
  return pairs;
}

StringPairList Array::toStringPairList() const {
  StringPairList pairs;
  for (Array::Iterator it = begin(); it != end(); ++it) {
    Value element = *it;
    if (!element.isString()) {
      log::logDebugMessage("Skipping value " + element.write() +
                               " when converting array to a list of string pairs because its "
                               "value does not have a string type.",
                           ERROR_LOCATION);
      continue;
    }
    std::string text = element.getString();
    // The separator is the first "=" that does not follow a backslash (and is not the first
    // character: a name is never empty when it has a value).
    std::size_t separator = std::string::npos;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '=' && text[i - 1] != '\\') {
        separator = i;
        break;
      }
    }
    if (separator == std::string::npos)
      pairs.emplace_back(unescapePairPart(text), std::string());
    else
      pairs.emplace_back(unescapePairPart(text.substr(0, separator)),
                         unescapePairPart(text.substr(separator + 1)));
  }
  return pairs;
}

bool fillVector(const Array& array, std::vector<std::string>& result) {
  return fillFrom(array, Type::STRING, [&](const Value& v) { result.push_back(v.getString()); });
}

bool fillVector(const Array& array, std::vector<int>& result) {
  return fillFrom(array, Type::INTEGER, [&](const Value& v) { result.push_back(v.getInt()); });
}

bool fillSet(const Array& array, std::set<std::string>& result) {
  return fillFrom(array, Type::STRING, [&](const Value& v) { result.insert(v.getString()); });
}

bool fillMap(const Object& object, std::map<std::string, std::vector<std::string>>& result) {
  for (Object::Member member : object) {
    Value value = member.getValue();
    if (!value.isArray())
      return false;
    std::vector<std::string> strings;
    if (!fillVector(value.getArray(), strings))
      return false;
    result[member.getName()] = std::move(strings);
  }
  return true;
}

}  // namespace core::json
