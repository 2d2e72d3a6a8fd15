/*
 * Walks a compiled chain over a property tree with a single navigator, using recursion. Each call
 * of walk handles one expression, moves the navigator into a sub-property or a list element,
 * recurses and then retracts, so that the next sibling starts from the same place. The callback
 * runs where the chain ends. A strategy function chooses the elements a plain path step enters,
 * while a filter root asks evaluateFilter, whose comparisons walk from the element with a
 * navigator of their own.
 */
#include "Traverse.hpp"

#include <string>
#include <utility>

#include <tools_common/Errors.hpp>

#include <scim/schema/Errors.hpp>

namespace scim::crud {
namespace {

// Which elements of a multi-valued property a path step goes into (by position and element).
using Selector = std::function<bool(std::size_t, const prop::Property&)>;
using ElementStrategy = Selector (*)(const prop::Property& list);

Selector selectAll(const prop::Property&) {
  return [](std::size_t, const prop::Property&) { return true; };
}

// The element whose first boolean sub-attribute marked "@Primary" holds true; otherwise (no
// such sub-attribute, no element marked, simple elements) the first element.
Selector primaryOrFirst(const prop::Property& list) {
  const spec::AttributePtr primary =
      list.Attribute()->FindSubAttribute([](const spec::Attribute& sub) {
        return sub.Type() == spec::TypeBoolean && sub.Annotation("@Primary") != nullptr;
      });
  if (primary) {
    const prop::PropertyPtr chosen = list.FindChild([&primary](const prop::Property& element) {
      if (element.Attribute()->Type() != spec::TypeComplex)
        return false;
      core::Result<prop::PropertyPtr> flag = element.ChildAtIndex(prop::RawValue(primary->Name()));
      if (!flag || !*flag)
        return false;
      const prop::RawValue raw = (*flag)->Raw();
      // A flag that holds no boolean counts as not marked.
      return raw.asBool() != nullptr && *raw.asBool();
    });
    // Matched by address, so an equal element elsewhere in the list is not taken. The captured
    // pointer keeps the chosen element alive as long as the selector.
    if (chosen)
      return
          [chosen](std::size_t, const prop::Property& element) { return &element == chosen.get(); };
  }
  return [](std::size_t index, const prop::Property&) { return index == 0; };
}

class Walker {
 public:
  Walker(prop::DefaultNavigator& navigator, const TargetCallback& callback,
         ElementStrategy strategy)
      : nav_(navigator), callback_(callback), strategy_(strategy) {}

  core::Error walk(const expr::Expression* query) {
    // A list at the end of the path is itself the target: "emails" calls back once, on the list,
    // but "emails.value" once per selected element.
    if (query == nullptr)
      return callback_(nav_);
    const prop::PropertyPtr current = nav_.Current();
    const bool list = current->Attribute()->MultiValued();
    if (query->IsRootOfFilter()) {
      if (!list)
        return tools::wrap(spec::ErrInvalidFilter, "filter applied to singular attribute",
                           ERROR_LOCATION);
      return qualifiedElements(*current, *query);
    }
    if (list)
      return selectedElements(*current, *query);
    // A step below a simple property is recorded like an unknown name.
    nav_.Dot(query->Token());
    if (nav_.HasError())
      return nav_.Error();
    // The result is kept until the navigator has stepped back, because callers go on from the
    // position they had before the call.
    core::Error result = walk(query->Next());
    nav_.Retract();
    return result;
  }

 private:
  // Moves to the element itself, not to its position, which an earlier change may have
  // shifted. An element no longer in the list is passed over.
  bool enter(const prop::PropertyPtr& element) {
    nav_.Where(
        [target = element.get()](const prop::Property& candidate) { return &candidate == target; });
    if (!nav_.HasError())
      return true;
    // The error would otherwise stay on the navigator, and a callback that returns
    // navigator.Error() would report it for a later element. Nothing was entered, so the caller
    // must not retract.
    nav_.ClearError();
    return false;
  }

  core::Error qualifiedElements(const prop::Property& list, const expr::Expression& filter) {
    return list.ForEachChild([&](std::size_t, const prop::PropertyPtr& element) -> core::Error {
      if (!enter(element))
        return core::Success();
      core::Error result;
      // The element is the base, so in emails[type eq "work"].value the filter reads the element's
      // own type, and Next is the value step. It is tested when its turn comes, after the
      // callbacks for earlier elements.
      core::Result<bool> holds = evaluateFilter(filter, element);
      if (!holds)
        result = holds.error();
      else if (*holds)
        result = walk(filter.Next());
      nav_.Retract();
      return result;
    });
  }

  core::Error selectedElements(const prop::Property& list, const expr::Expression& step) {
    // Chosen once per list before any callback runs, so a callback that changes the primary flag
    // does not alter the selection.
    const Selector selector = strategy_(list);
    return list.ForEachChild(
        [&](std::size_t index, const prop::PropertyPtr& element) -> core::Error {
          if (!selector(index, *element) || !enter(element))
            return core::Success();
          // The list has not used up the step, so the same step is walked again from the element.
          core::Error result = walk(&step);
          nav_.Retract();
          return result;
        });
  }

  prop::DefaultNavigator& nav_;
  const TargetCallback& callback_;
  ElementStrategy strategy_;
};

core::Error traverse(const prop::PropertyPtr& start, const expr::Expression* chain,
                     const TargetCallback& callback, ElementStrategy strategy) {
  prop::DefaultNavigator navigator = prop::Navigate(start);
  return Walker(navigator, callback, strategy).walk(chain);
}

}  // namespace

core::Error defaultTraverse(const prop::PropertyPtr& start, const expr::Expression* chain,
                            const TargetCallback& callback) {
  return traverse(start, chain, callback, &selectAll);
}

core::Error primaryOrFirstTraverse(const prop::PropertyPtr& start, const expr::Expression* chain,
                                   const TargetCallback& callback) {
  return traverse(start, chain, callback, &primaryOrFirst);
}

// Returns null when the schema id is the whole chain, which the walks read as the start itself. An
// empty schemaId matches nothing.
const expr::Expression* skipSchemaStep(const expr::Expression& chain, const std::string& schemaId) {
  if (chain.IsPath() && !schemaId.empty() && chain.Token() == schemaId)
    return chain.Next();
  return &chain;
}

}  // namespace scim::crud
