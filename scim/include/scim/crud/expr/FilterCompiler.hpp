// Compiles the text of a SCIM filter into an expression tree.
//
// "and" binds tighter than "or", "not" tighter than both, comparisons tightest. A tree deeper
// than kMaxFilterDepth nodes is refused, so that no later walk over it can exhaust the stack.
// Every failure wraps ErrInvalidFilter: "error compiling filter", "mismatched parenthesis",
// "invalid path in filter" or "illegal nested filter".

#ifndef SCIM_CRUD_EXPR_FILTER_COMPILER_HPP
#define SCIM_CRUD_EXPR_FILTER_COMPILER_HPP

#include <cstddef>
#include <string>
#include <string_view>

#include <shared_core/Result.hpp>

#include <scim/crud/expr/Expression.hpp>

namespace scim::crud::expr {

inline constexpr std::size_t kMaxFilterDepth = 4096;

// The root operator of the filter; safe to call from many threads at once.
core::Result<ExpressionPtr> CompileFilter(std::string_view filter);

// `text` as a string literal of a filter: between double quotes, with a backslash before
// each double quote and backslash and every other byte as it is. A comparison with it
// compares with exactly `text`, whatever the text holds.
std::string QuoteFilterString(std::string_view text);

}  // namespace scim::crud::expr

#endif  // SCIM_CRUD_EXPR_FILTER_COMPILER_HPP
