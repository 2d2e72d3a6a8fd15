/*
 * Maps users between the licensed_users table, the sqlUser row and the SCIM resource, and carries
 * out the reads and writes on them. Searches use one joined statement in which users arrive with
 * their groups, and usersOf folds its rows into one sqlUser per user. Insert, Replace and Delete
 * run through write(), each as one transaction that changes the tables and then tells the
 * directory index. Insert and Replace first check that no other user holds the identities, may
 * create or move the home directory before the commit, and work on a fresh copy of the user at
 * each try.
 */
#include <idcrest/UserStore.hpp>

#include <scim/crud/Operations.hpp>
#include <scim/facade/Facade.hpp>
#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>
#include <tools_common/Log.hpp>

#include <idcrest/HomeDir.hpp>
#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/RequestContext.hpp>
#include <idcrest/Schemas.hpp>
#include <idcrest/Tables.hpp>

#include "Lookup.hpp"
#include "PosixSupport.hpp"
#include "StoreSupport.hpp"

namespace idcrest {

namespace {

using scim::prop::RawValue;
using store::sameText;
using tools::db::Param;
using tools::db::Params;

// usersOf reads these by position, id at 0 up to homedir at 14, with the group's uuid and name
// following at 15 and 16, and Replace takes the version from 3. A column added or moved here must
// be matched in both. The comparisons with '1' turn the stored flags into booleans.
constexpr const char* kUserColumns =
    "id, created, last_modified, version, user_name, display_name, active = '1' AS "
    "active_flag, locked = '1' AS locked_flag, last_sign_in, is_admin, user_id, shadow, "
    "posix_name, email, homedir";
const std::string kSelectUsers = std::string("SELECT ") + kUserColumns + " FROM licensed_users";
// The users' groups come with them in one statement (a row per membership, or one row with
// null group columns), each user's in display-name order.
constexpr const char* kWithGroups =
    ") u LEFT JOIN groups_licensed_users glu ON glu.user_id = u.id LEFT JOIN groups g ON g.id = "
    "glu.group_id ORDER BY u.id, g.display_name";
// What the identity checks of a write read of a stored user.
constexpr const char* kIdentityColumns = "id, user_name, posix_name, homedir, user_id";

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

core::Error uniqueness(const std::string& message) {
  return tools::wrap(scim::spec::ErrUniqueness, message, ERROR_LOCATION);
}

// Another write changed the user since the service read it: the whole change may run again.
core::Error updateConflict() {
  return tools::db::RetryError(
      tools::wrap(scim::spec::ErrConflict, "user update conflict", ERROR_LOCATION));
}

// The rows a comparison of one identity can hold for, from the index.
lookup::LeafIds userLeaf(const Directory::Lookup& index) {
  // The returned function keeps a reference to the index, so it must not outlive it.
  return [&index](lookup::Target target, const RawValue& value) -> core::Result<lookup::Ids> {
    return store::idsFromIndex(index, false, target, value);
  };
}

// Whether two users agree in every column a replace writes.
bool sameWrittenColumns(const sqlUser& a, const sqlUser& b) {
  // Version is left out because Replace compares it separately, and the times and groups because a
  // replace does not write them.
  return a.UserName == b.UserName && a.Active == b.Active && a.Locked == b.Locked &&
         a.LastSignIn == b.LastSignIn && a.Admin == b.Admin && a.UserID == b.UserID &&
         a.Email == b.Email && a.POSIXName == b.POSIXName && a.DisplayName == b.DisplayName &&
         a.Password == b.Password && a.HomeDirectory == b.HomeDirectory;
}

core::Error alreadyExists(const sqlUser& user) {
  return uniqueness("user with userName " + user.UserName + ", posixUserName " + user.POSIXName +
                    ", or homeDirectory " + user.HomeDirectory + " already exists");
}

// The row id is passed apart because a user converted for an insert does not yet carry the id of
// its row.
UserIdentity identityOf(const sqlUser& user, std::int64_t id) {
  return {id, user.UserName, user.UserID, user.POSIXName, user.HomeDirectory};
}

// A stored user as the identity checks read it.
struct Holder {
  std::int64_t id = 0;
  std::string userName;
  std::string posixName;
  std::string homeDirectory;
  std::int64_t uid = 0;
};

// What to look for among the stored users: the texts present, and the uid unless 0.
std::vector<store::Wanted> wantedUsers(const std::optional<std::string>& userName,
                                       const std::optional<std::string>& posixName,
                                       const std::optional<std::string>& homeDirectory,
                                       std::int64_t uid) {
  // Each entry pairs a column and value for SQL with the matching lookup for the index, so either
  // source can answer it. A user ada with POSIX name ada, no home and uid 0 gives two entries, for
  // user_name and posix_name.
  std::vector<store::Wanted> wanted;
  const std::pair<const std::optional<std::string>*, std::pair<const char*, UserText>> texts[] = {
      {&userName, {"user_name", UserText::UserName}},
      {&posixName, {"posix_name", UserText::PosixName}},
      {&homeDirectory, {"homedir", UserText::HomeDirectory}}};
  for (const auto& [text, column] : texts) {
    // The lambda below takes a copy of the text: the array holds pointers to the arguments, which
    // the returned entries may outlive.
    if (*text)
      wanted.push_back({column.first, **text,
                        [kind = column.second, value = **text](const Directory::Lookup& index) {
                          return index.users(kind, value);
                        }});
  }
  if (uid != 0)
    wanted.push_back({"user_id", uid,
                      [uid](const Directory::Lookup& index) { return index.usersWithUid(uid); }});
  return wanted;
}

// The stored users that may hold one of the wanted identities, in id order.
core::Result<std::vector<Holder>> userHolders(store::WriteStart& write,
                                              tools::db::Provider provider,
                                              const std::vector<store::Wanted>& wanted) {
  // The rows are candidates, and which wanted value brought a row in is not told, so the callers
  // compare the fields again.
  auto rows = store::holders(write, provider, "licensed_users", kIdentityColumns, wanted);
  if (!rows)
    return core::unexpected(rows.error());
  std::vector<Holder> holders;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    store::RowReader row(*rows, i, "licensed_users");
    Holder holder{row.integer(0), row.textOrEmpty(1), row.textOrEmpty(2), row.textOrEmpty(3),
                  row.integer(4)};
    if (row.error())
      return core::unexpected(row.error());
    holders.push_back(std::move(holder));
  }
  // A fixed order makes the outcome repeatable: the lowest row id is the first to be reused or
  // reported as a clash.
  std::sort(holders.begin(), holders.end(),
            [](const Holder& a, const Holder& b) { return a.id < b.id; });
  return holders;
}

// Works in two ways. With a null map the rows are one user's groups, starting at column first, and
// are returned. With a map, column 0 is the user's id, the groups are filed under it, and the
// returned list stays empty. Groups keep the order of the query in either case.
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
  // Built once and shared. Email and Groups are missing from the list because in the resource they
  // are lists of tables, not single values; Resource() writes both, and newUserFromResource reads
  // the email back.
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
    // The one stored address becomes a primary address of type work, which is the only form
    // newUserFromResource accepts, so an export read back gives the same Email.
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
  if (core::Error error = store::setLocation(*resource, *UserResourceType(), ID))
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
  return store::mustResourceOf(*this, "user");
}

core::Result<sqlUser> newUserFromResource(const scim::prop::Resource& resource) {
  auto imported = store::importRow<sqlUser>(resource);
  if (!imported)
    return imported;
  sqlUser& user = *imported;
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
        // An entry counts only with primary true, type work and a text value; others are passed
        // over. There is no early exit, so the last matching entry wins: two such entries with
        // values a and b leave b in Email.
        if (primary == email->end() || primary->second.asBool() == nullptr ||
            !*primary->second.asBool() || type == email->end() ||
            type->second.asText() == nullptr || *type->second.asText() != "work" ||
            value == email->end() || value->second.asText() == nullptr)
          continue;
        user.Email = *value->second.asText();
      }
    }
  }
  return imported;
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
    : TableStore(std::move(db), std::move(provider), std::move(username), std::move(cache),
                 std::move(directory), "licensed_users", posix::Side::Users),
      mkhomedir_(mkhomedir) {}

namespace {

// The users of rows of kSelectUsers followed by a group's uuid and display name (null for
// none), a row per membership in user order.
core::Result<std::vector<sqlUser>> usersOf(const tools::db::Rows& rows) {
  std::vector<sqlUser> users;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    store::RowReader row(rows, i, "licensed_users");
    const std::string id = row.text(0);
    if (row.error())
      return core::unexpected(row.error());
    // Only the last user is compared, so the rows of one user must lie together. Rows with ids 7,
    // 7 and 9 give two users, the first with a group from each of its two rows.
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
      // One check covers the reads above, and it comes before the times are parsed, so a column
      // that failed is reported as such and not as a bad date.
      if (row.error())
        return core::unexpected(row.error());
      auto times = parseTimestamps(created, lastModified);
      if (!times)
        return core::unexpected(times.error());
      user.CreatedInt = times->first;
      user.LastModifiedInt = times->second;
      users.push_back(std::move(user));
    }
    // A null uuid comes from the LEFT JOIN for a user without groups, or from the NULL columns
    // that Insert and Replace put in its place.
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

}  // namespace

core::Result<std::vector<sqlUser>> UserStore::readUsers(const std::string& where,
                                                        const Params& params) {
  // The condition sits inside the subselect, where only licensed_users is in scope, so names such
  // as id cannot clash with those of groups, and a chosen user keeps all of its membership rows.
  // kWithGroups begins with the parenthesis that closes the subselect. Its ORDER BY decides the
  // order of the result and puts each user's rows together, as usersOf needs.
  auto rows = db_->Query("SELECT u.*, g.uuid, COALESCE(g.display_name, '') FROM (" +
                             std::string(kSelectUsers) + where + kWithGroups,
                         params);
  if (!rows)
    return core::unexpected(rows.error());
  return usersOf(*rows);
}

core::Result<std::vector<UserGroup>> UserStore::loadUserGroups(const std::string& id) {
  const auto internal = store::decimalId(id);
  // An id that is not decimal belongs to no row, so it gives an empty list and not an error.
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
  // Column 0 is the user's id and the group starts at 1. Users without groups get no entry in the
  // map.
  auto scanned = groupRows(*rows, 1, &all);
  if (!scanned)
    return core::unexpected(scanned.error());
  return all;
}

// The projection is unnamed and unused, so the whole user comes back whatever the caller asks for.
core::Result<scim::prop::Resource> UserStore::Get(const scim::db::Context& context,
                                                  const std::string& id,
                                                  const std::optional<scim::crud::Projection>&) {
  // A non-decimal id names no row; on PostgreSQL binding it would be a statement error.
  const auto internal = store::decimalId(id);
  if (!internal)
    return core::unexpected(notFound("user " + id + " not found"));
  return guardedResult<scim::prop::Resource>(
      context, "get a user", [&]() -> core::Result<scim::prop::Resource> {
        auto users = readUsers(" WHERE id = $1", {*internal});
        if (!users)
          return core::unexpected(users.error());
        if (users->empty())
          return core::unexpected(notFound("user " + id + " not found"));
        return users->front().Resource();
      });
}

store::Reads UserStore::reads() {
  // The callbacks hold this store by pointer, so the Reads must not outlive it. The id callback
  // dereferences without a test because a user read from the table has its ID from the integer id
  // column.
  return store::readsOver(
      UserResourceType(), "licensed_users", *db_, *queryResourceCache_, directory_.get(),
      [this](const std::string& where, const Params& params) { return readUsers(where, params); },
      kUserResource, [](const sqlUser& user) { return *store::decimalId(user.ID); },
      [this](std::string_view filter) { return OptimizeQuery(filter, db_->provider()); }, userLeaf);
}

// Decides whether a new user becomes a new row or takes over an old one. An empty result means
// insert; a value is the id of the row to update. For uid 1005 and POSIX name ada, a holder in row
// 12 with uid 1005 and name Ada gives 12; one with uid 1005 and name bob is a clash, and so is one
// with uid 1007 and name ada. When no uid was given, the chosen one is written into user.
core::Result<std::optional<std::string>> UserStore::checkNewUser(store::WriteStart& write,
                                                                 sqlUser& user) {
  std::optional<std::string> reused;
  const std::optional<std::string> home =
      user.HomeDirectory.empty() ? std::nullopt : std::optional<std::string>(user.HomeDirectory);
  auto holders = userHolders(write, db_->provider(),
                             wantedUsers(user.UserName, user.POSIXName, home, user.UserID));
  if (!holders)
    return core::unexpected(holders.error());
  for (const Holder& holder : *holders) {
    if (user.UserID != 0 && holder.uid == user.UserID) {
      // The row of the same uid and POSIX name (letter case ignored) is updated in place;
      // its names are this user's to keep.
      if (!sameText(holder.posixName, user.POSIXName))
        return core::unexpected(uniqueness("user ID " + std::to_string(user.UserID) +
                                           " is already taken by another user"));
      if (!reused) {
        tools::log::Default().Debug("Found existing user",
                                    {tools::log::Int("uid", user.UserID),
                                     tools::log::String("posix_name", holder.posixName)});
        reused = std::to_string(holder.id);
      }
      // The names of a row to be reused are not compared below, since they would clash with the
      // user itself.
      continue;
    }
    if (sameText(holder.userName, user.UserName) || sameText(holder.posixName, user.POSIXName) ||
        (home && sameText(holder.homeDirectory, *home)))
      return core::unexpected(alreadyExists(user));
  }
  // Reached only when nothing clashed. A row is reused only for a uid that was given, so no uid is
  // chosen for an update.
  if (user.UserID == 0) {
    auto uid = chooseFreeId(write);
    if (!uid)
      return core::unexpected(uid.error());
    user.UserID = *uid;
  }
  return reused;
}

core::Error UserStore::Insert(const scim::db::Context& context, scim::prop::Resource& resource) {
  auto converted = newUserFromResource(resource);
  if (!converted)
    return converted.error();
  // Both are set inside the body and read after the commit: id names the row in either branch,
  // while created is filled only when a new row was inserted.
  std::string id;
  std::optional<sqlUser> created;
  const core::Error error = write(
      context, "insert a user", WriteLock::Users, [&](store::WriteStart& start) -> core::Error {
        // Each try decides the uid and the clashes anew, against what the tables hold now.
        created.reset();
        // The copy matters because checkNewUser writes the chosen uid into it. On the original, a
        // second try would take the first try's uid for one the caller had asked for.
        sqlUser user = *converted;
        auto reused = checkNewUser(start, user);
        if (!reused)
          return reused.error();
        tools::db::Transaction& tx = *start.tx;
        if (*reused) {
          id = **reused;
          // The row keeps its locked and last_sign_in, which this statement does not name, and its
          // memberships. The outer created stays empty, so the answer is read back together with
          // the groups.
          auto updated = tx.Query(
              "UPDATE licensed_users SET user_name = $1, active = $2, is_admin = $3, "
              "user_id = $4, email = $5, posix_name = $6, display_name = $7, shadow = $8, "
              "version = $9, homedir = $10 WHERE id = $11",
              {user.UserName, user.Active, user.Admin, user.UserID, user.Email, user.POSIXName,
               optionalText(user.DisplayName), user.Password, store::storedVersion(user.Version),
               user.HomeDirectory, *store::decimalId(id)});
          if (!updated)
            return updated.error();
        } else {
          // The stored row comes back whole: a new user has no groups, and its answer then
          // needs no second read (which would wait for the memberships' locks).
          auto inserted = tx.Query(
              "INSERT INTO licensed_users (user_name, active, locked, last_sign_in, is_admin, "
              "user_id, email, posix_name, display_name, shadow, homedir) VALUES ($1, $2, $3, "
              "$4, $5, $6, $7, $8, $9, $10, $11) RETURNING " +
                  std::string(kUserColumns) + ", NULL, NULL",
              {user.UserName, user.Active, user.Locked, std::string(), user.Admin, user.UserID,
               user.Email, user.POSIXName, optionalText(user.DisplayName), user.Password,
               user.HomeDirectory});
          if (!inserted)
            return inserted.error();
          // The two NULLs stand at the places of the group's uuid and name, so usersOf can read
          // this row like one of a joined statement.
          auto stored = usersOf(*inserted);
          if (!stored)
            return stored.error();
          if (stored->size() != 1)
            return tools::newError("the new user's row did not come back", ERROR_LOCATION);
          id = stored->front().ID;
          created = std::move(stored->front());
        }
        // The home is made after the row was accepted and before the commit, so a refused user
        // leaves no directory and a failure here leaves no row. The group id is the same number as
        // the uid.
        if (mkhomedir_) {
          const auto uid = static_cast<uid_t>(user.UserID);
          // Tells whether this call made the directory. Only then is an undo registered, so a home
          // that was already there stays when the commit fails.
          bool created = false;
          if (core::Error made = homedir::CreateHomeDirectoryFromSkeleton(
                  user.HomeDirectory, uid, static_cast<gid_t>(uid), homedir::kSkeletonDirectory,
                  &created))
            return made;
          // The row is gone when the commit fails, so the home made for it would only block
          // the next try.
          if (created)
            start.undoOnFailure.push_back([home = user.HomeDirectory] {
              if (core::Error error = homedir::RemoveHomeDirectoryTree(home))
                tools::log::Default().Warn("Error removing the home directory of a user not stored",
                                           {tools::log::Err(error)});
            });
        }
        // This follows the steps that can fail. The local copy is used, as it holds the uid chosen
        // above; with a null section there is nothing to update.
        if (Directory::Write* section = start.section())
          section->PutUser(identityOf(user, *store::decimalId(id)));
        return core::Success();
      });
  if (error)
    return error;
  if (created) {
    auto made = created->Resource();
    if (!made)
      return made.error();
    resource = std::move(*made);
    return core::Success();
  }
  return readBack(context, id, resource);
}

core::Error UserStore::Replace(const scim::db::Context& context,
                               const scim::prop::Resource& reference,
                               scim::prop::Resource& replacement) {
  auto before = newUserFromResource(reference);
  if (!before)
    return before.error();
  auto converted = newUserFromResource(replacement);
  if (!converted)
    return converted.error();
  const auto id = store::decimalId(before->ID);
  if (!id)
    return notFound("user not found");
  const core::Error error = write(
      context, "replace a user", WriteLock::Users, [&](store::WriteStart& start) -> core::Error {
        // Copied on each try, because an empty name or home is filled in below.
        sqlUser after = *converted;
        tools::db::Transaction& tx = *start.tx;
        // Read inside the transaction, with two NULL columns where usersOf expects a group, as the
        // groups are not needed here.
        auto rows = tx.Query(
            "SELECT u.*, NULL, NULL FROM (" + std::string(kSelectUsers) + " WHERE id = $1) u",
            {*id});
        if (!rows)
          return rows.error();
        auto stored = usersOf(*rows);
        if (!stored)
          return stored.error();
        if (stored->empty())
          return notFound("user not found");
        // The reference carries the version as an entity tag, as the row read gives it.
        // The product's own writes (sign-in times, lock state) leave the version as it
        // is: a row that differs from the reference in what this write stores is
        // another write's too, and the change runs again on what is stored now.
        if (stored->front().Version != before->Version ||
            !sameWrittenColumns(stored->front(), *before))
          return updateConflict();
        // The raw text from column 3 is kept because the Version of the converted user has been
        // made into an entity tag, while the UPDATE compares with the column itself.
        const std::string storedVersion = rows->values[0][3].value_or("");
        // An empty name or home means not given, and the earlier one stays. This must come before
        // the check and the UPDATE, or the empty text would be compared and stored.
        if (after.POSIXName.empty())
          after.POSIXName = before->POSIXName;
        if (after.HomeDirectory.empty())
          after.HomeDirectory = before->HomeDirectory;
        if (core::Error taken = checkReplacedUser(start, *before, after, *id))
          return taken;
        // The version condition makes the checks above and the write one step: a
        // replace that another one overtook since changes nothing and is refused.
        auto updated = tx.Query(
            "UPDATE licensed_users SET user_name = $1, active = $2, locked = $3, "
            "last_sign_in = $4, is_admin = $5, user_id = $6, email = $7, posix_name = $8, "
            "display_name = $9, shadow = $10, version = $11, homedir = $12 WHERE id = $13 "
            "AND version = $14",
            {after.UserName, after.Active, after.Locked, after.LastSignIn, after.Admin,
             after.UserID, after.Email, after.POSIXName, optionalText(after.DisplayName),
             after.Password, store::storedVersion(after.Version), after.HomeDirectory, *id,
             storedVersion});
        if (!updated)
          return updated.error();
        // No row matched both id and version, so another write came first and nothing was changed.
        if (updated->affected == 0)
          return updateConflict();
        // The directory is moved only after the UPDATE matched a row, so a replace that was
        // overtaken moves nothing. Changing /home/ada to /home/eve renames the directory, and the
        // undo renames it back.
        if (mkhomedir_ && after.HomeDirectory != before->HomeDirectory) {
          if (core::Error moved =
                  homedir::RenameHomeDirectory(before->HomeDirectory, after.HomeDirectory))
            return moved;
          // The stored path is still the old one when the commit fails: put the
          // directory back there.
          start.undoOnFailure.push_back([from = after.HomeDirectory, to = before->HomeDirectory] {
            if (core::Error error = homedir::RenameHomeDirectory(from, to))
              tools::log::Default().Warn(
                  "Error moving a home directory back after its user's change was not stored",
                  {tools::log::Err(error)});
          });
        }
        if (Directory::Write* section = start.section())
          section->PutUser(identityOf(after, *id));
        return core::Success();
      });
  if (error)
    return error;
  // The committed row is read again, which also brings the groups that the body did not load.
  return readBack(context, before->ID, replacement);
}

core::Error UserStore::checkReplacedUser(store::WriteStart& write, const sqlUser& before,
                                         const sqlUser& after, std::int64_t self) {
  // A name or home that changes may not be another user's: checked here, in the write,
  // since the services' own checks ran before it.
  auto changed = [](const std::string& was, const std::string& is) {
    // A change of letter case alone counts as no change, so Ada to ada is not looked up. An absent
    // result leaves that identity out of the search.
    return sameText(was, is) ? std::nullopt : std::optional<std::string>(is);
  };
  const std::optional<std::string> userName = changed(before.UserName, after.UserName);
  const std::optional<std::string> posixName = changed(before.POSIXName, after.POSIXName);
  std::optional<std::string> home = changed(before.HomeDirectory, after.HomeDirectory);
  if (home && home->empty())
    home.reset();
  auto holders =
      userHolders(write, db_->provider(), wantedUsers(userName, posixName, home, after.UserID));
  if (!holders)
    return holders.error();
  for (const Holder& holder : *holders) {
    // The search includes the uid, which often stays the same, so the user's own row is expected
    // among the holders.
    if (holder.id == self)
      continue;
    if (holder.uid == after.UserID && !sameText(holder.posixName, before.POSIXName) &&
        !holder.userName.empty())
      return uniqueness("User " + holder.userName + " has user_id " + std::to_string(after.UserID));
    if ((userName && sameText(holder.userName, *userName)) ||
        (posixName && sameText(holder.posixName, *posixName)) ||
        (home && sameText(holder.homeDirectory, *home)))
      return alreadyExists(after);
  }
  return core::Success();
}

core::Error UserStore::Delete(const scim::db::Context& context,
                              const scim::prop::Resource& resource) {
  auto user = newUserFromResource(resource);
  if (!user)
    return user.error();
  // Only a locked user can be deleted. The refusal comes before the transaction begins, so nothing
  // is touched.
  if (!user->Locked)
    return tools::wrap(scim::spec::ErrInvalidValue, "user " + user->UserName + " is not locked",
                       ERROR_LOCATION);
  return write(
      context, "delete a user", WriteLock::None, [&](store::WriteStart& start) -> core::Error {
        tools::db::Transaction& tx = *start.tx;
        // Rows that belong to the user go first and the user's own row last, all in one
        // transaction, so a failure at any point keeps the user and its data together. This table
        // is keyed by the POSIX uid, those in the list below by user name.
        auto cleared = tx.Query("DELETE FROM vscode_state WHERE user_id = $1", {user->UserID});
        if (!cleared)
          return cleared.error();
        // Fixed table and column names; only the user name is bound.
        static const char* const kByUserName[][2] = {{"idcrest_tokens", "username"},
                                                     {"oauth2_tokens", "user_name"},
                                                     {"vscode_session_state", "username"},
                                                     {"corvane_session_state", "username"}};
        for (const auto& [table, column] : kByUserName) {
          auto deleted = tx.Query(
              std::string("DELETE FROM ") + table + " WHERE " + column + " = $1", {user->UserName});
          if (!deleted)
            return deleted.error();
        }
        // The row is matched by uid, while the index is kept by row id; RETURNING id supplies the
        // ids that removeReturned passes on.
        auto deleted =
            tx.Query("DELETE FROM licensed_users WHERE user_id = $1 RETURNING id", {user->UserID});
        if (!deleted)
          return deleted.error();
        return store::removeReturned(start.section(), *deleted, "licensed_users",
                                     &Directory::Write::RemoveUser);
      });
}

}  // namespace idcrest
