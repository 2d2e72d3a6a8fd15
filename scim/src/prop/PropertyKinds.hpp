// Rules that several kinds of property share.

#ifndef SCIM_PROP_PROPERTY_KINDS_HPP
#define SCIM_PROP_PROPERTY_KINDS_HPP

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <scim/prop/Property.hpp>

#include "DateTimeText.hpp"

namespace scim::prop {

// Whether `other` is built for the same attribute object or one with the same id, and holds
// the same value as far as the hash tells (an unassigned property matches only an unassigned
// one).
bool matchesByHash(const Property& self, const Property& other);

// The text as a non-case-exact attribute compares it (Unicode lower-case mapping), or
// unchanged for a case-exact one.
std::string formatCase(const spec::Attribute& attribute, std::string_view text);

// The results of a modifying operation that changed something, and that changed nothing.
Modification reported(Event event);
Modification nothingChanged();

// FindChild and ForEachChild over a list of children.
PropertyPtr findChildIn(const std::vector<PropertyPtr>& children,
                        const std::function<bool(const Property&)>& criteria);
core::Error forEachChildIn(
    const std::vector<PropertyPtr>& children,
    const std::function<core::Error(std::size_t, const PropertyPtr&)>& callback);

// The property after its Replace with `value`: the ...Of constructors' callers vouch for the
// value, so a refusal is a fault of theirs and stops the process.
PropertyPtr filled(PropertyPtr property, const RawValue& value);

// Independent copies of the children, in order.
std::vector<PropertyPtr> clonesOf(const std::vector<PropertyPtr>& children);

// The instant a dateTime property holds, fraction included; nothing for an unassigned one or
// another kind.
std::optional<Instant> heldInstant(const Property& property);

// Hands the event of an accepted change to every property of the path, from the last (the
// changed one) up to the first; the refusal, or the first error of a subscriber. The path is
// a copy: a subscriber may change the navigator that holds the original.
core::Error deliverUp(std::vector<PropertyPtr> path, const Modification& result);

// Whether the type is one a property can be built for.
bool isKnownType(spec::Type type);

}  // namespace scim::prop

#endif  // SCIM_PROP_PROPERTY_KINDS_HPP
