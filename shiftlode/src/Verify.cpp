#include <deque>

#include <shiftlode/Migration.hpp>
#include <shiftlode/Timestamp.hpp>
#include <tools_common/Errors.hpp>

namespace shiftlode {

namespace {

constexpr std::int64_t kPageSize = 32;
// Lookups in flight at most, across pages.
constexpr std::size_t kWindow = 256;
// Rows of one table the summary names one by one; the rest are counted.
constexpr std::size_t kListedPerTable = 20;

bool sameKindAndValue(const store::Value& a, const store::Value& b) {
  return a == b;
}

// One step of the check in the order the log shows it: a page's statement, or the lookup of
// one source row (its place in its page counted from 1).
struct Step {
  bool isPage = false;
  std::int64_t place = 0;
  std::string statement;
  std::string row;  // "row with keys [id=1, k=2]"
  store::Row source;
  // The lookup could not be sent: its answer is this failure.
  core::Error notSent;
};

}  // namespace

bool MigrationState::RowMatches(const std::string& table, const std::vector<std::string>& keys,
                                const store::Row& source, const store::Row& target,
                                const std::string& row) {
  return RowMatches(table, keys, source, target, row, nullptr);
}

bool MigrationState::RowMatches(const std::string& table, const std::vector<std::string>& keys,
                                const store::Row& source, const store::Row& target,
                                const std::string& row, std::vector<std::string>* pColumns) {
  (void)keys;
  bool matches = true;
  for (std::size_t i = 0; i < source.values.size(); ++i) {
    const std::string& column = source.columns()[i];
    if (table == "licensed_users" && (column == "last_modified" || column == "version"))
      continue;
    const store::Value& sourceValue = source.values[i];
    const store::Value* found = target.find(column);
    const store::Value targetValue = found != nullptr ? *found : store::Value();
    bool same = false;
    if (store::isNull(sourceValue) && store::isNull(targetValue)) {
      same = true;
    } else if (const auto* targetTime = std::get_if<store::Time>(&targetValue)) {
      if (const auto* sourceTime = std::get_if<store::Time>(&sourceValue)) {
        same = *sourceTime == *targetTime;
      } else if (const auto* text = std::get_if<std::string>(&sourceValue)) {
        auto parsed = tryAsHardAsPossibleToParseTimestamp(*text);
        if (parsed)
          same = *parsed == *targetTime;
        else
          log({"could not parse the time in column \"" + column + "\" of " + row +
               " in table: " + table});
      }
    } else {
      same = sameKindAndValue(sourceValue, targetValue);
    }
    if (same)
      continue;
    matches = false;
    if (pColumns != nullptr)
      pColumns->push_back(column);
    // The kinds of the two values, never the values: they may be secrets.
    log({"\u26a0 column \"" + column + "\" does not match for " + row + " in table: " + table});
    log({"  sqlite:    (" + store::typeName(sourceValue) + ")"});
    log({"  postgres:  (" + store::typeName(targetValue) + ")"});
  }
  return matches;
}

void MigrationState::verifyRowsOf(const std::string& table,
                                  std::vector<std::string>* pDifferences) {
  const std::vector<std::string> keys = keyColumns(table);
  if (keys.empty()) {
    log({grey("no primary keys found for table: " + table + ", skipping")});
    return;
  }
  log({"comparing primary keys:", LogArg::value(formatList(keys))});

  std::string condition;
  for (std::size_t i = 0; i < keys.size(); ++i)
    condition +=
        (i > 0 ? " AND " : "") + store::quoteIdentifier(keys[i]) + "=$" + std::to_string(i + 1);
  const std::string lookupSql =
      "SELECT * FROM " + store::quoteIdentifier(table) + " WHERE " + condition;
  // The statement every row is looked up with, once: a line per row would only repeat it.
  log({lookupSql});

  std::int64_t compared = 0;
  std::int64_t differing = 0;
  auto note = [&](const std::string& difference) {
    if (++differing <= static_cast<std::int64_t>(kListedPerTable))
      pDifferences->push_back("table " + table + ": " + difference);
  };

  // Pages are read and their rows looked up ahead of the answers; the answers are taken, and
  // everything logged, in the order of the steps, so the log reads as if each row had been
  // looked up alone.
  std::deque<Step> steps;
  // A failed lookup ends the page; one before the page's last row ends the table too, as the
  // page then counts fewer rows than a full one. What was read ahead is then dropped.
  bool stopped = false;
  std::int64_t droppingRestOfPage = -1;
  std::int64_t pageOfStep = -1;
  std::size_t lookups = 0;
  bool sendFailed = false;

  auto takeStep = [&](store::Pipeline& pipeline) {
    Step step = std::move(steps.front());
    steps.pop_front();
    if (step.isPage) {
      ++pageOfStep;
      if (!stopped)
        log({step.statement});
      return;
    }
    --lookups;
    auto answer = step.notSent
                      ? core::Result<std::vector<store::Row>>(core::unexpected(step.notSent))
                      : pipeline.receive();
    if (stopped || droppingRestOfPage == pageOfStep)
      return;
    if (!answer) {
      log({grey("could not query postgres table: " + table + ", skipping")});
      if (step.place < kPageSize)
        stopped = true;
      else
        droppingRestOfPage = pageOfStep;
      return;
    }
    ++compared;
    if (answer->empty()) {
      log({step.row + " not found in postgres table: " + table});
      note(step.row + " not found in postgres");
      return;
    }
    std::vector<std::string> columns;
    if (!RowMatches(table, keys, step.source, answer->front(), step.row, &columns)) {
      std::string named;
      for (const std::string& column : columns)
        named += (named.empty() ? "" : ", ") + ("\"" + column + "\"");
      note(step.row + ": " + (columns.size() == 1 ? "column " : "columns ") + named +
           (columns.size() == 1 ? " does" : " do") + " not match");
    }
  };

  batch(true);
  core::Error error = postgres.WithPipeline([&](store::Pipeline& pipeline) -> core::Error {
    core::Error read = sqlite3.WithSession([&](store::Session& source) -> core::Error {
      // The pages are cut from one pass over the table, in the order a plain scan gives, which
      // is the order of every page statement: reading each page with its own statement would
      // step over all the rows before it again, and the check would grow with the square of
      // the table. Each page is logged with the statement that selects it.
      auto pushPage = [&](std::int64_t page) {
        Step pageStep;
        pageStep.isPage = true;
        pageStep.statement = "SELECT * FROM " + store::quoteIdentifier(table) + " LIMIT " +
                             std::to_string(kPageSize) + " OFFSET " +
                             std::to_string(page * kPageSize) + ";";
        steps.push_back(std::move(pageStep));
      };
      std::int64_t counted = 0;
      auto lookUp = [&](const store::Row& row) -> core::Error {
        if (stopped)
          return tools::newError("stopped", ERROR_LOCATION);
        const std::int64_t place = counted % kPageSize + 1;
        if (place == 1)
          pushPage(counted / kPageSize);
        ++counted;
        Step lookup;
        lookup.place = place;
        lookup.row = rowName(keys, row, counted);
        lookup.source = row;
        std::vector<store::Value> params;
        for (const std::string& key : keys) {
          const store::Value* value = row.find(key);
          params.push_back(value != nullptr ? *value : store::Value());
        }
        const core::Error notSent = pipeline.send(lookupSql, params);
        lookup.notSent = notSent;
        sendFailed = static_cast<bool>(notSent);
        steps.push_back(std::move(lookup));
        ++lookups;
        while (lookups >= kWindow)
          takeStep(pipeline);
        // The connection failed: nothing more can be looked up.
        return notSent;
      };
      const core::Error scan =
          source.queryEach("SELECT * FROM " + store::quoteIdentifier(table) + ";", {}, lookUp);
      if (stopped || sendFailed)
        return core::Success();
      if (scan) {
        // The page being read when the source failed is logged before the failure.
        if (counted % kPageSize == 0)
          pushPage(counted / kPageSize);
        while (!steps.empty())
          takeStep(pipeline);
        if (!stopped)
          log({grey("could not get rows from sqlite table: " + table + ", skipping")});
        return core::Success();
      }
      // A last full page is followed by the empty page that ends the table.
      if (counted % kPageSize == 0)
        pushPage(counted / kPageSize);
      return core::Success();
    });
    while (!steps.empty())
      takeStep(pipeline);
    return read;
  });
  batch(false);
  if (error)
    log({grey("could not query postgres table: " + table + ", skipping")});
  if (differing > static_cast<std::int64_t>(kListedPerTable))
    pDifferences->push_back("table " + table + ": " +
                            std::to_string(differing - static_cast<std::int64_t>(kListedPerTable)) +
                            " more rows that differ");
  if (differing == 0)
    log({green("\u2713 all " + std::to_string(compared) + " rows compared in table " + table +
               " match")});
  else
    log({yellow("\u26a0 " + std::to_string(differing) + " of " + std::to_string(compared) +
                " rows compared in table " + table + " differ")});
}

core::Error MigrationState::Verify() {
  header("verifying migration (by row count)");
  // Every difference, for the summary that fails the run.
  std::vector<std::string> differences;
  bool countDifference = false;
  for (const Table& table : tables) {
    if (table.Name == "login_state") {
      log(
          {grey("skipping table: login_state - postgres runs expiration triggers on this table, "
                "almost always causing row count discrepancies")});
      continue;
    }
    if (table.Name == "schema_version") {
      log(
          {grey("skipping table: schema_version - CreateTables creates rows in this table during "
                "upgrades, so row counts will differ")});
      continue;
    }
    const std::string sql = "SELECT COUNT(*) FROM " + store::quoteIdentifier(table.Name);
    log({sql});
    auto countOf = [&sql](store::DBState& db) -> core::Result<std::int64_t> {
      auto rows = db.Query(sql);
      if (!rows)
        return core::unexpected(rows.error());
      if (rows->empty() || rows->front().values.empty())
        return core::unexpected(tools::newError("no rows in result set", ERROR_LOCATION));
      return store::asInteger(rows->front().values[0]);
    };
    auto source = countOf(sqlite3);
    if (!source) {
      log({"could not get row count from sqlite", table.Name});
      return source.error();
    }
    auto target = countOf(postgres);
    if (!target) {
      log({grey("could not get row count from postgres table: " + table.Name + ", skipping")});
      continue;
    }
    if (*source != *target) {
      log({"row counts do not match for table: " + table.Name});
      log({"sqlite:   " + std::to_string(*source)});
      log({"postgres: " + std::to_string(*target)});
      countDifference = true;
      differences.push_back("table " + table.Name + ": " + std::to_string(*source) +
                            " rows in sqlite, " + std::to_string(*target) + " in postgres");
    }
  }
  if (countDifference) {
    log(
        {yellow("\n\u26a0 a discrepancy was found between the row counts in the sqlite and "
                "postgres tables")});
    log(
        {yellow("  this could be due to non-unique data in sqlite failing to insert into postgres "
                "uniquely")});
    log({yellow("  or a postgres trigger processing rows silently")});
    log({yellow("  manual review may be required")});
  } else {
    log({green("\n\u2713 row counts match for valid tables")});
  }

  header("verifying migration (by direct query)");
  const std::size_t countDifferences = differences.size();
  for (const Table& table : tables) {
    if (table.Name == "login_state" || table.Name == "schema_version") {
      log({grey("\nskipping table: " + table.Name)});
      continue;
    }
    if (skipTables.count(table.Name) != 0) {
      log({grey("\nno rows in source table: " + table.Name + ", skipping")});
      continue;
    }
    log({"\nchecking table: " + table.Name});
    verifyRowsOf(table.Name, &differences);
  }
  if (differences.size() > countDifferences) {
    log(
        {yellow("\n\u26a0 a discrepancy was found between the rows in the sqlite and postgres "
                "tables")});
    log({yellow("  manual review may be required\n")});
  }
  if (!differences.empty()) {
    // The run fails: a copy that differs from its source is not a migration.
    std::string summary = "the copy differs from the source:";
    for (const std::string& difference : differences)
      summary += "\n  " + difference;
    return tools::newError(summary, ERROR_LOCATION);
  }
  log({green("\n\u2713 migration complete\n")});
  return core::Success();
}

}  // namespace shiftlode
