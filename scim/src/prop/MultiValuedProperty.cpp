// A multi-valued property: an ordered list of elements, each a single-valued property built
// for the element attribute (the definition made single-valued, id suffixed "$elem", with
// the annotations of "@ElementAnnotations"). Adding drops what an element already Matches.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>

#include <scim/prop/Property.hpp>
#include <scim/schema/Errors.hpp>

#include "Fnv.hpp"
#include "PropertyKinds.hpp"

namespace scim::prop {
namespace {

class MultiValuedProperty final : public Property,
                                  public EqCapable,
                                  public PrCapable,
                                  public ElementListCapable {
 public:
  explicit MultiValuedProperty(spec::AttributePtr attribute) : Property(std::move(attribute)) {}

  static PropertyPtr make(spec::AttributePtr attribute) {
    auto property = std::make_shared<MultiValuedProperty>(std::move(attribute));
    property->attachSubscribers();
    return property;
  }

  // Every non-null item of a list (or the one value) becomes a candidate element; all are
  // built before any is appended, so a refused one leaves the list as it was.
  Modification Add(const RawValue& value) override {
    if (value.isNull())
      return nothingChanged();
    core::Result<std::vector<PropertyPtr>> candidates = buildCandidates(value);
    if (!candidates)
      return core::unexpected(candidates.error());
    appendDistinct(std::move(*candidates));
    return nothingChanged();
  }

  // Clears the list and adds the value, without an event. The candidates are built first, so
  // a refused value leaves the list as it was.
  Modification Replace(const RawValue& value) override {
    core::Result<std::vector<PropertyPtr>> candidates =
        value.isNull() ? std::vector<PropertyPtr>() : buildCandidates(value);
    if (!candidates)
      return core::unexpected(candidates.error());
    core::ignore(Delete(), "emptying a list refuses nothing, and its event is not sent here");
    appendDistinct(std::move(*candidates));
    return nothingChanged();
  }

  Modification Delete() override {
    if (elements_.empty())
      return nothingChanged();
    Event event(EventUnassigned, shared_from_this(), Raw());
    dirty_ = true;
    elements_.clear();
    return reported(std::move(event));
  }

  core::Result<PropertyPtr> ChildAtIndex(const RawValue& index) const override {
    const std::int64_t* position = index.asInt64();
    if (position == nullptr)
      tools::fatal("invalid index type");
    if (*position >= 0 && static_cast<std::uint64_t>(*position) < elements_.size())
      return elements_[static_cast<std::size_t>(*position)];
    return core::unexpected(tools::wrap(
        spec::ErrNoTarget,
        "no element at index '" + std::to_string(*position) + "' of '" + Attribute()->Path() + "'",
        ERROR_LOCATION));
  }

  PropertyPtr Clone() const override {
    auto copy = std::make_shared<MultiValuedProperty>(Attribute());
    copy->elementAttribute_ = elementAttribute_;
    copy->dirty_ = dirty_;
    copy->elements_ = clonesOf(elements_);
    copy->shareSubscribersOf(*this);
    return copy;
  }

  std::size_t CountChildren() const override { return elements_.size(); }
  bool Dirty() const override { return dirty_; }

  PropertyPtr FindChild(const std::function<bool(const Property&)>& criteria) const override {
    return findChildIn(elements_, criteria);
  }

  // Over a copy of the list: subscribers remove elements while a walk over it runs.
  core::Error ForEachChild(
      const std::function<core::Error(std::size_t, const PropertyPtr&)>& callback) const override {
    const std::vector<PropertyPtr> snapshot = elements_;
    return forEachChildIn(snapshot, callback);
  }

  // Independent of the order: the assigned elements' hashes, sorted, as eight bytes each.
  std::uint64_t Hash() const override {
    if (elements_.empty())
      return 0;
    std::vector<std::uint64_t> hashes;
    hashes.reserve(elements_.size());
    for (const PropertyPtr& element : elements_) {
      if (!element->IsUnassigned())
        hashes.push_back(element->Hash());
    }
    std::sort(hashes.begin(), hashes.end());
    std::uint64_t state = fnv::kOffsetBasis;
    for (std::uint64_t hash : hashes)
      state = fnv::addUint64(state, hash);
    return state;
  }

  bool IsUnassigned() const override { return elements_.empty(); }
  bool Matches(const Property& other) const override { return matchesByHash(*this, other); }

  RawValue Raw() const override {
    if (elements_.empty())
      return RawValue();
    RawValue::List list;
    list.reserve(elements_.size());
    for (const PropertyPtr& element : elements_)
      list.push_back(element->Raw());
    return RawValue(std::move(list));
  }

  // Some element equals the value; never for elements without equality (complex ones).
  bool EqualsTo(const RawValue& value) const override {
    if (elements_.empty() || dynamic_cast<const EqCapable*>(elements_.front().get()) == nullptr)
      return false;
    return std::any_of(elements_.begin(), elements_.end(), [&value](const PropertyPtr& element) {
      const auto* equality = dynamic_cast<const EqCapable*>(element.get());
      return equality != nullptr && equality->EqualsTo(value);
    });
  }

  bool Present() const override { return !elements_.empty(); }

  std::int64_t AppendElement() override {
    core::Result<PropertyPtr> element = newElement(nullptr);
    if (!element)
      return -1;
    elements_.push_back(std::move(*element));
    return static_cast<std::int64_t>(elements_.size()) - 1;
  }

  void Compact() override {
    std::erase_if(elements_, [](const PropertyPtr& element) { return element->IsUnassigned(); });
  }

 private:
  // One element attribute serves every element: elements compare by its id either way. It
  // is derived once per thread for each attribute (while the attribute lives), not once per
  // property: every resource has its own multi-valued properties.
  const spec::AttributePtr& elementAttribute() {
    if (!elementAttribute_) {
      struct Entry {
        std::weak_ptr<const spec::Attribute> of;
        spec::AttributePtr element;
      };
      thread_local std::unordered_map<const spec::Attribute*, Entry> derived;
      const spec::AttributePtr& attribute = Attribute();
      auto found = derived.find(attribute.get());
      if (found != derived.end() && found->second.of.lock() == attribute) {
        elementAttribute_ = found->second.element;
      } else {
        if (derived.size() >= 1024)
          derived.clear();
        elementAttribute_ = attribute->DeriveElementAttribute();
        derived[attribute.get()] = Entry{attribute, elementAttribute_};
      }
    }
    return elementAttribute_;
  }

  // An element, filled with the value unless it is null.
  core::Result<PropertyPtr> newElement(const RawValue& value) {
    const spec::AttributePtr& attribute = elementAttribute();
    if (!isKnownType(attribute->Type()))
      return core::unexpected(tools::wrap(
          spec::ErrInvalidValue, "value incompatible with '" + Attribute()->Path() + "' element",
          ERROR_LOCATION));
    PropertyPtr element = NewProperty(attribute);
    if (!value.isNull()) {
      Modification result = element->Replace(value);
      if (!result)
        return core::unexpected(result.error());
    }
    return element;
  }

  core::Result<std::vector<PropertyPtr>> buildCandidates(const RawValue& value) {
    std::vector<PropertyPtr> candidates;
    auto add = [&](const RawValue& item) -> core::Error {
      core::Result<PropertyPtr> element = newElement(item);
      if (!element)
        return element.error();
      candidates.push_back(std::move(*element));
      return core::Success();
    };
    if (const RawValue::List* list = value.asList()) {
      for (const RawValue& item : *list) {
        if (item.isNull())
          continue;
        if (core::Error error = add(item))
          return core::unexpected(error);
      }
    } else if (core::Error error = add(value)) {
      return core::unexpected(error);
    }
    return candidates;
  }

  // Appends each candidate that no element (one appended just before included) Matches. The
  // elements share one attribute, so an element matches a candidate exactly when their hashes
  // agree, but that an unassigned simple element matches only an unassigned candidate (and a
  // complex one, whose hash is then 0, whatever hashes 0): each element's hash is computed once
  // here, and each candidate is looked up among them, rather than compared with every element
  // (a complex element's hash is made anew at each comparison).
  void appendDistinct(std::vector<PropertyPtr> candidates) {
    if (candidates.empty())
      return;
    std::unordered_set<std::uint64_t> hashes;
    bool unassignedSimple = false;
    hashes.reserve(elements_.size() + candidates.size());
    auto note = [&](const Property& element) {
      if (element.IsUnassigned() && !isComplex(element))
        unassignedSimple = true;
      else
        hashes.insert(element.Hash());
    };
    for (const PropertyPtr& element : elements_)
      note(*element);
    for (PropertyPtr& candidate : candidates) {
      const bool duplicate =
          hashes.count(candidate->Hash()) != 0 || (unassignedSimple && candidate->IsUnassigned());
      if (duplicate)
        continue;
      note(*candidate);
      elements_.push_back(std::move(candidate));
      dirty_ = true;
    }
  }

  static bool isComplex(const Property& property) {
    return property.Attribute()->Type() == spec::TypeComplex;
  }

  spec::AttributePtr elementAttribute_;
  bool dirty_ = false;
  std::vector<PropertyPtr> elements_;
};

}  // namespace

PropertyPtr NewMulti(spec::AttributePtr attribute) {
  if (!attribute || !attribute->MultiValued())
    tools::fatal("invalid attribute for multi property");
  return MultiValuedProperty::make(std::move(attribute));
}

PropertyPtr NewMultiOf(spec::AttributePtr attribute, const RawValue::List& value) {
  return filled(NewMulti(std::move(attribute)), RawValue(value));
}

}  // namespace scim::prop
