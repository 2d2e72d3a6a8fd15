#include <idcrest/StoreManager.hpp>

#include <mutex>

#include <idcrest/Tables.hpp>

namespace idcrest {

namespace {

// What the change listener reaches: the caches exist before it starts, the index only once
// the database is open, and a listener that fails before then must still switch it off.
struct ListenerTargets {
  std::shared_ptr<ResourceCache> users;
  std::shared_ptr<ResourceCache> groups;
  std::mutex mutex;
  std::shared_ptr<Directory> directory;
  bool failed = false;

  // The index is marked first: a read that takes the caches' generation after they are
  // cleared must find the index stale, or it would keep what was there before.
  void changed() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (directory)
        directory->Changed();
    }
    users->Clear();
    groups->Clear();
  }
  void failedForGood() {
    users->Disable();
    groups->Disable();
    std::lock_guard<std::mutex> lock(mutex);
    failed = true;
    if (directory)
      directory->Disable();
  }
  void attach(std::shared_ptr<Directory> index) {
    std::lock_guard<std::mutex> lock(mutex);
    directory = std::move(index);
    if (failed)
      directory->Disable();
  }
};

}  // namespace

core::Result<std::unique_ptr<StoreManager>> NewStoreManager(const Options& options) {
  const std::string provider = options.Provider == "memory" ? "sqlite" : options.Provider;
  auto targets = std::make_shared<ListenerTargets>();
  targets->users = std::make_shared<ResourceCache>();
  targets->groups = std::make_shared<ResourceCache>();
  std::function<void()> onUpdate;
  std::function<void(const core::Error&)> onError;
  if (provider == "postgresql") {
    onUpdate = [targets] { targets->changed(); };
    onError = [targets](const core::Error&) { targets->failedForGood(); };
  }
  auto connection = CreateDatabaseConnection(options, kUsersUpdatedChannel, std::move(onUpdate),
                                             std::move(onError));
  if (!connection)
    return core::unexpected(connection.error());
  std::shared_ptr<Directory> directory;
  if (provider == "postgresql") {
    directory = Directory::ForPostgreSQL(connection->db);
  } else {
    auto opened = Directory::ForSQLite(connection->db, SQLitePath(options));
    if (!opened)
      return core::unexpected(opened.error());
    directory = std::move(*opened);
  }
  // A change the index notices that no store made (another process on SQLite) empties the
  // caches as a notification does.
  directory->OnForeignChange([users = targets->users, groups = targets->groups] {
    users->Clear();
    groups->Clear();
  });
  targets->attach(directory);
  auto manager = std::make_unique<StoreManager>();
  manager->DB = connection->db;
  manager->Provider = provider;
  manager->Username = options.Username;
  manager->Directory = directory;
  manager->UserStore = std::make_shared<idcrest::UserStore>(
      connection->db, provider, options.Username, targets->users, options.MkHomeDir, directory);
  manager->GroupStore = std::make_shared<idcrest::GroupStore>(
      connection->db, provider, options.Username, targets->groups, directory);
  manager->dbUpdateListener = std::move(connection->listener);
  return manager;
}

}  // namespace idcrest
