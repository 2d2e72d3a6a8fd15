#include <idcrest/UserStore.hpp>

#include <scim/crud/Operations.hpp>
#include <scim/facade/Facade.hpp>
#include <scim/spec/Errors.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>
#include <tools_common/Log.hpp>

#include <idcrest/HomeDir.hpp>
#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/Schemas.hpp>
#include <idcrest/Tables.hpp>

#include "StoreSupport.hpp"

namespace idcrest {

namespace {

using scim::prop::RawValue;
using tools::db::Param;
using tools::db::Params;

constexpr const char* kSelectUsers =
    "SELECT id, created, last_modified, version, user_name, display_name, active = '1', "
    "locked = '1', last_sign_in, is_admin, user_id, shadow, posix_name, email, homedir "
    "FROM licensed_users";

std::string userExtension(const char* attribute) {
  return std::string(kUserExtensionURN) + ":" + attribute;
}

const auto kUserResource = [](const sqlUser& user) { return user.Resource(); };

Param optionalText(const std::optional<std::string>& text) {
  return text ? Param(*text) : Param(nullptr);
}

core::Error notFound(const std::string& rest) {
  return tools::wrap(scim::spec::ErrNotFound, rest, ERROR_LOCATION);
}

core::Result<std::vector<UserGroup>> groupRows(const tools::db::Rows& rows, std::size_t first,
                                               std::map<std::string, std::vector<UserGroup>>* all) {
  std::vector<UserGroup> groups;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    store::RowReader row(rows, i, "groups");
    const std::string user = all != nullptr ? row.text(0) : std::string();
    UserGroup group;
    group.Value = row.text(first);
    group.Ref = "/Groups/" + group.Value;
    group.Display = row.text(first + 1);
    group.Type = "direct";
    if (row.error())
      return core::unexpected(
          tools::wrapAfter("failed to scan group row: ", row.error(), ERROR_LOCATION));
    if (all != nullptr)
      (*all)[user].push_back(std::move(group));
    else
      groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace

const std::vector<scim::facade::Field<sqlUser>>& sqlUser::scimFields() {
  using scim::facade::field;
  static const std::vector<scim::facade::Field<sqlUser>> fields{
      field<&sqlUser::ID>("ID", "id"),
      field<&sqlUser::Version>("Version", "meta.version"),
      field<&sqlUser::UserName>("UserName", "userName"),
      field<&sqlUser::DisplayName>("DisplayName", "displayName"),
      field<&sqlUser::Active>("Active", "active"),
      field<&sqlUser::Admin>("Admin", userExtension("admin")),
      field<&sqlUser::UserID>("UserID", userExtension("posixUserId")),
      field<&sqlUser::POSIXName>("POSIXName", userExtension("posixUserName")),
      field<&sqlUser::Password>("Password", userExtension("shadowPassword")),
      field<&sqlUser::HomeDirectory>("HomeDirectory", userExtension("homeDirectory")),
      field<&sqlUser::Locked>("Locked", userExtension("locked")),
      field<&sqlUser::LastSignIn>("LastSignIn", userExtension("lastSignIn")),
      field<&sqlUser::CreatedInt>("CreatedInt", "meta.created"),
      field<&sqlUser::LastModifiedInt>("LastModifiedInt", "meta.lastModified"),
  };
  return fields;
}

core::Result<scim::prop::Resource> sqlUser::Resource() const {
  auto resource = scim::facade::Export(*this, UserResourceType());
  if (!resource)
    return resource;
  if (!Email.empty()) {
    RawValue::List emails{RawValue::Table{{"type", "work"}, {"value", Email}, {"primary", true}}};
    if (core::Error error = store::setList(*resource, "emails", std::move(emails)))
      return core::unexpected(error);
  }
  if (!Groups.empty()) {
    RawValue::List groups;
    for (const UserGroup& group : Groups)
      groups.emplace_back(RawValue::Table{{"value", group.Value},
                                          {"$ref", group.Ref},
                                          {"display", group.Display},
                                          {"type", group.Type}});
    if (core::Error error = store::setList(*resource, "groups", std::move(groups)))
      return core::unexpected(error);
  }
  if (core::Error error = scim::crud::Replace(*resource, "meta.location",
                                              RawValue(UserResourceType()->Endpoint() + "/" + ID)))
    return core::unexpected(error);
  return resource;
}

scim::prop::Resource sqlUser::MustResource() const {
  auto resource = Resource();
  if (!resource)
    tools::fatal("cannot make the resource of user " + ID + ": " +
                 tools::errorText(resource.error()));
  return std::move(*resource);
}

core::Result<sqlUser> newUserFromResource(const scim::prop::Resource& resource) {
  sqlUser user;
  if (core::Error error = scim::facade::Import(resource, &user))
    return core::unexpected(tools::wrapAfter("facade: ", error, ERROR_LOCATION));
  auto navigator = resource.Navigator();
  navigator.Dot("emails");
  if (!navigator.HasError()) {
    const RawValue emails = navigator.Current()->Raw();
    if (const RawValue::List* list = emails.asList()) {
      for (const RawValue& element : *list) {
        const RawValue::Table* email = element.asTable();
        if (email == nullptr)
          continue;
        auto primary = email->find("primary");
        auto type = email->find("type");
        auto value = email->find("value");
        if (primary == email->end() || primary->second.asBool() == nullptr ||
            !*primary->second.asBool() || type == email->end() ||
            type->second.asText() == nullptr || *type->second.asText() != "work" ||
            value == email->end() || value->second.asText() == nullptr)
          continue;
        user.Email = *value->second.asText();
      }
    }
  }
  return user;
}

core::Result<std::pair<std::int64_t, std::int64_t>> parseTimestamps(
    const std::string& created, const std::string& lastModified) {
  auto first = ReadDateTime(created);
  if (!first)
    return core::unexpected(first.error());
  auto second = ReadDateTime(lastModified);
  if (!second)
    return core::unexpected(second.error());
  return std::make_pair(*first, *second);
}

UserStore::UserStore(std::shared_ptr<tools::db::Database> db, std::string provider,
                     std::string username, std::shared_ptr<ResourceCache> cache, bool mkhomedir)
    : db_(std::move(db)),
      provider_(std::move(provider)),
      username_(std::move(username)),
      queryResourceCache_(std::move(cache)),
      mkhomedir_(mkhomedir) {}

core::Result<std::vector<sqlUser>> UserStore::readUsers(const std::string& where,
                                                        const Params& params) {
  auto rows = db_->Query(std::string(kSelectUsers) + where, params);
  if (!rows)
    return core::unexpected(rows.error());
  std::vector<sqlUser> users;
  users.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    store::RowReader row(*rows, i, "licensed_users");
    sqlUser user;
    user.ID = row.text(0);
    const std::string created = row.text(1);
    const std::string lastModified = row.text(2);
    user.Version = row.text(3);
    user.UserName = row.text(4);
    user.DisplayName = row.optionalText(5);
    user.Active = row.boolean(6);
    user.Locked = row.boolean(7);
    user.LastSignIn = row.text(8);
    user.Admin = row.boolean(9);
    user.UserID = row.integer(10);
    user.Password = row.text(11);
    user.POSIXName = row.text(12);
    user.Email = row.text(13);
    user.HomeDirectory = row.textOrEmpty(14);
    if (row.error())
      return core::unexpected(row.error());
    auto times = parseTimestamps(created, lastModified);
    if (!times)
      return core::unexpected(times.error());
    user.CreatedInt = times->first;
    user.LastModifiedInt = times->second;
    users.push_back(std::move(user));
  }
  return users;
}

core::Result<std::vector<UserGroup>> UserStore::loadUserGroups(const std::string& id) {
  const auto internal = store::decimalId(id);
  if (!internal)
    return std::vector<UserGroup>();
  auto rows = db_->Query(
      "SELECT g.uuid, g.display_name FROM groups g JOIN groups_licensed_users glu ON g.id = "
      "glu.group_id WHERE glu.user_id = $1 ORDER BY g.display_name",
      {*internal});
  if (!rows)
    return core::unexpected(
        tools::wrapAfter("failed to query user groups: ", rows.error(), ERROR_LOCATION));
  return groupRows(*rows, 0, nullptr);
}

core::Result<std::map<std::string, std::vector<UserGroup>>> UserStore::loadAllUserGroups() {
  auto rows = db_->Query(
      "SELECT glu.user_id, g.uuid, COALESCE(g.display_name, '') FROM groups g JOIN "
      "groups_licensed_users glu ON g.id = glu.group_id ORDER BY g.display_name");
  if (!rows)
    return core::unexpected(
        tools::wrapAfter("failed to query user groups: ", rows.error(), ERROR_LOCATION));
  std::map<std::string, std::vector<UserGroup>> all;
  auto scanned = groupRows(*rows, 1, &all);
  if (!scanned)
    return core::unexpected(scanned.error());
  return all;
}

core::Error UserStore::attachAllGroups(std::vector<sqlUser>& users) {
  auto groups = loadAllUserGroups();
  if (!groups)
    return tools::wrapAfter("failed to load user groups: ", groups.error(), ERROR_LOCATION);
  for (sqlUser& user : users) {
    if (auto found = groups->find(user.ID); found != groups->end())
      user.Groups = found->second;
  }
  return core::Success();
}

core::Result<scim::prop::Resource> UserStore::Get(const scim::db::Context&, const std::string& id,
                                                  const std::optional<scim::crud::Projection>&) {
  // A non-decimal id names no row; on PostgreSQL binding it would be a statement error.
  const auto internal = store::decimalId(id);
  if (!internal)
    return core::unexpected(notFound("user " + id + " not found"));
  auto users = readUsers(" WHERE id = $1", {*internal});
  if (!users)
    return core::unexpected(users.error());
  if (users->empty())
    return core::unexpected(notFound("user " + id + " not found"));
  sqlUser& user = users->front();
  auto groups = loadUserGroups(user.ID);
  if (!groups)
    return core::unexpected(
        tools::wrapAfter("failed to load user groups: ", groups.error(), ERROR_LOCATION));
  user.Groups = std::move(*groups);
  return user.Resource();
}

core::Result<std::int64_t> UserStore::Count(const scim::db::Context&, const std::string& filter) {
  if (auto cached = queryResourceCache_->GetCount(filter))
    return *cached;
  std::int64_t count = 0;
  std::optional<Condition> condition;
  if (!filter.empty())
    condition = OptimizeQuery(filter);
  if (filter.empty() || condition) {
    auto rows = store::countRows(*db_, "licensed_users", condition);
    if (!rows)
      return rows;
    count = *rows;
  } else {
    auto users = readUsers("", {});
    if (!users)
      return core::unexpected(users.error());
    if (core::Error error = attachAllGroups(*users))
      return core::unexpected(error);
    auto resources = store::resourcesOf(*users, kUserResource);
    if (!resources)
      return core::unexpected(resources.error());
    auto matching = store::countMatching(*resources, filter);
    if (!matching)
      return matching;
    count = *matching;
  }
  queryResourceCache_->SetCount(filter, count);
  return count;
}

core::Result<std::vector<scim::prop::Resource>> UserStore::Query(
    const scim::db::Context&, const std::string& filter,
    const std::optional<scim::crud::Sort>& sort,
    const std::optional<scim::crud::Pagination>& pagination,
    const std::optional<scim::crud::Projection>&) {
  const std::string key = getQueryCacheKey(filter, pagination, sort);
  if (auto cached = store::cachedListing(*queryResourceCache_, key, sort))
    return std::move(*cached);
  std::optional<Condition> condition;
  if (!filter.empty())
    condition = OptimizeQuery(filter);
  auto users = condition
                   ? readUsers(" WHERE " + condition->sql + " ORDER BY id", {condition->value})
                   : readUsers(" ORDER BY id", {});
  if (!users)
    return core::unexpected(users.error());
  if (!condition && users->size() > 1) {
    if (core::Error error = attachAllGroups(*users))
      return core::unexpected(error);
  } else {
    for (sqlUser& user : *users) {
      auto groups = loadUserGroups(user.ID);
      if (!groups)
        return core::unexpected(
            tools::wrapAfter("failed to load user groups for user " + user.ID + ": ",
                             groups.error(), ERROR_LOCATION));
      user.Groups = std::move(*groups);
    }
  }
  auto resources = store::resourcesOf(*users, kUserResource);
  if (!resources)
    return resources;
  return store::finishListing(*queryResourceCache_, key, std::move(*resources), filter, sort,
                              pagination);
}

core::Error UserStore::Insert(const scim::db::Context& context, scim::prop::Resource& resource) {
  store::WriteCacheGuard guard(*queryResourceCache_);
  auto user = newUserFromResource(resource);
  if (!user)
    return user.error();
  tools::db::TxOptions options;
  if (provider_ == "postgresql")
    options.isolation = tools::db::Isolation::Serializable;
  auto tx = db_->Begin(options);
  if (!tx)
    return store::retryable(tx.error());
  auto existing =
      (*tx)->Query("SELECT id, posix_name FROM licensed_users WHERE user_id = $1", {user->UserID});
  if (!existing)
    return store::retryable(existing.error());
  std::string id;
  if (existing->size() > 0) {
    store::RowReader row(*existing, 0, "licensed_users");
    id = row.text(0);
    const std::string storedName = row.text(1);
    if (row.error())
      return row.error();
    tools::log::Default().Debug(
        "Found existing user",
        {tools::log::Int("uid", user->UserID), tools::log::String("posix_name", storedName)});
    if (storedName != user->POSIXName)
      return tools::db::RetryError(tools::newError(
          "duplicate user_id " + std::to_string(user->UserID) +
              " with different posix_name: existing=" + storedName + ", new=" + user->POSIXName,
          ERROR_LOCATION));
  }
  // Checked inside the write transaction (IMMEDIATE on SQLite, serializable on PostgreSQL), so
  // that two creates of one name cannot both pass a check made before either wrote.
  std::string clashQuery =
      "SELECT id FROM licensed_users WHERE user_id != $1 AND (user_name = $2 OR posix_name = $3";
  Params clashParams{user->UserID, user->UserName, user->POSIXName};
  if (!user->HomeDirectory.empty()) {
    clashQuery += " OR homedir = $4";
    clashParams.push_back(user->HomeDirectory);
  }
  auto clash = (*tx)->Query(clashQuery + ")", clashParams);
  if (!clash)
    return store::retryable(clash.error());
  if (clash->size() > 0)
    return tools::wrap(scim::spec::ErrUniqueness,
                       "user with userName " + user->UserName + ", posixUserName " +
                           user->POSIXName + ", or homeDirectory " + user->HomeDirectory +
                           " already exists",
                       ERROR_LOCATION);
  if (!id.empty()) {
    auto updated = (*tx)->Query(
        "UPDATE licensed_users SET user_name = $1, active = $2, is_admin = $3, user_id = $4, "
        "email = $5, posix_name = $6, display_name = $7, shadow = $8, version = $9, "
        "homedir = $10 WHERE id = $11",
        {user->UserName, user->Active, user->Admin, user->UserID, user->Email, user->POSIXName,
         optionalText(user->DisplayName), user->Password, user->Version, user->HomeDirectory,
         *store::decimalId(id)});
    if (!updated)
      return updated.error();
  } else {
    auto inserted = (*tx)->Query(
        "INSERT INTO licensed_users (user_name, active, locked, last_sign_in, is_admin, "
        "user_id, email, posix_name, display_name, shadow, homedir) VALUES ($1, $2, $3, $4, "
        "$5, $6, $7, $8, $9, $10, $11) RETURNING id",
        {user->UserName, user->Active, user->Locked, std::string(), user->Admin, user->UserID,
         user->Email, user->POSIXName, optionalText(user->DisplayName), user->Password,
         user->HomeDirectory});
    if (!inserted)
      return store::retryable(inserted.error());
    store::RowReader row(*inserted, 0, "licensed_users");
    id = row.text(0);
    if (row.error())
      return row.error();
  }
  bool createdHome = false;
  if (mkhomedir_) {
    const auto uid = static_cast<uid_t>(user->UserID);
    if (core::Error error = homedir::CreateHomeDirectoryFromSkeleton(
            user->HomeDirectory, uid, static_cast<gid_t>(uid), homedir::kSkeletonDirectory,
            &createdHome))
      return error;
  }
  if (core::Error error = (*tx)->Commit()) {
    // The row is gone, so the home made for it would only block the next try.
    if (createdHome)
      (void)homedir::RemoveHomeDirectoryTree(user->HomeDirectory);
    return store::retryable(error);
  }
  auto stored = Get(context, id, std::nullopt);
  if (!stored)
    return stored.error();
  resource = std::move(*stored);
  return core::Success();
}

core::Error UserStore::Replace(const scim::db::Context& context,
                               const scim::prop::Resource& reference,
                               scim::prop::Resource& replacement) {
  store::WriteCacheGuard guard(*queryResourceCache_);
  auto before = newUserFromResource(reference);
  if (!before)
    return before.error();
  auto after = newUserFromResource(replacement);
  if (!after)
    return after.error();
  const auto id = store::decimalId(before->ID);
  if (!id)
    return notFound("user not found");
  auto tx = db_->Begin();
  if (!tx)
    return tx.error();
  auto version = (*tx)->Query("SELECT version FROM licensed_users WHERE id = $1", {*id});
  if (!version)
    return version.error();
  if (version->size() == 0)
    return notFound("user not found");
  if (version->values[0][0].value_or("") != before->Version)
    return tools::wrap(scim::spec::ErrConflict, "user update conflict", ERROR_LOCATION);
  if (after->POSIXName.empty())
    after->POSIXName = before->POSIXName;
  if (after->HomeDirectory.empty())
    after->HomeDirectory = before->HomeDirectory;
  auto holder =
      (*tx)->Query("SELECT user_name FROM licensed_users where user_id = $1 and posix_name != $2",
                   {after->UserID, before->POSIXName});
  if (!holder)
    return holder.error();
  if (holder->size() > 0 && !holder->values[0][0].value_or("").empty())
    return tools::wrap(
        scim::spec::ErrUniqueness,
        "User " + *holder->values[0][0] + " has user_id " + std::to_string(after->UserID),
        ERROR_LOCATION);
  // The version condition makes the check above and the write one step: a replace that
  // another one overtook since changes nothing and is refused.
  auto updated = (*tx)->Query(
      "UPDATE licensed_users SET user_name = $1, active = $2, locked = $3, last_sign_in = $4, "
      "is_admin = $5, user_id = $6, email = $7, posix_name = $8, display_name = $9, "
      "shadow = $10, version = $11, homedir = $12 WHERE id = $13 AND version = $14",
      {after->UserName, after->Active, after->Locked, after->LastSignIn, after->Admin,
       after->UserID, after->Email, after->POSIXName, optionalText(after->DisplayName),
       after->Password, after->Version, after->HomeDirectory, *id, before->Version});
  if (!updated)
    return updated.error();
  if (updated->affected == 0)
    return tools::wrap(scim::spec::ErrConflict, "user update conflict", ERROR_LOCATION);
  const bool moveHome = mkhomedir_ && after->HomeDirectory != before->HomeDirectory;
  if (moveHome) {
    if (core::Error error =
            homedir::RenameHomeDirectory(before->HomeDirectory, after->HomeDirectory))
      return error;
  }
  if (core::Error error = (*tx)->Commit()) {
    // The stored path is still the old one: put the directory back there.
    if (moveHome)
      (void)homedir::RenameHomeDirectory(after->HomeDirectory, before->HomeDirectory);
    return error;
  }
  auto stored = Get(context, before->ID, std::nullopt);
  if (!stored)
    return stored.error();
  replacement = std::move(*stored);
  return core::Success();
}

core::Error UserStore::Delete(const scim::db::Context&, const scim::prop::Resource& resource) {
  store::WriteCacheGuard guard(*queryResourceCache_);
  auto user = newUserFromResource(resource);
  if (!user)
    return user.error();
  if (!user->Locked)
    return tools::wrap(scim::spec::ErrInvalidValue, "user " + user->UserName + " is not locked",
                       ERROR_LOCATION);
  auto tx = db_->Begin();
  if (!tx)
    return tx.error();
  auto cleared = (*tx)->Query("DELETE FROM vscode_state WHERE user_id = $1", {user->UserID});
  if (!cleared)
    return cleared.error();
  // Fixed table and column names; only the user name is bound.
  static const char* const kByUserName[][2] = {{"idcrest_tokens", "username"},
                                               {"oauth2_tokens", "user_name"},
                                               {"vscode_session_state", "username"},
                                               {"corvane_session_state", "username"}};
  for (const auto& [table, column] : kByUserName) {
    auto deleted = (*tx)->Query(std::string("DELETE FROM ") + table + " WHERE " + column + " = $1",
                                {user->UserName});
    if (!deleted)
      return deleted.error();
  }
  auto deleted = (*tx)->Query("DELETE FROM licensed_users WHERE user_id = $1", {user->UserID});
  if (!deleted)
    return deleted.error();
  return (*tx)->Commit();
}

core::Error UserStore::Clear() {
  store::WriteCacheGuard guard(*queryResourceCache_);
  auto deleted = db_->Query("DELETE FROM licensed_users");
  return deleted ? core::Success() : deleted.error();
}

}  // namespace idcrest
