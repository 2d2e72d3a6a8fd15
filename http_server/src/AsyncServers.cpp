/*
 * Prepares TLS and Unix domain socket servers, then passes the address or path on to set up the
 * acceptor. The TLS side loads certificate and key into a context first. The local side probes the
 * socket path, clears away only a leftover socket, and has the new file recorded in socketFile_,
 * which later decides whether the path may be removed. Each request arriving over a local socket
 * is given the identity of its peer.
 */
#include <http_server/AsyncServers.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ssl/context.hpp>
#include <boost/regex.hpp>

#include <core/system/UserIdentity.hpp>
#include <shared_core/Logger.hpp>

namespace core::http {

namespace {

Error withSocketPath(Error error, const FilePath& path) {
  error.addProperty("stream", path.getPath());
  return error;
}

// What is at `path` and whether a server still accepts on it.
enum class PathState { Missing, StaleSocket, LiveSocket, OtherFile };

// Errs towards "in use": an answer that can't be established never comes back as StaleSocket, the
// one state in which init unlinks the file.
PathState inspectSocketPath(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link counts as OtherFile even when it points to a
  // socket.
  if (::lstat(path.c_str(), &status) != 0)
    return errno == ENOENT ? PathState::Missing : PathState::OtherFile;
  if (!S_ISSOCK(status.st_mode))
    return PathState::OtherFile;

  sockaddr_un address{};
  // Equal length is refused too, since sun_path needs one byte for the closing zero, which the
  // zeroed struct supplies after the memcpy.
  if (path.size() >= sizeof(address.sun_path))
    return PathState::OtherFile;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a descriptor (say, the process has run out of them) the socket can't be probed, so it
  // is taken to be live.
  if (fd < 0)
    return PathState::LiveSocket;
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // Saved at once because close may overwrite errno.
  int connectErrno = errno;
  ::close(fd);
  if (result == 0)
    return PathState::LiveSocket;
  // Only a socket nobody listens on any more is known to be left over.
  return connectErrno == ECONNREFUSED ? PathState::StaleSocket : PathState::LiveSocket;
}

}  // namespace

TcpIpAsyncServer::~TcpIpAsyncServer() = default;

SslAsyncServer::~SslAsyncServer() = default;

Error SslAsyncServer::init(const std::string& address, const std::string& port,
                           const FilePath& certificate, const FilePath& key) {
  if (!certificate.exists())
    return systemError(ENOENT, "Certificate file does not exist", ERROR_LOCATION);
  if (!key.exists())
    return systemError(ENOENT, "Key file does not exist", ERROR_LOCATION);

  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls);
  context->set_options(boost::asio::ssl::context::default_workarounds);
  boost::system::error_code ec;
  // The overloads taking ec report failure through it instead of throwing, so a bad file comes
  // back as an Error.
  context->use_certificate_chain_file(certificate.getPath(), ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  context->use_private_key_file(key.getPath(), boost::asio::ssl::context::pem, ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  // Reached only with both files loaded, and done before the acceptor is set up, so a failed load
  // opens no port.
  setSslContext(context);
  return initTcpIpAcceptor(acceptorService(), address, port);
}

LocalStreamAsyncServer::LocalStreamAsyncServer(
    const std::string& serverName, const std::string& baseUri, bool disableOriginCheck,
    const std::vector<boost::regex>& allowedOrigins, const Headers& additionalResponseHeaders,
    int statsMonitorSeconds, const std::shared_ptr<AsyncServerStatsProvider>& statsProvider,
    FileMode fileMode)
    : AsyncServerImpl<boost::asio::local::stream_protocol>(
          serverName, baseUri, disableOriginCheck, allowedOrigins, additionalResponseHeaders,
          statsMonitorSeconds, statsProvider),
      fileMode_(fileMode) {}

LocalStreamAsyncServer::~LocalStreamAsyncServer() {
  // A destructor is noexcept by default, so an exception leaving it would end the process.
  try {
    removeSocketPath();
  } catch (...) {
  }
}

void LocalStreamAsyncServer::removeSocketPath() {
  // Only the socket this server made, while it is still that file: whatever else is at the
  // path is not ours. Once removed, it is forgotten: a later server may make the path anew.
  if (socketFile_.isStillOurs()) {
    Error error = streamPath_.remove();
    // A refusal for lack of permission is passed over silently; other failures are logged, as
    // there is no caller to return them to.
    if (error && error.getCode() != EACCES && error.getCode() != EPERM)
      log::logError(error, ERROR_LOCATION);
  }
  socketFile_ = SocketFile();
}

Error LocalStreamAsyncServer::init(const FilePath& path) {
  streamPath_ = path;

  switch (inspectSocketPath(path.getPath())) {
    case PathState::Missing:
      break;
    case PathState::StaleSocket:
      // ENOENT means the file went away after the probe, which leaves the path just as free.
      if (::unlink(path.getPath().c_str()) != 0 && errno != ENOENT)
        return withSocketPath(systemError(errno, ERROR_LOCATION), path);
      break;
    case PathState::LiveSocket:
      return withSocketPath(systemError(EADDRINUSE, ERROR_LOCATION), path);
    case PathState::OtherFile:
      return withSocketPath(systemError(EEXIST, ERROR_LOCATION), path);
  }

  FilePath parent = path.getParent();
  // Only a directory created here has its mode changed; an existing parent keeps its own.
  if (!parent.exists()) {
    Error error = parent.ensureDirectory();
    if (error)
      return error;
    error = parent.changeFileMode(Mode777, true);
    if (error)
      return error;
  }

  // socketFile_ is handed over by address so that it can identify the file made here, which
  // removeSocketPath checks before it deletes.
  return initLocalStreamAcceptor(acceptorService(), path, fileMode_, &socketFile_);
}

void LocalStreamAsyncServer::onRequest(boost::asio::local::stream_protocol::socket* socket,
                                       Request* request) {
  system::user::UserIdentity identity;
  Error error = system::user::socketPeerIdentity(socket->native_handle(), &identity);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return;
  }
  // Set only after a successful lookup, so a partly filled identity never reaches the request.
  request->setPeerIdentity(identity);
}

}  // namespace core::http
