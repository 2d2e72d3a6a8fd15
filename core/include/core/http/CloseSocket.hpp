// Closing the lowest-layer socket of an HTTP connection, client or server, plain or TLS: no
// TLS close notification is sent.

#ifndef CORE_HTTP_CLOSE_SOCKET_HPP
#define CORE_HTTP_CLOSE_SOCKET_HPP

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <shared_core/Error.hpp>

namespace core::http {

// Shuts the socket down both ways (ignoring errors) and closes it; success when it was not
// open, the close error otherwise.
Error closeSocket(boost::asio::ip::tcp::socket::lowest_layer_type& socket);
Error closeSocket(boost::asio::local::stream_protocol::socket::lowest_layer_type& socket);

}  // namespace core::http

#endif  // CORE_HTTP_CLOSE_SOCKET_HPP
