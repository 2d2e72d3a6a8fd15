// The two compilers call each other: a filter's attribute paths are compiled as paths, and a
// path's bracketed filters as filters. These forms hand over trees that can still be linked.

#ifndef SCIM_CRUD_EXPR_COMPILERS_HPP
#define SCIM_CRUD_EXPR_COMPILERS_HPP

#include <memory>
#include <string_view>

#include <shared_core/Result.hpp>

#include <scim/crud/expr/Expression.hpp>

namespace scim::crud::expr {

core::Result<std::unique_ptr<Expression>> compileFilterTree(std::string_view filter);
core::Result<std::unique_ptr<Expression>> compilePathChain(std::string_view path);

}  // namespace scim::crud::expr

#endif  // SCIM_CRUD_EXPR_COMPILERS_HPP
