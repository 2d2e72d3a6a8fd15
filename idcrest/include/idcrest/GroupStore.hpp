// The SCIM Group resources of the user service, kept in the groups table with their members
// in groups_licensed_users: the store behind the Groups routes and the identity checks of the
// filters. Repeated counts and listings are answered from the store's cache until its next
// write or a change notification.

#ifndef IDCREST_GROUP_STORE_HPP
#define IDCREST_GROUP_STORE_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <scim/db/DB.hpp>
#include <scim/facade/Field.hpp>
#include <scim/prop/Resource.hpp>
#include <shared_core/Result.hpp>
#include <tools_common/Database.hpp>

#include <idcrest/Directory.hpp>
#include <idcrest/ResourceCache.hpp>
#include <idcrest/TableStore.hpp>

namespace idcrest {

// One member of a group.
struct GroupMember {
  std::string Value;  // the user's id (decimal text)
  std::string Display;
  std::string Ref;            // "/Users/<id>"; left out when empty
  std::string PosixUserName;  // left out of the core list
};

// A groups row and its mapping to the Group resource.
struct sqlGroup {
  std::string ID;  // the uuid
  std::string Version;
  std::string DisplayName;
  std::vector<GroupMember> Members;  // mapped apart
  std::int64_t GroupID = 0;
  std::string POSIXName;
  std::int64_t CreatedInt = 0;
  std::int64_t LastModifiedInt = 0;

  static const std::vector<scim::facade::Field<sqlGroup>>& scimFields();

  // The Group resource of the row, members in both lists, and meta.location.
  core::Result<scim::prop::Resource> Resource() const;
  scim::prop::Resource MustResource() const;
};

// The row of a resource: members from the core "members" (empty values dropped, a repeated
// value replaces the earlier element); the extension's list is never read.
core::Result<sqlGroup> newGroupFromResource(const scim::prop::Resource& resource);

class GroupStore final : public TableStore {
 public:
  // With a `directory`, look-ups by identity read only the rows it proposes and writes run
  // through it (see UserStore).
  GroupStore(std::shared_ptr<tools::db::Database> db, std::string provider, std::string username,
             std::shared_ptr<ResourceCache> cache, std::shared_ptr<Directory> directory = nullptr);

  // Deleting a group that is no longer stored succeeds.
  core::Error Delete(const scim::db::Context& context,
                     const scim::prop::Resource& resource) override;
  core::Result<scim::prop::Resource> Get(
      const scim::db::Context& context, const std::string& id,
      const std::optional<scim::crud::Projection>& projection) override;
  // Decided inside the write, against the tables as they are then: a gid of 0 gets the first
  // free one (no group, user or OS account holds it); a gid, POSIX name or display name
  // another group holds (letter case ignored) is a uniqueness error. The group gets a new
  // uuid whatever the resource held; members that are no stored user are skipped. The
  // resource then holds the stored group.
  core::Error Insert(const scim::db::Context& context, scim::prop::Resource& resource) override;
  // Rewrites the group and all its memberships; a retry error around "conflict: group update
  // conflict" when the stored version is no longer the reference's.
  core::Error Replace(const scim::db::Context& context, const scim::prop::Resource& reference,
                      scim::prop::Resource& replacement) override;

  // Members of one group (internal id) or of all, each list in user-name order.
  core::Result<std::vector<GroupMember>> loadGroupMembers(std::int64_t internalId);
  core::Result<std::map<std::int64_t, std::vector<GroupMember>>> loadAllGroupMembers();
  // The memberships a group holds: its member users' ids and their own display texts (null
  // for none).
  using StoredMembers = std::unordered_map<std::int64_t, std::optional<std::string>>;
  core::Result<StoredMembers> storedMembers(tools::db::Transaction& tx, std::int64_t internalId);
  // Makes the group's memberships those of `members` (stored users only, each once), from
  // `stored`: only what differs is written.
  core::Error addGroupMembers(tools::db::Transaction& tx, std::int64_t internalId,
                              const std::vector<GroupMember>& members, const std::string& groupName,
                              const StoredMembers& stored);

 private:
  struct scannedGroup {
    sqlGroup group;
    std::int64_t internalId = 0;
  };
  // The groups of " WHERE ..." (and what follows it inside the statement), each with its
  // members, read with one statement, in id order.
  core::Result<std::vector<scannedGroup>> readGroups(const std::string& where,
                                                     const tools::db::Params& params);
  store::Reads reads() override;
};

}  // namespace idcrest

#endif  // IDCREST_GROUP_STORE_HPP
