#include <idcrest/StoreManager.hpp>

#include <idcrest/Tables.hpp>

namespace idcrest {

core::Result<std::unique_ptr<StoreManager>> NewStoreManager(const Options& options) {
  const std::string provider = options.Provider == "memory" ? "sqlite" : options.Provider;
  auto userCache = std::make_shared<ResourceCache>();
  auto groupCache = std::make_shared<ResourceCache>();
  std::function<void()> onUpdate;
  std::function<void(const core::Error&)> onError;
  if (provider == "postgresql") {
    // The caches, not the stores, are what the listener reaches: they exist before it starts.
    onUpdate = [userCache, groupCache] {
      userCache->Clear();
      groupCache->Clear();
    };
    onError = [userCache, groupCache](const core::Error&) {
      userCache->Disable();
      groupCache->Disable();
    };
  }
  auto connection = CreateDatabaseConnection(options, kUsersUpdatedChannel, std::move(onUpdate),
                                             std::move(onError));
  if (!connection)
    return core::unexpected(connection.error());
  auto manager = std::make_unique<StoreManager>();
  manager->DB = connection->db;
  manager->Provider = provider;
  manager->Username = options.Username;
  manager->UserStore = std::make_shared<idcrest::UserStore>(
      connection->db, provider, options.Username, userCache, options.MkHomeDir);
  manager->GroupStore =
      std::make_shared<idcrest::GroupStore>(connection->db, provider, options.Username, groupCache);
  manager->dbUpdateListener = std::move(connection->listener);
  return manager;
}

}  // namespace idcrest
