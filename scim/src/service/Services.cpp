/*
 * Implements the create, get, delete, replace, patch and query services on top of a database
 * interface. A service holds its collaborators from construction, and its const Do method passes a
 * request through a fixed series of steps, returning at the first error. Replace and patch load
 * the stored resource, test the request's precondition, prepare the new state beside the old and
 * write only when the version has changed. The factories at the end hide the classes behind their
 * interfaces.
 */
#include <scim/service/Service.hpp>

#include <tools_common/Errors.hpp>

#include <scim/crud/Operations.hpp>
#include <scim/crud/expr/FilterCompiler.hpp>
#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/json/Deserialize.hpp>
#include <scim/schema/Errors.hpp>

#include <scim/LowerCase.hpp>

namespace scim::service {
namespace {

// Turns a request body into a new resource of the given type. The service name is used for the
// error message alone.
core::Result<prop::Resource> readPayload(const PayloadSource& payload,
                                         const spec::ResourceTypePtr& type, const char* service) {
  // A missing payload is reported as an internal error, not as a client's syntax error.
  if (!payload)
    return core::unexpected(tools::wrap(
        spec::ErrInternal, std::string("no payload for ") + service + " service", ERROR_LOCATION));
  prop::Resource resource = prop::NewResource(type);
  if (core::Error error = json::Deserialize(*payload, resource))
    return core::unexpected(error);
  return resource;
}

// Only with entity tags switched on, and only when the request carries a precondition.
core::Error precondition(const spec::ServiceProviderConfig& config, const MatchCriteria& criteria,
                         const prop::Resource& stored) {
  // The order matters: the criteria may be unset, so they are tested before being called, and with
  // entity tags off they are not consulted at all.
  if (!config.ETag.Supported || !criteria || criteria(stored))
    return core::Success();
  return tools::wrap(spec::ErrConflict, "resource does not meet pre condition", ERROR_LOCATION);
}

// The stored resource with the id, when it meets the request's precondition.
core::Result<prop::Resource> storedMeeting(db::DB& database, const Context& context,
                                           const std::string& id,
                                           const spec::ServiceProviderConfig& config,
                                           const MatchCriteria& criteria) {
  // Fetched without a projection, because the precondition, the filters and the write that follow
  // work on the stored resource and not on a client's selection.
  core::Result<prop::Resource> stored = database.Get(context, id, std::nullopt);
  if (!stored)
    return stored;
  if (core::Error error = precondition(config, criteria, *stored))
    return core::unexpected(error);
  return stored;
}

// Runs the filters in list order. Each may change the resource and sees what the earlier ones did,
// while the reference is passed as const.
core::Error runFilterRefs(const Filters& filters, const Context& context, prop::Resource& resource,
                          const prop::Resource& reference) {
  for (const filter::ByResourcePtr& filter : filters) {
    if (core::Error error = filter->FilterRef(context, resource, reference))
      return error;
  }
  return core::Success();
}

// Stores a new resource after its filters have run over the decoded body. There is no stored state
// to compare with, so it uses the filter call without a reference.
class CreateServiceImpl final : public Create {
 public:
  CreateServiceImpl(spec::ResourceTypePtr type, Filters filters, db::DBPtr database)
      : type_(std::move(type)), filters_(std::move(filters)), database_(std::move(database)) {}

  core::Result<CreateResponse> Do(const Context& context,
                                  const CreateRequest& request) const override {
    core::Result<prop::Resource> resource = readPayload(request.PayloadSource, type_, "create");
    if (!resource)
      return core::unexpected(resource.error());
    // Filters run before the insert, so what they change is what gets stored, and an error from
    // one of them means nothing is stored.
    for (const filter::ByResourcePtr& filter : filters_) {
      if (core::Error error = filter->Filter(context, *resource))
        return core::unexpected(error);
    }
    if (core::Error error = database_->Insert(context, *resource))
      return core::unexpected(error);
    // Returns the resource as the filters left it, not as the client sent it.
    return CreateResponse{std::move(*resource)};
  }

 private:
  spec::ResourceTypePtr type_;
  Filters filters_;
  db::DBPtr database_;
};

// Passes the id and the client's projection on to the database. No filter or precondition takes
// part.
class GetServiceImpl final : public Get {
 public:
  explicit GetServiceImpl(db::DBPtr database) : database_(std::move(database)) {}

  core::Result<GetResponse> Do(const Context& context, const GetRequest& request) const override {
    core::Result<prop::Resource> resource =
        database_->Get(context, request.ResourceID, request.Projection);
    if (!resource)
      return core::unexpected(resource.error());
    return GetResponse{std::move(*resource)};
  }

 private:
  db::DBPtr database_;
};

// Removes a resource that exists and meets the precondition.
class DeleteServiceImpl final : public Delete {
 public:
  DeleteServiceImpl(db::DBPtr database, spec::ServiceProviderConfig config)
      : database_(std::move(database)), config_(std::move(config)) {}

  core::Result<DeleteResponse> Do(const Context& context,
                                  const DeleteRequest& request) const override {
    // Loading first lets an unknown id or a failed precondition end the request before anything is
    // deleted.
    core::Result<prop::Resource> stored =
        storedMeeting(*database_, context, request.ResourceID, config_, request.MatchCriteria);
    if (!stored)
      return core::unexpected(stored.error());
    if (core::Error error = database_->Delete(context, *stored))
      return core::unexpected(error);
    // The resource is handed back as it was before deletion.
    return DeleteResponse{std::move(*stored)};
  }

 private:
  db::DBPtr database_;
  spec::ServiceProviderConfig config_;
};

// Swaps the whole resource for the one in the request, unless the result turns out to be the same
// version.
class ReplaceServiceImpl final : public Replace {
 public:
  ReplaceServiceImpl(spec::ResourceTypePtr type, Filters filters, db::DBPtr database,
                     spec::ServiceProviderConfig config)
      : type_(std::move(type)),
        filters_(std::move(filters)),
        database_(std::move(database)),
        config_(std::move(config)) {}

  core::Result<ReplaceResponse> Do(const Context& context,
                                   const ReplaceRequest& request) const override {
    // The stored resource is loaded before the payload is read, so an unknown id or a failed
    // precondition is reported ahead of a malformed body.
    core::Result<prop::Resource> reference =
        storedMeeting(*database_, context, request.ResourceID, config_, request.MatchCriteria);
    if (!reference)
      return core::unexpected(reference.error());
    core::Result<prop::Resource> replacement = readPayload(request.PayloadSource, type_, "replace");
    if (!replacement)
      return core::unexpected(replacement.error());
    // Must come before the version comparison below, which relies on the filters having settled
    // the replacement's version.
    if (core::Error error = runFilterRefs(filters_, context, *replacement, *reference))
      return core::unexpected(error);
    // The meta filter gives a new version exactly when the content changed.
    if (replacement->MetaVersionOrEmpty() == reference->MetaVersionOrEmpty())
      return ReplaceResponse{false, std::move(*reference), std::nullopt};
    // Both states are passed, the stored one first.
    if (core::Error error = database_->Replace(context, *reference, *replacement))
      return core::unexpected(error);
    // The three parts are whether anything changed, the old resource and the new one; the
    // unchanged case above returns false and no new resource.
    return ReplaceResponse{true, std::move(*reference), std::move(*replacement)};
  }

 private:
  spec::ResourceTypePtr type_;
  Filters filters_;
  db::DBPtr database_;
  spec::ServiceProviderConfig config_;
};

// Applies a list of operations to a copy of the stored resource and writes the copy back if its
// version changed. One set of filters runs before the operations, another after them.
class PatchServiceImpl final : public Patch {
 public:
  PatchServiceImpl(Filters preFilters, Filters postFilters, db::DBPtr database,
                   spec::ServiceProviderConfig config)
      : preFilters_(std::move(preFilters)),
        postFilters_(std::move(postFilters)),
        database_(std::move(database)),
        config_(std::move(config)) {}

  core::Result<PatchResponse> Do(const Context& context,
                                 const PatchRequest& request) const override {
    // Support is tested before the payload is touched, so a server without patch gives the same
    // answer whatever the body holds.
    if (!config_.Patch.Supported)
      return core::unexpected(
          tools::wrap(spec::ErrInternal, "patch operation is not supported", ERROR_LOCATION));
    if (!request.PayloadSource)
      return core::unexpected(
          tools::wrap(spec::ErrInternal, "no payload for patch service", ERROR_LOCATION));
    core::Result<PatchPayload> payload = DecodePatchPayload(*request.PayloadSource);
    if (!payload)
      return core::unexpected(payload.error());
    // Validation has to precede apply, which takes an operation that is neither remove nor add to
    // be a replace.
    if (core::Error error = payload->Validate())
      return core::unexpected(error);
    core::Result<prop::Resource> reference =
        storedMeeting(*database_, context, request.ResourceID, config_, request.MatchCriteria);
    if (!reference)
      return core::unexpected(reference.error());
    // Operations change this copy, so the reference keeps the stored state that the filters, the
    // version comparison and the write need.
    prop::Resource working = reference->Clone();
    if (core::Error error = runFilterRefs(preFilters_, context, working, *reference))
      return core::unexpected(error);
    // Operations run in the order sent, each on the result of the one before. If the third of
    // three fails, the first two are lost with the copy and nothing is stored.
    for (const PatchOperation& operation : payload->Operations) {
      if (core::Error error = apply(operation, working))
        return core::unexpected(error);
    }
    // These see the result of all operations together, and need to run before the versions are
    // compared.
    if (core::Error error = runFilterRefs(postFilters_, context, working, *reference))
      return core::unexpected(error);
    // Equal versions mean there is nothing to write: the database is left alone and the stored
    // resource is returned with no new one.
    if (working.MetaVersionOrEmpty() == reference->MetaVersionOrEmpty())
      return PatchResponse{false, std::move(*reference), std::nullopt};
    if (core::Error error = database_->Replace(context, *reference, working))
      return core::unexpected(error);
    return PatchResponse{true, std::move(*reference), std::move(working)};
  }

 private:
  // Carries out one operation on the working copy. The name is lower-cased as in Validate, so
  // "Add" and "add" act alike.
  static core::Error apply(const PatchOperation& operation, prop::Resource& working) {
    const std::string op = spec::lowerCase(operation.Op);
    // Handled first because remove has no value to parse, just a path.
    if (op == "remove")
      return crud::Delete(working, operation.Path);
    // Parsed against the working copy, as the value's type depends on the attribute the path
    // names.
    core::Result<prop::RawValue> value = operation.ParseValue(working);
    if (!value)
      return value.error();
    if (op == "add")
      return crud::Add(working, operation.Path, *value);
    return crud::Replace(working, operation.Path, *value);
  }

  // Run on the untouched copy, before the first operation.
  Filters preFilters_;
  Filters postFilters_;
  db::DBPtr database_;
  spec::ServiceProviderConfig config_;
};

// Answers searches: refuses what the configuration has switched off, fills in defaults and lets
// the database count and select.
class QueryServiceImpl final : public Query {
 public:
  QueryServiceImpl(db::DBPtr database, spec::ServiceProviderConfig config)
      : database_(std::move(database)), config_(std::move(config)) {}

  core::Result<QueryResponse> Do(const Context& context,
                                 const QueryRequest& original) const override {
    // Looks at the request as the client sent it. After ValidateAndDefault the filter is never
    // empty, so the same test there would refuse each query on a server without filtering.
    if (!original.Filter.empty() && !config_.Filter.Supported)
      return core::unexpected(
          tools::wrap(spec::ErrInvalidSyntax, "filter is not supported", ERROR_LOCATION));
    // A sort with no attribute named passes this test and is given id as its attribute below.
    if (original.Sort && !original.Sort->By.empty() && !config_.Sort.Supported)
      return core::unexpected(
          tools::wrap(spec::ErrInvalidSyntax, "sorting is not supported", ERROR_LOCATION));
    // The request comes in as const, and defaults are to be written into it, so a copy is used
    // from here on.
    QueryRequest request = original;
    if (core::Error error = request.ValidateAndDefault())
      return core::unexpected(error);

    QueryResponse response;
    response.Projection = request.Projection;
    // Without pagination the response carries 0, a value that a request with pagination cannot
    // have, since its start index is raised to at least 1.
    response.StartIndex = request.Pagination ? request.Pagination->StartIndex : 0;
    // Handed to the database along with the query, whether or not the client sent a filter.
    const std::int64_t limit = config_.Filter.MaxResults;
    core::Result<db::Found> found = database_->CountAndQuery(
        context, request.Filter, request.Sort, request.Pagination, request.Projection, limit);
    if (!found)
      return core::unexpected(found.error());
    // The total is the database's own count, while ItemsPerPage is the number of resources in this
    // response: with 25 matches and 10 returned, they are 25 and 10.
    response.TotalResults = found->total;
    response.Resources = std::move(found->resources);
    response.ItemsPerPage = static_cast<std::int64_t>(response.Resources.size());
    return response;
  }

 private:
  db::DBPtr database_;
  spec::ServiceProviderConfig config_;
};

}  // namespace

// Checks a query and writes defaults into it. Expressions are compiled just to find errors early;
// the compiled form is dropped and the text is kept. On an error, defaults set before it remain in
// the request.
core::Error QueryRequest::ValidateAndDefault() {
  if (Filter.empty()) {
    // Stands in for a missing filter, so the database is always given one; it matches resources
    // that have an id.
    Filter = "id pr";
  } else if (core::Result<crud::expr::ExpressionPtr> compiled = crud::expr::CompileFilter(Filter);
             !compiled) {
    return compiled.error();
  }
  // Start indexes count from 1; zero and negative values are raised to 1 and not refused.
  if (Pagination && Pagination->StartIndex < 1)
    Pagination->StartIndex = 1;
  if (Sort) {
    if (Sort->By.empty()) {
      Sort->By = "id";
    } else if (core::Result<crud::expr::ExpressionPtr> compiled = crud::expr::CompilePath(Sort->By);
               !compiled) {
      return compiled.error();
    }
    // The two spellings are matched with their letter case. An empty order is let through
    // unchanged.
    if (!Sort->Order.empty() && Sort->Order != "ascending" && Sort->Order != "descending")
      return tools::wrap(spec::ErrInvalidSyntax, "invalid sortOrder", ERROR_LOCATION);
  }
  if (Projection) {
    // The two lists exclude each other, and both may be empty. The loop below can cover both,
    // since at most one of them has entries.
    if (!Projection->Attributes.empty() && !Projection->ExcludedAttributes.empty())
      return tools::wrap(spec::ErrInvalidSyntax,
                         "only one of attributes and excludedAttributes may be used",
                         ERROR_LOCATION);
    for (const auto* paths : {&Projection->Attributes, &Projection->ExcludedAttributes}) {
      for (const std::string& path : *paths) {
        if (core::Result<crud::expr::ExpressionPtr> compiled = crud::expr::CompilePath(path);
            !compiled)
          return compiled.error();
      }
    }
  }
  return core::Success();
}

// Filters run in the order given here. The constructor takes its arguments in a different order
// from this function.
std::shared_ptr<const Create> CreateService(spec::ResourceTypePtr resourceType, db::DBPtr database,
                                            Filters filters) {
  return std::make_shared<CreateServiceImpl>(std::move(resourceType), std::move(filters),
                                             std::move(database));
}

std::shared_ptr<const Get> GetService(db::DBPtr database) {
  return std::make_shared<GetServiceImpl>(std::move(database));
}

// The configuration is taken by value and kept, so changes made to the caller's object later do
// not reach the service.
std::shared_ptr<const Delete> DeleteService(spec::ServiceProviderConfig config,
                                            db::DBPtr database) {
  return std::make_shared<DeleteServiceImpl>(std::move(database), std::move(config));
}

// The filters have to include one that maintains the version; without a version change the service
// reports the replacement as no change and does not store it.
std::shared_ptr<const Replace> ReplaceService(spec::ServiceProviderConfig config,
                                              spec::ResourceTypePtr resourceType,
                                              db::DBPtr database, Filters filters) {
  return std::make_shared<ReplaceServiceImpl>(std::move(resourceType), std::move(filters),
                                              std::move(database), std::move(config));
}

// The two filter lists have the same type, so the compiler does not notice if they are swapped:
// the first runs before the operations, the second after.
std::shared_ptr<const Patch> PatchService(spec::ServiceProviderConfig config, db::DBPtr database,
                                          Filters preFilters, Filters postFilters) {
  return std::make_shared<PatchServiceImpl>(std::move(preFilters), std::move(postFilters),
                                            std::move(database), std::move(config));
}

// The configuration supplies the filter and sort switches and the result limit.
std::shared_ptr<const Query> QueryService(spec::ServiceProviderConfig config, db::DBPtr database) {
  return std::make_shared<QueryServiceImpl>(std::move(database), std::move(config));
}

}  // namespace scim::service
