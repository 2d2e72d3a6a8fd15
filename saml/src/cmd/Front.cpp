#include <saml/cmd/Front.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/regex.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <http_server/AsyncServerImpl.hpp>
#include <http_server/AsyncServers.hpp>
#include <http_server/ToolFront.hpp>
#include <shared_core/json/Json.hpp>
#include <tools_common/Errors.hpp>

#include "sp/Encoding.hpp"

namespace saml::cmd {

namespace {

// The largest request body read. The biggest body a login brings is the identity provider's
// signed response in a form field: the assertion, its signature and certificate and the
// attributes, base64-encoded, a few hundred KiB. 16 MiB leaves ample room for large attribute
// sets, while a body of any size can no longer make the helper hold it in memory.
constexpr std::size_t kMaxBodyBytes = std::size_t(16) << 20;

core::Error systemError(const std::string& what) {
  return tools::newError(what + ": " + std::strerror(errno), ERROR_LOCATION);
}

// The standard logger: one line on standard error, no date.
void logLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A listening TCP socket bound to `address` (an IPv6 one also taking IPv4); -1 with errno set.
int listenOn(const sockaddr* address, socklen_t length) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (address->sa_family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

using core::http::tool_front::decodedPath;

// What the SAML handling writes, collected into the response the server sends.
class ReplyWriter : public sp::ResponseWriter {
 public:
  explicit ReplyWriter(core::http::Response& response) : response_(response) {}

  void setHeader(const std::string& name, const std::string& value) override {
    // The server writes the length of the body it sends itself.
    if (sent_ || ::strcasecmp(name.c_str(), "Content-Length") == 0)
      return;
    response_.removeHeader(name);
    response_.addHeader(name, value);
  }
  void writeHeader(int status) override {
    if (sent_)
      return;
    sent_ = true;
    core::http::tool_front::setStatus(response_, status);
  }
  core::Error write(std::string_view bytes) override {
    writeHeader(200);
    body_.append(bytes);
    return core::Success();
  }

  // Hands the body to the response; an answer to HEAD carries only its length.
  void finish(bool headOnly) {
    writeHeader(200);
    core::http::tool_front::setBody(response_, std::move(body_), headOnly);
  }

 private:
  core::http::Response& response_;
  std::string body_;
  bool sent_ = false;
};

std::shared_ptr<core::http::Response> plainError(int status, const std::string& text) {
  auto response = std::make_shared<core::http::Response>();
  ReplyWriter writer(*response);
  sp::httpError(writer, status, text);
  writer.finish(false);
  return response;
}

}  // namespace

std::string assertionReply(const sp::AttributeTable& attributes, const std::string& state) {
  // JSON text is UTF-8: a byte that is not becomes U+FFFD.
  using sp::validUtf8;
  core::json::Object table;
  for (const auto& [name, values] : attributes) {
    if (values.size() == 1) {
      table.insert(validUtf8(name), validUtf8(values.front()));
    } else if (values.empty()) {
      table.insert(validUtf8(name), core::json::Value());
    } else {
      core::json::Array list;
      for (const std::string& value : values)
        list.push_back(validUtf8(value));
      table.insert(validUtf8(name), list);
    }
  }
  core::json::Object reply;
  reply.insert("attributes", table);
  reply.insert("state", validUtf8(state));
  reply.insert("error", std::string());
  return reply.write();
}

std::string errorReply(const std::string& error) {
  core::json::Object reply;
  reply.insert("attributes", core::json::Value());
  reply.insert("state", std::string());
  reply.insert("error", sp::validUtf8(error));
  return reply.write();
}

void handleAssertion(sp::ResponseWriter& writer, const sp::Request&,
                     const sp::AttributeTable& attributes, const std::string& relayState) {
  const std::string json = assertionReply(attributes, relayState);
  writer.setHeader("Content-Type", "application/json");
  writer.writeHeader(200);
  (void)writer.write(json);
}

void handleError(sp::ResponseWriter& writer, const sp::Request&, const std::string& action,
                 const core::Error& error) {
  const std::string text = tools::errorText(error);
  const std::string json = errorReply(text);
  logLine("SAML handling error trying to " + action + ": " + text);
  writer.setHeader("Content-Type", "application/json");
  writer.writeHeader(200);
  (void)writer.write(json);
}

bool secretMatches(const std::string& expected, const std::string& presented) {
  if (expected.empty() || expected.size() != presented.size())
    return false;
  return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

std::vector<std::string> routePatterns(sp::Config& cfg) {
  auto guard = cfg.lock();
  const std::string base = cfg.SP.BaseURLPath;
  const std::string acs = cfg.SP.GetACSURL();
  const std::string metadata = cfg.SP.GetMetadataURL();
  return {base, base + "/", acs, acs + "/", metadata, metadata + "/"};
}

struct Server::Impl {
  using LocalServer = core::http::AsyncServerImpl<boost::asio::local::stream_protocol>;

  Impl(sp::Config& config, std::string key) : cfg(config), secret(std::move(key)) {
    patterns = routePatterns(cfg);
  }

  bool routed(const std::string& path) const {
    for (const std::string& pattern : patterns) {
      if (!pattern.empty() && pattern.back() == '/') {
        if (path.compare(0, pattern.size(), pattern) == 0)
          return true;
      } else if (path == pattern) {
        return true;
      }
    }
    return false;
  }

  // The answer to a request that may not go on to the SAML handling, or nothing. It runs
  // once the head is in, before any of the body is read: a refused body is never read, and
  // the connection, which serves one request, closes after the answer.
  std::shared_ptr<core::http::Response> refusal(const core::http::Request& request) const {
    if (!routed(decodedPath(request.uri())))
      return plainError(404, "404 page not found");
    if (!secretMatches(secret, request.headerValue("X-Saml-Secret")))
      return plainError(403, "Forbidden");
    if (request.contentLength() > kMaxBodyBytes)
      return plainError(413, "Request Entity Too Large");
    return nullptr;
  }

  // A request the check admitted, its body read (up to the limit).
  void handle(const core::http::Request& request, core::http::Response* response) {
    ReplyWriter writer(*response);
    try {
      sp::Request forwarded;
      forwarded.method = request.method();
      forwarded.target = request.uri();
      forwarded.path = decodedPath(forwarded.target);
      const std::size_t mark = forwarded.target.find('?');
      if (mark != std::string::npos)
        forwarded.query = sp::parseQuery(std::string_view(forwarded.target).substr(mark + 1)).pairs;
      forwarded.host = request.headerValue("Host");
      forwarded.baseUri = request.headerValue("X-Saml-Base-Uri");
      forwarded.contentType = request.headerValue("Content-Type");
      forwarded.body = request.body();
      cfg.HandleSSO(writer, forwarded, handleAssertion, handleError);
    } catch (const std::exception& e) {
      logLine(std::string("SAML handling failed: ") + e.what());
      response->assign(core::http::Response());
      ReplyWriter failed(*response);
      sp::httpError(failed, 500, "Internal Server Error");
      failed.finish(request.method() == "HEAD");
      return;
    }
    writer.finish(request.method() == "HEAD");
  }

  // The checks, limits and handler, the same on either listener.
  void configure(core::http::AsyncServer& http) {
    http.setMaxContentLength(kMaxBodyBytes);
    http.setRequestFilter([this](boost::asio::io_context&, core::http::Request* request,
                                 std::function<void(std::shared_ptr<core::http::Response>)> next) {
      next(refusal(*request));
    });
    http.setBlockingDefaultHandler(
        [this](const core::http::Request& request, core::http::Response* response) {
          handle(request, response);
        });
    // The helper names no server, as it never did; a chunked body past the limit, which the
    // server refuses itself, gets the helper's text.
    http.setResponseFilter(core::http::tool_front::responseFilter(
        [](const core::http::Request&, core::http::Response* response) {
          ReplyWriter writer(*response);
          sp::httpError(writer, 413, "Request Entity Too Large");
          writer.finish(false);
        }));
  }

  sp::Config& cfg;
  const std::string secret;
  std::vector<std::string> patterns;
  std::unique_ptr<core::http::AsyncServer> server;
  int tcpPort = 0;
  std::mutex mutex;  // serve's start and stop
  bool stopRequested = false;
  std::atomic<bool> serving{false};
};

Server::Server(sp::Config& cfg, std::string secret)
    : impl_(std::make_unique<Impl>(cfg, std::move(secret))) {}

Server::~Server() {
  stop();
}

core::Error Server::listenTcp(const std::string& host, int port) {
  const auto portNumber = htons(static_cast<uint16_t>(port));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = portNumber;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  int fd = -1;
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 alike, or IPv4 alone on a host without IPv6.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = portNumber;
    v6.sin6_addr = in6addr_any;
    fd = listenOn(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
    if (fd < 0 && errno != EADDRINUSE && errno != EACCES)
      fd = listenOn(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
  } else if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    fd = listenOn(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
  } else {
    return tools::newError("listen tcp " + host + ": not an IPv4 address", ERROR_LOCATION);
  }
  if (fd < 0)
    return systemError("listen tcp " + host + ":" + std::to_string(port));
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof(bound);
  const bool v6Socket = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0 &&
                        bound.ss_family == AF_INET6;
  impl_->tcpPort = ntohs(v6Socket ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  auto http = std::make_unique<core::http::TcpIpAsyncServer>(
      "saml", std::string(), true, std::vector<boost::regex>(), core::http::Headers(), 0, nullptr);
  if (core::Error error = core::http::tool_front::adoptListener(
          *http, fd, "listen tcp " + host + ":" + std::to_string(port)))
    return tools::newError(error.getMessage(), ERROR_LOCATION);
  impl_->server = std::move(http);
  impl_->configure(*impl_->server);
  return core::Success();
}

core::Error Server::listenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path))
    return tools::newError("listen unix " + path + ": the path is too long", ERROR_LOCATION);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket left by an earlier run would stop the bind; whatever is there goes.
  (void)::unlink(path.c_str());
  // Bound here rather than by the server, so that the socket gets the mode the process's
  // umask gives and a missing directory is an error, as the web server expects.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return systemError("listen unix " + path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    core::Error error = systemError("listen unix " + path);
    ::close(fd);
    return error;
  }
  auto http = std::make_unique<Impl::LocalServer>(
      "saml", std::string(), true, std::vector<boost::regex>(), core::http::Headers(), 0, nullptr);
  if (core::Error error = core::http::tool_front::adoptListener(*http, fd, "listen unix " + path))
    return tools::newError(error.getMessage(), ERROR_LOCATION);
  impl_->server = std::move(http);
  impl_->configure(*impl_->server);
  return core::Success();
}

int Server::port() const {
  return impl_->tcpPort;
}

core::Error Server::serve() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->server)
      return tools::newError("the server has no listener", ERROR_LOCATION);
    if (impl_->stopRequested)
      return core::Success();
    // As many service threads as the helper always had: requests that wait on the identity
    // provider's metadata do not hold up the others.
    if (core::Error error = impl_->server->run(core::http::tool_front::serviceThreadCount()))
      return error;
    impl_->serving = true;
  }
  impl_->server->waitUntilStopped();
  impl_->serving = false;
  return core::Success();
}

bool Server::running() const {
  return impl_->serving;
}

void Server::stop() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->stopRequested = true;
  if (impl_->server && impl_->serving)
    impl_->server->stop();
}

}  // namespace saml::cmd
