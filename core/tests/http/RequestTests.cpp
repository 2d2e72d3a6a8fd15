/*
 * Fills requests through their setters and headers, without a network, and compares what the
 * accessors derive from them. The query string, form body and cookies are split into names and
 * values, and a name that is not found gives an empty string instead of an error. Proxy headers
 * are combined in a fixed order of precedence into the address a client sees. The timing checks
 * pass the current time to the detail form of requestTimingText, so the printed seconds are fixed.
 */
#include <core/http/Request.hpp>

#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace core::http {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

TEST(HttpRequest, PathAndQuery) {
  Request request;
  request.setUri("/jobs");
  EXPECT_EQ(request.path(), "/jobs");
  EXPECT_EQ(request.queryString(), "");
  request.setUri("/jobs?");
  EXPECT_EQ(request.path(), "/jobs");
  EXPECT_EQ(request.queryString(), "");
  // An absolute URI's path is what follows its authority.
  request.setUri("http://h:80/jobs/1?fields=id");
  EXPECT_EQ(request.path(), "/jobs/1");
  EXPECT_EQ(request.queryString(), "fields=id");
  request.setUri("http://h");
  // With nothing after the authority the path is a single slash, not an empty string.
  EXPECT_EQ(request.path(), "/");

  Request query;
  query.setUri("/p?a=1&b=x+y&a=2");
  // Of two parameters with the same name the first one wins in a lookup, while queryParams keeps
  // both: a, b and a again make 3.
  EXPECT_EQ(query.queryParamValue("a"), "1");
  EXPECT_EQ(query.queryParamValue("b"), "x y");
  EXPECT_EQ(query.queryParams().size(), 3u);
  // Parsed once: a later URI change is not seen until reset.
  query.setUri("/p?a=9");
  EXPECT_EQ(query.queryParamValue("a"), "1");
  query.reset();
  query.setUri("/p?a=9");
  EXPECT_EQ(query.queryParamValue("a"), "9");
}

// The content type is compared as a whole and with its case, so a charset parameter or one capital
// letter is enough for the body not to be read as a form.
TEST(HttpRequest, FormOnlyForTheExactUrlEncodedType) {
  struct Case {
    const char* contentType;
    bool fields;
  } cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"application/x-www-form-urlencoded; charset=UTF-8", false},
      {"Application/x-www-form-urlencoded", false},
      {"text/plain", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    Request request;
    if (c.contentType != nullptr)
      request.setContentType(c.contentType);
    request.setBody("name=a%20b&x=1");
    EXPECT_EQ(request.formFields().empty(), !c.fields) << (c.contentType ? c.contentType : "-");
    // The escape %20 is decoded to a space. When the body is not read as a form, the lookup gives
    // an empty string.
    EXPECT_EQ(request.formFieldValue("name"), c.fields ? "a b" : "");
  }

  // A part with a filename becomes an uploaded file and a part without one a form field. The line
  // break before a boundary belongs to the boundary, so the file's contents are exactly "1,2".
  Request multipart;
  multipart.setContentType("multipart/form-data; boundary=b");
  multipart.setBody(
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n\"\r\n"
      "Content-Type: text/csv\r\n\r\n1,2\r\n--b\r\n"
      "Content-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--b--\r\n");
  EXPECT_EQ(multipart.formFieldValue("k"), "v");
  EXPECT_EQ(multipart.uploadedFile("f").contents, "1,2");
  EXPECT_EQ(multipart.uploadedFile("f").contentType, "text/csv");
  // File names are matched with their case; an unknown one gives a file whose name is empty.
  EXPECT_EQ(multipart.uploadedFile("F").name, "");
}

// Cookies are gathered from both headers whatever the case of the header's name, and a comma
// separates them as well as a semicolon. The name with -legacy is tried when the plain cookie is
// absent, as for x, and also when it is present but empty, as for y.
TEST(HttpRequest, CookiesFromSeveralHeadersWithLegacyFallback) {
  Request request;
  request.addHeader("Cookie", "a=1; b=2,c=3");
  request.addHeader("cookie", "x-legacy=old; y=; y-legacy=twin");
  EXPECT_EQ(request.cookieValue("a"), "1");
  EXPECT_EQ(request.cookieValue("b"), "2");
  EXPECT_EQ(request.cookieValue("c"), "3");
  EXPECT_EQ(request.cookieValue("x"), "old");
  EXPECT_EQ(request.cookieValue("y"), "twin");
  EXPECT_EQ(request.cookieValue("absent"), "");
  // The argument is the name of a header, not of a cookie. The result is the value of the first
  // cookie in it, here a=1.
  EXPECT_EQ(request.cookieValueFromHeader("Cookie"), "1");
  EXPECT_EQ(request.cookieValueFromHeader("X-None"), "");

  Request outgoing;
  outgoing.addCookie("s", "1");
  outgoing.addCookie("t", "2");
  outgoing.addCookie("s", "3");
  // Adding appends to the one Cookie header and does not replace an earlier cookie of the same
  // name, so s stands there twice.
  EXPECT_EQ(outgoing.headerValue("Cookie"), "s=1; t=2; s=3");
  // Removing takes out both cookies named s, not just the first.
  outgoing.removeCookie("s");
  EXPECT_EQ(outgoing.headerValue("cookie"), "t=2");
  outgoing.removeCookie("absent");
  EXPECT_EQ(outgoing.headerValue("cookie"), "t=2");
  outgoing.removeCookie("t");
  // Once the last cookie is gone the header stays, with an empty value.
  EXPECT_TRUE(outgoing.containsHeader("Cookie"));
  EXPECT_EQ(outgoing.headerValue("Cookie"), "");
  EXPECT_EQ(outgoing.headers().size(), 1u);
}

// An encoding has to equal a whole element between commas, so "gzip;q=1.0" and "x-gzip" do not
// count as gzip. A content type, in contrast, is found even with ";q=0.9" after it. Case matters
// in both.
TEST(HttpRequest, AcceptHeaders) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {{"gzip, deflate", true},   {"deflate,gzip", true}, {"gzip", true},
               {"gzip;q=1.0", false},     {"GZIP", false},        {"", false},
               {"x-gzip, deflate", false}};
  for (const auto& c : cases) {
    Request request;
    request.addHeader("Accept-Encoding", c.value);
    EXPECT_EQ(request.acceptsEncoding("gzip"), c.gzip) << c.value;
  }
  Request request;
  request.addHeader("Accept", "text/html, application/json;q=0.9");
  EXPECT_TRUE(request.acceptsContentType("application/json"));
  EXPECT_FALSE(request.acceptsContentType("Application/json"));

  EXPECT_TRUE(request.ifModifiedSince().is_not_a_date_time());
  request.addHeader("If-Modified-Since", "Fri, 03 May 2024 07:08:09 GMT");
  EXPECT_EQ(request.ifModifiedSince(), time_from_string("2024-05-03 07:08:09"));
}

// The result starts with one slash and has none at the end, except for the root itself: "a/b/"
// becomes "/a/b" and "//" becomes "/". The header wins over the default, but an empty header
// counts as absent, so "" with the default "/d/" gives "/d".
TEST(HttpRequest, RootPath) {
  struct Case {
    const char* header;
    const char* defaultRoot;
    const char* expected;
  } cases[] = {
      {nullptr, "", "/"}, {"/app/", "", "/app"},  {"app", "", "/app"}, {"a/b/", "", "/a/b"},
      {"//", "", "/"},    {nullptr, "rs", "/rs"}, {"", "/d/", "/d"},   {"/x", "/d", "/x"},
  };
  for (const auto& c : cases) {
    Request request;
    request.setDefaultRootPath(c.defaultRoot);
    if (c.header != nullptr)
      request.addHeader("X-Vexmoor-Root-Path", c.header);
    EXPECT_EQ(request.rootPath(), c.expected) << (c.header ? c.header : "-") << c.defaultRoot;
  }
}

// X-Vexmoor-Request replaces the whole address. Otherwise Forwarded is used and hides the
// X-Forwarded headers, which in turn come before Host. Of a comma-separated list the first element
// counts, and X-Forwarded-Port replaces a port in the host: "a.example:8080, b.example" with
// "443,80" gives a.example:443. Without a protocol the scheme is http. Root path and virtual path
// go between the host and the request's own URI.
TEST(HttpRequest, ExternalBaseUriBehindProxies) {
  struct Case {
    const char* name;
    Headers headers;
    const char* expected;
  } cases[] = {
      {"plain host", {{"Host", "h"}, {"X-Forwarded-Proto", "https"}}, "https://h/jobs?x=1"},
      {"request header wins",
       {{"X-Vexmoor-Request", "https://r/base"}, {"Forwarded", "host=f;proto=https"}},
       "https://r/base"},
      {"forwarded hides x-forwarded",
       {{"Forwarded", "for=1.2.3.4;host=f.example:8443;proto=https"},
        {"X-Forwarded-Host", "x.example"},
        {"X-Forwarded-Proto", "ftp"},
        {"X-Forwarded-Port", "1"},
        {"Host", "h"}},
       "https://f.example:8443/jobs?x=1"},
      {"forwarded without proto", {{"Forwarded", "host=f"}}, "http://f/jobs?x=1"},
      {"first forwarded host and port",
       {{"X-Forwarded-Host", "a.example:8080, b.example"}, {"X-Forwarded-Port", "443,80"}},
       "http://a.example:443/jobs?x=1"},
      {"ipv6 keeps brackets",
       {{"X-Forwarded-Host", "[::1]:8080"}, {"X-Forwarded-Port", "9"}},
       "http://[::1]:9/jobs?x=1"},
      {"forwarded host without port",
       {{"X-Forwarded-Host", "a.example:8080"}, {"X-Forwarded-Proto", "https, http"}},
       "https://a.example:8080/jobs?x=1"},
      {"root and virtual path",
       {{"Host", "h"}, {"X-Vexmoor-Root-Path", "/app/"}, {"X-Vexmoor-Virtual-Path", "/v"}},
       "http://h/app/v/jobs?x=1"},
  };
  for (const auto& c : cases) {
    Request request;
    request.setUri("/jobs?x=1");
    request.addHeaders(c.headers);
    EXPECT_EQ(request.externalBaseUri(), c.expected) << c.name;
  }

  Request root;
  root.setUri("/jobs");
  root.addHeader("Host", "h:1");
  root.addHeader("X-Forwarded-Proto", "https");
  EXPECT_TRUE(root.isSecure());
  EXPECT_EQ(root.absoluteUri(), "https://h:1/jobs");
  // With the flag true the result is empty as long as no root path is set; with false the full
  // address comes back regardless.
  EXPECT_EQ(root.baseUri(true), "");
  EXPECT_EQ(root.baseUri(false), "https://h:1/jobs");
  root.addHeader("X-Vexmoor-Root-Path", "/app");
  EXPECT_EQ(root.baseUri(true), root.externalBaseUri());
  EXPECT_EQ(root.baseUri(true), "https://h:1/app/jobs");
}

// Times are cut to whole milliseconds, not rounded, and the queue and after-handler parts appear
// only above 100 ms. A wait of 100999 microseconds counts as 100 ms and is left out; 101000 gives
// 101 ms and is printed.
TEST(HttpRequest, LogLabelAndTimingThresholds) {
  Request request;
  request.setUri("/jobs");
  request.setConnectionLabel("tcp");
  request.setConnectionNumber(-3);
  EXPECT_EQ(connectionLogLabel(request), "/jobs (tcp:-3)");
  // Without a start time the text is just the label.
  EXPECT_EQ(requestTimingText(request), "/jobs (tcp:-3)");

  const ptime start = time_from_string("2024-05-03 07:08:09");
  request.setStartTime(start);
  request.setHandlerStartTime(start + microseconds(100999));
  request.setHandlerEndTime(start + microseconds(200000));
  EXPECT_EQ(detail::requestTimingText(request, start + microseconds(300999)),
            "/jobs (tcp:-3) in 0.300s");

  request.setHandlerStartTime(start + microseconds(101000));
  // All three figures come from the same end time: 1.050 s since the start, and 1.050 - 0.200 =
  // 0.850 s since the handler ended.
  EXPECT_EQ(detail::requestTimingText(request, start + microseconds(1050000)),
            "/jobs (tcp:-3) queued: 0.101s  in 1.050s after handler: 0.850s");

  Request copy(request);
  EXPECT_EQ(detail::requestTimingText(copy, start + microseconds(1050000)),
            detail::requestTimingText(request, start + microseconds(1050000)));
}

TEST(HttpRequest, CopyCarriesEveryField) {
  Request request;
  request.setMethod("PUT");
  request.setUri("/a?q=1");
  request.setHttpVersion(1, 0);
  request.setBody("b");
  request.addHeader("Cookie", "c=1");
  request.setDefaultRootPath("/r");
  // The two ids differ, so a copy that swapped them would be noticed.
  request.setPeerIdentity({1000, 1001});
  request.setHandlerPrefix("/a");
  request.setConnectionNumber(7);
  // The cookie is looked up before the copy and the query parameter only on the copy, so both a
  // lookup already made and one still to come have to work there.
  EXPECT_EQ(request.cookieValue("c"), "1");

  Request copy;
  copy = request;
  EXPECT_EQ(copy.method(), "PUT");
  EXPECT_EQ(copy.uri(), "/a?q=1");
  EXPECT_EQ(copy.httpVersionMinor(), 0);
  EXPECT_EQ(copy.body(), "b");
  EXPECT_EQ(copy.headers().size(), 2u);
  EXPECT_EQ(copy.defaultRootPath(), "/r");
  EXPECT_EQ(copy.peerIdentity().userId, 1000u);
  EXPECT_EQ(copy.peerIdentity().groupId, 1001u);
  EXPECT_EQ(copy.handlerPrefix(), "/a");
  EXPECT_EQ(copy.connectionNumber(), 7);
  EXPECT_EQ(copy.cookieValue("c"), "1");
  EXPECT_EQ(copy.queryParamValue("q"), "1");

  // A request nobody has given a peer reports ids that stand for unknown, so they cannot be taken
  // for user or group 0.
  Request fresh;
  EXPECT_EQ(fresh.peerIdentity().userId, system::user::kUnknownUserId);
  EXPECT_EQ(fresh.peerIdentity().groupId, static_cast<gid_t>(-1));
}

}  // namespace
}  // namespace core::http
