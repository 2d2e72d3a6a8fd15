#include <idcrest/HttpServer.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/regex.hpp>

#include <http_server/AsyncServerImpl.hpp>
#include <http_server/ToolFront.hpp>
#include <core/http/Util.hpp>
#include <scim/handlerutil/HandlerUtil.hpp>
#include <tools_common/Errors.hpp>

namespace idcrest::http {

namespace asio = boost::asio;
namespace front = core::http::tool_front;
using boost::system::error_code;

struct Listener::State {
  int fd = -1;
  bool local = false;
  std::uint16_t port = 0;
  std::string what;
  std::mutex mutex;
  bool closed = false;
  // The server while Serve runs, under the mutex.
  core::http::AsyncServer* serving = nullptr;

  ~State() {
    if (fd >= 0)
      ::close(fd);
  }
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::~Listener() = default;

void Listener::Close() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->closed = true;
  // No connection waits in the queue any more.
  ::shutdown(state_->fd, SHUT_RDWR);
  if (state_->serving != nullptr)
    state_->serving->stop();
}

std::uint16_t Listener::port() const {
  return state_->port;
}

namespace {

core::Error listenError(const std::string& what, const error_code& ec) {
  return tools::newError("listen " + what + ": " + ec.message(), ERROR_LOCATION);
}

// Header values never carry line breaks onto the wire.
std::string headerSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n')
      out += c;
  }
  return out;
}

std::string statusText(int status) {
  return std::to_string(status) + " " + front::reasonPhrase(status);
}

// The handler's answer as the server writes it: the framing headers are the server's own,
// and statuses that never carry a body get neither a body nor its length.
void toWire(const Response& from, bool headRequest, bool http10, core::http::Response* to) {
  const int status = from.status();
  front::setStatus(*to, status);
  if (http10)
    to->setHttpVersion(1, 0);
  for (const auto& [name, value] : from.headers()) {
    if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Connection") ||
        equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Date"))
      continue;
    to->setHeader(headerSafe(name), headerSafe(value));
  }
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodiless)
    front::setBody(*to, from.body(), headRequest);
}

// The request as the router sees it; none when its target cannot be routed.
std::optional<Request> fromWire(const core::http::Request& from) {
  Request request;
  request.method = from.method();
  std::string target = from.uri();
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    const std::size_t path = target.find('/', target.find("//") + 2);
    target = path == std::string::npos ? "/" : target.substr(path);
  }
  const std::size_t question = target.find('?');
  std::optional<std::string> path =
      core::http::util::percentDecode(target.substr(0, question), false);
  if (target.empty() || (target.front() != '/' && target != "*") || !path ||
      path->find('\0') != std::string::npos)
    return std::nullopt;
  request.path = std::move(*path);
  if (question != std::string::npos)
    request.rawQuery = target.substr(question + 1);
  for (const core::http::Header& header : from.headers())
    request.headers.emplace_back(header.name, header.value);
  request.body = from.body();
  return request;
}

void serveOne(const Handler& handler, const core::http::Request& in, core::http::Response* out) {
  const bool headRequest = in.method() == "HEAD";
  const bool http10 = in.httpVersionMajor() == 1 && in.httpVersionMinor() == 0;
  Response response;
  std::optional<Request> request = fromWire(in);
  if (!request) {
    writePlainText(response, 400, statusText(400));
    toWire(response, headRequest, http10, out);
    // A target the service cannot read ends the connection, as a malformed request does.
    out->setHeader("Connection", "close");
    return;
  }
  try {
    handler(response, *request);
  } catch (...) {
    Response failed;
    writePlainText(failed, 500, statusText(500));
    response = std::move(failed);
  }
  toWire(response, headRequest, http10, out);
}

// The server's own refusals (a malformed or oversized request, the read deadline) carry
// the plain text the service writes for its own, and no server's name.
void fillRefusal(const core::http::Request&, core::http::Response* response) {
  response->removeHeader("Server");
  const int status = response->statusCode();
  if (status < 400 || !response->body().empty() || !response->headerValue("Content-Length").empty())
    return;
  Response refusal;
  writePlainText(refusal, status, statusText(status));
  for (const auto& [name, value] : refusal.headers())
    response->setHeader(name, value);
  front::setStatus(*response, status);
  response->setBody(refusal.body());
}

template <typename Protocol>
class Server final : public core::http::AsyncServerImpl<Protocol> {
 public:
  explicit Server(std::uint64_t maxBodyBytes)
      : core::http::AsyncServerImpl<Protocol>("idcrest", "", true, {}, {}, 0, nullptr),
        maxBodyBytes_(maxBodyBytes) {}

 protected:
  // A body announced past the limit is refused before any of it is read.
  bool admitRequest(typename Protocol::socket*, core::http::Request* request,
                    core::http::Response* response) override {
    if (request->contentLength() <= maxBodyBytes_)
      return true;
    response->setStatusCode(413);
    return false;
  }

 private:
  std::uint64_t maxBodyBytes_;
};

template <typename Protocol>
core::Error serveOn(Listener::State& state, Handler handler, const ServerLimits& limits) {
  Server<Protocol> server(limits.maxBodyBytes);
  server.setReadTimeout(limits.idleTimeout);
  server.setMaxContentLength(limits.maxBodyBytes);
  core::http::ConnectionOptions options;
  options.keepAlive = true;
  options.idleTimeout = limits.idleTimeout;
  options.maxRequests = limits.maxRequestsPerConnection;
  options.interimContinue = true;
  options.maxHeadSize = limits.maxHeadBytes;
  options.headTooLargeStatus = 431;
  options.optionalWhitespace = true;
  server.setConnectionOptions(options);
  server.setResponseFilter(&fillRefusal);
  // Every method and target reaches the router, which answers what it does not serve.
  const core::http::UriHandlerFunction blocking =
      [handler = std::move(handler)](const core::http::Request& in, core::http::Response* out) {
        serveOne(handler, in, out);
      };
  server.addProxyHandler("", [blocking](std::shared_ptr<core::http::AsyncConnection> connection) {
    core::http::runBlockingHandler(blocking, connection);
  });

  const int fd = ::fcntl(state.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return tools::newError("listen " + state.what + ": " + std::strerror(errno), ERROR_LOCATION);
  if (core::Error error = front::adoptListener(server, fd, "listen " + state.what))
    return error;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.closed)
      return tools::newError("listener closed", ERROR_LOCATION);
    const std::size_t threads = limits.threads > 0 ? limits.threads : front::serviceThreadCount();
    if (core::Error error = server.run(threads))
      return error;
    state.serving = &server;
  }
  server.waitUntilStopped();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.serving = nullptr;
  return tools::newError("listener closed", ERROR_LOCATION);
}

}  // namespace

core::Result<std::unique_ptr<Listener>> ListenTcp(std::uint16_t port) {
  auto state = std::make_unique<Listener::State>();
  state->what = "tcp :" + std::to_string(port);
  asio::io_context context;
  error_code ec;
  asio::ip::tcp::acceptor acceptor(context);
  acceptor.open(asio::ip::tcp::v6(), ec);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    acceptor.open(asio::ip::tcp::v4(), ec);
    endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port);
  }
  if (ec)
    return core::unexpected(listenError(state->what, ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec)
    return core::unexpected(listenError(state->what, ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return core::unexpected(listenError(state->what, ec));
  state->port = acceptor.local_endpoint(ec).port();
  state->fd = acceptor.release(ec);
  if (ec)
    return core::unexpected(listenError(state->what, ec));
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

core::Result<std::unique_ptr<Listener>> ListenLocal(const std::string& path) {
  auto state = std::make_unique<Listener::State>();
  state->what = "unix " + path;
  state->local = true;
  asio::io_context context;
  error_code ec;
  asio::local::stream_protocol::acceptor acceptor(context);
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec)
    acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec)
    state->fd = acceptor.release(ec);
  if (ec)
    return core::unexpected(listenError(state->what, ec));
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

core::Error Serve(Listener& listener, Handler handler, const ServerLimits& limits) {
  Listener::State& state = *listener.state_;
  if (state.local)
    return serveOn<asio::local::stream_protocol>(state, std::move(handler), limits);
  return serveOn<asio::ip::tcp>(state, std::move(handler), limits);
}

}  // namespace idcrest::http
