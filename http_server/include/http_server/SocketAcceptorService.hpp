// The server's one I/O context and its listening socket, and the ways to open it: TCP
// (address and port as configured) or a unix socket file with a given mode.

#ifndef HTTP_SERVER_SOCKET_ACCEPTOR_SERVICE_HPP
#define HTTP_SERVER_SOCKET_ACCEPTOR_SERVICE_HPP

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/noncopyable.hpp>

#include <http_server/SocketFile.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::http {

template <typename ProtocolType>
class SocketAcceptorService : boost::noncopyable {
 public:
  SocketAcceptorService()
      : ioContext_(std::make_unique<boost::asio::io_context>()), acceptor_(*ioContext_) {}
  // Closes the acceptor (an error other than EBADF is logged), then the I/O context goes.
  virtual ~SocketAcceptorService();

  boost::asio::io_context& ioContext() { return *ioContext_; }
  typename ProtocolType::acceptor& acceptor() { return acceptor_; }

 private:
  std::unique_ptr<boost::asio::io_context> ioContext_;
  typename ProtocolType::acceptor acceptor_;
};

extern template class SocketAcceptorService<boost::asio::ip::tcp>;
extern template class SocketAcceptorService<boost::asio::local::stream_protocol>;

// Resolves address and port (a number or a service name), binds to the first result with
// SO_REUSEADDR, close-on-exec and TCP_NODELAY, and listens with a backlog of 4096.
Error initTcpIpAcceptor(SocketAcceptorService<boost::asio::ip::tcp>& service,
                        const std::string& address, const std::string& port);

// Binds a socket file at `path` (at most 107 bytes, else ENAMETOOLONG), which must be free,
// listens and gives it `mode` (on the socket's own file: see SocketFile.hpp); `made` is the
// file. Errors carry the path as property "stream".
Error initLocalStreamAcceptor(SocketAcceptorService<boost::asio::local::stream_protocol>& service,
                              const FilePath& path, FileMode mode, SocketFile* made);

}  // namespace core::http

#endif  // HTTP_SERVER_SOCKET_ACCEPTOR_SERVICE_HPP
