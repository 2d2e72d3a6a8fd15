#include "Encoding.hpp"

#include <zlib.h>

#include <cstring>
#include <optional>

#include <core/StringUtils.hpp>
#include <core/http/Util.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Quote.hpp>

namespace saml::sp {

namespace {

constexpr const char* kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

core::Error base64Error(std::size_t at) {
  return tools::newError("illegal base64 data at input byte " + std::to_string(at), ERROR_LOCATION);
}

bool isLineBreak(char c) {
  return c == '\r' || c == '\n';
}

// Unescapes one query component; false with `error` set on a malformed escape.
bool queryUnescape(std::string_view text, std::string& out, std::string& error) {
  std::size_t bad = 0;
  std::optional<std::string> decoded = core::http::util::percentDecode(text, true, &bad);
  if (!decoded) {
    error = "invalid URL escape " + tools::quote(text.substr(bad, 3));
    return false;
  }
  out = std::move(*decoded);
  return true;
}

// The code point that starts at `at` and its length; a malformed sequence reads as one byte.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  auto continuation = [&](std::size_t i) {
    return at + i < text.size() && (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(text[at + i] & 0x3F); };
  if (byte < 0x80)
    return {byte, 1};
  if ((byte & 0xE0) == 0xC0 && continuation(1))
    return {(static_cast<char32_t>(byte & 0x1F) << 6) | bits(1), 2};
  if ((byte & 0xF0) == 0xE0 && continuation(1) && continuation(2))
    return {(static_cast<char32_t>(byte & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  if ((byte & 0xF8) == 0xF0 && continuation(1) && continuation(2) && continuation(3))
    return {(static_cast<char32_t>(byte & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3),
            4};
  return {0xFFFD, 1};
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

core::Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quantum[4] = {0, 0, 0, 0};
  int count = 0;
  std::size_t quantumStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isLineBreak(c))
      continue;
    if (c == '=') {
      // "xx==" or "xxx=", then nothing but line breaks.
      if (count < 2)
        return core::unexpected(base64Error(i));
      if (count == 2) {
        std::size_t j = i + 1;
        while (j < text.size() && isLineBreak(text[j]))
          ++j;
        if (j >= text.size())
          return core::unexpected(base64Error(quantumStart));
        if (text[j] != '=')
          return core::unexpected(base64Error(j));
        i = j;
      }
      for (std::size_t j = i + 1; j < text.size(); ++j)
        if (!isLineBreak(text[j]))
          return core::unexpected(base64Error(j));
      out += static_cast<char>((quantum[0] << 2) | (quantum[1] >> 4));
      if (count == 3)
        out += static_cast<char>(((quantum[1] & 0x0F) << 4) | (quantum[2] >> 2));
      return out;
    }
    const int value = base64Value(c);
    if (value < 0)
      return core::unexpected(base64Error(i));
    if (count == 0)
      quantumStart = i;
    quantum[count++] = value;
    if (count == 4) {
      out += static_cast<char>((quantum[0] << 2) | (quantum[1] >> 4));
      out += static_cast<char>(((quantum[1] & 0x0F) << 4) | (quantum[2] >> 2));
      out += static_cast<char>(((quantum[2] & 0x03) << 6) | quantum[3]);
      count = 0;
    }
  }
  if (count != 0)
    return core::unexpected(base64Error(quantumStart));
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned value = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kBase64Alphabet[(value >> 18) & 63];
    out += kBase64Alphabet[(value >> 12) & 63];
    out += kBase64Alphabet[(value >> 6) & 63];
    out += kBase64Alphabet[value & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const unsigned value = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kBase64Alphabet[(value >> 18) & 63];
    out += kBase64Alphabet[(value >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(value >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

core::Result<std::string> deflateRaw(std::string_view bytes) {
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return core::unexpected(tools::newError("cannot start DEFLATE compression", ERROR_LOCATION));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    rc = deflate(&stream, Z_FINISH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END)
    return core::unexpected(tools::newError("DEFLATE compression failed", ERROR_LOCATION));
  return out;
}

ParsedQuery parseQuery(std::string_view text) {
  ParsedQuery result;
  auto note = [&](const std::string& error) {
    if (result.error.empty())
      result.error = error;
  };
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    if (part.empty())
      continue;
    const std::size_t eq = part.find('=');
    std::string key;
    std::string value;
    std::string error;
    if (!queryUnescape(part.substr(0, eq), key, error) ||
        (eq != std::string_view::npos && !queryUnescape(part.substr(eq + 1), value, error))) {
      note(error);
      continue;
    }
    result.pairs.emplace_back(std::move(key), std::move(value));
  }
  return result;
}

std::string firstValue(const Pairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs)
    if (key == name)
      return value;
  return {};
}

bool hasKey(const Pairs& pairs, std::string_view name) {
  for (const auto& pair : pairs)
    if (pair.first == name)
      return true;
  return false;
}

std::string queryEscape(std::string_view text) {
  return core::http::util::percentEncode(text, core::http::util::kUnreservedMarks, true);
}

std::string cleanPath(std::string_view path) {
  return core::http::util::cleanPath(path, core::http::util::CleanPathRule::Lexical);
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty())
    return {};
  if (a.empty())
    return cleanPath(b);
  if (b.empty())
    return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string htmlEscape(std::string_view text) {
  return core::string_utils::htmlEscape(std::string(text), false,
                                        core::string_utils::HtmlEscapeStyle::Minimal);
}

std::string trimSpace(std::string_view text) {
  struct Unit {
    std::size_t at;
    std::size_t length;
    bool space;
  };
  std::vector<Unit> units;
  for (std::size_t at = 0; at < text.size();) {
    auto [c, length] = decodeAt(text, at);
    units.push_back({at, length, isSpace(c)});
    at += length;
  }
  std::size_t first = 0;
  std::size_t last = units.size();
  while (first < last && units[first].space)
    ++first;
  while (last > first && units[last - 1].space)
    --last;
  if (first == last)
    return {};
  const std::size_t begin = units[first].at;
  const std::size_t end = units[last - 1].at + units[last - 1].length;
  return std::string(text.substr(begin, end - begin));
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80             ? 1
                         : (byte & 0xE0) == 0xC0 ? 2
                         : (byte & 0xF0) == 0xE0 ? 3
                         : (byte & 0xF8) == 0xF0 ? 4
                                                 : 0;
    bool valid = length > 0 && at + length <= text.size();
    for (std::size_t i = 1; valid && i < length; ++i)
      valid = (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
    if (valid && length > 1) {
      // No overlong forms, surrogates or code points above U+10FFFF.
      const char32_t c = decodeAt(text, at).first;
      valid = (length == 2 && c >= 0x80) ||
              (length == 3 && c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) ||
              (length == 4 && c >= 0x10000 && c <= 0x10FFFF);
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

std::string formatList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      out += ' ';
    out += values[i];
  }
  return out + "]";
}

}  // namespace saml::sp
