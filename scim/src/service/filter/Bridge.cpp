#include <optional>
#include <unordered_map>
#include <utility>

#include <scim/service/filter/Filter.hpp>

#include "FlexNavigator.hpp"

namespace scim::service::filter {
namespace {

using prop::PropertyPtr;

using VisitFunction = std::function<core::Error(FlexNavigator&, FlexNavigator*)>;

// Keeps a navigator over the resource and one over the reference in step: each property
// visited is pushed on the first, its counterpart (or the placeholder) on the second.
class SyncVisitor final : public prop::Visitor {
 public:
  SyncVisitor(FlexNavigator& resourceNav, FlexNavigator* referenceNav, VisitFunction visitFunc)
      : resourceNav_(resourceNav), referenceNav_(referenceNav), visitFunc_(std::move(visitFunc)) {}

  bool ShouldVisit(const prop::Property&) override { return true; }

  core::Error Visit(const prop::Property& property) override {
    // The walk hands out the tree's own properties; filters change them through the
    // navigator.
    resourceNav_.Push(std::const_pointer_cast<prop::Property>(property.shared_from_this()));
    if (referenceNav_ != nullptr) {
      const PropertyPtr container = resourceNav_.Last();
      if (container && container->Attribute()->MultiValued()) {
        const PropertyPtr& current = resourceNav_.Current();
        referenceNav_->Find(
            [this, &current](const prop::Property& list) { return counterpartIn(list, *current); });
      } else {
        referenceNav_->Dot(property.Attribute()->Name());
      }
    }
    core::Error result = visitFunc_(resourceNav_, referenceNav_);
    const spec::Attribute& attribute = *property.Attribute();
    if (!attribute.MultiValued() && attribute.Type() != spec::TypeComplex)
      popBoth();
    return result;
  }

  void BeginChildren(const prop::Property&) override {}
  void EndChildren(const prop::Property&) override { popBoth(); }

 private:
  void popBoth() {
    resourceNav_.Retract();
    if (referenceNav_ != nullptr)
      referenceNav_->Retract();
  }

  // The stored list's elements by what decides whether one matches an element of the
  // resource (Matches: the hash, and for a simple element that holds nothing, whether the
  // other holds nothing too), each kind's first in the list's order.
  struct Counterparts {
    std::unordered_map<std::uint64_t, std::size_t> byHash;
    std::optional<std::size_t> firstEmpty;
  };

  // The first element of the stored list that `element` of the resource matches, as
  // FindChild with Matches would find it; the index of a list is made once per walk, so that
  // lists of thousands of elements cost time linear in them.
  PropertyPtr counterpartIn(const prop::Property& list, const prop::Property& element) {
    auto [entry, made] = counterparts_.try_emplace(&list);
    Counterparts& index = entry->second;
    if (made) {
      core::ignore(list.ForEachChild([&index](std::size_t position, const PropertyPtr& child) {
        const bool simple = child->Attribute()->Type() != spec::TypeComplex;
        if (simple && child->IsUnassigned()) {
          if (!index.firstEmpty)
            index.firstEmpty = position;
        } else {
          index.byHash.try_emplace(child->Hash(), position);
        }
        return core::Success();
      }),
                   "the walk's callback refuses nothing");
    }
    std::optional<std::size_t> found;
    if (auto hashed = index.byHash.find(element.Hash()); hashed != index.byHash.end())
      found = hashed->second;
    if (index.firstEmpty && element.IsUnassigned() && (!found || *index.firstEmpty < *found))
      found = index.firstEmpty;
    if (!found)
      return nullptr;
    core::Result<PropertyPtr> child =
        list.ChildAtIndex(prop::RawValue(static_cast<std::int64_t>(*found)));
    return child ? *child : nullptr;
  }

  FlexNavigator& resourceNav_;
  FlexNavigator* referenceNav_;
  VisitFunction visitFunc_;
  std::unordered_map<const prop::Property*, Counterparts> counterparts_;
};

core::Error walk(prop::Resource& resource, const prop::Resource* reference,
                 const VisitFunction& visitFunc) {
  FlexNavigator resourceNav(resource.RootProperty());
  std::optional<FlexNavigator> referenceNav;
  if (reference != nullptr)
    referenceNav.emplace(reference->RootProperty());
  SyncVisitor visitor(resourceNav, referenceNav ? &*referenceNav : nullptr, visitFunc);
  return resource.Visit(visitor);
}

class BridgeResourceFilter final : public ByResource {
 public:
  explicit BridgeResourceFilter(std::vector<ByPropertyPtr> filters)
      : filters_(std::move(filters)) {}

  core::Error Filter(const Context& context, prop::Resource& resource) const override {
    return filter::Visit(context, resource, filters_);
  }
  core::Error FilterRef(const Context& context, prop::Resource& resource,
                        const prop::Resource& reference) const override {
    return VisitWithRef(context, resource, reference, filters_);
  }

 private:
  std::vector<ByPropertyPtr> filters_;
};

}  // namespace

core::Error Visit(const Context& context, prop::Resource& resource,
                  const std::vector<ByPropertyPtr>& filters) {
  const spec::ResourceType& type = *resource.ResourceType();
  return walk(resource, nullptr, [&](FlexNavigator& navigator, FlexNavigator*) -> core::Error {
    for (const ByPropertyPtr& filter : filters) {
      if (!filter->Supports(*navigator.Current()->Attribute()))
        continue;
      if (core::Error error = filter->Filter(context, type, navigator))
        return error;
    }
    return core::Success();
  });
}

core::Error VisitWithRef(const Context& context, prop::Resource& resource,
                         const prop::Resource& reference,
                         const std::vector<ByPropertyPtr>& filters) {
  const spec::ResourceType& type = *resource.ResourceType();
  return walk(
      resource, &reference,
      [&](FlexNavigator& navigator, FlexNavigator* referenceNav) -> core::Error {
        for (const ByPropertyPtr& filter : filters) {
          if (!filter->Supports(*navigator.Current()->Attribute()))
            continue;
          if (core::Error error = filter->FilterRef(context, type, navigator, *referenceNav))
            return error;
        }
        return core::Success();
      });
}

ByResourcePtr ByPropertyToByResource(std::vector<ByPropertyPtr> filters) {
  return std::make_shared<BridgeResourceFilter>(std::move(filters));
}

}  // namespace scim::service::filter
