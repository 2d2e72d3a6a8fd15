// The handlers behind the API's routes: the discovery documents and the six operations on
// users and groups, each turning the HTTP request into a request of a SCIM service and the
// outcome into the SCIM response. Bodies of create, replace and patch are read once, logged at
// DEBUG with passwords masked, and handed on; a create that meets a transaction conflict in
// the store is made again, up to ten times.

#ifndef IDCREST_HANDLERS_HPP
#define IDCREST_HANDLERS_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <scim/crud/Query.hpp>
#include <scim/json/Serialize.hpp>
#include <scim/service/Service.hpp>
#include <shared_core/Error.hpp>

#include <idcrest/Api.hpp>
#include <idcrest/Router.hpp>

namespace idcrest {

inline constexpr int kMaxCreateAttempts = 10;
// What stands in a logged body in place of a password.
inline constexpr const char* kPasswordMask = "[REDACTED]";

struct CreateUserRetryResult {
  bool Success = false;
  std::optional<scim::service::CreateResponse> Response;
  core::Error Error;
  int Attempts = 0;
};

// Up to kMaxCreateAttempts creates of the body, the next one only after a transaction
// conflict of the store (its RetryError); each attempt parses the body and runs the filters
// anew.
CreateUserRetryResult executeCreateUserWithRetry(const scim::db::Context& context,
                                                 const scim::service::Create& service,
                                                 const std::string& body, const std::string& method,
                                                 const std::string& path);

// The body as it may be logged: compact JSON with the value of every member named
// "password" or "shadowPassword" (any letter case, also behind a schema URN and a colon), at
// any depth, and the "value" of every patch operation whose "path" names such an attribute,
// replaced by kPasswordMask. None when the body is not JSON (or nests too deep to walk).
std::optional<std::string> maskPasswords(std::string_view body);

std::vector<scim::json::Options> optsFromProjection(
    const std::optional<scim::crud::Projection>& projection);

// The route handlers; the router wraps each in logMiddleware and authMiddleware.
RouteHandler spConfigHandler(const Config& config);
RouteHandler resourceTypesHandler(const Config& config);
RouteHandler schemasHandler();
RouteHandler schemaByIdHandler();
RouteHandler resourceTypeByIdHandler();
RouteHandler getHandler(std::shared_ptr<const scim::service::Get> service);
RouteHandler queryHandler(std::shared_ptr<const scim::service::Query> service);
RouteHandler deleteHandler(std::shared_ptr<const scim::service::Delete> service);
RouteHandler createHandler(std::shared_ptr<const scim::service::Create> service);
RouteHandler replaceHandler(std::shared_ptr<const scim::service::Replace> service);
RouteHandler patchHandler(std::shared_ptr<const scim::service::Patch> service);

}  // namespace idcrest

#endif  // IDCREST_HANDLERS_HPP
