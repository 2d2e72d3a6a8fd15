/*
 * Builds the user and group stores over one database connection, with the caches, the identity
 * index and the gate they share, and, for PostgreSQL, the listener that keeps index and caches in
 * step with other processes. Notifications and lost connections reach the directory through the
 * listener's callbacks. Whether the directory may rely on notifications is decided by reading the
 * database's triggers, after each LISTEN and after a change of the definitions. The callbacks are
 * in place before listening starts, and they hold the database weakly.
 */
#include <idcrest/StoreManager.hpp>

#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>

#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include <idcrest/TableStore.hpp>
#include <idcrest/Tables.hpp>

namespace idcrest {

namespace {

// pg_trigger's tgtype bits for the events a trigger fires on.
constexpr int kOnInsert = 1 << 2;
// With kOnInsert as 4, this as 8 and kOnUpdate as 16, a trigger for the three events holds 28; a
// row-level one also sets bit 1 and shows 29.
constexpr int kOnDelete = 1 << 3;
constexpr int kOnUpdate = 1 << 4;

// Compared with the relname values the trigger query returns, so this list and the to_regclass
// list in that query have to name the same tables.
const char* const kWatchedTables[] = {"licensed_users", "groups", "groups_licensed_users"};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lowered(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What the listener found and logged, so that each verdict is said once.
struct ListenerLog {
  // The verdict can come from the listener's thread and from the index's checker, so the lock
  // covers the fields and the logging together.
  std::mutex mutex;
  bool listenedBefore = false;
  std::optional<bool> notifies;

  void listening(bool notifiesNow, const std::vector<std::string>& missing) {
    std::lock_guard<std::mutex> lock(mutex);
    if (listenedBefore)
      tools::log::Default().Info(
          "Listening for database updates again; caches cleared, identities read again",
          {tools::log::String("table", kUsersUpdatedChannel)});
    listenedBefore = true;
    // An empty optional equals neither true nor false, so the first verdict is logged in either
    // case and a later one only when it differs.
    if (notifies == notifiesNow)
      return;
    notifies = notifiesNow;
    if (notifiesNow) {
      tools::log::Default().Info(
          "The database notifies every change of users, groups and memberships: look-ups "
          "follow its notifications",
          {tools::log::String("table", kUsersUpdatedChannel)});
      return;
    }
    std::string tables;
    for (const std::string& table : missing)
      tables += (tables.empty() ? "" : ", ") + table;
    tools::log::Default().Info(
        "The database does not notify every change of users, groups and memberships: look-ups "
        "check the database for changes by others every second",
        {tools::log::String("table", kUsersUpdatedChannel),
         tools::log::String("without_notifications", tables)});
  }
};

}  // namespace

// A table counts as covered when enabled, unconditional triggers whose function source names the
// channel together fire on insert, update and delete. The test reads the source text; it does not
// run the function.
core::Result<std::vector<std::string>> tablesWithoutNotifications(tools::db::Database& db) {
  // The states 'O' and 'A' are triggers that fire in an ordinary session; disabled and
  // replica-only ones are left out. to_regclass gives null for a table that does not exist, so
  // such a table yields no row and ends up among the missing.
  auto rows = db.Query(
      "SELECT c.relname, t.tgtype::int, t.tgqual IS NULL, t.tgattr::text, p.prosrc FROM "
      "pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_proc p ON p.oid = t.tgfoid "
      "WHERE NOT t.tgisinternal AND t.tgenabled IN ('O', 'A') AND t.tgrelid IN "
      "(to_regclass('licensed_users'), to_regclass('groups'), "
      "to_regclass('groups_licensed_users'))");
  if (!rows)
    return core::unexpected(rows.error());
  std::map<std::string, int> covered;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = rows->values[i];
    if (row.size() < 5 || !row[0] || !row[1] || !row[2] || !row[4])
      continue;
    // A WHEN clause (tgqual) or an UPDATE OF column list (tgattr) lets some changes pass without
    // firing, so such a trigger proves nothing about every change.
    const bool unconditional = *row[2] == "1" && row[3].value_or("").empty();
    if (!unconditional || lowered(*row[4]).find(kUsersUpdatedChannel) == std::string::npos)
      continue;
    // Events add up over several triggers: a row trigger for insert (5) and another for update or
    // delete (25) give 29, which has the three event bits set.
    covered[*row[0]] |= std::stoi(*row[1]);
  }
  std::vector<std::string> missing;
  for (const char* table : kWatchedTables) {
    // A table that no accepted trigger covers gets 0 here from operator[], and so is reported
    // missing.
    const int events = covered[table];
    if ((events & kOnInsert) == 0 || (events & kOnUpdate) == 0 || (events & kOnDelete) == 0)
      missing.emplace_back(table);
  }
  return missing;
}

core::Result<std::unique_ptr<StoreManager>> NewStoreManager(const Options& options) {
  // "memory" runs on the SQLite code path; the stores are given this mapped name, not the
  // configured one.
  const std::string provider = options.Provider == "memory" ? "sqlite" : options.Provider;
  auto db = CreateDatabaseConnection(options);
  if (!db)
    return core::unexpected(db.error());
  std::shared_ptr<Directory> directory;
  if (provider == "postgresql") {
    directory = Directory::ForPostgreSQL(*db);
  } else {
    auto opened = Directory::ForSQLite(*db, SQLitePath(options));
    if (!opened)
      return core::unexpected(opened.error());
    directory = std::move(*opened);
  }
  // The stores and the foreign-change callback share these two caches, so clearing them there
  // empties what the stores answer from.
  auto users = std::make_shared<ResourceCache>();
  auto groups = std::make_shared<ResourceCache>();
  // A change the index learns of that no store made (another process's) empties the caches.
  directory->OnForeignChange([users, groups] {
    users->Clear();
    groups->Clear();
  });
  auto manager = std::make_unique<StoreManager>();
  manager->DB = *db;
  manager->Provider = provider;
  manager->Username = options.Username;
  manager->Directory = directory;
  manager->UserStore = std::make_shared<idcrest::UserStore>(*db, provider, options.Username, users,
                                                            options.MkHomeDir, directory);
  manager->GroupStore =
      std::make_shared<idcrest::GroupStore>(*db, provider, options.Username, groups, directory);
  const std::size_t threads = serviceThreadCount();
  // One gate serves both stores, so its limits hold for users and groups together. The write limit
  // is derived from the connection pool for PostgreSQL, taken as at least 1 even when
  // MaxDBConnections is 0 or negative; SQLite passes 0.
  manager->Gate = std::make_shared<DatabaseGate>(
      DatabaseGate::capacityFor(threads),
      DatabaseGate::writesFor(threads, provider == "postgresql" ? static_cast<std::size_t>(std::max(
                                                                      1, options.MaxDBConnections))
                                                                : 0));
  manager->UserStore->SetGate(manager->Gate);
  manager->GroupStore->SetGate(manager->Gate);
  // The rest sets up LISTEN and its callbacks, which only PostgreSQL has.
  if (provider != "postgresql")
    return manager;

  directory->OnNotificationsMissing([] {
    tools::log::Default().Warn(
        "A change of this service was not notified within 5 s: look-ups check the database "
        "for changes by others every second until listening starts again",
        {tools::log::String("table", kUsersUpdatedChannel)});
  });
  auto said = std::make_shared<ListenerLog>();
  // Weak, so that a callback held by the listener or the directory does not keep the database open
  // after its owners let it go.
  std::weak_ptr<tools::db::Database> handle = *db;
  // Whether the schema notifies every change: read after every LISTEN, and again when the
  // tables' definitions or triggers changed.
  // Called by the listener and by the index's checker, both of which end before the index
  // goes.
  Directory* index = directory.get();
  // The directory is captured as a plain pointer because this function is also handed to the
  // directory itself: a shared pointer would make the directory own itself.
  auto lookAtTriggers = [index, handle, said] {
    // Starts from the worst case: if the database is gone or the triggers cannot be read, every
    // watched table stays listed as missing and the directory is told not to rely on
    // notifications.
    std::vector<std::string> missing(std::begin(kWatchedTables), std::end(kWatchedTables));
    if (auto database = handle.lock()) {
      // Bounds the query by the request deadline, so that a stuck database cannot hold the calling
      // thread for longer.
      const tools::db::DeadlineScope bound(std::chrono::steady_clock::now() + kRequestDeadline);
      auto found = tablesWithoutNotifications(*database);
      if (found)
        missing = std::move(*found);
      else
        tools::log::Default().Error("Error reading the database's triggers",
                                    {tools::log::Err(found.error())});
    }
    said->listening(missing.empty(), missing);
    index->ListenerUp(missing.empty());
  };
  DbUpdateListener::Callbacks callbacks;
  callbacks.onListening = lookAtTriggers;
  const std::string sync = directory->SyncChannel();
  callbacks.onNotification = [directory, handle,
                              sync](const tools::db::Notification& notification) {
    // The directory's own sync channel carries a payload for it and says nothing about changed
    // rows, so it is handled before the backend is looked at.
    if (notification.channel == sync) {
      directory->Synced(notification.payload);
      return;
    }
    auto database = handle.lock();
    // A notification caused by this service's own connections is passed on as well, with the
    // backend's pid so that the directory can match it to its writes; only the log line is left
    // out.
    if (database && database->IsOwnBackend(notification.backendPid)) {
      directory->Notified(notification.backendPid);
      return;
    }
    tools::log::Default().Debug("Received update from database, clearing cache",
                                {tools::log::String("table", kUsersUpdatedChannel)});
    directory->Notified(notification.backendPid);
  };
  callbacks.onLost = [directory](const core::Error& error) {
    tools::log::Default().Error(
        "Error listening for database updates; trying again, and meanwhile checking the "
        "database for changes by others every second",
        {tools::log::Err(error), tools::log::String("table", kUsersUpdatedChannel)});
    // Holds until onListening runs again and reports the triggers anew through ListenerUp.
    directory->ListenerDown();
  };
  // A change of the definitions is looked at on the checker's thread: the triggers are read
  // there too.
  directory->OnDefinitionsChanged([lookAtTriggers, said] {
    tools::log::Default().Info(
        "The definitions or triggers of users, groups or memberships changed: look-ups read the "
        "identities again",
        {tools::log::String("table", kUsersUpdatedChannel)});
    lookAtTriggers();
  });
  manager->dbUpdateListener = std::make_unique<DbUpdateListener>(
      kUsersUpdatedChannel, std::move(callbacks), std::vector<std::string>{sync});
  // Comes last, since callbacks may run from here on and use what was set up above.
  manager->dbUpdateListener->Listen(*db);
  return manager;
}

}  // namespace idcrest
