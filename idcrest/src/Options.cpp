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

}  // namespace idcrest
