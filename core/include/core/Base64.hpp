// Base64 in the standard alphabet with "=" padding and in the URL-safe variant without padding.
// Malformed text is an error naming the offending length or byte; on any error the output is
// left exactly as it was.

#ifndef CORE_BASE64_HPP
#define CORE_BASE64_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include <shared_core/Error.hpp>

namespace core {
class FilePath;
}

namespace core::base64 {

using Byte = std::uint8_t;

// The output is replaced by the Base64 text. Encoding cannot fail.
Error encode(const std::string& input, std::string* output);
Error encode(const Byte* data, std::size_t length, std::string* output);

// The whole file's bytes; a read failure is returned unchanged and leaves the output as it was.
Error encode(const FilePath& file, std::string* output);

// "-" and "_" in place of "+" and "/", and no "=" padding.
Error encodeUrl(const std::string& input, std::string* output);

// The output is replaced by the decoded bytes (zero bytes included). Text whose length is not
// a multiple of 4, the empty text, a character outside the alphabet and a "=" anywhere but in
// the padding at the end fail with "system" EILSEQ and a "reason".
Error decode(const std::string& input, std::string* output);
Error decode(const Byte* data, std::size_t length, std::string* output);

// The URL-safe text, padded as needed; a length of 1 modulo 4 cannot be padded.
Error decodeUrl(const std::string& input, std::string* output);

}  // namespace core::base64

#endif  // CORE_BASE64_HPP
