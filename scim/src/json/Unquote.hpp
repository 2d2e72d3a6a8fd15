// Decoding of JSON string literals as the reader takes them from the input.

#ifndef SCIM_JSON_UNQUOTE_HPP
#define SCIM_JSON_UNQUOTE_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace scim::json {

// The text of a literal given with its quotes, or nothing when it is not a valid one. Escapes
// are decoded (a surrogate without its partner and each byte of invalid UTF-8 become U+FFFD);
// "\'" is accepted as a quote. A raw control byte or double quote, a trailing backslash or an
// unknown escape fails.
std::optional<std::string> unquote(std::string_view literal);

// The four hexadecimal digits after "\u" at the start of `text` as a code point; -1 when
// they are not there.
int getu4(std::string_view text);

// The length of the valid UTF-8 sequence at `at` (1 for ASCII, up to 4), or 0 when the bytes
// there are not one: overlong forms, surrogates and values above U+10FFFF are not.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

}  // namespace scim::json

#endif  // SCIM_JSON_UNQUOTE_HPP
