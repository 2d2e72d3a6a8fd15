// One migration of the product database from its SQLite file into PostgreSQL: the state the
// three phases share (preparation of the target, the copy, the verification) and the schema
// operations they are built on. A state belongs to one thread for the whole run.

#ifndef SHIFTLODE_MIGRATION_HPP
#define SHIFTLODE_MIGRATION_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <shiftlode/Printer.hpp>
#include <shiftlode/Store.hpp>
#include <tools_common/DBOptions.hpp>

namespace shiftlode {

// The product's table-creation script for PostgreSQL, installed with the product.
inline constexpr const char* kCreateTablesPath =
    "/usr/lib/vexmoor-server/db/CreateTables.postgresql";

struct MigrateOptions : tools::DBOptions {
  std::string LogFile;
};

// A source table.
struct Table {
  std::string Name;
  bool operator==(const Table&) const = default;
};

// A source column as SQLite's table information lists it.
struct ColMeta {
  std::int64_t Cid = 0;
  std::string Name;
  std::string Type;
  bool NotNull = false;
  std::optional<std::string> DefaultVal;
  // 0 outside the primary key, else the column's 1-based place in it.
  std::int64_t Primary = 0;
};

// A target column as PostgreSQL's catalogue lists it.
struct ColMetaPsql {
  std::string Name;
  std::optional<std::string> Default;
};

// A serial column and the sequence its default draws from.
struct sequenceName {
  std::string Col;
  std::string Seq;
  bool operator==(const sequenceName&) const = default;
};

// From a child table to the tables it references, each pair once, in catalogue order.
using Dependencies = std::map<std::string, std::vector<std::string>>;

// "[{a} {b}]" and, with field names, "[{Name:a} {Name:b}]".
std::string formatTables(const std::vector<Table>& tables, bool withNames);
// "[a b]".
std::string formatList(const std::vector<std::string>& items);
// The last element of a path as messages name files: trailing slashes dropped, "/" for slashes
// only, "." for an empty path.
std::string lastPathElement(const std::string& path);

// Orders tables so that each follows the tables it references (references to itself and to
// tables not listed are ignored), keeping the given order where nothing forces another. With a
// cycle, the tables left over follow in their given order and the error
// "foreign-key dependency cycle detected; cannot determine a safe migration order for tables:
// a, b" names them.
core::Error sortTablesByDependencies(const std::vector<Table>& tables, const Dependencies& deps,
                                     std::vector<Table>* pOrdered);

// Whether a column holds secrets that no message may show (passwords and their hashes, tokens,
// keys), judged by its name.
bool isSecretColumn(const std::string& column);

// The serial columns among `columns` (those whose default calls nextval on a quoted sequence
// name), in the order given.
std::vector<sequenceName> sequenceNames(const std::string& table,
                                        const std::vector<ColMetaPsql>& columns);

class MigrationState {
 public:
  MigrationState(MigrateOptions options, store::DBState source, store::DBState target);

  std::vector<Table> tables;
  std::set<std::string> skipTables;
  std::map<std::string, std::map<std::string, ColMeta>> colMeta;
  std::map<std::string, std::map<std::string, ColMetaPsql>> psqlColMeta;
  MigrateOptions options;
  store::DBState sqlite3;
  store::DBState postgres;
  Printer log;
  // Opens (true) and closes (false) a batch of log lines, when the printer gathers them: the
  // copy and the check of a table log two lines per row.
  std::function<void(bool open)> batchLog;

  // The terminal: where the confirmation is read from (the controlling terminal instead when
  // the password came from standard input) and where bold goes.
  int inputFd = 0;
  int styleFd = 2;

  // The three phases, in this order.
  core::Error Prepare();
  core::Error Migrate();
  core::Error Verify();

  // The schema version and release name of the newest "schema_version" row.
  core::Result<std::pair<std::string, std::string>> GetSchema(store::DBState& db);
  // The version in the script's first "INSERT INTO schema_version" line; empty when there is
  // none.
  core::Result<std::string> ParseCreateTablesSchema(const std::string& path);
  // Whether the table holds a row; a table that cannot be read holds none.
  core::Result<bool> TableHasRows(store::DBState& db, const std::string& table);
  // Runs the script on `db` in one transaction.
  core::Error CreateTables(store::DBState& db, const std::string& path);
  core::Result<Dependencies> fetchForeignKeyDependencies();
  core::Error sortTablesForMigration();
  core::Error UpdatePsqlSequences(const std::string& table);
  // Compares a source row with its target row column by column, logging each column that
  // differs by its name, never the values; `row` names the row in those lines.
  bool RowMatches(const std::string& table, const std::vector<std::string>& keys,
                  const store::Row& source, const store::Row& target,
                  const std::string& row = "the row");

  // The primary-key columns of a source table, in key order.
  std::vector<std::string> keyColumns(const std::string& table) const;
  // How messages name a source row: "row with keys [id=5]" by its key values (a secret one
  // shown as <hidden>), or by its place in the source table ("row 7") when it has no key.
  static std::string rowName(const std::vector<std::string>& keys, const store::Row& row,
                             std::int64_t place);

  // A section header: bold on standard error around the logged title.
  void header(const std::string& title);

 private:
  void batch(bool open) {
    if (batchLog)
      batchLog(open);
  }
  core::Error copyTable(const std::string& table);
  core::Error confirmDestruction();
  // DROP <keyword> of every object the rows name, each failure logged and passed over.
  void dropEach(const std::vector<store::Row>& rows, const std::string& kind,
                const std::string& keyword);
  // One word from `fd`: blanks before it skipped, ended by a blank; empty at the end of input.
  std::string readAnswer(int fd);
  // Looks every source row up in the target; each difference, by table, row key and
  // column, goes into the list (20 rows of a table by name, the rest counted).
  void verifyRowsOf(const std::string& table, std::vector<std::string>* pDifferences);
  bool RowMatches(const std::string& table, const std::vector<std::string>& keys,
                  const store::Row& source, const store::Row& target, const std::string& row,
                  std::vector<std::string>* pColumns);
};

// A state with nothing read yet, logging its values on one line to standard output.
MigrationState NewMigrationState(MigrateOptions options, store::DBState source,
                                 store::DBState target);

}  // namespace shiftlode

#endif  // SHIFTLODE_MIGRATION_HPP
