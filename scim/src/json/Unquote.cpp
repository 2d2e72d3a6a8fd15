/*
 * Turns a quoted JSON string literal into the UTF-8 text it stands for, and holds the UTF-8 check
 * that the serializer shares. unquote copies a literal with nothing to decode in one piece and
 * otherwise goes on from the first byte that needs work. Malformed escapes yield nullopt, while
 * malformed UTF-8 and unpaired surrogates become U+FFFD.
 */
#include "Unquote.hpp"

#include <tools_common/Quote.hpp>

#include <shared_core/SafeConvert.hpp>

namespace scim::json {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSurrogate(int codePoint) {
  return codePoint >= 0xD800 && codePoint < 0xE000;
}

}  // namespace

// Returns the length of the well-formed sequence at that position, or 0 if it is malformed or cut
// off. The caller must pass a position inside the text.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const auto more = [&](std::size_t i) { return at + i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80)
    return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    return more(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The limits on the second byte rule out overlong forms after 0xE0 and surrogates after 0xED.
    // Below, they do the same for overlong forms after 0xF0 and for values above U+10FFFF after
    // 0xF4.
    if (!more(1) || !more(2) || (lead == 0xE0 && byte(1) < 0xA0) ||
        (lead == 0xED && byte(1) >= 0xA0))
      return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!more(1) || !more(2) || !more(3) || (lead == 0xF0 && byte(1) < 0x90) ||
        (lead == 0xF4 && byte(1) >= 0x90))
      return 0;
    return 4;
  }
  return 0;
}

int getu4(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u')
    return -1;
  int value = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int digit = core::safe_convert::hexDigitValue(text[i]);
    if (digit < 0)
      return -1;
    value = value * 16 + digit;
  }
  return value;
}

std::optional<std::string> unquote(std::string_view literal) {
  // The size test also turns away a lone quote, which would pass as both front and back.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"')
    return std::nullopt;
  const std::string_view body = literal.substr(1, literal.size() - 2);

  // The common case: nothing to decode, the bytes are the text.
  std::size_t plain = 0;
  while (plain < body.size()) {
    const auto c = static_cast<unsigned char>(body[plain]);
    if (c == '\\' || c == '"' || c < 0x20)
      break;
    const std::size_t length = utf8SequenceLength(body, plain);
    if (length == 0)
      break;
    plain += length;
  }
  if (plain == body.size())
    return std::string(body);

  std::string out(body.substr(0, plain));
  out.reserve(body.size() + 8);
  std::size_t at = plain;
  while (at < body.size()) {
    const auto c = static_cast<unsigned char>(body[at]);
    if (c == '\\') {
      if (at + 1 >= body.size())
        return std::nullopt;
      switch (body[at + 1]) {
        case '"':
        case '\\':
        case '/':
        // Accepted here although Scanner rejects this escape.
        case '\'':
          out += body[at + 1];
          at += 2;
          continue;
        case 'b':
          out += '\b';
          at += 2;
          continue;
        case 'f':
          out += '\f';
          at += 2;
          continue;
        case 'n':
          out += '\n';
          at += 2;
          continue;
        case 'r':
          out += '\r';
          at += 2;
          continue;
        case 't':
          out += '\t';
          at += 2;
          continue;
        case 'u': {
          int codePoint = getu4(body.substr(at));
          if (codePoint < 0)
            return std::nullopt;
          at += 6;
          if (isSurrogate(codePoint)) {
            // If the input ends here, getu4 gets an empty view and returns -1, which counts as
            // unpaired.
            const int low = getu4(body.substr(at));
            if (codePoint < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
              codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
              at += 6;
            } else {
              codePoint = static_cast<int>(kReplacement);
            }
          }
          out += tools::encodeUtf8(static_cast<char32_t>(codePoint));
          continue;
        }
        default:
          return std::nullopt;
      }
    }
    if (c == '"' || c < 0x20)
      return std::nullopt;
    const std::size_t length = utf8SequenceLength(body, at);
    if (length == 0) {
      out += tools::encodeUtf8(kReplacement);
      ++at;
      continue;
    }
    out.append(body.substr(at, length));
    at += length;
  }
  return out;
}

}  // namespace scim::json
