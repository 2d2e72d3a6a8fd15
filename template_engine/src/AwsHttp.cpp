/*
 * Performs one blocking HTTP or HTTPS exchange under a deadline and turns its failures into typed
 * errors. sendHttp checks the deadline and the URL, builds the request, sends it with limits taken
 * from the time left, then copies the response into an HttpAnswer. An answer with an error status
 * is still a success here, so callers must check the status themselves. No state is kept between
 * calls.
 */
#include "AwsHttp.hpp"

#include <cerrno>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>

#include <core/http/BlockingRequest.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/SocketUtils.hpp>
#include <core/http/URL.hpp>

namespace template_engine::aws {

AwsError awsError(AwsError::Kind kind, const std::string& text) {
  AwsError error;
  error.kind = kind;
  error.text = text;
  return error;
}

// Copies the cause, so the wrapper stays valid after the original is gone. Context "a" around
// cause text "b" reads "a: b"; serviceCode and httpStatus stay at their defaults on the wrapper
// and are found only on the cause.
AwsError wrapError(AwsError::Kind kind, const std::string& context, const AwsError& cause) {
  AwsError error = awsError(kind, context + ": " + cause.text);
  error.cause = std::make_shared<const AwsError>(cause);
  return error;
}

// Truncates to whole milliseconds: with 0.4 ms left this returns 0 although passed() is still
// false.
std::chrono::milliseconds Deadline::remaining() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::string HttpAnswer::header(const std::string& name) const {
  for (const auto& [headerName, value] : headers) {
    if (boost::iequals(headerName, name))
      return value;
  }
  return std::string();
}

std::string hostHeaderOf(const std::string& url) {
  const core::http::URL parsed(url);
  return core::http::formatHostHeader(parsed.hostname(), parsed.portString());
}

AwsResult<HttpAnswer> sendHttp(const HttpExchange& exchange, const Deadline& deadline,
                               std::chrono::milliseconds connectLimit) {
  const std::string what = exchange.method + " \"" + exchange.url + "\"";
  if (deadline.passed())
    return tl::unexpected(
        awsError(AwsError::Kind::DeadlineExceeded, what + ": " + Deadline::expiredText()));
  const core::http::URL url(exchange.url);
  const bool tls = boost::iequals(url.protocol(), "https");
  if (url.hostname().empty() || (!tls && !boost::iequals(url.protocol(), "http")))
    return tl::unexpected(awsError(AwsError::Kind::Other, what + ": not an http or https URL"));

  core::http::Request request;
  request.setMethod(exchange.method);
  request.setUri(url.path().empty() ? "/" : url.path());
  request.setHeader("Host", hostHeaderOf(exchange.url));
  for (const auto& [name, value] : exchange.headers)
    request.setHeader(name, value);
  if (!exchange.body.empty() || exchange.method == "POST" || exchange.method == "PUT")
    request.setBody(exchange.body);

  // At least 1 ms, since remaining() can be 0 just before or just after the deadline passes.
  const std::chrono::milliseconds left =
      std::max(deadline.remaining(), std::chrono::milliseconds(1));
  core::http::BlockingRequestLimits limits;
  limits.requestTimeout = boost::posix_time::milliseconds(left.count());
  // The shorter limit wins: with 5000 ms left and a connectLimit of 2000 ms, connecting gets 2000
  // ms.
  const boost::posix_time::time_duration connect =
      boost::posix_time::milliseconds(std::min(left, connectLimit).count());
  core::http::Response response;
  core::Error error =
      tls ? core::http::sendBlockingSslRequest(url.hostname(), url.portString(), true, connect,
                                               request, &response, limits)
          : core::http::sendBlockingRequest(url.hostname(), url.portString(), connect, request,
                                            &response, limits);
  if (error) {
    std::string detail = error.getMessage();
    const std::string description = error.getProperty("description");
    if (!description.empty() && description != detail)
      detail += " (" + description + ")";
    // Tested before the error code, because the request's own limit comes from the deadline: a
    // time-out that it causes must count as DeadlineExceeded, not as NetworkTimeout.
    if (deadline.passed())
      return tl::unexpected(awsError(AwsError::Kind::DeadlineExceeded,
                                     what + ": " + Deadline::expiredText() + ": " + detail));
    if (error.getCode() == ETIMEDOUT)
      return tl::unexpected(
          awsError(AwsError::Kind::NetworkTimeout, what + ": i/o timeout: " + detail));
    if (error.getCode() == ECANCELED)
      return tl::unexpected(awsError(AwsError::Kind::Cancelled, what + ": canceled: " + detail));
    return tl::unexpected(awsError(AwsError::Kind::Network, what + ": " + detail));
  }
  HttpAnswer answer;
  answer.status = response.statusCode();
  answer.body = response.body();
  for (const auto& header : response.headers())
    answer.headers.emplace_back(header.name, header.value);
  return answer;
}

}  // namespace template_engine::aws
