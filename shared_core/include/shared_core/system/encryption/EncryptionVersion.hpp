// The three encrypted-text formats: version 0 (AES-128-CBC ciphertext alone), version 1 (0x01
// then AES-128-CBC) and version 2 (0x02, AES-256-GCM ciphertext, 16-byte tag, the marker as
// additional data). The IV travels beside the text, never inside it.

#ifndef SHARED_CORE_SYSTEM_ENCRYPTION_ENCRYPTION_VERSION_HPP
#define SHARED_CORE_SYSTEM_ENCRYPTION_ENCRYPTION_VERSION_HPP

#include <stdexcept>
#include <vector>

#include <shared_core/Error.hpp>

namespace core::system::crypto {

// A key or input that does not fit an encryption version.
class EncryptionVersionMismatchException : public std::logic_error {
 public:
  EncryptionVersionMismatchException() : std::logic_error("Encryption version mismatch error") {}
};

// Encrypts in the maximum encryption version. Throws EncryptionVersionMismatchException when
// the key is too short for that version (16 bytes for v0 and v1, 32 for v2).
Error aesEncrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& encrypted);
Error aesEncrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 std::vector<unsigned char>& encrypted);

// Recognises the version by the first byte, falling back to version 0 when a versioned attempt
// fails. Throws EncryptionVersionMismatchException when the key is shorter than 16 bytes at the
// version-0 step.
Error aesDecrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& decrypted);

// Success when `version` is at or above the minimum encryption version.
Error isDecryptionVersionAllowed(int version);

}  // namespace core::system::crypto

#endif  // SHARED_CORE_SYSTEM_ENCRYPTION_ENCRYPTION_VERSION_HPP
