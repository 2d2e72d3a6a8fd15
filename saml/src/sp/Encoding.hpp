// The text encodings of the single sign-on flow: Base64, raw DEFLATE, URL query and form
// escaping, slash-separated path cleaning, HTML escaping and white-space trimming. Escaping
// and cleaning are core's helpers with the rules of this flow.

#ifndef SAML_SP_ENCODING_HPP
#define SAML_SP_ENCODING_HPP

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <shared_core/Result.hpp>

namespace saml::sp {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Standard Base64 with padding. Line breaks ("\r", "\n") are skipped; anything else that is
// not of the alphabet fails with "illegal base64 data at input byte N".
core::Result<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// DEFLATE without zlib header or trailer, as the redirect binding carries it.
core::Result<std::string> deflateRaw(std::string_view bytes);

// "a=1&b=2" split at "&" and "=", each part unescaped ("+" is a space). Every pair that
// decodes is kept; the first malformed escape or a ";" separator is reported as the error,
// next to the pairs.
struct ParsedQuery {
  Pairs pairs;
  std::string error;  // empty when every pair decoded
};
ParsedQuery parseQuery(std::string_view text);

// Query escaping: letters, digits and "-_.~" stay, a space becomes "+", every other byte %XX.
std::string queryEscape(std::string_view text);

// The first value of `name` in `pairs`, or empty.
std::string firstValue(const Pairs& pairs, std::string_view name);
bool hasKey(const Pairs& pairs, std::string_view name);

// A slash-separated path with "." and ".." resolved and repeated slashes removed; "" gives ".".
std::string cleanPath(std::string_view path);
// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string joinPath(std::string_view a, std::string_view b);

// The text with `&`, `<`, `>`, `"`, `'` (and NUL) replaced by character references.
std::string htmlEscape(std::string_view text);

// The text with white space (ASCII and the Unicode space characters) removed at both ends.
std::string trimSpace(std::string_view text);

// The text with every byte that does not belong to a well-formed UTF-8 sequence replaced by
// U+FFFD, as JSON text must be.
std::string validUtf8(std::string_view text);

// A list of texts in the form "[a b c]".
std::string formatList(const std::vector<std::string>& values);

}  // namespace saml::sp

#endif  // SAML_SP_ENCODING_HPP
