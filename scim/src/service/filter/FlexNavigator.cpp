/*
 * Moves a stack of properties through a resource tree and changes the one on top. Dot, At and
 * Where each hand a lookup to move, which pushes the result or a shared placeholder, so one
 * Retract undoes one such push. Add, Replace and Delete go through deliver, which records a
 * failure in err_; later changes then do nothing until ClearError.
 */
#include "FlexNavigator.hpp"

#include <scim/service/filter/Filter.hpp>

#include "prop/PropertyKinds.hpp"

namespace scim::service::filter {
namespace {

using prop::Modification;
using prop::PropertyPtr;
using prop::RawValue;

class OutOfSyncProperty final : public prop::Property {
 public:
  // There is no attribute behind the placeholder, so code must test IsOutOfSync before it goes
  // through Attribute().
  OutOfSyncProperty() : Property(nullptr) {}

  Modification Add(const RawValue&) override { return std::optional<prop::Event>(); }
  core::Result<PropertyPtr> ChildAtIndex(const RawValue&) const override { return PropertyPtr(); }
  PropertyPtr Clone() const override { return nullptr; }
  Modification Delete() override { return std::optional<prop::Event>(); }
  bool Dirty() const override { return false; }
  std::uint64_t Hash() const override { return 0; }
  // Answers false although nothing is held, so this test alone cannot tell the placeholder from a
  // property with a value.
  bool IsUnassigned() const override { return false; }
  bool Matches(const Property&) const override { return false; }
  RawValue Raw() const override { return RawValue(); }
  Modification Replace(const RawValue&) override { return std::optional<prop::Event>(); }
};

}  // namespace

const PropertyPtr& outOfSyncProperty() {
  // Shared by all walks: it holds nothing and no operation changes it.
  static const PropertyPtr placeholder = std::make_shared<OutOfSyncProperty>();
  return placeholder;
}

bool IsOutOfSync(const prop::Property& property) {
  return dynamic_cast<const OutOfSyncProperty*>(&property) != nullptr;
}

FlexNavigator& FlexNavigator::move(const std::function<PropertyPtr(const prop::Property&)>& find) {
  const PropertyPtr current = Current();
  // Tested before the error and before find runs, because the lookups in Dot and At dereference
  // the attribute. Below a missing property each further move pushes the placeholder again.
  if (IsOutOfSync(*current)) {
    stack_.push_back(outOfSyncProperty());
    return *this;
  }
  if (HasError())
    return *this;
  PropertyPtr child = find(*current);
  // A miss still adds an entry: from depth 2, Dot on a list gives depth 3, and one Retract returns
  // to 2.
  stack_.push_back(child ? std::move(child) : outOfSyncProperty());
  return *this;
}

FlexNavigator& FlexNavigator::Dot(std::string_view name) {
  return move([name](const prop::Property& current) -> PropertyPtr {
    // Only a single-valued complex property has named children; asking a list for a name
    // would be a fault of the caller.
    const spec::Attribute& attribute = *current.Attribute();
    if (attribute.MultiValued() || attribute.Type() != spec::TypeComplex)
      return nullptr;
    core::Result<PropertyPtr> child = current.ChildAtIndex(RawValue(name));
    // A failed lookup is treated like a missing child, and its error is not kept in err_.
    return child ? *child : nullptr;
  });
}

FlexNavigator& FlexNavigator::At(std::int64_t index) {
  return move([index](const prop::Property& current) -> PropertyPtr {
    if (!current.Attribute()->MultiValued())
      return nullptr;
    core::Result<PropertyPtr> element = current.ChildAtIndex(RawValue(index));
    return element ? *element : nullptr;
  });
}

FlexNavigator& FlexNavigator::Where(const std::function<bool(const prop::Property&)>& criteria) {
  return move([&criteria](const prop::Property& current) { return current.FindChild(criteria); });
}

FlexNavigator& FlexNavigator::Retract() {
  if (!stack_.empty())
    stack_.pop_back();
  return *this;
}

core::Error FlexNavigator::ForEachChild(
    const std::function<core::Error(std::size_t, const PropertyPtr&)>& callback) {
  if (HasError())
    return err_;
  const PropertyPtr current = Current();
  // An error from the callback goes back to the caller and is not recorded in the navigator.
  return current->ForEachChild(callback);
}

FlexNavigator& FlexNavigator::Add(const RawValue& value) {
  if (HasError())
    return *this;
  const PropertyPtr current = Current();
  return deliver(current->Add(value));
}

FlexNavigator& FlexNavigator::Replace(const RawValue& value) {
  if (HasError())
    return *this;
  const PropertyPtr current = Current();
  return deliver(current->Replace(value));
}

FlexNavigator& FlexNavigator::Delete() {
  if (HasError())
    return *this;
  const PropertyPtr current = Current();
  return deliver(current->Delete());
}

// As the default navigator: to the changed property, then up the stack, so the subscribers
// of its ancestors react (a list compacts, a primary flag stays exclusive).
FlexNavigator& FlexNavigator::deliver(const Modification& result) {
  // The whole stack is passed, so the entries below the top must be the real ancestors of the
  // changed property.
  if (core::Error error = prop::deliverUp(stack_, result))
    err_ = error;
  return *this;
}

}  // namespace scim::service::filter
