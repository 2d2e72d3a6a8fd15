/*
 * Runs the HTTP client over a plain TCP socket, directly or through a forward proxy.
 * connectAndWriteRequest picks the target and starts a connector, whose callbacks post to the
 * strand. There verifyThenWriteRequest goes on to send the request, or handleConnectionFailure
 * receives the error.
 */
#include <core/http/TcpIpAsyncClient.hpp>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <core/http/ProxyUtils.hpp>
#include <core/http/SocketUtils.hpp>
#include <core/http/TcpIpAsyncConnector.hpp>

#include "AsyncClientImpl.hpp"

namespace core::http {

// Compiles the template's members for this socket type here, so their definitions must be visible
// at this point.
template class AsyncClient<boost::asio::ip::tcp::socket>;

TcpIpAsyncClient::TcpIpAsyncClient(boost::asio::io_context& ioContext, const std::string& address,
                                   const std::string& port,
                                   const boost::posix_time::time_duration& connectionTimeout)
    : AsyncClient(ioContext, false),
      socket_(ioContext),
      address_(address),
      port_(port),
      connectionTimeout_(connectionTimeout) {}

TcpIpAsyncClient::~TcpIpAsyncClient() = default;

boost::asio::ip::tcp::socket& TcpIpAsyncClient::socket() {
  return socket_;
}

void TcpIpAsyncClient::addErrorProperties(Error& error) {
  AsyncClient::addErrorProperties(error);
  error.addProperty("address", address_);
  error.addProperty("port", port_);
}

std::string TcpIpAsyncClient::defaultHostHeader() {
  return formatHostHeader(address_, port_);
}

boost::shared_ptr<TcpIpAsyncClient> TcpIpAsyncClient::sharedClient() {
  return boost::static_pointer_cast<TcpIpAsyncClient>(sharedSelf());
}

void TcpIpAsyncClient::connectAndWriteRequest() {
  if (stopIfClosed())
    return;
  // A retry reuses the socket of the failed attempt.
  if (socket_.is_open()) {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  std::optional<URL> proxy =
      direct_ ? std::optional<URL>() : proxyUtils().httpProxyUrl(address_, port_);
  // Kept for verifyThenWriteRequest, which runs later, and set again on each attempt because the
  // route is chosen anew.
  throughProxy_ = proxy.has_value();
  detail::ConnectTarget target = detail::connectTarget(address_, port_, protocol_, proxy);

  auto self = sharedClient();
  // The connector gets bare pointers to the socket and the strand, so the client must outlive it.
  // The self captured in the callbacks below ensures that, since the connector stores them.
  auto connector = boost::make_shared<TcpIpAsyncConnector>(ioContext_, &socket_, &activeStrand());
  // The connector calls these under its lock on its own thread; the work goes to the strand.
  connector->connect(
      target.host, target.port,
      [self] {
        boost::asio::post(self->activeStrand(), [self] { self->verifyThenWriteRequest(); });
      },
      [self](const Error& error) {
        boost::asio::post(self->activeStrand(), [self, error] {
          VX_CLIENT_GUARDED(self, self->handleConnectionFailure(error));
        });
      },
      connectionTimeout_, target.protocol);
}

// Through a proxy, the URI "/a" with the Host header "h" is sent as the http scheme followed by
// "h" and "/a". On a direct connection, or when the URI is already absolute, target stays empty.
void TcpIpAsyncClient::verifyThenWriteRequest() {
  VX_CLIENT_GUARDED(this, {
    if (stopIfClosed())
      return;
    detail::sendWithoutDelay(socket_);
    // A forward proxy needs the absolute form of the target on the request line.
    std::string target;
    if (throughProxy_ && request_.uri().rfind("http://", 0) != 0)
      target = "http://" + request_.headerValue("Host") + request_.uri();
    writeRequestIfVerified(target);
  });
}

}  // namespace core::http
