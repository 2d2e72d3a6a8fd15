#include <idcrest/GroupStore.hpp>

#include <algorithm>
#include <set>

#include <core/system/Environment.hpp>
#include <scim/crud/Operations.hpp>
#include <scim/facade/Facade.hpp>
#include <scim/spec/Errors.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>
#include <tools_common/Log.hpp>

#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/Schemas.hpp>
#include <idcrest/UserStore.hpp>

#include "StoreSupport.hpp"

namespace idcrest {

namespace {

using scim::prop::RawValue;
using tools::db::Param;
using tools::db::Params;

constexpr const char* kSelectGroups =
    "SELECT id, gid, name, uuid, created, last_modified, version, display_name FROM groups";

constexpr const char* kMemberColumns =
    "glu.user_id, COALESCE(glu.display, lu.display_name, ''), lu.posix_name as posix_user_name "
    "FROM groups_licensed_users glu JOIN licensed_users lu ON glu.user_id = lu.id";

std::string groupExtension(const char* attribute) {
  return std::string(kGroupExtensionURN) + ":" + attribute;
}

core::Error alreadyExists(const sqlGroup& group) {
  return tools::wrap(scim::spec::ErrUniqueness,
                     "group with gid " + std::to_string(group.GroupID) + ", name " +
                         group.POSIXName + ", or displayName " + group.DisplayName +
                         " already exists",
                     ERROR_LOCATION);
}

// A member of one result row whose member columns begin at `first`.
GroupMember memberOf(store::RowReader& row, std::size_t first) {
  GroupMember member;
  member.Value = std::to_string(row.integer(first));
  member.Display = row.text(first + 1);
  member.PosixUserName = row.text(first + 2);
  member.Ref = UserResourceType()->Endpoint() + "/" + member.Value;
  return member;
}

void logMember(const char* message, const std::string& groupName, const GroupMember& member) {
  tools::log::Default().Debug(message, {tools::log::String("group_name", groupName),
                                        tools::log::String("member_id", member.Value),
                                        tools::log::String("member_display", member.Display)});
}

}  // namespace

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

core::Result<scim::prop::Resource> sqlGroup::Resource() const {
  auto resource = scim::facade::Export(*this, GroupResourceType());
  if (!resource)
    return resource;
  if (!Members.empty()) {
    RawValue::List core;
    RawValue::List extension;
    for (const GroupMember& member : Members) {
      RawValue::Table element{{"value", member.Value}};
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
    if (core::Error error = store::setList(*resource, "members", std::move(core)))
      return core::unexpected(error);
    if (core::Error error =
            store::setList(*resource, groupExtension("members"), std::move(extension)))
      return core::unexpected(error);
  }
  if (core::Error error = scim::crud::Replace(*resource, "meta.location",
                                              RawValue(GroupResourceType()->Endpoint() + "/" + ID)))
    return core::unexpected(error);
  return resource;
}

scim::prop::Resource sqlGroup::MustResource() const {
  auto resource = Resource();
  if (!resource)
    tools::fatal("cannot make the resource of group " + ID + ": " +
                 tools::errorText(resource.error()));
  return std::move(*resource);
}

core::Result<sqlGroup> newGroupFromResource(const scim::prop::Resource& resource) {
  sqlGroup group;
  if (core::Error error = scim::facade::Import(resource, &group))
    return core::unexpected(tools::wrapAfter("facade: ", error, ERROR_LOCATION));
  auto navigator = resource.Navigator();
  navigator.Dot("members");
  if (navigator.HasError())
    return group;
  const RawValue members = navigator.Current()->Raw();
  const RawValue::List* list = members.asList();
  if (list == nullptr)
    return group;
  auto text = [](const RawValue::Table& table, const char* key) {
    auto found = table.find(key);
    return found != table.end() && found->second.asText() != nullptr ? *found->second.asText()
                                                                     : std::string();
  };
  for (const RawValue& element : *list) {
    const RawValue::Table* table = element.asTable();
    if (table == nullptr)
      continue;
    GroupMember member{text(*table, "value"), text(*table, "display"), text(*table, "$ref"), ""};
    if (member.Value.empty())
      continue;
    auto same = std::find_if(group.Members.begin(), group.Members.end(),
                             [&](const GroupMember& kept) { return kept.Value == member.Value; });
    if (same != group.Members.end()) {
      tools::log::Default().Debug("Dropping duplicate group member from request payload",
                                  {tools::log::String("member_id", member.Value),
                                   tools::log::String("member_display", member.Display)});
      *same = std::move(member);
    } else {
      group.Members.push_back(std::move(member));
    }
  }
  return group;
}

GroupStore::GroupStore(std::shared_ptr<tools::db::Database> db, std::string provider,
                       std::string username, std::shared_ptr<ResourceCache> cache)
    : db_(std::move(db)),
      provider_(std::move(provider)),
      username_(std::move(username)),
      queryResourceCache_(std::move(cache)) {}

static const auto kGroupResource = [](const auto& scanned) { return scanned.group.Resource(); };

core::Result<std::vector<GroupStore::scannedGroup>> GroupStore::readGroups(const std::string& where,
                                                                           const Params& params) {
  auto rows = db_->Query(std::string(kSelectGroups) + where, params);
  if (!rows)
    return core::unexpected(rows.error());
  std::vector<scannedGroup> groups;
  groups.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    store::RowReader row(*rows, i, "groups");
    scannedGroup scanned;
    scanned.internalId = row.integer(0);
    scanned.group.GroupID = row.integer(1);
    scanned.group.POSIXName = row.text(2);
    scanned.group.ID = row.text(3);
    const std::string created = row.text(4);
    const std::string lastModified = row.text(5);
    scanned.group.Version = row.text(6);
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
  return groups;
}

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

core::Error GroupStore::addGroupMembers(tools::db::Transaction& tx, std::int64_t internalId,
                                        const std::vector<GroupMember>& members,
                                        const std::string& groupName) {
  // Keyed by the stored user id, so that "1" and "01" are one member and the unique
  // membership pair is never hit (a failed statement would end a PostgreSQL transaction).
  std::set<std::int64_t> added;
  for (const GroupMember& member : members) {
    const auto id = store::decimalId(member.Value);
    if (!id) {
      logMember("Skipping non-existent group member", groupName, member);
      continue;
    }
    auto user = tx.Query("SELECT id FROM licensed_users WHERE id = $1", {*id});
    if (!user)
      return user.error();
    if (user->size() == 0) {
      logMember("Skipping non-existent group member", groupName, member);
      continue;
    }
    if (added.count(*id) != 0) {
      logMember("Skipping duplicate group member", groupName, member);
      continue;
    }
    auto inserted = tx.Query(
        "INSERT INTO groups_licensed_users (user_id, group_id, display) VALUES ($1, $2, $3)",
        {*id, internalId, member.Display.empty() ? Param(nullptr) : Param(member.Display)});
    if (!inserted)
      return inserted.error();
    added.insert(*id);
  }
  return core::Success();
}

core::Error GroupStore::attachAllMembers(std::vector<scannedGroup>& groups) {
  auto members = loadAllGroupMembers();
  if (!members)
    return members.error();
  for (scannedGroup& scanned : groups) {
    if (auto found = members->find(scanned.internalId); found != members->end())
      scanned.group.Members = found->second;
  }
  return core::Success();
}

core::Result<scim::prop::Resource> GroupStore::Get(const scim::db::Context&, const std::string& id,
                                                   const std::optional<scim::crud::Projection>&) {
  auto groups = readGroups(" WHERE uuid = $1", {id});
  if (!groups)
    return core::unexpected(groups.error());
  if (groups->empty())
    return core::unexpected(
        tools::wrap(scim::spec::ErrNotFound, "group " + id + " not found", ERROR_LOCATION));
  scannedGroup& scanned = groups->front();
  auto members = loadGroupMembers(scanned.internalId);
  if (!members)
    return core::unexpected(members.error());
  scanned.group.Members = std::move(*members);
  return scanned.group.Resource();
}

core::Result<std::int64_t> GroupStore::Count(const scim::db::Context&, const std::string& filter) {
  if (auto cached = queryResourceCache_->GetCount(filter))
    return *cached;
  std::int64_t count = 0;
  std::optional<Condition> condition;
  if (!filter.empty())
    condition = OptimizeGroupQuery(filter);
  if (filter.empty() || condition) {
    auto rows = store::countRows(*db_, "groups", condition);
    if (!rows)
      return rows;
    count = *rows;
  } else {
    auto groups = readGroups("", {});
    if (!groups)
      return core::unexpected(groups.error());
    if (core::Error error = attachAllMembers(*groups))
      return core::unexpected(error);
    auto resources = store::resourcesOf(*groups, kGroupResource);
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

core::Result<std::vector<scim::prop::Resource>> GroupStore::Query(
    const scim::db::Context&, const std::string& filter,
    const std::optional<scim::crud::Sort>& sort,
    const std::optional<scim::crud::Pagination>& pagination,
    const std::optional<scim::crud::Projection>&) {
  const std::string key = getQueryCacheKey(filter, pagination, sort);
  if (auto cached = store::cachedListing(*queryResourceCache_, key, sort))
    return std::move(*cached);
  std::optional<Condition> condition;
  if (!filter.empty())
    condition = OptimizeGroupQuery(filter);
  auto groups = condition
                    ? readGroups(" WHERE " + condition->sql + " ORDER BY id", {condition->value})
                    : readGroups(" ORDER BY id", {});
  if (!groups)
    return core::unexpected(groups.error());
  if (!condition && groups->size() > 1) {
    if (core::Error error = attachAllMembers(*groups))
      return core::unexpected(error);
  } else {
    for (scannedGroup& scanned : *groups) {
      auto members = loadGroupMembers(scanned.internalId);
      if (!members)
        return core::unexpected(members.error());
      scanned.group.Members = std::move(*members);
    }
  }
  auto resources = store::resourcesOf(*groups, kGroupResource);
  if (!resources)
    return resources;
  return store::finishListing(*queryResourceCache_, key, std::move(*resources), filter, sort,
                              pagination);
}

core::Error GroupStore::Insert(const scim::db::Context& context, scim::prop::Resource& resource) {
  store::WriteCacheGuard guard(*queryResourceCache_);
  auto group = newGroupFromResource(resource);
  if (!group)
    return group.error();
  tools::db::TxOptions options;
  if (provider_ == "postgresql")
    options.isolation = tools::db::Isolation::Serializable;
  auto tx = db_->Begin(options);
  if (!tx)
    return store::retryable(tx.error());
  auto clash =
      (*tx)->Query("SELECT id FROM groups WHERE gid = $1 OR name = $2 OR display_name = $3",
                   {group->GroupID, group->POSIXName, group->DisplayName});
  if (!clash)
    return store::retryable(clash.error());
  if (clash->size() > 0)
    return alreadyExists(*group);
  // Whatever id the request or the services gave the resource, the stored group's is new.
  const std::string uuid = core::system::generateUuid(true);
  auto inserted = (*tx)->Query(
      "INSERT INTO groups (gid, name, uuid, display_name) VALUES ($1, $2, $3, $4) RETURNING id",
      {group->GroupID, group->POSIXName, uuid, group->DisplayName});
  if (!inserted)
    return store::retryable(inserted.error());
  store::RowReader row(*inserted, 0, "groups");
  const std::int64_t internalId = row.integer(0);
  if (row.error())
    return row.error();
  if (!group->Members.empty()) {
    if (core::Error error = addGroupMembers(**tx, internalId, group->Members, group->POSIXName))
      return error;
  }
  if (core::Error error = (*tx)->Commit())
    return store::retryable(error);
  auto stored = Get(context, uuid, std::nullopt);
  if (!stored)
    return stored.error();
  resource = std::move(*stored);
  return core::Success();
}

core::Error GroupStore::Replace(const scim::db::Context& context,
                                const scim::prop::Resource& reference,
                                scim::prop::Resource& replacement) {
  store::WriteCacheGuard guard(*queryResourceCache_);
  auto before = newGroupFromResource(reference);
  if (!before)
    return before.error();
  auto after = newGroupFromResource(replacement);
  if (!after)
    return after.error();
  tools::db::TxOptions options;
  if (provider_ == "postgresql")
    options.isolation = tools::db::Isolation::Serializable;
  auto tx = db_->Begin(options);
  if (!tx)
    return tx.error();
  auto stored = (*tx)->Query("SELECT version, id FROM groups WHERE uuid = $1", {before->ID});
  if (!stored)
    return stored.error();
  if (stored->size() == 0)
    return tools::wrap(scim::spec::ErrNotFound, "group not found", ERROR_LOCATION);
  store::RowReader row(*stored, 0, "groups");
  const std::string version = row.text(0);
  const std::int64_t internalId = row.integer(1);
  if (row.error())
    return row.error();
  if (version != before->Version)
    return tools::wrap(scim::spec::ErrConflict, "group update conflict", ERROR_LOCATION);
  auto clash = (*tx)->Query(
      "SELECT id FROM groups WHERE (gid = $1 OR name = $2 OR display_name = $3) AND uuid != $4",
      {after->GroupID, after->POSIXName, after->DisplayName, before->ID});
  if (!clash)
    return clash.error();
  if (clash->size() > 0)
    return alreadyExists(*after);
  // The new version goes with the change (else the group's ETag would never move), and only
  // while the stored one is still the reference's.
  auto updated = (*tx)->Query(
      "UPDATE groups SET gid = $1, name = $2, display_name = $3, version = $4 WHERE uuid = $5 "
      "AND version = $6",
      {after->GroupID, after->POSIXName, after->DisplayName, after->Version, before->ID,
       before->Version});
  if (!updated)
    return updated.error();
  if (updated->affected == 0)
    return tools::wrap(scim::spec::ErrConflict, "group update conflict", ERROR_LOCATION);
  auto cleared =
      (*tx)->Query("DELETE FROM groups_licensed_users WHERE group_id = $1", {internalId});
  if (!cleared)
    return cleared.error();
  if (!after->Members.empty()) {
    if (core::Error error = addGroupMembers(**tx, internalId, after->Members, after->POSIXName))
      return error;
  }
  if (core::Error error = (*tx)->Commit())
    return error;
  auto result = Get(context, before->ID, std::nullopt);
  if (!result)
    return result.error();
  replacement = std::move(*result);
  return core::Success();
}

core::Error GroupStore::Delete(const scim::db::Context&, const scim::prop::Resource& resource) {
  store::WriteCacheGuard guard(*queryResourceCache_);
  auto group = newGroupFromResource(resource);
  if (!group)
    return group.error();
  auto deleted = db_->Query("DELETE FROM groups WHERE uuid = $1", {group->ID});
  return deleted ? core::Success() : deleted.error();
}

core::Error GroupStore::Clear() {
  store::WriteCacheGuard guard(*queryResourceCache_);
  auto deleted = db_->Query("DELETE FROM groups");
  return deleted ? core::Success() : deleted.error();
}

}  // namespace idcrest
