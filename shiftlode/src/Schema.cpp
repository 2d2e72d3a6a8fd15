#include <shiftlode/Migration.hpp>

#include <fstream>

#include <tools_common/Errors.hpp>

namespace shiftlode {

namespace {

constexpr std::string_view kSchemaInsert =
    "INSERT INTO schema_version (current_version, release_name) VALUES";
// The longest script line that is read; a longer one ends the reading.
constexpr std::size_t kMaxLine = 65535;

// The digits of " ('<digits>'" right after the insert text, or empty.
std::string versionAfter(std::string_view rest) {
  constexpr std::string_view kOpen = " ('";
  if (rest.substr(0, kOpen.size()) != kOpen)
    return {};
  rest.remove_prefix(kOpen.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
    ++digits;
  if (digits == 0 || digits >= rest.size() || rest[digits] != '\'')
    return {};
  return std::string(rest.substr(0, digits));
}

}  // namespace

std::string formatTables(const std::vector<Table>& tables, bool withNames) {
  std::string text = "[";
  for (std::size_t i = 0; i < tables.size(); ++i)
    text += (i > 0 ? " {" : "{") + std::string(withNames ? "Name:" : "") + tables[i].Name + "}";
  return text + "]";
}

std::string formatList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i > 0 ? " " : "") + items[i];
  return text + "]";
}

std::string lastPathElement(const std::string& path) {
  if (path.empty())
    return ".";
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos)
    return "/";
  const std::string trimmed = path.substr(0, end + 1);
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

core::Result<std::pair<std::string, std::string>> MigrationState::GetSchema(store::DBState& db) {
  const std::string sql =
      "SELECT current_version, release_name FROM schema_version ORDER BY current_version DESC "
      "LIMIT 1";
  log({sql});
  auto fail = [&](const core::Error& error) {
    log({"Error reading schema version from " + db.driverName() + ": " + tools::errorText(error)});
    return core::unexpected(error);
  };
  auto rows = db.Query(sql);
  if (!rows)
    return fail(rows.error());
  if (rows->empty())
    return fail(tools::newError("no rows in result set", ERROR_LOCATION));
  const store::Row& row = rows->front();
  if (row.values.size() < 2)
    return fail(tools::newError("expected two columns", ERROR_LOCATION));
  auto version = store::asText(row.values[0]);
  if (!version)
    return fail(version.error());
  auto release = store::asText(row.values[1]);
  if (!release)
    return fail(release.error());
  if (version->empty()) {
    const std::string message = "could not get schema version (empty) from " + db.driverName();
    log({message});
    return core::unexpected(tools::newError(message, ERROR_LOCATION));
  }
  return std::make_pair(*version, *release);
}

core::Result<std::string> MigrationState::ParseCreateTablesSchema(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const core::Error error = core::systemError(errno, ERROR_LOCATION);
    log({"could not open " + lastPathElement(path)});
    return core::unexpected(error);
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine)
      return std::string();
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const std::size_t at = line.find(kSchemaInsert);
    if (at == std::string::npos)
      continue;
    // Only the first such line counts, whether or not its version can be read.
    return versionAfter(std::string_view(line).substr(at + kSchemaInsert.size()));
  }
  return std::string();
}

core::Result<bool> MigrationState::TableHasRows(store::DBState& db, const std::string& table) {
  const std::string sql = "SELECT * FROM " + store::quoteIdentifier(table) + " LIMIT 1";
  log({sql});
  auto rows = db.Query(sql);
  // A table that cannot be read, missing ones included, holds no rows for this purpose.
  return rows && !rows->empty();
}

core::Error MigrationState::CreateTables(store::DBState& db, const std::string& path) {
  const std::string name = lastPathElement(path);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return tools::newError("could not open " + name, ERROR_LOCATION);
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return tools::newError("could not open " + name, ERROR_LOCATION);
  return db.WithSession([&](store::Session& session) -> core::Error {
    if (core::Error error = session.exec("BEGIN")) {
      log({"could not start transaction for " + name});
      return error;
    }
    const core::Error executed = session.exec(script);
    log({script});
    if (executed) {
      log({"could not execute create tables from " + name});
      core::ignore(session.exec("ROLLBACK"),
                   "the run stops with the failure above; a transaction the rollback cannot end "
                   "ends with the connection");
      return executed;
    }
    if (core::Error error = session.exec("COMMIT")) {
      log({"could not commit transaction for " + name});
      core::ignore(session.exec("ROLLBACK"),
                   "the run stops with the failure above; a transaction the rollback cannot end "
                   "ends with the connection");
      return error;
    }
    return core::Success();
  });
}

core::Result<Dependencies> MigrationState::fetchForeignKeyDependencies() {
  std::set<std::string> known;
  for (const Table& table : tables)
    known.insert(table.Name);
  const std::string sql =
      "SELECT tc.table_name AS child, ccu.table_name AS parent\n"
      "\t\tFROM information_schema.table_constraints tc\n"
      "\t\tJOIN information_schema.constraint_column_usage ccu\n"
      "\t\t  ON tc.constraint_name = ccu.constraint_name\n"
      "\t\t AND tc.table_schema = ccu.table_schema\n"
      "\t\tWHERE tc.constraint_type = 'FOREIGN KEY'\n"
      "\t\t  AND tc.table_schema = 'public'";
  log({sql});
  auto rows = postgres.Query(sql);
  if (!rows)
    return core::unexpected(rows.error());
  Dependencies deps;
  for (const store::Row& row : *rows) {
    if (row.values.size() < 2)
      return core::unexpected(tools::newError("expected two columns", ERROR_LOCATION));
    auto child = store::asText(row.values[0]);
    if (!child)
      return core::unexpected(child.error());
    auto parent = store::asText(row.values[1]);
    if (!parent)
      return core::unexpected(parent.error());
    if (known.count(*child) == 0 || known.count(*parent) == 0)
      continue;
    std::vector<std::string>& parents = deps[*child];
    if (std::find(parents.begin(), parents.end(), *parent) == parents.end())
      parents.push_back(*parent);
  }
  return deps;
}

core::Error sortTablesByDependencies(const std::vector<Table>& tables, const Dependencies& deps,
                                     std::vector<Table>* pOrdered) {
  std::map<std::string, std::set<std::string>> parents;
  for (const Table& table : tables)
    parents[table.Name];
  for (const auto& [child, list] : deps) {
    auto present = parents.find(child);
    if (present == parents.end())
      continue;
    for (const std::string& parent : list) {
      if (parent != child && parents.count(parent) != 0)
        present->second.insert(parent);
    }
  }
  std::vector<Table> ordered;
  std::set<std::string> placed;
  std::vector<bool> done(tables.size(), false);
  std::size_t remaining = tables.size();
  while (remaining > 0) {
    bool progress = false;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (done[i])
        continue;
      const std::set<std::string>& needed = parents[tables[i].Name];
      const bool ready = std::all_of(needed.begin(), needed.end(),
                                     [&](const std::string& p) { return placed.count(p) != 0; });
      if (!ready)
        continue;
      ordered.push_back(tables[i]);
      placed.insert(tables[i].Name);
      done[i] = true;
      --remaining;
      progress = true;
    }
    if (!progress) {
      std::string names;
      for (std::size_t i = 0; i < tables.size(); ++i) {
        if (done[i])
          continue;
        ordered.push_back(tables[i]);
        names += (names.empty() ? "" : ", ") + tables[i].Name;
      }
      *pOrdered = std::move(ordered);
      return tools::newError(
          "foreign-key dependency cycle detected; cannot determine a safe migration order for "
          "tables: " +
              names,
          ERROR_LOCATION);
    }
  }
  *pOrdered = std::move(ordered);
  return core::Success();
}

core::Error MigrationState::sortTablesForMigration() {
  auto deps = fetchForeignKeyDependencies();
  if (!deps)
    return deps.error();
  std::vector<Table> ordered;
  if (core::Error error = sortTablesByDependencies(tables, *deps, &ordered)) {
    log({red("\u2717 " + tools::errorText(error))});
    return error;
  }
  tables = std::move(ordered);
  log({"migration order: " + formatTables(tables, false)});
  return core::Success();
}

}  // namespace shiftlode
