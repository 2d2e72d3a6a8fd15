// Calls of the engine's C functions from C++ tests: texts passed as counted texts, results
// copied and released with free.

#ifndef TEMPLATE_ENGINE_TESTS_TEMPLATING_SUPPORT_HPP
#define TEMPLATE_ENGINE_TESTS_TEMPLATING_SUPPORT_HPP

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <template_engine/TemplateEngine.h>

namespace template_engine::testing {

// Wraps the engine's C functions so that tests pass string views and get optional strings back.
// `counted` only borrows the characters, so they must stay alive until the call returns. `take`
// copies a returned text and frees it, so each pointer may be taken just once. The wrappers take
// each field of a result struct, which leaves nothing for the test to release.
inline TemplateText counted(std::string_view text) {
  return TemplateText{text.data(), static_cast<std::int64_t>(text.size())};
}

// The result's text, released.
inline std::optional<std::string> take(char* result) {
  // Null means that there is no text, while an empty text stays a present, empty string; the tests
  // tell the two apart.
  if (result == nullptr)
    return std::nullopt;
  std::string text(result);
  std::free(result);
  return text;
}

struct Rendered {
  std::optional<std::string> rendered;
  std::optional<std::string> error;
  std::optional<std::string> warning;
};

// The wrappers fill these structs by position and the fields share one type, so a swapped order
// would still compile. Here `warnings` comes before `error`, in Rendered the error comes first.
struct Checked {
  std::optional<std::string> rendered;
  std::optional<std::string> warnings;
  std::optional<std::string> error;
};

struct VersionChecked {
  std::optional<std::string> warning;
  std::optional<std::string> error;
};

inline std::optional<std::string> initialize(std::string_view directory) {
  return take(InitializeTemplating(counted(directory)));
}

inline std::optional<std::string> reload() {
  return take(ReloadTemplating());
}

inline Rendered render(std::string_view name, std::string_view json = "{}",
                       std::string_view secret = "") {
  const TemplateRenderResult result = RenderTemplate(counted(name), counted(json), counted(secret));
  return {take(result.rendered), take(result.error), take(result.warning)};
}

inline VersionChecked checkVersion(std::string_view name, std::string_view expected) {
  const TemplateVersionResult result = ValidateTemplateVersion(counted(name), counted(expected));
  return {take(result.warning), take(result.error)};
}

inline Checked validate(std::string_view name, std::string_view json, std::string_view expected) {
  const TemplateValidateResult result =
      ValidateTemplate(counted(name), counted(json), counted(expected));
  return {take(result.rendered), take(result.warnings), take(result.error)};
}

// Writes the named files into `directory`, replacing what they held.
inline void writeFiles(const std::string& directory,
                       const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) {
    // Binary mode keeps line ends such as "\r\n" as given. The stream closes at the end of each
    // round, so the text is written out before the engine reads it.
    std::ofstream out(directory + "/" + name, std::ios::binary | std::ios::trunc);
    out << text;
  }
}

inline std::ostream& operator<<(std::ostream& out, const std::optional<std::string>& text) {
  return text ? out << '"' << *text << '"' : out << "NULL";
}

}  // namespace template_engine::testing

#endif  // TEMPLATE_ENGINE_TESTS_TEMPLATING_SUPPORT_HPP
