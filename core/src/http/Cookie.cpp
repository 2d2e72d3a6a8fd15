/*
 * Builds the value of a Set-Cookie header from a name, a value and optional attributes. The
 * setters turn a lifetime, or a wish to delete, into an absolute UTC time in expires_, and
 * cookieHeaderValue later writes that time as text together with the attributes that are set. The
 * time arithmetic sits in detail functions that take the current time as an argument, so their
 * results depend on their arguments alone.
 */
#include <core/http/Cookie.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/http/Request.hpp>
#include <core/http/URL.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

namespace core::http {

namespace {

std::string number(long value) {
  return safe_convert::numberToString(value, true);
}

}  // namespace

namespace detail {

// Fractions of a second are dropped from the current time before adding: 12:00:00.750 plus one
// hour gives 13:00:00. An infinite duration carries through the addition and gives an infinite
// expiry.
boost::posix_time::ptime cookieExpiry(const boost::posix_time::ptime& now,
                                      const boost::posix_time::time_duration& duration) {
  if (duration.is_not_a_date_time())
    return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  boost::posix_time::ptime whole(now.date(),
                                 boost::posix_time::seconds(now.time_of_day().total_seconds()));
  return whole + duration;
}

// The last second of the day before yesterday: at 08:00 on 10 March this is 23:59:59 on 8 March.
// The result lies more than 24 hours back, so a browser whose clock runs up to a day late still
// sees the cookie as expired.
boost::posix_time::ptime cookieDeleteExpiry(const boost::posix_time::ptime& now) {
  return boost::posix_time::ptime(now.date() - boost::gregorian::days(2),
                                  boost::posix_time::hours(23) + boost::posix_time::minutes(59) +
                                      boost::posix_time::seconds(59));
}

// Day and month names come from fixed English tables, so no locale can change them. The time must
// be UTC, since "GMT" is appended without any conversion, and must not be special, since its
// calendar fields are read.
std::string cookieDateText(const boost::posix_time::ptime& time) {
  static const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const boost::gregorian::date date = time.date();
  const boost::posix_time::time_duration day = time.time_of_day();
  // Weekdays count from 0 for Sunday and index the table directly; months count from 1, hence the
  // subtraction.
  return std::string(kWeekdays[date.day_of_week().as_number()]) + ", " + number(date.day()) + " " +
         kMonths[date.month().as_number() - 1] + " " + number(date.year()) + " " +
         number(day.hours()) + ":" + number(day.minutes()) + ":" + number(day.seconds()) + " GMT";
}

}  // namespace detail

Cookie::Cookie(const Request& request, const std::string& name, const std::string& value,
               const std::string& path, SameSite sameSite, bool httpOnly, bool secure)
    : name_(name),
      value_(value),
      path_(path),
      sameSite_(sameSite),
      httpOnly_(httpOnly),
      secure_(secure) {
  // This only logs: the cookie is still built, and goes out without a path attribute.
  if (path_.empty() && URL::complete(request.uri(), "") != "/") {
    log::logWarningMessage("Implicit path used with non-root URL (" + request.uri() + ")",
                           ERROR_LOCATION);
  }
}

Cookie::~Cookie() = default;

void Cookie::setExpires(const boost::posix_time::time_duration& duration) {
  expires_ = detail::cookieExpiry(boost::posix_time::second_clock::universal_time(), duration);
}

void Cookie::setExpiresDelete() {
  expires_ = detail::cookieDeleteExpiry(boost::posix_time::second_clock::universal_time());
}

std::string Cookie::cookieHeaderValue() const {
  std::string text = name_ + "=" + value_;
  // An infinite expiry has no calendar date; the cookie then goes out like a session cookie.
  if (!expires_.is_special())
    text += "; expires=" + detail::cookieDateText(expires_);
  if (!path_.empty())
    text += "; path=" + path_;
  if (!domain_.empty())
    text += "; domain=" + domain_;
  if (httpOnly_)
    text += "; HttpOnly";
  switch (sameSite_) {
    case SameSite::Lax:
      text += "; SameSite=Lax";
      break;
    case SameSite::Strict:
      text += "; SameSite=Strict";
      break;
    case SameSite::None:
      text += "; SameSite=None";
      break;
    // No attribute is written, which leaves the choice to the browser's default.
    case SameSite::Undefined:
      break;
  }
  if (secure_)
    text += "; secure";
  return text;
}

}  // namespace core::http
