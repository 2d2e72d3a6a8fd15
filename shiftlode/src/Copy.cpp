#include <deque>
#include <regex>

#include <shiftlode/Migration.hpp>
#include <tools_common/Errors.hpp>

namespace shiftlode {

namespace {

// Rows in flight on the pipeline at most: enough to hide the round trips, few enough that the
// answers of a window always fit in the socket buffers.
constexpr std::size_t kWindow = 256;

// The values of a row in the form the log shows them: "[1 alice true]".
std::string formatValues(const std::vector<store::Value>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i)
    text += (i > 0 ? " " : "") + store::formatValue(values[i]);
  return text + "]";
}

// One row sent and not yet answered, with what its log lines show.
struct InFlight {
  std::string statement;
  std::string values;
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
  std::deque<InFlight> inFlight;
  bool anyRow = false;
  core::Error refusal;
  InFlight refused;
  std::vector<InFlight> storedAfterRefusal;

  // Takes the answer of the oldest row: a stored row is logged now, in the order of the
  // source, so the log reads as if each row had been sent alone.
  auto receiveOne = [&](store::Pipeline& pipeline) {
    InFlight row = std::move(inFlight.front());
    inFlight.pop_front();
    auto answer = pipeline.receive();
    if (refusal) {
      if (answer)
        storedAfterRefusal.push_back(std::move(row));
      return;
    }
    log({row.statement});
    log({LogArg::value(row.values)});
    if (!answer) {
      refusal = answer.error();
      refused = std::move(row);
    }
  };

  const std::string insertInto = "INSERT INTO " + store::quoteIdentifier(table) + " (";
  batch(true);
  core::Error copied = postgres.WithPipeline([&](store::Pipeline& pipeline) -> core::Error {
    core::Error read = sqlite3.WithSession([&](store::Session& source) {
      return source.queryEach(select, {}, [&](const store::Row& row) -> core::Error {
        anyRow = true;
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
                      formatValues(values)};
        if (core::Error error = pipeline.send(sent.statement, values)) {
          // The connection failed: what was sent before is answered (or failed) first.
          while (!inFlight.empty())
            receiveOne(pipeline);
          if (!refusal) {
            log({sent.statement});
            log({LogArg::value(sent.values)});
            refusal = error;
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
    if (read && !refusal) {
      log({"could not read sqlite table " + table});
      return read;
    }
    return core::Success();
  });
  batch(false);
  if (copied)
    return copied;
  if (refusal) {
    // Rows sent behind the refused one were stored all the same; they are listed, and the
    // refused row is shown again last, right before the failure.
    for (const InFlight& row : storedAfterRefusal) {
      log({row.statement});
      log({LogArg::value(row.values)});
    }
    if (!storedAfterRefusal.empty()) {
      log({refused.statement});
      log({LogArg::value(refused.values)});
    }
    log({"could not insert row into table \"" + table + "\""});
    return refusal;
  }
  if (!anyRow) {
    log({grey("no rows in source table: " + table + ", skipping")});
    skipTables.insert(table);
  }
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
