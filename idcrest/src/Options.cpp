#include <idcrest/Options.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string>

#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>
#include <tools_common/Quote.hpp>

namespace idcrest {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

core::Error Options::ReadOptionsFromEnv() {
  MkHomeDir = environment("HALVERY_MKHOMEDIR") == "1";
  MaxDBConnections = kDefaultMaxDBConnections;
  const std::string budget = environment("HALVERY_IDCREST_MAX_DB_CONNECTIONS");
  if (!budget.empty()) {
    long long number = 0;
    const char* end = budget.data() + budget.size();
    auto [ptr, ec] = std::from_chars(budget.data() + (budget[0] == '+' ? 1 : 0), end, number);
    if (ec != std::errc() || ptr != end || number <= 0)
      return tools::newError("invalid HALVERY_IDCREST_MAX_DB_CONNECTIONS " + tools::quote(budget) +
                                 ": must be a positive integer",
                             ERROR_LOCATION);
    // A budget beyond what the pool can count is no limit in practice.
    MaxDBConnections = static_cast<int>(std::min<long long>(number, INT_MAX - 1));
  }
  return DBOptions::ReadOptionsFromEnv();
}

Options StartingOptions() {
  Options options;
  options.Provider = "sqlite";
  options.File = "/var/lib/vexmoor-server/vexmoor.sqlite";
  options.Username = "vexmoor";
  options.ConnectionStr = "host=localhost port=5432 dbname=vexmoor";
  return options;
}

std::string SQLitePath(const Options& options) {
  return options.Provider == "memory" ? "file::memory:?cache=shared" : options.File;
}

core::Result<std::shared_ptr<tools::db::Database>> CreateDatabaseConnection(
    const Options& options) {
  using tools::db::Database;
  if (options.Provider == "memory" || options.Provider == "sqlite")
    return Database::OpenSQLite(SQLitePath(options));
  if (options.Provider == "postgresql") {
    auto db = Database::OpenPostgreSQL(options.ConnectionStr, options.Password);
    if (!db)
      return db;
    const int n =
        options.MaxDBConnections > 0 ? options.MaxDBConnections : kDefaultMaxDBConnections;
    (*db)->SetLimits(n + 1, n + 1);
    return db;
  }
  return core::unexpected(
      tools::newError("unsupported database provider: '" + options.Provider + "'", ERROR_LOCATION));
}

core::Result<DatabaseConnection> CreateDatabaseConnection(
    const Options& options, const std::string& channel, std::function<void()> onUpdate,
    std::function<void(const core::Error&)> onError) {
  auto db = CreateDatabaseConnection(options);
  if (!db)
    return core::unexpected(db.error());
  DatabaseConnection connection{std::move(*db), nullptr};
  if (options.Provider != "postgresql" || (!onUpdate && !onError))
    return connection;
  connection.listener = std::make_unique<DbUpdateListener>(
      channel,
      [channel, onUpdate = std::move(onUpdate)](const tools::db::Notification&) {
        tools::log::Default().Debug("Received update from database, clearing cache",
                                    {tools::log::String("table", channel)});
        if (onUpdate)
          onUpdate();
      },
      [channel, onError = std::move(onError)](const core::Error& error) {
        tools::log::Default().Error(
            "Error listening for database updates, disabling cache, restart required to "
            "re-enable",
            {tools::log::Err(error), tools::log::String("table", channel)});
        if (onError)
          onError(error);
      });
  connection.listener->Listen(connection.db);
  return connection;
}

}  // namespace idcrest
