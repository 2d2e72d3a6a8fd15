// One HTTP exchange run to its end on the calling thread: the asynchronous clients driven on an
// I/O context of the call's own, for code that has no I/O context to give (registry and AWS
// calls made from a request or refresh thread). Each call opens a fresh connection; the
// clients' proxy rules and error texts apply unchanged. Safe on any thread at the same time.

#ifndef CORE_HTTP_BLOCKING_REQUEST_HPP
#define CORE_HTTP_BLOCKING_REQUEST_HPP

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include <shared_core/Error.hpp>

namespace core::http {

class IAsyncClient;
class Request;
class Response;

// Installs `request` in `client` (made on `ioContext`), executes it and runs the context
// until the exchange has ended. Success fills `response`; otherwise the client's error is
// returned and `response` is left as it was. An exception out of the context becomes an
// error with its system code.
Error sendRequest(boost::asio::io_context& ioContext, const boost::shared_ptr<IAsyncClient>& client,
                  const Request& request, Response* response);

// What bounds one blocking exchange besides the connection time limit.
struct BlockingRequestLimits {
  // The whole exchange, connecting included; not a finite duration: no limit, so a peer
  // that accepts and never answers holds the caller for good.
  boost::posix_time::time_duration requestTimeout{boost::posix_time::pos_infin};
  // PEM text of the authorities the server's chain must lead to; empty: the default trust
  // store (which honours SSL_CERT_FILE and SSL_CERT_DIR). TLS only.
  std::string certificateAuthority;
  // Straight to the server, never through the proxy the environment names: for requests
  // that carry credentials for that server alone.
  bool direct = false;
};

// Over TLS to `host`:`port`; `host` is also the name sent for SNI and the name the
// certificate must carry when `verify` is set. `connectionTimeout` limits resolution and
// connect of the attempt.
Error sendBlockingSslRequest(const std::string& host, const std::string& port, bool verify,
                             const boost::posix_time::time_duration& connectionTimeout,
                             const Request& request, Response* response,
                             const BlockingRequestLimits& limits = BlockingRequestLimits());

// The same over plain TCP.
Error sendBlockingRequest(const std::string& host, const std::string& port,
                          const boost::posix_time::time_duration& connectionTimeout,
                          const Request& request, Response* response,
                          const BlockingRequestLimits& limits = BlockingRequestLimits());

// The same over the local stream socket at `socketPath` (never through a proxy; no TLS).
Error sendBlockingLocalRequest(const std::string& socketPath, const Request& request,
                               Response* response,
                               const BlockingRequestLimits& limits = BlockingRequestLimits());

}  // namespace core::http

#endif  // CORE_HTTP_BLOCKING_REQUEST_HPP
