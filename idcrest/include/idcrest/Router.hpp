// The route table of the user service's API: exact paths with ":name" parameters that match
// one non-empty path segment. Before any route handler runs the router answers what no route
// takes: paths one trailing "/" off, or differing from a route in letter case, "." and ".."
// elements or doubled "/", are redirected to the route's own spelling (301 for GET, 308 for
// other methods; the query is kept, parameters keep their spelling); a path that exists only
// for other methods gets 405 with "Allow", OPTIONS on an existing path 200 with "Allow"; all
// else 404 "404 page not found". A GET route takes HEAD as well (redirected as GET is, and
// named in "Allow" beside it). Routes are registered at start-up and only read afterwards.

#ifndef IDCREST_ROUTER_HPP
#define IDCREST_ROUTER_HPP

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <idcrest/Http.hpp>

namespace idcrest {

// What the router found: the matched route's pattern and its parameters.
struct RouteMatch {
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> params;
  // Whether the caller may read root-only attributes; set by the authentication wrapper for
  // the handlers after it.
  bool rootAccess = false;

  // The parameter's value; empty when the route has none of that name.
  std::string param(std::string_view name) const;
};

using RouteHandler =
    std::function<void(http::ResponseWriter&, const http::Request&, const RouteMatch&)>;

class Router {
 public:
  // `pattern` starts with "/"; its segments are literal text or ":name".
  void Handle(const std::string& method, const std::string& pattern, RouteHandler handler);
  void Serve(http::ResponseWriter& writer, const http::Request& request) const;

  // The "Allow" value for the path: the methods registered for it other than `method`, plus
  // HEAD beside GET and OPTIONS, sorted and joined by ", "; empty when none is registered for
  // it.
  std::string allowed(const std::string& path, const std::string& method) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  const Route* find(const std::string& method, const std::string& path, bool ignoreCase,
                    RouteMatch* match) const;
  bool hasMethod(const std::string& method) const;

  std::vector<Route> routes_;
};

}  // namespace idcrest

#endif  // IDCREST_ROUTER_HPP
