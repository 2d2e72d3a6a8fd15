#include <launcher_protocol/CompactJsonText.hpp>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <rapidjson/encodings.h>

#include <shared_core/json/Json.hpp>

namespace job_launcher::plugins::compact_json {

namespace {

// The bytes of a UTF-8 sequence as the JSON reader's validation takes them: NUL past the end,
// which no sequence accepts.
struct BoundedBytes {
  using Ch = char;
  const char* at;
  const char* end;
  Ch Take() { return at == end ? '\0' : *at++; }
};

struct Discard {
  void Put(char) {}
};

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;  // the writer's hex digits are upper case
}

// The byte a \u escape of the writer's form stands for, or -1: the writer escapes only bytes
// below 0x20, as \u00XX when they have no short escape.
int unicodeEscape(const char* at, const char* end) {
  if (end - at < 6 || at[2] != '0' || at[3] != '0')
    return -1;
  const int high = hexValue(at[4]);
  const int low = hexValue(at[5]);
  if (high < 0 || high > 1 || low < 0)
    return -1;
  const int code = high * 16 + low;
  if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r')
    return -1;
  return code;
}

char shortEscape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the digits (no sign) fit the integers the reader keeps exactly: up to 2^64 - 1, or
// 2^63 for a negative number.
bool fitsInteger(const char* digits, std::size_t count, bool negative) {
  static constexpr char kUint64Max[] = "18446744073709551615";
  static constexpr char kInt64MinMagnitude[] = "9223372036854775808";
  const char* limit = negative ? kInt64MinMagnitude : kUint64Max;
  const std::size_t limitSize = std::strlen(limit);
  if (count != limitSize)
    return count < limitSize;
  return std::memcmp(digits, limit, count) <= 0;
}

const char* skipNumber(const char* at, const char* end) {
  const char* const start = at;
  const bool negative = *at == '-';
  if (negative)
    ++at;
  const char* const digits = at;
  if (at == end || !isDigit(*at))
    return nullptr;
  if (*at == '0')
    ++at;
  else
    while (at != end && isDigit(*at))
      ++at;
  const std::size_t count = static_cast<std::size_t>(at - digits);
  const bool fraction = at != end && *at == '.';
  const bool exponent = at != end && (*at == 'e' || *at == 'E');
  if (!fraction && !exponent && !(negative && *digits == '0') &&
      fitsInteger(digits, count, negative))
    return at;
  // The rest of the number's grammar; then whether the writer prints what the reader reads
  // from it as the same text (a double, an integer out of range, -0).
  if (fraction) {
    ++at;
    if (at == end || !isDigit(*at))
      return nullptr;
    while (at != end && isDigit(*at))
      ++at;
  }
  if (at != end && (*at == 'e' || *at == 'E')) {
    ++at;
    if (at != end && (*at == '+' || *at == '-'))
      ++at;
    if (at == end || !isDigit(*at))
      return nullptr;
    while (at != end && isDigit(*at))
      ++at;
  }
  const std::string token(start, at);
  core::json::Value value;
  if (value.parse(token) || value.write() != token)
    return nullptr;
  return at;
}

// Past the byte at `at` inside a string that is no plain character: an escape of the writer's
// form, a well-formed UTF-8 sequence; nullptr for anything else (a control character, another
// escape, malformed UTF-8).
[[gnu::noinline]] const char* pastSpecial(const char* at, const char* end) {
  const auto c = static_cast<unsigned char>(*at);
  if (c == '\\') {
    if (end - at < 2)
      return nullptr;
    if (shortEscape(at[1]) != 0)
      return at + 2;
    if (at[1] == 'u' && unicodeEscape(at, end) >= 0)
      return at + 6;
    return nullptr;
  }
  if (c < 0x80)
    return nullptr;
  BoundedBytes bytes{at, end};
  Discard discard;
  if (!rapidjson::UTF8<char>::Validate(bytes, discard))
    return nullptr;
  return bytes.at;
}

inline bool isPlain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// The end of a string whose opening quote lies just before `at`: just after its closing quote.
inline const char* stringEnd(const char* at, const char* end) {
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a signed comparison with 0x20 finds both control characters
    // and bytes from 0x80. The loads stay within the text.
    bool found = false;
    while (end - at >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i look = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                        _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
      const int mask = _mm_movemask_epi8(look);
      if (mask != 0) {
        at += __builtin_ctz(static_cast<unsigned>(mask));
        found = true;
        break;
      }
      at += 16;
    }
    if (!found) {
      while (at != end && isPlain(*at))
        ++at;
    }
#else
    while (at != end && isPlain(*at))
      ++at;
#endif
    if (at == end)
      return nullptr;
    if (*at == '"')
      return at + 1;
    at = pastSpecial(at, end);
    if (at == nullptr)
      return nullptr;
  }
}

// A name and the ':' after it.
const char* skipName(const char* at, const char* end) {
  if (at == end || *at != '"')
    return nullptr;
  at = stringEnd(at + 1, end);
  if (at == nullptr || at == end || *at != ':')
    return nullptr;
  return at + 1;
}

const char* skipLiteral(const char* at, const char* end, const char* literal, std::size_t size) {
  if (static_cast<std::size_t>(end - at) < size || std::memcmp(at, literal, size) != 0)
    return nullptr;
  return at + size;
}

}  // namespace

const char* skipString(const char* at, const char* end) {
  if (at == end || *at != '"')
    return nullptr;
  return stringEnd(at + 1, end);
}

const char* skipValue(const char* at, const char* end) {
  // One bit per open container, innermost lowest: 1 for an object, 0 for an array.
  std::uint64_t kinds = 0;
  unsigned depth = 0;
  for (;;) {
    if (at == end)
      return nullptr;
    const char c = *at;
    bool opened = false;
    if (c == '"') {
      at = stringEnd(at + 1, end);
    } else if (c == '{' || c == '[') {
      const bool object = c == '{';
      if (depth == kMaxDepth)
        return nullptr;
      ++at;
      if (at != end && *at == (object ? '}' : ']')) {
        ++at;
      } else {
        kinds = (kinds << 1) | (object ? 1U : 0U);
        ++depth;
        opened = true;
        if (object)
          at = skipName(at, end);
      }
    } else if (c == 't') {
      at = skipLiteral(at, end, "true", 4);
    } else if (c == 'f') {
      at = skipLiteral(at, end, "false", 5);
    } else if (c == 'n') {
      at = skipLiteral(at, end, "null", 4);
    } else if (c == '-' || isDigit(c)) {
      at = skipNumber(at, end);
    } else {
      return nullptr;
    }
    if (at == nullptr)
      return nullptr;
    if (opened)
      continue;

    // After a value: the next one in its container, or the ends of the containers it closes.
    for (;;) {
      if (depth == 0)
        return at;
      if (at == end)
        return nullptr;
      const bool object = (kinds & 1U) != 0;
      if (*at == ',') {
        ++at;
        if (object && (at = skipName(at, end)) == nullptr)
          return nullptr;
        break;
      }
      if (*at != (object ? '}' : ']'))
        return nullptr;
      ++at;
      kinds >>= 1;
      --depth;
    }
  }
}

std::string decodeString(std::string_view quoted) {
  std::string text;
  text.reserve(quoted.size());
  const char* at = quoted.data() + 1;
  const char* const end = quoted.data() + quoted.size() - 1;
  while (at < end) {
    const char* const escape =
        static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(end - at)));
    const char* const stop = escape != nullptr ? escape : end;
    text.append(at, stop);
    at = stop;
    if (at == end)
      break;
    const char plain = shortEscape(at[1]);
    if (plain != 0) {
      text.push_back(plain);
      at += 2;
    } else {
      text.push_back(static_cast<char>(unicodeEscape(at, end + 1)));
      at += 6;
    }
  }
  return text;
}

}  // namespace job_launcher::plugins::compact_json
