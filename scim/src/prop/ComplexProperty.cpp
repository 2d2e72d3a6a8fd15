// A complex property: one child per sub-attribute, built with it and never added or removed.
// It has no value of its own: assigned, dirty and present are derived from the children.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>

#include <scim/prop/Property.hpp>
#include <scim/schema/Errors.hpp>

#include <scim/LowerCase.hpp>
#include "Fnv.hpp"
#include "PropertyKinds.hpp"

namespace scim::prop {
namespace {

class ComplexProperty final : public Property, public PrCapable {
 public:
  explicit ComplexProperty(spec::AttributePtr attribute) : Property(std::move(attribute)) {}

  static std::shared_ptr<ComplexProperty> make(spec::AttributePtr attribute) {
    auto property = std::make_shared<ComplexProperty>(std::move(attribute));
    property->attachSubscribers();
    return property;
  }

  void buildChildren() {
    const auto each = [this](const spec::AttributePtr& sub) {
      children_.push_back(NewProperty(sub));
      return core::Success();
    };
    core::ignore(Attribute()->ForEachSubAttribute(each),
                 "the callback never fails, so neither does the walk");
  }

  // Entries of a table merge into the children named by their keys (letter case ignored);
  // other children keep their values, unknown keys are ignored.
  Modification Add(const RawValue& value) override {
    if (value.isNull())
      return nothingChanged();
    const RawValue::Table* table = value.asTable();
    if (table == nullptr)
      return core::unexpected(
          tools::wrap(spec::ErrInvalidValue,
                      "value is incompatible with '" + Attribute()->Path() + "'", ERROR_LOCATION));
    const bool wasUnassigned = IsUnassigned();
    for (const auto& [key, entry] : *table) {
      const PropertyPtr child = childNamed(key);
      if (!child)
        continue;
      Modification result = child->Add(entry);
      if (!result)
        return result;
    }
    return transition(wasUnassigned);
  }

  Modification Replace(const RawValue& value) override { return Add(value); }

  Modification Delete() override {
    if (IsUnassigned())
      return nothingChanged();
    for (const PropertyPtr& child : children_) {
      Modification result = child->Delete();
      if (!result)
        return result;
    }
    return reported(Event(EventUnassigned, shared_from_this(), RawValue()));
  }

  core::Result<PropertyPtr> ChildAtIndex(const RawValue& index) const override {
    const std::string* name = index.asText();
    if (name == nullptr)
      tools::fatal("invalid index type");
    if (PropertyPtr child = childNamed(*name))
      return child;
    return core::unexpected(tools::wrap(
        spec::ErrInvalidPath, "'" + Attribute()->Path() + "' does not have child '" + *name + "'",
        ERROR_LOCATION));
  }

  PropertyPtr Clone() const override {
    auto copy = std::make_shared<ComplexProperty>(Attribute());
    copy->children_ = clonesOf(children_);
    copy->shareSubscribersOf(*this);
    return copy;
  }

  std::size_t CountChildren() const override { return children_.size(); }

  bool Dirty() const override {
    for (const PropertyPtr& child : children_) {
      if (child->Dirty())
        return true;
    }
    return false;
  }

  PropertyPtr FindChild(const std::function<bool(const Property&)>& criteria) const override {
    return findChildIn(children_, criteria);
  }

  core::Error ForEachChild(
      const std::function<core::Error(std::size_t, const PropertyPtr&)>& callback) const override {
    return forEachChildIn(children_, callback);
  }

  // Over the identity children (sub-attributes marked "@Identity"; all children when none
  // is): each one's name, then, when assigned, its hash as eight bytes. 0 while every child
  // is unassigned.
  std::uint64_t Hash() const override {
    if (IsUnassigned())
      return 0;
    bool anyIdentity = false;
    for (const PropertyPtr& child : children_)
      anyIdentity = anyIdentity || isIdentity(*child);
    std::uint64_t state = fnv::kOffsetBasis;
    for (const PropertyPtr& child : children_) {
      if (anyIdentity && !isIdentity(*child))
        continue;
      state = fnv::addBytes(state, child->Attribute()->Name());
      if (!child->IsUnassigned())
        state = fnv::addUint64(state, child->Hash());
    }
    return state;
  }

  bool IsUnassigned() const override {
    for (const PropertyPtr& child : children_) {
      if (!child->IsUnassigned())
        return false;
    }
    return true;
  }

  bool Matches(const Property& other) const override {
    return Attribute()->Equals(*other.Attribute()) && other.CountChildren() == children_.size() &&
           Hash() == other.Hash();
  }

  // The dirty children by declared name, unassigned ones as null; never null itself.
  RawValue Raw() const override {
    RawValue::Table table;
    for (const PropertyPtr& child : children_) {
      if (child->Dirty())
        table[child->Attribute()->Name()] = child->Raw();
    }
    return RawValue(std::move(table));
  }

  // Touched by the request and holding something (not necessarily the same child).
  bool Present() const override { return Dirty() && !IsUnassigned(); }

 private:
  static bool isIdentity(const Property& child) {
    return child.Attribute()->Annotation("@Identity") != nullptr;
  }

  // Of two sub-attributes with the same lower-cased name, the later one answers. A name of
  // ASCII letters alone (what every schema here holds) is compared letter by letter without
  // making its lower case.
  PropertyPtr childNamed(std::string_view name) const {
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      const std::string lowered = spec::lowerCase(name);
      for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        if ((*it)->Attribute()->LowerName() == lowered)
          return *it;
      }
      return nullptr;
    }
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      const std::string& lower = (*it)->Attribute()->LowerName();
      if (lower.size() == name.size() &&
          std::equal(name.begin(), name.end(), lower.begin(), [](char c, char l) {
            return (c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) == l;
          }))
        return *it;
    }
    return nullptr;
  }

  Modification transition(bool wasUnassigned) {
    const bool isUnassigned = IsUnassigned();
    if (wasUnassigned && !isUnassigned)
      return reported(Event(EventAssigned, shared_from_this(), RawValue()));
    if (!wasUnassigned && isUnassigned)
      return reported(Event(EventUnassigned, shared_from_this(), RawValue()));
    return nothingChanged();
  }

  std::vector<PropertyPtr> children_;
};

}  // namespace

PropertyPtr NewComplex(spec::AttributePtr attribute) {
  if (!attribute || attribute->MultiValued() || attribute->Type() != spec::TypeComplex)
    tools::fatal("invalid attribute for complex property");
  // Subscribers first: they see the property as it is before any child exists.
  auto property = ComplexProperty::make(std::move(attribute));
  property->buildChildren();
  return property;
}

PropertyPtr NewComplexOf(spec::AttributePtr attribute, const RawValue::Table& value) {
  return filled(NewComplex(std::move(attribute)), RawValue(value));
}

}  // namespace scim::prop
