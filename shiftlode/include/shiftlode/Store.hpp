// The two databases of a migration: one open pool each, over the tools' database handle, with
// values read as the engines hold them (NULL, integer, real, boolean, text, bytes, time) so that
// a copied row can be compared with its source, and a pipeline that keeps many one-row
// statements in flight on one PostgreSQL connection.

#ifndef SHIFTLODE_STORE_HPP
#define SHIFTLODE_STORE_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <tools_common/DBOptions.hpp>

namespace tools::db {
class Database;
}

namespace shiftlode::store {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// An instant, in UTC.
struct Time {
  std::int64_t seconds = 0;
  int nanos = 0;
  bool operator==(const Time&) const = default;
};

// The first alternative is NULL.
using Value = std::variant<std::monostate, std::int64_t, double, bool, std::string, Blob, Time>;

inline bool isNull(const Value& value) {
  return std::holds_alternative<std::monostate>(value);
}

// How a value is written in messages: "<nil>", decimal numbers, true or false, the text
// itself, "\x" and hex digits for bytes, RFC 3339 for times.
std::string formatValue(const Value& value);
// The kind's name in messages: "<nil>", "int64", "float64", "bool", "string", "bytes", "time".
std::string typeName(const Value& value);
// The value read into a text: numbers in decimal, bytes as they are, times in RFC 3339; NULL
// cannot be ("converting NULL to string is unsupported").
core::Result<std::string> asText(const Value& value);
// The value read into an integer (an integer, or a text that is one).
core::Result<std::int64_t> asInteger(const Value& value);

// One result row: its values in the order of the statement's columns.
struct Row {
  // The column names, shared by every row of a statement.
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<Value> values;

  const std::vector<std::string>& columns() const;
  // The value of the named column, or null when the row has no such column.
  const Value* find(std::string_view column) const;
};

// "name" with every inner double quote doubled: an identifier in SQL on both engines.
std::string quoteIdentifier(std::string_view name);

// One leased connection, for statements that must follow each other on it.
class Session {
 public:
  virtual ~Session() = default;
  // Runs one statement with its parameters ($1, $2, ... in the text) and hands each row to
  // `onRow`; an error from `onRow` ends the statement and comes back.
  virtual core::Error queryEach(const std::string& sql, const std::vector<Value>& params,
                                const std::function<core::Error(const Row&)>& onRow) = 0;
  // Runs a text of several statements, without parameters.
  virtual core::Error exec(const std::string& script) = 0;

  core::Result<std::vector<Row>> query(const std::string& sql,
                                       const std::vector<Value>& params = {});
};

// Statements sent to PostgreSQL without waiting for each answer. Each is followed by a sync,
// so each is a transaction of its own and a refusal affects that statement alone; each text
// is prepared once, the first time it is sent.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual core::Error send(const std::string& sql, const std::vector<Value>& params) = 0;
  // The outcome of the oldest statement not yet received: its rows or its refusal.
  virtual core::Result<std::vector<Row>> receive() = 0;
  virtual std::size_t pending() const = 0;
};

// One open database of the migration.
class DBState {
 public:
  // The connection pool; single statements are never run at the same time.
  std::shared_ptr<tools::db::Database> db;
  std::string provider;
  std::string username;

  // "sqlite3" for SQLite, "postgres" for PostgreSQL.
  std::string driverName() const;
  // Connects (when not yet connected) and runs a trivial statement.
  core::Error Ping();
  // A leased connection for `body`. On PostgreSQL every name resolves in the schema "public",
  // the one a migration empties and fills, whatever the role's own search path says.
  core::Error WithSession(const std::function<core::Error(Session&)>& body);
  // A pipeline on a leased PostgreSQL connection for `body`; what is still in flight when the
  // body returns is received and dropped.
  core::Error WithPipeline(const std::function<core::Error(Pipeline&)>& body);

  core::Result<std::vector<Row>> Query(const std::string& sql,
                                       const std::vector<Value>& params = {});
};

// Opens the provider's database: "memory" (SQLite in memory; the record's provider becomes
// "sqlite"), "sqlite" (the file, created when missing) or "postgresql" (the connection string,
// with a non-empty password as a connection parameter of its own). Nothing connects to
// PostgreSQL yet. Another provider: "unsupported database provider: '<provider>'".
core::Result<DBState> NewDB(tools::DBOptions& options);

}  // namespace shiftlode::store

#endif  // SHIFTLODE_STORE_HPP
