/*
 * Turns bytes into Base64 and back, makes random bytes and password-derived keys, and runs AES
 * through OpenSSL in two forms: CBC in v1 and GCM with an authentication tag in v2. The envelope
 * functions at the end join these steps: they draw a random IV, encrypt, and encode the result as
 * text, then undo that in reverse. Failures come back as Error values, with OpenSSL's own taken
 * from its error queue by getLastCryptoError, and the envelope functions also turn a version
 * mismatch exception into an Error. Several functions expect the caller to size the output buffers
 * beforehand, and what an output holds after a failure differs from one function to the next.
 */
#include <shared_core/system/Crypto.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/encryption/EncryptionVersion.hpp>

#include "CipherSizes.hpp"
#include "CryptoErrors.hpp"

namespace core::system::crypto {

namespace {

// The IV lengths the ciphers read: one AES block for CBC, and OpenSSL's default of 12 bytes for
// GCM. checkCipherArguments uses them as minimums, so a longer IV is accepted and only its leading
// bytes take part.
constexpr std::size_t kV1IvBytes = 16;
constexpr std::size_t kV2IvBytes = 12;
constexpr int kGcmTagBytes = 16;

// The envelopes draw more IV bytes than either cipher reads. The whole IV is still stored or
// returned, so these lengths are part of the text format: decryptPassword cuts the decoded bytes
// at exactly kPasswordIvBytes, and changing that value would make stored passwords unreadable.
constexpr std::size_t kBase64IvBytes = 256;
constexpr std::size_t kPasswordIvBytes = 32;
// Length of the hash at each end of an encrypted password. splitKeyHash recognizes no other
// length, though encryptPassword does not check the one it is given.
constexpr std::size_t kKeyHashLength = 8;

// Frees every BIO linked to the head, not just the head itself, so one owner is enough for a
// filter with its source pushed behind it.
struct BioChainDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioChain = std::unique_ptr<BIO, BioChainDeleter>;

// Lets each early return in the cipher functions release the context, and with it the key
// schedule, which OpenSSL wipes as it frees it.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Refuses what would make OpenSSL read past the end of a buffer: a key shorter than the cipher
// reads, or an IV that is neither empty (no IV) nor as long as the cipher reads. IVs decoded
// from outside input can be any length.
Error checkCipherArguments(const unsigned char* data, int count,
                           const std::vector<unsigned char>& key, std::size_t keyBytes,
                           const std::vector<unsigned char>& iv, std::size_t ivBytes,
                           const ErrorLocation& location) {
  // A null pointer is accepted with a count of 0, since an empty vector's data() may be null.
  // Callers cast count to std::size_t only after this check, because a negative count would become
  // a huge size.
  if (count < 0 || (count > 0 && data == nullptr))
    return invalidArgumentError("Invalid data length", location);
  // A longer key passes and the cipher reads only its first keyBytes bytes, so two keys that
  // differ only beyond that point act as the same key.
  if (key.size() < keyBytes)
    return invalidArgumentError("Invalid key length", location);
  if (!iv.empty() && iv.size() < ivBytes)
    return invalidArgumentError("Invalid initialization vector length", location);
  return Success();
}

// OpenSSL takes a null pointer to mean that no IV is given. An empty vector's data() need not be
// null, so the empty case is mapped explicitly.
const unsigned char* ivPointer(const std::vector<unsigned char>& iv) {
  return iv.empty() ? nullptr : iv.data();
}

// A fixed set rather than isspace, so the answer does not depend on the process locale.
bool isBase64Space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Accepts '=' wherever it appears; base64Decode checks its position once the whole text has been
// collected.
bool isBase64Character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Malformed text gets EILSEQ, which keeps it apart from the invalid-argument errors used for bad
// lengths.
Error malformedBase64Error(const std::string& description, const ErrorLocation& location) {
  return core::systemError(EILSEQ, description, location);
}

Error versionMismatchError(const ErrorLocation& location) {
  return invalidArgumentError(EncryptionVersionMismatchException().what(), location);
}

}  // namespace

// Takes the oldest entry off the calling thread's OpenSSL error queue and leaves later ones there.
// The entry is removed by reading it, so call this once per failure, straight after the OpenSSL
// call that failed.
Error getLastCryptoError(const ErrorLocation& location) {
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char text[250];
    ERR_error_string_n(code, text, sizeof(text));
    return core::systemError(EBADMSG, std::string(text), location);
  }
  // An OpenSSL call can fail without queuing anything. The caller must still get an error rather
  // than Success, so this case has a code of its own and is logged with the caller's location.
  const std::string message = "getLastCryptoError called with no pending error";
  log::logWarningMessage(message, location);
  return core::systemError(EOPNOTSUPP, message, location);
}

// ---------------------------------------------------------------------------------------------
// Base64

Error base64Encode(const unsigned char* data, int count, std::string& out) {
  if (count < 0 || (count > 0 && data == nullptr))
    return invalidArgumentError("Invalid data length", ERROR_LOCATION);
  // Empty input gives empty text and replaces what out held, whereas base64Decode leaves its
  // output alone for empty text.
  if (count == 0) {
    out.clear();
    return Success();
  }

  // One line of standard Base64 with "=" padding, as OpenSSL's filter writes it without line
  // breaks; callers embed the text in JSON, headers and files. The block function also writes
  // a NUL after the text, which lands in the string's own terminator.
  // Long inputs go through in pieces of whole groups, so that no piece's text outgrows an int.
  constexpr int kPiece = 3 << 28;
  // Each group of three bytes, the last one possibly partial, becomes four characters: 5 bytes
  // give (5 + 2) / 3 = 2 groups and 8 characters. The sum is done in std::size_t because count + 2
  // could overflow an int.
  std::string encoded((static_cast<std::size_t>(count) + 2) / 3 * 4, '\0');
  auto* to = reinterpret_cast<unsigned char*>(encoded.data());
  // kPiece is 805306368, a multiple of 3, so padding can appear only in the last piece; a piece's
  // text is at most 1073741824 characters. EVP_EncodeBlock returns the length without the NUL, so
  // the next piece overwrites the NUL of the one before.
  for (int done = 0; done < count;) {
    const int piece = std::min(kPiece, count - done);
    to += EVP_EncodeBlock(to, data + done, piece);
    done += piece;
  }
  out = std::move(encoded);
  return Success();
}

Error base64Encode(const std::vector<unsigned char>& data, std::string& out) {
  // Checked before the cast, which would otherwise turn a larger size into a wrong or negative
  // count.
  if (data.size() > static_cast<std::size_t>(INT_MAX))
    return invalidArgumentError("Invalid data length", ERROR_LOCATION);
  return base64Encode(data.data(), static_cast<int>(data.size()), out);
}

// Strict decoding: white space is dropped first, then the alphabet, length and padding are checked
// before OpenSSL sees the text. On success out is replaced, on an error it is unchanged. Empty
// text is a success that also leaves out as it was, while text of white space alone is an error.
Error base64Decode(const std::string& text, std::vector<unsigned char>& out) {
  if (text.empty())
    return Success();

  // OpenSSL's filter silently drops or mangles what it does not understand; decide here
  // instead, so that malformed text is an error rather than other (or no) bytes. A trailing
  // line feed from a file or a pasted value is fine.
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (isBase64Space(c))
      continue;
    if (!isBase64Character(c)) {
      Error error = malformedBase64Error("Invalid character in Base64 text", ERROR_LOCATION);
      // The offset counts from the start of the original text, white space included, so it points
      // at the character the caller can see.
      error.addProperty("offset", safe_convert::numberToString(i));
      return error;
    }
    compact.push_back(static_cast<char>(c));
  }
  if (compact.size() > static_cast<std::size_t>(INT_MAX))
    return invalidArgumentError("Invalid data length", ERROR_LOCATION);
  if (compact.empty())
    return malformedBase64Error("Base64 text holds no data", ERROR_LOCATION);
  // The filter would also turn stray padding and a dangling tail into bytes or drop them.
  if (compact.size() % 4 != 0)
    return malformedBase64Error("Base64 text length is not a multiple of 4", ERROR_LOCATION);
  const std::size_t padding = compact.find('=');
  // Padding may only be the last one or two characters. "QQ==" passes with the first '=' at 2,
  // since 2 + 2 is not below 4; "Q===" fails because 1 + 2 is; "QQ=A" fails because something
  // other than '=' follows the first one.
  if (padding != std::string::npos &&
      (padding + 2 < compact.size() ||
       compact.find_first_not_of('=', padding) != std::string::npos))
    return malformedBase64Error("Misplaced Base64 padding", ERROR_LOCATION);

  BioChain chain(BIO_new(BIO_f_base64()));
  if (!chain)
    return getLastCryptoError(ERROR_LOCATION);
  // The memory BIO reads straight from compact without copying it, so compact must stay alive and
  // unchanged until the chain has been read.
  BIO* source = BIO_new_mem_buf(compact.data(), static_cast<int>(compact.size()));
  if (source == nullptr)
    return getLastCryptoError(ERROR_LOCATION);
  // From here the chain owns source as well, so no return below frees it separately. The flag is
  // needed because the text is now one line, and without it the filter expects line breaks.
  BIO_push(chain.get(), source);
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);

  // Four characters decode to at most three bytes, so the text's length is more than enough room.
  // The loop therefore ends on a read of 0, and the vector is cut to the bytes received.
  std::vector<unsigned char> decoded(compact.size());
  std::size_t total = 0;
  while (total < decoded.size()) {
    int read =
        BIO_read(chain.get(), decoded.data() + total, static_cast<int>(decoded.size() - total));
    if (read < 0)
      return getLastCryptoError(ERROR_LOCATION);
    if (read == 0)
      break;
    total += static_cast<std::size_t>(read);
  }
  if (total == 0)
    return malformedBase64Error("Base64 text holds no data", ERROR_LOCATION);

  decoded.resize(total);
  out = std::move(decoded);
  return Success();
}

// Appends to out instead of replacing it, unlike the overload for vectors. Decoding into a
// separate vector keeps out unchanged on an error.
Error base64Decode(const std::string& text, std::string& out) {
  std::vector<unsigned char> decoded;
  Error error = base64Decode(text, decoded);
  if (error)
    return error;
  out.append(decoded.begin(), decoded.end());
  return Success();
}

// ---------------------------------------------------------------------------------------------
// Random bytes and key derivation

Error random(std::uint32_t count, std::vector<unsigned char>& out) {
  if (count > static_cast<std::uint32_t>(INT_MAX))
    return invalidArgumentError("Invalid random byte count", ERROR_LOCATION);
  out.resize(count);
  if (count == 0)
    return Success();
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  return Success();
}

// Derives keyLength bytes from the password. The salt must have at least 16 bytes and the
// iterations number at least 1000. The key is emptied on each failure, so a caller can not go on
// with an old or half-made one.
Error PBKDF2_HMAC_SHA256(const std::string& password, const std::vector<unsigned char>& salt,
                         std::vector<unsigned char>& key, int keyLength, int iterations) {
  if (salt.size() < 16 || salt.size() > static_cast<std::size_t>(INT_MAX)) {
    key.clear();
    return invalidArgumentError("Invalid salt length", ERROR_LOCATION);
  }
  if (iterations < 1000) {
    key.clear();
    return invalidArgumentError("Iteration count too low", ERROR_LOCATION);
  }
  // An overlong password is reported with the key length message too, since both limits come from
  // OpenSSL's int parameters.
  if (keyLength < 0 || password.size() > static_cast<std::size_t>(INT_MAX)) {
    key.clear();
    return invalidArgumentError("Invalid key length", ERROR_LOCATION);
  }

  key.resize(static_cast<std::size_t>(keyLength));
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), keyLength,
                        key.data()) != 1) {
    key.clear();
    return getLastCryptoError(ERROR_LOCATION);
  }
  return Success();
}

// ---------------------------------------------------------------------------------------------
// Ciphers

namespace v1 {

// CBC adds 1 to 16 bytes of padding, so out needs room for count rounded up to the next multiple
// of 16, with a full extra block when count already is one: 20 bytes become 32, and 16 also become
// 32. The function can not check the size of out.
Error aesEncrypt(const unsigned char* data, int count, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, int& outCount, unsigned char* out) {
  Error error = checkCipherArguments(data, count, key, kV1KeyBytes, iv, kV1IvBytes, ERROR_LOCATION);
  if (!error && out == nullptr)
    error = invalidArgumentError("Invalid output buffer", ERROR_LOCATION);
  if (error) {
    outCount = 0;
    return error;
  }

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(),
                                     ivPointer(iv)) != 1) {
    outCount = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }

  int written = 0;
  if (EVP_EncryptUpdate(context.get(), out, &written, data, count) != 1) {
    outCount = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  int finalCount = 0;
  if (EVP_EncryptFinal_ex(context.get(), out + written, &finalCount) != 1) {
    outCount = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  // Added to the caller's value, not assigned, so a caller who wants just this length must pass in
  // 0. Failures set it to 0.
  outCount += written + finalCount;
  return Success();
}

// The caller sizes out to at least count bytes beforehand, and it is cut to the plaintext
// afterwards. OpenSSL holds back the last block until the final call to strip its padding: for 32
// bytes made from 20, the update writes 16, the final call 4, and out ends at 20.
Error aesDecrypt(const unsigned char* data, int count, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& out) {
  Error error = checkCipherArguments(data, count, key, kV1KeyBytes, iv, kV1IvBytes, ERROR_LOCATION);
  if (error)
    return error;
  // A single-shot CBC decryption never writes more bytes than it is given.
  if (out.size() < static_cast<std::size_t>(count))
    return invalidArgumentError("Invalid output buffer", ERROR_LOCATION);
  // An empty vector may have no storage; OpenSSL still wants somewhere to write nothing.
  unsigned char spare[16];
  unsigned char* target = out.empty() ? spare : out.data();

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), ivPointer(iv)) != 1)
    return getLastCryptoError(ERROR_LOCATION);

  int written = 0;
  if (EVP_DecryptUpdate(context.get(), target, &written, data, count) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  int finalCount = 0;
  if (EVP_DecryptFinal_ex(context.get(), target + written, &finalCount) != 1)
    return getLastCryptoError(ERROR_LOCATION);
  out.resize(static_cast<std::size_t>(written + finalCount));
  return Success();
}

}  // namespace v1

namespace v2 {

// GCM adds no padding, so the ciphertext is as long as the plaintext and out needs count bytes; it
// may be null when count is 0. The caller sizes tag to at least 16 bytes, and only the first 16
// are written. The additional data is authenticated but not encrypted, and decryption must be
// given the same bytes.
Error aesEncrypt(const unsigned char* data, int count, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, const unsigned char* aad, int aadCount,
                 std::vector<unsigned char>& tag, int& outCount, unsigned char* out) {
  Error error = checkCipherArguments(data, count, key, kV2KeyBytes, iv, kV2IvBytes, ERROR_LOCATION);
  if (!error && (aadCount < 0 || (aadCount > 0 && aad == nullptr)))
    error = invalidArgumentError("Invalid additional data length", ERROR_LOCATION);
  if (!error && tag.size() < static_cast<std::size_t>(kGcmTagBytes))
    error = invalidArgumentError("Invalid tag length", ERROR_LOCATION);
  if (!error && count > 0 && out == nullptr)
    error = invalidArgumentError("Invalid output buffer", ERROR_LOCATION);
  if (error) {
    outCount = 0;
    return error;
  }
  unsigned char spare[16];
  unsigned char* target = out == nullptr ? spare : out;

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                     ivPointer(iv)) != 1) {
    outCount = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }

  int ignored = 0;
  // A null output pointer tells OpenSSL that these bytes are additional data. They must go in
  // before any plaintext.
  if (aadCount >= 1 && EVP_EncryptUpdate(context.get(), nullptr, &ignored, aad, aadCount) != 1) {
    outCount = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  int written = 0;
  if (count > 0 && EVP_EncryptUpdate(context.get(), target, &written, data, count) != 1) {
    outCount = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  int finalCount = 0;
  if (EVP_EncryptFinal_ex(context.get(), target + written, &finalCount) != 1) {
    outCount = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  // The tag exists only once the final call has succeeded, so this can not move up.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, tag.data()) != 1) {
    outCount = 0;
    return getLastCryptoError(ERROR_LOCATION);
  }
  outCount += written + finalCount;
  return Success();
}

// The caller sizes out to at least count bytes. Plaintext lands there before the tag has been
// checked, so it counts as valid only on Success; each failure, bad arguments included, empties
// out.
Error aesDecrypt(const unsigned char* data, int count, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, const unsigned char* aad, int aadCount,
                 const unsigned char* tag, int tagCount, std::vector<unsigned char>& out) {
  Error error = checkCipherArguments(data, count, key, kV2KeyBytes, iv, kV2IvBytes, ERROR_LOCATION);
  if (!error && (aadCount < 0 || (aadCount > 0 && aad == nullptr)))
    error = invalidArgumentError("Invalid additional data length", ERROR_LOCATION);
  if (!error && (tag == nullptr || tagCount < 1 || tagCount > kGcmTagBytes))
    error = invalidArgumentError("Invalid tag length", ERROR_LOCATION);
  if (!error && out.size() < static_cast<std::size_t>(count))
    error = invalidArgumentError("Invalid output buffer", ERROR_LOCATION);
  if (error) {
    out.clear();
    return error;
  }
  unsigned char spare[16];
  unsigned char* target = out.empty() ? spare : out.data();

  // The location is a parameter so that the error names the step that failed, not this lambda.
  auto fail = [&out](const ErrorLocation& location) {
    // Nothing of an unauthenticated decryption may reach the caller.
    out.clear();
    return getLastCryptoError(location);
  };

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), ivPointer(iv)) != 1)
    return fail(ERROR_LOCATION);

  int ignored = 0;
  if (aadCount >= 1 && EVP_DecryptUpdate(context.get(), nullptr, &ignored, aad, aadCount) != 1)
    return fail(ERROR_LOCATION);
  int written = 0;
  if (count > 0 && EVP_DecryptUpdate(context.get(), target, &written, data, count) != 1)
    return fail(ERROR_LOCATION);
  // OpenSSL only reads the tag; the control interface is not const-correct.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagCount,
                          const_cast<unsigned char*>(tag)) != 1)
    return fail(ERROR_LOCATION);
  int finalCount = 0;
  // This call compares the tag with the one computed over the additional data and the ciphertext,
  // so the expected tag has to be set before it.
  if (EVP_DecryptFinal_ex(context.get(), target + written, &finalCount) < 1)
    return fail(ERROR_LOCATION);
  out.resize(static_cast<std::size_t>(written + finalCount));
  return Success();
}

}  // namespace v2

// ---------------------------------------------------------------------------------------------
// Envelopes

Error encryptToBase64(const std::string& plaintext, const std::string& key, std::string& ivText,
                      std::string& cipherText) {
  try {
    std::vector<unsigned char> data(plaintext.begin(), plaintext.end());
    std::vector<unsigned char> keyBytes(key.begin(), key.end());

    std::vector<unsigned char> iv;
    Error error = random(kBase64IvBytes, iv);
    if (error)
      return error;

    std::vector<unsigned char> encrypted;
    error = aesEncrypt(data, keyBytes, iv, encrypted);
    if (error)
      return error;

    std::string ivEncoded;
    error = base64Encode(iv, ivEncoded);
    if (error)
      return error;
    std::string cipherEncoded;
    error = base64Encode(encrypted, cipherEncoded);
    if (error)
      return error;

    ivText = std::move(ivEncoded);
    cipherText = std::move(cipherEncoded);
    return Success();
  } catch (const EncryptionVersionMismatchException&) {
    return versionMismatchError(ERROR_LOCATION);
  }
}

Error decryptFromBase64(const std::string& cipherText, const std::string& key,
                        const std::string& ivText, std::string& plaintext) {
  try {
    std::vector<unsigned char> keyBytes(key.begin(), key.end());

    std::vector<unsigned char> iv;
    Error error = base64Decode(ivText, iv);
    if (error)
      return error;
    std::vector<unsigned char> encrypted;
    error = base64Decode(cipherText, encrypted);
    if (error)
      return error;

    std::vector<unsigned char> decrypted;
    error = aesDecrypt(encrypted, keyBytes, iv, decrypted);
    if (error)
      return error;

    // Appended, so a caller who wants only this plaintext passes an empty string.
    plaintext.append(decrypted.begin(), decrypted.end());
    return Success();
  } catch (const EncryptionVersionMismatchException&) {
    return versionMismatchError(ERROR_LOCATION);
  }
}

// Replaces the password with keyHash, Base64 of the IV followed by the ciphertext, and keyHash
// again; an empty keyHash leaves just the Base64. With an 8-character hash and 16 encrypted bytes,
// 32 + 16 = 48 bytes become 64 characters, 80 in all. For splitKeyHash to find the hash later it
// must be 8 uppercase hex digits. On an error the password stays in plain text, so check the
// result before storing it.
Error encryptPassword(const std::string& key, const std::string& keyHash, std::string& password) {
  try {
    std::vector<unsigned char> keyBytes(key.begin(), key.end());
    std::vector<unsigned char> data(password.begin(), password.end());

    std::vector<unsigned char> iv;
    Error error = random(kPasswordIvBytes, iv);
    if (error)
      return error;

    std::vector<unsigned char> encrypted;
    error = aesEncrypt(data, keyBytes, iv, encrypted);
    if (error)
      return error;

    std::vector<unsigned char> joined(iv);
    joined.insert(joined.end(), encrypted.begin(), encrypted.end());
    std::string encoded;
    error = base64Encode(joined, encoded);
    if (error)
      return error;

    password = keyHash + encoded + keyHash;
    return Success();
  } catch (const EncryptionVersionMismatchException&) {
    return versionMismatchError(ERROR_LOCATION);
  }
}

Error encryptPassword(const std::string& key, std::string& password) {
  return encryptPassword(key, std::string(), password);
}

// Reverses encryptPassword in place; the password keeps its encrypted text unless every step
// succeeds.
Error decryptPassword(const std::string& key, const std::string& keyHash, std::string& password) {
  if (key.empty())
    return Error("encrypt", 1, "Cannot decrypt password due to missing secure key", ERROR_LOCATION);

  try {
    auto [textHash, payload] = splitKeyHash(password);
    // Compared only when both sides have a hash, so text without one, or a caller who passes none,
    // goes on to decryption. Checking first lets a wrong key be reported as such, not as a cipher
    // failure.
    if (!textHash.empty() && !keyHash.empty() && textHash != keyHash) {
      return Error("encryption", 1,
                   "Cannot decrypt password due to mismatched keys, encryption key hash (" +
                       textHash + "), decryption key hash (" + keyHash + ")",
                   ERROR_LOCATION);
    }

    std::vector<unsigned char> decoded;
    Error error = base64Decode(payload, decoded);
    if (error)
      return error;
    // Exactly 32 bytes would be an IV with no ciphertext behind it, so that is refused too. The
    // check also keeps the iterator arithmetic below within the vector.
    if (decoded.size() <= kPasswordIvBytes)
      return Error("encryption", 1, "The encrypted password is too short", ERROR_LOCATION);

    std::vector<unsigned char> iv(decoded.begin(), decoded.begin() + kPasswordIvBytes);
    std::vector<unsigned char> encrypted(decoded.begin() + kPasswordIvBytes, decoded.end());
    std::vector<unsigned char> keyBytes(key.begin(), key.end());
    std::vector<unsigned char> decrypted;
    error = aesDecrypt(encrypted, keyBytes, iv, decrypted);
    if (error)
      return error;

    password.assign(decrypted.begin(), decrypted.end());
    return Success();
  } catch (const EncryptionVersionMismatchException&) {
    return versionMismatchError(ERROR_LOCATION);
  }
}

// Skips the hash comparison, but a hash around the text is still recognized and removed.
Error decryptPassword(const std::string& key, std::string& password) {
  return decryptPassword(key, std::string(), password);
}

// Returns the hash and the text between its two copies, or an empty hash and the whole text.
// "1A2B3C4DQUJD1A2B3C4D" has 20 characters, so the middle is 20 - 16 = 4 long and the result is
// "1A2B3C4D" and "QUJD". Text of 16 characters or fewer is never split, as nothing would be left
// between the hashes.
std::pair<std::string, std::string> splitKeyHash(const std::string& text) {
  if (text.size() > 2 * kKeyHashLength) {
    std::string head = text.substr(0, kKeyHashLength);
    std::string tail = text.substr(text.size() - kKeyHashLength);
    // Hex digits are Base64 characters too, so the start alone can not show that a hash is there;
    // both ends must be equal. Lowercase digits do not count.
    if (head == tail && head.find_first_not_of("0123456789ABCDEF") == std::string::npos)
      return {head, text.substr(kKeyHashLength, text.size() - 2 * kKeyHashLength)};
  }
  return {std::string(), text};
}

bool hasKeyHash(const std::string& text) {
  return !splitKeyHash(text).first.empty();
}

}  // namespace core::system::crypto
