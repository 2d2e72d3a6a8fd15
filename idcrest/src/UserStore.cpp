#include <idcrest/UserStore.hpp>

#include <scim/crud/Operations.hpp>
#include <scim/facade/Facade.hpp>
#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>
#include <tools_common/Log.hpp>

#include <scim/LowerCase.hpp>

#include <idcrest/HomeDir.hpp>
#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/RequestContext.hpp>
#include <idcrest/Schemas.hpp>
#include <idcrest/Tables.hpp>

#include "Lookup.hpp"
#include "StoreSupport.hpp"

namespace idcrest {

namespace {

using scim::prop::RawValue;
using tools::db::Param;
using tools::db::Params;

constexpr const char* kSelectUsers =
    "SELECT id, created, last_modified, version, user_name, display_name, active = '1' AS "
    "active_flag, locked = '1' AS locked_flag, last_sign_in, is_admin, user_id, shadow, "
    "posix_name, email, homedir FROM licensed_users";
// The users' groups come with them in one statement (a row per membership, or one row with
// null group columns), each user's in display-name order.
constexpr const char* kWithGroups =
    ") u LEFT JOIN groups_licensed_users glu ON glu.user_id = u.id LEFT JOIN groups g ON g.id = "
    "glu.group_id ORDER BY u.id, g.display_name";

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

// Another write changed the user since the service read it: the whole change may run again.
core::Error updateConflict() {
  return tools::db::RetryError(
      tools::wrap(scim::spec::ErrConflict, "user update conflict", ERROR_LOCATION));
}

bool sameText(std::string_view a, std::string_view b) {
  return scim::spec::lowerCase(a) == scim::spec::lowerCase(b);
}

// The rows a comparison of one identity can hold for, from the index.
lookup::LeafIds userLeaf(const Directory::Lookup& index) {
  return [&index](lookup::Target target, const RawValue& value) -> core::Result<lookup::Ids> {
    return store::idsFromIndex(index, false, target, value);
  };
}

core::Error alreadyExists(const sqlUser& user) {
  return tools::wrap(scim::spec::ErrUniqueness,
                     "user with userName " + user.UserName + ", posixUserName " + user.POSIXName +
                         ", or homeDirectory " + user.HomeDirectory + " already exists",
                     ERROR_LOCATION);
}

UserIdentity identityOf(const sqlUser& user, std::int64_t id) {
  return {id, user.UserName, user.UserID, user.POSIXName, user.HomeDirectory};
}

// Identities to look for; an absent one is not looked for.
struct Identities {
  std::optional<std::string> userName;
  std::optional<std::string> posixName;
  std::optional<std::string> homeDirectory;
};

// Whether a stored user other than `self`, and with another uid than `uid` when given, holds
// one of the identities, under the SCIM rules for texts (letter case ignored). Read from the
// index's proposals when there is an index, else with an SQL condition.
core::Result<bool> identitiesTaken(tools::db::Transaction& tx, tools::db::Provider provider,
                                   const std::optional<Directory::Lookup>& index,
                                   const Identities& wanted, std::optional<std::int64_t> self,
                                   std::optional<std::int64_t> uid) {
  const std::pair<const std::optional<std::string>*, UserText> kinds[] = {
      {&wanted.userName, UserText::UserName},
      {&wanted.posixName, UserText::PosixName},
      {&wanted.homeDirectory, UserText::HomeDirectory}};
  const char* const columns[] = {"user_name", "posix_name", "homedir"};
  const std::string select =
      "SELECT id, user_name, posix_name, homedir, user_id FROM licensed_users";
  tools::db::Rows rows;
  if (index) {
    std::vector<std::int64_t> ids;
    for (const auto& [text, kind] : kinds) {
      if (*text) {
        for (std::int64_t id : index->users(kind, **text))
          ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty())
      return false;
    auto read = tx.Query(select + " WHERE id IN (" + store::placeholders(1, ids.size()) + ")",
                         store::idParams(ids));
    if (!read)
      return core::unexpected(read.error());
    rows = std::move(*read);
  } else {
    std::string where;
    Params params;
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
      if (!*kinds[i].first)
        continue;
      params.push_back(scim::spec::lowerCase(**kinds[i].first));
      where += (where.empty() ? " WHERE " : " OR ") +
               sqlFoldedEquals(columns[i], static_cast<int>(params.size()), provider);
    }
    if (params.empty())
      return false;
    auto read = tx.Query(select + where, params);
    if (!read)
      return core::unexpected(read.error());
    rows = std::move(*read);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    store::RowReader row(rows, i, "licensed_users");
    const std::int64_t id = row.integer(0);
    const std::string stored[] = {row.text(1), row.text(2), row.textOrEmpty(3)};
    const std::int64_t storedUid = row.integer(4);
    if (row.error())
      return core::unexpected(row.error());
    if ((self && id == *self) || (uid && storedUid == *uid))
      continue;
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
      if (*kinds[k].first && sameText(stored[k], **kinds[k].first))
        return true;
    }
  }
  return false;
}

// The stored rows with the uid (id and POSIX name, in id order).
core::Result<tools::db::Rows> rowsWithUid(tools::db::Transaction& tx,
                                          const std::optional<Directory::Lookup>& index,
                                          std::int64_t uid, const char* columns) {
  const std::string select =
      std::string("SELECT ") + columns + " FROM licensed_users WHERE user_id = $1";
  if (!index)
    return tx.Query(select + " ORDER BY id", {uid});
  const std::vector<std::int64_t> ids = index->usersWithUid(uid);
  if (ids.empty())
    return tools::db::Rows();
  Params params{uid};
  params.insert(params.end(), ids.begin(), ids.end());
  return tx.Query(select + " AND id IN (" + store::placeholders(2, ids.size()) + ") ORDER BY id",
                  params);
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
    if (core::Error error = store::setAt(*resource, {"emails"}, std::move(emails)))
      return core::unexpected(error);
  }
  if (!Groups.empty()) {
    RawValue::List groups;
    for (const UserGroup& group : Groups)
      groups.emplace_back(RawValue::Table{{"value", group.Value},
                                          {"$ref", group.Ref},
                                          {"display", group.Display},
                                          {"type", group.Type}});
    if (core::Error error = store::setAt(*resource, {"groups"}, std::move(groups)))
      return core::unexpected(error);
  }
  if (core::Error error = store::setAt(*resource, {"meta", "location"},
                                       RawValue(UserResourceType()->Endpoint() + "/" + ID)))
    return core::unexpected(error);
  // No password is no shadowPassword: the empty text would be a value that filters compare
  // with and find.
  if (Password.empty()) {
    if (core::Error error = store::unsetAt(*resource, {kUserExtensionURN, "shadowPassword"}))
      return core::unexpected(error);
  }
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
                     std::string username, std::shared_ptr<ResourceCache> cache, bool mkhomedir,
                     std::shared_ptr<Directory> directory)
    : db_(std::move(db)),
      provider_(std::move(provider)),
      username_(std::move(username)),
      queryResourceCache_(std::move(cache)),
      mkhomedir_(mkhomedir),
      directory_(std::move(directory)) {}

core::Result<std::vector<sqlUser>> UserStore::readUsers(const std::string& where,
                                                        const Params& params) {
  auto rows = db_->Query("SELECT u.*, g.uuid, COALESCE(g.display_name, '') FROM (" +
                             std::string(kSelectUsers) + where + kWithGroups,
                         params);
  if (!rows)
    return core::unexpected(rows.error());
  std::vector<sqlUser> users;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    store::RowReader row(*rows, i, "licensed_users");
    const std::string id = row.text(0);
    if (row.error())
      return core::unexpected(row.error());
    if (users.empty() || users.back().ID != id) {
      sqlUser user;
      user.ID = id;
      const std::string created = row.text(1);
      const std::string lastModified = row.text(2);
      user.Version = store::entityTag(row.text(3));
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
    if (const std::optional<std::string> uuid = row.optionalText(15)) {
      UserGroup group;
      group.Value = *uuid;
      group.Ref = "/Groups/" + group.Value;
      group.Display = row.text(16);
      group.Type = "direct";
      if (row.error())
        return core::unexpected(tools::wrapAfter(
            "failed to load user groups: ",
            tools::wrapAfter("failed to scan group row: ", row.error(), ERROR_LOCATION),
            ERROR_LOCATION));
      users.back().Groups.push_back(std::move(group));
    }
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
  return users->front().Resource();
}

store::Reads UserStore::reads() {
  return store::readsOver(
      UserResourceType(), "licensed_users", *db_, *queryResourceCache_, directory_.get(),
      [this](const std::string& where, const Params& params) { return readUsers(where, params); },
      kUserResource, [](const sqlUser& user) { return *store::decimalId(user.ID); },
      [this](std::string_view filter) { return OptimizeQuery(filter, db_->provider()); }, userLeaf);
}

core::Result<std::int64_t> UserStore::Count(const scim::db::Context& context,
                                            const std::string& filter) {
  return store::count(reads(), rootAccessOf(context), filter);
}

core::Result<std::vector<scim::prop::Resource>> UserStore::Query(
    const scim::db::Context& context, const std::string& filter,
    const std::optional<scim::crud::Sort>& sort,
    const std::optional<scim::crud::Pagination>& pagination,
    const std::optional<scim::crud::Projection>& projection) {
  return store::query(reads(), rootAccessOf(context), filter, sort, pagination, projection);
}

core::Error UserStore::Insert(const scim::db::Context& context, scim::prop::Resource& resource) {
  store::WriteCacheGuard guard(*queryResourceCache_);
  auto user = newUserFromResource(resource);
  if (!user)
    return user.error();
  // The write section: no other write of this process runs until the index took this one,
  // so the checks below and the insert are one step for every create of the process.
  tools::db::TxOptions options;
  if (provider_ == "postgresql")
    options.isolation = tools::db::Isolation::Serializable;
  auto started = store::beginWrite(directory_.get(), *db_, options);
  if (!started)
    return started.error();
  tools::db::Transaction* tx = started->tx;
  const std::optional<Directory::Lookup>& lookup = started->lookup();
  Directory::Write* section = started->section();
  auto existing = rowsWithUid(*tx, lookup, user->UserID, "id, posix_name");
  if (!existing)
    return store::writeFailure(section, existing.error());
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
    // POSIX names compare as SCIM compares them: letter case ignored.
    if (!sameText(storedName, user->POSIXName))
      return tools::db::RetryError(tools::newError(
          "duplicate user_id " + std::to_string(user->UserID) +
              " with different posix_name: existing=" + storedName + ", new=" + user->POSIXName,
          ERROR_LOCATION));
  }
  // Checked inside the write transaction and the write section, so that two creates of one
  // name cannot both pass a check made before either wrote.
  Identities wanted{user->UserName, user->POSIXName, std::nullopt};
  if (!user->HomeDirectory.empty())
    wanted.homeDirectory = user->HomeDirectory;
  auto taken = identitiesTaken(*tx, db_->provider(), lookup, wanted, std::nullopt, user->UserID);
  if (!taken)
    return store::writeFailure(section, taken.error());
  if (*taken)
    return alreadyExists(*user);
  if (!id.empty()) {
    auto updated = tx->Query(
        "UPDATE licensed_users SET user_name = $1, active = $2, is_admin = $3, user_id = $4, "
        "email = $5, posix_name = $6, display_name = $7, shadow = $8, version = $9, "
        "homedir = $10 WHERE id = $11",
        {user->UserName, user->Active, user->Admin, user->UserID, user->Email, user->POSIXName,
         optionalText(user->DisplayName), user->Password, store::storedVersion(user->Version),
         user->HomeDirectory, *store::decimalId(id)});
    if (!updated)
      return store::writeFailure(section, updated.error());
  } else {
    auto inserted = tx->Query(
        "INSERT INTO licensed_users (user_name, active, locked, last_sign_in, is_admin, "
        "user_id, email, posix_name, display_name, shadow, homedir) VALUES ($1, $2, $3, $4, "
        "$5, $6, $7, $8, $9, $10, $11) RETURNING id",
        {user->UserName, user->Active, user->Locked, std::string(), user->Admin, user->UserID,
         user->Email, user->POSIXName, optionalText(user->DisplayName), user->Password,
         user->HomeDirectory});
    if (!inserted)
      return store::writeFailure(section, inserted.error());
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
  if (section != nullptr)
    section->PutUser(identityOf(*user, *store::decimalId(id)));
  if (core::Error error = started->commit()) {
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
  auto started = store::beginWrite(directory_.get(), *db_);
  if (!started)
    return started.error();
  tools::db::Transaction* tx = started->tx;
  const std::optional<Directory::Lookup>& lookup = started->lookup();
  Directory::Write* section = started->section();
  auto version = tx->Query("SELECT version FROM licensed_users WHERE id = $1", {*id});
  if (!version)
    return store::writeFailure(section, version.error());
  if (version->size() == 0)
    return notFound("user not found");
  // The reference carries the version as an entity tag; the row holds it as stored.
  const std::string storedVersion = version->values[0][0].value_or("");
  if (store::entityTag(storedVersion) != before->Version)
    return updateConflict();
  if (after->POSIXName.empty())
    after->POSIXName = before->POSIXName;
  if (after->HomeDirectory.empty())
    after->HomeDirectory = before->HomeDirectory;
  auto holders = rowsWithUid(*tx, lookup, after->UserID, "user_name, posix_name");
  if (!holders)
    return store::writeFailure(section, holders.error());
  for (std::size_t i = 0; i < holders->size(); ++i) {
    store::RowReader row(*holders, i, "licensed_users");
    const std::string userName = row.textOrEmpty(0);
    const std::string posixName = row.textOrEmpty(1);
    if (row.error())
      return row.error();
    if (!sameText(posixName, before->POSIXName) && !userName.empty())
      return tools::wrap(scim::spec::ErrUniqueness,
                         "User " + userName + " has user_id " + std::to_string(after->UserID),
                         ERROR_LOCATION);
  }
  // A name or home that changes may not be another user's: checked here, in the write
  // section, since the services' own checks ran before it.
  if (!sameText(after->UserName, before->UserName) ||
      !sameText(after->POSIXName, before->POSIXName) ||
      !sameText(after->HomeDirectory, before->HomeDirectory)) {
    Identities changed;
    if (!sameText(after->UserName, before->UserName))
      changed.userName = after->UserName;
    if (!sameText(after->POSIXName, before->POSIXName))
      changed.posixName = after->POSIXName;
    if (!sameText(after->HomeDirectory, before->HomeDirectory) && !after->HomeDirectory.empty())
      changed.homeDirectory = after->HomeDirectory;
    auto taken = identitiesTaken(*tx, db_->provider(), lookup, changed, *id, std::nullopt);
    if (!taken)
      return store::writeFailure(section, taken.error());
    if (*taken)
      return alreadyExists(*after);
  }
  // The version condition makes the check above and the write one step: a replace that
  // another one overtook since changes nothing and is refused.
  auto updated = tx->Query(
      "UPDATE licensed_users SET user_name = $1, active = $2, locked = $3, last_sign_in = $4, "
      "is_admin = $5, user_id = $6, email = $7, posix_name = $8, display_name = $9, "
      "shadow = $10, version = $11, homedir = $12 WHERE id = $13 AND version = $14",
      {after->UserName, after->Active, after->Locked, after->LastSignIn, after->Admin,
       after->UserID, after->Email, after->POSIXName, optionalText(after->DisplayName),
       after->Password, store::storedVersion(after->Version), after->HomeDirectory, *id,
       storedVersion});
  if (!updated)
    return store::writeFailure(section, updated.error());
  if (updated->affected == 0)
    return updateConflict();
  const bool moveHome = mkhomedir_ && after->HomeDirectory != before->HomeDirectory;
  if (moveHome) {
    if (core::Error error =
            homedir::RenameHomeDirectory(before->HomeDirectory, after->HomeDirectory))
      return error;
  }
  if (section != nullptr)
    section->PutUser(identityOf(*after, *id));
  if (core::Error error = started->commit()) {
    // The stored path is still the old one: put the directory back there.
    if (moveHome)
      (void)homedir::RenameHomeDirectory(after->HomeDirectory, before->HomeDirectory);
    return store::retryable(error);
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
  auto started = store::beginWrite(directory_.get(), *db_);
  if (!started)
    return started.error();
  tools::db::Transaction* tx = started->tx;
  const std::optional<Directory::Lookup>& lookup = started->lookup();
  Directory::Write* section = started->section();
  auto cleared = tx->Query("DELETE FROM vscode_state WHERE user_id = $1", {user->UserID});
  if (!cleared)
    return store::writeFailure(section, cleared.error());
  // Fixed table and column names; only the user name is bound.
  static const char* const kByUserName[][2] = {{"idcrest_tokens", "username"},
                                               {"oauth2_tokens", "user_name"},
                                               {"vscode_session_state", "username"},
                                               {"corvane_session_state", "username"}};
  for (const auto& [table, column] : kByUserName) {
    auto deleted = tx->Query(std::string("DELETE FROM ") + table + " WHERE " + column + " = $1",
                             {user->UserName});
    if (!deleted)
      return store::writeFailure(section, deleted.error());
  }
  auto deleted = tx->Query("DELETE FROM licensed_users WHERE user_id = $1", {user->UserID});
  if (!deleted)
    return store::writeFailure(section, deleted.error());
  if (section != nullptr && lookup) {
    for (const std::int64_t removed : lookup->usersWithUid(user->UserID))
      section->RemoveUser(removed);
  }
  if (core::Error error = started->commit())
    return store::retryable(error);
  return core::Success();
}

core::Error UserStore::Clear() {
  store::WriteCacheGuard guard(*queryResourceCache_);
  return store::clearTable(directory_.get(), *db_, "licensed_users");
}

}  // namespace idcrest
