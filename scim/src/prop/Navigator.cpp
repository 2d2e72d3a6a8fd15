/*
 * Walks a tree of properties along a path kept in stack_, from the source down to the property in
 * hand, and changes that property. Dot, At and Where push a child and Retract pops one. A failed
 * step is kept in err_, and while it stands the descending steps and the changes do nothing, so a
 * chain of calls can be checked once at its end. Add, Replace and Delete hand their result to
 * deliver, which has deliverUp notify the path and records what went wrong.
 */
#include <scim/prop/Navigator.hpp>

#include <string>
#include <utility>

#include <tools_common/Errors.hpp>

#include <scim/schema/Errors.hpp>

#include "PropertyKinds.hpp"

namespace scim::prop {

DefaultNavigator::DefaultNavigator(PropertyPtr source) {
  stack_.push_back(std::move(source));
}

DefaultNavigator Navigate(PropertyPtr property) {
  return DefaultNavigator(std::move(property));
}

DefaultNavigator& DefaultNavigator::Dot(std::string_view name) {
  if (HasError())
    return *this;
  // The local pointer keeps the property, and so the attribute reference taken from it, alive for
  // the whole step.
  const PropertyPtr current = Current();
  const spec::Attribute& attribute = *current->Attribute();
  // Only a single-valued complex property has named children; asking another kind for one
  // is recorded like an unknown name.
  if (!attribute.MultiValued() && attribute.Type() == spec::TypeComplex) {
    core::Result<PropertyPtr> child = current->ChildAtIndex(RawValue(name));
    // A refusal and a null child end alike: the child's own error is dropped for ErrInvalidPath,
    // and the stack stays as it was.
    if (child && *child) {
      stack_.push_back(std::move(*child));
      return *this;
    }
  }
  err_ =
      tools::wrap(spec::ErrInvalidPath,
                  "no attribute named '" + std::string(name) + "' from '" + attribute.Path() + "'",
                  ERROR_LOCATION);
  return *this;
}

DefaultNavigator& DefaultNavigator::At(std::int64_t index) {
  if (HasError())
    return *this;
  const PropertyPtr current = Current();
  if (current->Attribute()->MultiValued()) {
    core::Result<PropertyPtr> element = current->ChildAtIndex(RawValue(index));
    if (element && *element) {
      stack_.push_back(std::move(*element));
      return *this;
    }
  }
  err_ = tools::wrap(spec::ErrNoTarget,
                     "no target at index '" + std::to_string(index) + "' from '" +
                         current->Attribute()->Path() + "'",
                     ERROR_LOCATION);
  return *this;
}

DefaultNavigator& DefaultNavigator::Where(const std::function<bool(const Property&)>& criteria) {
  if (HasError())
    return *this;
  const PropertyPtr current = Current();
  // No check of the kind is needed: a property without children finds none and ends as
  // ErrNoTarget.
  if (PropertyPtr child = current->FindChild(criteria)) {
    stack_.push_back(std::move(child));
    return *this;
  }
  err_ = tools::wrap(spec::ErrNoTarget,
                     "no target meeting criteria from '" + current->Attribute()->Path() + "'",
                     ERROR_LOCATION);
  return *this;
}

DefaultNavigator& DefaultNavigator::Retract() {
  // The source stays on the stack, so there is always a current property. An error recorded
  // earlier is neither checked nor cleared here.
  if (stack_.size() > 1)
    stack_.pop_back();
  return *this;
}

core::Error DefaultNavigator::ForEachChild(
    const std::function<core::Error(std::size_t, const PropertyPtr&)>& callback) {
  if (HasError())
    return err_;
  // The callback may move this navigator.
  const PropertyPtr current = Current();
  // An error from the callback is only returned; it is not kept in err_.
  return current->ForEachChild(callback);
}

DefaultNavigator& DefaultNavigator::Add(const RawValue& value) {
  if (HasError())
    return *this;
  const PropertyPtr current = Current();
  return deliver(current->Add(value));
}

DefaultNavigator& DefaultNavigator::Replace(const RawValue& value) {
  if (HasError())
    return *this;
  const PropertyPtr current = Current();
  return deliver(current->Replace(value));
}

DefaultNavigator& DefaultNavigator::Delete() {
  if (HasError())
    return *this;
  const PropertyPtr current = Current();
  return deliver(current->Delete());
}

// The event goes to the changed property first and then up to the source; subscribers on
// the way may append to the list, so the ones further up see those events too.
core::Error deliverUp(std::vector<PropertyPtr> path, const Modification& result) {
  if (!result)
    return result.error();
  if (!*result)
    return core::Success();
  // One list serves the whole path, which is how events appended lower down reach the properties
  // above.
  Events events = (*result)->ToEvents();
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (core::Error error = (*it)->Notify(events))
      return error;
  }
  return core::Success();
}

DefaultNavigator& DefaultNavigator::deliver(const Modification& result) {
  // The change is already made by now, so an error from a subscriber is recorded without undoing
  // it.
  if (core::Error error = deliverUp(stack_, result))
    err_ = error;
  return *this;
}

}  // namespace scim::prop
