#include <strings.h>

#include <algorithm>
#include <vector>

#include <core/StringUtils.hpp>
#include <core/http/Util.hpp>
#include <pannet/Server.hpp>

namespace pannet::server {

namespace {

void plainError(api::Response& w, int status, const std::string& text) {
  w.status = status;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body = text + "\n";
}

void redirect(const api::Request& r, api::Response& w, const std::string& path, int status) {
  const std::string location = r.rawQuery.empty() ? path : path + "?" + r.rawQuery;
  w.status = status;
  w.setHeader("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" +
             core::string_utils::htmlEscape(location, false,
                                            core::string_utils::HtmlEscapeStyle::Minimal) +
             "\">" + (status == 301 ? "Moved Permanently" : "Permanent Redirect") + "</a>.\n\n";
  }
}

// A GET route answers HEAD too, the front leaving out the body.
bool takesMethod(const std::string& routeMethod, const std::string& method) {
  return routeMethod == method || (method == "HEAD" && routeMethod == "GET");
}

std::string withToggledSlash(const std::string& path) {
  if (path.size() > 1 && path.back() == '/')
    return path.substr(0, path.size() - 1);
  return path + "/";
}

}  // namespace

void Router::Handle(const std::string& method, const std::string& path, api::Handler handler) {
  routes_.push_back(Route{method, path, std::move(handler)});
}

void Router::NotFound(api::Handler handler) {
  notFound_ = std::move(handler);
}

const Router::Route* Router::find(const std::string& method, const std::string& path) const {
  for (const Route& route : routes_) {
    if (takesMethod(route.method, method) && route.path == path)
      return &route;
  }
  return nullptr;
}

bool Router::hasMethod(const std::string& method) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [&method](const Route& route) { return takesMethod(route.method, method); });
}

std::string Router::allowed(const std::string& path, const std::string& method) const {
  std::vector<std::string> methods;
  for (const Route& route : routes_) {
    if (route.path == path && route.method != method && route.method != "OPTIONS" &&
        std::find(methods.begin(), methods.end(), route.method) == methods.end())
      methods.push_back(route.method);
  }
  if (methods.empty())
    return {};
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end() && method != "HEAD")
    methods.push_back("HEAD");
  methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  std::string text;
  for (const std::string& m : methods)
    text += (text.empty() ? "" : ", ") + m;
  return text;
}

void Router::ServeHTTP(api::Request& r, api::Response& w) const {
  const std::string& path = r.path;
  if (const Route* route = find(r.method, path)) {
    r.pattern = route->path;
    route->handler(r, w);
    return;
  }
  if (hasMethod(r.method) && r.method != "CONNECT" && path != "/") {
    const int status = r.method == "GET" || r.method == "HEAD" ? 301 : 308;
    const std::string toggled = withToggledSlash(path);
    if (find(r.method, toggled) != nullptr) {
      redirect(r, w, toggled, status);
      return;
    }
    // The cleaned path in any letter case, with or without its trailing slash.
    const std::string cleaned =
        core::http::util::cleanPath(path, core::http::util::CleanPathRule::RouteDotDirectories);
    for (const std::string& candidate : {cleaned, withToggledSlash(cleaned)}) {
      for (const Route& route : routes_) {
        if (takesMethod(route.method, r.method) && route.path.size() == candidate.size() &&
            ::strcasecmp(route.path.c_str(), candidate.c_str()) == 0) {
          redirect(r, w, route.path, status);
          return;
        }
      }
    }
  }
  if (r.method == "OPTIONS") {
    const std::string allow = allowed(path, r.method);
    if (!allow.empty()) {
      w.status = 200;
      w.setHeader("Allow", allow);
      return;
    }
  } else {
    const std::string allow = allowed(path, r.method);
    if (!allow.empty()) {
      w.setHeader("Allow", allow);
      plainError(w, 405, "Method Not Allowed");
      return;
    }
  }
  if (notFound_) {
    notFound_(r, w);
    return;
  }
  plainError(w, 404, "404 page not found");
}

}  // namespace pannet::server
