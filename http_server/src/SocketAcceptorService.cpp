/*
 * Gets the acceptor of a service listening, on a TCP address or on a unix socket file. The TCP
 * path opens, configures, binds and listens on the acceptor itself; the unix path lets
 * listenOnSocketFile() do all of that and then hands the finished descriptor over. Both return at
 * the first step that fails. The service's destructor closes whatever its acceptor still holds.
 */
#include <http_server/SocketAcceptorService.hpp>

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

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

// The permission bits of a mode of the table.
mode_t modeBits(FileMode mode) {
  switch (mode) {
    case Mode600:
      return 0600;
    case Mode700:
      return 0700;
    case Mode640:
      return 0640;
    case Mode644:
      return 0644;
    case Mode755:
      return 0755;
    case Mode775:
      return 0775;
    case Mode444:
      return 0444;
    case Mode666:
      return 0666;
    case Mode777:
      return 0777;
  }
  // Not a mode of the table: the owner's alone rather than a guess that may open it to others.
  return 0600;
}

}  // namespace

template <typename ProtocolType>
SocketAcceptorService<ProtocolType>::~SocketAcceptorService() {
  // Nothing may leave a destructor, and the logging below could throw.
  try {
    if (acceptor_.is_open()) {
      boost::system::error_code ec;
      acceptor_.close(ec);
      // EBADF means the descriptor was already closed, so there is nothing to report.
      if (ec && ec.value() != EBADF)
        log::logError(Error(ec, ERROR_LOCATION));
    }
  } catch (...) {
  }
}

// The destructor's body is visible only in this source, so each protocol in use is instantiated
// here.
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

  // Only the first address the resolver returns is tried.
  const tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor& acceptor = service.acceptor();
  acceptor.open(endpoint.protocol(), ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  // Must precede the bind to have effect: a restart can then bind while old connections linger in
  // TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // On Linux accepted sockets inherit this from the listening one.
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
                              const FilePath& path, FileMode mode, SocketFile* made) {
  using boost::asio::local::stream_protocol;
  // Reported as an error rather than the exception the endpoint would throw.
  if (path.getPath().size() > kMaxSocketPathLength)
    return withStream(systemError(ENAMETOOLONG, ERROR_LOCATION), path);
  SocketFileAccess access;
  access.mode = modeBits(mode);
  Result<int> fd = listenOnSocketFile(path.getPath(), access, made);
  if (!fd)
    return withStream(fd.error(), path);
  boost::system::error_code ec;
  // On success the acceptor owns the descriptor; on failure it is still ours to close.
  service.acceptor().assign(stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    // listenOnSocketFile() succeeded, so `made` is filled in and names the file to take away.
    made->remove();
    return withStream(Error(ec, ERROR_LOCATION), path);
  }
  return Success();
}

}  // namespace core::http
