#include <saml/cmd/Front.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <httplib.h>
#include <openssl/crypto.h>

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

// The server, with a listening socket made here handed to it.
class AdoptingServer : public httplib::Server {
 public:
  void adopt(int fd) { svr_sock_ = fd; }
};

class ReplyWriter : public sp::ResponseWriter {
 public:
  explicit ReplyWriter(httplib::Response& response) : response_(response) {}

  void setHeader(const std::string& name, const std::string& value) override {
    // The server writes the length of the body it sends itself.
    if (sent_ || ::strcasecmp(name.c_str(), "Content-Length") == 0)
      return;
    response_.headers.erase(name);
    response_.set_header(name, value);
  }
  void writeHeader(int status) override {
    if (sent_)
      return;
    sent_ = true;
    response_.status = status;
  }
  core::Error write(std::string_view bytes) override {
    writeHeader(200);
    response_.body.append(bytes);
    return core::Success();
  }

 private:
  httplib::Response& response_;
  bool sent_ = false;
};

void plainError(httplib::Response& response, int status, const std::string& text) {
  ReplyWriter writer(response);
  sp::httpError(writer, status, text);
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
  Impl(sp::Config& config, std::string key) : cfg(config), secret(std::move(key)) {
    patterns = routePatterns(cfg);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    };
    const httplib::Server::Handler every(handler);
    // The path, the secret and the announced length are checked once the headers are in,
    // before any of the body is read (or, for a client waiting for "100 Continue", sent).
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          return admitted(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                             : httplib::Server::HandlerResponse::Handled;
        });
    server.set_expect_100_continue_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          return admitted(request, response) ? 100 : response.status;
        });
    server.set_payload_max_length(kMaxBodyBytes);
    // One request per connection: a request refused before its body was read leaves the body
    // unread, and on a kept connection the server would take those bytes, without limit, for
    // the next request. Closing the connection after each answer drops them.
    server.set_keep_alive_max_count(1);
    server.Get(".*", every);
    // Bodies are read through the content reader: the server's own form parsing refuses
    // bodies above 8 KiB, and a signed response is larger; and the server would read a body
    // without a length whole before looking at its size. Here it is cut off at the limit.
    const httplib::Server::HandlerWithContentReader withBody =
        [this](const httplib::Request& request, httplib::Response& response,
               const httplib::ContentReader& read) {
          std::string body;
          bool tooLarge = false;
          read([&body, &tooLarge](const char* data, std::size_t length) {
            if (length > kMaxBodyBytes - body.size()) {
              tooLarge = true;
              return false;
            }
            body.append(data, length);
            return true;
          });
          if (tooLarge) {
            plainError(response, 413, "Request Entity Too Large");
            return;
          }
          handle(request, response, &body);
        };
    server.Post(".*", withBody);
    server.Put(".*", withBody);
    server.Patch(".*", withBody);
    server.Delete(".*", withBody);
    server.Options(".*", every);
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

  // Whether the request may go on to the SAML handling; otherwise its answer is set.
  bool admitted(const httplib::Request& request, httplib::Response& response) const {
    if (!routed(request.path)) {
      plainError(response, 404, "404 page not found");
      return false;
    }
    if (!secretMatches(secret, request.get_header_value("X-Saml-Secret"))) {
      plainError(response, 403, "Forbidden");
      return false;
    }
    if (request.has_header("Content-Length") &&
        request.get_header_value<uint64_t>("Content-Length") > kMaxBodyBytes) {
      plainError(response, 413, "Request Entity Too Large");
      return false;
    }
    return true;
  }

  // A request the pre-routing check admitted.
  void handle(const httplib::Request& request, httplib::Response& response,
              const std::string* body = nullptr) {
    sp::Request forwarded;
    forwarded.method = request.method;
    forwarded.path = request.path;
    forwarded.target = request.target;
    const std::size_t mark = request.target.find('?');
    if (mark != std::string::npos)
      forwarded.query = sp::parseQuery(std::string_view(request.target).substr(mark + 1)).pairs;
    forwarded.host = request.get_header_value("Host");
    forwarded.baseUri = request.get_header_value("X-Saml-Base-Uri");
    forwarded.contentType = request.get_header_value("Content-Type");
    forwarded.body = body != nullptr ? *body : request.body;
    ReplyWriter writer(response);
    cfg.HandleSSO(writer, forwarded, handleAssertion, handleError);
    writer.writeHeader(200);
  }

  sp::Config& cfg;
  const std::string secret;
  std::vector<std::string> patterns;
  AdoptingServer server;
  int listener = -1;
  int tcpPort = 0;
  // Once serving began the server owns the listener and closes it.
  bool served = false;
};

Server::Server(sp::Config& cfg, std::string secret)
    : impl_(std::make_unique<Impl>(cfg, std::move(secret))) {}

Server::~Server() {
  stop();
  if (!impl_->served && impl_->listener >= 0)
    ::close(impl_->listener);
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
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
    impl_->tcpPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->listener = fd;
  impl_->server.adopt(fd);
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
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return systemError("listen unix " + path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    core::Error error = systemError("listen unix " + path);
    ::close(fd);
    return error;
  }
  impl_->listener = fd;
  impl_->server.adopt(fd);
  return core::Success();
}

int Server::port() const {
  return impl_->tcpPort;
}

core::Error Server::serve() {
  if (impl_->listener < 0)
    return tools::newError("the server has no listener", ERROR_LOCATION);
  impl_->served = true;
  if (!impl_->server.listen_after_bind())
    return systemError("accept");
  return core::Success();
}

bool Server::running() const {
  return impl_->server.is_running();
}

void Server::stop() {
  impl_->server.stop();
}

}  // namespace saml::cmd
