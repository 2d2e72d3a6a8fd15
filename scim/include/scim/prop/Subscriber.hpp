// Subscribers: the hook through which properties react to changes delivered by a navigator.
//
// A property gets one subscriber for each annotation of its attribute that has a constructor
// in the process-wide registry. The registry holds the four built-in constructors from its
// creation on: "@AutoCompact" (a list drops an element that lost its value), "@ExclusivePrimary"
// (one primary element), "@SyncSchema" ("schemas" follows the extensions in use) and
// "@StateSummary" (a complex property reports its own assignment when a child changes).
// Further registrations happen at start-up, before properties are built; later reads need no
// lock.

#ifndef SCIM_PROP_SUBSCRIBER_HPP
#define SCIM_PROP_SUBSCRIBER_HPP

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <scim/prop/Event.hpp>

namespace scim::prop {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Reacts to the events delivered to `publisher`; may append further events to the list.
  virtual core::Error Notify(Property& publisher, Events& events) = 0;
};

using SubscriberPtr = std::shared_ptr<Subscriber>;
// Builds the subscriber of a new property from the annotation's parameter table.
using SubscriberFactoryFunc =
    std::function<SubscriberPtr(Property& property, const core::json::Object& parameters)>;

class SubscriberRegistry {
 public:
  // Stores or replaces the constructor for the annotation.
  void Register(const std::string& annotation, SubscriberFactoryFunc constructor);
  // The constructed subscriber; null when no constructor is registered for the annotation.
  SubscriberPtr Create(const std::string& annotation, Property& publisher,
                       const core::json::Object& parameters) const;

 private:
  std::unordered_map<std::string, SubscriberFactoryFunc> constructors_;
};

// The process-wide registry, created with the built-in constructors on the first call (once,
// even when the first calls are concurrent).
SubscriberRegistry& SubscriberFactory();

}  // namespace scim::prop

#endif  // SCIM_PROP_SUBSCRIBER_HPP
