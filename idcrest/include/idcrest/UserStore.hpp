// The SCIM User resources of the user service, kept in the licensed_users table: the store
// behind the Users routes and the identity checks of the user and group filters. Repeated
// counts and listings are answered from the store's cache until its next write or a change
// notification.

#ifndef IDCREST_USER_STORE_HPP
#define IDCREST_USER_STORE_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// One entry of a user's "groups".
struct UserGroup {
  std::string Value;  // the group's uuid
  std::string Ref;    // "/Groups/<uuid>"
  std::string Display;
  std::string Type;  // always "direct"
};

// A licensed_users row and its mapping to the User resource.
struct sqlUser {
  std::string ID;
  std::string Version;
  std::string UserName;
  std::string Email;  // the primary work e-mail; mapped apart
  std::vector<UserGroup> Groups;
  std::optional<std::string> DisplayName;
  bool Active = false;
  bool Admin = false;
  std::int64_t UserID = 0;
  std::string POSIXName;
  std::string Password;
  std::string HomeDirectory;
  bool Locked = false;
  std::string LastSignIn;
  std::int64_t CreatedInt = 0;
  std::int64_t LastModifiedInt = 0;

  static const std::vector<scim::facade::Field<sqlUser>>& scimFields();

  // The User resource of the row, with "emails", "groups" and meta.location.
  core::Result<scim::prop::Resource> Resource() const;
  // The same; stops the process when the row cannot be shown (a fault of the mapping).
  scim::prop::Resource MustResource() const;
};

// The row of a resource ("facade: ..." when the mapping fails); "groups" is never read.
core::Result<sqlUser> newUserFromResource(const scim::prop::Resource& resource);

// Both date-times in seconds since 1970; the first that does not parse is the error.
core::Result<std::pair<std::int64_t, std::int64_t>> parseTimestamps(
    const std::string& created, const std::string& lastModified);

class UserStore final : public TableStore {
 public:
  // `provider` is "postgresql" or "sqlite"; with `mkhomedir` inserts make the user's home
  // directory and replaces rename it. With a `directory`, look-ups by identity read only the
  // rows it proposes and writes run through it; without one (or while it is off) they are
  // SQL conditions or reads of the whole table.
  UserStore(std::shared_ptr<tools::db::Database> db, std::string provider, std::string username,
            std::shared_ptr<ResourceCache> cache, bool mkhomedir,
            std::shared_ptr<Directory> directory = nullptr);

  // Only a locked user is deleted; its session and token rows go in the same transaction.
  core::Error Delete(const scim::db::Context& context,
                     const scim::prop::Resource& resource) override;
  // "notFound: user <id> not found" for an unknown or non-decimal id.
  core::Result<scim::prop::Resource> Get(
      const scim::db::Context& context, const std::string& id,
      const std::optional<scim::crud::Projection>& projection) override;
  // Decided inside the write, against the tables as they are then: a uid of 0 gets the first
  // free one (no user, group or OS account holds it); a user name, POSIX name or home
  // directory that another user holds (letter case ignored), or a uid another user of another
  // POSIX name holds, is a uniqueness error. A stored uid with the same POSIX name is updated
  // in place (lock state and last sign-in kept). The resource then holds the stored user.
  core::Error Insert(const scim::db::Context& context, scim::prop::Resource& resource) override;
  // Fails with a retry error around "conflict: user update conflict" when the stored version
  // is no longer the reference's (another write came first; the whole change may run again
  // on the new version). The replacement then holds the stored user.
  core::Error Replace(const scim::db::Context& context, const scim::prop::Resource& reference,
                      scim::prop::Resource& replacement) override;

  core::Result<std::vector<UserGroup>> loadUserGroups(const std::string& id);
  core::Result<std::map<std::string, std::vector<UserGroup>>> loadAllUserGroups();

 private:
  // The users of " WHERE ..." (and what follows it inside the statement, an order or a
  // limit), each with its groups, read with one statement, in id order.
  core::Result<std::vector<sqlUser>> readUsers(const std::string& where,
                                               const tools::db::Params& params);
  store::Reads reads() override;
  // Inside an insert: refuses identities held by others and hands out a uid for 0; the id of
  // the row of the same uid and POSIX name to update instead, or none.
  core::Result<std::optional<std::string>> checkNewUser(store::WriteStart& write, sqlUser& user);
  // Inside a replace of the user `self`.
  core::Error checkReplacedUser(store::WriteStart& write, const sqlUser& before,
                                const sqlUser& after, std::int64_t self);

  bool mkhomedir_;
};

}  // namespace idcrest

#endif  // IDCREST_USER_STORE_HPP
