// Compiles the text of a SCIM filter into an expression tree.
//
// "and" binds tighter than "or", "not" tighter than both, comparisons tightest. A tree deeper
// than kMaxFilterDepth nodes is refused, so that no later walk over it can exhaust the stack.
// Every failure wraps ErrInvalidFilter: "error compiling filter", "mismatched parenthesis",
// "invalid path in filter" or "illegal nested filter".

#ifndef SCIM_CRUD_EXPR_FILTER_COMPILER_HPP
#define SCIM_CRUD_EXPR_FILTER_COMPILER_HPP

#include <cstddef>
#include <string_view>

#include <shared_core/Result.hpp>

#include <scim/crud/expr/Expression.hpp>

namespace scim::crud::expr {

inline constexpr std::size_t kMaxFilterDepth = 4096;

// The root operator of the filter; safe to call from many threads at once.
core::Result<ExpressionPtr> CompileFilter(std::string_view filter);

}  // namespace scim::crud::expr

#endif  // SCIM_CRUD_EXPR_FILTER_COMPILER_HPP
