// Operations on a resource through attribute paths and filters: add, replace and delete at a
// path (the operations of a PATCH request), filter evaluation, the sort target of a resource,
// and the registration of a resource type's schema URNs with the path compiler.
//
// A path that reaches no target (a filter no element meets, an empty list on the way)
// changes nothing and is no error. A failed change may already have changed earlier targets:
// callers work on a copy. Evaluation and SeekSortTarget only read, so several threads may
// evaluate one resource that nobody changes.

#ifndef SCIM_CRUD_OPERATIONS_HPP
#define SCIM_CRUD_OPERATIONS_HPP

#include <string_view>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <scim/crud/expr/Expression.hpp>
#include <scim/prop/Property.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/schema/ResourceType.hpp>

namespace scim::crud {

// At every target of the path; the empty path targets the root. A leading step that is the
// main schema's URN (exactly as registered) is dropped: "<User URN>:userName" is
// "userName". The path compiler's error, a navigator's invalidPath or noTarget error, or the
// property's refusal is returned.
core::Error Add(prop::Resource& resource, std::string_view path, const prop::RawValue& value);
core::Error Replace(prop::Resource& resource, std::string_view path, const prop::RawValue& value);
// The path is required: "invalidPath: path must be specified for delete operation".
core::Error Delete(prop::Resource& resource, std::string_view path);

// Whether the resource satisfies the filter. The filter compiler's error is returned as it
// is; an evaluation error wraps ErrInvalidFilter ("bad path in filter", "bad value in
// filter", "failed to evaluate resource", "filter applied to singular attribute", "nested
// filter detected"). Through a multi-valued attribute a comparison holds when it holds for
// some element.
core::Result<bool> Evaluate(const prop::Resource& resource, std::string_view filter);
// The literal of a comparison as the evaluator compares it with a value of the attribute:
// string, reference and binary texts with their escapes decoded; a date-time in RFC 3339
// form ("Z" or an offset, optional fraction) or the properties' own zone-less UTC form,
// given back in that zone-less form; integers, decimals and booleans as numbers and flags.
// The bare ErrInvalidValue when the literal does not suit the attribute's type.
core::Result<prop::RawValue> LiteralValue(const expr::Expression* literal,
                                          const spec::Attribute& attribute);
// The compiled filter with `property` as the base of its attribute paths.
core::Result<bool> EvaluateExpressionOnProperty(const prop::PropertyPtr& property,
                                                const expr::Expression& filter);

// The property a resource is sorted by: the one target of `by` (through a multi-valued
// complex attribute only into its primary element, else its first; of a multi-valued simple
// attribute its first element). An error when `by` holds a filter, reaches no or several
// properties, or ends at a complex one.
core::Result<prop::PropertyPtr> SeekSortTarget(const prop::Resource& resource,
                                               const expr::Expression& by);

// Makes the main and extension schema URNs of the type known to the path compiler.
// Start-up only.
void Register(const spec::ResourceType& resourceType);

}  // namespace scim::crud

#endif  // SCIM_CRUD_OPERATIONS_HPP
