// The user service's HTTP exchange as its router and handlers see it: a whole request read
// into memory (the service front's request) and a response collected in memory until the
// handler returns, through the SCIM helpers' writer. The front turns it into bytes.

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

// A response collected in memory. The first status set wins; headers set after the status
// are dropped, as they could no longer be sent.
class Response final : public ResponseWriter {
 public:
  // Replaces an earlier value of the header (names matched without regard to case).
  void Header(const std::string& name, const std::string& value) override;
  void WriteHeader(int status) override;
  core::Error Write(std::string_view bytes) override;

  // 200 when the handler set none.
  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const;
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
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
