// The user service's HTTP exchange as its router and handlers see it: a whole request read
// into memory (the service front's request), and the SCIM helpers' writer over the answer the
// front sends. The front turns it into bytes.

#ifndef IDCREST_HTTP_HPP
#define IDCREST_HTTP_HPP

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <http_server/ServiceFront.hpp>
#include <scim/handlerutil/HandlerUtil.hpp>
#include <shared_core/Error.hpp>

namespace idcrest::http {

using Headers = core::http::service::HeaderList;

// The request as the service front gives it: the path with every "%XX" escape decoded, as
// the routes match it, the query still encoded.
using Request = core::http::service::Request;

// The request as the SCIM helpers read it.
class RequestView final : public scim::handlerutil::Request {
 public:
  explicit RequestView(const http::Request& request) : request_(request) {}
  std::string RawQuery() const override { return request_.rawQuery; }
  std::optional<std::string> Header(std::string_view name) const override {
    return request_.findHeader(name);
  }

 private:
  const http::Request& request_;
};

using ResponseWriter = scim::handlerutil::ResponseWriter;

// The SCIM helpers' writer over the answer the front sends, by the front's rules for handlers
// that write as they go (core::http::service::AnswerWriter): the first status set wins, and
// headers set after the status are dropped, as they could no longer be sent. Made without an
// answer it writes into one of its own, for handlers called in this process.
class Response final : public ResponseWriter {
 public:
  Response() : writer_(own_) {}
  explicit Response(core::http::service::Response& answer) : writer_(answer) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Replaces an earlier value of the header (names matched without regard to case).
  void Header(const std::string& name, const std::string& value) override {
    writer_.header(name, value);
  }
  void WriteHeader(int status) override { writer_.status(status); }
  core::Error Write(std::string_view bytes) override {
    writer_.write(bytes);
    return core::Success();
  }

  // 200 when the handler set none.
  int status() const { return writer_.answer().status; }
  const Headers& headers() const { return writer_.answer().headers; }
  std::optional<std::string> header(std::string_view name) const {
    return writer_.answer().findHeader(name);
  }
  const std::string& body() const { return writer_.answer().body; }

 private:
  core::http::service::Response own_;
  core::http::service::AnswerWriter writer_;
};

using Handler = std::function<void(Response&, const Request&)>;

// Letter case of ASCII ignored.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// The text with A-Z in lower case.
std::string lowerCase(std::string_view text);

// Writes `text` as a plain-text answer with the status, as the router's own refusals go out.
void writePlainText(ResponseWriter& writer, int status, std::string_view text);

}  // namespace idcrest::http

#endif  // IDCREST_HTTP_HPP
