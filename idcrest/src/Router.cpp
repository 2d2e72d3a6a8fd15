/*
 * Matches a request's method and path against the registered patterns, segment by segment, and
 * runs the handler of the first route that fits. When none fits, Serve tries to redirect to a
 * spelling of the path that does, then answers with the methods the path takes, and last with 404.
 * Serve reads the routes without a lock, and find returns a pointer into their vector, so
 * registration through Handle has to be finished before requests are served.
 */
#include <idcrest/Router.hpp>

#include <algorithm>
#include <set>

#include <core/StringUtils.hpp>
#include <core/http/URL.hpp>
#include <core/http/Util.hpp>

namespace idcrest {

namespace {

// The segments after the leading "/"; none when the path does not start with "/".
std::vector<std::string_view> segmentsOf(std::string_view path) {
  // The views point into the caller's string, which must outlive them. A trailing "/" yields a
  // last empty segment: "/a/b" gives "a", "b" and "/a/b/" gives "a", "b", "".
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/')
    return segments;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos)
      return segments;
    path.remove_prefix(slash + 1);
  }
}

// A GET route answers HEAD too, the front leaving out the body.
bool takesMethod(const std::string& routeMethod, const std::string& method) {
  return routeMethod == method || (method == "HEAD" && routeMethod == "GET");
}

bool isParameter(std::string_view segment) {
  return !segment.empty() && segment.front() == ':';
}

void redirect(http::ResponseWriter& writer, const http::Request& request, const std::string& path,
              int status) {
  std::string location = core::http::util::percentEncode(path, core::http::util::kPathMarks);
  if (!request.rawQuery.empty())
    location += "?" + request.rawQuery;
  writer.Header("Location", location);
  if (request.method == "GET" || request.method == "HEAD") {
    writer.Header("Content-Type", "text/html; charset=utf-8");
    writer.WriteHeader(status);
    core::ignore(writer.Write("<a href=\"" + core::string_utils::htmlEscape(location) +
                              "\">Moved Permanently</a>.\n\n"),
                 "the answer is built in memory, where appending does not fail");
    return;
  }
  writer.WriteHeader(status);
}

// The other spelling of the path as to its one trailing "/"; none for "/".
std::string toggledTrailingSlash(const std::string& path) {
  if (path.size() > 1 && path.back() == '/')
    return path.substr(0, path.size() - 1);
  return path + "/";
}

}  // namespace

std::string RouteMatch::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name)
      return value;
  }
  return std::string();
}

void Router::Handle(const std::string& method, const std::string& pattern, RouteHandler handler) {
  Route route{method, pattern, {}, std::move(handler)};
  for (std::string_view segment : segmentsOf(pattern))
    route.segments.emplace_back(segment);
  routes_.push_back(std::move(route));
}

// Routes are tried in the order they were added, so with "/a/:id" added before "/a/me", the path
// "/a/me" goes to the first. A parameter does not take an empty segment: "/a/" has as many
// segments as "/a/:id" but does not match it. Callers that only ask whether a route exists pass
// null for match.
const Router::Route* Router::find(const std::string& method, const std::string& path,
                                  bool ignoreCase, RouteMatch* match) const {
  const std::vector<std::string_view> segments = segmentsOf(path);
  if (segments.empty())
    return nullptr;
  for (const Route& route : routes_) {
    if (!takesMethod(route.method, method) || route.segments.size() != segments.size())
      continue;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const std::string& expected = route.segments[i];
      if (isParameter(expected))
        matches = !segments[i].empty();
      else
        matches =
            ignoreCase ? http::equalsIgnoringCase(expected, segments[i]) : expected == segments[i];
    }
    if (!matches)
      continue;
    if (match != nullptr) {
      match->pattern = route.pattern;
      match->params.clear();
      for (std::size_t i = 0; i < segments.size(); ++i) {
        // Stored without the ":" and in segment order, which Serve counts on when it puts a path
        // together again.
        if (isParameter(route.segments[i]))
          match->params.emplace_back(route.segments[i].substr(1), std::string(segments[i]));
      }
    }
    return &route;
  }
  return nullptr;
}

bool Router::hasMethod(const std::string& method) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Route& route) { return takesMethod(route.method, method); });
}

// Runs find once for each other method that has routes. The set sorts the names and drops repeats:
// for a PATCH to a path with GET and POST routes the result is "GET, HEAD, OPTIONS, POST". It is
// empty when no other method fits.
std::string Router::allowed(const std::string& path, const std::string& method) const {
  std::set<std::string> methods;
  for (const Route& route : routes_) {
    if (route.method == method || route.method == "OPTIONS" || methods.count(route.method) > 0)
      continue;
    if (find(route.method, path, false, nullptr) != nullptr)
      methods.insert(route.method);
  }
  if (methods.empty())
    return std::string();
  if (methods.count("GET") > 0 && method != "HEAD")
    methods.insert("HEAD");
  methods.insert("OPTIONS");
  std::string allow;
  for (const std::string& name : methods)
    allow += (allow.empty() ? "" : ", ") + name;
  return allow;
}

void Router::Serve(http::ResponseWriter& writer, const http::Request& request) const {
  const std::string& path = request.path;
  // A method that no route takes cannot be helped by another spelling, so it skips the redirects.
  if (hasMethod(request.method)) {
    RouteMatch match;
    if (const Route* route = find(request.method, path, false, &match)) {
      route->handler(writer, request, match);
      return;
    }
    if (request.method != "CONNECT" && path != "/") {
      // Clients may turn a redirected POST into a GET after a 301; 308 makes them repeat the
      // method and body.
      const int status = request.method == "GET" || request.method == "HEAD" ? 301 : 308;
      const std::string other = toggledTrailingSlash(path);
      if (find(request.method, other, false, nullptr) != nullptr) {
        redirect(writer, request, other, status);
        return;
      }
      const std::string cleaned =
          core::http::util::cleanPath(path, core::http::util::CleanPathRule::Route);
      // The last attempt ignores case. With a GET route "/scim/v2/Users/:id", a request for
      // "/scim/v2/users/Ab1/" is sent to "/scim/v2/Users/Ab1": the fixed segments come from the
      // route, while "Ab1" keeps its case because it may be an identifier.
      for (const std::string& candidate : {cleaned, toggledTrailingSlash(cleaned)}) {
        RouteMatch fixed;
        const Route* route = find(request.method, candidate, true, &fixed);
        if (route == nullptr)
          continue;
        // The route's own spelling, with the parameters as the request wrote them.
        std::string spelled;
        std::size_t next = 0;
        for (const std::string& segment : route->segments)
          spelled += "/" + (isParameter(segment) ? fixed.params[next++].second : segment);
        redirect(writer, request, spelled, status);
        return;
      }
    }
  }
  // OPTIONS is answered here only when no route of its own matched above. In both branches an
  // empty list means the path is unknown for other methods too, and falls through to the 404.
  if (request.method == "OPTIONS") {
    const std::string allow = allowed(path, "OPTIONS");
    if (!allow.empty()) {
      writer.Header("Allow", allow);
      writer.WriteHeader(200);
      return;
    }
  } else {
    const std::string allow = allowed(path, request.method);
    if (!allow.empty()) {
      writer.Header("Allow", allow);
      http::writePlainText(writer, 405, "Method Not Allowed");
      return;
    }
  }
  http::writePlainText(writer, 404, "404 page not found");
}

}  // namespace idcrest
