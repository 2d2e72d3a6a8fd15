/*
 * Checks what a response sends besides its content: status line, headers, error pages, redirects,
 * cookies and caching rules. Responses are filled through their setters and read back either by
 * accessor or, through headerBuffers, as the text that goes on the wire. Several setters act on
 * headers that are already there, so many tests first set headers that should disappear or
 * survive. Where order and duplicates matter, the complete header list is compared, not single
 * values.
 */
#include <core/http/Response.hpp>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/StringUtils.hpp>
#include <core/http/Request.hpp>
#include <core/http/Util.hpp>

namespace core::http {
namespace {

// The buffers are joined before the text is cut at the first line break, because the status line
// may be spread over several of them.
std::string firstLine(Response& response) {
  std::string text;
  for (const auto& buffer : response.headerBuffers(Header()))
    text.append(buffer.data(), buffer.size());
  return text.substr(0, text.find("\r\n"));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Turns headers into plain pairs, so that one comparison covers names, values, order and
// duplicates.
Pairs pairs(const Headers& headers) {
  Pairs result;
  for (const auto& header : headers)
    result.emplace_back(header.name, header.value);
  return result;
}

// Gives every value under the name; for Set-Cookie, which may occur many times, a single lookup
// would not do.
std::vector<std::string> valuesOf(const Response& response, const std::string& name) {
  return headerValues(response.headers(), name);
}

// A code outside the table gets an empty phrase but keeps the space that follows the code, so 418
// gives "HTTP/1.1 418 " with a blank at the end.
TEST(HttpResponse, StatusTable) {
  struct Case {
    int code;
    const char* phrase;
  } cases[] = {{101, "Switching Protocols"},
               {200, "OK"},
               {201, "Created"},
               {206, "Partial Content"},
               {301, "Moved Permanently"},
               {302, "Found"},
               {303, "See Other"},
               {304, "Not Modified"},
               {308, "Permanent Redirect"},
               {400, "Bad Request"},
               {401, "Unauthorized"},
               {403, "Forbidden"},
               {404, "Not Found"},
               {405, "Method Not Allowed"},
               {408, "Request Timeout"},
               {413, "Payload Too Large"},
               {414, "URI Too Long"},
               {416, "Range Not Satisfiable"},
               {422, "Unprocessable Entity"},
               {431, "Request Header Fields Too Large"},
               {500, "Internal Server Error"},
               {501, "Not Implemented"},
               {502, "Bad Gateway"},
               {503, "Service Unavailable"},
               {504, "Gateway Timeout"},
               {202, "Accepted"},
               {310, ""},
               {418, ""},
               {999, ""},
               {0, ""}};
  for (const auto& c : cases) {
    Response response;
    response.setStatusCode(c.code);
    EXPECT_EQ(response.statusMessage(), c.phrase) << c.code;
    EXPECT_EQ(firstLine(response), "HTTP/1.1 " + std::to_string(c.code) + " " + c.phrase);
  }
}

TEST(HttpResponse, StatusLineAndReset) {
  Response response;
  EXPECT_EQ(response.statusCode(), 200);
  EXPECT_TRUE(response.headers().empty());
  EXPECT_TRUE(response.body().empty());

  // A phrase set by the peer wins over the table, whatever the code.
  response.setStatusCode(404);
  response.setStatusMessage("Gone Fishing");
  EXPECT_EQ(response.statusMessage(), "Gone Fishing");
  response.setHttpVersion(1, 0);
  EXPECT_EQ(firstLine(response), "HTTP/1.0 404 Gone Fishing");

  std::ostringstream text;
  response.setHeader("X-A", "1");
  response.setBody("hi");
  text << response;
  // The printed form ends its lines with a bare line feed, unlike the wire form, and adds one
  // after the body. Content-Length comes from setBody and therefore follows X-A.
  EXPECT_EQ(text.str(), "HTTP/1.0 404 Gone Fishing\nX-A: 1\nContent-Length: 2\n\nhi\n");

  response.reset();
  EXPECT_EQ(response.statusCode(), 200);
  // The phrase set by hand is dropped too; OK is again looked up from code 200.
  EXPECT_EQ(response.statusMessage(), "OK");
  EXPECT_EQ(firstLine(response), "HTTP/1.1 200 OK");
  EXPECT_TRUE(response.headers().empty());
}

// An error page replaces whatever the response was going to be, so headers describing the earlier
// content must go. If Content-Encoding stayed, the client would try to unpack plain text as gzip;
// if the caching headers stayed, they would apply to the error page.
TEST(HttpResponse, ErrorPages) {
  Response response;
  response.setNoCacheHeaders();
  response.setHeader("Last-Modified", "x");
  response.setHeader("ETag", "1");
  response.setContentEncoding("gzip");
  response.setError(404, "a<b & \"c\"\n");
  EXPECT_EQ(response.statusCode(), 404);
  EXPECT_EQ(response.contentType(), "text/html");
  EXPECT_EQ(response.body(), "a&lt;b &amp; &quot;c&quot;\n");
  // The length counts the escaped text, which is longer than the message passed in.
  EXPECT_EQ(response.contentLength(), response.body().size());
  for (const char* name :
       {"Content-Encoding", "Expires", "Pragma", "Cache-Control", "Last-Modified", "ETag"})
    EXPECT_FALSE(response.containsHeader(name)) << name;

  Response fromError;
  // A system error becomes a 500 even when it is ENOENT; it is not translated to 404. The body is
  // the error's message, escaped.
  fromError.setError(systemError(ENOENT, ERROR_LOCATION));
  EXPECT_EQ(fromError.statusCode(), 500);
  EXPECT_EQ(fromError.body(),
            string_utils::htmlEscape(systemError(ENOENT, ERROR_LOCATION).getMessage()));

  Request request;
  request.setUri("/jobs/1?x=<2>");
  Response notFound;
  notFound.setNotFoundError(request);
  EXPECT_EQ(notFound.statusCode(), 404);
  // The URI is repeated with its query, so it is escaped first: the angle brackets cannot form a
  // tag, and slashes are replaced as well.
  EXPECT_EQ(notFound.body(), "&#x2F;jobs&#x2F;1?x=&lt;2&gt; not found");

  Response byUri;
  byUri.setNotFoundError("/x");
  EXPECT_EQ(byUri.body(), "&#x2F;x not found");
}

TEST(HttpResponse, NotFoundHandlerTakesOver) {
  Request request;
  request.setUri("/missing");
  Response response;
  std::string seen;
  response.setNotFoundHandler([&](const Request& r, Response* out) {
    seen = r.uri();
    // The handler sets nothing but a status. That the body is still empty afterwards shows that
    // the standard 404 text is not written as well.
    out->setStatusCode(410);
  });
  response.setNotFoundError(request);
  EXPECT_EQ(seen, "/missing");
  EXPECT_EQ(response.statusCode(), 410);
  EXPECT_TRUE(response.body().empty());
  // The plain-text form does not consult the handler.
  response.setNotFoundError("/y");
  EXPECT_EQ(response.statusCode(), 404);
}

TEST(HttpResponse, Redirects) {
  Request request;
  request.setUri("/app/page");
  request.addHeader("Host", "h.example");

  Response relative;
  relative.setMovedTemporarily(request, "next?a=<1>\r\nX-Evil: 1");
  EXPECT_EQ(relative.statusCode(), 302);
  EXPECT_EQ(relative.headerValue("Location"), "http://h.example/next?a=<1>");
  // The header carries the address as it is, while the body is HTML and carries it escaped.
  EXPECT_EQ(relative.body(), "http:&#x2F;&#x2F;h.example&#x2F;next?a=&lt;1&gt;");
  EXPECT_EQ(relative.contentType(), "text/html");
  EXPECT_FALSE(relative.containsHeader("X-Evil"));

  Response absolute;
  // A location with its own scheme is taken over unchanged; the request's Host plays no part.
  absolute.setMovedPermanently(request, "https://other.example/a?b=1");
  EXPECT_EQ(absolute.statusCode(), 301);
  EXPECT_EQ(absolute.headerValue("Location"), "https://other.example/a?b=1");
  EXPECT_EQ(absolute.body(), "https:&#x2F;&#x2F;other.example&#x2F;a?b=1");

  // An absolute location with a line break: the header keeps only the text before it and
  // no second header reaches the wire.
  Response injected;
  injected.setMovedPermanently(request, "https://other.example/a\r\nSet-Cookie: x=1");
  EXPECT_EQ(injected.headerValue("Location"), "https://other.example/a");
  EXPECT_FALSE(injected.containsHeader("Set-Cookie"));
  // Joins what would be sent, because a line break left inside a value would look like one header
  // in the list but make two on the wire.
  std::string wire;
  for (const auto& buffer : injected.headerBuffers(Header()))
    wire.append(buffer.data(), buffer.size());
  EXPECT_EQ(wire.find("Set-Cookie"), std::string::npos);
}

TEST(HttpResponse, CookiesAndLegacyTwin) {
  Request request;
  request.setUri("/");
  Response response;
  // A cookie with SameSite=None is sent twice: under its own name and, without the SameSite
  // attribute, under the name with -legacy. Request::cookieValue falls back to that second name.
  // Lax and Strict cookies are sent once.
  response.addCookie(Cookie(request, "s", "1", "/", Cookie::SameSite::None, true, true));
  response.addCookie(Cookie(request, "a", "2", "/", Cookie::SameSite::Lax, false, false));
  response.addCookie(Cookie(request, "ab", "3", "/", Cookie::SameSite::Strict, false, false));
  EXPECT_EQ(
      valuesOf(response, "Set-Cookie"),
      (std::vector<std::string>{"s=1; path=/; HttpOnly; SameSite=None; secure",
                                "s-legacy=1; path=/; HttpOnly; secure", "a=2; path=/; SameSite=Lax",
                                "ab=3; path=/; SameSite=Strict"}));
  // The name in lower case is deliberate. The cookie functions here match the exact spelling
  // Set-Cookie, so this header is not counted among the 4, is not found by its prefix and survives
  // clearCookies.
  response.addHeader("set-cookie", "lower=1");
  response.addHeader("X-Other", "o");

  EXPECT_EQ(response.getCookies().size(), 4u);
  // The prefix "s" selects both s and its twin s-legacy.
  EXPECT_EQ(response.getCookies({"s"}).size(), 2u);
  // A plain prefix test: "a" also selects "ab", which "ab" selects again.
  Headers selected = response.getCookies({"a", "ab"});
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_EQ(selected[0].value.substr(0, 2), "a=");
  EXPECT_EQ(selected[1].value.substr(0, 3), "ab=");
  EXPECT_EQ(selected[2].value.substr(0, 3), "ab=");
  EXPECT_TRUE(response.getCookies({"lower"}).empty());

  response.clearCookies();
  ASSERT_EQ(response.headers().size(), 2u);
  EXPECT_EQ(response.headers()[0].name, "set-cookie");
  EXPECT_EQ(response.headers()[1].name, "X-Other");
}

// A single origin is sent in both headers. ALLOW-FROM can name only one, so two origins go into
// the policy alone. An empty option is treated like "none" and denies framing, while "any" sends
// no header at all.
TEST(HttpResponse, FrameOptions) {
  struct Case {
    const char* option;
    const char* frameOptions;  // nullptr: absent
    const char* policy;
  } cases[] = {
      {"", "DENY", nullptr},
      {"none", "DENY", nullptr},
      {"same", "SAMEORIGIN", nullptr},
      {"any", nullptr, nullptr},
      {"https://a.example", "ALLOW-FROM https://a.example", "frame-ancestors https://a.example"},
      {"https://a.example https://b.example", nullptr,
       "frame-ancestors https://a.example https://b.example"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Response response;
    response.setFrameOptions(c.option);
    EXPECT_EQ(response.containsHeader("X-Frame-Options"), c.frameOptions != nullptr);
    if (c.frameOptions) {
      EXPECT_EQ(response.headerValue("X-Frame-Options"), c.frameOptions);
    }
    EXPECT_EQ(response.containsHeader("Content-Security-Policy"), c.policy != nullptr);
    if (c.policy) {
      EXPECT_EQ(response.headerValue("Content-Security-Policy"), c.policy);
    }
    // The total shows that no further header is added.
    EXPECT_EQ(response.headers().size(), (c.frameOptions ? 1u : 0u) + (c.policy ? 1u : 0u));
  }
}

TEST(HttpResponse, CacheHeaderSets) {
  Response noCache;
  noCache.setNoCacheHeaders();
  EXPECT_EQ(pairs(noCache.headers()),
            (Pairs{{"Expires", "Fri, 01 Jan 1990 00:00:00 GMT"},
                   {"Pragma", "no-cache"},
                   {"Cache-Control", "no-cache, no-store, max-age=0, must-revalidate"}}));

  using boost::posix_time::second_clock;
  // The clock is read before and after the call, because the header depends on the current time.
  // Both readings are in whole seconds, as the HTTP date is, so the bounds hold even if the second
  // changes in between.
  auto before = second_clock::universal_time();
  Response forever;
  forever.setCacheForeverHeaders();
  auto after = second_clock::universal_time();
  EXPECT_EQ(forever.headerValue("Cache-Control"), "public, max-age=31536000");
  auto expires = util::parseHttpDate(forever.headerValue("Expires"));
  // One year of 365 days: 365 * 24 * 3600 = 31536000 seconds, the same span as max-age.
  EXPECT_GE(expires, before + boost::posix_time::hours(24 * 365));
  EXPECT_LE(expires, after + boost::posix_time::hours(24 * 365));

  Response privately;
  privately.setPrivateCacheForeverHeaders();
  EXPECT_EQ(privately.headerValue("Cache-Control"), "private, max-age=31536000");
  Response notPublic;
  // Passing false gives the same Cache-Control as the private form above.
  notPublic.setCacheForeverHeaders(false);
  EXPECT_EQ(notPublic.headerValue("Cache-Control"), "private, max-age=31536000");

  before = second_clock::universal_time();
  Response revalidate;
  revalidate.setCacheWithRevalidationHeaders();
  after = second_clock::universal_time();
  EXPECT_EQ(revalidate.headerValue("Cache-Control"), "public, max-age=0, must-revalidate");
  expires = util::parseHttpDate(revalidate.headerValue("Expires"));
  // Expires is the current time, not a year ahead, so the copy is stale at once and has to be
  // checked again.
  EXPECT_GE(expires, before);
  EXPECT_LE(expires, after);

  revalidate.setHeader("Last-Modified", "x");
  revalidate.setHeader("ETag", "1");
  revalidate.setHeader("Pragma", "no-cache");
  revalidate.setHeader("X-Keep", "k");
  // Cache-Control and Expires are still there from the call above, so five caching headers go and
  // the unrelated one stays.
  revalidate.removeCachingHeaders();
  EXPECT_EQ(pairs(revalidate.headers()), (Pairs{{"X-Keep", "k"}}));

  Request trident;
  trident.addHeader("User-Agent", "Mozilla/5.0 (Trident/7.0)");
  Response compatible;
  compatible.setBrowserCompatible(trident);
  EXPECT_EQ(compatible.headerValue("X-UA-Compatible"), "IE=edge");
  Request other;
  other.addHeader("User-Agent", "Mozilla/5.0 (X11)");
  Response plain;
  plain.setBrowserCompatible(other);
  // The header is added only for the browser that names Trident; for others nothing is sent.
  EXPECT_TRUE(plain.headers().empty());
}

TEST(HttpResponse, AssignCopiesAndAddsHeaders) {
  Response source;
  source.setStatusCode(201);
  source.setStatusMessage("Made");
  source.setHttpVersion(1, 0);
  source.setHeader("X-A", "1");
  source.addHeader("Set-Cookie", "a=1");
  source.setBody("body");
  source.setApiErrorText("oops");

  Response copy;
  copy.setHeader("X-Old", "gone");
  // The extra headers are merged by name. X-A exists and is replaced where it stands, so it stays
  // first; Set-Cookie is appended because each one is a cookie of its own; X-B is new and goes to
  // the end. X-Old belonged to the target and is lost.
  copy.assign(source, {{"X-A", "2"}, {"Set-Cookie", "b=2"}, {"X-B", "3"}});
  EXPECT_EQ(copy.statusCode(), 201);
  EXPECT_EQ(copy.statusMessage(), "Made");
  EXPECT_EQ(copy.httpVersionMinor(), 0);
  EXPECT_EQ(copy.body(), "body");
  EXPECT_EQ(copy.apiErrorText(), "oops");
  EXPECT_EQ(pairs(copy.headers()), (Pairs{{"X-A", "2"},
                                          {"Set-Cookie", "a=1"},
                                          {"Content-Length", "4"},
                                          {"Set-Cookie", "b=2"},
                                          {"X-B", "3"}}));
  // The merge works on the copy, so the source keeps its own value.
  EXPECT_EQ(source.headerValue("X-A"), "1");
}

TEST(HttpResponse, RequestLogText) {
  Request request;
  request.setUri("/jobs");
  Response response;
  response.setStatusCode(404);
  std::string text = requestLogText(request, response);
  // No start time is set, so the timing text is the bare label and two separate calls give the
  // same result.
  EXPECT_EQ(text, requestTimingText(request) + " code: 404");
  // The error text is appended only once there is one; until then the line ends with the code.
  response.setApiErrorText("Job not found");
  EXPECT_EQ(requestLogText(request, response),
            requestTimingText(request) + " code: 404 api error: Job not found");
}

}  // namespace
}  // namespace core::http
