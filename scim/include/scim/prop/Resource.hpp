// One SCIM resource in memory: its resource type and the root complex property built for the
// type's super attribute (the core attributes, the main schema's attributes and one container
// per extension). A resource belongs to one request on one thread; several threads may only
// read one that nobody changes.

#ifndef SCIM_PROP_RESOURCE_HPP
#define SCIM_PROP_RESOURCE_HPP

#include <cstdint>
#include <string>

#include <shared_core/Error.hpp>

#include <scim/prop/Navigator.hpp>
#include <scim/prop/Property.hpp>
#include <scim/schema/ResourceType.hpp>

namespace scim::prop {

// Walks a property tree for the serialiser and the property filters.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // Around the children of a complex or multi-valued property.
  virtual void BeginChildren(const Property& container) = 0;
  virtual void EndChildren(const Property& container) = 0;
  // False skips the property and everything below it.
  virtual bool ShouldVisit(const Property& property) = 0;
  // An error ends the walk.
  virtual core::Error Visit(const Property& property) = 0;
};

// Visits `property` (when ShouldVisit lets it), then, for a complex or multi-valued one, its
// children in order between BeginChildren and EndChildren. The first error ends the walk
// without EndChildren.
core::Error Visit(const Property& property, Visitor& visitor);

class Resource {
 public:
  // Every property unassigned and clean.
  explicit Resource(spec::ResourceTypePtr type);
  Resource(Resource&&) noexcept = default;
  Resource& operator=(Resource&&) noexcept = default;
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;

  const spec::ResourceTypePtr& ResourceType() const { return type_; }
  const spec::AttributePtr& RootAttribute() const { return root_->Attribute(); }
  const PropertyPtr& RootProperty() const { return root_; }
  std::uint64_t Hash() const { return root_->Hash(); }
  // Values copied, subscribers (and their state) shared.
  Resource Clone() const;
  DefaultNavigator Navigator() const { return Navigate(root_); }
  const std::string& MainSchemaId() const;
  // BeginChildren with the root, each child of the root as the free Visit does, then
  // EndChildren; the root itself is never passed to ShouldVisit or Visit.
  core::Error Visit(Visitor& visitor) const;

  // The text of "id", "meta.location" or "meta.version" when that property exists, is
  // assigned and holds text; otherwise the empty text.
  std::string IdOrEmpty() const;
  std::string MetaLocationOrEmpty() const;
  std::string MetaVersionOrEmpty() const;

 private:
  Resource(spec::ResourceTypePtr type, PropertyPtr root);

  spec::ResourceTypePtr type_;
  PropertyPtr root_;
};

inline Resource NewResource(spec::ResourceTypePtr type) {
  return Resource(std::move(type));
}

}  // namespace scim::prop

#endif  // SCIM_PROP_RESOURCE_HPP
