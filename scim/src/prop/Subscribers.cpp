// The registry of subscriber constructors and the four built-in subscribers.

#include <scim/prop/Subscriber.hpp>

#include <string>
#include <utility>

#include <scim/prop/Navigator.hpp>
#include <scim/prop/Property.hpp>

namespace scim::prop {
namespace {

bool hasAnnotation(const Property& property, const char* annotation) {
  return property.Attribute()->Annotation(annotation) != nullptr;
}

// "@AutoCompact": when an element of this list lost its value, the list drops its
// unassigned elements.
class AutoCompactSubscriber final : public Subscriber {
 public:
  core::Error Notify(Property& publisher, Events& events) override {
    const spec::Attribute& list = *publisher.Attribute();
    if (!list.MultiValued())
      return core::Success();
    const Event* lost = events.FindEvent([&list](const Event& event) {
      return event.Type() == EventUnassigned &&
             event.Source()->Attribute()->IsElementAttributeOf(list);
    });
    if (lost != nullptr) {
      if (auto* elements = dynamic_cast<ElementListCapable*>(&publisher))
        elements->Compact();
    }
    return core::Success();
  }
};

// "@ExclusivePrimary": when an element's "@Primary" child became true, the same child of
// every other element is cleared (left unassigned, not set false), each clearing reported as
// a further event.
class ExclusivePrimarySubscriber final : public Subscriber {
 public:
  core::Error Notify(Property& publisher, Events& events) override {
    const spec::Attribute& list = *publisher.Attribute();
    if (!list.MultiValued() || list.Type() != spec::TypeComplex)
      return core::Success();
    const Event* chosen = events.FindEvent([](const Event& event) {
      if (event.Type() != EventAssigned || !hasAnnotation(*event.Source(), "@Primary"))
        return false;
      const RawValue raw = event.Source()->Raw();
      return raw.asBool() != nullptr && *raw.asBool();
    });
    if (chosen == nullptr)
      return core::Success();
    // Copies: appending to the list below moves its events.
    const PropertyPtr source = chosen->Source();
    const std::string name = source->Attribute()->Name();

    DefaultNavigator navigator = Navigate(publisher.shared_from_this());
    return navigator.ForEachChild([&](std::size_t index, const PropertyPtr&) -> core::Error {
      core::Error result;
      navigator.At(static_cast<std::int64_t>(index)).Dot(name);
      if (navigator.HasError()) {
        // An element without such a child is left alone; the next one is looked at afresh.
        navigator.ClearError();
      } else if (navigator.Current() != source) {
        Modification cleared = navigator.Current()->Delete();
        if (!cleared)
          result = cleared.error();
        else if (*cleared)
          events.Append(std::move(**cleared));
      }
      while (navigator.Depth() > 1)
        navigator.Retract();
      return result;
    });
  }
};

// "@SyncSchema" on a resource's root: "schemas" lists an extension's id while the extension
// holds a value.
class SchemaSyncSubscriber final : public Subscriber {
 public:
  core::Error Notify(Property& publisher, Events& events) override {
    if (!hasAnnotation(publisher, "@Root"))
      return core::Success();
    return events.ForEachEvent([&publisher](const Event& event) -> core::Error {
      const Property& source = *event.Source();
      if (!hasAnnotation(source, "@SchemaExtensionRoot") || !hasAnnotation(source, "@StateSummary"))
        return core::Success();
      const std::string& extension = source.Attribute()->Name();
      DefaultNavigator navigator = Navigate(publisher.shared_from_this());
      navigator.Dot("schemas");
      if (navigator.HasError())
        return navigator.Error();
      if (event.Type() == EventAssigned) {
        // The list drops a duplicate.
        return navigator.Add(RawValue(extension)).Error();
      }
      // Through the navigator, so that the element's own event reaches the element, the
      // list (which may compact itself) and the root.
      const std::size_t mark = navigator.Depth();
      return navigator.ForEachChild(
          [&](std::size_t index, const PropertyPtr& element) -> core::Error {
            const RawValue raw = element->Raw();
            if (raw.asText() == nullptr || *raw.asText() != extension)
              return core::Success();
            navigator.At(static_cast<std::int64_t>(index)).Delete();
            if (navigator.HasError())
              return navigator.Error();
            while (navigator.Depth() > mark)
              navigator.Retract();
            return core::Success();
          });
    });
  }
};

// "@StateSummary" on a single-valued complex property: turns a change of a child into an
// event about the property itself when its assignment changed, for the subscribers further
// up. The remembered state changes only through notifications.
class ComplexStateSummarySubscriber final : public Subscriber {
 public:
  explicit ComplexStateSummarySubscriber(bool assigned) : assigned_(assigned) {}

  core::Error Notify(Property& publisher, Events& events) override {
    const spec::Attribute& attribute = *publisher.Attribute();
    if (attribute.MultiValued() || attribute.Type() != spec::TypeComplex)
      return core::Success();
    const bool was = assigned_;
    assigned_ = !publisher.IsUnassigned();
    const bool reported = events.FindEvent([&publisher](const Event& event) {
      return event.Source().get() == &publisher;
    }) != nullptr;
    if (reported || was == assigned_)
      return core::Success();
    events.Append(Event(assigned_ ? EventAssigned : EventUnassigned, publisher.shared_from_this(),
                        RawValue()));
    return core::Success();
  }

 private:
  bool assigned_;
};

// The stateless subscribers are one instance each, shared by every property.
template <typename Stateless>
SubscriberFactoryFunc sharedInstance() {
  auto instance = std::make_shared<Stateless>();
  return [instance](Property&, const core::json::Object&) { return instance; };
}

}  // namespace

void SubscriberRegistry::Register(const std::string& annotation,
                                  SubscriberFactoryFunc constructor) {
  constructors_[annotation] = std::move(constructor);
}

SubscriberPtr SubscriberRegistry::Create(const std::string& annotation, Property& publisher,
                                         const core::json::Object& parameters) const {
  auto found = constructors_.find(annotation);
  if (found == constructors_.end())
    return nullptr;
  return found->second(publisher, parameters);
}

SubscriberRegistry& SubscriberFactory() {
  static SubscriberRegistry registry = [] {
    SubscriberRegistry created;
    created.Register("@AutoCompact", sharedInstance<AutoCompactSubscriber>());
    created.Register("@ExclusivePrimary", sharedInstance<ExclusivePrimarySubscriber>());
    created.Register("@SyncSchema", sharedInstance<SchemaSyncSubscriber>());
    created.Register("@StateSummary", [](Property& property, const core::json::Object&) {
      return std::make_shared<ComplexStateSummarySubscriber>(!property.IsUnassigned());
    });
    return created;
  }();
  return registry;
}

}  // namespace scim::prop
