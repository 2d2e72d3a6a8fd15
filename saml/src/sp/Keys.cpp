// Certificates and RSA private keys of the configuration, read from their PEM files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <shared_core/system/Crypto.hpp>
#include <tools_common/Errors.hpp>

#include <saml/sp/Config.hpp>

#include "Files.hpp"

namespace saml::sp {

namespace {

constexpr const char* kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEndCertificate = "-----END CERTIFICATE-----";

// OpenSSL's text for its latest failure (or `fallback` without one); the queue is cleared.
core::Error opensslError(const std::string& fallback, const core::ErrorLocation& location) {
  // Peeking at the last entry reports the most recent failure; older entries in the queue are
  // dropped by the clear below.
  const unsigned long code = ERR_peek_last_error();
  std::string text = fallback;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text = buffer;
  }
  ERR_clear_error();
  return tools::newError(text, location);
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

}  // namespace

// Reads in blocks until end of file, so it does not depend on a size reported beforehand. An empty
// file gives an empty string, not an error.
core::Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return core::unexpected(
        tools::newError("open " + path + ": " + std::strerror(errno), ERROR_LOCATION));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count < 0) {
      // A signal interrupted the read before any data arrived; the same read is simply repeated.
      if (errno == EINTR)
        continue;
      // close may overwrite errno, so the reason is saved first.
      const int error = errno;
      ::close(fd);
      return core::unexpected(
          tools::newError("read " + path + ": " + std::strerror(error), ERROR_LOCATION));
    }
    if (count == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return content;
}

// Turns a setting that holds either a path or the certificate text into the text. With isFile
// false the setting is untouched; with isFile true it is replaced by the body, or left alone and
// `error` set.
CertificateResolution resolveCertificate(std::string& certificate) {
  CertificateResolution result;
  if (certificate.empty())
    return result;
  struct stat entry {};
  // A value that names no directory entry is taken as the certificate itself. Because lstat does
  // not follow links, a dangling link still counts as a file and is reported as unreadable.
  if (::lstat(certificate.c_str(), &entry) != 0)
    return result;
  result.isFile = true;
  const std::string path = certificate;
  auto content = readWholeFile(path);
  if (!content) {
    result.error =
        tools::wrapAfter("unexpected error trying to read certificate file " + path + ": ",
                         content.error(), ERROR_LOCATION);
    return result;
  }
  // Only "\n" ends a line: a carriage return stays part of its line and spoils the markers.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = content->find('\n', start);
    lines.push_back(content->substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  // A file "BEGIN\nabc\nEND\n" splits into four lines, the last one empty. The loop moves `last`
  // from 3 to 2, the END marker, and the body becomes "abc".
  std::size_t last = lines.size() - 1;
  while (last > 1 && lines[last].empty())
    --last;
  if (lines[0] != kBeginCertificate || lines[last] != kEndCertificate || last == 0) {
    result.error = tools::newError(
        "the file '" + path + "' does not appear to be a valid certificate file", ERROR_LOCATION);
    return result;
  }
  std::string body;
  for (std::size_t i = 1; i < last; ++i)
    body += lines[i];
  certificate = body;
  return result;
}

// Without a configured key path the result holds a null key and no error, so callers must test
// `key` as well. The encryption key is preferred, and the signing key stands in for it.
core::Result<PrivateKeyResult> Config::getPrivateKey() const {
  PrivateKeyResult result;
  if (SP.EncryptionKey.empty() && SP.SigningKey.empty())
    return result;
  const std::string& path = SP.EncryptionKey.empty() ? SP.SigningKey : SP.EncryptionKey;
  result.fromSigningKey = SP.EncryptionKey.empty();

  auto content = readWholeFile(path);
  if (!content)
    return core::unexpected(content.error());

  // The BIO reads directly from `content` without copying, so `content` has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long length = 0;
  const bool found = bio && PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &length) == 1;
  // Clears what the PEM search left in the queue, so a later opensslError reports its own failure.
  ERR_clear_error();
  std::unique_ptr<char, OpensslFree> name(rawName);
  std::unique_ptr<char, OpensslFree> header(rawHeader);
  std::unique_ptr<unsigned char, OpensslFree> data(rawData);
  if (!found)
    return core::unexpected(
        tools::newError("failed to find a private key in " + path, ERROR_LOCATION));

  const core::Error notRsa =
      tools::newError("failed to find a RSA private key in " + path, ERROR_LOCATION);
  // The PEM label picks the decoder. Other labels, such as "EC PRIVATE KEY" or "ENCRYPTED PRIVATE
  // KEY", end in the notRsa error.
  const std::string type = name.get();
  // The d2i functions advance the pointer they are given, so a copy is passed and `data` keeps the
  // address to free.
  const unsigned char* cursor = data.get();
  EVP_PKEY* key = nullptr;
  if (type == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length);
    if (info == nullptr)
      return core::unexpected(opensslError("malformed PKCS #8 private key", ERROR_LOCATION));
    key = EVP_PKCS82PKEY(info);
    // The key does not depend on `info`, which is freed before the check so that both outcomes
    // release it.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr)
      return core::unexpected(opensslError("unsupported PKCS #8 private key", ERROR_LOCATION));
    // PKCS #8 can wrap keys of any algorithm, so the type is checked here; the PKCS #1 branch asks
    // for RSA directly.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
      EVP_PKEY_free(key);
      return core::unexpected(notRsa);
    }
  } else if (type == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length);
    if (key == nullptr)
      return core::unexpected(opensslError("malformed PKCS #1 private key", ERROR_LOCATION));
  } else {
    return core::unexpected(notRsa);
  }
  result.key = PrivateKey(key, EVP_PKEY_free);
  return result;
}

core::Result<Certificate> parseCertificateBody(const std::string& body) {
  std::vector<unsigned char> der;
  if (core::Error error = core::system::crypto::base64Decode(body, der))
    return core::unexpected(error);
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (certificate == nullptr)
    return core::unexpected(opensslError("malformed certificate", ERROR_LOCATION));
  Certificate result(certificate, X509_free);
  // d2i_X509 stops at the end of one certificate. A cursor short of the buffer's end means extra
  // bytes followed; `result` already owns the certificate and frees it on this return.
  if (cursor != der.data() + der.size())
    return core::unexpected(tools::newError("x509: trailing data", ERROR_LOCATION));
  return result;
}

// Collects the certificate and the private key; either stays null when it is not configured. A
// certificate error is returned before the key is looked at.
core::Result<EncryptionInfo> Config::getEncryptionInfo() {
  EncryptionInfo info;
  std::string body;
  {
    auto guard = lock();
    // A reference, not a copy: resolveCertificate writes the file's body back into the setting,
    // which is why the lock is held.
    std::string& text =
        SP.EncryptionCertificate.empty() ? SP.SigningCertificate : SP.EncryptionCertificate;
    if (!text.empty()) {
      if (!SP.certificateFound) {
        CertificateResolution resolution = resolveCertificate(text);
        if (resolution.isFile && resolution.error)
          return core::unexpected(resolution.error);
      }
      body = text;
    }
  }
  if (!body.empty()) {
    auto certificate = parseCertificateBody(body);
    if (!certificate)
      return core::unexpected(certificate.error());
    info.certificate = *certificate;
  }

  auto key = getPrivateKey();
  if (key && key->key) {
    if (key->fromSigningKey)
      Debugf("Found a SAML signing key");
    else if (!SP.RequestSigningMethod.value.empty())
      Debugf("Found a SAML key for encryption and signing");
    else
      Debugf("Found a SAML encryption key");
  }
  if (!key)
    return core::unexpected(key.error());
  info.key = key->key;
  return info;
}

}  // namespace saml::sp
