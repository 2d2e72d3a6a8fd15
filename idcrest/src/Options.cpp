#include <idcrest/Options.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <idcrest/RequestContext.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>
#include <tools_common/Quote.hpp>

namespace idcrest {

namespace {

// How long a read outside a transaction waits for another session's table lock before it
// gives its connection back and tries again.
constexpr std::chrono::milliseconds kReadLockWait{500};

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
  if (options.Provider == "memory")
    return Database::OpenSQLite(SQLitePath(options));
  if (options.Provider == "sqlite") {
    // A database file this service makes itself keeps a write-ahead log: its readers and its
    // writer then never wait for each other, nor for another process's. A file that is there
    // keeps the journal its makers chose.
    std::error_code ignored;
    const bool made = !options.File.empty() && options.File.rfind("file:", 0) != 0 &&
                      !std::filesystem::exists(options.File, ignored);
    auto db = Database::OpenSQLite(options.File);
    if (!db || !made)
      return db;
    if (auto wal = (*db)->Query("PRAGMA journal_mode = WAL"); !wal)
      return core::unexpected(wal.error());
    return db;
  }
  if (options.Provider == "postgresql") {
    auto db = Database::OpenPostgreSQL(options.ConnectionStr, options.Password);
    if (!db)
      return db;
    const int n =
        options.MaxDBConnections > 0 ? options.MaxDBConnections : kDefaultMaxDBConnections;
    (*db)->SetLimits(n + 1, n + 1);
    // A read behind another session's table lock gives its connection back between tries,
    // and a connection given up at a request's deadline leaves no statement running long.
    (*db)->SetWaitBounds(kReadLockWait, kRequestContextDeadline);
    return db;
  }
  return core::unexpected(
      tools::newError("unsupported database provider: '" + options.Provider + "'", ERROR_LOCATION));
}

}  // namespace idcrest
