// Small helpers shared by the HTTP client and server connections: which socket errors only
// mean that the peer went away, and the Host text for an address and port.

#ifndef CORE_HTTP_SOCKET_UTILS_HPP
#define CORE_HTTP_SOCKET_UTILS_HPP

#include <string>

#include <shared_core/Error.hpp>

namespace core::http {

// True for the errors that merely mean the connection ended: timed out, connection reset,
// bad descriptor, broken pipe, no such file (system category), the I/O library's end of
// stream and the TLS stream truncated by the peer. Such errors are not worth logging.
bool isConnectionEndError(const Error& error);

// "<host>:<port>", the host put in square brackets when it holds a ":" and is not already
// bracketed, so an IPv6 address gives "[fd00::1]:443". The port is always written.
std::string formatHostHeader(const std::string& host, const std::string& port);

}  // namespace core::http

#endif  // CORE_HTTP_SOCKET_UTILS_HPP
