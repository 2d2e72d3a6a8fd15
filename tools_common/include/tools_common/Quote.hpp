// The quoted text form the tools use to show values in messages.

#ifndef TOOLS_COMMON_QUOTE_HPP
#define TOOLS_COMMON_QUOTE_HPP

#include <string>
#include <string_view>

namespace tools {

// `text` between double quotes, with a backslash before double quotes and backslashes.
// Printable UTF-8 characters stay as they are; everything else is escaped so that the
// result is printable ASCII plus those characters: \a \b \f \n \r \t \v, \xNN for other
// ASCII controls and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// unprintable characters above ASCII (hexadecimal digits in lower case).
std::string quote(std::string_view text);

// The UTF-8 bytes of a code point; a surrogate or a value above U+10FFFF gives U+FFFD.
std::string encodeUtf8(char32_t codePoint);

}  // namespace tools

#endif  // TOOLS_COMMON_QUOTE_HPP
