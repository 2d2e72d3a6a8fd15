/*
 * Turns the callback-driven HTTP clients into calls that block until one exchange is over. The
 * three transport functions each build a private io_context and a client (TLS, plain TCP or a
 * local socket), apply the caller's limits and hand both to sendRequest. That function runs the
 * context on the calling thread, so the client's handlers fire inside the call. Three outcomes are
 * told apart: an answer, a reported error, and a loop that ran dry with neither.
 */
#include <core/http/BlockingRequest.hpp>

#include <exception>
#include <optional>

#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <core/http/IAsyncClient.hpp>
#include <core/http/LocalStreamAsyncClient.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>

namespace core::http {

Error sendRequest(boost::asio::io_context& ioContext, const boost::shared_ptr<IAsyncClient>& client,
                  const Request& request, Response* response) {
  client->request() = request;
  // The handlers run on this thread inside run(), so plain locals are enough; the response
  // is filled only once the exchange has succeeded.
  std::optional<Error> failure;
  bool answered = false;
  Response received;
  client->execute(
      [&](const Response& got) {
        received.assign(got);
        answered = true;
      },
      [&](const Error& error) { failure = error; });
  // An exception thrown by a handler comes out of run(). The system_error case stands first
  // because it is a std::exception too, and only there can the original error code be kept.
  try {
    ioContext.run();
  } catch (const boost::system::system_error& e) {
    client->close();
    return Error(e.code(), ERROR_LOCATION);
  } catch (const std::exception& e) {
    client->close();
    return systemError(ENOTRECOVERABLE, std::string("HTTP exchange failed: ") + e.what(),
                       ERROR_LOCATION);
  }
  // A reported error wins even if an answer was also received; *response is then left untouched.
  if (failure)
    return *failure;
  // run() also returns when no work is left, which can happen without either handler having been
  // called.
  if (!answered)
    return systemError(ENOTRECOVERABLE, "HTTP exchange ended without a response or an error",
                       ERROR_LOCATION);
  // A null response means the caller only wants to know whether the exchange succeeded.
  if (response != nullptr)
    response->assign(received);
  return Success();
}

namespace {

void applyLimits(IAsyncClient& client, const BlockingRequestLimits& limits) {
  client.setRequestTimeout(limits.requestTimeout);
}

}  // namespace

Error sendBlockingSslRequest(const std::string& host, const std::string& port, bool verify,
                             const boost::posix_time::time_duration& connectionTimeout,
                             const Request& request, Response* response,
                             const BlockingRequestLimits& limits) {
  // Declared before the client, so the local client pointer is released before the context it was
  // built on is destroyed.
  boost::asio::io_context ioContext;
  auto client = boost::make_shared<TcpIpAsyncClientSsl>(
      ioContext, host, port, verify, limits.certificateAuthority, connectionTimeout, host, host);
  if (limits.direct)
    client->connectDirectly();
  applyLimits(*client, limits);
  return sendRequest(ioContext, client, request, response);
}

Error sendBlockingRequest(const std::string& host, const std::string& port,
                          const boost::posix_time::time_duration& connectionTimeout,
                          const Request& request, Response* response,
                          const BlockingRequestLimits& limits) {
  boost::asio::io_context ioContext;
  auto client = boost::make_shared<TcpIpAsyncClient>(ioContext, host, port, connectionTimeout);
  if (limits.direct)
    client->connectDirectly();
  applyLimits(*client, limits);
  return sendRequest(ioContext, client, request, response);
}

// Of the limits, only the request timeout is read here; the direct and certificate settings play
// no part for a local socket.
Error sendBlockingLocalRequest(const std::string& socketPath, const Request& request,
                               Response* response, const BlockingRequestLimits& limits) {
  boost::asio::io_context ioContext;
  boost::shared_ptr<IAsyncClient> client =
      boost::make_shared<LocalStreamAsyncClient>(ioContext, socketPath);
  applyLimits(*client, limits);
  return sendRequest(ioContext, client, request, response);
}

}  // namespace core::http
