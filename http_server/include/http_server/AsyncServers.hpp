// The three servers: plain HTTP over TCP (opened through initTcpIpAcceptor on its acceptor
// service), HTTPS over TCP, and plain HTTP over a unix socket file.

#ifndef HTTP_SERVER_ASYNC_SERVERS_HPP
#define HTTP_SERVER_ASYNC_SERVERS_HPP

#include <string>

#include <http_server/AsyncServerImpl.hpp>
#include <http_server/SocketFile.hpp>

namespace core::http {

class TcpIpAsyncServer : public AsyncServerImpl<boost::asio::ip::tcp> {
 public:
  using AsyncServerImpl<boost::asio::ip::tcp>::AsyncServerImpl;
  ~TcpIpAsyncServer() override;
};

class SslAsyncServer : public AsyncServerImpl<boost::asio::ip::tcp> {
 public:
  using AsyncServerImpl<boost::asio::ip::tcp>::AsyncServerImpl;
  ~SslAsyncServer() override;

  // The certificate chain and key (PEM), then the TCP acceptor. A missing certificate gives
  // ENOENT "Certificate file does not exist", a missing key "Key file does not exist"; a
  // chain or key the TLS library refuses gives its error. Nothing listens after a failure.
  Error init(const std::string& address, const std::string& port, const FilePath& certificate,
             const FilePath& key);
};

class LocalStreamAsyncServer : public AsyncServerImpl<boost::asio::local::stream_protocol> {
 public:
  // Like the other servers, plus the mode of the socket file.
  LocalStreamAsyncServer(const std::string& serverName, const std::string& baseUri,
                         bool disableOriginCheck, const std::vector<boost::regex>& allowedOrigins,
                         const Headers& additionalResponseHeaders, int statsMonitorSeconds,
                         const std::shared_ptr<AsyncServerStatsProvider>& statsProvider,
                         FileMode fileMode = Mode600);
  // Removes the socket file that init made, while it is still that file.
  ~LocalStreamAsyncServer() override;

  // Opens the socket at `path` with the mode, set on the socket's own file (see
  // SocketFile.hpp). A socket left by an earlier run (nothing accepts on it) is replaced; a
  // live socket gives EADDRINUSE, any other file (a symbolic link too) EEXIST, and both are
  // left alone. A missing parent directory is made with mode 1777.
  Error init(const FilePath& path);

 protected:
  // Stores the user and group of the peer process in the request.
  void onRequest(boost::asio::local::stream_protocol::socket* socket, Request* request) override;
  // The socket file this server made, when it is still a socket there.
  void removeSocketPath() override;

 private:
  FileMode fileMode_;
  FilePath streamPath_;
  SocketFile socketFile_;
};

}  // namespace core::http

#endif  // HTTP_SERVER_ASYNC_SERVERS_HPP
