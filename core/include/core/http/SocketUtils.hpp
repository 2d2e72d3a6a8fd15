// Small helpers shared by the HTTP client and server connections: which socket errors only
// mean that the peer went away, and the Host text for an address and port.

#ifndef CORE_HTTP_SOCKET_UTILS_HPP
#define CORE_HTTP_SOCKET_UTILS_HPP

#include <string>

#include <core/http/ConnectionEndError.hpp>

namespace core::http {

// "<host>:<port>", the host put in square brackets when it holds a ":" and is not already
// bracketed, so an IPv6 address gives "[fd00::1]:443". The port is always written.
std::string formatHostHeader(const std::string& host, const std::string& port);

}  // namespace core::http

#endif  // CORE_HTTP_SOCKET_UTILS_HPP
