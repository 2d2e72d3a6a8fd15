#include <deque>
#include <regex>

#include <shiftlode/Migration.hpp>
#include <tools_common/Errors.hpp>

namespace shiftlode {

namespace {

// Rows in flight on the pipeline at most: enough to hide the round trips, few enough that the
// answers of a window always fit in the socket buffers.
constexpr std::size_t kWindow = 256;

// Rows between two progress lines of a table.
constexpr std::int64_t kProgressEvery = 1000;

// One row sent and not yet answered: its statement (column names, no values) and how
// messages name it.
struct InFlight {
  std::string statement;
  std::string row;
};

}  // namespace

std::vector<sequenceName> sequenceNames(const std::string& table,
                                        const std::vector<ColMetaPsql>& columns) {
  (void)table;
  // nextval('<name>'...): the name is the sequence as PostgreSQL writes a regclass, quotes
  // inside it doubled.
  static const std::regex pattern(R"(nextval\('((?:[^']|'')+)'[^)]+\))", std::regex::icase);
  std::vector<sequenceName> found;
  for (const ColMetaPsql& column : columns) {
    if (!column.Default)
      continue;
    std::smatch match;
    if (!std::regex_search(*column.Default, match, pattern))
      continue;
    std::string name = match[1].str();
    for (std::size_t at = name.find("''"); at != std::string::npos; at = name.find("''", at + 1))
      name.erase(at, 1);
    found.push_back(sequenceName{column.Name, name});
  }
  return found;
}

core::Error MigrationState::copyTable(const std::string& table) {
  const std::string select = "SELECT * FROM " + store::quoteIdentifier(table) + ";";
  log({select});
  const std::vector<std::string> keys = keyColumns(table);
  std::deque<InFlight> inFlight;
  std::int64_t read = 0;
  std::int64_t stored = 0;
  core::Error refusal;
  InFlight refused;
  std::int64_t storedAfterRefusal = 0;

  // Takes the answer of the oldest row. Rows are never logged with their values, which hold
  // password hashes and tokens: a refused row is named by its key.
  auto receiveOne = [&](store::Pipeline& pipeline) {
    InFlight row = std::move(inFlight.front());
    inFlight.pop_front();
    auto answer = pipeline.receive();
    if (refusal) {
      if (answer)
        ++storedAfterRefusal;
      return;
    }
    if (!answer) {
      refusal = answer.error();
      refused = std::move(row);
      return;
    }
    if (++stored % kProgressEvery == 0)
      log({"copied " + std::to_string(stored) + " rows into table: " + table + " so far"});
  };

  const std::string insertInto = "INSERT INTO " + store::quoteIdentifier(table) + " (";
  core::Error copied = postgres.WithPipeline([&](store::Pipeline& pipeline) -> core::Error {
    core::Error scan = sqlite3.WithSession([&](store::Session& source) {
      return source.queryEach(select, {}, [&](const store::Row& row) -> core::Error {
        ++read;
        std::string columns;
        std::string placeholders;
        std::vector<store::Value> values;
        for (std::size_t i = 0; i < row.columns().size(); ++i) {
          // A NULL is left to the target's default.
          if (store::isNull(row.values[i]))
            continue;
          values.push_back(row.values[i]);
          columns += (columns.empty() ? "" : ",") + store::quoteIdentifier(row.columns()[i]);
          placeholders += (placeholders.empty() ? "$" : ",$") + std::to_string(values.size());
        }
        InFlight sent{insertInto + columns + ") VALUES (" + placeholders + ")",
                      rowName(keys, row, read)};
        if (core::Error error = pipeline.send(sent.statement, values)) {
          // The connection failed: what was sent before is answered (or failed) first.
          while (!inFlight.empty())
            receiveOne(pipeline);
          if (!refusal) {
            refusal = error;
            refused = std::move(sent);
          }
          return refusal;
        }
        inFlight.push_back(std::move(sent));
        while (inFlight.size() >= kWindow && !refusal)
          receiveOne(pipeline);
        return refusal;
      });
    });
    while (!inFlight.empty())
      receiveOne(pipeline);
    if (scan && !refusal) {
      log({"could not read sqlite table " + table});
      return scan;
    }
    return core::Success();
  });
  if (copied)
    return copied;
  if (refusal) {
    log({refused.statement});
    log({"the target refused " + refused.row + " of table: " + table});
    // Rows sent behind the refused one were stored all the same.
    if (storedAfterRefusal > 0)
      log({std::to_string(storedAfterRefusal) + " rows sent after it were stored all the same"});
    log({"could not insert row into table \"" + table + "\""});
    return refusal;
  }
  if (read == 0) {
    log({grey("no rows in source table: " + table + ", skipping")});
    skipTables.insert(table);
    return core::Success();
  }
  log({"copied " + std::to_string(stored) + " rows into table: " + table});
  return core::Success();
}

core::Error MigrationState::UpdatePsqlSequences(const std::string& table) {
  auto found = psqlColMeta.find(table);
  if (found == psqlColMeta.end() || found->second.empty())
    return core::Success();
  std::vector<ColMetaPsql> columns;
  for (const auto& [name, column] : found->second)
    columns.push_back(column);
  for (const sequenceName& sequence : sequenceNames(table, columns)) {
    log({"updating sequence '" + sequence.Seq + "' for column '" + sequence.Col + "' in '" + table +
         "'"});
    // An empty table leaves the sequence to start at 1; otherwise the next value follows the
    // highest one copied.
    const std::string column = store::quoteIdentifier(sequence.Col);
    const std::string sql =
        "SELECT setval($1::regclass, COALESCE(m, 1), m IS NOT NULL) FROM "
        "(SELECT MAX(" +
        column + ") AS m FROM " + store::quoteIdentifier(table) + ") AS s";
    log({sql, LogArg::value(formatList({sequence.Seq}))});
    auto updated = postgres.Query(sql, {sequence.Seq});
    if (!updated) {
      const std::string message = "could not update sequence '" + sequence.Seq + "' for column '" +
                                  sequence.Col + "' in '" + table + "'";
      log({message});
      return core::Error(tools::kToolErrorName, tools::kToolErrorCode, message, updated.error(),
                         ERROR_LOCATION);
    }
  }
  return core::Success();
}

core::Error MigrationState::Migrate() {
  header("migrating tables");
  for (const Table& table : tables) {
    if (table.Name.empty())
      continue;
    if (skipTables.count(table.Name) != 0) {
      log({grey("skipping migration for table due to previous mismatch: " + table.Name)});
    } else if (table.Name == "login_state") {
      log(
          {grey("skipping migration for table: login_state - this table is managed by triggers "
                "in postgres, and previous rows may be removed silently")});
    } else if (table.Name == "schema_version") {
      log(
          {grey("skipping migration for table: schema_version - this table is only modified "
                "during upgrades and should not be migrated")});
    } else if (core::Error error = copyTable(table.Name)) {
      return error;
    }
  }
  log({"\nupdating serial sequences"});
  for (const Table& table : tables) {
    if (skipTables.count(table.Name) != 0) {
      log({grey("no rows in source table: " + table.Name + ", skipping")});
      continue;
    }
    if (core::Error error = UpdatePsqlSequences(table.Name))
      return error;
  }
  log({"\ndone migrating tables"});
  return core::Success();
}

}  // namespace shiftlode
