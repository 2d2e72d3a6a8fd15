// Cryptographic operations with fixed parameters (OpenSSL Base64, random bytes, PBKDF2, the two
// AES ciphers behind the encryption versions) and the text envelopes that carry encrypted
// secrets. Keys, salts and initialisation vectors always come from the caller.

#ifndef SHARED_CORE_SYSTEM_CRYPTO_HPP
#define SHARED_CORE_SYSTEM_CRYPTO_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>

namespace core::system::crypto {

// An error from the oldest pending OpenSSL error of the calling thread: "system" EBADMSG with
// OpenSSL's text as "description", or, when nothing is pending, a WARNING log line and
// "system" EOPNOTSUPP. Call it on the thread whose OpenSSL call failed, before any other one.
Error getLastCryptoError(const ErrorLocation& location);

// Base64 through OpenSSL's filter: one line, "=" padded. `out` is replaced.
Error base64Encode(const unsigned char* data, int count, std::string& out);
Error base64Encode(const std::vector<unsigned char>& data, std::string& out);

// White space is skipped; any other character outside the alphabet, "=" anywhere but in the one
// or two padding characters at the end, a length that is not a multiple of 4, and a non-empty
// text that yields no bytes fail with "system" EILSEQ. An empty text succeeds and
// leaves the output untouched. The vector form replaces `out`, the text form appends to it.
Error base64Decode(const std::string& text, std::vector<unsigned char>& out);
Error base64Decode(const std::string& text, std::string& out);

// `out` is resized to `count` and filled with cryptographically strong random bytes.
Error random(std::uint32_t count, std::vector<unsigned char>& out);

// PBKDF2 with HMAC-SHA-256. Salts shorter than 16 bytes and fewer than 1000 iterations are
// refused ("generic" EINVAL) with an empty key.
Error PBKDF2_HMAC_SHA256(const std::string& password, const std::vector<unsigned char>& salt,
                         std::vector<unsigned char>& key, int keyLength, int iterations);

// The ciphers read the first 16 (v1) or 32 (v2) key bytes and the first 16 (v1) or 12 (v2) IV
// bytes; an empty IV hands no IV to OpenSSL. Shorter keys or non-empty shorter IVs are refused
// ("generic" EINVAL) before OpenSSL sees them.
namespace v1 {

// AES-128-CBC with PKCS#7 padding. `out` must hold count + 16 bytes; `outCount` (callers pass 0)
// grows by the bytes written and is 0 after a failure.
Error aesEncrypt(const unsigned char* data, int count, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, int& outCount, unsigned char* out);

// `out` must be presized to at least `count`; it shrinks to the plaintext on success.
Error aesDecrypt(const unsigned char* data, int count, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& out);

}  // namespace v1

namespace v2 {

// AES-256-GCM with additional authenticated data. `out` must hold `count` bytes; `tag` must
// already hold 16 bytes, which are overwritten with the tag.
Error aesEncrypt(const unsigned char* data, int count, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, const unsigned char* aad, int aadCount,
                 std::vector<unsigned char>& tag, int& outCount, unsigned char* out);

// `out` must be presized to at least `count`; it shrinks to the plaintext on success and is
// emptied when the tag does not match.
Error aesDecrypt(const unsigned char* data, int count, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, const unsigned char* aad, int aadCount,
                 const unsigned char* tag, int tagCount, std::vector<unsigned char>& out);

}  // namespace v2

// Envelopes for secrets that travel as text. A key that does not fit the encryption version
// gives the "generic" EINVAL error "Encryption version mismatch error".

// The versioned ciphertext and a 256-byte random IV as two Base64 texts; both are replaced.
Error encryptToBase64(const std::string& plaintext, const std::string& key, std::string& ivText,
                      std::string& cipherText);

// The plaintext is appended to `plaintext`.
Error decryptFromBase64(const std::string& cipherText, const std::string& key,
                        const std::string& ivText, std::string& plaintext);

// The password becomes keyHash + Base64(32 IV bytes + versioned ciphertext) + keyHash.
Error encryptPassword(const std::string& key, const std::string& keyHash, std::string& password);
Error encryptPassword(const std::string& key, std::string& password);

// The envelope becomes the plaintext. A non-empty `keyHash` must equal the hash the envelope
// carries, when it carries one.
Error decryptPassword(const std::string& key, const std::string& keyHash, std::string& password);
Error decryptPassword(const std::string& key, std::string& password);

// (key hash, payload): a text longer than 16 characters whose first and last 8 characters are
// the same 8 upper-case hexadecimal digits carries that key hash around its payload.
std::pair<std::string, std::string> splitKeyHash(const std::string& text);
bool hasKeyHash(const std::string& text);

}  // namespace core::system::crypto

#endif  // SHARED_CORE_SYSTEM_CRYPTO_HPP
