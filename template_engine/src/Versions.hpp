// Semantic versions of the templates: the version a template file declares on its first line,
// how it is read, and how it compares with the version the plugin expects.

#ifndef TEMPLATE_ENGINE_VERSIONS_HPP
#define TEMPLATE_ENGINE_VERSIONS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_engine {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-"; the build part after "+" is read and dropped,
  // since it never takes part in a comparison.
  std::vector<std::string> preRelease;
};

// Exactly major.minor.patch, numbers without leading zeros, an optional pre-release and build
// part, no leading "v". Returns why the text is not such a version.
std::optional<std::string> parseStrictVersion(std::string_view text, SemanticVersion* pVersion);

// As a template file may declare it: an optional leading "v", and minor and patch numbers that
// may be left out (they count as 0). False when the text is no version.
bool parseLenientVersion(std::string_view text, SemanticVersion* pVersion);

// Orders by major, minor and patch, then pre-release (a version with one is the lower).
int compareVersions(const SemanticVersion& a, const SemanticVersion& b);

// The version a first line declares: the line without every "#", white space, "Version:",
// white space, trimmed; none when the line holds no such declaration.
std::optional<std::string> declaredVersionText(std::string_view firstLine);

// "is incompatible with expected" when the declared version is of another major version or a
// pre-release.
std::optional<std::string> checkMajorVersion(const SemanticVersion& declared,
                                             const SemanticVersion& expected);

// The phrase of the first difference that deserves a warning: a declared version above the
// expected one, one of an older minor version, or one of an older patch level.
std::optional<std::string> versionCompare(const SemanticVersion& declared,
                                          const SemanticVersion& expected);

}  // namespace template_engine

#endif  // TEMPLATE_ENGINE_VERSIONS_HPP
