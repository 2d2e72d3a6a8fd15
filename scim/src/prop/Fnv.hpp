// FNV-1a 64: the hash behind property equality. Offset basis 0xcbf29ce484222325, prime
// 0x100000001b3; each byte is XORed in, then the state multiplied by the prime modulo 2^64.

#ifndef SCIM_PROP_FNV_HPP
#define SCIM_PROP_FNV_HPP

#include <cstdint>
#include <string_view>

namespace scim::prop::fnv {

inline constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kPrime = 0x100000001b3ULL;

inline std::uint64_t addBytes(std::uint64_t state, std::string_view bytes) {
  for (unsigned char byte : bytes) {
    state ^= byte;
    state *= kPrime;
  }
  return state;
}

// The eight bytes of `value`, least significant first.
inline std::uint64_t addUint64(std::uint64_t state, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    state ^= (value >> (8 * i)) & 0xff;
    state *= kPrime;
  }
  return state;
}

inline std::uint64_t hashBytes(std::string_view bytes) {
  return addBytes(kOffsetBasis, bytes);
}

}  // namespace scim::prop::fnv

#endif  // SCIM_PROP_FNV_HPP
