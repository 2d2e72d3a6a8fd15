/*
 * Compiles path and filter text into expression chains and runs them against a resource's property
 * tree. The three writes differ only in the navigator call they hand to modify, which compiles the
 * path and lets defaultTraverse make that call at each target. Text that does not compile is
 * refused before the tree is touched, while an error during the walk ends it and leaves the
 * changes already made in place. Evaluation goes to evaluateFilter, and the sort lookup narrows a
 * path to one property.
 */
#include <scim/crud/Operations.hpp>

#include <functional>
#include <string>
#include <vector>

#include <tools_common/Errors.hpp>

#include <scim/crud/expr/FilterCompiler.hpp>
#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/schema/Errors.hpp>

#include "Traverse.hpp"

namespace scim::crud {
namespace {

// Applies the change through a navigator at every target of the path (the root for the
// empty path), so that each change is delivered to the subscribers above it.
core::Error modify(prop::Resource& resource, std::string_view path,
                   const std::function<void(prop::DefaultNavigator&)>& change) {
  if (path.empty()) {
    prop::DefaultNavigator navigator = resource.Navigator();
    change(navigator);
    return navigator.Error();
  }
  core::Result<expr::ExpressionPtr> chain = expr::CompilePath(path);
  if (!chain)
    return chain.error();
  // The chain must outlive the walk, since skipSchemaStep returns a pointer into it. A path that
  // is only the main schema id becomes a null chain, which makes the root the target.
  return defaultTraverse(resource.RootProperty(), skipSchemaStep(**chain, resource.MainSchemaId()),
                         [&change](prop::DefaultNavigator& navigator) {
                           change(navigator);
                           return navigator.Error();
                         });
}

}  // namespace

// A path through a list of three elements calls the navigator's Add three times, each time with
// the same value.
core::Error Add(prop::Resource& resource, std::string_view path, const prop::RawValue& value) {
  return modify(resource, path,
                [&value](prop::DefaultNavigator& navigator) { navigator.Add(value); });
}

core::Error Replace(prop::Resource& resource, std::string_view path, const prop::RawValue& value) {
  return modify(resource, path,
                [&value](prop::DefaultNavigator& navigator) { navigator.Replace(value); });
}

core::Error Delete(prop::Resource& resource, std::string_view path) {
  // Refused here because modify takes an empty path to mean the root.
  if (path.empty())
    return tools::wrap(spec::ErrInvalidPath, "path must be specified for delete operation",
                       ERROR_LOCATION);
  return modify(resource, path, [](prop::DefaultNavigator& navigator) { navigator.Delete(); });
}

core::Result<bool> Evaluate(const prop::Resource& resource, std::string_view filter) {
  core::Result<expr::ExpressionPtr> root = expr::CompileFilter(filter);
  if (!root)
    return core::unexpected(root.error());
  // The schema step is not skipped here: the chain starts at an operator, and each comparison
  // drops that step from its own path.
  return evaluateFilter(**root, resource.RootProperty());
}

core::Result<bool> EvaluateExpressionOnProperty(const prop::PropertyPtr& property,
                                                const expr::Expression& filter) {
  return evaluateFilter(filter, property);
}

core::Result<prop::PropertyPtr> SeekSortTarget(const prop::Resource& resource,
                                               const expr::Expression& by) {
  if (by.ContainsFilter())
    return core::unexpected(tools::wrap(spec::ErrInvalidPath,
                                        "sortBy attribute cannot contain filter", ERROR_LOCATION));
  std::vector<prop::PropertyPtr> candidates;
  core::Error error =
      primaryOrFirstTraverse(resource.RootProperty(), skipSchemaStep(by, resource.MainSchemaId()),
                             [&candidates](prop::DefaultNavigator& navigator) {
                               candidates.push_back(navigator.Current());
                               return core::Success();
                             });
  if (error)
    return core::unexpected(error);
  // The walk enters at most one element of a list, so the count is 0 or 1. It is 0 when the path
  // leads through an empty list.
  if (candidates.size() != 1)
    return core::unexpected(tools::wrap(
        spec::ErrInvalidPath,
        "cannot determine sortBy candidate (" + std::to_string(candidates.size()) + " candidate)",
        ERROR_LOCATION));
  const prop::PropertyPtr& candidate = candidates.front();
  const spec::Attribute& attribute = *candidate->Attribute();
  // Tested before the multi-valued case, so a list of complex type is refused as well.
  if (attribute.Type() == spec::TypeComplex)
    return core::unexpected(
        tools::wrap(spec::ErrInvalidPath, "invalid sortBy target", ERROR_LOCATION));
  if (!attribute.MultiValued())
    return candidate;
  // An empty list gives a null property here and so ends in the ErrNoTarget below.
  core::Result<prop::PropertyPtr> first =
      candidate->CountChildren() > 0 ? candidate->ChildAtIndex(prop::RawValue(std::int64_t{0}))
                                     : core::Result<prop::PropertyPtr>(prop::PropertyPtr());
  if (!first || !*first)
    return core::unexpected(tools::wrap(
        spec::ErrNoTarget, "cannot determine sortBy candidate (no candidate)", ERROR_LOCATION));
  return *first;
}

void Register(const spec::ResourceType& resourceType) {
  if (resourceType.Schema())
    expr::RegisterURN(resourceType.Schema()->ID());
  const auto each = [](const spec::SchemaPtr& extension, bool) {
    expr::RegisterURN(extension->ID());
    return core::Success();
  };
  core::ignore(resourceType.ForEachExtension(each),
               "the callback never fails, so neither does the walk");
}

}  // namespace scim::crud
