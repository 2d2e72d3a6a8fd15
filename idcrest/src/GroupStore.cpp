/*
 * Stores SCIM groups and their memberships in SQL tables and turns rows back into resources. Reads
 * join groups with their members and go through the directory's in-memory index where it is
 * available, falling back to a plain query by uuid in Get and Replace. Insert and Replace first
 * convert the resource to an sqlGroup, then, inside one write, check that gid and names are free,
 * change the tables and update the directory entry, and finally read the stored group back.
 * Replace also compares the stored row with the reference and asks for another run if they differ.
 * Memberships are written as differences by addGroupMembers, which both use.
 */
#include <idcrest/GroupStore.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <core/system/Environment.hpp>
#include <scim/crud/Operations.hpp>
#include <scim/facade/Facade.hpp>
#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>
#include <tools_common/Log.hpp>

#include <scim/LowerCase.hpp>

#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/RequestContext.hpp>
#include <idcrest/Schemas.hpp>
#include <idcrest/UserStore.hpp>

#include "Lookup.hpp"
#include "PosixSupport.hpp"
#include "StoreSupport.hpp"

namespace idcrest {

namespace {

using scim::prop::RawValue;
using store::sameText;
using tools::db::Param;
using tools::db::Params;

// Members looked up and inserted with one statement: three values each, well within what
// either engine binds to one statement.
constexpr std::size_t kMembersAtOnce = 300;

// readGroups reads these columns by position, 0 for id up to 7 for display_name, and expects the
// member columns from 8 on. A column added or moved here shifts those numbers.
constexpr const char* kSelectGroups =
    "SELECT id, gid, name, uuid, created, last_modified, version, display_name FROM groups";

// The order user id, display, POSIX name is what memberOf expects. The display text is the
// membership's own if it has one, else the user's display name, else empty. readGroups spells out
// the same three expressions in its own statement, so the two must stay in step.
constexpr const char* kMemberColumns =
    "glu.user_id, COALESCE(glu.display, lu.display_name, ''), lu.posix_name as posix_user_name "
    "FROM groups_licensed_users glu JOIN licensed_users lu ON glu.user_id = lu.id";

// Gives the full path of an extension attribute: the schema URN, a colon and the attribute's name.
std::string groupExtension(const char* attribute) {
  return std::string(kGroupExtensionURN) + ":" + attribute;
}

// Names all three identities because the check behind it only says that one of them is taken, not
// which.
core::Error alreadyExists(const sqlGroup& group) {
  return tools::wrap(scim::spec::ErrUniqueness,
                     "group with gid " + std::to_string(group.GroupID) + ", name " +
                         group.POSIXName + ", or displayName " + group.DisplayName +
                         " already exists",
                     ERROR_LOCATION);
}

// A member of one result row whose member columns begin at `first`.
GroupMember memberOf(store::RowReader& row, std::size_t first) {
  // A read that fails is remembered in the row reader, so callers test row.error() before they use
  // the member returned here.
  GroupMember member;
  member.Value = std::to_string(row.integer(first));
  member.Display = row.text(first + 1);
  member.PosixUserName = row.text(first + 2);
  // The reference is not stored; it is rebuilt from the users' endpoint and the id each time.
  member.Ref = UserResourceType()->Endpoint() + "/" + member.Value;
  return member;
}

// Another write changed the group since the service read it: the whole change may run again.
core::Error updateConflict() {
  return tools::db::RetryError(
      tools::wrap(scim::spec::ErrConflict, "group update conflict", ERROR_LOCATION));
}

// The entry the directory keeps for a group. The row id and uuid are passed separately, since on
// an insert the group itself does not yet carry the ones it was given.
GroupIdentity identityOf(const sqlGroup& group, std::int64_t id, std::string uuid) {
  return {id, std::move(uuid), group.DisplayName, group.GroupID, group.POSIXName};
}

// What to look for among the stored groups: the gid unless 0, the POSIX name and the display
// name.
std::vector<store::Wanted> wantedGroups(const sqlGroup& group) {
  // Each entry asks the same question in two ways, as a column with its value and as a lookup in
  // the directory's index. The lambdas hold copies of the values, so the list stays valid after
  // the group it was built from is gone.
  std::vector<store::Wanted> wanted{{"name", group.POSIXName,
                                     [name = group.POSIXName](const Directory::Lookup& index) {
                                       return index.groups(GroupText::PosixName, name);
                                     }},
                                    {"display_name", group.DisplayName,
                                     [name = group.DisplayName](const Directory::Lookup& index) {
                                       return index.groups(GroupText::DisplayName, name);
                                     }}};
  // A gid of 0 means that none has been chosen yet, so there is nothing to look for.
  if (group.GroupID != 0)
    wanted.push_back({"gid", group.GroupID, [gid = group.GroupID](const Directory::Lookup& index) {
                        return index.groupsWithGid(gid);
                      }});
  return wanted;
}

// Whether another stored group (not `uuid`) has the group's gid, POSIX name or display name
// (texts with letter case ignored), as the write sees the tables.
core::Result<bool> groupIdentitiesTaken(store::WriteStart& write, tools::db::Provider provider,
                                        const sqlGroup& group, const std::string& uuid) {
  // The column order here matches the positions read in the loop below.
  auto rows = store::holders(write, provider, "groups", "id, gid, name, display_name, uuid",
                             wantedGroups(group));
  if (!rows)
    return core::unexpected(rows.error());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    store::RowReader row(*rows, i, "groups");
    const std::int64_t gid = row.integer(1);
    const std::string name = row.text(2);
    const std::string display = row.text(3);
    const std::string stored = row.text(4);
    if (row.error())
      return core::unexpected(row.error());
    // The group being replaced finds its own row whenever it keeps a gid or name, and that is no
    // conflict. Insert passes an empty uuid because its group has no row yet.
    if (stored == uuid)
      continue;
    // The identities are compared again on the row itself, so a row that was only a candidate does
    // not count as a holder.
    if ((group.GroupID != 0 && gid == group.GroupID) || sameText(name, group.POSIXName) ||
        sameText(display, group.DisplayName))
      return true;
  }
  return false;
}

// The rows a comparison of one identity can hold for, from the index (a member's POSIX name
// through the users' index and the memberships of those users).
lookup::LeafIds groupLeaf(tools::db::Database& db, const Directory::Lookup& index) {
  // The returned function holds references to the database and the index, so it must not outlive
  // either.
  return [&db, &index](lookup::Target target, const RawValue& value) -> core::Result<lookup::Ids> {
    const std::string* text = value.asText();
    // Every target but the member's POSIX user name, and every value that is not text, is answered
    // from the index alone; only memberships need the query below.
    if (target != lookup::Target::MemberPosixUserName || text == nullptr)
      return store::idsFromIndex(index, true, target, value);
    const std::vector<std::int64_t> users = index.users(UserText::PosixName, *text);
    std::vector<std::int64_t> groups;
    // No user has the name, so no group can have such a member. Returning here also avoids an
    // empty IN list, which PostgreSQL rejects.
    if (users.empty())
      return lookup::Ids(std::move(groups));
    // The memberships' unique pair begins with the user: these rows are found by it.
    auto rows = db.Query("SELECT DISTINCT group_id FROM groups_licensed_users WHERE user_id IN (" +
                             store::placeholders(1, users.size()) + ")",
                         store::idParams(users));
    if (!rows)
      return core::unexpected(rows.error());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      store::RowReader row(*rows, i, "groups_licensed_users");
      groups.push_back(row.integer(0));
      if (row.error())
        return core::unexpected(row.error());
    }
    return lookup::Ids(std::move(groups));
  };
}

// Debug level, because a skipped member does not make the write fail.
void logMember(const char* message, const std::string& groupName, const GroupMember& member) {
  tools::log::Default().Debug(message, {tools::log::String("group_name", groupName),
                                        tools::log::String("member_id", member.Value),
                                        tools::log::String("member_display", member.Display)});
}

}  // namespace

// Pairs the plain columns with their SCIM paths, for export and import alike. The list is built
// once, on first use. Members are not in it: Resource() and newGroupFromResource convert them by
// hand.
const std::vector<scim::facade::Field<sqlGroup>>& sqlGroup::scimFields() {
  using scim::facade::field;
  static const std::vector<scim::facade::Field<sqlGroup>> fields{
      field<&sqlGroup::ID>("ID", "id"),
      field<&sqlGroup::Version>("Version", "meta.version"),
      field<&sqlGroup::DisplayName>("DisplayName", "displayName"),
      field<&sqlGroup::GroupID>("GroupID", groupExtension("posixGroupId")),
      field<&sqlGroup::POSIXName>("POSIXName", groupExtension("posixGroupName")),
      field<&sqlGroup::CreatedInt>("CreatedInt", "meta.created"),
      field<&sqlGroup::LastModifiedInt>("LastModifiedInt", "meta.lastModified"),
  };
  return fields;
}

// Exports the plain fields first and then sets the members twice, under the core attribute and
// under the group extension, where each also has its POSIX user name. A group without members
// leaves both attributes unset rather than setting empty lists.
core::Result<scim::prop::Resource> sqlGroup::Resource() const {
  auto resource = scim::facade::Export(*this, GroupResourceType());
  if (!resource)
    return resource;
  if (!Members.empty()) {
    RawValue::List core;
    RawValue::List extension;
    for (const GroupMember& member : Members) {
      RawValue::Table element{{"value", member.Value}};
      // The core element leaves out an empty display or reference, while the extension element
      // below carries all four keys even if their text is empty.
      if (!member.Display.empty())
        element["display"] = member.Display;
      if (!member.Ref.empty())
        element["$ref"] = member.Ref;
      core.emplace_back(std::move(element));
      extension.emplace_back(RawValue::Table{{"value", member.Value},
                                             {"display", member.Display},
                                             {"$ref", member.Ref},
                                             {"posixUserName", member.PosixUserName}});
    }
    if (core::Error error = store::setAt(*resource, {"members"}, std::move(core)))
      return core::unexpected(error);
    if (core::Error error =
            store::setAt(*resource, {kGroupExtensionURN, "members"}, std::move(extension)))
      return core::unexpected(error);
  }
  // The location is built from the uuid in ID, so ID has to be filled in before the group is
  // exported.
  if (core::Error error = store::setLocation(*resource, *GroupResourceType(), ID))
    return core::unexpected(error);
  return resource;
}

scim::prop::Resource sqlGroup::MustResource() const {
  return store::mustResourceOf(*this, "group");
}

// The reverse of Resource(), used on what clients send and on references alike. Members are taken
// from the core attribute only; PosixUserName stays empty because it belongs to the stored user. A
// resource without a members list gives a group without members, not an error.
core::Result<sqlGroup> newGroupFromResource(const scim::prop::Resource& resource) {
  auto imported = store::importRow<sqlGroup>(resource);
  if (!imported)
    return imported;
  sqlGroup& group = *imported;
  auto navigator = resource.Navigator();
  navigator.Dot("members");
  if (navigator.HasError())
    return imported;
  const RawValue members = navigator.Current()->Raw();
  const RawValue::List* list = members.asList();
  if (list == nullptr)
    return imported;
  // A key that is absent or not text reads as empty, so one malformed sub-attribute does not fail
  // the whole request.
  auto text = [](const RawValue::Table& table, const char* key) {
    auto found = table.find(key);
    return found != table.end() && found->second.asText() != nullptr ? *found->second.asText()
                                                                     : std::string();
  };
  // Where each value was kept, so that a later element with it replaces that one.
  std::unordered_map<std::string, std::size_t> positions;
  for (const RawValue& element : *list) {
    const RawValue::Table* table = element.asTable();
    if (table == nullptr)
      continue;
    GroupMember member{text(*table, "value"), text(*table, "display"), text(*table, "$ref"), ""};
    // Without a value there is no user to refer to, so the element is passed over.
    if (member.Value.empty())
      continue;
    // The current size is the position the member gets if it is new. For the values 7 "Ann", 9, 7
    // "Anna" the result is 7 "Anna", 9: the last text wins and the first place is kept. Values are
    // compared as text here, so "7" and "07" both stay until addGroupMembers compares them as
    // numbers.
    auto [same, first] = positions.try_emplace(member.Value, group.Members.size());
    if (!first) {
      tools::log::Default().Debug("Dropping duplicate group member from request payload",
                                  {tools::log::String("member_id", member.Value),
                                   tools::log::String("member_display", member.Display)});
      group.Members[same->second] = std::move(member);
    } else {
      group.Members.push_back(std::move(member));
    }
  }
  return imported;
}

GroupStore::GroupStore(std::shared_ptr<tools::db::Database> db, std::string provider,
                       std::string username, std::shared_ptr<ResourceCache> cache,
                       std::shared_ptr<Directory> directory)
    : TableStore(std::move(db), std::move(provider), std::move(username), std::move(cache),
                 std::move(directory), "groups", posix::Side::Groups) {}

// Lets the shared read code turn a scanned row into a resource without knowing about the internal
// id beside it.
static const auto kGroupResource = [](const auto& scanned) { return scanned.group.Resource(); };

// Loads the groups that match `where`, a clause placed inside the inner select so that it picks
// groups before the members are joined. The outer ordering by id keeps all rows of one group next
// to each other, which the loop relies on to put them together. An inner ORDER BY has no say in
// the order of the result.
core::Result<std::vector<GroupStore::scannedGroup>> GroupStore::readGroups(const std::string& where,
                                                                           const Params& params) {
  // The members come with their groups in one statement (a row per member, or one row with
  // null member columns), each group's in user-name order.
  auto rows = db_->Query(
      "SELECT g2.*, glu.user_id, COALESCE(glu.display, lu.display_name, ''), lu.posix_name FROM (" +
          std::string(kSelectGroups) + where +
          ") g2 LEFT JOIN (groups_licensed_users glu JOIN licensed_users lu ON glu.user_id = "
          "lu.id) "
          "ON glu.group_id = g2.id ORDER BY g2.id, lu.user_name",
      params);
  if (!rows)
    return core::unexpected(rows.error());
  std::vector<scannedGroup> groups;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    store::RowReader row(*rows, i, "groups");
    const std::int64_t internalId = row.integer(0);
    if (row.error())
      return core::unexpected(row.error());
    // A new id starts a new group. Rows with the ids 4, 4, 9 give two groups, the first with up to
    // two members; the group columns of the second row for 4 are repeats and are not read again.
    if (groups.empty() || groups.back().internalId != internalId) {
      scannedGroup scanned;
      scanned.internalId = internalId;
      scanned.group.GroupID = row.integer(1);
      scanned.group.POSIXName = row.text(2);
      scanned.group.ID = row.text(3);
      const std::string created = row.text(4);
      const std::string lastModified = row.text(5);
      // Held as an entity tag from here on, so a comparison with the stored column has to convert
      // one of the two.
      scanned.group.Version = store::entityTag(row.text(6));
      scanned.group.DisplayName = row.text(7);
      if (row.error())
        return core::unexpected(row.error());
      auto times = parseTimestamps(created, lastModified);
      if (!times)
        return core::unexpected(times.error());
      scanned.group.CreatedInt = times->first;
      scanned.group.LastModifiedInt = times->second;
      groups.push_back(std::move(scanned));
    }
    // A null user id comes from the left join and means that the group has no members.
    if (row.optionalText(8)) {
      GroupMember member = memberOf(row, 8);
      if (row.error())
        return core::unexpected(row.error());
      groups.back().group.Members.push_back(std::move(member));
    }
  }
  return groups;
}

// Takes the internal row id, not the uuid. An unknown id gives an empty list rather than an error.
core::Result<std::vector<GroupMember>> GroupStore::loadGroupMembers(std::int64_t internalId) {
  auto rows = db_->Query(
      std::string("SELECT ") + kMemberColumns + " WHERE glu.group_id = $1 ORDER BY lu.user_name",
      {internalId});
  if (!rows)
    return core::unexpected(rows.error());
  std::vector<GroupMember> members;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    store::RowReader row(*rows, i, "groups_licensed_users");
    GroupMember member = memberOf(row, 0);
    if (row.error())
      return core::unexpected(row.error());
    members.push_back(std::move(member));
  }
  return members;
}

// Reads every membership in one pass, keyed by internal group id. A group without members has no
// entry, so callers have to treat a missing key as an empty list. Within a group the members keep
// the user-name order of the statement.
core::Result<std::map<std::int64_t, std::vector<GroupMember>>> GroupStore::loadAllGroupMembers() {
  auto rows =
      db_->Query(std::string("SELECT glu.group_id, ") + kMemberColumns + " ORDER BY lu.user_name");
  if (!rows)
    return core::unexpected(rows.error());
  std::map<std::int64_t, std::vector<GroupMember>> all;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    store::RowReader row(*rows, i, "groups_licensed_users");
    const std::int64_t group = row.integer(0);
    GroupMember member = memberOf(row, 1);
    if (row.error())
      return core::unexpected(row.error());
    all[group].push_back(std::move(member));
  }
  return all;
}

// Brings a group's memberships from `stored` to `members`, inside the caller's transaction. It
// finds which named users exist, reduces the request to one entry per user, deletes what is no
// longer right and then inserts. Deletes must come first, since a changed display text is a delete
// and an insert of the same unique pair. Insert passes an empty `stored`, so everything is new.
// With stored 1, 2 "Bo", 3 and wanted 1, 2 "Bob", 4, it deletes 2 and 3 and inserts 2 and 4.
core::Error GroupStore::addGroupMembers(tools::db::Transaction& tx, std::int64_t internalId,
                                        const std::vector<GroupMember>& members,
                                        const std::string& groupName, const StoredMembers& stored) {
  // Which of the named users are stored, a chunk of ids at a time (a member stored already is a
  // stored user: its row goes with the user's).
  std::vector<std::int64_t> named;
  for (const GroupMember& member : members) {
    // A value that is not a decimal id cannot name a user; it is left out of the lookup and
    // skipped with a log entry further down.
    if (const auto id = store::decimalId(member.Value); id && stored.count(*id) == 0)
      named.push_back(*id);
  }
  // Sorted because std::unique removes only neighbouring duplicates; this way no id is bound
  // twice.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::unordered_set<std::int64_t> users;
  for (const auto& [id, display] : stored)
    users.insert(id);
  // With 650 ids the chunks are 300, 300 and 50, and with none the loop does not run, so no empty
  // IN list is ever sent.
  for (std::size_t first = 0; first < named.size(); first += kMembersAtOnce) {
    const std::size_t count = std::min(kMembersAtOnce, named.size() - first);
    const std::vector<std::int64_t> chunk(
        named.begin() + static_cast<std::ptrdiff_t>(first),
        named.begin() + static_cast<std::ptrdiff_t>(first + count));
    auto rows = tx.Query(
        "SELECT id FROM licensed_users WHERE id IN (" + store::placeholders(1, chunk.size()) + ")",
        store::idParams(chunk));
    if (!rows)
      return rows.error();
    for (std::size_t i = 0; i < rows->size(); ++i) {
      store::RowReader row(*rows, i, "licensed_users");
      users.insert(row.integer(0));
      if (row.error())
        return row.error();
    }
  }
  // The memberships wanted, keyed by the stored user id, so that "1" and "01" are one member
  // and the unique membership pair is never hit (a failed statement would end a PostgreSQL
  // transaction).
  std::unordered_map<std::int64_t, std::optional<std::string>> wanted;
  // Keeps the order of the request for the inserts, which the unordered map would lose.
  std::vector<std::int64_t> order;
  for (const GroupMember& member : members) {
    const auto id = store::decimalId(member.Value);
    // An unknown user is skipped and logged rather than failing the whole group, so the stored
    // group can have fewer members than the request.
    if (!id || users.count(*id) == 0) {
      logMember("Skipping non-existent group member", groupName, member);
      continue;
    }
    // An empty display is stored as null, so that reads fall back to the user's current display
    // name instead of showing an empty text.
    const std::optional<std::string> display =
        member.Display.empty() ? std::nullopt : std::optional<std::string>(member.Display);
    // Here the first entry for a user wins: after "1" with "Ann", a "01" with "Anna" is dropped.
    if (!wanted.emplace(*id, display).second) {
      logMember("Skipping duplicate group member", groupName, member);
      continue;
    }
    order.push_back(*id);
  }
  // Only what differs from what is stored is written: memberships no longer wanted, and those
  // whose display text changes, are deleted, and the new and changed ones inserted (a few
  // hundred to a statement).
  std::vector<std::int64_t> gone;
  for (const auto& [id, display] : stored) {
    // Null and a text count as different, so adding or removing a display text also replaces the
    // row.
    auto kept = wanted.find(id);
    if (kept == wanted.end() || kept->second != display)
      gone.push_back(id);
  }
  std::sort(gone.begin(), gone.end());
  for (std::size_t first = 0; first < gone.size(); first += kMembersAtOnce) {
    const std::size_t count = std::min(kMembersAtOnce, gone.size() - first);
    // The group's id is $1, so the user ids begin at $2; a full chunk binds 301 values.
    Params params{internalId};
    params.insert(params.end(), gone.begin() + static_cast<std::ptrdiff_t>(first),
                  gone.begin() + static_cast<std::ptrdiff_t>(first + count));
    auto deleted =
        tx.Query("DELETE FROM groups_licensed_users WHERE group_id = $1 AND user_id IN (" +
                     store::placeholders(2, count) + ")",
                 params);
    if (!deleted)
      return deleted.error();
  }
  Params values;
  std::size_t rows = 0;
  // Writes the collected rows with one statement and empties the buffer for the next batch.
  // Without rows it does nothing, which makes the closing call harmless when the last batch was
  // exactly full.
  auto insert = [&]() -> core::Error {
    if (rows == 0)
      return core::Success();
    std::string statement =
        "INSERT INTO groups_licensed_users (user_id, group_id, display) VALUES ";
    // Three placeholders to a row: the first row uses numbers 1 to 3, the second 4 to 6. The
    // values must therefore be collected in the column order user, group, display.
    for (std::size_t i = 0; i < rows; ++i)
      statement += (i == 0 ? "(" : ", (") + store::placeholders(3 * i + 1, 3) + ")";
    auto inserted = tx.Query(statement, values);
    values.clear();
    rows = 0;
    return inserted ? core::Success() : inserted.error();
  };
  for (const std::int64_t id : order) {
    const std::optional<std::string>& display = wanted.at(id);
    // Already stored with the same display text, so the row was not deleted above and must not be
    // inserted a second time.
    if (auto held = stored.find(id); held != stored.end() && held->second == display)
      continue;
    values.insert(values.end(), {id, internalId, display ? Param(*display) : Param(nullptr)});
    if (++rows == kMembersAtOnce) {
      if (core::Error error = insert())
        return error;
    }
  }
  // Writes the last, partly filled batch.
  return insert();
}

// Reads the display column as it is, without the fallback to the user's display name that other
// reads use. addGroupMembers has to tell a null from a text; with the fallback, unchanged
// memberships would look changed.
core::Result<GroupStore::StoredMembers> GroupStore::storedMembers(tools::db::Transaction& tx,
                                                                  std::int64_t internalId) {
  auto rows = tx.Query("SELECT user_id, display FROM groups_licensed_users WHERE group_id = $1",
                       {internalId});
  if (!rows)
    return core::unexpected(rows.error());
  StoredMembers stored;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    store::RowReader row(*rows, i, "groups_licensed_users");
    const std::int64_t id = row.integer(0);
    std::optional<std::string> display = row.optionalText(1);
    if (row.error())
      return core::unexpected(row.error());
    stored.emplace(id, std::move(display));
  }
  return stored;
}

// Hands the shared read code everything specific to groups: how to load rows, export them, name
// their ids, translate a filter and answer one comparison from the index. The callbacks capture
// this store, so the result must not be kept beyond its life.
store::Reads GroupStore::reads() {
  return store::readsOver(
      GroupResourceType(), "groups", *db_, *queryResourceCache_, directory_.get(),
      [this](const std::string& where, const Params& params) { return readGroups(where, params); },
      kGroupResource, [](const scannedGroup& group) { return group.internalId; },
      [this](std::string_view filter) { return OptimizeGroupQuery(filter, db_->provider()); },
      [this](const Directory::Lookup& index) { return groupLeaf(*db_, index); });
}

// Finds a group by its uuid. The projection is ignored, so the whole group is returned.
core::Result<scim::prop::Resource> GroupStore::Get(const scim::db::Context& context,
                                                   const std::string& id,
                                                   const std::optional<scim::crud::Projection>&) {
  const core::Error missing =
      tools::wrap(scim::spec::ErrNotFound, "group " + id + " not found", ERROR_LOCATION);
  return guardedResult<scim::prop::Resource>(
      context, "get a group", [&]() -> core::Result<scim::prop::Resource> {
        // The groups table has no index on uuid: the index names the row.
        core::Result<std::vector<scannedGroup>> groups = std::vector<scannedGroup>();
        // Empty when there is no directory or when it gives no lookup; the read then goes by uuid
        // alone.
        std::optional<Directory::Lookup> index = directory_ ? directory_->Read() : std::nullopt;
        if (index) {
          const std::vector<std::int64_t> ids = index->groupsWithUuid(id);
          // Only the ids are needed from here on, so the lookup is given up before the database is
          // read.
          index.reset();
          if (ids.empty())
            return core::unexpected(missing);
          tools::db::Params params{id};
          params.insert(params.end(), ids.begin(), ids.end());
          // The uuid is tested again beside the ids, so an id from the index whose row is gone or
          // has another uuid matches nothing and ends as not found.
          groups = readGroups(
              " WHERE uuid = $1 AND id IN (" + store::placeholders(2, ids.size()) + ") ORDER BY id",
              params);
        } else {
          groups = readGroups(" WHERE uuid = $1", {id});
        }
        if (!groups)
          return core::unexpected(groups.error());
        if (groups->empty())
          return core::unexpected(missing);
        return groups->front().group.Resource();
      });
}

// Converts the resource before the write begins, so a malformed one costs no transaction. On
// success the caller's resource is passed to readBack together with the new uuid.
core::Error GroupStore::Insert(const scim::db::Context& context, scim::prop::Resource& resource) {
  auto converted = newGroupFromResource(resource);
  if (!converted)
    return converted.error();
  // Declared outside the write because readBack needs it afterwards.
  std::string uuid;
  const core::Error error = write(
      context, "insert a group", WriteLock::Groups, [&](store::WriteStart& start) -> core::Error {
        // A fresh copy for each run: should the write run again, it starts from the requested gid
        // and not from one chosen in an earlier attempt.
        sqlGroup group = *converted;
        // Checked inside the write, even though the filter looked at the names before, because
        // another request may have stored the same identity in between.
        auto taken = groupIdentitiesTaken(start, db_->provider(), group, std::string());
        if (!taken)
          return taken.error();
        if (*taken)
          return alreadyExists(group);
        // Picked only after the names have proved free. While the gid is 0, the check above does
        // not compare gids.
        if (group.GroupID == 0) {
          auto gid = chooseFreeId(start);
          if (!gid)
            return gid.error();
          group.GroupID = *gid;
        }
        // Whatever id the request or the services gave the resource, the stored
        // group's is new.
        uuid = core::system::generateUuid(true);
        auto inserted = start.tx->Query(
            "INSERT INTO groups (gid, name, uuid, display_name) VALUES ($1, $2, $3, $4) "
            "RETURNING id",
            {group.GroupID, group.POSIXName, uuid, group.DisplayName});
        if (!inserted)
          return inserted.error();
        // Memberships refer to the internal id, which the database assigns and RETURNING hands
        // back.
        store::RowReader row(*inserted, 0, "groups");
        const std::int64_t internalId = row.integer(0);
        if (row.error())
          return row.error();
        if (!group.Members.empty()) {
          if (core::Error added =
                  addGroupMembers(*start.tx, internalId, group.Members, group.POSIXName, {}))
            return added;
        }
        // Done as the last step, after all statements have succeeded, so a failed insert leaves no
        // entry behind. There may be no section, in which case only the tables change.
        if (Directory::Write* section = start.section())
          section->PutGroup(identityOf(group, internalId, uuid));
        return core::Success();
      });
  if (error)
    return error;
  return readBack(context, uuid, resource);
}

// Replaces the group identified by the reference's ID with the content of the replacement, but
// only if the stored row still is what the reference describes. The ID and version come from the
// reference and the new values from the replacement; the uuid never changes.
core::Error GroupStore::Replace(const scim::db::Context& context,
                                const scim::prop::Resource& reference,
                                scim::prop::Resource& replacement) {
  auto before = newGroupFromResource(reference);
  if (!before)
    return before.error();
  auto after = newGroupFromResource(replacement);
  if (!after)
    return after.error();
  const core::Error error = write(
      context, "replace a group", WriteLock::Groups, [&](store::WriteStart& start) -> core::Error {
        tools::db::Transaction& tx = *start.tx;
        const std::string select = "SELECT version, id, gid, name, display_name FROM groups";
        // Starts as an empty result, so that an index without the uuid falls through to the
        // not-found answer below without a query.
        core::Result<tools::db::Rows> stored = tools::db::Rows();
        // When the index is available, it supplies the row ids and the uuid is still compared, as
        // in Get; otherwise the uuid alone selects the row.
        if (const std::optional<Directory::Lookup>& lookup = start.lookup()) {
          const std::vector<std::int64_t> ids = lookup->groupsWithUuid(before->ID);
          if (!ids.empty()) {
            tools::db::Params params{before->ID};
            params.insert(params.end(), ids.begin(), ids.end());
            stored = tx.Query(select + " WHERE uuid = $1 AND id IN (" +
                                  store::placeholders(2, ids.size()) + ") ORDER BY id",
                              params);
          }
        } else {
          stored = tx.Query(select + " WHERE uuid = $1", {before->ID});
        }
        if (!stored)
          return stored.error();
        if (stored->size() == 0)
          return tools::wrap(scim::spec::ErrNotFound, "group not found", ERROR_LOCATION);
        store::RowReader row(*stored, 0, "groups");
        // The version stays in its stored form, because the UPDATE below compares it with the
        // column itself.
        const std::string version = row.text(0);
        const std::int64_t internalId = row.integer(1);
        const std::int64_t gid = row.integer(2);
        const std::string name = row.text(3);
        const std::string display = row.text(4);
        if (row.error())
          return row.error();
        // The reference carries the version as an entity tag; the row holds it as
        // stored. Other writers need not move the version: a row whose gid or names
        // differ from the reference's was changed by another write too, and the change
        // runs again on what is stored now.
        if (store::entityTag(version) != before->Version || gid != before->GroupID ||
            name != before->POSIXName || display != before->DisplayName)
          return updateConflict();
        // Passes the group's own uuid, so keeping its gid or names is not taken for a conflict
        // with itself.
        auto taken = groupIdentitiesTaken(start, db_->provider(), *after, before->ID);
        if (!taken)
          return taken.error();
        if (*taken)
          return alreadyExists(*after);
        // The new version goes with the change (else the group's ETag would never
        // move), and only while the stored one is still the reference's.
        auto updated = tx.Query(
            "UPDATE groups SET gid = $1, name = $2, display_name = $3, version = $4 WHERE "
            "id = $5 AND version = $6",
            {after->GroupID, after->POSIXName, after->DisplayName,
             store::storedVersion(after->Version), internalId, version});
        if (!updated)
          return updated.error();
        // No row was changed, so the version moved between the select above and this statement.
        // The outcome is the same retryable conflict as for a stale reference.
        if (updated->affected == 0)
          return updateConflict();
        // The memberships become the replacement's: what differs from the stored ones is
        // written.
        auto memberships = storedMembers(tx, internalId);
        if (!memberships)
          return memberships.error();
        if (core::Error added =
                addGroupMembers(tx, internalId, after->Members, after->POSIXName, *memberships))
          return added;
        // Replaces the directory's entry under the same internal id and uuid, so that lookups find
        // the group by its new gid and names.
        if (Directory::Write* section = start.section())
          section->PutGroup(identityOf(*after, internalId, before->ID));
        return core::Success();
      });
  if (error)
    return error;
  return readBack(context, before->ID, replacement);
}

// Deletes by uuid and, unlike Replace, compares no version, so a group changed since it was read
// is deleted all the same.
core::Error GroupStore::Delete(const scim::db::Context& context,
                               const scim::prop::Resource& resource) {
  auto group = newGroupFromResource(resource);
  if (!group)
    return group.error();
  return write(
      context, "delete a group", WriteLock::None, [&](store::WriteStart& start) -> core::Error {
        // RETURNING reports the internal ids of the deleted rows, which removeReturned needs to
        // take the same groups out of the directory.
        auto deleted =
            start.tx->Query("DELETE FROM groups WHERE uuid = $1 RETURNING id", {group->ID});
        if (!deleted)
          return deleted.error();
        return store::removeReturned(start.section(), *deleted, "groups",
                                     &Directory::Write::RemoveGroup);
      });
}

}  // namespace idcrest
