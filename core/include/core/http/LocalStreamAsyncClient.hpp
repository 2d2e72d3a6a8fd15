// The HTTP client over a local stream socket: one request to the server listening on a socket
// file, never through a proxy. Create it with boost::make_shared and keep it as a
// boost::shared_ptr<IAsyncClient>.

#ifndef CORE_HTTP_LOCAL_STREAM_ASYNC_CLIENT_HPP
#define CORE_HTTP_LOCAL_STREAM_ASYNC_CLIENT_HPP

#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include <core/http/AsyncClient.hpp>

namespace core::http {

extern template class AsyncClient<boost::asio::local::stream_protocol::socket>;

class LocalStreamAsyncClient : public AsyncClient<boost::asio::local::stream_protocol::socket> {
 public:
  // Every attempt connects to `socketPath`; a missing file is ENOENT, a socket nobody accepts
  // on ECONNREFUSED, both retried under the connection retry settings.
  LocalStreamAsyncClient(boost::asio::io_context& ioContext, const std::string& socketPath);
  ~LocalStreamAsyncClient() override;

 protected:
  boost::asio::local::stream_protocol::socket& socket() override;
  // Also "socket", the path.
  void addErrorProperties(Error& error) override;
  void connectAndWriteRequest() override;
  // "localhost": the socket file, not a host, decides where the request goes.
  std::string defaultHostHeader() override;

 private:
  void handleConnect(const boost::system::error_code& ec);

  boost::asio::local::stream_protocol::socket socket_;
  std::string socketPath_;
};

}  // namespace core::http

#endif  // CORE_HTTP_LOCAL_STREAM_ASYNC_CLIENT_HPP
