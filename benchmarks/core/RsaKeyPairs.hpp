// RSA key pairs made once per benchmark program, as PEM texts.

#ifndef VX_BENCHMARKS_RSA_KEY_PAIRS_HPP
#define VX_BENCHMARKS_RSA_KEY_PAIRS_HPP

#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace vx_bench {

struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

inline KeyPair makeKeyPair(unsigned bits) {
  KeyPair keys;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  BIO* privateOut = BIO_new(BIO_s_mem());
  BIO* publicOut = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(privateOut, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(publicOut, key);
  keys.privateKey = bioText(privateOut);
  keys.publicKey = bioText(publicOut);
  BIO_free(privateOut);
  BIO_free(publicOut);
  EVP_PKEY_free(key);
  return keys;
}

// The pair of `bits` bits (2048 or 4096), made on first use.
inline const KeyPair& keysOf(unsigned bits) {
  static const KeyPair k2048 = makeKeyPair(2048);
  static const KeyPair k4096 = makeKeyPair(4096);
  return bits == 2048 ? k2048 : k4096;
}

}  // namespace vx_bench

#endif  // VX_BENCHMARKS_RSA_KEY_PAIRS_HPP
