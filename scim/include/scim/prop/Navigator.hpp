// A cursor over a property tree: it keeps the path from the property it started on (the
// source) down to the one it stands on (current). Every change made through it is delivered
// as an event to the changed property and to every property above it on that path, so their
// subscribers react; the same change made on the property directly notifies nobody.
//
// Once an error is recorded, moves and changes do nothing until ClearError; Retract still
// works, and the source is never removed. A navigator belongs to one task on one thread.

#ifndef SCIM_PROP_NAVIGATOR_HPP
#define SCIM_PROP_NAVIGATOR_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>

#include <scim/prop/Property.hpp>

namespace scim::prop {

class Navigator {
 public:
  virtual ~Navigator() = default;

  // Changes the current property and delivers its event, if any. A refusal, or the first
  // error of a subscriber, is recorded; events delivered before it are not undone.
  virtual Navigator& Add(const RawValue& value) = 0;
  // To the current multi-valued property's element at that position; otherwise records
  // "noTarget: no target at index '<index>' from '<path>'".
  virtual Navigator& At(std::int64_t index) = 0;
  virtual void ClearError() = 0;
  virtual const PropertyPtr& Current() const = 0;
  virtual Navigator& Delete() = 0;
  virtual std::size_t Depth() const = 0;
  // To the current complex property's child of that name (letter case ignored; an extension
  // by its schema id); otherwise records "invalidPath: no attribute named '<name>' from
  // '<path>'".
  virtual Navigator& Dot(std::string_view name) = 0;
  // The recorded error; success when there is none.
  virtual const core::Error& Error() const = 0;
  // The recorded error without walking, or ForEachChild of the current property.
  virtual core::Error ForEachChild(
      const std::function<core::Error(std::size_t, const PropertyPtr&)>& callback) = 0;
  virtual bool HasError() const = 0;
  virtual Navigator& Replace(const RawValue& value) = 0;
  // One step back up; the source stays. Works whether or not an error is recorded.
  virtual Navigator& Retract() = 0;
  virtual const PropertyPtr& Source() const = 0;
  // To the current property's first child meeting the criteria; otherwise records
  // "noTarget: no target meeting criteria from '<path>'".
  virtual Navigator& Where(const std::function<bool(const Property&)>& criteria) = 0;
};

class DefaultNavigator final : public Navigator {
 public:
  explicit DefaultNavigator(PropertyPtr source);

  DefaultNavigator& Add(const RawValue& value) override;
  DefaultNavigator& At(std::int64_t index) override;
  void ClearError() override { err_ = core::Success(); }
  const PropertyPtr& Current() const override { return stack_.back(); }
  DefaultNavigator& Delete() override;
  std::size_t Depth() const override { return stack_.size(); }
  DefaultNavigator& Dot(std::string_view name) override;
  const core::Error& Error() const override { return err_; }
  core::Error ForEachChild(
      const std::function<core::Error(std::size_t, const PropertyPtr&)>& callback) override;
  bool HasError() const override { return err_.isError(); }
  DefaultNavigator& Replace(const RawValue& value) override;
  DefaultNavigator& Retract() override;
  const PropertyPtr& Source() const override { return stack_.front(); }
  DefaultNavigator& Where(const std::function<bool(const Property&)>& criteria) override;

 private:
  DefaultNavigator& deliver(const Modification& result);

  // Entry 0 is the source, the last entry the current property; never empty. The entries
  // are held, so a property that a change removed from the tree stays valid to step back
  // from.
  std::vector<PropertyPtr> stack_;
  core::Error err_;
};

// A navigator standing on `property`, with no error.
DefaultNavigator Navigate(PropertyPtr property);

}  // namespace scim::prop

#endif  // SCIM_PROP_NAVIGATOR_HPP
