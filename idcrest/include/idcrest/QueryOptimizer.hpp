// Turns the one kind of filter that looks up a single user or group by a stored identity
// value (a single "eq" comparison) into an SQL condition, so that the database selects the
// rows that may match instead of the store reading the whole table; and makes the keys
// under which the stores cache what they read.
//
// A condition selects every row the SCIM comparison is true for and possibly more: the
// stores still evaluate the whole filter on the rows it selects, so the SQL path and the
// in-memory path give the same answer. Texts that are not case-exact compare by Unicode
// lower case in SCIM, which SQL lower() cannot do (SQLite folds only ASCII, PostgreSQL
// depends on the locale): the condition compares ASCII texts by their lower case exactly,
// and selects every stored text that holds another character for the store to decide.
//
// The value is never put into the SQL text: the condition holds the placeholder $1 and the
// value comes with it, to be bound as the statement's first parameter.

#ifndef IDCREST_QUERY_OPTIMIZER_HPP
#define IDCREST_QUERY_OPTIMIZER_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <scim/crud/Query.hpp>
#include <tools_common/Database.hpp>

namespace idcrest {

inline constexpr const char* kUserExtensionURN =
    "urn:vexmoor:params:scim:schemas:extension:halvery:1.0:User";
inline constexpr const char* kGroupExtensionURN =
    "urn:vexmoor:params:scim:schemas:extension:halvery:1.0:Group";

struct EqFilter {
  // The left operand's path steps joined with ":" (an extension URN is one step).
  std::string path;
  // The right operand as written: a string keeps its quotes and escapes.
  std::string token;
};

// The filter when it is exactly one comparison with the operator written "eq".
std::optional<EqFilter> compileEqFilter(std::string_view filter);

struct Condition {
  // The text to put after " WHERE ", with the placeholder $1.
  std::string sql;
  // The value for $1.
  tools::db::Param value;
};

// For licensed_users: userName, posixUserId and posixUserName of the user extension. The
// literal must be one the SCIM evaluator takes for the attribute's type; any other filter
// does not convert.
std::optional<Condition> OptimizeQuery(std::string_view filter,
                                       tools::db::Provider provider = tools::db::Provider::SQLite);
// For groups: displayName, posixGroupId, posixGroupName and members.posixUserName of the
// group extension.
std::optional<Condition> OptimizeGroupQuery(
    std::string_view filter, tools::db::Provider provider = tools::db::Provider::SQLite);

// The SQL test that selects every row whose text in `column` may equal, under the SCIM rules
// for texts that are not case-exact, the text whose Unicode lower case is bound as
// parameter `placeholder`: ASCII texts compared by their lower case, every other text
// selected for the caller to compare.
std::string sqlFoldedEquals(const std::string& column, int placeholder,
                            tools::db::Provider provider);

// The key of a cached listing: every piece that can change what a listing holds or shows
// (filter, page, sort, projection, the caller's access to root-only attributes), each
// tagged and with its length, so that no two different queries share a key.
std::string getQueryCacheKey(std::string_view filter,
                             const std::optional<scim::crud::Pagination>& pagination,
                             const std::optional<scim::crud::Sort>& sort,
                             const std::optional<scim::crud::Projection>& projection = std::nullopt,
                             bool rootAccess = false);
// The key of a cached count, in the same form.
std::string getCountCacheKey(std::string_view filter, bool rootAccess = false);

}  // namespace idcrest

#endif  // IDCREST_QUERY_OPTIMIZER_HPP
