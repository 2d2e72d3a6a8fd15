// A cookie that the system sets in a browser or a peer, rendered as one "Set-Cookie" value.

#ifndef CORE_HTTP_COOKIE_HPP
#define CORE_HTTP_COOKIE_HPP

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace core::http {

class Request;
class Response;

class Cookie {
 public:
  enum class SameSite : std::uint32_t { Undefined = 0, None = 1, Lax = 2, Strict = 3 };

  // An empty path leaves the path attribute out, so the browser picks its own default; when
  // the request's URI is not at the root that default is not "/", which is logged.
  Cookie(const Request& request, const std::string& name, const std::string& value,
         const std::string& path, SameSite sameSite, bool httpOnly, bool secure);
  virtual ~Cookie();

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  const std::string& domain() const { return domain_; }
  const std::string& path() const { return path_; }
  const boost::posix_time::ptime& expires() const { return expires_; }
  SameSite sameSite() const { return sameSite_; }
  bool httpOnly() const { return httpOnly_; }
  bool secure() const { return secure_; }

  void setHttpOnly() { httpOnly_ = true; }
  void setSecure() { secure_ = true; }
  void setSameSite(SameSite sameSite) { sameSite_ = sameSite; }

  // Now in whole seconds plus the duration; not-a-date-time removes the expiry again.
  // Both throw std::runtime_error when the clock cannot be read as UTC.
  void setExpires(const boost::posix_time::time_duration& duration);
  // A time in the past (23:59:59 two days ago), so the browser drops the cookie at once.
  void setExpiresDelete();

  std::string cookieHeaderValue() const;

 private:
  friend class Response;

  std::string name_;
  std::string value_;
  std::string domain_;
  std::string path_;
  boost::posix_time::ptime expires_;
  SameSite sameSite_;
  bool httpOnly_;
  bool secure_;
};

namespace detail {
// The expiry that setExpires and setExpiresDelete give when the clock reads `now`.
boost::posix_time::ptime cookieExpiry(const boost::posix_time::ptime& now,
                                      const boost::posix_time::time_duration& duration);
boost::posix_time::ptime cookieDeleteExpiry(const boost::posix_time::ptime& now);
// "Tue, 3 Mar 2026 7:8:9 GMT": no leading zeros anywhere, English names.
std::string cookieDateText(const boost::posix_time::ptime& time);
}  // namespace detail

}  // namespace core::http

#endif  // CORE_HTTP_COOKIE_HPP
