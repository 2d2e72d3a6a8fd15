// Turns the one kind of filter that looks up a single user or group by a stored identity
// value (a single "eq" comparison) into an SQL condition, so that the database selects the
// few matching rows; and makes the keys under which the stores cache listings.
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

// The text of a string token with one leading and one trailing double quote removed;
// escapes stay as written (the in-memory evaluation compares the same text).
std::string sqlStringValue(std::string_view token);
// The token (quotes removed as above) as a base-10 signed 64-bit integer.
std::optional<std::int64_t> sqlIntValue(std::string_view token);

struct Condition {
  // The text to put after " WHERE ", with the placeholder $1.
  std::string sql;
  // The value for $1.
  tools::db::Param value;
};

// For licensed_users: userName, posixUserId and posixUserName of the user extension.
std::optional<Condition> OptimizeQuery(std::string_view filter);
// For groups: displayName, posixGroupId, posixGroupName and members.posixUserName of the
// group extension.
std::optional<Condition> OptimizeGroupQuery(std::string_view filter);

// The filter, then "<start>:<count>" when paginated, then the sort path and order, joined
// without separators.
std::string getQueryCacheKey(std::string_view filter,
                             const std::optional<scim::crud::Pagination>& pagination,
                             const std::optional<scim::crud::Sort>& sort);

}  // namespace idcrest

#endif  // IDCREST_QUERY_OPTIMIZER_HPP
