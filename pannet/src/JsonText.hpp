// Text forms shared by the schema decoder and the values reader.
#ifndef PANNET_JSON_TEXT_HPP
#define PANNET_JSON_TEXT_HPP

#include <initializer_list>
#include <string>
#include <utility>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/HalveryHandler.hpp>

namespace pannet::detail {

// A found value as messages print it: a text as it is, a number in its shortest form, a
// list or object as compact JSON.
inline std::string plainText(const core::json::Value& value) {
  if (value.isString())
    return value.getString();
  if (value.getType() == core::json::Type::INTEGER || value.getType() == core::json::Type::REAL)
    return tools::log::formatFloat(value.getDouble());
  return value.write();
}

// The text of an error; a JSON parse error names the parser's reason and the offset.
inline std::string errorMessage(const core::Error& error) {
  if (error.getName() == core::json::jsonParseCategory().name()) {
    return core::json::jsonParseCategory().message(error.getCode()) + " (" + error.getMessage() +
           ")";
  }
  return tools::errorText(error);
}

// Reads the text members of `object` into their targets, as a decoder of a record of texts
// does: an absent or null member leaves its target as it is; a member of another kind gives
// "cannot decode <value> as the text of \"<name>\"".
inline std::string readTextMembers(
    const core::json::Object& object,
    std::initializer_list<std::pair<const char*, std::string*>> targets) {
  for (const auto& [name, target] : targets) {
    auto member = object.find(name);
    if (member == object.end() || (*member).getValue().isNull())
      continue;
    const core::json::Value value = (*member).getValue();
    if (!value.isString())
      return "cannot decode " + plainText(value) + " as the text of \"" + name + "\"";
    *target = value.getString();
  }
  return {};
}

}  // namespace pannet::detail

#endif  // PANNET_JSON_TEXT_HPP
