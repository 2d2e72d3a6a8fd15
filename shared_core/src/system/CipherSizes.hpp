// Key sizes of the two ciphers behind the encryption versions: AES-128-CBC for version 1 and
// AES-256-GCM for version 2.

#ifndef SHARED_CORE_SRC_SYSTEM_CIPHER_SIZES_HPP
#define SHARED_CORE_SRC_SYSTEM_CIPHER_SIZES_HPP

#include <cstddef>

namespace core::system::crypto {

inline constexpr std::size_t kV1KeyBytes = 16;
inline constexpr std::size_t kV2KeyBytes = 32;

}  // namespace core::system::crypto

#endif  // SHARED_CORE_SRC_SYSTEM_CIPHER_SIZES_HPP
