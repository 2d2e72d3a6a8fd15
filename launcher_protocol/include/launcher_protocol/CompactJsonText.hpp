// Reading JSON text in place, without a document, where it is in the form the tree's JSON
// writer gives: compact (no white space, comments or trailing commas), strings with only the
// writer's escapes and valid UTF-8, numbers as the writer prints what the reader reads from
// them. Such text is what the JSON reader and writer would turn it into, byte for byte, so it
// can be copied, cut and joined as it is. Text in any other form is refused (nullptr), never
// guessed at: its reader is the JSON document.

#ifndef LAUNCHER_PROTOCOL_COMPACT_JSON_TEXT_HPP
#define LAUNCHER_PROTOCOL_COMPACT_JSON_TEXT_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace job_launcher::plugins::compact_json {

// Containers deeper than this are refused (the document reader takes up to 256 levels).
constexpr unsigned kMaxDepth = 64;

// The end of the value starting at `at`, or nullptr when the text from `at` does not start
// with a value in the writer's form that ends before `end`.
const char* skipValue(const char* at, const char* end);

// The same for a string (`at` on its opening quote): the position after its closing quote.
const char* skipString(const char* at, const char* end);

// The text a string of the writer's form stands for; `quoted` holds it with its quotes.
std::string decodeString(std::string_view quoted);

// Walks the members of the object at `at` in order: `visit(name, memberBegin, valueBegin)`
// reads the member's value and returns where it ends (skipValue, for a value it only passes),
// or nullptr to stop. `name` is the raw text between the name's quotes (escapes as written);
// a member runs from its name's opening quote to the end of its value. Returns the end of the
// object, or nullptr when the text is not an object in the writer's form or a visit stopped.
template <typename Visit>
const char* forEachMember(const char* at, const char* end, Visit&& visit) {
  if (at == end || *at != '{')
    return nullptr;
  ++at;
  if (at != end && *at == '}')
    return at + 1;
  for (;;) {
    const char* const memberBegin = at;
    const char* const nameEnd = skipString(at, end);
    if (nameEnd == nullptr || nameEnd == end || *nameEnd != ':')
      return nullptr;
    const std::string_view name(memberBegin + 1,
                                static_cast<std::size_t>(nameEnd - memberBegin) - 2);
    const char* const valueEnd = visit(name, memberBegin, nameEnd + 1);
    if (valueEnd == nullptr || valueEnd == end)
      return nullptr;
    if (*valueEnd == '}')
      return valueEnd + 1;
    if (*valueEnd != ',')
      return nullptr;
    at = valueEnd + 1;
  }
}

}  // namespace job_launcher::plugins::compact_json

#endif  // LAUNCHER_PROTOCOL_COMPACT_JSON_TEXT_HPP
