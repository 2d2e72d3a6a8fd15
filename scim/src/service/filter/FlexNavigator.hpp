// The tolerant navigator with which the property filters walk a resource and, in step with
// it, the stored version of the same resource. Unlike the default navigator, a move that
// finds nothing pushes a placeholder instead of recording an error, so both walks keep the
// same depth whatever the two resources hold.

#ifndef SCIM_SERVICE_FILTER_FLEX_NAVIGATOR_HPP
#define SCIM_SERVICE_FILTER_FLEX_NAVIGATOR_HPP

#include <vector>

#include <scim/prop/Navigator.hpp>

namespace scim::service::filter {

class FlexNavigator final : public prop::Navigator {
 public:
  explicit FlexNavigator(prop::PropertyPtr source) { stack_.push_back(std::move(source)); }

  FlexNavigator& Add(const prop::RawValue& value) override;
  FlexNavigator& At(std::int64_t index) override;
  void ClearError() override { err_ = core::Success(); }
  const prop::PropertyPtr& Current() const override { return stack_.back(); }
  FlexNavigator& Delete() override;
  std::size_t Depth() const override { return stack_.size(); }
  FlexNavigator& Dot(std::string_view name) override;
  const core::Error& Error() const override { return err_; }
  core::Error ForEachChild(
      const std::function<core::Error(std::size_t, const prop::PropertyPtr&)>& callback) override;
  bool HasError() const override { return err_.isError(); }
  FlexNavigator& Replace(const prop::RawValue& value) override;
  // Pops whenever the stack is not empty, the bottom entry included.
  FlexNavigator& Retract() override;
  const prop::PropertyPtr& Source() const override { return stack_.front(); }
  FlexNavigator& Where(const std::function<bool(const prop::Property&)>& criteria) override;

  void Push(prop::PropertyPtr property) { stack_.push_back(std::move(property)); }
  // Moves as Where does, to what `find` gives for the current property (the placeholder for
  // null).
  FlexNavigator& Find(const std::function<prop::PropertyPtr(const prop::Property&)>& find) {
    return move(find);
  }
  // The property just below the top; null with fewer than two entries.
  prop::PropertyPtr Last() const { return stack_.size() < 2 ? nullptr : stack_[stack_.size() - 2]; }

 private:
  // Pushes `child`, or the placeholder when it is null. Nothing moves while an error is
  // recorded, unless the current property is the placeholder.
  FlexNavigator& move(const std::function<prop::PropertyPtr(const prop::Property&)>& find);
  FlexNavigator& deliver(const prop::Modification& result);

  // Never empty while the walk uses it: the filters pop only what they pushed.
  std::vector<prop::PropertyPtr> stack_;
  core::Error err_;
};

// The placeholder property: neutral answers to everything. One object serves every walk.
const prop::PropertyPtr& outOfSyncProperty();

}  // namespace scim::service::filter

#endif  // SCIM_SERVICE_FILTER_FLEX_NAVIGATOR_HPP
