/*
 * Runs the HTTP client over TLS. The steps follow one another on the strand: TCP connect, a
 * CONNECT exchange if there is a proxy, the handshake, then the request. Each step is started from
 * the completion of the one before it, and an error leaves the chain for one of the error
 * handlers. The proxy exchange uses the TCP layer beneath sslStream_, while the request is written
 * only after the handshake.
 */
#include <core/http/TcpIpAsyncClientSsl.hpp>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <core/http/ProxyUtils.hpp>
#include <core/http/SocketUtils.hpp>
#include <core/http/SslContextCache.hpp>
#include <core/http/SslStream.hpp>
#include <core/http/TcpIpAsyncConnector.hpp>

#include "AsyncClientImpl.hpp"

namespace core::http {

template class AsyncClient<SslSocketService>;

TcpIpAsyncClientSsl::TcpIpAsyncClientSsl(boost::asio::io_context& ioContext,
                                         const std::string& address, const std::string& port,
                                         bool verify, const std::string& certificateAuthority,
                                         const boost::posix_time::time_duration& connectionTimeout,
                                         const std::string& sniHostname,
                                         const std::string& verifyHostname)
    : AsyncClient(ioContext, false),
      sslContext_(ssl::SslContextCache::getContext(verify, certificateAuthority)),
      address_(address),
      port_(port),
      verify_(verify),
      certificateAuthority_(certificateAuthority),
      connectionTimeout_(connectionTimeout),
      verifyHostname_(verifyHostname) {
  sslStream_ = std::make_unique<SslSocketService>(ioContext, *sslContext_);
  // The name passed here falls back to the address and is independent of verifyHostname_, which
  // startHandshake uses for the certificate check, so the two names may differ.
  ssl::initializeSslStream(sslStream_.get(), sniHostname.empty() ? address : sniHostname);
}

TcpIpAsyncClientSsl::~TcpIpAsyncClientSsl() = default;

SslSocketService& TcpIpAsyncClientSsl::socket() {
  return *sslStream_;
}

void TcpIpAsyncClientSsl::addErrorProperties(Error& error) {
  AsyncClient::addErrorProperties(error);
  error.addProperty("address", address_);
  error.addProperty("port", port_);
}

std::string TcpIpAsyncClientSsl::defaultHostHeader() {
  return formatHostHeader(address_, port_);
}

// This code is reported when the peer drops the connection without the closing message of TLS;
// here it counts as the end of the stream.
bool TcpIpAsyncClientSsl::isEndOfStreamError(const boost::system::error_code& ec) {
  return ec == boost::asio::ssl::error::stream_truncated;
}

boost::shared_ptr<TcpIpAsyncClientSsl> TcpIpAsyncClientSsl::sharedClient() {
  return boost::static_pointer_cast<TcpIpAsyncClientSsl>(sharedSelf());
}

void TcpIpAsyncClientSsl::connectAndWriteRequest() {
  if (stopIfClosed())
    return;
  // The connector works on the TCP layer alone; TLS starts later, over the connection it has made.
  boost::asio::ip::tcp::socket& tcpSocket = sslStream_->next_layer();
  if (tcpSocket.is_open()) {
    boost::system::error_code ignored;
    tcpSocket.close(ignored);
  }
  // The connection to the proxy itself is always plain TCP.
  std::optional<URL> proxy =
      direct_ ? std::optional<URL>() : proxyUtils().httpsProxyUrl(address_, port_);
  detail::ConnectTarget target = detail::connectTarget(address_, port_, protocol_, proxy);

  auto self = sharedClient();
  auto connector = boost::make_shared<TcpIpAsyncConnector>(ioContext_, &tcpSocket, &activeStrand());
  connector->connect(
      target.host, target.port,
      [self, proxy] {
        // proxy is captured by value, because onConnected runs after this function has returned
        // and still has to know which route was taken.
        boost::asio::post(self->activeStrand(), [self, proxy] { self->onConnected(proxy); });
      },
      [self](const Error& error) {
        boost::asio::post(self->activeStrand(), [self, error] {
          VX_CLIENT_GUARDED(self, self->handleConnectionFailure(error));
        });
      },
      connectionTimeout_, target.protocol);
}

// Without a proxy the handshake starts at once; otherwise a CONNECT request goes out first on the
// TCP layer. That request is a member and not a local, because the buffers given to async_write
// only point at bytes, which must stay valid until the write completes.
void TcpIpAsyncClientSsl::onConnected(const std::optional<URL>& proxy) {
  VX_CLIENT_GUARDED(this, {
    if (stopIfClosed())
      return;
    detail::sendWithoutDelay(sslStream_->next_layer());
    if (!proxy) {
      startHandshake();
      return;
    }
    // The tunnel names the target server; no credentials and no body go to the proxy.
    const std::string target = formatHostHeader(address_, port_);
    proxyConnectRequest_ = Request();
    proxyConnectRequest_.setMethod("CONNECT");
    proxyConnectRequest_.setUri(target);
    proxyConnectRequest_.setHttpVersion(1, 1);
    proxyConnectRequest_.setHeader("Host", target);
    std::vector<boost::asio::const_buffer> buffers;
    for (const ConstBuffer& piece : proxyConnectRequest_.toBuffers(Header()))
      buffers.emplace_back(piece.data(), piece.size());
    boost::asio::async_write(
        sslStream_->next_layer(), buffers,
        boost::asio::bind_executor(
            activeStrand(),
            [self = sharedClient()](const boost::system::error_code& ec, std::size_t) {
              VX_CLIENT_GUARDED(self, self->handleProxyConnectWrite(ec));
            }));
  });
}

void TcpIpAsyncClientSsl::handleProxyConnectWrite(const boost::system::error_code& ec) {
  if (ec) {
    handleErrorCode(ec, ERROR_LOCATION);
    return;
  }
  // The whole answer head is read, so that none of its header lines reaches the handshake.
  boost::asio::async_read_until(
      sslStream_->next_layer(), proxyResponseBuffer_, detail::HeaderBlockEnd(),
      boost::asio::bind_executor(
          activeStrand(),
          [self = sharedClient()](const boost::system::error_code& ec, std::size_t blockSize) {
            VX_CLIENT_GUARDED(self, self->handleProxyConnectRead(ec, blockSize));
          }));
}

void TcpIpAsyncClientSsl::handleProxyConnectRead(const boost::system::error_code& ec,
                                                 std::size_t blockSize) {
  if (ec) {
    handleError(Error(ec, ERROR_LOCATION));
    return;
  }
  const std::size_t before = proxyResponseBuffer_.size();
  Response answer;
  Error error = ResponseParser::parseStatusLine(&proxyResponseBuffer_, &answer);
  if (error) {
    handleError(error);
    return;
  }
  const std::size_t lineSize = before - proxyResponseBuffer_.size();
  // The comparison also keeps the unsigned subtraction from wrapping around.
  if (blockSize > lineSize)
    proxyResponseBuffer_.consume(blockSize - lineSize);
  // Only 200 opens the tunnel. Any other status, such as 407 from a proxy that asks for
  // credentials, is reported as a refused connection.
  if (answer.statusCode() != 200) {
    handleError(systemError(boost::system::errc::connection_refused, "Proxy connection failed",
                            ERROR_LOCATION));
    return;
  }
  startHandshake();
}

void TcpIpAsyncClientSsl::startHandshake() {
  // The callback has to be in place before async_handshake starts. With the address "a" and
  // verifyHostname_ "b", the certificate must name "b"; the address counts only when
  // verifyHostname_ is empty.
  if (verify_) {
    sslStream_->set_verify_callback(boost::asio::ssl::host_name_verification(
        verifyHostname_.empty() ? address_ : verifyHostname_));
  }
  sslStream_->async_handshake(
      boost::asio::ssl::stream_base::client,
      boost::asio::bind_executor(activeStrand(),
                                 [self = sharedClient()](const boost::system::error_code& ec) {
                                   VX_CLIENT_GUARDED(self, self->handleHandshake(ec));
                                 }));
}

void TcpIpAsyncClientSsl::handleHandshake(const boost::system::error_code& ec) {
  if (ec) {
    handleErrorCode(ec, ERROR_LOCATION);
    return;
  }
  // The client may have been closed while the handshake was under way, so this is checked again
  // before anything is written.
  if (stopIfClosed())
    return;
  // Unlike the plain TCP client, this passes no absolute target: the request travels inside the
  // tunnel to the server itself, and the proxy does not read its request line.
  writeRequestIfVerified();
}

}  // namespace core::http
