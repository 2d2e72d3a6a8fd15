// Forward declarations of the I/O library's TLS context and stream, so that headers of TLS
// clients and servers need not bring in its TLS layer (and OpenSSL).

#ifndef CORE_HTTP_SSL_FORWARD_HPP
#define CORE_HTTP_SSL_FORWARD_HPP

namespace boost::asio::ssl {
class context;
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

#endif  // CORE_HTTP_SSL_FORWARD_HPP
