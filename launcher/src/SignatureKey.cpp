/*
 * Supplies the PEM text of a signature public key, either the built-in one or one read from a
 * file. Text from a file has to parse as an RSA key in OpenSSL before it is handed over, so *pKey
 * is written only on success and keeps its old value on an error.
 */
#include <launcher/SignatureKey.hpp>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace job_launcher {

namespace {

bool isRsaPublicKey(const std::string& pem) {
  // The BIO reads straight from pem's buffer without copying it, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio)
    return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  return key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA;
}

}  // namespace

core::Error loadSignaturePublicKey(const std::string& file, std::string* pKey) {
  // An empty name selects the built-in key, which skips the parse.
  if (file.empty()) {
    *pKey = builtinSignaturePublicKey();
    return core::Success();
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    const int code = errno != 0 ? errno : ENOENT;
    return core::systemError(
        code, "signature-public-key-file " + file + " in launcher.conf cannot be read",
        ERROR_LOCATION);
  }
  std::ostringstream text;
  text << stream.rdbuf();
  if (!isRsaPublicKey(text.str())) {
    return core::systemError(EINVAL,
                             "signature-public-key-file " + file +
                                 " in launcher.conf does not hold a PEM RSA public key",
                             ERROR_LOCATION);
  }
  *pKey = text.str();
  return core::Success();
}

}  // namespace job_launcher
