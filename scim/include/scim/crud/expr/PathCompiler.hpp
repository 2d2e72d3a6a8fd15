// Compiles the text of a SCIM attribute path ("name.givenName", emails[type eq "work"].value,
// "urn:...:User:userName") into a chain of steps and filter roots.
//
// Schema URNs are recognised as steps of their own once registered with RegisterURN. The
// registry is filled by one thread at start-up and only read afterwards, without a lock.
// A chain longer than kMaxPathLength nodes is refused. Failures wrap ErrInvalidPath ("error
// compiling path", or the scanner's "invalid character ... around position ...") or, for a
// bracketed filter that does not compile, are the filter compiler's error unchanged.

#ifndef SCIM_CRUD_EXPR_PATH_COMPILER_HPP
#define SCIM_CRUD_EXPR_PATH_COMPILER_HPP

#include <cstddef>
#include <string>
#include <string_view>

#include <shared_core/Result.hpp>

#include <scim/crud/expr/Expression.hpp>

namespace scim::crud::expr {

inline constexpr std::size_t kMaxPathLength = 4096;

// The first node of the chain; safe to call from many threads at once.
core::Result<ExpressionPtr> CompilePath(std::string_view path);

// Makes a schema URN known to the path compiler (letter case of A-Z ignored). Start-up only.
void RegisterURN(std::string_view urn);

// A byte as the path scanner's messages show it: '\x00', 'a', '\'' ...
std::string quoteChar(unsigned char byte);

}  // namespace scim::crud::expr

#endif  // SCIM_CRUD_EXPR_PATH_COMPILER_HPP
