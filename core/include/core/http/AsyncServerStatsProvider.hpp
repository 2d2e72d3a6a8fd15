// The per-request events of the asynchronous HTTP server, for an owner that keeps statistics.
// Every operation does nothing here, so a receiver overrides only what it needs. The server
// reports, per dispatched request and in this order: requestStarted, handlerReturned (only
// when a handler ran and returned normally), then either requestFinished or requestDropped.

#ifndef CORE_HTTP_ASYNC_SERVER_STATS_PROVIDER_HPP
#define CORE_HTTP_ASYNC_SERVER_STATS_PROVIDER_HPP

namespace core::http {

class AsyncConnection;
class Request;
class Response;

class AsyncServerStatsProvider {
 public:
  virtual ~AsyncServerStatsProvider() = default;

  // A complete request was received; its handler, if any, is about to run.
  virtual void requestStarted(AsyncConnection* /*connection*/) {}
  // The request's handler returned; an asynchronous handler may still be answering.
  virtual void handlerReturned(AsyncConnection* /*connection*/) {}
  // The connection finished with its response. `streaming` asks not to record a duration
  // (the answer was a long-lived stream).
  virtual void requestFinished(const Request& /*request*/, const Response& /*response*/,
                               bool /*streaming*/) {}
  // The connection closed before its response was complete.
  virtual void requestDropped() {}
};

}  // namespace core::http

#endif  // CORE_HTTP_ASYNC_SERVER_STATS_PROVIDER_HPP
