// Finding the YAML header (the block between two "---" lines) of a document; the YAML
// itself is not parsed.

#ifndef CORE_YAML_UTIL_HPP
#define CORE_YAML_UTIL_HPP

#include <string>

#include <shared_core/FilePath.hpp>

namespace core::yaml {

// An unreadable file has no header (its read error is logged at DEBUG).
bool hasYamlHeader(const FilePath& filePath);
bool hasYamlHeader(const std::string& text);

// The header's text, or empty; an unreadable file is logged at ERROR and gives empty text.
std::string extractYamlHeader(const FilePath& filePath);
std::string extractYamlHeader(const std::string& text);

}  // namespace core::yaml

#endif  // CORE_YAML_UTIL_HPP
