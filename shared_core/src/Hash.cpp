#include <shared_core/Hash.hpp>

#include <cstdint>
#include <cstdio>

#include <zlib.h>

#include <shared_core/SafeConvert.hpp>

namespace core {

namespace {

std::uint32_t crc32(const std::string& content) {
  // The same CRC-32 (reflected 0x04C11DB7, initial and final inversion) as zlib's.
  return static_cast<std::uint32_t>(::crc32_z(
      ::crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()), content.size()));
}

}  // namespace

std::string crc32Hash(const std::string& content) {
  return safe_convert::numberToString(crc32(content));
}

std::string crc32HexHash(const std::string& content) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08X", crc32(content));
  return text;
}

}  // namespace core
