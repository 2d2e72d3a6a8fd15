// The router's answers for known, nearly known and unknown paths.

#include <pannet/Server.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Util.hpp>

namespace pannet::server {
namespace {

// The handler answers with its own name and the pattern found in the request, so one body shows
// both which route ran and what the router stored there: "get-a /a" for a GET of "/a". The name is
// captured by value, since the handler runs long after the argument is gone.
api::Handler named(const std::string& name) {
  return [name](const api::Request& r, api::Response& w) {
    w.status = 200;
    w.body = name + " " + r.pattern;
  };
}

TEST(Router, RoutesRedirectsAndRefusals) {
  Router router;
  router.Handle("GET", "/a", named("get-a"));
  router.Handle("POST", "/a", named("post-a"));
  router.Handle("GET", "/b/", named("get-b"));
  struct Row {
    std::string method;
    std::string path;
    std::string query;
    int status;
    std::string body;
    std::string location;
    std::string allow;
  };
  // Fields run method, path, query, then the expected status, body, Location and Allow. A path is
  // redirected when cleaning it, ignoring case or changing its final slash finds a route:
  // "/x/../B" cleans to "/B", which reaches "/b/" only with both other steps. GET and HEAD get
  // 301, while POST gets 308, which obliges the client to repeat the method and body.
  const std::vector<Row> rows = {
      {"GET", "/a", "", 200, "get-a /a", "", ""},
      {"POST", "/a", "", 200, "post-a /a", "", ""},
      {"GET", "/a/", "", 301, "", "/a", ""},
      {"POST", "/a/", "", 308, "", "/a", ""},
      {"GET", "/b", "", 301, "", "/b/", ""},
      {"GET", "/A", "", 301, "", "/a", ""},
      {"GET", "//a/../a", "", 301, "", "/a", ""},
      {"GET", "/x/../B", "", 301, "", "/b/", ""},
      {"GET", "/a/", "x=1&y", 301, "", "/a?x=1&y", ""},
      {"DELETE", "/a", "", 405, "Method Not Allowed\n", "", "GET, HEAD, OPTIONS, POST"},
      {"OPTIONS", "/a", "", 200, "", "", "GET, HEAD, OPTIONS, POST"},
      {"OPTIONS", "/b/", "", 200, "", "", "GET, HEAD, OPTIONS"},
      // HEAD takes a GET route, redirected as GET is.
      {"HEAD", "/a", "", 200, "get-a /a", "", ""},
      {"HEAD", "/a/", "", 301, "", "/a", ""},
      {"HEAD", "/A", "", 301, "", "/a", ""},
      {"OPTIONS", "/nowhere", "", 404, "404 page not found\n", "", ""},
      // No PUT route at all: no redirect, and nothing at "/a/" to allow.
      {"PUT", "/a/", "", 404, "404 page not found\n", "", ""},
      {"GET", "/", "", 404, "404 page not found\n", "", ""},
  };
  for (const Row& row : rows) {
    api::Request r;
    r.method = row.method;
    r.path = row.path;
    r.rawQuery = row.query;
    api::Response w;
    router.ServeHTTP(r, w);
    const std::string where = row.method + " " + row.path;
    EXPECT_EQ(w.status, row.status) << where;
    // A redirect's body is left unchecked, so the empty body in those rows is only a filler.
    if (row.status != 301 && row.status != 308) {
      EXPECT_EQ(w.body, row.body) << where;
    }
    // Both headers are compared in every row, so an empty expectation means the header must read
    // as empty.
    EXPECT_EQ(w.header("Location"), row.location) << where;
    EXPECT_EQ(w.header("Allow"), row.allow) << where;
  }

  // Set only after the table, whose 404 rows expect the router's own text. No route matches
  // "/config/x", so the handler sees an empty pattern.
  router.NotFound([](const api::Request& r, api::Response& w) {
    w.status = 299;
    w.body = "static [" + r.pattern + "]";
  });
  api::Request r;
  r.method = "GET";
  r.path = "/config/x";
  api::Response w;
  router.ServeHTTP(r, w);
  EXPECT_EQ(w.status, 299);
  EXPECT_EQ(w.body, "static []");
}

// The rule the router and the static pages clean paths by.
TEST(Router, CleanPath) {
  // A final slash survives, and a path ending in a dot segment names a directory: "/a/b/.."
  // becomes "/a/", not "/a". Climbing stops at the root.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "/"},       {"a", "/a"},        {"/a/./b/../c//", "/a/c/"},           {"/..", "/"},
      {"/a/..", "/"},  {"/a/b/..", "/a/"}, {"/../../etc/passwd", "/etc/passwd"}, {"//x//y", "/x/y"},
      {"/x/.", "/x/"},
  };
  for (const auto& [path, cleaned] : rows)
    EXPECT_EQ(
        core::http::util::cleanPath(path, core::http::util::CleanPathRule::RouteDotDirectories),
        cleaned)
        << path;
}

}  // namespace
}  // namespace pannet::server
