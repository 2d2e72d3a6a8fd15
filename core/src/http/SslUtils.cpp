/*
 * Decides whether a TLS context verifies its peer and which authorities it trusts, gives a stream
 * the server name to send, and reports whether a self-signed certificate file is trusted by the
 * system store. Context set-up returns its outcome; the stream and certificate functions only log,
 * so their callers carry on either way. OpenSSL queues errors per thread, so the queue is emptied
 * before a call whose error is read back from it.
 */
#include <core/http/SslStream.hpp>
#include <core/http/SslUtils.hpp>

#include <climits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#include <core/FileUtils.hpp>

namespace core::http::ssl {

namespace {

// OpenSSL's unsigned long code is narrowed to the int an error_code holds; the SSL category is
// what lets it be turned back into OpenSSL's text.
Error sslError(unsigned long code, const std::string& message, const ErrorLocation& location) {
  boost::system::error_code ec(static_cast<int>(code), boost::asio::error::get_ssl_category());
  return message.empty() ? Error(ec, location) : Error(ec, message, location);
}

Error ioError(const ErrorLocation& location) {
  return Error(boost::system::errc::make_error_condition(boost::system::errc::io_error), location);
}

// On success the caller owns *certificate and must free it with X509_free; on error it is null.
Error loadCertificate(const std::string& pemText, X509** certificate) {
  *certificate = nullptr;
  BIO* bio = nullptr;
  // BIO_new_mem_buf takes an int length and reads a negative one as "use strlen". A longer text
  // therefore skips the call and ends in the null check below. The BIO only points into pemText,
  // which outlives it here.
  if (pemText.size() <= static_cast<std::size_t>(INT_MAX))
    bio = ::BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size()));
  if (bio == nullptr) {
    log::logErrorMessage("Failed to load certificate: could not create BIO", ERROR_LOCATION);
    return ioError(ERROR_LOCATION);
  }
  *certificate = ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ::BIO_free(bio);
  // Empty or malformed text ends here. From a file with several certificates, only the first is
  // read.
  if (*certificate == nullptr) {
    log::logErrorMessage("Failed to load certificate: could not read certificate data",
                         ERROR_LOCATION);
    return ioError(ERROR_LOCATION);
  }
  return Success();
}

// False also covers a check that could not be carried out, each case with its own log message. A
// self-signed certificate has no other issuer, so it verifies only if the store itself holds it.
bool isCertTrustedLocally(X509* certificate) {
  X509_STORE* store = ::X509_STORE_new();
  if (store == nullptr) {
    log::logErrorMessage("Failed to validate self signed certificate: could not create X509 store",
                         ERROR_LOCATION);
    return false;
  }
  if (::X509_STORE_set_default_paths(store) != 1) {
    log::logErrorMessage(
        "Failed to validate self signed certificate: could not load system CA store",
        ERROR_LOCATION);
    ::X509_STORE_free(store);
    return false;
  }
  X509_STORE_CTX* context = ::X509_STORE_CTX_new();
  if (context == nullptr) {
    log::logErrorMessage(
        "Failed to validate self signed certificate: could not create X509 store context",
        ERROR_LOCATION);
    ::X509_STORE_free(store);
    return false;
  }
  if (::X509_STORE_CTX_init(context, store, certificate, nullptr) != 1) {
    log::logErrorMessage(
        "Failed to validate self signed certificate: could not initialize X509 store context",
        ERROR_LOCATION);
    ::X509_STORE_CTX_free(context);
    ::X509_STORE_free(store);
    return false;
  }
  const int verified = ::X509_verify_cert(context);
  ::X509_STORE_CTX_free(context);
  ::X509_STORE_free(store);
  // X509_verify_cert can return a negative number on an internal error, so anything but 1 counts
  // as not trusted.
  return verified == 1;
}

}  // namespace

// On false the context still exists and may be handed out: SslContextCache returns it uncached, so
// the next request for the same key tries again.
bool initializeSslContext(boost::asio::ssl::context* context, bool verify,
                          const std::string& certificateAuthority) {
  // set_verify_mode keeps whatever verification callback the context already has.
  boost::system::error_code ignored;
  if (!verify) {
    context->set_verify_mode(boost::asio::ssl::verify_none, ignored);
    return true;
  }
  // Set before any authority is loaded, so a context whose loading fails still demands a valid
  // certificate.
  context->set_verify_mode(boost::asio::ssl::verify_peer, ignored);

  if (!certificateAuthority.empty()) {
    // Only the given authorities are trusted; the system store is deliberately not loaded.
    boost::system::error_code ec;
    context->add_certificate_authority(
        boost::asio::buffer(certificateAuthority.data(), certificateAuthority.size()), ec);
    if (ec) {
      log::logError(Error(ec, "Could not add certificate authority to SSL context - is it valid?",
                          ERROR_LOCATION),
                    ERROR_LOCATION);
      return false;
    }
    return true;
  }

  ::ERR_clear_error();
  if (::SSL_CTX_set_default_verify_paths(context->native_handle()) == 1)
    return true;
  const unsigned long code = ::ERR_get_error();
  if (code == 0)
    return true;
  log::logError(
      sslError(code, "Could not set default certificate verification paths on SSL context",
               ERROR_LOCATION),
      ERROR_LOCATION);
  return false;
}

// Must run before the handshake, because the name travels in the client's first message. A failure
// is logged and the stream stays usable without the name.
void initializeSslStream(SslStream* stream, const std::string& host) {
  ::ERR_clear_error();
  if (SSL_set_tlsext_host_name(stream->native_handle(), host.c_str()) == 1)
    return;
  const unsigned long code = ::ERR_get_error();
  // An Error built from code 0 would read as no error, so an empty queue gets a message of its
  // own.
  if (code != 0)
    log::logError(sslError(code, std::string(), ERROR_LOCATION), ERROR_LOCATION);
  else
    log::logError(unknownError("Could not set the TLS server name", ERROR_LOCATION),
                  ERROR_LOCATION);
}

void validateSelfSignedCertificate(const FilePath& certificateFile) {
  X509* certificate = nullptr;
  Error error = loadCertificate(file_utils::readTextFileViaStream(certificateFile), &certificate);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return;
  }
  // Equal issuer and subject names are the test for self-signed. Other certificates end here
  // without a log entry, and from this point each exit has to free the certificate.
  if (::X509_NAME_cmp(::X509_get_issuer_name(certificate), ::X509_get_subject_name(certificate)) !=
      0) {
    ::X509_free(certificate);
    return;
  }
  if (isCertTrustedLocally(certificate)) {
    if (log::isLogLevel(log::LogLevel::DEBUG)) {
      log::logDebugMessage(
          "Successfully validated self signed certificate: " + certificateFile.getPath(),
          ERROR_LOCATION);
    }
  } else {
    log::logWarningMessage(
        "Self-signed certificate is not in the system CA store: " + certificateFile.getPath(),
        ERROR_LOCATION);
  }
  ::X509_free(certificate);
}

}  // namespace core::http::ssl
