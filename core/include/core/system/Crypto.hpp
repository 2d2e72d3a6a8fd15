// RSA key pairs and self-signed certificates, RSA-SHA-256 signatures, the process-wide RSA
// key pair whose public half is handed to clients for encrypting secrets to us, SHA-256 and
// HMAC-SHA-256. The foundation's half of the module (Base64, random bytes, AES, the OpenSSL
// error helper) is <shared_core/system/Crypto.hpp>, included here.
//
// Keys travel as PEM text. Every operation that can fail returns a core::Error: an OpenSSL
// failure is "system" EBADMSG with OpenSSL's text as "description". Out-parameters are
// written only on success.

#ifndef CORE_SYSTEM_CRYPTO_HPP
#define CORE_SYSTEM_CRYPTO_HPP

#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/system/Crypto.hpp>

// The two OpenSSL types the interface hands around, declared as OpenSSL itself does, so that
// this header does not pull OpenSSL in.
typedef struct evp_pkey_st EVP_PKEY;
typedef struct bignum_st BIGNUM;

namespace core::system::crypto {

// A new 4096-bit RSA key pair: PEM SubjectPublicKeyInfo and unencrypted PKCS#8 private key.
Error generateRsaKeyPair(std::string* pPublicKey, std::string* pPrivateKey);
// The same written to two files (created or truncated); the private key file is made 0600
// before anything is written into it.
Error generateRsaKeyFiles(const FilePath& publicKeyPath, const FilePath& privateKeyPath);

// A new 4096-bit key and a self-signed X.509 v1 certificate for it: serial 1, valid 365 days
// from now, subject C=US, O=Vexmoor Software and CN=`commonName` when that is not empty.
Error generateRsaCertAndKeyPair(const std::string& commonName, std::string& certificate,
                                std::string& privateKey);
// The same written to files: the key file 0600, the certificate 0644.
Error generateRsaCertAndKeyFiles(const std::string& commonName, const FilePath& certificatePath,
                                 const FilePath& keyPath);

// RSASSA-PKCS1-v1_5 over the SHA-256 digest of `message`; the signature is raw bytes, as
// long as the key's modulus. Keys are parsed on every call; an encrypted key is refused.
Error rsaSign(const std::string& message, const std::string& privateKey, std::string* pSignature);
// Success only when `signature` is a valid signature of `message` under `publicKey`.
Error rsaVerify(const std::string& message, const std::string& signature,
                const std::string& publicKey);

// Makes the process-wide 4096-bit key pair. Call it during start-up, before other threads
// use rsaPublicKey or rsaPrivateDecrypt; a failure keeps the earlier key.
Error rsaInit();
// The process-wide key's public exponent and modulus as upper-case hex (empty before rsaInit).
void rsaPublicKey(std::string* pExponent, std::string* pModulo);
// Decrypts "$RSA-OAEP$<base64>" (also "$RSAES-OAEP$", OAEP with SHA-256), "$$<base64>" or a
// plain Base64 text (PKCS#1 v1.5). A null key means the process-wide key.
Error rsaPrivateDecrypt(const std::string& cipherText, std::string* pPlainText,
                        EVP_PKEY* pKey = nullptr);

// Upper-case hex of the number; empty for a null pointer or when OpenSSL fails (logged).
std::string bn_to_string(const BIGNUM* number);

// The 32-byte binary digest.
Error sha256(const std::string& message, std::string* pHash);
// The digest as 64 lower-case hex digits.
Error sha256Hex(const std::string& message, std::string* pHash);

// HMAC-SHA-256 of `data` under `key`: 32 bytes.
Error HMAC_SHA2(const std::string& data, const std::vector<unsigned char>& key,
                std::vector<unsigned char>* pHMAC);
Error HMAC_SHA2(const std::string& data, const std::string& key, std::vector<unsigned char>* pHMAC);

}  // namespace core::system::crypto

#endif  // CORE_SYSTEM_CRYPTO_HPP
