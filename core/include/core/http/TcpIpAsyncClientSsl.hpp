// The HTTPS client: one request over TLS, directly or through a CONNECT tunnel of the HTTPS
// proxy the environment names ("https_proxy", else "HTTPS_PROXY", minus the no-proxy rules).
// Create it with boost::make_shared and keep it as a boost::shared_ptr<IAsyncClient>. The TLS
// types stay out of this header; code that needs them includes core/http/SslStream.hpp.

#ifndef CORE_HTTP_TCP_IP_ASYNC_CLIENT_SSL_HPP
#define CORE_HTTP_TCP_IP_ASYNC_CLIENT_SSL_HPP

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>

#include <core/http/AsyncClient.hpp>
#include <core/http/SslForward.hpp>
#include <core/http/URL.hpp>

namespace core::http {

using SslSocketService = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

extern template class AsyncClient<SslSocketService>;

class TcpIpAsyncClientSsl : public AsyncClient<SslSocketService> {
 public:
  // With `verify`, the server's chain must lead to `certificateAuthority` (PEM text; empty:
  // the system's trust store) and its certificate must name `verifyHostname`, else the
  // address. The handshake sends `sniHostname`, else the address, as server name.
  TcpIpAsyncClientSsl(
      boost::asio::io_context& ioContext, const std::string& address, const std::string& port,
      bool verify, const std::string& certificateAuthority,
      const boost::posix_time::time_duration& connectionTimeout = boost::posix_time::pos_infin,
      const std::string& sniHostname = std::string(),
      const std::string& verifyHostname = std::string());
  ~TcpIpAsyncClientSsl() override;

  // Every later attempt connects to the server itself, without a proxy's tunnel.
  void connectDirectly() { direct_ = true; }

 protected:
  SslSocketService& socket() override;
  void addErrorProperties(Error& error) override;
  void connectAndWriteRequest() override;
  std::string defaultHostHeader() override;
  // A peer that closes without a TLS close notification ends the body like an end of stream.
  bool isEndOfStreamError(const boost::system::error_code& ec) override;

 private:
  void onConnected(const std::optional<URL>& proxy);
  void handleProxyConnectWrite(const boost::system::error_code& ec);
  void handleProxyConnectRead(const boost::system::error_code& ec, std::size_t blockSize);
  void startHandshake();
  void handleHandshake(const boost::system::error_code& ec);
  boost::shared_ptr<TcpIpAsyncClientSsl> sharedClient();

  std::shared_ptr<boost::asio::ssl::context> sslContext_;
  std::unique_ptr<SslSocketService> sslStream_;
  std::string address_;
  std::string port_;
  bool verify_;
  std::string certificateAuthority_;
  boost::posix_time::time_duration connectionTimeout_;
  boost::optional<boost::asio::ip::tcp> protocol_;
  std::string verifyHostname_;
  Request proxyConnectRequest_;
  boost::asio::streambuf proxyResponseBuffer_;
  bool direct_ = false;
};

}  // namespace core::http

#endif  // CORE_HTTP_TCP_IP_ASYNC_CLIENT_SSL_HPP
