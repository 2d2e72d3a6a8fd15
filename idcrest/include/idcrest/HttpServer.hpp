// The user service's HTTP front: the tools' service front (http_server/ServiceFront.hpp) with
// the service's limits and its plain-text answers, over a handler that writes through the SCIM
// helpers' response writer. Connections are kept open between requests unless the client asks
// otherwise, for at most `maxRequestsPerConnection` requests.
//
// Limits: a request head of at most `maxHeadBytes` (431 beyond, 414 for a target past it), a
// body of at most `maxBodyBytes` (413 beyond, before the body is read when its length is
// announced), and `idleTimeout` to send a whole request from its first byte (408 and close;
// a connection that sends nothing of a request for that long is closed without an answer).
// A request that cannot be parsed, or whose target cannot be read, gets 400 and the
// connection is closed. Every refusal of the front is written as plain text, "413 Payload
// Too Large" and a line feed.

#ifndef IDCREST_HTTP_SERVER_HPP
#define IDCREST_HTTP_SERVER_HPP

#include <chrono>
#include <cstddef>
#include <memory>

#include <http_server/ServiceFront.hpp>
#include <shared_core/Result.hpp>

#include <idcrest/Http.hpp>

namespace idcrest::http {

struct ServerLimits {
  std::size_t maxHeadBytes = 64 * 1024;
  std::size_t maxBodyBytes = 10 * 1024 * 1024;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  std::size_t maxRequestsPerConnection = 1000;
  // Service threads; 0: eight, or one fewer than the cores where there are more.
  std::size_t threads = 0;
};

using core::http::service::Admission;
using core::http::service::Listen;
using core::http::service::ServiceFront;

// The front on `listen`, answering with `handler` the requests `admission` lets through (all
// when it is empty). Serve it with serve(); stop() ends that.
core::Result<std::unique_ptr<ServiceFront>> Open(const Listen& listen, Handler handler,
                                                 Admission admission = Admission(),
                                                 const ServerLimits& limits = ServerLimits());

}  // namespace idcrest::http

#endif  // IDCREST_HTTP_SERVER_HPP
