#include <optional>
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
        referenceNav_->Where(
            [&current](const prop::Property& child) { return child.Matches(*current); });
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

  FlexNavigator& resourceNav_;
  FlexNavigator* referenceNav_;
  VisitFunction visitFunc_;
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
