#include <core/Base64.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include <core/FileSerializer.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/SafeConvert.hpp>

namespace core::base64 {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr unsigned char kNotADigit = 255;
constexpr unsigned char kPadding = 64;

// OpenSSL's block functions take an int length; longer inputs go through in pieces that keep
// whole groups (3 bytes in, 4 characters out).
constexpr std::size_t kEncodePiece = std::size_t{3} << 28;
constexpr std::size_t kDecodePiece = std::size_t{4} << 28;

std::string encodeBytes(const Byte* data, std::size_t length) {
  std::string out((length + 2) / 3 * 4, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t done = 0; done < length;) {
    std::size_t piece = std::min(kEncodePiece, length - done);
    // Writes a NUL after the text: within the string's terminator at the end.
    to += EVP_EncodeBlock(to, data + done, static_cast<int>(piece));
    done += piece;
  }
  return out;
}

// Decodes well-formed text: groups of four alphabet characters, "=" only as the padding of the
// last group. Anything else (including what OpenSSL would accept, such as white space or "="
// inside the text) returns false and is left to the checking decoder for its exact error.
bool decodeWellFormed(const Byte* data, std::size_t length, std::string* output) {
  if (length == 0 || length % 4 != 0)
    return false;
  std::size_t padding = 0;
  if (data[length - 1] == '=')
    padding = data[length - 2] == '=' ? 2 : 1;
  if (std::memchr(data, '=', length - padding) != nullptr)
    return false;
  std::string decoded(length / 4 * 3, '\0');
  auto* to = reinterpret_cast<unsigned char*>(decoded.data());
  for (std::size_t done = 0; done < length;) {
    std::size_t piece = std::min(kDecodePiece, length - done);
    // Each group of four gives three bytes, padding included; fewer means white space was
    // skipped, -1 a character outside the alphabet.
    int written = EVP_DecodeBlock(to, data + done, static_cast<int>(piece));
    if (written < 0 || static_cast<std::size_t>(written) != piece / 4 * 3)
      return false;
    to += written;
    done += piece;
  }
  decoded.resize(decoded.size() - padding);
  *output = std::move(decoded);
  return true;
}

Error malformed(const std::string& reason, const ErrorLocation& location) {
  Error error = core::systemError(EILSEQ, location);
  error.addProperty("reason", reason);
  return error;
}

Error invalidByte(Byte byte, const ErrorLocation& location) {
  return malformed("invalid byte '" + std::string(1, static_cast<char>(byte)) + "'", location);
}

class Decoder {
 public:
  Decoder() {
    table_.fill(kNotADigit);
    for (unsigned char i = 0; i <= kPadding; ++i)
      table_[static_cast<unsigned char>(kAlphabet[i])] = i;
  }

  Error operator()(const Byte* data, std::size_t length, std::string* output) const {
    if (length % 4 != 0) {
      return malformed(
          "string length " + safe_convert::numberToString(length) + " is not a multiple of 4",
          ERROR_LOCATION);
    }
    // Nothing to decode reads as a zero byte where the first character should be.
    if (length == 0)
      return invalidByte(0, ERROR_LOCATION);

    std::string decoded;
    decoded.reserve(length / 4 * 3);
    for (std::size_t group = 0; group < length; group += 4) {
      const bool last = group + 4 == length;
      const Byte* c = data + group;
      unsigned char p = 0, q = 0, r = 0, s = 0;
      // Padding may only end the last group: "xx==" or "xxx=".
      if (!digit(c[0], p))
        return invalidByte(c[0], ERROR_LOCATION);
      if (!digit(c[1], q))
        return invalidByte(c[1], ERROR_LOCATION);
      decoded.push_back(static_cast<char>((p << 2) | (q >> 4)));

      if (last && c[2] == '=') {
        if (c[3] != '=')
          return invalidByte(c[2], ERROR_LOCATION);
        break;
      }
      if (!digit(c[2], r))
        return invalidByte(c[2], ERROR_LOCATION);
      decoded.push_back(static_cast<char>((q << 4) | (r >> 2)));

      if (last && c[3] == '=')
        break;
      if (!digit(c[3], s))
        return invalidByte(c[3], ERROR_LOCATION);
      decoded.push_back(static_cast<char>((r << 6) | s));
    }
    *output = std::move(decoded);
    return Success();
  }

 private:
  // A digit is a table value below 64; "=" (64) out of place counts as an invalid byte.
  bool digit(Byte byte, unsigned char& value) const {
    value = table_[byte];
    return value < kPadding;
  }

  std::array<unsigned char, 256> table_;
};

Error decodeBytes(const Byte* data, std::size_t length, std::string* output) {
  if (decodeWellFormed(data, length, output))
    return Success();
  static const Decoder decoder;
  return decoder(data, length, output);
}

}  // namespace

Error encode(const FilePath& file, std::string* output) {
  std::string contents;
  Error error = readStringFromFile(file, &contents, string_utils::LineEndingPassthrough);
  if (error)
    return error;
  return encode(contents, output);
}

Error encode(const std::string& input, std::string* output) {
  *output = encodeBytes(reinterpret_cast<const Byte*>(input.data()), input.size());
  return Success();
}

Error encode(const Byte* data, std::size_t length, std::string* output) {
  *output = encodeBytes(data, length);
  return Success();
}

Error encodeUrl(const std::string& input, std::string* output) {
  std::string encoded = encodeBytes(reinterpret_cast<const Byte*>(input.data()), input.size());
  std::string url;
  url.reserve(encoded.size());
  for (char c : encoded) {
    if (c == '+')
      url.push_back('-');
    else if (c == '/')
      url.push_back('_');
    else if (c != '=')
      url.push_back(c);
  }
  *output = std::move(url);
  return Success();
}

Error decode(const std::string& input, std::string* output) {
  return decodeBytes(reinterpret_cast<const Byte*>(input.data()), input.size(), output);
}

Error decode(const Byte* data, std::size_t length, std::string* output) {
  return decodeBytes(data, length, output);
}

Error decodeUrl(const std::string& input, std::string* output) {
  std::string text = input;
  for (char& c : text) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  switch (text.size() % 4) {
    case 2:
      text.append("==");
      break;
    case 3:
      text.append("=");
      break;
    case 1:
      return core::systemError(EILSEQ, "Invalid base64url length", ERROR_LOCATION);
    default:
      break;
  }
  return decodeBytes(reinterpret_cast<const Byte*>(text.data()), text.size(), output);
}

}  // namespace core::base64
