#include <idcrest/QueryOptimizer.hpp>

#include <charconv>

#include <scim/crud/expr/FilterCompiler.hpp>

namespace idcrest {

namespace {

enum class ValueKind { Text, Integer };

struct Target {
  const char* path;
  const char* prefix;
  const char* suffix;
  ValueKind kind;
};

std::string extension(const char* urn, const char* rest) {
  return std::string(urn) + ":" + rest;
}

std::optional<Condition> optimize(std::string_view filter, const std::vector<Target>& table) {
  auto eq = compileEqFilter(filter);
  if (!eq)
    return std::nullopt;
  for (const Target& target : table) {
    if (eq->path != target.path)
      continue;
    Condition condition{std::string(target.prefix) + "$1" + target.suffix, nullptr};
    if (target.kind == ValueKind::Integer) {
      auto number = sqlIntValue(eq->token);
      if (!number)
        return std::nullopt;
      condition.value = *number;
    } else {
      condition.value = sqlStringValue(eq->token);
    }
    return condition;
  }
  return std::nullopt;
}

}  // namespace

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

std::string sqlStringValue(std::string_view token) {
  if (!token.empty() && token.front() == '"')
    token.remove_prefix(1);
  if (!token.empty() && token.back() == '"')
    token.remove_suffix(1);
  return std::string(token);
}

std::optional<std::int64_t> sqlIntValue(std::string_view token) {
  const std::string text = sqlStringValue(token);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
      return std::nullopt;
  }
  if (digits.empty())
    return std::nullopt;
  std::int64_t number = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || ptr != digits.data() + digits.size())
    return std::nullopt;
  return number;
}

std::optional<Condition> OptimizeQuery(std::string_view filter) {
  static const std::string uid = extension(kUserExtensionURN, "posixUserId");
  static const std::string posixName = extension(kUserExtensionURN, "posixUserName");
  static const std::vector<Target> table = {
      {"userName", "user_name = ", "", ValueKind::Text},
      {uid.c_str(), "user_id = ", "", ValueKind::Integer},
      {posixName.c_str(), "posix_name = ", "", ValueKind::Text},
  };
  return optimize(filter, table);
}

std::optional<Condition> OptimizeGroupQuery(std::string_view filter) {
  static const std::string gid = extension(kGroupExtensionURN, "posixGroupId");
  static const std::string name = extension(kGroupExtensionURN, "posixGroupName");
  static const std::string member = extension(kGroupExtensionURN, "members:posixUserName");
  static const std::vector<Target> table = {
      {"displayName", "display_name = ", "", ValueKind::Text},
      {gid.c_str(), "gid = ", "", ValueKind::Integer},
      {name.c_str(), "name = ", "", ValueKind::Text},
      {member.c_str(),
       "id IN (SELECT glu.group_id FROM groups_licensed_users glu JOIN licensed_users lu ON "
       "glu.user_id = lu.id WHERE lu.posix_name = ",
       ")", ValueKind::Text},
  };
  return optimize(filter, table);
}

std::string getQueryCacheKey(std::string_view filter,
                             const std::optional<scim::crud::Pagination>& pagination,
                             const std::optional<scim::crud::Sort>& sort) {
  std::string key(filter);
  if (pagination)
    key += std::to_string(pagination->StartIndex) + ":" + std::to_string(pagination->Count);
  if (sort)
    key += sort->By + sort->Order;
  return key;
}

}  // namespace idcrest
