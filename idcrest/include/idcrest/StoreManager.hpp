// The user service's storage put together: the database, the index of identities, the user
// and the group store, and on PostgreSQL the change listener that clears both stores' caches
// and the index when the product changes its user data, and switches them off for good when
// it can no longer listen.

#ifndef IDCREST_STORE_MANAGER_HPP
#define IDCREST_STORE_MANAGER_HPP

#include <memory>
#include <string>

#include <shared_core/Result.hpp>
#include <tools_common/Database.hpp>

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
  std::shared_ptr<idcrest::UserStore> UserStore;
  std::shared_ptr<idcrest::GroupStore> GroupStore;
  // Declared last, so that it stops before the stores its callbacks reach go away.
  std::unique_ptr<DbUpdateListener> dbUpdateListener;
};

// Opens the database and makes both stores; on PostgreSQL starts the change listener on
// "licensed_users_updated".
core::Result<std::unique_ptr<StoreManager>> NewStoreManager(const Options& options);

}  // namespace idcrest

#endif  // IDCREST_STORE_MANAGER_HPP
