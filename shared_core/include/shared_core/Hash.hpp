// Short, stable fingerprints of texts (CRC-32). For change detection and ids, not security.

#ifndef SHARED_CORE_HASH_HPP
#define SHARED_CORE_HASH_HPP

#include <string>

namespace core {

// The CRC-32 of the text's bytes in unsigned decimal.
std::string crc32Hash(const std::string& content);

// The CRC-32 of the text's bytes as eight upper-case hexadecimal digits.
std::string crc32HexHash(const std::string& content);

}  // namespace core

#endif  // SHARED_CORE_HASH_HPP
