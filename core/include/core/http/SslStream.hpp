// The TLS stream of the HTTPS clients and its server-name set-up. This header brings in the
// I/O library's TLS layer; only code that builds TLS streams includes it.

#ifndef CORE_HTTP_SSL_STREAM_HPP
#define CORE_HTTP_SSL_STREAM_HPP

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <core/http/SslUtils.hpp>

namespace core::http::ssl {

using SslStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Sends `host` (up to its first NUL byte) as the server name of the handshake. A failure is
// logged at ERROR level and leaves the stream as it was.
void initializeSslStream(SslStream* stream, const std::string& host);

}  // namespace core::http::ssl

#endif  // CORE_HTTP_SSL_STREAM_HPP
