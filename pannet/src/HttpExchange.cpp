/*
 * Sends one blocking HTTP request over a local socket, TLS or plain TCP, as the peer describes,
 * and tells a refused certificate from other failures.
 */
#include "HttpExchange.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

#include <core/http/BlockingRequest.hpp>

namespace pannet::detail {

core::Error exchange(const HttpPeer& peer, const core::http::Request& request,
                     core::http::Response* response, std::chrono::seconds connectLimit,
                     std::chrono::seconds limit) {
  core::http::BlockingRequestLimits limits;
  limits.requestTimeout = boost::posix_time::seconds(limit.count());
  limits.direct = true;
  // A socket path wins over host, port and tls; connectLimit plays no part on this way.
  if (!peer.socketPath.empty())
    return core::http::sendBlockingLocalRequest(peer.socketPath, request, response, limits);
  const boost::posix_time::time_duration connect = boost::posix_time::seconds(connectLimit.count());
  const std::string port = std::to_string(peer.port);
  if (peer.tls)
    return core::http::sendBlockingSslRequest(peer.host, port, true, connect, request, response,
                                              limits);
  return core::http::sendBlockingRequest(peer.host, port, connect, request, response, limits);
}

bool certificateRefused(const core::Error& error) {
  // The category is checked first because the same number means something else in another
  // category. OpenSSL packs library and reason into one code, so only the reason is compared.
  return error.getName() == boost::asio::error::get_ssl_category().name() &&
         ERR_GET_REASON(static_cast<unsigned long>(error.getCode())) ==
             SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace pannet::detail
