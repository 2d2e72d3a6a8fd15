// Pointer paths, merging and conversions between JSON and plain containers.

#include <shared_core/json/JsonUtils.hpp>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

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

namespace {
// 16 Mi elements (256 MiB of values) is far beyond any document the system builds.
constexpr rapidjson::SizeType kMaxPointerArrayIndex = 1u << 24;
}  // namespace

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

  // An index far past an array's end would pad it with nulls until memory runs out, and
  // RapidJSON writes through a null pointer when an allocation fails: refuse such a path
  // before anything changes.
  const Pointer::Token* tokens = pointer.GetTokens();
  for (std::size_t i = 0; i < pointer.GetTokenCount(); ++i) {
    if (tokens[i].index != rapidjson::kPointerInvalidIndex &&
        tokens[i].index >= kMaxPointerArrayIndex) {
      Error error = systemError(EINVAL, "Array index too large in pointer path", ERROR_LOCATION);
      error.addProperty("index", std::to_string(tokens[i].index));
      return error;
    }
  }

  Allocator& allocator = sharedAllocator();
  RValue* current = impl_->value.get();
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

namespace {

bool isPlainName(const std::string& name) {
  if (name.empty())
    return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_')
      return false;
  }
  return true;
}

std::string_view nameOf(const RValue& name) {
  return std::string_view(name.GetString(), name.GetStringLength());
}

}  // namespace

std::string memberPath(const std::string& path, const std::string& name) {
  if (!isPlainName(name))
    return path + "[" + Value(name).write() + "]";
  return path.empty() ? name : path + "." + name;
}

std::string elementPath(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

namespace {

// Walks the objects of `value` (an object's names before the values of its members, members in
// order), without recursion, as deep as the value nests: `find(object)` gives the name of a
// member of the object that ends the walk, or nullptr. The path of that member from `path`.
template <typename Find>
std::optional<std::string> findInObjects(const Value& value, const std::string& path, Find find) {
  // Every container met, with the step from its parent: a path is spelled out only for the
  // member found.
  struct Step {
    const RValue* container;
    std::size_t parent;  // index in `steps`; the value itself is its own parent
    const RValue* name;  // the member's name, or nullptr for an element
    std::size_t index;   // the element's index
  };
  std::vector<Step> steps{{&ValueAccess::of(value), 0, nullptr, 0}};
  std::vector<std::size_t> pending{0};
  const auto pathOf = [&](std::size_t at, const RValue& last) {
    std::vector<std::size_t> chain;
    for (std::size_t step = at; step != 0; step = steps[step].parent)
      chain.push_back(step);
    std::string found = path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Step& step = steps[*it];
      found = step.name != nullptr ? memberPath(found, std::string(nameOf(*step.name)))
                                   : elementPath(found, step.index);
    }
    return memberPath(found, std::string(nameOf(last)));
  };
  while (!pending.empty()) {
    const std::size_t at = pending.back();
    pending.pop_back();
    const RValue& container = *steps[at].container;
    const std::size_t first = steps.size();
    if (container.IsObject()) {
      if (const RValue* name = find(container))
        return pathOf(at, *name);
      for (const auto& member : container.GetObject()) {
        if (member.value.IsObject() || member.value.IsArray())
          steps.push_back(Step{&member.value, at, &member.name, 0});
      }
    } else if (container.IsArray()) {
      for (rapidjson::SizeType i = 0; i < container.Size(); ++i) {
        if (container[i].IsObject() || container[i].IsArray())
          steps.push_back(Step{&container[i], at, nullptr, i});
      }
    }
    // Children in order: the first one is taken next.
    for (std::size_t child = steps.size(); child > first; --child)
      pending.push_back(child - 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> findRepeatedMember(const Value& value) {
  std::unordered_set<std::string_view> names;
  return findInObjects(value, std::string(), [&names](const RValue& object) -> const RValue* {
    names.clear();
    names.reserve(object.MemberCount());
    for (const auto& member : object.GetObject()) {
      if (!names.insert(nameOf(member.name)).second)
        return &member.name;
    }
    return nullptr;
  });
}

std::optional<std::string> findMemberName(const Value& value,
                                          const std::function<bool(std::string_view)>& matches,
                                          const std::string& path) {
  return findInObjects(value, path, [&matches](const RValue& object) -> const RValue* {
    for (const auto& member : object.GetObject()) {
      if (matches(nameOf(member.name)))
        return &member.name;
    }
    return nullptr;
  });
}

}  // namespace core::json
