#include <http_server/SocketAcceptorService.hpp>

#include <fcntl.h>
#include <sys/un.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>

#include <shared_core/Logger.hpp>

namespace core::http {

namespace {

// The socket address holds 108 bytes with the terminating zero.
constexpr std::size_t kMaxSocketPathLength = sizeof(sockaddr_un::sun_path) - 1;

Error withStream(Error error, const FilePath& path) {
  error.addProperty("stream", path.getPath());
  return error;
}

}  // namespace

template <typename ProtocolType>
SocketAcceptorService<ProtocolType>::~SocketAcceptorService() {
  try {
    if (acceptor_.is_open()) {
      boost::system::error_code ec;
      acceptor_.close(ec);
      if (ec && ec.value() != EBADF)
        log::logError(Error(ec, ERROR_LOCATION));
    }
  } catch (...) {
  }
}

template class SocketAcceptorService<boost::asio::ip::tcp>;
template class SocketAcceptorService<boost::asio::local::stream_protocol>;

Error initTcpIpAcceptor(SocketAcceptorService<boost::asio::ip::tcp>& service,
                        const std::string& address, const std::string& port) {
  using boost::asio::ip::tcp;
  tcp::resolver resolver(service.ioContext());
  boost::system::error_code ec;
  tcp::resolver::results_type results = resolver.resolve(address, port, tcp::resolver::flags(), ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  if (results.empty())
    return systemError(EPROTO, ERROR_LOCATION);

  const tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor& acceptor = service.acceptor();
  acceptor.open(endpoint.protocol(), ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(tcp::no_delay(true), ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  acceptor.bind(endpoint, ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  return Success();
}

Error initLocalStreamAcceptor(SocketAcceptorService<boost::asio::local::stream_protocol>& service,
                              const FilePath& path, FileMode mode) {
  using boost::asio::local::stream_protocol;
  const std::string text = path.getPath();
  // Reported as an error rather than the exception the endpoint would throw.
  if (text.size() > kMaxSocketPathLength)
    return withStream(systemError(ENAMETOOLONG, ERROR_LOCATION), path);
  const stream_protocol::endpoint endpoint(text);

  stream_protocol::acceptor& acceptor = service.acceptor();
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec)
    return withStream(Error(ec, ERROR_LOCATION), path);
  acceptor.bind(endpoint, ec);
  if (ec)
    return withStream(Error(ec, ERROR_LOCATION), path);
  Error error = path.changeFileMode(mode);
  if (error)
    return error;
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  return Success();
}

}  // namespace core::http
