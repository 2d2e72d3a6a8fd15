/*
 * Runs SQL against SQLite or PostgreSQL and turns what comes back into one shared set of value
 * types. A call enters through DBState, which borrows a connection and wraps it in a session or,
 * for PostgreSQL only, in a pipeline that lives no longer than the caller's body. Parameters are
 * converted to the driver's form on the way in; on the way out each column is converted by its
 * declared or reported type and handed over row by row. The helpers after the sessions format and
 * convert single values. NewDB opens the database that the rest relies on.
 */
#include <shiftlode/Store.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <tools_common/Database.hpp>
#include <tools_common/Errors.hpp>

namespace shiftlode::store {

namespace {

// Read as milliseconds this is September 2001, read as seconds it lies tens of thousands of years
// ahead, so present-day values of either unit fall on different sides of it.
constexpr std::int64_t kMillisecondsFrom = 1000000000000LL;

// Gives the shortest text that reads back as the same double, so 0.1 becomes "0.1". std::to_chars
// writes no terminating NUL, hence the string is built up to end.ptr.
std::string formatDouble(double number) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, end.ptr);
}

std::string formatTime(const Time& time) {
  tools::db::DateTime t;
  t.seconds = time.seconds;
  t.nanos = time.nanos;
  return tools::db::formatRfc3339(t);
}

Time fromDateTime(const tools::db::DateTime& t) {
  return Time{t.seconds, t.nanos};
}

// Accepts null, which becomes the empty string. The lambda takes unsigned char because
// std::tolower is undefined for negative values, which a plain char above 127 can have.
std::string lowered(const char* text) {
  std::string result = text != nullptr ? text : "";
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// ---- SQLite

enum class SQLiteColumnKind { Plain, Boolean, Time };

// Compares the whole declared type, ignoring case: "DATETIME" is a time, "timestamp with time
// zone" is plain. SQLite declares no type for an expression such as count(*), so the null that
// arrives for it also ends as plain.
SQLiteColumnKind sqliteColumnKind(const char* declaredType) {
  const std::string type = lowered(declaredType);
  if (type == "boolean")
    return SQLiteColumnKind::Boolean;
  if (type == "date" || type == "datetime" || type == "timestamp")
    return SQLiteColumnKind::Time;
  return SQLiteColumnKind::Plain;
}

// A value of a column declared as a date or timestamp: an integer counts seconds (or
// milliseconds, when that large) since 1970; a text that reads as a date-time becomes that
// time; anything else stays as it is.
Value sqliteTime(Value plain) {
  if (const auto* number = std::get_if<std::int64_t>(&plain)) {
    Time t;
    // The limit itself still counts as seconds. 1714558830500 lies above it and becomes 1714558830
    // seconds and 500000000 nanoseconds.
    if (*number > kMillisecondsFrom || *number < -kMillisecondsFrom) {
      t.seconds = *number / 1000;
      std::int64_t ms = *number % 1000;
      // Division truncates toward zero, so a negative remainder borrows one second to keep nanos
      // from going below zero: -1500000000001 gives -1500000000 and -1, which turns into
      // -1500000001 seconds and 999 milliseconds.
      if (ms < 0) {
        ms += 1000;
        --t.seconds;
      }
      t.nanos = static_cast<int>(ms * 1000000);
    } else {
      t.seconds = *number;
    }
    return t;
  }
  if (const auto* text = std::get_if<std::string>(&plain)) {
    std::string_view view(*text);
    // The Z is cut from the view alone; when the rest does not parse, the text is returned below
    // with its Z still on.
    if (!view.empty() && (view.back() == 'Z' || view.back() == 'z'))
      view.remove_suffix(1);
    if (auto parsed = tools::db::parseSQLiteTime(view))
      return fromDateTime(*parsed);
  }
  return plain;
}

// SQLite types each value, not each column, so the switch goes by what this row really stores. The
// declared kind is applied afterwards, and only where the stored value suits it.
Value sqliteValue(sqlite3_stmt* stmt, int column, SQLiteColumnKind kind) {
  Value value;
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      return value;
    case SQLITE_INTEGER:
      value = static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
      break;
    case SQLITE_FLOAT:
      value = sqlite3_column_double(stmt, column);
      break;
    case SQLITE_TEXT: {
      // The text is asked for before its length: sqlite3_column_text may convert the value, and
      // sqlite3_column_bytes then counts the converted form. The explicit length keeps NUL bytes
      // inside the text.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      value = std::string(text != nullptr ? text : "",
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      break;
    }
    default: {
      // For a blob of length zero SQLite returns a null pointer, so an empty literal stands in for
      // it; std::string must not be built from null.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      value = Blob{std::string(bytes != nullptr ? bytes : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))};
      break;
    }
  }
  // In a boolean column 0 becomes false and any other integer true; a text or a float stored there
  // is returned unchanged.
  if (kind == SQLiteColumnKind::Boolean) {
    if (const auto* number = std::get_if<std::int64_t>(&value))
      return *number != 0;
  } else if (kind == SQLiteColumnKind::Time) {
    return sqliteTime(std::move(value));
  }
  return value;
}

// Returns SQLite's result code and leaves it to the caller to make an error of it. A bool is
// stored as 0 or 1, which sqliteValue turns back into a bool only if the column is declared
// boolean. A Value holding none of the types tested is bound as NULL.
int bindSQLite(sqlite3_stmt* stmt, int index, const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value))
    return sqlite3_bind_int64(stmt, index, *i);
  if (const auto* d = std::get_if<double>(&value))
    return sqlite3_bind_double(stmt, index, *d);
  if (const auto* b = std::get_if<bool>(&value))
    return sqlite3_bind_int(stmt, index, *b ? 1 : 0);
  if (const auto* s = std::get_if<std::string>(&value))
    return sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (const auto* blob = std::get_if<Blob>(&value))
    return sqlite3_bind_blob64(stmt, index, blob->bytes.data(), blob->bytes.size(),
                               SQLITE_TRANSIENT);
  if (const auto* t = std::get_if<Time>(&value)) {
    // This text dies when the function returns, before the statement is stepped. SQLITE_TRANSIENT
    // makes SQLite take its own copy during the bind call.
    const std::string text = formatTime(*t);
    return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  }
  return sqlite3_bind_null(stmt, index);
}

// Runs statements on a connection it borrows: it neither opens nor closes the handle, so it must
// not outlive the WithSession call that made it.
class SQLiteSession final : public Session {
 public:
  explicit SQLiteSession(sqlite3* db) : db_(db) {}

  // Steps through the result and calls onRow while the statement is still running, so rows are not
  // gathered in memory. The same Row object is refilled for each step; a callback that wants to
  // keep a row must copy it. An error from onRow ends the run and is returned as it is.
  core::Error queryEach(const std::string& sql, const std::vector<Value>& params,
                        const std::function<core::Error(const Row&)>& onRow) override {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK)
      return tools::db::nativeSQLiteError(db_, sqlite3_extended_errcode(db_), ERROR_LOCATION);
    // The guard finalizes the statement on every return from here on. The return above needs none,
    // as a failed prepare leaves stmt null.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    // SQLite compiles an empty text or a lone comment to no statement at all; that counts as
    // success without rows.
    if (stmt == nullptr)
      return core::Success();
    // Parameters are written $1, $2, ...: each is bound wherever its name appears.
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::string name = "$" + std::to_string(i + 1);
      // SQLite treats $1 as a name and numbers parameters by first appearance. In "b = $2 AND a =
      // $1" the name $2 has index 1, so binding by position would swap the two values.
      const int index = sqlite3_bind_parameter_index(stmt, name.c_str());
      // A parameter the statement does not mention is passed over without an error.
      if (index == 0)
        continue;
      rc = bindSQLite(stmt, index, params[i]);
      if (rc != SQLITE_OK)
        return tools::db::nativeSQLiteError(db_, rc, ERROR_LOCATION);
    }
    const int columns = sqlite3_column_count(stmt);
    Row row;
    // One list of names is shared by all rows of the result, so copying a row copies its values
    // but not the names.
    auto names = std::make_shared<std::vector<std::string>>();
    std::vector<SQLiteColumnKind> kinds;
    for (int c = 0; c < columns; ++c) {
      names->emplace_back(sqlite3_column_name(stmt, c));
      kinds.push_back(sqliteColumnKind(sqlite3_column_decltype(stmt, c)));
    }
    row.names = std::move(names);
    for (;;) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE)
        return core::Success();
      if (rc != SQLITE_ROW)
        return tools::db::nativeSQLiteError(db_, sqlite3_extended_errcode(db_), ERROR_LOCATION);
      row.values.clear();
      for (int c = 0; c < columns; ++c)
        row.values.push_back(sqliteValue(stmt, c, kinds[static_cast<std::size_t>(c)]));
      if (core::Error error = onRow(row))
        return error;
    }
  }

  // Runs all statements of the script in turn and stops at the first that fails. Without a
  // callback, rows they produce are dropped.
  core::Error exec(const std::string& script) override {
    const int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
      return tools::db::nativeSQLiteError(db_, sqlite3_extended_errcode(db_), ERROR_LOCATION);
    return core::Success();
  }

 private:
  sqlite3* db_;
};

// ---- PostgreSQL

constexpr Oid kBoolOid = 16;
// PostgreSQL fixes these numbers for its built-in types, and PQftype reports them for a column.
// pgValue picks its conversion by them.
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;

// The parameters in libpq's form: texts, except bytes, which go in binary form so that any
// byte, NUL included, arrives unchanged.
struct PgParams {
  // The pointers in values lead into texts or into the caller's blobs, so both this object and
  // params must stay alive and unchanged until libpq has taken the call. texts gets its full size
  // at once because growing it later could move the strings.
  explicit PgParams(const std::vector<Value>& params)
      : texts(params.size()),
        values(params.size()),
        lengths(params.size()),
        formats(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& p = params[i];
      if (isNull(p)) {
        // A null pointer is how libpq marks SQL NULL. An empty string or blob still has a non-null
        // pointer and so arrives as empty, not as NULL.
        values[i] = nullptr;
        continue;
      }
      if (const auto* blob = std::get_if<Blob>(&p)) {
        values[i] = blob->bytes.data();
        lengths[i] = static_cast<int>(blob->bytes.size());
        // 1 marks binary form. The other entries keep the 0 they were created with, which means
        // text, and for those libpq reads up to the NUL and ignores the length.
        formats[i] = 1;
        continue;
      }
      if (const auto* b = std::get_if<bool>(&p))
        texts[i] = *b ? "true" : "false";
      else
        texts[i] = formatValue(p);
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
  }
  int count() const { return static_cast<int>(values.size()); }

  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// ISO output in UTC: "2024-05-01 10:20:30.5+00", "2024-05-01 10:20:30", "2024-05-01".
std::optional<Time> pgTime(std::string text, Oid type) {
  if (type == kDateOid)
    text += "T00:00:00Z";
  else if (text.size() > 10 && text[10] == ' ')
    text[10] = 'T';
  if (type == kTimestampOid) {
    text += "Z";
  } else if (type == kTimestampTzOid) {
    // The last sign starts the zone. The dashes of the date stand at 4 and 7 and the seconds end
    // at 18, so a sign before 19 cannot belong to a zone; "-infinity", with its sign at 0, is
    // turned away here.
    const std::size_t sign = text.find_last_of("+-");
    if (sign == std::string::npos || sign < 19)
      return std::nullopt;
    std::string zone = text.substr(sign);
    if (zone.size() == 3)
      zone += ":00";
    else if (zone.size() > 6)
      zone = zone.substr(0, 6);
    text = text.substr(0, sign) + zone;
  }
  auto parsed = tools::db::parseRfc3339(text);
  if (!parsed)
    return std::nullopt;
  return fromDateTime(*parsed);
}

// Expects the result in text form, which both callers of libpq here request. A value that does not
// convert completely is returned as its text instead of failing the query, and so is a value of a
// type not listed, such as numeric.
Value pgValue(const PGresult* result, int row, int column) {
  // This has to be tested first, since PQgetvalue returns an empty string for NULL as well as for
  // an empty text.
  if (PQgetisnull(result, row, column))
    return Value();
  std::string text(PQgetvalue(result, row, column),
                   static_cast<std::size_t>(PQgetlength(result, row, column)));
  switch (PQftype(result, column)) {
    case kBoolOid:
      return text == "t";
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      std::int64_t number = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The end must be reached too: std::from_chars also succeeds when it stops early at a
      // character that is not a digit.
      if (ec == std::errc() && end == text.data() + text.size())
        return number;
      return text;
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      char* end = nullptr;
      const double number = std::strtod(text.c_str(), &end);
      if (end != nullptr && *end == '\0' && !text.empty())
        return number;
      return text;
    }
    case kByteaOid: {
      std::size_t length = 0;
      // libpq allocates this buffer. Its bytes are copied into the Blob first, then it is released
      // with PQfreemem.
      unsigned char* bytes =
          PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &length);
      if (bytes == nullptr)
        return text;
      Blob blob{std::string(reinterpret_cast<const char*>(bytes), length)};
      PQfreemem(bytes);
      return blob;
    }
    case kDateOid:
    case kTimestampOid:
    case kTimestampTzOid: {
      // "infinity" and dates before the common era stay texts.
      if (auto time = pgTime(text, PQftype(result, column)))
        return *time;
      return text;
    }
    default:
      return text;
  }
}

core::Error pgConnectionError(PGconn* conn, const core::ErrorLocation& location) {
  return tools::db::nativePostgreSQLError(nullptr, conn, location);
}

// The rows of a result, or its refusal.
core::Error pgRows(PGresult* result, PGconn* conn,
                   const std::function<core::Error(const Row&)>& onRow) {
  // A null result has the status PGRES_FATAL_ERROR, so it takes the error path too. The function
  // only reads the result; clearing it remains with the caller. A command that returns no rows
  // succeeds without calling onRow.
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    return tools::db::nativePostgreSQLError(result, conn, ERROR_LOCATION);
  Row row;
  const int columns = PQnfields(result);
  auto names = std::make_shared<std::vector<std::string>>();
  for (int c = 0; c < columns; ++c)
    names->emplace_back(PQfname(result, c));
  row.names = std::move(names);
  const int count = PQntuples(result);
  for (int r = 0; r < count; ++r) {
    row.values.clear();
    for (int c = 0; c < columns; ++c)
      row.values.push_back(pgValue(result, r, c));
    if (core::Error error = onRow(row))
      return error;
  }
  return core::Success();
}

// Uses the simple protocol, which allows several statements in one text, and is therefore not
// usable in pipeline mode. PQexec returns the result of the last statement run. An empty script is
// accepted.
core::Error pgExec(PGconn* conn, const std::string& script) {
  PGresult* result = PQexec(conn, script.c_str());
  std::unique_ptr<PGresult, void (*)(PGresult*)> guard(result, PQclear);
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY)
    return tools::db::nativePostgreSQLError(result, conn, ERROR_LOCATION);
  return core::Success();
}

class PgSession final : public Session {
 public:
  explicit PgSession(PGconn* conn) : conn_(conn) {}

  // The extended protocol used here takes one statement per call; scripts belong in exec. The
  // whole result is in memory before the first onRow, so an error from the callback saves no work
  // on the server.
  core::Error queryEach(const std::string& sql, const std::vector<Value>& params,
                        const std::function<core::Error(const Row&)>& onRow) override {
    const PgParams p(params);
    // With no types given the server infers them from the statement. The final 0 asks for results
    // in text form, which pgValue depends on.
    PGresult* result = PQexecParams(conn_, sql.c_str(), p.count(), nullptr, p.values.data(),
                                    p.lengths.data(), p.formats.data(), 0);
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(result, PQclear);
    return pgRows(result, conn_, onRow);
  }

  core::Error exec(const std::string& script) override { return pgExec(conn_, script); }

 private:
  PGconn* conn_;
};

// Names of prepared statements are unique in the process, so that a connection that comes
// back to a later pipeline never meets a name it already holds.
std::atomic<std::uint64_t> preparedCounter{0};

// Sends statements without waiting and reads the answers in the order of sending. The calls go
// start, then send and receive in any mix, then finish. Each statement gets its own sync, so one
// that fails does not take the later ones with it. A failure of the connection or of the expected
// order of results is different: it breaks the pipeline for good.
class PgPipeline final : public Pipeline {
 public:
  explicit PgPipeline(PGconn* conn) : conn_(conn) {}

  core::Error start() {
    if (PQenterPipelineMode(conn_) != 1)
      return pgConnectionError(conn_, ERROR_LOCATION);
    return core::Success();
  }

  core::Error send(const std::string& sql, const std::vector<Value>& params) override {
    if (broken_)
      return brokenBy_;
    const PgParams p(params);
    Entry entry;
    auto known = prepared_.find(sql);
    // A text is prepared once per pipeline and then reused by name. The name is recorded when the
    // prepare is sent, not when it is confirmed, so the same text sent again before any receive
    // already finds it.
    if (known == prepared_.end()) {
      entry.name = "shiftlode_" + std::to_string(++preparedCounter);
      entry.prepares = true;
      if (PQsendPrepare(conn_, entry.name.c_str(), sql.c_str(), p.count(), nullptr) != 1)
        return fail(pgConnectionError(conn_, ERROR_LOCATION));
      prepared_[sql] = entry.name;
    } else {
      entry.name = known->second;
    }
    entry.sql = sql;
    // The sync closes the group of this statement: after an error the server skips everything up
    // to the next sync. receive counts on exactly one sync for each entry.
    if (PQsendQueryPrepared(conn_, entry.name.c_str(), p.count(), p.values.data(), p.lengths.data(),
                            p.formats.data(), 0) != 1 ||
        PQpipelineSync(conn_) != 1)
      return fail(pgConnectionError(conn_, ERROR_LOCATION));
    // Queued only once everything was sent, so each entry here has a full set of answers to be
    // read.
    queue_.push_back(std::move(entry));
    return core::Success();
  }

  core::Result<std::vector<Row>> receive() override {
    // Statements sent before the connection failed get no answer: each is told the failure.
    if (broken_)
      return core::unexpected(brokenBy_);
    if (queue_.empty())
      return core::unexpected(tools::newError("nothing was sent", ERROR_LOCATION));
    // The queue's front always matches the next answers on the connection. For each entry they
    // are: the prepare's result and a null if it prepared, then the statement's result, a null,
    // and the sync.
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    core::Error prepareError;
    if (entry.prepares) {
      PGresult* prepared = PQgetResult(conn_);
      if (prepared == nullptr)
        return core::unexpected(fail(pgConnectionError(conn_, ERROR_LOCATION)));
      // A refused prepare does not end the reading. The statement's own result still follows,
      // marked as aborted, and has to be consumed with its sync before the next entry can be read.
      if (PQresultStatus(prepared) != PGRES_COMMAND_OK) {
        prepareError = tools::db::nativePostgreSQLError(prepared, conn_, ERROR_LOCATION);
        // Prepared again by the next statement of the same text.
        auto known = prepared_.find(entry.sql);
        if (known != prepared_.end() && known->second == entry.name)
          prepared_.erase(known);
      }
      PQclear(prepared);
      if (PQgetResult(conn_) != nullptr)
        return core::unexpected(
            fail(tools::newError("unexpected pipeline result", ERROR_LOCATION)));
    }
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr)
      return core::unexpected(fail(pgConnectionError(conn_, ERROR_LOCATION)));
    std::vector<Row> rows;
    core::Error error;
    // The aborted result carries no cause of its own, so the error of the prepare is reported in
    // its place when there is one.
    if (PQresultStatus(result) == PGRES_PIPELINE_ABORTED) {
      error = prepareError
                  ? prepareError
                  : tools::newError("statement skipped after an earlier failure", ERROR_LOCATION);
    } else {
      error = pgRows(result, conn_, [&rows](const Row& row) {
        rows.push_back(row);
        return core::Success();
      });
    }
    PQclear(result);
    // The statement's end, then its sync.
    if (PQgetResult(conn_) != nullptr)
      return core::unexpected(fail(tools::newError("unexpected pipeline result", ERROR_LOCATION)));
    PGresult* sync = PQgetResult(conn_);
    const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced)
      return core::unexpected(fail(pgConnectionError(conn_, ERROR_LOCATION)));
    // Checked only now, after the sync was read: the statement failed, but the connection is in
    // step and the next receive works.
    if (error)
      return core::unexpected(error);
    return rows;
  }

  std::size_t pending() const override { return queue_.size(); }

  // Receives what is still in flight, leaves pipeline mode and forgets the statements.
  core::Error finish() {
    // Each turn either removes one entry or breaks the pipeline, so the loop ends.
    while (!queue_.empty() && !broken_)
      core::ignore(receive(),
                   "what the body left in flight is dropped, as WithPipeline promises; it is only "
                   "read to leave pipeline mode");
    if (broken_)
      return core::Success();  // the connection is closed by the pool
    // libpq refuses to leave pipeline mode while results are unread, hence the loop above.
    // DEALLOCATE ALL must come after it, because PQexec is not allowed inside the mode.
    if (PQexitPipelineMode(conn_) != 1)
      return pgConnectionError(conn_, ERROR_LOCATION);
    return pgExec(conn_, "DEALLOCATE ALL");
  }

 private:
  // What receive must know about a sent statement: prepares says whether a prepare's result comes
  // first, and sql finds the name to forget if that prepare was refused.
  struct Entry {
    std::string name;
    std::string sql;
    bool prepares = false;
  };

  // Marks the pipeline broken and hands the same error back, so a caller can record and return it
  // in one expression. Clearing the queue makes pending() report 0.
  core::Error fail(core::Error error) {
    broken_ = true;
    brokenBy_ = error;
    queue_.clear();
    return error;
  }

  PGconn* conn_;
  std::map<std::string, std::string> prepared_;
  std::deque<Entry> queue_;
  bool broken_ = false;
  // The failure that broke the connection, the answer to everything asked after it.
  core::Error brokenBy_;
};

// Every name of a migration's statements resolves in "public" (and the system catalogue).
core::Error usePublicSchema(PGconn* conn) {
  // Set each time a connection is borrowed, as an earlier user may have left another path. For a
  // pipeline it has to run before start, since pgExec cannot be used in pipeline mode.
  return pgExec(conn, "SET search_path TO public");
}

}  // namespace

// The text form used for PostgreSQL parameters and in error messages. NULL becomes "<nil>", which
// is for messages only: PgParams and asText deal with NULL before they call this.
std::string formatValue(const Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return formatDouble(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Blob& blob) const {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text = "\\x";
      // The loop variable is unsigned so that the shift gives 0 to 15 for every byte. The byte
      // 0x2f gives the digits at 2 and 15, "2f"; the bytes "A/" come out as \x412f.
      for (unsigned char c : blob.bytes) {
        text += kHex[c >> 4];
        text += kHex[c & 15];
      }
      return text;
    }
    std::string operator()(const Time& t) const { return formatTime(t); }
  };
  return std::visit(Visitor(), value);
}

std::string typeName(const Value& value) {
  // Indexed by the variant's position, so the names must follow the order of Value's alternatives,
  // one for each. A new alternative needs its name here, or the lookup runs past the end.
  static const char* const kNames[] = {"<nil>",  "int64", "float64", "bool",
                                       "string", "bytes", "time"};
  return kNames[value.index()];
}

core::Result<std::string> asText(const Value& value) {
  if (isNull(value))
    return core::unexpected(
        tools::newError("converting NULL to string is unsupported", ERROR_LOCATION));
  // A blob gives its raw bytes, not the hexadecimal form formatValue would make.
  if (const auto* blob = std::get_if<Blob>(&value))
    return blob->bytes;
  return formatValue(value);
}

// Takes integers, bools as 0 or 1, and texts that are an integer from first to last character:
// "-42" is accepted, while " 42", "+42" and "4.0" are not. A double is refused even when it is
// whole, and so is NULL.
core::Result<std::int64_t> asInteger(const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value))
    return *number;
  if (const auto* b = std::get_if<bool>(&value))
    return static_cast<std::int64_t>(*b);
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (ec == std::errc() && end == text->data() + text->size())
      return number;
  }
  return core::unexpected(tools::newError(
      "converting " + typeName(value) + " " + formatValue(value) + " to an integer is unsupported",
      ERROR_LOCATION));
}

const std::vector<std::string>& Row::columns() const {
  // A Row without names returns this one empty list, which is static so that the reference stays
  // valid after the call.
  static const std::vector<std::string> none;
  return names ? *names : none;
}

// Names are compared exactly, case included, and the first of two equal names wins. nullptr means
// there is no such column; a column that is NULL gives a pointer to a null Value. The pointer
// leads into this row and is valid only as long as its values are.
const Value* Row::find(std::string_view column) const {
  const std::vector<std::string>& all = columns();
  for (std::size_t i = 0; i < all.size() && i < values.size(); ++i) {
    if (all[i] == column)
      return &values[i];
  }
  return nullptr;
}

// Doubles each quote inside the name, so a"b becomes "a""b". The name is taken as a single
// identifier: a dot stays part of it and does not separate a schema from a table.
std::string quoteIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Gathers the rows queryEach reports, copying each because the session may reuse the one it
// passes. After an error the rows read so far are dropped.
core::Result<std::vector<Row>> Session::query(const std::string& sql,
                                              const std::vector<Value>& params) {
  std::vector<Row> rows;
  core::Error error = queryEach(sql, params, [&rows](const Row& row) {
    rows.push_back(row);
    return core::Success();
  });
  if (error)
    return core::unexpected(error);
  return rows;
}

std::string DBState::driverName() const {
  return provider == "postgresql" ? "postgres" : "sqlite3";
}

core::Error DBState::Ping() {
  auto rows = db->Query("SELECT 1");
  return rows ? core::Success() : rows.error();
}

// Picks the session by provider and runs body on a borrowed connection. The session lives on the
// stack of this call, so body must not keep a reference to it.
core::Error DBState::WithSession(const std::function<core::Error(Session&)>& body) {
  if (db->provider() == tools::db::Provider::SQLite) {
    return db->WithSQLite([&body](sqlite3* handle) {
      SQLiteSession session(handle);
      return body(session);
    });
  }
  return db->WithPostgreSQL([&body](PGconn* conn) {
    if (core::Error error = usePublicSchema(conn))
      return error;
    PgSession session(conn);
    return body(session);
  });
}

core::Error DBState::WithPipeline(const std::function<core::Error(Pipeline&)>& body) {
  if (db->provider() != tools::db::Provider::PostgreSQL)
    return tools::newError("pipelines need PostgreSQL", ERROR_LOCATION);
  return db->WithPostgreSQL([&body](PGconn* conn) {
    if (core::Error error = usePublicSchema(conn))
      return error;
    PgPipeline pipeline(conn);
    if (core::Error error = pipeline.start())
      return error;
    core::Error result = body(pipeline);
    // Runs even when body failed, so that the connection leaves pipeline mode before it goes back.
    // The error of body has precedence over that of finish.
    core::Error finished = pipeline.finish();
    return result ? result : finished;
  });
}

core::Result<std::vector<Row>> DBState::Query(const std::string& sql,
                                              const std::vector<Value>& params) {
  std::vector<Row> rows;
  core::Error error = WithSession([&](Session& session) -> core::Error {
    auto got = session.query(sql, params);
    if (!got)
      return got.error();
    rows = std::move(*got);
    return core::Success();
  });
  if (error)
    return core::unexpected(error);
  return rows;
}

core::Result<DBState> NewDB(tools::DBOptions& options) {
  DBState state;
  core::Result<std::shared_ptr<tools::db::Database>> opened;
  if (options.Provider == "memory") {
    opened = tools::db::Database::OpenSQLite(":memory:");
    // Changes the caller's options: from here on an in-memory database is treated as plain SQLite,
    // and state.provider below takes over the new name.
    options.Provider = "sqlite";
    // One connection holds the whole database: it must stay open and be the only one.
    if (opened)
      (*opened)->SetLimits(1, 1);
  } else if (options.Provider == "sqlite") {
    opened = tools::db::Database::OpenSQLite(options.File);
  } else if (options.Provider == "postgresql") {
    opened = tools::db::Database::OpenPostgreSQL(options.ConnectionStr, options.Password);
  } else {
    return core::unexpected(tools::newError(
        "unsupported database provider: '" + options.Provider + "'", ERROR_LOCATION));
  }
  if (!opened)
    return core::unexpected(opened.error());
  state.db = *opened;
  state.provider = options.Provider;
  state.username = options.Username;
  return state;
}

}  // namespace shiftlode::store
