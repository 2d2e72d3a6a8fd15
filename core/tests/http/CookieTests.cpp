/*
 * Checks how a cookie becomes header text: attribute order, date format, expiry arithmetic and the
 * warning for an implicit path. The detail functions take the current time as an argument, so
 * fixed times test them exactly. The cookie's own setters read the real clock, so their test takes
 * a reading on either side of the call and accepts what fits between them. The request given to
 * each cookie matters here for its URI, which the path check reads.
 */
#include <core/http/Cookie.hpp>

#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/http/Request.hpp>

#include <testing/LogCapture.hpp>

namespace core::http {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

Request requestFor(const std::string& uri) {
  Request request;
  request.setUri(uri);
  return request;
}

TEST(HttpCookie, AttributesInFixedOrder) {
  Request request = requestFor("/");
  Cookie cookie(request, "id", "abc", "/", Cookie::SameSite::Lax, true, true);
  EXPECT_EQ(cookie.cookieHeaderValue(), "id=abc; path=/; HttpOnly; SameSite=Lax; secure");

  // The same attributes set one by one, in another order, render the same way.
  Cookie later(request, "id", "abc", "/", Cookie::SameSite::Undefined, false, false);
  // Undefined and the two false flags leave no trace in the text, not even an empty attribute.
  EXPECT_EQ(later.cookieHeaderValue(), "id=abc; path=/");
  later.setSecure();
  later.setSameSite(Cookie::SameSite::Lax);
  later.setHttpOnly();
  EXPECT_EQ(later.cookieHeaderValue(), cookie.cookieHeaderValue());

  // The empty path drops the path attribute. None is written out, unlike Undefined, and does not
  // bring "secure" with it.
  struct Case {
    Cookie::SameSite mode;
    const char* text;
  } cases[] = {{Cookie::SameSite::Undefined, "v=1"},
               {Cookie::SameSite::None, "v=1; SameSite=None"},
               {Cookie::SameSite::Lax, "v=1; SameSite=Lax"},
               {Cookie::SameSite::Strict, "v=1; SameSite=Strict"}};
  for (const auto& c : cases) {
    Cookie plain(request, "v", "1", "", c.mode, false, false);
    EXPECT_EQ(plain.cookieHeaderValue(), c.text);
  }
  // The value goes out as given; encoding it is the caller's business.
  Cookie raw(request, "n", "a b;c", "", Cookie::SameSite::Undefined, false, false);
  EXPECT_EQ(raw.cookieHeaderValue(), "n=a b;c");
}

// Day, hour, minute and second are unpadded, so 07:08:09 becomes 7:8:9 and midnight 0:0:0. The
// weekday is worked out from the date.
TEST(HttpCookie, DatesWithoutLeadingZeros) {
  EXPECT_EQ(detail::cookieDateText(time_from_string("2026-03-03 07:08:09")),
            "Tue, 3 Mar 2026 7:8:9 GMT");
  EXPECT_EQ(detail::cookieDateText(time_from_string("2026-01-13 23:59:59")),
            "Tue, 13 Jan 2026 23:59:59 GMT");
  EXPECT_EQ(detail::cookieDateText(time_from_string("2025-12-28 00:00:00")),
            "Sun, 28 Dec 2025 0:0:0 GMT");
}

TEST(HttpCookie, ExpiryArithmetic) {
  // Two days back, last second of that day; across a month boundary too.
  EXPECT_EQ(detail::cookieDeleteExpiry(time_from_string("2026-01-15 08:30:00.250")),
            time_from_string("2026-01-13 23:59:59"));
  // 2026 is not a leap year, so two days before 1 March is 27 February.
  EXPECT_EQ(detail::cookieDeleteExpiry(time_from_string("2026-03-01 00:00:00")),
            time_from_string("2026-02-27 23:59:59"));
  // The fraction of the current second is dropped.
  EXPECT_EQ(detail::cookieExpiry(time_from_string("2026-01-15 12:00:00.700"),
                                 boost::posix_time::hours(1)),
            time_from_string("2026-01-15 13:00:00"));
  // An unset duration passes through the sum, which is how a caller asks for no expiry.
  EXPECT_TRUE(
      detail::cookieExpiry(time_from_string("2026-01-15 12:00:00"),
                           boost::posix_time::time_duration(boost::posix_time::not_a_date_time))
          .is_not_a_date_time());
}

TEST(HttpCookie, ExpiryFromTheClock) {
  Request request = requestFor("/");
  Cookie cookie(request, "id", "abc", "/", Cookie::SameSite::Lax, true, true);
  // A new cookie is a session cookie: it has no expiry until a setter gives it one.
  EXPECT_TRUE(cookie.expires().is_not_a_date_time());

  ptime before = boost::posix_time::microsec_clock::universal_time();
  cookie.setExpiresDelete();
  ptime after = boost::posix_time::microsec_clock::universal_time();
  // Either day the clock may have shown while the call ran.
  EXPECT_TRUE(cookie.expires() == detail::cookieDeleteExpiry(before) ||
              cookie.expires() == detail::cookieDeleteExpiry(after));
  std::string text = cookie.cookieHeaderValue();
  // The date comes from the cookie itself, so the comparison holds on whatever day the test runs;
  // it fixes the place of expires, between the value and the path.
  std::string expected = "id=abc; expires=" + detail::cookieDateText(cookie.expires()) +
                         "; path=/; HttpOnly; SameSite=Lax; secure";
  EXPECT_EQ(text, expected);

  // The bounds need whole seconds because the expiry drops the fraction. A lower bound read as
  // 12:00:00.700 would ask for at least 13:00:00.700, while the cookie rightly holds 13:00:00.
  before = boost::posix_time::second_clock::universal_time();
  cookie.setExpires(boost::posix_time::hours(1));
  after = boost::posix_time::second_clock::universal_time();
  EXPECT_EQ(cookie.expires().time_of_day().fractional_seconds(), 0);
  EXPECT_GE(cookie.expires(), before + boost::posix_time::hours(1));
  EXPECT_LE(cookie.expires(), after + boost::posix_time::hours(1));

  // A not-a-date-time duration makes it a session cookie again.
  cookie.setExpires(boost::posix_time::time_duration(boost::posix_time::not_a_date_time));
  EXPECT_TRUE(cookie.expires().is_not_a_date_time());
  EXPECT_EQ(cookie.cookieHeaderValue().find("expires"), std::string::npos);
}

// What counts is the directory of the URI: "/login" lies in the root and stays quiet, while "/a/"
// and "/a/b" lie below it. The message quotes the URI with its query.
TEST(HttpCookie, ImplicitPathWarnsOffTheRoot) {
  struct Case {
    const char* uri;
    bool warns;
  } cases[] = {{"/a/b?x=1", true}, {"/login", false}, {"/", false}, {"/a/", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // A new capture for each row keeps one row's warning from answering for the next.
    test_support::LogCapture log;
    Request request = requestFor(c.uri);
    Cookie cookie(request, "id", "abc", "", Cookie::SameSite::Undefined, false, false);
    // The warning changes nothing in the cookie; the path is still left out.
    EXPECT_EQ(cookie.cookieHeaderValue(), "id=abc");
    EXPECT_EQ(log.contains(core::log::LogLevel::WARNING,
                           std::string("Implicit path used with non-root URL (") + c.uri + ")"),
              c.warns);
    if (!c.warns) {
      EXPECT_TRUE(log.empty());
    }
  }
  // An explicit path is never checked.
  test_support::LogCapture log;
  Request request = requestFor("/a/b");
  Cookie cookie(request, "id", "abc", "/a", Cookie::SameSite::Undefined, false, false);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace core::http
