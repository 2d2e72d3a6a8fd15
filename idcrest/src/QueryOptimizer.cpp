#include <idcrest/QueryOptimizer.hpp>

#include <scim/LowerCase.hpp>
#include <scim/crud/Operations.hpp>
#include <scim/crud/expr/FilterCompiler.hpp>

#include <idcrest/Schemas.hpp>

#include "Lookup.hpp"

namespace idcrest {

namespace {

enum class ValueKind { Text, Integer };

struct Target {
  std::vector<std::string> steps;
  // The column, or the text before and after the comparison of a sub-select's column.
  const char* column;
  const char* prefix;
  const char* suffix;
  ValueKind kind;
};

std::optional<Condition> optimize(std::string_view filter, const scim::spec::ResourceType& type,
                                  const std::vector<Target>& table, tools::db::Provider provider) {
  auto eq = compileEqFilter(filter);
  if (!eq)
    return std::nullopt;
  for (const Target& target : table) {
    std::string path;
    for (const std::string& step : target.steps)
      path += (path.empty() ? "" : ":") + step;
    if (eq->path != path)
      continue;
    const scim::spec::AttributePtr attribute = lookup::attributeAt(type, target.steps);
    auto compiled = scim::crud::expr::CompileFilter(filter);
    if (!attribute || !compiled)
      return std::nullopt;
    // The literal exactly as the evaluator takes it: a value it refuses converts to nothing,
    // and the evaluation reports it.
    core::Result<scim::prop::RawValue> value =
        scim::crud::LiteralValue((*compiled)->Right(), *attribute);
    if (!value)
      return std::nullopt;
    Condition condition;
    if (target.kind == ValueKind::Integer) {
      const std::int64_t* number = value->asInt64();
      if (number == nullptr)
        return std::nullopt;
      condition.sql = std::string(target.prefix) + target.column + " = $1" + target.suffix;
      condition.value = *number;
    } else {
      const std::string* text = value->asText();
      if (text == nullptr)
        return std::nullopt;
      condition.sql =
          std::string(target.prefix) + sqlFoldedEquals(target.column, 1, provider) + target.suffix;
      condition.value = scim::spec::lowerCase(*text);
    }
    return condition;
  }
  return std::nullopt;
}

// One piece of a cache key: its tag, its length and its text, so that no text can pass for
// the end of one piece and the start of the next.
void appendPiece(std::string& key, char tag, std::string_view text) {
  key += tag;
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

}  // namespace

std::string sqlFoldedEquals(const std::string& column, int placeholder,
                            tools::db::Provider provider) {
  const std::string value = "$" + std::to_string(placeholder);
  // An ASCII text folds to its ASCII lower case, which SQL computes alike on both engines
  // (PostgreSQL in the "C" collation, whatever the database's locale); a text with any other
  // character is left to the caller to compare.
  if (provider == tools::db::Provider::PostgreSQL)
    return "(lower(" + column + " COLLATE \"C\") = " + value + " OR octet_length(" + column +
           ") <> char_length(" + column + "))";
  return "(lower(" + column + ") = " + value + " OR length(CAST(" + column +
         " AS BLOB)) <> length(" + column + "))";
}

std::optional<EqFilter> compileEqFilter(std::string_view filter) {
  auto compiled = scim::crud::expr::CompileFilter(filter);
  if (!compiled)
    return std::nullopt;
  const scim::crud::expr::Expression& root = **compiled;
  if (!root.IsRelationalOperator() || root.Token() != "eq" || root.Left() == nullptr ||
      root.Right() == nullptr)
    return std::nullopt;
  EqFilter eq;
  for (const auto* step = root.Left(); step != nullptr; step = step->Next()) {
    if (!step->IsPath())
      return std::nullopt;
    if (!eq.path.empty())
      eq.path += ":";
    eq.path += step->Token();
  }
  eq.token = root.Right()->Token();
  return eq;
}

std::optional<Condition> OptimizeQuery(std::string_view filter, tools::db::Provider provider) {
  static const std::vector<Target> table = {
      {{"userName"}, "user_name", "", "", ValueKind::Text},
      {{kUserExtensionURN, "posixUserId"}, "user_id", "", "", ValueKind::Integer},
      {{kUserExtensionURN, "posixUserName"}, "posix_name", "", "", ValueKind::Text},
  };
  return optimize(filter, *UserResourceType(), table, provider);
}

std::optional<Condition> OptimizeGroupQuery(std::string_view filter, tools::db::Provider provider) {
  static const std::vector<Target> table = {
      {{"displayName"}, "display_name", "", "", ValueKind::Text},
      {{kGroupExtensionURN, "posixGroupId"}, "gid", "", "", ValueKind::Integer},
      {{kGroupExtensionURN, "posixGroupName"}, "name", "", "", ValueKind::Text},
      {{kGroupExtensionURN, "members", "posixUserName"},
       "lu.posix_name",
       "id IN (SELECT glu.group_id FROM groups_licensed_users glu JOIN licensed_users lu ON "
       "glu.user_id = lu.id WHERE ",
       ")",
       ValueKind::Text},
  };
  return optimize(filter, *GroupResourceType(), table, provider);
}

std::string getQueryCacheKey(std::string_view filter,
                             const std::optional<scim::crud::Pagination>& pagination,
                             const std::optional<scim::crud::Sort>& sort,
                             const std::optional<scim::crud::Projection>& projection,
                             bool rootAccess) {
  std::string key = "l";
  appendPiece(key, 'f', filter);
  if (pagination)
    appendPiece(key, 'p',
                std::to_string(pagination->StartIndex) + ":" + std::to_string(pagination->Count));
  if (sort) {
    appendPiece(key, 's', sort->By);
    appendPiece(key, 'o', sort->Order);
  }
  if (projection) {
    for (const std::string& attribute : projection->Attributes)
      appendPiece(key, 'a', attribute);
    for (const std::string& attribute : projection->ExcludedAttributes)
      appendPiece(key, 'x', attribute);
  }
  key += rootAccess ? "r1" : "r0";
  return key;
}

std::string getCountCacheKey(std::string_view filter, bool rootAccess) {
  std::string key = "c";
  appendPiece(key, 'f', filter);
  key += rootAccess ? "r1" : "r0";
  return key;
}

}  // namespace idcrest
