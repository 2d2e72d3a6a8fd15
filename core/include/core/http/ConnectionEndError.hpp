// Which connection errors only mean that the peer went away. The HTTP server and client never
// log them: a browser closing a tab is not a fault.

#ifndef CORE_HTTP_CONNECTION_END_ERROR_HPP
#define CORE_HTTP_CONNECTION_END_ERROR_HPP

#include <shared_core/Error.hpp>

namespace core::http {

// True for the errors that merely mean the connection ended: timed out, connection reset,
// bad descriptor, broken pipe, no such file (system category), the I/O library's end of
// stream and the TLS stream truncated by the peer. False for success and anything else.
bool isConnectionEndError(const Error& error);

// The server's name for the same test.
inline bool isConnectionTerminatedError(const Error& error) {
  return isConnectionEndError(error);
}

}  // namespace core::http

#endif  // CORE_HTTP_CONNECTION_END_ERROR_HPP
