#include <scim/prop/Resource.hpp>

#include <unordered_map>
#include <utility>

namespace scim::prop {

core::Error Visit(const Property& property, Visitor& visitor) {
  if (!visitor.ShouldVisit(property))
    return core::Success();
  if (core::Error error = visitor.Visit(property))
    return error;
  const spec::Attribute& attribute = *property.Attribute();
  if (!attribute.MultiValued() && attribute.Type() != spec::TypeComplex)
    return core::Success();
  visitor.BeginChildren(property);
  if (core::Error error = property.ForEachChild(
          [&visitor](std::size_t, const PropertyPtr& child) { return Visit(*child, visitor); }))
    return error;
  visitor.EndChildren(property);
  return core::Success();
}

namespace {

// The root attribute of a type's resources, made once per thread for each type and kept while
// the type lives and the registered "core" schema stays the same: every resource of a type has
// the same one, and making it again for each resource cost more than building the resource.
spec::AttributePtr rootAttributeOf(const spec::ResourceTypePtr& type) {
  struct Entry {
    std::weak_ptr<const spec::ResourceType> type;
    spec::SchemaPtr core;
    spec::AttributePtr root;
  };
  thread_local std::unordered_map<const spec::ResourceType*, Entry> kept;
  const spec::SchemaPtr core = spec::Schemas().Get("core");
  auto found = kept.find(type.get());
  if (found != kept.end() && found->second.core == core && found->second.type.lock() == type)
    return found->second.root;
  // Types are few; entries of types that are gone are dropped now and then.
  if (kept.size() >= 64)
    kept.clear();
  spec::AttributePtr root = type->SuperAttribute(true);
  kept[type.get()] = Entry{type, core, root};
  return root;
}

}  // namespace

Resource::Resource(spec::ResourceTypePtr type)
    : type_(std::move(type)), root_(NewComplex(rootAttributeOf(type_))) {}

Resource::Resource(spec::ResourceTypePtr type, PropertyPtr root)
    : type_(std::move(type)), root_(std::move(root)) {}

Resource Resource::Clone() const {
  return Resource(type_, root_->Clone());
}

const std::string& Resource::MainSchemaId() const {
  static const std::string kNone;
  return type_->Schema() ? type_->Schema()->ID() : kNone;
}

core::Error Resource::Visit(Visitor& visitor) const {
  visitor.BeginChildren(*root_);
  if (core::Error error = root_->ForEachChild([&visitor](std::size_t, const PropertyPtr& child) {
        return prop::Visit(*child, visitor);
      }))
    return error;
  visitor.EndChildren(*root_);
  return core::Success();
}

namespace {

// The text held at the end of the path of child names, or the empty text.
std::string textAt(const PropertyPtr& root, std::initializer_list<const char*> names) {
  PropertyPtr property = root;
  for (const char* name : names) {
    if (property->Attribute()->MultiValued() || property->Attribute()->Type() != spec::TypeComplex)
      return std::string();
    core::Result<PropertyPtr> child = property->ChildAtIndex(RawValue(name));
    if (!child || !*child)
      return std::string();
    property = std::move(*child);
  }
  if (property->IsUnassigned())
    return std::string();
  const RawValue raw = property->Raw();
  return raw.asText() != nullptr ? *raw.asText() : std::string();
}

}  // namespace

std::string Resource::IdOrEmpty() const {
  return textAt(root_, {"id"});
}

std::string Resource::MetaLocationOrEmpty() const {
  return textAt(root_, {"meta", "location"});
}

std::string Resource::MetaVersionOrEmpty() const {
  return textAt(root_, {"meta", "version"});
}

}  // namespace scim::prop
