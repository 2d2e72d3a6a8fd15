/*
 * Encrypts and decrypts byte buffers in three layouts: bare cipher text (version 0), a leading
 * 0x01 byte (version 1), or a leading 0x02 byte with a 16-byte tag at the end (version 2).
 * Encryption picks the layout from the configured maximum, while decryption looks at the first
 * byte and may fall back to version 0, which the configured minimum can forbid. Failures arrive in
 * two ways: a key too short for the version throws EncryptionVersionMismatchException, other
 * checks and the cipher calls return an Error. Callers have to handle both.
 */
#include <shared_core/system/encryption/EncryptionVersion.hpp>

#include <climits>
#include <string>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/Crypto.hpp>
#include <shared_core/system/encryption/EncryptionConfiguration.hpp>

#include "../CipherSizes.hpp"
#include "../CryptoErrors.hpp"

namespace core::system::crypto {

namespace {

// Both markers are part of the stored format: with other values, existing texts would no longer be
// recognised and would be tried as version 0.
constexpr unsigned char kVersion1Marker = 0x01;
constexpr unsigned char kVersion2Marker = 0x02;
constexpr std::size_t kTagBytes = 16;

// Room for the marker, a padding block and the tag on top of the data, within OpenSSL's int.
constexpr std::size_t kLargestData = static_cast<std::size_t>(INT_MAX) - 64;

Error encryptVersion0(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                      const std::vector<unsigned char>& iv, std::vector<unsigned char>& out) {
  // The check comes before the resize, so a throw leaves the caller's buffer as it was.
  if (key.size() < kV1KeyBytes)
    throw EncryptionVersionMismatchException();
  // The buffer starts with 32 bytes to spare for padding and is then cut to what the cipher wrote:
  // 7 bytes of data get 39 bytes of room and end as 16.
  out.resize(data.size() + 32);
  int written = 0;
  Error error =
      v1::aesEncrypt(data.data(), static_cast<int>(data.size()), key, iv, written, out.data());
  out.resize(static_cast<std::size_t>(written));
  return error;
}

Error encryptVersion1(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                      const std::vector<unsigned char>& iv, std::vector<unsigned char>& out) {
  if (key.size() < kV1KeyBytes)
    throw EncryptionVersionMismatchException();
  // One byte more than in version 0, for the marker. The cipher writes from index 1, which leaves
  // index 0 free for it.
  out.resize(data.size() + 33);
  int written = 0;
  Error error =
      v1::aesEncrypt(data.data(), static_cast<int>(data.size()), key, iv, written, out.data() + 1);
  out.resize(static_cast<std::size_t>(written) + 1);
  out[0] = kVersion1Marker;
  return error;
}

Error encryptVersion2(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                      const std::vector<unsigned char>& iv, std::vector<unsigned char>& out) {
  if (key.size() < kV2KeyBytes)
    throw EncryptionVersionMismatchException();
  // 49 is the marker, 32 spare bytes and the 16-byte tag. The final layout is marker, cipher text,
  // tag, so 7 bytes of data become 1 + 7 + 16 = 24.
  out.resize(data.size() + 49);
  std::vector<unsigned char> tag(kTagBytes, 0);
  int written = 0;
  // The marker is also an input to the cipher call. decryptVersioned passes the same byte, and the
  // two calls must stay in step.
  Error error = v2::aesEncrypt(data.data(), static_cast<int>(data.size()), key, iv,
                               &kVersion2Marker, 1, tag, written, out.data() + 1);
  if (error) {
    out.clear();
    return error;
  }
  out.resize(static_cast<std::size_t>(written) + 1 + kTagBytes);
  out[0] = kVersion2Marker;
  std::copy(tag.begin(), tag.end(), out.begin() + 1 + written);
  return Success();
}

// Throws EncryptionVersionMismatchException for every way the versioned attempt can fail, so
// that the caller falls back to version 0 in one place.
void decryptVersioned(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                      const std::vector<unsigned char>& iv, std::vector<unsigned char>& out) {
  // Relies on aesDecrypt having checked that data is not empty and starts with one of the two
  // markers: whatever is not 0x02 is treated as version 1 below.
  if (data[0] == kVersion2Marker) {
    // The length test also protects the unsigned subtraction that follows: 17 bytes leave a cipher
    // text of 0, but 16 would wrap around to a huge count.
    if (key.size() < kV2KeyBytes || data.size() < 1 + kTagBytes)
      throw EncryptionVersionMismatchException();
    const std::size_t cipherCount = data.size() - 1 - kTagBytes;
    // Decrypts into a local buffer so that a failed attempt leaves out untouched for the version 0
    // fallback.
    std::vector<unsigned char> decrypted(cipherCount);
    Error error =
        v2::aesDecrypt(data.data() + 1, static_cast<int>(cipherCount), key, iv, &kVersion2Marker, 1,
                       data.data() + 1 + cipherCount, static_cast<int>(kTagBytes), decrypted);
    if (error)
      throw EncryptionVersionMismatchException();
    out = std::move(decrypted);
    return;
  }

  if (key.size() < kV1KeyBytes)
    throw EncryptionVersionMismatchException();
  std::vector<unsigned char> decrypted(data.size() - 1);
  Error error =
      v1::aesDecrypt(data.data() + 1, static_cast<int>(data.size() - 1), key, iv, decrypted);
  if (error)
    throw EncryptionVersionMismatchException();
  out = std::move(decrypted);
}

}  // namespace

Error aesEncrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& encrypted) {
  // Read once, so the range check and the switch see the same value even if the setting changes in
  // between. After the check, the default branch can only mean 2.
  const int maximum = getMaximumEncryptionVersion();
  if (maximum < 0 || maximum > 2) {
    return invalidArgumentError("Encryption version error: Unrecognized maximum version value: " +
                                    safe_convert::numberToString(maximum),
                                ERROR_LOCATION);
  }
  // Keeps the casts to int in the helpers from overflowing, with room for what each version adds.
  if (data.size() > kLargestData)
    return invalidArgumentError("Invalid data length", ERROR_LOCATION);

  switch (maximum) {
    case 0:
      return encryptVersion0(data, key, iv, encrypted);
    case 1:
      return encryptVersion1(data, key, iv, encrypted);
    default:
      return encryptVersion2(data, key, iv, encrypted);
  }
}

Error aesEncrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 std::vector<unsigned char>& encrypted) {
  return aesEncrypt(data, key, std::vector<unsigned char>(), encrypted);
}

Error aesDecrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& decrypted) {
  // An empty Base64 envelope decodes to nothing: there is no version byte to look at.
  if (data.empty())
    return invalidArgumentError("Encrypted data is empty", ERROR_LOCATION);
  if (data.size() > kLargestData)
    return invalidArgumentError("Invalid data length", ERROR_LOCATION);

  if (data[0] == kVersion1Marker || data[0] == kVersion2Marker) {
    // Version 1 is refused outright; a version-0 text that merely starts with 0x01 would be
    // refused by the same minimum anyway.
    if (data[0] == kVersion1Marker) {
      // With a minimum of 2, a text starting with 0x01 ends here and no decryption is attempted.
      Error error = isDecryptionVersionAllowed(1);
      if (error)
        return error;
    }
    try {
      decryptVersioned(data, key, iv, decrypted);
      return Success();
    } catch (const std::exception&) {
      // Version 0 has no marker, so a version-0 text may begin with either byte.
      log::logDebugMessage("Failed to decrypt versioned encryption. Attempting v0 decryption.",
                           ERROR_LOCATION);
    }
  }

  // Reached by texts without a marker and by failed versioned attempts. A minimum of 1 or more
  // therefore switches the fallback off, and the error then names v0 even if the text began with
  // 0x02.
  Error error = isDecryptionVersionAllowed(0);
  if (error)
    return error;
  // This throw is outside the try block above, so it reaches the caller.
  if (key.size() < kV1KeyBytes)
    throw EncryptionVersionMismatchException();

  // The whole buffer is cipher text here, including a first byte that looked like a marker.
  std::vector<unsigned char> plain(data.size());
  error = v1::aesDecrypt(data.data(), static_cast<int>(data.size()), key, iv, plain);
  if (error)
    return error;
  decrypted = std::move(plain);
  return Success();
}

// Only a lower bound, and inclusive: a minimum of 1 refuses version 0 and admits 1 and 2.
Error isDecryptionVersionAllowed(int version) {
  const int minimum = getMinimumEncryptionVersion();
  if (version < minimum) {
    return invalidArgumentError("Encryption version error: Attempted v" +
                                    safe_convert::numberToString(version) +
                                    " decryption when minimum encryption version is: v" +
                                    safe_convert::numberToString(minimum),
                                ERROR_LOCATION);
  }
  return Success();
}

}  // namespace core::system::crypto
