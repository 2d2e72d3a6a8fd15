// The SCIM v2 API of the user service: its configuration (the service provider document, the
// bearer tokens with their access levels, the attributes only root-level tokens may read), the
// two wrappers every route passes through, and the router with every route under "/scim/v2".

#ifndef IDCREST_API_HPP
#define IDCREST_API_HPP

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <scim/db/DB.hpp>
#include <scim/schema/ServiceProviderConfig.hpp>

#include <idcrest/HttpServer.hpp>
#include <idcrest/Router.hpp>
#include <idcrest/StoreManager.hpp>

namespace idcrest {

// The one attribute that tokens without root access may not read, nor filter or sort by.
inline constexpr const char* kShadowPasswordAttribute =
    "urn:vexmoor:params:scim:schemas:extension:halvery:1.0:User:shadowPassword";

struct TokenScope {
  // Only GET requests.
  bool IsReadOnly = false;
  // May read the root-only attributes.
  bool HasRootAccess = false;
};

// Built before the router and never changed afterwards.
struct Config {
  scim::spec::ServiceProviderConfig spec;
  // Exact token text → its scope.
  std::map<std::string, TokenScope> tokens;
  std::set<std::string> rootAttributes;

  // Appends the rows of the built-in scheme table (0: OAuth bearer token, 1: HTTP basic) to
  // the advertised authentication schemes, in the given order.
  void WithAuthSchemes(const std::vector<int>& indices);
  // Sets the token's scope; a later call with the same text replaces it.
  void WithToken(const std::string& token, bool isReadOnly, bool hasRootAccess);
  void WithRootAttributes(const std::vector<std::string>& names);
};

// A copy of the embedded default service provider document, no tokens, no root attributes.
Config NewConfig();

// Checks the bearer token of every request (the header's first seven characters, where
// callers send "Bearer ", are skipped unread): no or an empty header, or an unknown token, is
// 401 with "WWW-Authenticate: Bearer"; a token without root access naming a root-only
// attribute in "attributes", "filter" or "sortBy" is 403, and so is a read-only token with a
// method other than GET. Refusals carry no body; they are logged without the token.
RouteHandler authMiddleware(std::shared_ptr<const Config> config, RouteHandler next);

// The front's admission of a request from its head: one that carries a body goes on only with
// a registered token that may make it (401 and 403 as authMiddleware gives them, logged alike,
// before any of the body is read and without "100 Continue": a write with a read-only token, a
// root-only attribute asked for without root access); one whose announced body is past
// `maxBodyBytes` goes on to the front's own refusal of its size. A request without a body goes
// on to the router, whose routes check the token.
http::Admission tokenAdmission(const Config& config, std::uint64_t maxBodyBytes);
// Logs DEBUG "Serving request" after the wrapped handler returns, with the method, the route
// pattern, the "id" parameter, the decoded query, the status and the duration.
RouteHandler logMiddleware(RouteHandler next);

// A duration as text: "0s", "750ns", "350µs", "1.5ms", "2.1s", "1m5.25s", "2h0m0s".
std::string formatDuration(std::chrono::nanoseconds duration);

// The router with every route of the API, each handler wrapped in logMiddleware around
// authMiddleware. Builds the three user and the three group filters.
std::shared_ptr<const Router> NewRouterWithConfig(const StoreManager& stores, const Config& config);
// The same with the services (and their validation) over other stores standing in front of
// the manager's; the user and group filters still use the manager's stores.
std::shared_ptr<const Router> NewRouterWithStores(const StoreManager& stores, const Config& config,
                                                  scim::db::DBPtr users, scim::db::DBPtr groups);

}  // namespace idcrest

#endif  // IDCREST_API_HPP
