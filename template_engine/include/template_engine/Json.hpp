// JSON texts to template values and back.

#ifndef TEMPLATE_ENGINE_JSON_HPP
#define TEMPLATE_ENGINE_JSON_HPP

#include <optional>
#include <string>
#include <string_view>

#include <template_engine/Value.hpp>

namespace template_engine {

// The deepest nesting of arrays and objects that readJson accepts.
constexpr int kMaxJsonNesting = 1000;

// Reads one JSON text: an object becomes a mapping, an array a list, every number a double, a
// string a text (NUL characters and all), true and false booleans, null no value. Returns the
// reader's error text, with the offset, when the text is not JSON.
std::optional<std::string> readJson(std::string_view text, Value* pValue);

// Compact JSON of a value, mapping keys in ascending byte order; a program result is written
// as an object of its four members. Returns an error text for a number that is not finite.
std::optional<std::string> writeJson(const Value& value, std::string* pOut);

}  // namespace template_engine

#endif  // TEMPLATE_ENGINE_JSON_HPP
