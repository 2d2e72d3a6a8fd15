/*
 * Builds the complete route table: five fixed routes that describe the service, then the same six
 * for users and for groups. Each handler is wrapped in the middleware before it is registered, and
 * each write service gets a chain of filters. The router is handed out as const, so its holders
 * can serve requests but not add routes.
 */
#include <idcrest/Api.hpp>

#include <functional>

#include <scim/service/Service.hpp>
#include <scim/service/filter/Filter.hpp>

#include <idcrest/GroupFilter.hpp>
#include <idcrest/Handlers.hpp>
#include <idcrest/Schemas.hpp>
#include <idcrest/UserFilter.hpp>

namespace idcrest {

std::shared_ptr<const Router> NewRouterWithConfig(const StoreManager& stores,
                                                  const Config& config) {
  return NewRouterWithStores(stores, config, stores.UserStore, stores.GroupStore);
}

// The services work on users and groups, while the kind filters are built from stores. A caller
// may therefore pass other store objects for the services without changing what the filters are
// given.
std::shared_ptr<const Router> NewRouterWithStores(const StoreManager& stores, const Config& config,
                                                  scim::db::DBPtr users, scim::db::DBPtr groups) {
  namespace service = scim::service;
  namespace filter = scim::service::filter;
  auto shared = std::make_shared<const Config>(config);
  auto router = std::make_shared<Router>();
  auto add = [&](const char* method, const std::string& pattern, RouteHandler handler) {
    // The logging layer is outermost, so it also surrounds requests that the authorization layer
    // ends before the handler.
    router->Handle(method, pattern, logMiddleware(authMiddleware(shared, std::move(handler))));
  };

  add("GET", "/scim/v2/ServiceProviderConfig", spConfigHandler(*shared));
  add("GET", "/scim/v2/Schemas", schemasHandler());
  add("GET", "/scim/v2/Schemas/:id", schemaByIdHandler());
  add("GET", "/scim/v2/ResourceTypes", resourceTypesHandler(*shared));
  add("GET", "/scim/v2/ResourceTypes/:id", resourceTypeByIdHandler());

  // One kind's routes; each writing route gets a kind filter of its own, made in route order.
  auto addKind = [&](const std::string& endpoint, const scim::spec::ResourceTypePtr& type,
                     const scim::db::DBPtr& store,
                     const std::function<filter::ByResourcePtr()>& kindFilter) {
    const scim::spec::ServiceProviderConfig& spec = shared->spec;
    // The order in the list matters: the property filters come first, and validation sees the
    // resource after them and MetaFilter. The kind's own filter comes last.
    auto writeChain = [&](filter::ByResourcePtr properties) {
      return service::Filters{std::move(properties), filter::MetaFilter(),
                              filter::ByPropertyToByResource(filter::ValidationFilter(store)),
                              kindFilter()};
    };
    const std::string single = endpoint + "/:id";
    add("GET", single, getHandler(service::GetService(store)));
    add("GET", endpoint, queryHandler(service::QueryService(spec, store)));
    add("DELETE", single, deleteHandler(service::DeleteService(spec, store)));
    // Only creation adds UUIDFilter to the chain; replace and patch work on a resource that
    // already exists.
    add("POST", endpoint,
        createHandler(
            service::CreateService(type, store,
                                   writeChain(filter::ByPropertyToByResource(
                                       filter::ReadOnlyFilter(), filter::UUIDFilter())))));
    add("PUT", single,
        replaceHandler(service::ReplaceService(
            spec, type, store,
            writeChain(filter::ByPropertyToByResource(filter::ReadOnlyFilter())))));
    add("PATCH", single,
        patchHandler(service::PatchService(
            spec, store, {},
            writeChain(filter::ByPropertyToByResource(filter::ReadOnlyFilter())))));
  };
  // Capturing by reference is enough here, since addKind calls the function only while it runs and
  // does not keep it.
  addKind("/scim/v2/Users", UserResourceType(), users, [&] { return UserFilter(stores); });
  addKind("/scim/v2/Groups", GroupResourceType(), groups, [&] { return GroupFilter(stores); });
  return router;
}

}  // namespace idcrest
