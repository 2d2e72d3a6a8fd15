// Change events: what a modifying operation of a property reports, and the list in which a
// navigator hands them up the tree to the subscribers, who may append more.

#ifndef SCIM_PROP_EVENT_HPP
#define SCIM_PROP_EVENT_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <shared_core/Error.hpp>

#include <scim/prop/RawValue.hpp>

namespace scim::prop {

class Property;
// Properties are owned by their parent (a resource owns its root). Events and walks in
// progress hold them too, so a property that a subscriber removes from its list stays valid
// until they are done with it.
using PropertyPtr = std::shared_ptr<Property>;

enum EventType : int {
  // The property went from no value, or from one value, to another value.
  EventAssigned = 1,
  // The property lost its value.
  EventUnassigned = 2,
};

class Events;

class Event {
 public:
  Event(EventType type, PropertyPtr source, RawValue pre)
      : typ_(type), source_(std::move(source)), pre_(std::move(pre)) {}

  EventType Type() const { return typ_; }
  const PropertyPtr& Source() const { return source_; }
  // The raw value before the change; null when there was none.
  const RawValue& PreModData() const { return pre_; }

  // A new list holding this event.
  Events ToEvents() const;

 private:
  EventType typ_;
  PropertyPtr source_;
  RawValue pre_;
};

// An event of this type about `source`, which held `pre` before the change.
Event NewFrom(EventType type, PropertyPtr source, const RawValue& pre);

class Events {
 public:
  std::size_t Count() const { return events_.size(); }
  // The events that the list holds when the call begins, in order (events a callback appends
  // are not visited); stops at and returns the first error.
  core::Error ForEachEvent(const std::function<core::Error(const Event&)>& callback) const;
  // The first event meeting the criteria; null when none does. Valid until the next Append.
  const Event* FindEvent(const std::function<bool(const Event&)>& criteria) const;
  void Append(Event event) { events_.push_back(std::move(event)); }

 private:
  std::vector<Event> events_;
};

}  // namespace scim::prop

#endif  // SCIM_PROP_EVENT_HPP
