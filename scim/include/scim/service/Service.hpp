// The six SCIM operations (create, get, query, replace, patch, delete) as one-operation
// services over the store of one resource kind. Each service is built once per route and
// holds only its configuration, store and filter chains, so Do may run from any number of
// requests at once; every call builds its own resources. The services know nothing of HTTP.
//
// A failed request never writes to the store: every store write is the last step of its
// service. Store errors are returned unchanged. The precondition, the filters and the store
// write are not one atomic step.

#ifndef SCIM_SERVICE_SERVICE_HPP
#define SCIM_SERVICE_SERVICE_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <scim/crud/Query.hpp>
#include <scim/db/DB.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/schema/ResourceType.hpp>
#include <scim/schema/ServiceProviderConfig.hpp>
#include <scim/service/filter/Filter.hpp>

namespace scim::service {

using db::Context;

// The request body; absent is "no payload", which differs from an empty body.
using PayloadSource = std::optional<std::string>;
// A precondition on the stored resource (If-Match, If-None-Match).
using MatchCriteria = std::function<bool(const prop::Resource&)>;

struct CreateRequest {
  service::PayloadSource PayloadSource;
};
struct CreateResponse {
  prop::Resource Resource;
};

struct GetRequest {
  std::string ResourceID;
  std::optional<crud::Projection> Projection;
};
struct GetResponse {
  prop::Resource Resource;
};

struct DeleteRequest {
  std::string ResourceID;
  service::MatchCriteria MatchCriteria;
};
struct DeleteResponse {
  // The resource as it was before it was deleted.
  prop::Resource Deleted;
};

struct ReplaceRequest {
  std::string ResourceID;
  service::PayloadSource PayloadSource;
  service::MatchCriteria MatchCriteria;
};
struct ReplaceResponse {
  bool Replaced = false;
  // The stored resource before the request.
  prop::Resource Ref;
  // The new state; only when Replaced.
  std::optional<prop::Resource> Resource;
};

struct PatchRequest {
  std::string ResourceID;
  service::MatchCriteria MatchCriteria;
  service::PayloadSource PayloadSource;
};
struct PatchResponse {
  bool Patched = false;
  prop::Resource Ref;
  // Only when Patched.
  std::optional<prop::Resource> Resource;
};

struct QueryRequest {
  std::string Filter;
  std::optional<crud::Sort> Sort;
  std::optional<crud::Pagination> Pagination;
  std::optional<crud::Projection> Projection;

  // In place: an empty filter becomes "id pr", a start index below 1 becomes 1, an empty
  // sort attribute "id"; the filter, the sort path and the projection paths must compile,
  // the sort order must be empty, "ascending" or "descending", and only one projection list
  // may be given.
  core::Error ValidateAndDefault();
};
struct QueryResponse {
  std::int64_t TotalResults = 0;
  std::int64_t StartIndex = 0;
  std::int64_t ItemsPerPage = 0;
  std::vector<prop::Resource> Resources;
  std::optional<crud::Projection> Projection;
};

// A PATCH body. Keys are matched without regard to case; unknown keys are ignored.
struct PatchOperation {
  std::string Op;
  std::string Path;
  // The member's JSON text as sent; empty when the member is absent (a null is "null").
  std::string Value;

  // The value read for the attribute the path names (the root without a path).
  core::Result<prop::RawValue> ParseValue(const prop::Resource& resource) const;
};
struct PatchPayload {
  std::vector<std::string> Schemas;
  std::vector<PatchOperation> Operations;

  // The one PatchOp schema, and each operation complete for its kind.
  core::Error Validate() const;
};
// Decodes a PATCH body; an error that is not JSON of that shape is no engine error.
core::Result<PatchPayload> DecodePatchPayload(std::string_view body);

template <typename Request, typename Response>
class Service {
 public:
  virtual ~Service() = default;
  virtual core::Result<Response> Do(const Context& context, const Request& request) const = 0;
};

using Create = Service<CreateRequest, CreateResponse>;
using Get = Service<GetRequest, GetResponse>;
using Delete = Service<DeleteRequest, DeleteResponse>;
using Replace = Service<ReplaceRequest, ReplaceResponse>;
using Patch = Service<PatchRequest, PatchResponse>;
using Query = Service<QueryRequest, QueryResponse>;

using Filters = std::vector<filter::ByResourcePtr>;

std::shared_ptr<const Create> CreateService(spec::ResourceTypePtr resourceType, db::DBPtr database,
                                            Filters filters);
std::shared_ptr<const Get> GetService(db::DBPtr database);
std::shared_ptr<const Delete> DeleteService(spec::ServiceProviderConfig config, db::DBPtr database);
std::shared_ptr<const Replace> ReplaceService(spec::ServiceProviderConfig config,
                                              spec::ResourceTypePtr resourceType,
                                              db::DBPtr database, Filters filters);
std::shared_ptr<const Patch> PatchService(spec::ServiceProviderConfig config, db::DBPtr database,
                                          Filters preFilters, Filters postFilters);
std::shared_ptr<const Query> QueryService(spec::ServiceProviderConfig config, db::DBPtr database);

// The filters as arguments, as the routes build their chains.
template <typename... More>
std::shared_ptr<const Create> CreateService(spec::ResourceTypePtr resourceType, db::DBPtr database,
                                            filter::ByResourcePtr first, More... more) {
  return CreateService(std::move(resourceType), std::move(database),
                       Filters{std::move(first), std::move(more)...});
}
template <typename... More>
std::shared_ptr<const Replace> ReplaceService(spec::ServiceProviderConfig config,
                                              spec::ResourceTypePtr resourceType,
                                              db::DBPtr database, filter::ByResourcePtr first,
                                              More... more) {
  return ReplaceService(std::move(config), std::move(resourceType), std::move(database),
                        Filters{std::move(first), std::move(more)...});
}

}  // namespace scim::service

#endif  // SCIM_SERVICE_SERVICE_HPP
