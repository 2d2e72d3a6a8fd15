/*
 * Carries the HTTP client over a Unix domain socket named by a file system path.
 * connectAndWriteRequest opens the connection, handleConnect takes its result, and from there the
 * AsyncClient base goes on with the request. Both steps first ask stopIfClosed, because the client
 * may be closed between them.
 */
#include <core/http/LocalStreamAsyncClient.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/pointer_cast.hpp>

#include "AsyncClientImpl.hpp"

namespace core::http {

// Instantiates the base template for this socket type here, from the definitions in
// AsyncClientImpl.hpp.
template class AsyncClient<boost::asio::local::stream_protocol::socket>;

LocalStreamAsyncClient::LocalStreamAsyncClient(boost::asio::io_context& ioContext,
                                               const std::string& socketPath)
    : AsyncClient(ioContext, false), socket_(ioContext), socketPath_(socketPath) {}

LocalStreamAsyncClient::~LocalStreamAsyncClient() = default;

boost::asio::local::stream_protocol::socket& LocalStreamAsyncClient::socket() {
  return socket_;
}

void LocalStreamAsyncClient::addErrorProperties(Error& error) {
  AsyncClient::addErrorProperties(error);
  error.addProperty("socket", socketPath_);
}

std::string LocalStreamAsyncClient::defaultHostHeader() {
  return "localhost";
}

void LocalStreamAsyncClient::connectAndWriteRequest() {
  if (stopIfClosed())
    return;
  // A retry reuses the socket of the failed attempt.
  if (socket_.is_open()) {
    // A failing close does not matter: the old connection is being given up anyway.
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  boost::asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = boost::asio::local::stream_protocol::endpoint(socketPath_);
  } catch (const boost::system::system_error& e) {
    // A path longer than a socket address holds.
    handleError(Error(e.code(), ERROR_LOCATION));
    // No connect has been started at this point, so handleConnect will not run for this attempt.
    return;
  }
  // The handler holds this pointer, which keeps the client alive until the connect has completed.
  auto self = boost::static_pointer_cast<LocalStreamAsyncClient>(sharedSelf());
  socket_.async_connect(endpoint, boost::asio::bind_executor(
                                      activeStrand(), [self](const boost::system::error_code& ec) {
                                        VX_CLIENT_GUARDED(self, self->handleConnect(ec));
                                      }));
}

void LocalStreamAsyncClient::handleConnect(const boost::system::error_code& ec) {
  if (stopIfClosed())
    return;
  // A failed connect goes to handleConnectionFailure, unlike the unusable path above, which goes
  // to handleError.
  if (ec) {
    handleConnectionFailure(Error(ec, ERROR_LOCATION));
    return;
  }
  writeRequestIfVerified();
}

}  // namespace core::http
