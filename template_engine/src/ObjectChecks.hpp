// Checks of the Job and Service objects that the templates render: every path the plugin
// relies on, with the kind of value it must have and, for some, the values allowed. Each
// finding is one line ended by "\n"; an empty text means the object passed. A list entry that
// must be a mapping and is not, or a checked list whose first entry is null, stops the checks
// with a TemplatingError.

#ifndef TEMPLATE_ENGINE_OBJECT_CHECKS_HPP
#define TEMPLATE_ENGINE_OBJECT_CHECKS_HPP

#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace template_engine {

// The kinds of YAML values as the checks name them. `Any` is the element kind of a list read
// from YAML, whose entries may be of any kind.
enum class YamlKind { Null, Boolean, Integer, Decimal, String, List, Map, Any };

struct ExpectedKind {
  YamlKind kind;
  // The kind of the entries, for a list.
  YamlKind element = YamlKind::Any;
};

// A value the checks allow: a text, an integer or a boolean, written as it prints.
struct AllowedValue {
  YamlKind kind;
  std::string text;
};

// The rendered text as the mapping the checks look into: a document of no value counts as an
// empty mapping. Throws TemplatingError with the YAML reader's error, or when the document is
// not a mapping.
YAML::Node readYamlObject(const std::string& text);

std::string ValidateJobObject(const YAML::Node& job);
std::string ValidateServiceObject(const YAML::Node& service);

// Looks up the last component of `path` ("\." in it stands for a "." of the key) in `map`,
// appends a finding when it is missing, of another kind or not allowed, and returns the value
// when it may be looked into further.
std::optional<YAML::Node> ValidateYamlObject(std::string* pFindings, const YAML::Node& map,
                                             const std::string& path, const ExpectedKind& expected,
                                             const std::string& reason,
                                             const std::vector<AllowedValue>& allowed = {});

// The value under the text key `key` of a mapping, without adding anything to it; an undefined
// node when `map` is no mapping or has no such key.
YAML::Node yamlMember(const YAML::Node& map, const std::string& key);

// The kind of a value: scalars are resolved as a YAML reader resolves plain scalars (booleans
// in all their YAML spellings, decimal, hexadecimal and octal integers, decimal numbers and
// the infinities and NaN); quoted scalars and explicit text tags are texts.
ExpectedKind kindOf(const YAML::Node& value);

// Whether `value` has the expected kind; a list matches by its first entry only.
bool typesEqual(const ExpectedKind& expected, const YAML::Node& value, ExpectedKind* pKind);

// Whether the scalar `value` equals `allowed` (same kind, same value); else `pPrinted` gets
// the printed form of `allowed`.
bool valueEqual(const YAML::Node& value, const AllowedValue& allowed, std::string* pPrinted);

// Whether `value` is one of `allowed`; else `pList` lists them ("one of a, b" for several).
bool valuesAllowed(const YAML::Node& value, const std::vector<AllowedValue>& allowed,
                   std::string* pList);

std::string nameForType(const ExpectedKind& kind);

}  // namespace template_engine

#endif  // TEMPLATE_ENGINE_OBJECT_CHECKS_HPP
