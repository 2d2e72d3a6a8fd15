// What a request handler holds of the connection that brought its request: the request, the
// response to fill and write (whole, or as a header block followed by the handler's own
// writes), per-connection data, and close. Handlers keep the connection through a shared
// pointer until they have answered; any thread may answer.

#ifndef HTTP_SERVER_ASYNC_CONNECTION_HPP
#define HTTP_SERVER_ASYNC_CONNECTION_HPP

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/any.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <core/http/IAsyncClient.hpp>
#include <core/http/Message.hpp>
#include <shared_core/Error.hpp>

namespace core::http {

class AsyncConnection;
class Request;
class Response;

// A connection's own strand. Each has a queue of its own: the io_context's older strands
// are drawn from a fixed table by a hash, so two connections that draw the same one wait on
// each other, and on more than one thread the second one's work goes behind everything queued.
using ConnectionStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

using AsyncUriHandlerFunction = std::function<void(std::shared_ptr<AsyncConnection>)>;
// Gets a piece of a multipart form body and whether it is the last; false declines it for
// now (it is offered again after continueParsing).
using AsyncUriUploadHandlerFunction =
    std::function<bool(std::shared_ptr<AsyncConnection>, const std::string& data, bool complete)>;
// Looks at a request whose headers are complete and calls the continuation, on any thread,
// with a response to send instead of handling the request, or with an empty pointer.
using RequestFilter =
    std::function<void(boost::asio::io_context&, Request*,
                       std::function<void(std::shared_ptr<Response>)> continuation)>;
// Last changes to every response before it is sent, given the request as received.
using ResponseFilter = std::function<void(const Request&, Response*)>;

// How connections go on past their first request. The defaults are one request per
// connection, read within the read deadline, with the parser's own head limit.
struct ConnectionOptions {
  // Further requests on the connection once an answer is written whole: for HTTP/1.1 unless
  // either side says "Connection: close", for HTTP/1.0 when the client says
  // "Connection: keep-alive". Requests sent before their answer (pipelined) are answered in
  // order. Refusals of the server itself (a malformed or oversized request, the read
  // deadline, a request refused before its body) and streamed answers still close.
  bool keepAlive = false;
  // How long a kept connection waits for the first byte of a further request; the read
  // deadline then runs from that byte. A kept connection that sends nothing of a request in
  // time (of its first one: within the read deadline) is closed without an answer.
  std::chrono::milliseconds idleTimeout{15000};
  // Requests per connection; the answer to the last one says "Connection: close".
  std::size_t maxRequests = 100;
  // An HTTP/1.1 request with "Expect: 100-continue" whose body has not all arrived gets
  // "HTTP/1.1 100 Continue" once it is admitted, before its body is read.
  bool interimContinue = false;
  // Bytes of request line and headers; 0: the parser's own limit (65,536). A head past it is
  // answered with `headTooLargeStatus`, or 414 when it passed it within the target.
  std::size_t maxHeadSize = 0;
  int headTooLargeStatus = 400;
};

class AsyncConnection : public Socket {
 public:
  virtual ~AsyncConnection() = default;

  using Socket::close;

  virtual boost::asio::io_context& ioContext() = 0;
  // Owned by the connection; valid while it lives.
  virtual Request* request() = 0;
  virtual Response* response() = 0;

  // Adds "Date" (unless set), "Connection: close" (with `close`), "X-Content-Type-Options:
  // nosniff" and, for a whole body, "Content-Length: 0" where an empty body needs it; runs
  // the response filter and sends the response, chunked when it carries a stream response.
  // With `close` the connection is closed once it has gone. `handler` gets the outcome; a
  // streamed response reports the largest size as byte count.
  virtual void writeResponse(bool close, const IoHandler& handler) = 0;
  // Copies `response` (a stream response is shared), applies `extraHeaders` as
  // Message::setOrAddHeader does, then writes as above.
  virtual void writeResponse(const Response& response, bool close, const Headers& extraHeaders,
                             const IoHandler& handler) = 0;
  // Sends the header block alone (adding "Date" when missing) and leaves the connection open
  // for the caller's own asyncWrite calls; the caller closes it.
  virtual void writeResponseHeaders(const IoHandler& handler) = 0;
  // 500 with the error's message, written with close.
  virtual void writeError(const Error& error) = 0;
  // Goes on parsing the data of the last read; an upload handler that declined form data
  // calls it once it can take more.
  virtual void continueParsing() = 0;

  virtual void setData(const boost::any& data) = 0;
  // A copy of what setData stored; empty when nothing was stored or the connection closed.
  virtual boost::any getData() = 0;

  virtual const std::string& requestLabel() = 0;
  virtual void setRequestLabel(const std::string& label) = 0;
  virtual const std::string& handlerPrefix() = 0;
  virtual void setHandlerPrefix(const std::string& prefix) = 0;

  // Every completion of the connection's own reads and writes runs through it.
  virtual ConnectionStrand& strand() = 0;

  // Closes the socket once and tells the server once; `destroying` only from the destructor.
  virtual void close(bool destroying) = 0;
};

}  // namespace core::http

#endif  // HTTP_SERVER_ASYNC_CONNECTION_HPP
