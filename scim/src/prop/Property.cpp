/*
 * Holds what the kinds of property have in common: the event lists that report a change, the
 * defaults for a property without children, the link to subscribers, and the factory that picks a
 * kind for an attribute. A modifying operation ends in reported or nothingChanged; an event from
 * it is turned into a list by ToEvents and given to Notify, which runs the subscribers made by
 * attachSubscribers.
 */
#include <scim/prop/Property.hpp>

#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>

#include <scim/prop/Subscriber.hpp>

#include <scim/LowerCase.hpp>
#include "PropertyKinds.hpp"

namespace scim::prop {

Events Event::ToEvents() const {
  Events events;
  events.Append(*this);
  return events;
}

Event NewFrom(EventType type, PropertyPtr source, const RawValue& pre) {
  Event event(type, std::move(source), pre);
  return event;
}

core::Error Events::ForEachEvent(const std::function<core::Error(const Event&)>& callback) const {
  // By position: a callback may append to this list, which moves its entries.
  const std::size_t count = events_.size();
  // The count is taken beforehand, so events appended during the pass are not visited by it. Each
  // event is copied, as a reference would dangle once an append reallocates the list.
  for (std::size_t i = 0; i < count; ++i) {
    const Event event = events_[i];
    if (core::Error error = callback(event))
      return error;
  }
  return core::Success();
}

// The pointer leads into the list itself and holds only until the list next changes; null means no
// match.
const Event* Events::FindEvent(const std::function<bool(const Event&)>& criteria) const {
  for (const Event& event : events_) {
    if (criteria(event))
      return &event;
  }
  return nullptr;
}

Property::Property(spec::AttributePtr attribute) : attribute_(std::move(attribute)) {}

Property::~Property() = default;

// A property without children answers with a null child, not with an error; callers must test
// both.
core::Result<PropertyPtr> Property::ChildAtIndex(const RawValue&) const {
  return PropertyPtr();
}

PropertyPtr Property::FindChild(const std::function<bool(const Property&)>&) const {
  return nullptr;
}

core::Error Property::ForEachChild(
    const std::function<core::Error(std::size_t, const PropertyPtr&)>&) const {
  return core::Success();
}

// Subscribers run in the order they were attached and share one list, so a later one sees what an
// earlier one appended. The first error keeps the rest from running.
core::Error Property::Notify(Events& events) {
  for (const SubscriberPtr& subscriber : subscribers_) {
    if (core::Error error = subscriber->Notify(*this, events))
      return error;
  }
  return core::Success();
}

void Property::attachSubscribers() {
  attribute_->ForEachAnnotation(
      [this](const std::string& annotation, const core::json::Object& parameters) {
        // An annotation for which the factory gives null simply adds no subscriber.
        if (SubscriberPtr subscriber = SubscriberFactory().Create(annotation, *this, parameters))
          subscribers_.push_back(std::move(subscriber));
      });
}

bool matchesByHash(const Property& self, const Property& other) {
  // Hashes mean something only within one attribute: integer 1 and boolean true both hash to 1.
  if (!self.Attribute()->Equals(*other.Attribute()))
    return false;
  if (self.IsUnassigned())
    return other.IsUnassigned();
  return self.Hash() == other.Hash();
}

std::string formatCase(const spec::Attribute& attribute, std::string_view text) {
  return attribute.CaseExact() ? std::string(text) : spec::lowerCase(text);
}

Modification reported(Event event) {
  // The outer layer tells success from refusal, the inner one whether there is an event.
  return Modification(tl::in_place, std::in_place, std::move(event));
}

Modification nothingChanged() {
  return Modification(tl::in_place, std::nullopt);
}

PropertyPtr findChildIn(const std::vector<PropertyPtr>& children,
                        const std::function<bool(const Property&)>& criteria) {
  for (const PropertyPtr& child : children) {
    if (criteria(*child))
      return child;
  }
  return nullptr;
}

core::Error forEachChildIn(
    const std::vector<PropertyPtr>& children,
    const std::function<core::Error(std::size_t, const PropertyPtr&)>& callback) {
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (core::Error error = callback(i, children[i]))
      return error;
  }
  return core::Success();
}

std::vector<PropertyPtr> clonesOf(const std::vector<PropertyPtr>& children) {
  std::vector<PropertyPtr> copies;
  copies.reserve(children.size());
  for (const PropertyPtr& child : children)
    copies.push_back(child->Clone());
  return copies;
}

PropertyPtr filled(PropertyPtr property, const RawValue& value) {
  // The event in the result is dropped, so subscribers do not hear of this first value.
  Modification result = property->Replace(value);
  if (!result)
    tools::fatal(tools::errorText(result.error()));
  return property;
}

bool isKnownType(spec::Type type) {
  return type >= spec::TypeString && type <= spec::TypeComplex;
}

PropertyPtr NewProperty(spec::AttributePtr attribute) {
  // This must come before the switch: a multi-valued attribute also has an element type, and the
  // single-valued constructors stop the process on it.
  if (attribute->MultiValued())
    return NewMulti(std::move(attribute));
  switch (attribute->Type()) {
    case spec::TypeString:
      return NewString(std::move(attribute));
    case spec::TypeInteger:
      return NewInteger(std::move(attribute));
    case spec::TypeDecimal:
      return NewDecimal(std::move(attribute));
    case spec::TypeBoolean:
      return NewBoolean(std::move(attribute));
    case spec::TypeDateTime:
      return NewDateTime(std::move(attribute));
    case spec::TypeReference:
      return NewReference(std::move(attribute));
    case spec::TypeBinary:
      return NewBinary(std::move(attribute));
    case spec::TypeComplex:
      return NewComplex(std::move(attribute));
  }
  tools::fatal("invalid type");
}

}  // namespace scim::prop
