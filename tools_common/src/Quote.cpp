/*
 * Turns text into a double-quoted, escaped form and encodes single code points as UTF-8. quote
 * walks its input one sequence at a time: decodeUtf8 gives the code point and its length,
 * isPrintable decides whether the original bytes can stay, and appendHex writes the numeric
 * escapes. Bytes that are not valid UTF-8 are kept visible as hex escapes instead of being dropped
 * or replaced.
 */
#include <tools_common/Quote.hpp>

#include <cstddef>
#include <cstdint>

#include <utf8proc.h>

namespace tools {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isPrintable(char32_t codePoint) {
  // The plain space needs its own test because its category, like that of other space separators,
  // falls to the default. U+00A0 is therefore not printable and gets escaped.
  if (codePoint == U' ')
    return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(codePoint))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  // Starts at the highest digit and keeps leading zeros: value 0x7 with 2 digits shifts by 4, then
  // 0, and gives "07".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xf];
}

// Decodes one strictly valid UTF-8 sequence at the start of `text` (no overlong forms, no
// surrogates, nothing above U+10FFFF); its length, or 0 when the first byte starts none.
std::size_t decodeUtf8(std::string_view text, char32_t& codePoint) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads a byte unconditionally, so text must not be empty; the loop in quote guarantees that.
  const unsigned char first = byte(0);
  std::size_t length;
  char32_t minimum;
  if (first < 0x80) {
    codePoint = first;
    return 1;
  } else if (first >= 0xc2 && first <= 0xdf) {
    length = 2, minimum = 0x80, codePoint = first & 0x1f;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3, minimum = 0x800, codePoint = first & 0x0f;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4, minimum = 0x10000, codePoint = first & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected before its missing bytes are read.
  if (text.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80)
      return 0;
    // Each continuation byte adds six bits: for C3 A9, 0x03 shifted left by six and joined with
    // 0x29 gives U+00E9.
    codePoint = (codePoint << 6) | (byte(i) & 0x3f);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below the minimum 0x800, and
  // F4 90 80 80 decodes to 0x110000.
  if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
    return 0;
  return length;
}

}  // namespace

std::string encodeUtf8(char32_t codePoint) {
  // Surrogates and values past the Unicode range become U+FFFD, so the result is valid UTF-8 for
  // whatever number comes in.
  if (codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
    codePoint = 0xfffd;
  std::string out;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xc0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  } else if (codePoint < 0x10000) {
    // U+20AC takes this branch and becomes E2 82 AC.
    out += static_cast<char>(0xe0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t codePoint = 0;
    const std::size_t length = decodeUtf8(text, codePoint);
    if (length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text.front()), 2);
      // Only one byte is consumed, so decoding resumes at the very next byte and a valid character
      // after a stray byte survives.
      text.remove_prefix(1);
      continue;
    }
    // Must come before the printable test, since both characters are printable and would otherwise
    // be copied unescaped.
    if (codePoint == U'"' || codePoint == U'\\') {
      out += '\\';
      out += static_cast<char>(codePoint);
    } else if (isPrintable(codePoint)) {
      out.append(text.substr(0, length));
    } else {
      switch (codePoint) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (codePoint < 0x20 || codePoint == 0x7f) {
            out += "\\x";
            appendHex(out, codePoint, 2);
          } else if (codePoint < 0x10000) {
            out += "\\u";
            appendHex(out, codePoint, 4);
          } else {
            out += "\\U";
            appendHex(out, codePoint, 8);
          }
      }
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace tools
