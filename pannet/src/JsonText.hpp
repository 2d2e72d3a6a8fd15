// Text forms shared by the schema decoder and the values reader.
#ifndef PANNET_JSON_TEXT_HPP
#define PANNET_JSON_TEXT_HPP

#include <string>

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

}  // namespace pannet::detail

#endif  // PANNET_JSON_TEXT_HPP
