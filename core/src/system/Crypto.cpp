/*
 * Wraps OpenSSL to make RSA keys and self-signed certificates, sign and verify, decrypt, and
 * compute SHA-256 digests and HMACs. The public operations that return an Error begin by emptying
 * the calling thread's OpenSSL error queue, from which later failures are mostly reported. One key
 * pair serves the whole process: rsaInit makes it, rsaPublicKey hands out its public half as text,
 * and rsaPrivateDecrypt falls back on it when given no key. Signing, verifying and HMAC look their
 * keys up in small caches guarded by mutexes, so that repeated use of a key skips its set-up.
 */
#include <core/system/Crypto.hpp>

#include <cerrno>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <shared_core/Logger.hpp>

namespace core::system::crypto {

namespace {

constexpr int kRsaBits = 4096;
constexpr long kCertificateValiditySeconds = 31536000L;  // 365 days

// These deleters let an early return release what it holds. Freeing a file BIO also closes its
// file, which writes out what is still buffered.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The process-wide key pair and its public texts; written by rsaInit during start-up only.
PkeyPtr s_rsaKey;
std::string s_rsaModulo;
std::string s_rsaExponent;

// A pass-phrase callback that refuses: a server must never stop to prompt on a terminal for
// the pass phrase of an encrypted key, so such a key simply fails to load.
int refusePassPhrase(char*, int, int, void*) {
  return -1;
}

// Start each operation with an empty error queue, so that the error reported for a failed
// step is that step's own and not one left behind by an earlier, unrelated call.
void clearCryptoErrors() {
  ERR_clear_error();
}

// Call this straight after the failing step, since another OpenSSL call may change the queue.
// Emptying the queue afterwards keeps these entries out of the next failure's report.
Error cryptoError(const ErrorLocation& location) {
  Error error = getLastCryptoError(location);
  ERR_clear_error();
  return error;
}

// Copies the bytes, because BIO_get_mem_data returns a pointer into the BIO's own buffer, which
// goes when the BIO is freed. A BIO that nothing was written to gives an empty string.
std::string bioContents(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr)
    return std::string();
  return std::string(data, static_cast<std::size_t>(length));
}

Error generateRsaKey(PkeyPtr& key) {
  // The bit count travels through variable arguments and is read there as a size_t, so the int
  // constant must be cast: no conversion happens on its own.
  key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kRsaBits)));
  if (!key)
    return cryptoError(ERROR_LOCATION);
  return Success();
}

Error generateRsa(const BioPtr& publicKeyOut, const BioPtr& privateKeyOut) {
  PkeyPtr key;
  Error error = generateRsaKey(key);
  if (error)
    return error;
  if (PEM_write_bio_PUBKEY(publicKeyOut.get(), key.get()) != 1)
    return cryptoError(ERROR_LOCATION);
  // With no cipher and no pass phrase the private key is written as unencrypted PEM.
  if (PEM_write_bio_PrivateKey(privateKeyOut.get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1)
    return cryptoError(ERROR_LOCATION);
  return Success();
}

Error addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  // The length of -1 makes OpenSSL measure the value up to its first zero byte; the other -1 and
  // the 0 append it as a name component of its own. OpenSSL limits some fields: a CN of more than
  // 64 characters fails here.
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                 0) != 1)
    return cryptoError(ERROR_LOCATION);
  return Success();
}

Error generateRsaCertAndKey(const std::string& commonName, const BioPtr& certificateOut,
                            const BioPtr& keyOut) {
  PkeyPtr key;
  Error error = generateRsaKey(key);
  if (error)
    return error;

  // The building steps are checked too: a certificate that silently lacks its key, validity
  // or signature would only fail later, far from the cause. The version is left unset, which
  // makes an X.509 version 1 certificate.
  X509Ptr certificate(X509_new());
  if (!certificate)
    return cryptoError(ERROR_LOCATION);
  if (ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) != 1)
    return cryptoError(ERROR_LOCATION);
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kCertificateValiditySeconds) ==
          nullptr)
    return cryptoError(ERROR_LOCATION);
  if (X509_set_pubkey(certificate.get(), key.get()) != 1)
    return cryptoError(ERROR_LOCATION);

  // The name still belongs to the certificate: it must not be freed, and entries added to it
  // change the certificate directly.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  error = addNameEntry(name, "C", "US");
  if (!error)
    error = addNameEntry(name, "O", "Vexmoor Software");
  if (!error && !commonName.empty())
    error = addNameEntry(name, "CN", commonName);
  if (error)
    return error;
  // Issuer and subject are the same name, and the signing key is the one the certificate carries,
  // which makes it self-signed.
  if (X509_set_issuer_name(certificate.get(), name) != 1)
    return cryptoError(ERROR_LOCATION);
  // Signing follows the setters because the signature covers the fields they fill; a later change
  // would invalidate it. X509_sign returns the signature's size, 512 for a 4096-bit key, so
  // failure is zero or less and not "other than 1".
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
    return cryptoError(ERROR_LOCATION);

  if (PEM_write_bio_X509(certificateOut.get(), certificate.get()) != 1)
    return cryptoError(ERROR_LOCATION);
  if (PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return cryptoError(ERROR_LOCATION);
  return Success();
}

Error openForWriting(const FilePath& path, BioPtr& bio) {
  // Mode "w" creates the file or empties an existing one at once, so a caller that fails later
  // leaves an empty or partial file behind.
  bio.reset(BIO_new_file(path.getPath().c_str(), "w"));
  if (!bio) {
    Error error = cryptoError(ERROR_LOCATION);
    error.addProperty("path", path);
    return error;
  }
  return Success();
}

void sha256Raw(const std::string& message, unsigned char* pHash) {
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), pHash);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key pairs and certificates

Error generateRsaKeyPair(std::string* pPublicKey, std::string* pPrivateKey) {
  clearCryptoErrors();
  BioPtr publicOut(BIO_new(BIO_s_mem()));
  if (!publicOut)
    return systemError(ENOMEM, "RSA bio key pair", ERROR_LOCATION);
  BioPtr privateOut(BIO_new(BIO_s_mem()));
  if (!privateOut)
    return systemError(ENOMEM, "RSA bio priv key", ERROR_LOCATION);

  // The caller's strings are assigned only after both halves have been written, so they keep their
  // old values on an error.
  Error error = generateRsa(publicOut, privateOut);
  if (error)
    return error;
  *pPublicKey = bioContents(publicOut.get());
  *pPrivateKey = bioContents(privateOut.get());
  return Success();
}

Error generateRsaKeyFiles(const FilePath& publicKeyPath, const FilePath& privateKeyPath) {
  clearCryptoErrors();
  BioPtr publicOut;
  // Both files are opened before the key is made, so that a path that cannot be written fails
  // before the slow key generation.
  Error error = openForWriting(publicKeyPath, publicOut);
  if (error)
    return error;
  BioPtr privateOut;
  error = openForWriting(privateKeyPath, privateOut);
  if (error)
    return error;
  // Closed to others before the key goes in.
  error = privateKeyPath.changeFileMode(Mode600);
  if (error)
    return error;
  return generateRsa(publicOut, privateOut);
}

Error generateRsaCertAndKeyPair(const std::string& commonName, std::string& certificate,
                                std::string& privateKey) {
  clearCryptoErrors();
  BioPtr certificateOut(BIO_new(BIO_s_mem()));
  if (!certificateOut)
    return systemError(ENOMEM, "RSA cert buffer", ERROR_LOCATION);
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  if (!keyOut)
    return systemError(ENOMEM, "RSA cert key buffer", ERROR_LOCATION);

  Error error = generateRsaCertAndKey(commonName, certificateOut, keyOut);
  if (error)
    return error;
  certificate = bioContents(certificateOut.get());
  privateKey = bioContents(keyOut.get());
  return Success();
}

Error generateRsaCertAndKeyFiles(const std::string& commonName, const FilePath& certificatePath,
                                 const FilePath& keyPath) {
  clearCryptoErrors();
  BioPtr certificateOut;
  Error error = openForWriting(certificatePath, certificateOut);
  if (error)
    return error;
  BioPtr keyOut;
  error = openForWriting(keyPath, keyOut);
  if (error)
    return error;
  // The mode is narrowed while the key file is still empty. The BIO opened above goes on writing
  // to it, since a mode change does not affect an open descriptor.
  error = keyPath.changeFileMode(Mode600);
  if (error)
    return error;
  error = generateRsaCertAndKey(commonName, certificateOut, keyOut);
  if (error)
    return error;
  return certificatePath.changeFileMode(Mode644);
}

// ---------------------------------------------------------------------------------------------
// Parsed keys

namespace {

using PemReader = EVP_PKEY* (*)(BIO*, EVP_PKEY**, pem_password_cb*, void*);

// Keys parsed from PEM text, by that text, so that signing and verifying with a key parse it
// once. A process uses a handful of keys; a bounded map that starts afresh when full keeps a
// caller that cycles through many keys from growing it. An EVP_PKEY is only read once made,
// which OpenSSL allows from many threads at a time.
class ParsedKeys {
 public:
  explicit ParsedKeys(PemReader reader) : reader_(reader) {}

  // The key, or null when the text holds none (the OpenSSL error queue then says why, and
  // nothing is kept) or, with `noMemory` set, when no memory buffer could be made for it.
  std::shared_ptr<EVP_PKEY> get(const std::string& pem, bool& noMemory) {
    noMemory = false;
    {
      // The lock covers the lookup only, so that parsing does not hold up other threads. Two
      // threads that miss on the same text both parse it; emplace then keeps the first key, and
      // the second caller uses its own equal one.
      std::lock_guard<std::mutex> guard(mutex_);
      auto found = keys_.find(pem);
      if (found != keys_.end())
        return found->second;
    }
    // The BIO reads the text in place, without a copy, so `pem` must stay alive and unchanged
    // until the parse is done.
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) {
      noMemory = true;
      return nullptr;
    }
    std::shared_ptr<EVP_PKEY> key(reader_(in.get(), nullptr, refusePassPhrase, nullptr),
                                  EVP_PKEY_free);
    if (!key)
      return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    // A 17th text drops the 16 kept keys and becomes the first entry of a fresh map. A key that a
    // caller still holds survives through its shared pointer and is freed with its last holder.
    if (keys_.size() >= kMaxKeys)
      keys_.clear();
    keys_.emplace(pem, key);
    return key;
  }

 private:
  static constexpr std::size_t kMaxKeys = 16;

  PemReader reader_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<EVP_PKEY>> keys_;
};

ParsedKeys& privateKeys() {
  // Created on first use, which C++ makes safe between threads, and never destroyed, so that a
  // thread still running at process exit cannot meet a destroyed cache. Private and public keys
  // have separate caches because each is bound to one PEM reader.
  static ParsedKeys* const keys = new ParsedKeys(PEM_read_bio_PrivateKey);
  return *keys;
}

ParsedKeys& publicKeys() {
  static ParsedKeys* const keys = new ParsedKeys(PEM_read_bio_PUBKEY);
  return *keys;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Signatures

Error rsaSign(const std::string& message, const std::string& privateKey, std::string* pSignature) {
  clearCryptoErrors();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256Raw(message, digest);

  bool noMemory = false;
  std::shared_ptr<EVP_PKEY> key = privateKeys().get(privateKey, noMemory);
  if (noMemory)
    return systemError(ENOMEM, "RSA sign", ERROR_LOCATION);
  if (!key)
    return cryptoError(ERROR_LOCATION);

  const int keySize = EVP_PKEY_get_size(key.get());
  std::string signature(keySize > 0 ? static_cast<std::size_t>(keySize) : 0, '\0');

  PkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!context)
    return systemError(ENOMEM, "EVP_PKEY_CTX_new()", ERROR_LOCATION);
  // EVP_PKEY_sign is given the digest, not the message. Naming SHA-256 makes OpenSSL check the
  // digest's length and put the hash's identifier into the padded block. rsaVerify must set the
  // same padding and hash, or no signature would match.
  if (EVP_PKEY_sign_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) <= 0)
    return cryptoError(ERROR_LOCATION);

  // Goes in as the room in the buffer and comes out as the number of bytes written.
  size_t length = signature.size();
  if (EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                    digest, sizeof(digest)) <= 0)
    return cryptoError(ERROR_LOCATION);
  signature.resize(length);
  *pSignature = std::move(signature);
  return Success();
}

Error rsaVerify(const std::string& message, const std::string& signature,
                const std::string& publicKey) {
  clearCryptoErrors();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256Raw(message, digest);

  bool noMemory = false;
  std::shared_ptr<EVP_PKEY> key = publicKeys().get(publicKey, noMemory);
  if (noMemory)
    return systemError(ENOMEM, "RSA bio public key", ERROR_LOCATION);
  if (!key) {
    ERR_clear_error();
    return systemError(ENOMEM, "RSA pub key", ERROR_LOCATION);
  }

  PkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!context)
    return systemError(ENOMEM, "EVP_PKEY_CTX_new()", ERROR_LOCATION);
  if (EVP_PKEY_verify_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) <= 0)
    return cryptoError(ERROR_LOCATION);

  // Only 1 is a valid signature; 0 (mismatch) and negative results (malformed input) fail.
  if (EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                      signature.size(), digest, sizeof(digest)) != 1)
    return cryptoError(ERROR_LOCATION);
  return Success();
}

// ---------------------------------------------------------------------------------------------
// The process-wide key pair

Error rsaInit() {
  clearCryptoErrors();
  if (RAND_poll() != 1 || RAND_status() != 1)
    return cryptoError(ERROR_LOCATION);

  // The new key stays local until its parameters have been read, so an error return leaves the
  // shared key and its texts as they were.
  PkeyPtr key;
  Error error = generateRsaKey(key);
  if (error)
    return error;

  BIGNUM* modulo = nullptr;
  // Given a null target, OpenSSL allocates the number and hands it to the caller. The holder takes
  // it at once, so that a failure on the exponent does not leak the modulus.
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &modulo) != 1)
    return cryptoError(ERROR_LOCATION);
  BnPtr moduloHolder(modulo);
  BIGNUM* exponent = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent) != 1)
    return cryptoError(ERROR_LOCATION);
  BnPtr exponentHolder(exponent);

  s_rsaModulo = bn_to_string(modulo);
  s_rsaExponent = bn_to_string(exponent);
  // This frees the key of any earlier call. rsaPrivateDecrypt reads the pointer without a lock, so
  // the two must not run at the same time.
  s_rsaKey = std::move(key);
  return Success();
}

void rsaPublicKey(std::string* pExponent, std::string* pModulo) {
  *pExponent = s_rsaExponent;
  *pModulo = s_rsaModulo;
}

Error rsaPrivateDecrypt(const std::string& cipherText, std::string* pPlainText, EVP_PKEY* pKey) {
  clearCryptoErrors();

  // The payload is either bare base64 or base64 after an algorithm name between dollar signs.
  // `algorithm` stays empty for the bare form.
  std::string algorithm;
  std::string encoded = cipherText;
  if (!cipherText.empty() && cipherText[0] == '$') {
    const std::size_t end = cipherText.find('$', 1);
    if (end == std::string::npos)
      return systemError(EOPNOTSUPP, "malformed payload", ERROR_LOCATION);
    // In "$RSAES-OAEP$QUJD" the second dollar sign is at 11, so the name is the 10 characters from
    // 1 on and the base64 text is "QUJD".
    algorithm = cipherText.substr(1, end - 1);
    encoded = cipherText.substr(end + 1);
    // Brings two spellings together for the test below: "RSAES-OAEP" keeps "-OAEP" from position 5
    // on and becomes "RSA-OAEP".
    if (algorithm.compare(0, 5, "RSAES") == 0)
      algorithm = "RSA" + algorithm.substr(5);
  }

  std::vector<unsigned char> cipherBytes;
  Error error = base64Decode(encoded, cipherBytes);
  if (error)
    return error;

  PkeyCtxPtr context(EVP_PKEY_CTX_new(pKey != nullptr ? pKey : s_rsaKey.get(), nullptr));
  if (!context || EVP_PKEY_decrypt_init(context.get()) < 1)
    return cryptoError(ERROR_LOCATION);

  // The encrypting side must use OAEP with SHA-256 too; without the explicit hash OpenSSL would
  // take SHA-1. An empty name keeps OpenSSL's default RSA padding, PKCS #1 v1.5, and any other
  // name is refused.
  if (algorithm == "RSA-OAEP") {
    if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) < 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) < 1)
      return cryptoError(ERROR_LOCATION);
  } else if (!algorithm.empty()) {
    return systemError(EOPNOTSUPP, "unknown algorithm " + algorithm, ERROR_LOCATION);
  }

  // With a null output the first call only reports how much room the plain text may need. The
  // second call sets `length` to the real size, which is why the buffer's size is kept apart for
  // the wipe.
  size_t length = 0;
  if (EVP_PKEY_decrypt(context.get(), nullptr, &length, cipherBytes.data(), cipherBytes.size()) < 1)
    return cryptoError(ERROR_LOCATION);

  // The plain text is a secret: its temporary copy is wiped whatever happens.
  const size_t allocated = length;
  // At least one byte is requested, because OPENSSL_malloc returns null for a size of zero, which
  // would look like a failed allocation.
  auto* buffer = static_cast<unsigned char*>(OPENSSL_malloc(allocated > 0 ? allocated : 1));
  if (buffer == nullptr)
    return cryptoError(ERROR_LOCATION);
  const int result =
      EVP_PKEY_decrypt(context.get(), buffer, &length, cipherBytes.data(), cipherBytes.size());
  if (result >= 1)
    pPlainText->assign(reinterpret_cast<const char*>(buffer), length);
  else
    error = cryptoError(ERROR_LOCATION);
  // A compiler may drop a plain memset on memory that is about to be freed; OPENSSL_cleanse is
  // made to stay.
  OPENSSL_cleanse(buffer, allocated > 0 ? allocated : 1);
  OPENSSL_free(buffer);
  return error;
}

// Gives uppercase hexadecimal with two digits per byte, so 65537 becomes "010001". Null and a
// failed conversion both give an empty string, and only the failure is logged.
std::string bn_to_string(const BIGNUM* number) {
  if (number == nullptr)
    return std::string();
  char* hex = BN_bn2hex(number);
  if (hex == nullptr) {
    log::logError(cryptoError(ERROR_LOCATION), ERROR_LOCATION);
    return std::string();
  }
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Digests and HMAC

Error sha256(const std::string& message, std::string* pHash) {
  clearCryptoErrors();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest) ==
      nullptr)
    return cryptoError(ERROR_LOCATION);
  // The result is 32 raw bytes, not text, and may contain zero bytes; sha256Hex gives the
  // printable form.
  pHash->assign(reinterpret_cast<const char*>(digest), sizeof(digest));
  return Success();
}

Error sha256Hex(const std::string& message, std::string* pHash) {
  clearCryptoErrors();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest) ==
      nullptr)
    return cryptoError(ERROR_LOCATION);
  std::ostringstream text;
  text << std::hex << std::nouppercase << std::setfill('0');
  // The width applies to one output only, so it is set again for each byte; with the fill it turns
  // the byte 10 into "0a". The cast makes the stream print a number instead of a character.
  for (unsigned char byte : digest)
    text << std::setw(2) << static_cast<unsigned int>(byte);
  *pHash = text.str();
  return Success();
}

namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// HMAC-SHA256 contexts set up with their key, by the key's bytes, so that a signature copies a
// ready context instead of fetching the algorithm and setting the key again. Bounded like the
// parsed keys above.
class HmacKeys {
 public:
  // A fresh context for `key`, ready for data, or null when OpenSSL refused.
  MacCtxPtr get(const unsigned char* key, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(key), size);
    // Held until the copy below is made, because another thread's clear() could otherwise free the
    // stored context during the copy. It also guards mac_, which makeContext sets.
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = contexts_.find(text);
    if (found == contexts_.end()) {
      MacCtxPtr context = makeContext(key, size);
      if (!context)
        return nullptr;
      if (contexts_.size() >= kMaxKeys)
        contexts_.clear();
      found = contexts_.emplace(std::move(text), std::move(context)).first;
    }
    // The caller feeds its data to a duplicate. The stored context must stay as it was after
    // set-up, or one message would carry over into the next signature.
    return MacCtxPtr(EVP_MAC_CTX_dup(found->second.get()));
  }

 private:
  static constexpr std::size_t kMaxKeys = 16;

  MacCtxPtr makeContext(const unsigned char* key, std::size_t size) {
    // Fetched once and then kept; a failed fetch leaves null, so the next call tries again.
    if (!mac_) {
      mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (!mac_)
        return nullptr;
    }
    MacCtxPtr context(EVP_MAC_CTX_new(mac_));
    if (!context)
      return nullptr;
    // A writable array, because the parameter constructor takes a non-const pointer. The size of 0
    // passed with it tells OpenSSL to measure the text.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    // An empty key still needs a pointer.
    static const unsigned char kNoKey = 0;
    if (EVP_MAC_init(context.get(), size == 0 ? &kNoKey : key, size, params) != 1)
      return nullptr;
    return context;
  }

  EVP_MAC* mac_ = nullptr;
  std::mutex mutex_;
  std::unordered_map<std::string, MacCtxPtr> contexts_;
};

HmacKeys& hmacKeys() {
  static HmacKeys* const keys = new HmacKeys();
  return *keys;
}

}  // namespace

Error HMAC_SHA2(const std::string& data, const std::vector<unsigned char>& key,
                std::vector<unsigned char>* pHMAC) {
  // The bytes are copied unchanged, zeros included, so both overloads give the same result and
  // share the cached contexts.
  return HMAC_SHA2(data, std::string(key.begin(), key.end()), pHMAC);
}

Error HMAC_SHA2(const std::string& data, const std::string& key,
                std::vector<unsigned char>* pHMAC) {
  clearCryptoErrors();
  MacCtxPtr context =
      hmacKeys().get(reinterpret_cast<const unsigned char*>(key.data()), key.size());
  // Room for the largest digest, 64 bytes; HMAC-SHA256 fills 32, and the resize below cuts the
  // vector to that.
  std::vector<unsigned char> mac(EVP_MAX_MD_SIZE);
  std::size_t length = 0;
  if (!context ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      EVP_MAC_final(context.get(), mac.data(), &length, mac.size()) != 1)
    return cryptoError(ERROR_LOCATION);
  mac.resize(length);
  *pHMAC = std::move(mac);
  return Success();
}

}  // namespace core::system::crypto
