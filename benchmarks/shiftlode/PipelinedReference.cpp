// The reference the migration's copy is measured against: the least a libpq program must do to
// copy SQLite rows one transaction per row. Every row of the named tables is sent as its own
// INSERT (prepared once per table and set of non-NULL columns, text parameters, bytes in binary
// form) in pipeline mode with a sync after each row and at most 256 rows in flight, on a session
// with synchronous_commit off. Then each row of the tables with a primary key is read back by
// that key, pipelined the same way. Prints the rows and seconds of both passes:
//
//   copy <rows> <seconds>
//   readback <rows> <seconds>
//
//   shiftlode-reference <sqlite file> <libpq connection string> <table>...

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace {

// Copies the rows of the named SQLite tables into PostgreSQL and then selects them again by
// primary key, timing each pass. In both passes eachRow steps through a table, param turns the
// columns into query parameters, and Pipeline sends the statement and later takes its results.
// Each pass has its own Pipeline in a block of its own, on one shared connection; leaving the
// block waits for the outstanding results, so the time printed afterwards covers them. Reading
// from SQLite is part of both times. Any failed check ends the program through die.
constexpr std::size_t kWindow = 256;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "shiftlode-reference: %s\n", message.c_str());
  std::exit(1);
}

// A value ready for libpq. It owns its bytes, because the pointers SQLite hands out for a column
// are valid only until the statement is stepped or finalized or the value is converted.
struct Param {
  bool null = true;
  bool binary = false;
  std::string bytes;
};

// One column's value as a parameter.
Param param(sqlite3_stmt* stmt, int column) {
  Param p;
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      // The defaults already describe NULL, so p goes back untouched; the other cases clear the
      // flag at the end.
      return p;
    case SQLITE_BLOB:
      p.binary = true;
      p.bytes.assign(static_cast<const char*>(sqlite3_column_blob(stmt, column)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      break;
    default:
      // Integers and floating-point values are rendered as text by SQLite here: 42 becomes the two
      // bytes "42", and the server converts them to the type of its column.
      p.bytes.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      break;
  }
  p.null = false;
  return p;
}

// Keeps the connection in pipeline mode for its lifetime, without owning it. Every send adds one
// entry to queue_ and every receive removes one, in the order sent, which is the order in which
// libpq delivers results.
class Pipeline {
 public:
  explicit Pipeline(PGconn* conn) : conn_(conn) {
    if (PQenterPipelineMode(conn_) != 1)
      die(PQerrorMessage(conn_));
  }
  ~Pipeline() {
    // libpq refuses to leave pipeline mode while results are pending, so the queue is emptied
    // first.
    while (!queue_.empty())
      receive();
    PQexitPipelineMode(conn_);
  }

  // Prepared statements are looked up by their SQL text. An INSERT names only the non-NULL columns
  // of its row, so each such combination in a table becomes a statement of its own.
  void send(const std::string& sql, const std::vector<Param>& params) {
    auto known = names_.find(sql);
    const bool prepare = known == names_.end();
    // Shared by all instances, because prepared statements belong to the session and outlast a
    // Pipeline: the second pass must not reuse the name "r1" of the first.
    static int counter = 0;
    std::string name = prepare ? "r" + std::to_string(++counter) : known->second;
    if (prepare) {
      if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()),
                        nullptr) != 1)
        die(PQerrorMessage(conn_));
      names_[sql] = name;
    }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      // A null pointer is how libpq is told of NULL. The lengths matter only for binary
      // parameters; text ones are read up to their terminating zero, which std::string supplies.
      values.push_back(p.null ? nullptr : p.bytes.data());
      lengths.push_back(static_cast<int>(p.bytes.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    // The sync ends the implicit transaction, so each row commits by itself. A new statement's
    // prepare shares the sync of its first execution.
    if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values.data(),
                            lengths.data(), formats.data(), 0) != 1 ||
        PQpipelineSync(conn_) != 1)
      die(PQerrorMessage(conn_));
    queue_.push_back(prepare);
    // With 255 entries waiting, the next send makes 256 and one is received at once, so 255 remain
    // on return.
    while (queue_.size() >= kWindow)
      receive();
  }

  // Takes one statement's results and its sync.
  void receive() {
    const bool prepared = queue_.front();
    queue_.pop_front();
    // A newly prepared statement yields two results, one for the prepare and one for the
    // execution; a known one yields only the latter. In pipeline mode a null pointer follows each
    // of them and has to be read as well, or the next statement's results would be out of step.
    for (int results = prepared ? 2 : 1; results > 0; --results) {
      PGresult* result = PQgetResult(conn_);
      if (result == nullptr)
        die(PQerrorMessage(conn_));
      const ExecStatusType status = PQresultStatus(result);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        die(PQresultErrorMessage(result));
      PQclear(result);
      if (PQgetResult(conn_) != nullptr)
        die("unexpected result");
    }
    // The sync arrives as a result of its own, with no null pointer after it.
    PGresult* sync = PQgetResult(conn_);
    if (sync == nullptr || PQresultStatus(sync) != PGRES_PIPELINE_SYNC)
      die("no sync");
    PQclear(sync);
  }

 private:
  PGconn* conn_;
  std::map<std::string, std::string> names_;
  std::deque<bool> queue_;
};

// Quotes an identifier for both databases by doubling embedded quotes: a"b becomes "a""b".
std::string quoted(const std::string& name) {
  std::string text = "\"";
  for (char c : name)
    text += c == '"' ? std::string("\"\"") : std::string(1, c);
  return text + "\"";
}

// Each row of the table, with its column names, to `body`.
template <typename Body>
void eachRow(sqlite3* db, const std::string& table, Body body) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT * FROM " + quoted(table);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  std::vector<std::string> columns;
  for (int c = 0; c < sqlite3_column_count(stmt); ++c)
    columns.emplace_back(sqlite3_column_name(stmt, c));
  while (sqlite3_step(stmt) == SQLITE_ROW)
    body(stmt, columns);
  sqlite3_finalize(stmt);
}

// The table's primary-key columns in key order.
std::vector<std::string> keyColumns(sqlite3* db, const std::string& table) {
  std::map<int, std::string> keys;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, pk FROM pragma_table_info(?1)", -1, &stmt, nullptr) !=
      SQLITE_OK)
    die(sqlite3_errmsg(db));
  sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // pk is 0 for a column outside the key and otherwise its place in the key, from 1. The map
    // sorts by that place, so PRIMARY KEY (b, a) gives b, a whatever the column order.
    const int pk = sqlite3_column_int(stmt, 1);
    if (pk > 0)
      keys[pk] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  std::vector<std::string> ordered;
  for (const auto& [place, name] : keys)
    ordered.push_back(name);
  return ordered;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4)
    die("usage: shiftlode-reference <sqlite file> <connection string> <table>...");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  PGconn* conn = PQconnectdb(argv[2]);
  if (PQstatus(conn) != CONNECTION_OK)
    die(PQerrorMessage(conn));
  // Must come before the first Pipeline, as PQexec is not allowed in pipeline mode.
  PQclear(PQexec(conn, "SET synchronous_commit = off"));
  std::vector<std::string> tables(argv + 3, argv + argc);

  std::size_t copied = 0;
  auto started = std::chrono::steady_clock::now();
  {
    Pipeline pipeline(conn);
    for (const std::string& table : tables) {
      eachRow(db, table, [&](sqlite3_stmt* stmt, const std::vector<std::string>& columns) {
        std::string names, placeholders;
        std::vector<Param> params;
        for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
          Param p = param(stmt, c);
          if (p.null)
            continue;
          params.push_back(std::move(p));
          names += (names.empty() ? "" : ",") + quoted(columns[static_cast<std::size_t>(c)]);
          // Numbered by the parameters kept, not by column: a row with a, c set and b NULL gives
          // ("a","c") VALUES ($1,$2).
          placeholders += (placeholders.empty() ? "$" : ",$") + std::to_string(params.size());
        }
        pipeline.send(
            "INSERT INTO " + quoted(table) + " (" + names + ") VALUES (" + placeholders + ")",
            params);
        ++copied;
      });
    }
  }
  std::printf("copy %zu %.3f\n", copied, seconds(started));

  std::size_t readBack = 0;
  started = std::chrono::steady_clock::now();
  {
    Pipeline pipeline(conn);
    for (const std::string& table : tables) {
      const std::vector<std::string> keys = keyColumns(db, table);
      // Tables without a primary key are skipped, so the readback count can be lower than the copy
      // count.
      if (keys.empty())
        continue;
      std::string condition;
      for (std::size_t i = 0; i < keys.size(); ++i)
        condition += (i > 0 ? " AND " : "") + quoted(keys[i]) + "=$" + std::to_string(i + 1);
      const std::string sql = "SELECT * FROM " + quoted(table) + " WHERE " + condition;
      eachRow(db, table, [&](sqlite3_stmt* stmt, const std::vector<std::string>& columns) {
        std::vector<Param> params;
        // The keys form the outer loop so that the parameters follow the order of $1, $2 in the
        // condition, even where the table lists its columns differently.
        for (const std::string& key : keys) {
          for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
            if (columns[static_cast<std::size_t>(c)] == key)
              params.push_back(param(stmt, c));
          }
        }
        pipeline.send(sql, params);
        ++readBack;
      });
    }
  }
  std::printf("readback %zu %.3f\n", readBack, seconds(started));
  PQfinish(conn);
  sqlite3_close(db);
  return 0;
}
