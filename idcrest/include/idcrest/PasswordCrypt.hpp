// The SHA-512 crypt text ("$6$") that the user service stores as a user's shadow password in
// place of the plain password, in the form the host's crypt function verifies.

#ifndef IDCREST_PASSWORD_CRYPT_HPP
#define IDCREST_PASSWORD_CRYPT_HPP

#include <string>
#include <string_view>

#include <shared_core/Result.hpp>

namespace idcrest {

// The iteration count the service uses; a text made with it carries no "rounds=" field.
inline constexpr int kDefaultCryptRounds = 5000;

// "$6$", 16 salt characters from 12 random bytes, "$", the 86-character hash: 106 characters.
// The password is taken byte for byte; the empty one is hashed like any other.
core::Result<std::string> GenerateSHA512CryptFromPassword(std::string_view password);

// The published SHA-512 crypt of the password with the salt text (cut to 16 bytes) and the
// iteration count (raised to 1000 when lower). With 5000 rounds "$6$<salt>$<hash>", otherwise
// "$6$rounds=<count>$<salt>$<hash>".
core::Result<std::string> sha512crypt(std::string_view password, std::string_view salt, int rounds);

// The bytes in the crypt alphabet "./0-9A-Za-z", each group of three bytes read as a
// little-endian 24-bit value and written lowest 6 bits first: (8n + 5) / 6 characters.
std::string base64Crypt(std::string_view bytes);

}  // namespace idcrest

#endif  // IDCREST_PASSWORD_CRYPT_HPP
