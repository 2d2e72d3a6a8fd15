// Whole-value operations on JSON: merging objects and converting between JSON containers and
// plain containers (pair lists, vectors, sets, maps).

#ifndef SHARED_CORE_JSON_JSON_UTILS_HPP
#define SHARED_CORE_JSON_JSON_UTILS_HPP

#include <concepts>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

namespace core::json {

// A new object: the base's members in base order, then the overlay-only members in overlay
// order. Where both sides hold an object under one name the two are merged; otherwise the
// overlay's value wins (arrays are replaced, never merged element by element).
Object merge(const Object& base, const Object& overlay);

// One String member per distinct name; a later pair replaces the value at the earlier place.
Object toJsonObject(const StringPairList& pairs);

// One String element per pair: the name, then "=" and the value when the value is not
// empty, with every "=" inside name or value written as "\=". Array::toStringPairList reads
// it back.
Array toJsonArray(const StringPairList& pairs);

// One String element per string, in order.
Array toJsonArray(const std::vector<std::string>& strings);

// A deep copy of each JSON value of a vector or set, in the container's order.
template <typename Container>
requires std::derived_from<typename Container::value_type, Value> Array
toJsonArray(const Container& values) {
  Array array;
  for (const Value& value : values)
    array.push_back(value);
  return array;
}

inline Array arrayFromStrings(const std::vector<std::string>& strings) {
  return toJsonArray(strings);
}

// The fill functions append (or insert) into the caller's container, which is never cleared.
// They stop with false at the first null or wrongly typed entry; what was taken before it
// stays.
bool fillVector(const Array& array, std::vector<std::string>& result);
bool fillVector(const Array& array, std::vector<int>& result);
bool fillSet(const Array& array, std::set<std::string>& result);
// Each member must hold an array of strings; an entry replaces what the map held for the name.
bool fillMap(const Object& object, std::map<std::string, std::vector<std::string>>& result);

}  // namespace core::json

#endif  // SHARED_CORE_JSON_JSON_UTILS_HPP
