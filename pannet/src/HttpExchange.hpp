// The service's outgoing HTTP requests (the launcher's reload, the release feed) on the
// system's blocking HTTP client.
#ifndef PANNET_HTTP_EXCHANGE_HPP
#define PANNET_HTTP_EXCHANGE_HPP

#include <chrono>
#include <string>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <shared_core/Error.hpp>

namespace pannet::detail {

// Where a request goes: a local socket when `socketPath` is set, else `host`:`port` over
// TCP, with TLS verified against the system's trusted authorities (SSL_CERT_FILE,
// SSL_CERT_DIR) and for `host` when `tls` is set.
struct HttpPeer {
  std::string socketPath;
  std::string host;
  int port = 0;
  bool tls = false;
};

// One exchange, straight to the peer whatever proxy the environment names (the requests
// carry the launcher's credentials, and the loopback hosts they may go to are this machine's):
// `connectLimit` for resolving and connecting, `limit` for the whole exchange. Success fills
// `response`.
core::Error exchange(const HttpPeer& peer, const core::http::Request& request,
                     core::http::Response* response, std::chrono::seconds connectLimit,
                     std::chrono::seconds limit);

// Whether the exchange failed because the server's certificate did not verify.
bool certificateRefused(const core::Error& error);

}  // namespace pannet::detail

#endif  // PANNET_HTTP_EXCHANGE_HPP
