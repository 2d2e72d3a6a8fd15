/*
 * Checks how URL splits a text into protocol, host and path, how it derives host name and port,
 * and how relative references are joined to a base or made from one. A text that does not parse
 * keeps its absoluteURL while its parts are empty. The path and query helpers from util are
 * covered here as well, since joining paths rests on the same rules for dots and queries.
 */
#include <core/http/URL.hpp>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace core::http {
namespace {

TEST(Url, ParseTable) {
  // The protocol is matched without regard to case but kept as written. The host runs up to the
  // first "/" or "?", with user and port included, and path holds all the rest, query and fragment
  // too. An unlisted protocol, an empty host or text in front leaves the parts empty.
  struct Case {
    // A std::string because the last row has a NUL inside its 12 bytes: absoluteURL keeps them
    // all, while path stops before the NUL.
    std::string text;
    const char* protocol;
    const char* host;
    const char* path;
  } cases[] = {
      {"http://h.example", "http", "h.example", ""},
      {"https://h.example?q", "https", "h.example", "?q"},
      {"HTTPS://H/x#f", "HTTPS", "H", "/x#f"},
      {"ftps://u:p@h:21/dir/", "ftps", "u:p@h:21", "/dir/"},
      {"http://[::1]:8080/a?b", "http", "[::1]:8080", "/a?b"},
      {"file:///etc", "", "", ""},
      {"gopher://h/x", "", "", ""},
      {"h.example/x", "", "", ""},
      {"/relative/path", "", "", ""},
      {" http://h/x", "", "", ""},
      {"xhttp://h/x", "", "", ""},
      {std::string("http://h/a\0b", 12), "http", "h", "/a"},
  };
  for (const auto& c : cases) {
    URL url(c.text);
    EXPECT_EQ(url.absoluteURL(), c.text);
    EXPECT_EQ(url.protocol(), c.protocol) << c.text;
    EXPECT_EQ(url.host(), c.host) << c.text;
    EXPECT_EQ(url.path(), c.path) << c.text;
  }
  std::ostringstream out;
  out << URL("gopher://kept");
  EXPECT_EQ(out.str(), "gopher://kept");
}

TEST(Url, HostnameAndPort) {
  // portString is the text after the colon or a default, and port is the number read from it. Text
  // that gives no number, such as "abc" or nothing, makes port 80 even for https. Brackets around
  // an IPv6 address are removed, while a user name stays in the host name.
  struct Case {
    const char* text;
    const char* hostname;
    const char* portString;
    int port;
  } cases[] = {
      {"http://h", "h", "80", 80},
      {"HTTP://h", "h", "443", 443},
      {"https://h", "h", "443", 443},
      {"ftp://h", "h", "443", 443},
      {"http://h:8080/x", "h", "8080", 8080},
      {"http://h:/x", "h", "", 80},
      {"https://h:abc", "h", "abc", 80},
      {"https://h:+81", "h", "+81", 81},
      {"http://[::1]:9000/p", "::1", "9000", 9000},
      {"https://[::1]:", "::1", "443", 443},
      {"https://[::1]", "::1", "443", 443},
      {"http://[::1", "[", "80", 80},
      {"http://u@h:1", "u@h", "1", 1},
  };
  for (const auto& c : cases) {
    URL url(c.text);
    EXPECT_EQ(url.hostname(), c.hostname) << c.text;
    EXPECT_EQ(url.portString(), c.portString) << c.text;
    EXPECT_EQ(url.port(), c.port) << c.text;
  }
  URL none("not a url");
  EXPECT_EQ(none.hostname(), "");
  EXPECT_EQ(none.portString(), "443");
}

TEST(Url, Complete) {
  // The base loses its query and all after its last "/", then the target is appended and dots are
  // resolved: "/dir/page?x" with "../up" becomes "/dir/../up" and so "/up". A target with a
  // protocol replaces the base, and one with a leading "/" replaces its path. Dots inside a query
  // stay.
  struct Case {
    const char* base;
    const char* target;
    const char* expected;
  } cases[] = {
      {"https://h/dir/page?x", "other", "https://h/dir/other"},
      {"https://h/dir/page?x", "/abs", "https://h/abs"},
      {"https://h/dir/page?x", "../up", "https://h/up"},
      {"https://h/dir/page?x", "http://o/p", "http://o/p"},
      {"https://h", "x", "https://h/x"},
      {"https://h:8/a/b/", "c?q=../x", "https://h:8/a/b/c?q=../x"},
      {"/", "", "/"},
      {"/a/b", "", "/a/"},
      {"/a/b", "c/./d", "/a/c/d"},
      {"", "x", "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(URL::complete(c.base, c.target), c.expected) << c.base << " + " << c.target;
}

TEST(Url, NormalizePath) {
  // A ".." takes away the segment before it, or nothing at the top. One at the very end, with no
  // "/" after it, is left in place, so a caller has to deal with it. Text from "?" or "#" on is
  // not touched.
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/a/./b//c/../d", "/a/b/d"},
      {"/a/b/..", "/a/b/.."},
      {"/a/../b?x=/../y", "/b?x=/../y"},
      {"/a/./b#/./f", "/a/b#/./f"},
      {"../x", "x"},
      {"/../../x", "/x"},
      {"", ""},
      {"/", "/"},
      {"a/b/", "a/b/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::normalizePath(c.path), c.expected) << c.path;

  std::string path = "unset";
  std::string rest = "unset";
  // The split is at the first "?"; a "#" counts only where there is no "?". The separator stays
  // with the second part.
  util::splitPathAndQuery("/p#f?q", &path, &rest);
  EXPECT_EQ(path, "/p#f");
  EXPECT_EQ(rest, "?q");
  util::splitPathAndQuery("/p#f", &path, &rest);
  EXPECT_EQ(rest, "#f");
  // Without a separator the second part is cleared, so the "#f" from the call before does not
  // remain.
  util::splitPathAndQuery("/p", &path, &rest);
  EXPECT_EQ(rest, "");
}

TEST(Url, Relativize) {
  // Counts from the directory of the base: from "/a/b/" to "/a/d/e" one step up reaches the shared
  // "/a/", giving "../d/e". The base's query is ignored, and a target that is already relative
  // comes back unchanged.
  struct Case {
    const char* base;
    const char* target;
    const char* expected;
  } cases[] = {
      {"/a/b/c", "/a/d/e?q", "../d/e?q"},  {"/a/b/", "/a/b/c", "c"},
      {"/a/b/c?x", "/a/b/c", "c"},         {"/a/b/c", "d", "d"},
      {"/a/b/c", "../d", "../d"},          {"/x/y/", "/", "../../"},
      {"relative/base", "/t/u?q", "/t/u"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(URL::relativize(c.base, c.target), c.expected) << c.base << " -> " << c.target;
}

}  // namespace
}  // namespace core::http
