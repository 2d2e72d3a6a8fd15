#include <saml/cmd/Front.hpp>

#include <cstdio>
#include <optional>

#include <openssl/crypto.h>

#include <http_server/ServiceFront.hpp>
#include <shared_core/json/Json.hpp>
#include <tools_common/Errors.hpp>

#include "sp/Encoding.hpp"

namespace saml::cmd {

namespace {

namespace service = core::http::service;

// The largest request body read. The biggest body a login brings is the identity provider's
// signed response in a form field: the assertion, its signature and certificate and the
// attributes, base64-encoded, a few hundred KiB. 16 MiB leaves ample room for large attribute
// sets, while a body of any size can no longer make the helper hold it in memory.
constexpr std::size_t kMaxBodyBytes = std::size_t(16) << 20;

// The standard logger: one line on standard error, no date.
void logLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The SAML handling's writer over the answer the front sends, by the front's rules for
// handlers that write as they go.
class ReplyWriter : public sp::ResponseWriter {
 public:
  explicit ReplyWriter(service::Response& response) : writer_(response) {}

  void setHeader(const std::string& name, const std::string& value) override {
    writer_.header(name, value);
  }
  void writeHeader(int status) override { writer_.status(status); }
  core::Error write(std::string_view bytes) override {
    writer_.write(bytes);
    return core::Success();
  }

 private:
  service::AnswerWriter writer_;
};

// What the SAML handling reads of a request the front admitted; its body is taken.
sp::Request forwarded(service::Request& request) {
  sp::Request read;
  read.method = request.method;
  read.target = request.target;
  read.path = request.path;
  read.query = sp::parseQuery(request.rawQuery).pairs;
  read.host = request.header("Host");
  read.baseUri = request.header("X-Saml-Base-Uri");
  read.contentType = request.header("Content-Type");
  read.body = std::move(request.body);
  return read;
}

service::Response plainError(int status, const std::string& text) {
  service::Response response;
  ReplyWriter writer(response);
  sp::httpError(writer, status, text);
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
  core::ignore(writer.write(json), "the front's writer collects the body and does not fail");
}

void handleError(sp::ResponseWriter& writer, const sp::Request&, const std::string& action,
                 const core::Error& error) {
  const std::string text = tools::errorText(error);
  const std::string json = errorReply(text);
  logLine("SAML handling error trying to " + action + ": " + text);
  writer.setHeader("Content-Type", "application/json");
  writer.writeHeader(200);
  core::ignore(writer.write(json), "the front's writer collects the body and does not fail");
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

  // The admission: the answer to a request that may not go on to the SAML handling, from its
  // head, before any of its body is read.
  std::optional<service::Response> refusal(const service::Request& head) const {
    if (!routed(head.path))
      return plainError(404, "404 page not found");
    if (!secretMatches(secret, head.header("X-Saml-Secret")))
      return plainError(403, "Forbidden");
    return std::nullopt;
  }

  // A request the check admitted, its body read (up to the limit).
  void handle(service::Request& request, service::Response& response) {
    try {
      ReplyWriter writer(response);
      cfg.HandleSSO(writer, forwarded(request), handleAssertion, handleError);
    } catch (const std::exception& e) {
      logLine(std::string("SAML handling failed: ") + e.what());
      response = plainError(500, "Internal Server Error");
    }
  }

  // The checks, limits and handler, the same on either listener.
  core::Error open(const service::Listen& listen) {
    service::Limits limits;
    limits.maxBodyBytes = kMaxBodyBytes;
    limits.headTooLargeStatus = 400;
    auto opened = service::ServiceFront::open(listen, limits);
    if (!opened)
      return tools::newError(opened.error().getMessage(), ERROR_LOCATION);
    front = std::move(*opened);
    front->setAdmission([this](const service::Request& head) { return refusal(head); });
    front->setHandler([this](service::Request& request, service::Response& response) {
      handle(request, response);
    });
    // A body past the limit gets the helper's text.
    front->setRefusalWriter([](const service::Request&, service::Response& answer) {
      if (answer.status == 413)
        answer = plainError(413, "Request Entity Too Large");
    });
    return core::Success();
  }

  sp::Config& cfg;
  const std::string secret;
  std::vector<std::string> patterns;
  std::unique_ptr<service::ServiceFront> front;
};

Server::Server(sp::Config& cfg, std::string secret)
    : impl_(std::make_unique<Impl>(cfg, std::move(secret))) {}

Server::~Server() {
  stop();
}

core::Error Server::listenTcp(const std::string& host, int port) {
  service::Listen listen;
  // Every interface: IPv6 and IPv4 alike, or IPv4 alone on a host without IPv6.
  listen.host = host == "0.0.0.0" ? std::string() : host;
  listen.port = port;
  return impl_->open(listen);
}

core::Error Server::listenUnix(const std::string& path) {
  // The socket gets the mode the process's umask gives, and a missing directory is an
  // error, as the web server expects.
  service::Listen listen;
  listen.socketPath = path;
  return impl_->open(listen);
}

int Server::port() const {
  return impl_->front ? impl_->front->port() : 0;
}

core::Error Server::serve() {
  if (!impl_->front)
    return tools::newError("the server has no listener", ERROR_LOCATION);
  return impl_->front->serve();
}

bool Server::running() const {
  return impl_->front && impl_->front->serving();
}

void Server::stop() {
  if (impl_->front)
    impl_->front->stop();
}

void Server::stopOnSignals() {
  if (impl_->front)
    impl_->front->stopOnSignals();
}

}  // namespace saml::cmd
