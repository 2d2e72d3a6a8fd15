// The transport of the engine's small AWS client: what a failed AWS call is (an error that may
// wrap the error it arose from, as the classification of ECR failures needs), a deadline that
// bounds a whole call, and one HTTP exchange through the core's blocking helpers bounded by
// what is left of a deadline. No state; any thread.

#ifndef TEMPLATE_ENGINE_AWS_HTTP_HPP
#define TEMPLATE_ENGINE_AWS_HTTP_HPP

#include <chrono>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "AwsSignature.hpp"

namespace template_engine::aws {

struct AwsError {
  enum class Kind {
    DeadlineExceeded,  // the call's deadline passed
    Cancelled,
    NetworkTimeout,  // the network reported a time-out of its own
    Network,         // any other failure to exchange a request and its answer
    Service,         // an AWS answer with an error status (code and status when known)
    Credentials,     // no credentials could be had
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;  // the complete text, the wrapped errors' texts included
  std::string serviceCode;
  int httpStatus = 0;
  std::shared_ptr<const AwsError> cause;  // the error this one wraps, if any
};

template <typename T>
using AwsResult = tl::expected<T, AwsError>;

AwsError awsError(AwsError::Kind kind, const std::string& text);
// `context`: and the cause's text, wrapping the cause.
AwsError wrapError(AwsError::Kind kind, const std::string& context, const AwsError& cause);

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) : at_(at) {}
  static Deadline after(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }

  Clock::time_point at() const { return at_; }
  bool passed() const { return Clock::now() >= at_; }
  // The earlier of the two.
  Deadline capped(const Deadline& other) const { return Deadline(std::min(at_, other.at_)); }
  std::chrono::milliseconds remaining() const;
  // The error of a call that reached this deadline.
  static const char* expiredText() { return "context deadline exceeded"; }

 private:
  Clock::time_point at_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  NameValues headers;
  // The first header of that name (compared without regard to case), or "".
  std::string header(const std::string& name) const;
};

struct HttpExchange {
  std::string method;
  std::string url;     // absolute http or https URL; its path and query are the target
  NameValues headers;  // "Host" is added
  std::string body;
};

// One exchange over a fresh connection, HTTPS verified through the default trust store. It
// never outlives `deadline`; `connectLimit` (when shorter) bounds connecting. A failure is a
// DeadlineExceeded, NetworkTimeout or Network error naming the method and URL.
AwsResult<HttpAnswer> sendHttp(const HttpExchange& exchange, const Deadline& deadline,
                               std::chrono::milliseconds connectLimit = std::chrono::hours(1));

// "https://host[:port]" + "/" of the URL's host: the Host header's value with its port.
std::string hostHeaderOf(const std::string& url);

}  // namespace template_engine::aws

#endif  // TEMPLATE_ENGINE_AWS_HTTP_HPP
