// Keeping line breaks out of the texts that go into a start line or a header.

#ifndef CORE_HTTP_WIRE_TEXT_HPP
#define CORE_HTTP_WIRE_TEXT_HPP

#include <string>

namespace core::http::detail {

// `text` up to its first CR or LF. When it held one, logs a warning naming `what` (never
// the text itself, which may be a credential).
std::string cutAtLineBreak(const std::string& text, const char* what);

}  // namespace core::http::detail

#endif  // CORE_HTTP_WIRE_TEXT_HPP
