// Client-side TLS set-up: trust anchors and verification of a client context, and a log
// diagnostic for self-signed certificates. The server-name set-up of a stream, which needs
// the I/O library's stream type, is in SslStream.hpp.

#ifndef CORE_HTTP_SSL_UTILS_HPP
#define CORE_HTTP_SSL_UTILS_HPP

#include <string>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace core {
class FilePath;
}  // namespace core

namespace core::http::ssl {

// Without `verify`, the peer is not verified and no trust anchors are loaded. With it, the
// peer must present a certificate that chains to `certificateAuthority` (PEM text holding
// one or more certificates; never a path), or to the system's default store when that text
// is empty. False, with an ERROR line, when the trust anchors cannot be loaded; the
// verification mode is set by then.
bool initializeSslContext(boost::asio::ssl::context* context, bool verify,
                          const std::string& certificateAuthority);

// Logs whether the first PEM certificate in `certificateFile`, when self-signed, would be
// trusted through the system's certificate-authority store. Reports nothing to the caller.
void validateSelfSignedCertificate(const FilePath& certificateFile);

}  // namespace core::http::ssl

#endif  // CORE_HTTP_SSL_UTILS_HPP
