// The user service's storage put together: the database, the index of identities, the user
// and the group store, and on PostgreSQL the change listener. While it listens on a schema
// that notifies on every change of users, groups and memberships, another process's change
// empties both stores' caches and marks the index for reading again; otherwise (a schema
// that does not notify, or a listener that lost its connection and is trying again) the index
// compares the database's snapshot with its own every second, and a change found empties the
// caches too. A lost listener therefore costs nothing lasting: the caches stay on, and the
// index is read again once listening works again.

#ifndef IDCREST_STORE_MANAGER_HPP
#define IDCREST_STORE_MANAGER_HPP

#include <memory>
#include <string>

#include <shared_core/Result.hpp>
#include <tools_common/Database.hpp>

#include <idcrest/DatabaseGate.hpp>
#include <idcrest/DbUpdateListener.hpp>
#include <idcrest/Directory.hpp>
#include <idcrest/GroupStore.hpp>
#include <idcrest/Options.hpp>
#include <idcrest/UserStore.hpp>

namespace idcrest {

struct StoreManager {
  std::shared_ptr<tools::db::Database> DB;
  // The options' provider, "memory" turned into "sqlite".
  std::string Provider;
  std::string Username;
  // The stores' index of identities, shared by both.
  std::shared_ptr<idcrest::Directory> Directory;
  // The bound on the service threads the database's work holds, shared by both stores.
  std::shared_ptr<DatabaseGate> Gate;
  std::shared_ptr<idcrest::UserStore> UserStore;
  std::shared_ptr<idcrest::GroupStore> GroupStore;
  // Declared last, so that it stops before the stores its callbacks reach go away.
  std::unique_ptr<DbUpdateListener> dbUpdateListener;
};

// Opens the database and makes both stores; on PostgreSQL starts the change listener on
// "licensed_users_updated".
core::Result<std::unique_ptr<StoreManager>> NewStoreManager(const Options& options);

// The tables (licensed_users, groups, groups_licensed_users) that lack a trigger sending a
// notification on "licensed_users_updated" for every insert, update and delete: enabled, with
// no condition and no column list, calling a function whose text names the channel. Empty
// when the schema notifies on every change of the three.
core::Result<std::vector<std::string>> tablesWithoutNotifications(tools::db::Database& db);

}  // namespace idcrest

#endif  // IDCREST_STORE_MANAGER_HPP
