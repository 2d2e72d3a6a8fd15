// The filters every write passes before the store: each may change the resource (fill in
// "id", stamp "meta", clear or restore read-only values) or refuse it, and the first refusal
// ends the request before anything is stored.
//
// A chain is ordered: the read-only filter clears "id" and "meta" (and on replace and patch
// restores them from the stored resource) before the UUID filter fills a missing "id"; the
// meta filter needs that id for "location" and "version"; the uniqueness test of the
// validation filter needs it to leave the resource itself out of its count.
//
// Filter objects hold no per-request state: one chain serves all requests of a route, from
// any number of threads. The store given to ValidationFilter must accept concurrent calls;
// no lock is held between its uniqueness count and the store write that follows.

#ifndef SCIM_SERVICE_FILTER_FILTER_HPP
#define SCIM_SERVICE_FILTER_FILTER_HPP

#include <memory>
#include <vector>

#include <shared_core/Error.hpp>

#include <scim/db/DB.hpp>
#include <scim/prop/Navigator.hpp>
#include <scim/prop/Property.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/schema/ResourceType.hpp>

namespace scim::service::filter {

using db::Context;

// A filter of a whole resource.
class ByResource {
 public:
  virtual ~ByResource() = default;
  // On create.
  virtual core::Error Filter(const Context& context, prop::Resource& resource) const = 0;
  // On replace and patch: `resource` is the new state, `reference` the stored resource.
  virtual core::Error FilterRef(const Context& context, prop::Resource& resource,
                                const prop::Resource& reference) const = 0;
};
using ByResourcePtr = std::shared_ptr<const ByResource>;

// A filter of one property at a time. The navigator stands on the property, with the path
// from the resource's root below it, so changes made through it reach the ancestors'
// subscribers. The reference navigator stands on the stored resource's matching property,
// or on a placeholder (IsOutOfSync) when the stored resource has none.
class ByProperty {
 public:
  virtual ~ByProperty() = default;
  virtual core::Error Filter(const Context& context, const spec::ResourceType& resourceType,
                             prop::Navigator& navigator) const = 0;
  virtual core::Error FilterRef(const Context& context, const spec::ResourceType& resourceType,
                                prop::Navigator& navigator,
                                prop::Navigator& referenceNavigator) const = 0;
  // Whether the filter applies to properties of this attribute.
  virtual bool Supports(const spec::Attribute& attribute) const = 0;
};
using ByPropertyPtr = std::shared_ptr<const ByProperty>;

// Runs the property filters, in order, over every property of the resource (a property
// before its children); on replace and patch in step with the stored resource.
ByResourcePtr ByPropertyToByResource(std::vector<ByPropertyPtr> filters);
template <typename... Filters>
ByResourcePtr ByPropertyToByResource(Filters... filters) {
  return ByPropertyToByResource(std::vector<ByPropertyPtr>{std::move(filters)...});
}

// The walks behind ByPropertyToByResource.
core::Error Visit(const Context& context, prop::Resource& resource,
                  const std::vector<ByPropertyPtr>& filters);
core::Error VisitWithRef(const Context& context, prop::Resource& resource,
                         const prop::Resource& reference,
                         const std::vector<ByPropertyPtr>& filters);

// Stamps "meta": on create its resourceType, created, lastModified (UTC), location (the
// endpoint without one trailing slash, "/", the id) and a new weak version; on replace and
// patch a new lastModified and version only when the content differs from the stored one
// (prop::ExactHash of the roots). "internal: empty id" when the id is not set yet.
ByResourcePtr MetaFilter();
// For attributes annotated "@ReadOnly" with read-only mutability: "reset" clears what the
// request sent; on replace and patch "copy" then restores the stored value.
ByPropertyPtr ReadOnlyFilter();
// For single-valued text attributes annotated "@UUID": on create an unassigned one gets a
// new random version 4 UUID (36 lower-case characters).
ByPropertyPtr UUIDFilter();
// Required values, canonical values of "@Enum" attributes and server uniqueness (counted in
// the store) on every write, immutability against the stored value on replace and patch.
ByPropertyPtr ValidationFilter(db::DBPtr database);

// Whether the property is the placeholder that stands for "the stored resource has none".
bool IsOutOfSync(const prop::Property& property);

}  // namespace scim::service::filter

#endif  // SCIM_SERVICE_FILTER_FILTER_HPP
