/*
 * Lower-cases UTF-8 text code point by code point, with a short path for ASCII and a plain copy of
 * bytes that do not decode.
 */
#include <scim/LowerCase.hpp>

#include <utf8proc.h>

namespace scim::spec {

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++at;
      continue;
    }
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    // A malformed sequence gives a negative length; copying one byte and stepping past it keeps
    // the loop moving.
    if (length <= 0) {
      out += static_cast<char>(byte);
      ++at;
      continue;
    }
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(codePoint), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
    // Advance by the length read, not written: the Kelvin sign takes three bytes, its lower case k
    // one.
    at += static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace scim::spec
