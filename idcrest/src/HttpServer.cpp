#include <idcrest/HttpServer.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <scim/handlerutil/HandlerUtil.hpp>
#include <tools_common/Errors.hpp>

namespace idcrest::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Listener::State {
  asio::io_context context;
  std::optional<asio::ip::tcp::acceptor> tcp;
  std::optional<asio::local::stream_protocol::acceptor> local;
  std::atomic<bool> closed{false};

  int nativeHandle() { return tcp ? tcp->native_handle() : local->native_handle(); }
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::~Listener() = default;

void Listener::Close() {
  state_->closed = true;
  // Wakes an accept that is blocked on the socket.
  ::shutdown(state_->nativeHandle(), SHUT_RDWR);
}

std::uint16_t Listener::port() const {
  if (!state_->tcp)
    return 0;
  error_code ec;
  const auto endpoint = state_->tcp->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

namespace {

core::Error listenError(const std::string& what, const error_code& ec) {
  return tools::newError("listen " + what + ": " + ec.message(), ERROR_LOCATION);
}

// Whether accepting may succeed again after a pause.
bool passes(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return ec == asio::error::connection_aborted || ec == asio::error::would_block;
  }
}

std::string dateHeader() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, length);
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

std::string serialize(const Response& response, bool headRequest, bool keepAlive, bool http10) {
  const int status = response.status();
  std::string out = http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(status)));
  out += "\r\n";
  // The framing headers are the server's own.
  for (const auto& [name, value] : response.headers()) {
    if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Connection") ||
        equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Date"))
      continue;
    out += headerSafe(name) + ": " + headerSafe(value) + "\r\n";
  }
  out += "Date: " + dateHeader() + "\r\n";
  // Statuses that never carry a body get no length either.
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodiless)
    out += "Content-Length: " + std::to_string(response.body().size()) + "\r\n";
  if (!keepAlive)
    out += "Connection: close\r\n";
  else if (http10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!headRequest && !bodiless)
    out += response.body();
  return out;
}

// One accepted connection, served on the calling thread.
template <typename Socket>
class Connection {
 public:
  Connection(Socket socket, std::shared_ptr<const Handler> handler, ServerLimits limits)
      : socket_(std::move(socket)), handler_(std::move(handler)), limits_(limits) {}

  void run() {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec)
      return;
    while (serveOne()) {
    }
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  enum class Wait { ready, timeout, failed };

  // Waits until the socket can be read (or written), at most until the deadline.
  Wait await(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return Wait::timeout;
      pollfd descriptor{socket_.native_handle(), events, 0};
      const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
      if (ready > 0)
        return Wait::ready;
      if (ready == 0)
        return Wait::timeout;
      if (errno != EINTR)
        return Wait::failed;
    }
  }

  // More bytes into the buffer: 0 at the end of the stream, -1 on a failure, -2 on a timeout.
  long readMore() {
    for (;;) {
      const Wait waited = await(POLLIN, Clock::now() + limits_.idleTimeout);
      if (waited == Wait::timeout)
        return -2;
      if (waited == Wait::failed)
        return -1;
      error_code ec;
      const std::size_t n = socket_.read_some(buffer_.prepare(8192), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again)
        continue;
      if (ec == asio::error::eof)
        return 0;
      if (ec)
        return -1;
      buffer_.commit(n);
      return static_cast<long>(n);
    }
  }

  bool writeAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      error_code ec;
      const std::size_t n =
          socket_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (await(POLLOUT, Clock::now() + limits_.idleTimeout) != Wait::ready)
          return false;
        continue;
      }
      if (ec)
        return false;
      done += n;
    }
    return true;
  }

  // A refusal of the server itself; the connection closes after it.
  bool refuse(int status) {
    Response response;
    const std::string reason(
        beast::http::obsolete_reason(static_cast<beast::http::status>(status)));
    writePlainText(response, status, std::to_string(status) + " " + reason);
    (void)writeAll(serialize(response, false, false, false));
    return false;
  }

  // Reads and answers one request; false when the connection is to close.
  bool serveOne() {
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeadBytes));
    parser.body_limit(limits_.maxBodyBytes);
    parser.eager(true);
    bool continueSent = false;
    bool started = buffer_.size() > 0;
    while (!parser.is_done()) {
      error_code ec;
      if (buffer_.size() > 0) {
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!ec && used == 0 && !parser.is_done())
          ec = beast::http::error::need_more;
      } else {
        ec = beast::http::error::need_more;
      }
      if (ec == beast::http::error::need_more) {
        if (parser.is_header_done() && !continueSent) {
          continueSent = true;
          const auto expect = parser.get().find(beast::http::field::expect);
          if (expect != parser.get().end() &&
              equalsIgnoringCase(std::string_view(expect->value().data(), expect->value().size()),
                                 "100-continue") &&
              !writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
            return false;
        }
        const long got = readMore();
        if (got == -2)
          return started ? refuse(408) : false;
        if (got <= 0)
          return false;
        started = true;
        continue;
      }
      if (ec == beast::http::error::header_limit)
        return refuse(431);
      if (ec == beast::http::error::body_limit)
        return refuse(413);
      if (ec)
        return refuse(400);
    }
    auto message = parser.release();
    Request request;
    request.method = std::string(message.method_string());
    std::string target(message.target());
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      const std::size_t path = target.find('/', target.find("//") + 2);
      target = path == std::string::npos ? "/" : target.substr(path);
    }
    const std::size_t question = target.find('?');
    std::optional<std::string> path =
        scim::handlerutil::PercentDecode(target.substr(0, question), false);
    if (target.empty() || (target.front() != '/' && target != "*") || !path ||
        path->find('\0') != std::string::npos)
      return refuse(400);
    request.path = std::move(*path);
    if (question != std::string::npos)
      request.rawQuery = target.substr(question + 1);
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());

    Response response;
    try {
      (*handler_)(response, request);
    } catch (...) {
      Response failed;
      writePlainText(failed, 500, "500 Internal Server Error");
      response = std::move(failed);
    }
    const bool keepAlive = message.keep_alive();
    const bool http10 = message.version() == 10;
    if (!writeAll(serialize(response, request.method == "HEAD", keepAlive, http10)))
      return false;
    return keepAlive;
  }

  Socket socket_;
  std::shared_ptr<const Handler> handler_;
  ServerLimits limits_;
  beast::flat_buffer buffer_;
};

// The context of every accepted socket. Connections only make blocking calls on their
// sockets, so it never runs; it is never destroyed either, since connection threads may
// outlive the listener that accepted them.
asio::io_context& connectionContext() {
  static asio::io_context* context = new asio::io_context();
  return *context;
}

template <typename Acceptor>
core::Error acceptLoop(std::atomic<bool>& closed, Acceptor& acceptor,
                       const std::shared_ptr<const Handler>& handler, const ServerLimits& limits) {
  using Socket = typename Acceptor::protocol_type::socket;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    error_code ec;
    Socket socket(connectionContext());
    acceptor.accept(socket, ec);
    if (closed)
      return tools::newError("listener closed", ERROR_LOCATION);
    if (ec) {
      if (!passes(ec))
        return tools::newError("accept: " + ec.message(), ERROR_LOCATION);
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    try {
      std::thread([connection =
                       std::make_shared<Connection<Socket>>(std::move(socket), handler, limits)] {
        connection->run();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the connection is dropped, and the server goes on.
    }
  }
}

}  // namespace

core::Result<std::unique_ptr<Listener>> ListenTcp(std::uint16_t port) {
  auto state = std::make_unique<Listener::State>();
  const std::string what = "tcp :" + std::to_string(port);
  error_code ec;
  asio::ip::tcp::acceptor acceptor(state->context);
  acceptor.open(asio::ip::tcp::v6(), ec);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    acceptor.open(asio::ip::tcp::v4(), ec);
    endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port);
  }
  if (ec)
    return core::unexpected(listenError(what, ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec)
    return core::unexpected(listenError(what, ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return core::unexpected(listenError(what, ec));
  state->tcp.emplace(std::move(acceptor));
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

core::Result<std::unique_ptr<Listener>> ListenLocal(const std::string& path) {
  auto state = std::make_unique<Listener::State>();
  const std::string what = "unix " + path;
  error_code ec;
  asio::local::stream_protocol::acceptor acceptor(state->context);
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec)
    acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return core::unexpected(listenError(what, ec));
  state->local.emplace(std::move(acceptor));
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

core::Error Serve(Listener& listener, Handler handler, const ServerLimits& limits) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  Listener::State& state = *listener.state_;
  if (state.tcp)
    return acceptLoop(state.closed, *state.tcp, shared, limits);
  return acceptLoop(state.closed, *state.local, shared, limits);
}

}  // namespace idcrest::http
