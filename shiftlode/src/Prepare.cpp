#include <fcntl.h>
#include <unistd.h>

#include <shared_core/system/PosixSystem.hpp>

#include <algorithm>
#include <cerrno>

#include <shiftlode/Migration.hpp>
#include <tools_common/Errors.hpp>

namespace shiftlode {

namespace {

constexpr const char* kPublicTables =
    "SELECT table_name FROM information_schema.tables WHERE table_schema='public'";

core::Error errorWithCause(const std::string& message, const core::Error& cause) {
  return core::Error(tools::kToolErrorName, tools::kToolErrorCode, message, cause, ERROR_LOCATION);
}

std::string joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The row's first value read as a text.
core::Result<std::string> firstText(const store::Row& row) {
  if (row.values.empty())
    return core::unexpected(tools::newError("no column", ERROR_LOCATION));
  return store::asText(row.values[0]);
}

// The names in the first column of the rows.
core::Result<std::vector<std::string>> firstColumn(const std::vector<store::Row>& rows) {
  std::vector<std::string> names;
  for (const store::Row& row : rows) {
    auto name = firstText(row);
    if (!name)
      return core::unexpected(name.error());
    names.push_back(*name);
  }
  return names;
}

}  // namespace

std::string MigrationState::readAnswer(int fd) {
  std::string word;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return word;
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (blank && word.empty())
      continue;
    if (blank)
      return word;
    word += c;
  }
}

core::Error MigrationState::confirmDestruction() {
  // The tables the source has, then every other table of the target's "public": any of them
  // holding a row is destroyed below, so any of them is reason to ask.
  std::vector<std::string> candidates;
  for (const Table& table : tables)
    candidates.push_back(table.Name);
  auto targetTables = postgres.Query(std::string(kPublicTables) + " AND table_type='BASE TABLE'");
  if (!targetTables) {
    log({"could not query postgres tables"});
    return targetTables.error();
  }
  for (const store::Row& row : *targetTables) {
    auto name = firstText(row);
    if (name && std::find(candidates.begin(), candidates.end(), *name) == candidates.end())
      candidates.push_back(*name);
  }
  for (const std::string& table : candidates) {
    auto hasRows = TableHasRows(postgres, table);
    if (!hasRows || !*hasRows) {
      log({grey("no rows in table: " + table + ", skipping")});
      continue;
    }
    log({"\n\x1b[33mdata already exists in the \"" + options.Database +
         "\" database. \x1b[1mAll tables in this database will be dropped,\x1b[22m so please "
         "create a backup beforehand."});
    // A password read from standard input used it up: the answer comes from the controlling
    // terminal, and without one nobody can give it, so the run stops before anything changes.
    int answerFd = inputFd;
    int terminal = -1;
    if (options.ReadPass.value() == tools::ReadPassValue::Stdin) {
      terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (terminal < 0) {
        const std::string message =
            "Migration aborted: confirming that the tables of \"" + options.Database +
            "\" may be dropped needs a terminal, and standard input held the password. Put the "
            "password into the connection string (password=... in "
            "HALVERY_DB_CONNECTION_STRING) or run shiftlode from a terminal";
        log({message});
        return tools::newError(message, ERROR_LOCATION);
      }
      answerFd = terminal;
    }
    core::system::posix::writeAll(styleFd, "Type in the name of the database to proceed: \x1b[1m");
    const std::string answer = readAnswer(answerFd);
    if (terminal >= 0)
      ::close(terminal);
    boldOff(styleFd);
    log({answer});
    if (answer == options.Database) {
      log({"proceeding"});
      return core::Success();
    }
    const std::string message = "Input \"" + answer + "\" did not match database name \"" +
                                options.Database + "\". Migration aborted";
    log({message});
    return tools::newError(message, ERROR_LOCATION);
  }
  return core::Success();
}

void MigrationState::dropEach(const std::vector<store::Row>& rows, const std::string& kind,
                              const std::string& keyword) {
  for (const store::Row& row : rows) {
    auto name = firstText(row);
    if (!name) {
      log({grey("could not read " + kind + " name, skipping")});
      continue;
    }
    // Qualified: an object of "public" named like one of the system catalogue is still this one.
    const std::string drop =
        "DROP " + keyword + " public." + store::quoteIdentifier(*name) + " CASCADE";
    log({drop});
    if (!postgres.Query(drop))
      log({grey("could not drop " + kind + ": " + *name + ", skipping")});
  }
}

core::Error MigrationState::Prepare() {
  const std::string file = options.File;
  tables.clear();
  const std::string listTables = "SELECT name FROM sqlite_master WHERE type='table'";
  log({listTables});
  auto listed = sqlite3.Query(listTables);
  core::Result<std::vector<std::string>> names =
      listed ? firstColumn(*listed) : core::unexpected(listed.error());
  if (!names) {
    log({"could not read tables from " + file});
    return names.error();
  }
  for (const std::string& name : *names)
    tables.push_back(Table{name});
  if (tables.empty()) {
    log({"no tables found in " + file});
    log({"no tables to migrate"});
    return tools::newError("no tables to migrate", ERROR_LOCATION);
  }
  log({formatTables(tables, true)});

  header("checking schema versions");
  auto source = GetSchema(sqlite3);
  if (!source)
    return source.error();
  auto script = ParseCreateTablesSchema(kCreateTablesPath);
  if (!script)
    return script.error();
  const auto& [sourceVersion, releaseName] = *source;
  log({"schema version for \"" + releaseName + "\""});
  if (sourceVersion != *script) {
    log({red("\u26a0 schema versions do not match")});
    log({red("  sqlite:  " + sourceVersion + "\n")});
    log({red("  postgres:" + *script + "\n")});
    return tools::newError(
        "Migration cannot proceed with mismatched schema versions. Please install the version of "
        "Halvery that matches the SQLite schema version: " +
            releaseName,
        ERROR_LOCATION);
  }
  log({"schema versions match:", sourceVersion});

  header("checking current database");
  log({"current_database:", options.Database});

  if (core::Error error = confirmDestruction())
    return error;

  header("dropping postgres tables");
  auto publicTables = postgres.Query(kPublicTables);
  if (!publicTables) {
    log({"could not query postgres tables"});
    return publicTables.error();
  }
  dropEach(*publicTables, "table", "TABLE");
  log({"dropped postgres tables"});

  header("checking postgres drop tables");
  for (const Table& table : tables) {
    auto hasRows = TableHasRows(postgres, table.Name);
    if (hasRows && *hasRows) {
      const std::string message = "table: " + table.Name + " was not dropped!";
      log({message});
      return tools::newError(message, ERROR_LOCATION);
    }
  }
  log({"verified postgres drop tables"});

  header("dropping postgres functions");
  const std::string listFunctions =
      "SELECT routine_name FROM information_schema.routines WHERE routine_type='FUNCTION' AND "
      "routine_schema='public'";
  log({listFunctions});
  auto functions = postgres.Query(listFunctions);
  if (!functions) {
    log({"could not query postgres functions"});
    return functions.error();
  }
  dropEach(*functions, "function", "FUNCTION");
  log({"dropped postgres functions"});

  header("creating postgres tables");
  if (core::Error error = CreateTables(postgres, kCreateTablesPath)) {
    log({"could not create tables"});
    return error;
  }
  log({"created postgres tables"});

  header("checking postgres create");
  for (const Table& table : tables) {
    auto hasRows = TableHasRows(postgres, table.Name);
    if (!hasRows) {
      log({grey("could not query table: " + table.Name + ", skipping")});
      continue;
    }
    if (table.Name == "schema_version") {
      if (!*hasRows)
        return tools::newError(
            "no schema version data was found in schema_version table following table creation",
            ERROR_LOCATION);
      continue;
    }
    if (*hasRows)
      return tools::newError("table \"" + table.Name + "\" contains data!", ERROR_LOCATION);
  }
  log({"verified create\n"});

  colMeta.clear();
  for (const Table& table : tables) {
    std::map<std::string, ColMeta>& columns = colMeta[table.Name];
    const std::string sql = "SELECT * FROM pragma_table_info($1)";
    log({sql, LogArg::value(formatList({table.Name}))});
    const std::string failure = "could not read sqlite columns meta from " + table.Name;
    auto rows = sqlite3.Query(sql, {table.Name});
    if (!rows) {
      log({LogArg::value(tools::errorText(rows.error()))});
      return errorWithCause(failure, rows.error());
    }
    for (const store::Row& row : *rows) {
      auto text = [&row](const char* column) -> core::Result<std::string> {
        const store::Value* value = row.find(column);
        if (value == nullptr)
          return core::unexpected(
              tools::newError(std::string("missing column ") + column, ERROR_LOCATION));
        return store::asText(*value);
      };
      auto number = [&row](const char* column) -> core::Result<std::int64_t> {
        const store::Value* value = row.find(column);
        if (value == nullptr)
          return core::unexpected(
              tools::newError(std::string("missing column ") + column, ERROR_LOCATION));
        return store::asInteger(*value);
      };
      ColMeta meta;
      core::Error error;
      auto cid = number("cid");
      auto name = text("name");
      auto type = text("type");
      auto notNull = number("notnull");
      auto primary = number("pk");
      const store::Value* defaultValue = row.find("dflt_value");
      if (!cid)
        error = cid.error();
      else if (!name)
        error = name.error();
      else if (!type)
        error = type.error();
      else if (!notNull)
        error = notNull.error();
      else if (!primary)
        error = primary.error();
      else if (defaultValue == nullptr)
        error = tools::newError("missing column dflt_value", ERROR_LOCATION);
      if (!error && !store::isNull(*defaultValue)) {
        auto value = store::asText(*defaultValue);
        if (value)
          meta.DefaultVal = *value;
        else
          error = value.error();
      }
      if (error) {
        log({LogArg::value(tools::errorText(error))});
        return errorWithCause(failure, error);
      }
      meta.Cid = *cid;
      meta.Name = *name;
      meta.Type = *type;
      meta.NotNull = *notNull != 0;
      meta.Primary = *primary;
      columns[meta.Name] = meta;
    }
    if (rows->empty())
      log({grey("no columns in " + table.Name + ", skipping")});
  }

  header("checking postgres tables");
  skipTables.clear();
  bool mismatch = false;
  for (const Table& table : tables) {
    const std::string sql =
        "SELECT column_name, column_default FROM information_schema.columns WHERE "
        "table_schema='public' AND table_name=$1 ORDER BY ordinal_position";
    log({sql, LogArg::value(formatList({table.Name}))});
    const std::string failure = "could not read psql columns from " + table.Name;
    auto rows = postgres.Query(sql, {table.Name});
    if (!rows) {
      log({LogArg::value(tools::errorText(rows.error()))});
      return errorWithCause(failure, rows.error());
    }
    std::map<std::string, ColMetaPsql> columns;
    std::vector<std::string> targetNames;
    for (const store::Row& row : *rows) {
      ColMetaPsql meta;
      auto name = row.values.size() == 2
                      ? store::asText(row.values[0])
                      : core::Result<std::string>(core::unexpected(
                            tools::newError("expected two columns", ERROR_LOCATION)));
      if (!name) {
        log({LogArg::value(tools::errorText(name.error()))});
        return errorWithCause(failure, name.error());
      }
      meta.Name = *name;
      if (!store::isNull(row.values[1])) {
        auto value = store::asText(row.values[1]);
        if (!value) {
          log({LogArg::value(tools::errorText(value.error()))});
          return errorWithCause(failure, value.error());
        }
        meta.Default = *value;
      }
      targetNames.push_back(meta.Name);
      columns[meta.Name] = meta;
    }
    psqlColMeta[table.Name] = columns;
    const std::map<std::string, ColMeta>& sourceColumns = colMeta[table.Name];
    if (sourceColumns.size() != rows->size()) {
      std::vector<std::string> sourceNames;
      for (const auto& [name, meta] : sourceColumns)
        sourceNames.push_back(name);
      log({yellow("\u26a0 columns in " + table.Name + " do not match")});
      log({yellow("  sqlite:   [" + joined(sourceNames) + "]")});
      log({yellow("  postgres: [" + joined(targetNames) + "]")});
      skipTables.insert(table.Name);
      mismatch = true;
    }
  }
  if (mismatch) {
    log(
        {yellow("\n\u26a0 a discrepancy was found between the columns in the sqlite and postgres "
                "tables")});
    log(
        {yellow("  this could be due to a prior Halvery upgrade-downgrade (a downgrade will not "
                "remove tables).")});
    log(
        {yellow("  we will attempt to migrate the data, but manual verification may be required "
                "after the migration is complete.\n")});
  }

  log({"done checking tables"});
  if (core::Error error = sortTablesForMigration()) {
    log({"could not determine table migration order"});
    return error;
  }
  return core::Success();
}

}  // namespace shiftlode
