// The walk behind every path operation, filter evaluation and sort: a compiled chain of path
// steps and filter roots moves a navigator over a property tree, and a callback is applied
// at every property the chain reaches (a target).

#ifndef SCIM_CRUD_TRAVERSE_HPP
#define SCIM_CRUD_TRAVERSE_HPP

#include <cstddef>
#include <functional>

#include <shared_core/Error.hpp>

#include <scim/crud/expr/Expression.hpp>
#include <scim/prop/Navigator.hpp>

namespace scim::crud {

// Applied with the navigator standing on a target; an error ends the walk.
using TargetCallback = std::function<core::Error(prop::DefaultNavigator&)>;

// Walks `chain` (null: `start` itself is the target) from `start`. A path step through a
// multi-valued property goes into every element; a filter root goes into the elements that
// meet the filter. Elements are those the list holds when the walk reaches it, each visited
// at most once even when the callback removes some.
core::Error defaultTraverse(const prop::PropertyPtr& start, const expr::Expression* chain,
                            const TargetCallback& callback);

// The same, except that a path step through a multi-valued property goes only into the
// element whose boolean "@Primary" sub-attribute is true, else the first element.
core::Error primaryOrFirstTraverse(const prop::PropertyPtr& start, const expr::Expression* chain,
                                   const TargetCallback& callback);

// Whether the filter holds with `base` as the root of its attribute paths.
core::Result<bool> evaluateFilter(const expr::Expression& filter, const prop::PropertyPtr& base);

// The chain without a first step that is `schemaId` byte for byte.
const expr::Expression* skipSchemaStep(const expr::Expression& chain, const std::string& schemaId);

}  // namespace scim::crud

#endif  // SCIM_CRUD_TRAVERSE_HPP
