#include <shared_core/Hash.hpp>

#include <cstdint>
#include <cstdio>

#include <boost/crc.hpp>

#include <shared_core/SafeConvert.hpp>

namespace core {

namespace {

std::uint32_t crc32(const std::string& content) {
  // boost::crc_32_type builds its table once, thread-safely, on first use.
  boost::crc_32_type crc;
  crc.process_bytes(content.data(), content.size());
  return crc.checksum();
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
