// The plain HTTP client: one request over a TCP connection, directly or through the HTTP
// proxy the environment names ("http_proxy", else "HTTP_PROXY", minus the no-proxy rules).
// Create it with boost::make_shared and keep it as a boost::shared_ptr<IAsyncClient>.

#ifndef CORE_HTTP_TCP_IP_ASYNC_CLIENT_HPP
#define CORE_HTTP_TCP_IP_ASYNC_CLIENT_HPP

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>

#include <core/http/AsyncClient.hpp>

namespace core::http {

extern template class AsyncClient<boost::asio::ip::tcp::socket>;

class TcpIpAsyncClient : public AsyncClient<boost::asio::ip::tcp::socket> {
 public:
  // `connectionTimeout` limits name resolution plus connect of each attempt; a value that is
  // not a finite duration sets no limit.
  TcpIpAsyncClient(boost::asio::io_context& ioContext, const std::string& address,
                   const std::string& port,
                   const boost::posix_time::time_duration& connectionTimeout);
  ~TcpIpAsyncClient() override;

  // Every later attempt connects to the server itself, whatever proxy the environment names:
  // for a request that must not pass through another host.
  void connectDirectly() { direct_ = true; }

 protected:
  boost::asio::ip::tcp::socket& socket() override;
  // Also "address" and "port" of the target server, also when a proxy was used.
  void addErrorProperties(Error& error) override;
  void connectAndWriteRequest() override;
  std::string defaultHostHeader() override;

 private:
  void verifyThenWriteRequest();
  boost::shared_ptr<TcpIpAsyncClient> sharedClient();

  boost::asio::ip::tcp::socket socket_;
  std::string address_;
  std::string port_;
  boost::posix_time::time_duration connectionTimeout_;
  boost::optional<boost::asio::ip::tcp> protocol_;
  // Whether this attempt goes through a forward proxy, which needs the absolute target.
  bool throughProxy_ = false;
  bool direct_ = false;
};

}  // namespace core::http

#endif  // CORE_HTTP_TCP_IP_ASYNC_CLIENT_HPP
