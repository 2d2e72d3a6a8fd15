// Whole-value operations on JSON: merging objects and converting between JSON containers and
// plain containers (pair lists, vectors, sets, maps).

#ifndef SHARED_CORE_JSON_JSON_UTILS_HPP
#define SHARED_CORE_JSON_JSON_UTILS_HPP

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// Where a reading of outside input could differ from another reading of it: the path of a
// member whose name another member of the same object also has, names compared as the text
// they stand for once escapes are decoded ("a\u0062" and "ab" are one name); nothing when no
// object repeats a name. Readers differ in which of the two they take, so a value judged by
// one and acted on by another must hold neither. An object's names are looked at before the
// values of its members, and the members in order. Paths are written with memberPath and
// elementPath: metadata.pod.labels, initContainers[0].image, metadata.pod.labels["job-name"].
std::optional<std::string> findRepeatedMember(const Value& value);
// The path (from `path`) of the first member, in the same order, whose name `matches`.
std::optional<std::string> findMemberName(const Value& value,
                                          const std::function<bool(std::string_view)>& matches,
                                          const std::string& path = std::string());

// `path` followed by the member `name`: ".name" (just the name when `path` is empty) for a
// name of ASCII letters, digits and "_", else "[" + the name as a JSON string + "]", so that a
// name holding dots, slashes or quotes reads back as one name.
std::string memberPath(const std::string& path, const std::string& name);
// `path` followed by "[index]".
std::string elementPath(const std::string& path, std::size_t index);

}  // namespace core::json

#endif  // SHARED_CORE_JSON_JSON_UTILS_HPP
