#include <tools_common/Database.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <tools_common/Errors.hpp>

namespace tools::db {

// One connection of either engine, used by one caller at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual core::Result<Rows> query(std::string_view sql, const Params& params) = 0;
  // The connection can no longer be used and must not go back to the pool.
  virtual bool broken() const = 0;
  // Checked before an idle connection is handed out again: whether the peer has closed it
  // meanwhile (a restarted server, a terminated backend).
  virtual bool stale() { return false; }
};

// SQLite's busy handler polls for the write lock with growing sleeps, so among this process's
// own writers the one that has waited longest is the least likely to catch the lock between
// two others: under load a writer was starved past the busy timeout while the others kept
// committing. Write transactions of one handle therefore take turns here, in the order they
// began; SQLite's busy timeout is left to arbitrate with other processes. A writer gives up
// only when the line has not moved for as long as the busy timeout, so that a second write
// transaction begun on a thread that already holds one fails as before instead of waiting
// for ever.
class WriterLine {
 public:
  explicit WriterLine(std::chrono::milliseconds patience) : patience_(patience) {}

  bool enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_++;
    while (serving_ != ticket) {
      const std::uint64_t seen = serving_;
      if (!available_.wait_for(lock, patience_, [&] { return serving_ != seen; })) {
        abandoned_.insert(ticket);
        return false;
      }
    }
    return true;
  }

  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++serving_;
    while (abandoned_.erase(serving_) != 0)
      ++serving_;
    available_.notify_all();
  }

 private:
  const std::chrono::milliseconds patience_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

constexpr std::chrono::milliseconds kSQLiteBusyTimeout{5000};

class Pool {
 public:
  using Factory = std::function<core::Result<std::unique_ptr<Connection>>()>;
  explicit Pool(Factory factory) : factory_(std::move(factory)) {}

  ~Pool() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
  }

  void setLimits(int maxOpen, int maxIdle) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxOpen_ = maxOpen;
    maxIdle_ = maxIdle;
    trimIdle();
    available_.notify_all();
  }

  PoolStats stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {open_, open_ - static_cast<int>(idle_.size()), static_cast<int>(idle_.size())};
  }

  core::Result<std::unique_ptr<Connection>> acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    available_.wait(lock, [this] { return !idle_.empty() || maxOpen_ <= 0 || open_ < maxOpen_; });
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (!connection->stale())
        return connection;
      // Closed by the server while idle: a new connection takes its place.
      connection.reset();
      --open_;
    }
    ++open_;
    lock.unlock();
    auto made = factory_();
    if (!made) {
      lock.lock();
      --open_;
      available_.notify_one();
    }
    return made;
  }

  WriterLine writers{kSQLiteBusyTimeout};

  // Statements run through the pool's connections; for statementCountForTest.
  std::atomic<std::uint64_t> statements{0};

  void release(std::unique_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection->broken() || (maxIdle_ >= 0 && static_cast<int>(idle_.size()) >= maxIdle_)) {
      connection.reset();
      --open_;
    } else {
      idle_.push_back(std::move(connection));
    }
    available_.notify_one();
  }

 private:
  void trimIdle() {
    while (maxIdle_ >= 0 && static_cast<int>(idle_.size()) > maxIdle_) {
      idle_.pop_back();
      --open_;
    }
  }

  Factory factory_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = -1;
};

namespace {

constexpr std::int64_t kMillisecondsFrom = 1000000000000LL;

// "$<n>" for n in 1..count, else 0.
int parameterNumber(const char* name, std::size_t count) {
  if (name == nullptr || name[0] != '$')
    return 0;
  int n = 0;
  const char* end = name + std::char_traits<char>::length(name);
  auto [ptr, ec] = std::from_chars(name + 1, end, n);
  if (ec != std::errc() || ptr != end || n < 1 || static_cast<std::size_t>(n) > count)
    return 0;
  return n;
}

bool isTimeDecltype(const char* decltype_) {
  if (decltype_ == nullptr)
    return false;
  std::string type(decltype_);
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type == "date" || type == "datetime" || type == "timestamp";
}

// ---- SQLite

core::Error sqliteError(sqlite3* db, int code, const core::ErrorLocation& location) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return core::Error(kSQLiteErrorName, code, message != nullptr ? message : "sqlite error",
                     location);
}

std::string renderSQLiteTime(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_INTEGER) {
    const std::int64_t value = sqlite3_column_int64(stmt, column);
    DateTime t;
    if (value > kMillisecondsFrom || value < -kMillisecondsFrom) {
      t.seconds = value / 1000;
      std::int64_t ms = value % 1000;
      if (ms < 0) {
        ms += 1000;
        --t.seconds;
      }
      t.nanos = static_cast<int>(ms * 1000000);
    } else {
      t.seconds = value;
    }
    return formatRfc3339(t);
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  std::string_view text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  if (!text.empty() && text.back() == 'Z')
    text.remove_suffix(1);
  auto parsed = parseSQLiteTime(text);
  if (!parsed)
    return "0001-01-01T00:00:00Z";
  return formatRfc3339(*parsed);
}

class SQLiteConnection final : public Connection {
 public:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {}
  ~SQLiteConnection() override { sqlite3_close_v2(db_); }

  static core::Result<std::unique_ptr<Connection>> open(const std::string& path) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      core::Error error = sqliteError(db, sqlite3_extended_errcode(db), ERROR_LOCATION);
      sqlite3_close_v2(db);
      return core::unexpected(error);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(kSQLiteBusyTimeout.count()));
    auto connection = std::make_unique<SQLiteConnection>(db);
    auto pragma = connection->query("PRAGMA foreign_keys = ON", {});
    if (!pragma)
      return core::unexpected(pragma.error());
    return std::unique_ptr<Connection>(std::move(connection));
  }

  core::Result<Rows> query(std::string_view sql, const Params& params) override {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK)
      return core::unexpected(sqliteError(db_, sqlite3_extended_errcode(db_), ERROR_LOCATION));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    if (stmt == nullptr)
      return Rows{};
    const int count = sqlite3_bind_parameter_count(stmt);
    for (int index = 1; index <= count; ++index) {
      const char* name = sqlite3_bind_parameter_name(stmt, index);
      const int n = parameterNumber(name, params.size());
      if (n == 0)
        return core::unexpected(
            newError(std::string("no value for the statement's parameter ") + (name ? name : "?"),
                     ERROR_LOCATION));
      const Param& p = params[static_cast<std::size_t>(n - 1)];
      if (std::holds_alternative<std::nullptr_t>(p))
        rc = sqlite3_bind_null(stmt, index);
      else if (const auto* i = std::get_if<std::int64_t>(&p))
        rc = sqlite3_bind_int64(stmt, index, *i);
      else if (const auto* d = std::get_if<double>(&p))
        rc = sqlite3_bind_double(stmt, index, *d);
      else if (const auto* b = std::get_if<bool>(&p))
        rc = sqlite3_bind_int(stmt, index, *b ? 1 : 0);
      else {
        const std::string& s = std::get<std::string>(p);
        rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK)
        return core::unexpected(sqliteError(db_, rc, ERROR_LOCATION));
    }
    Rows rows;
    const int columns = sqlite3_column_count(stmt);
    std::vector<bool> timeColumn(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      rows.columns.emplace_back(sqlite3_column_name(stmt, c));
      timeColumn[static_cast<std::size_t>(c)] = isTimeDecltype(sqlite3_column_decltype(stmt, c));
    }
    for (;;) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE)
        break;
      if (rc != SQLITE_ROW)
        return core::unexpected(sqliteError(db_, sqlite3_extended_errcode(db_), ERROR_LOCATION));
      std::vector<std::optional<std::string>> row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        const int type = sqlite3_column_type(stmt, c);
        if (type == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else if (timeColumn[static_cast<std::size_t>(c)] &&
                   (type == SQLITE_INTEGER || type == SQLITE_TEXT)) {
          row.emplace_back(renderSQLiteTime(stmt, c));
        } else {
          const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, c));
          const int size = sqlite3_column_bytes(stmt, c);
          row.emplace_back(bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(size))
                                            : std::string());
        }
      }
      rows.values.push_back(std::move(row));
    }
    rows.affected = sqlite3_changes64(db_);
    return rows;
  }

  // A connection left inside a transaction (a BEGIN run outside Begin) is not handed out
  // again; closing it rolls the transaction back.
  bool broken() const override { return sqlite3_get_autocommit(db_) == 0; }

  sqlite3* native() const { return db_; }

 private:
  sqlite3* db_;
};

// ---- PostgreSQL

constexpr Oid kBoolOid = 16;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

core::Error pgResultError(const PGresult* result, PGconn* conn,
                          const core::ErrorLocation& location) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* severity =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message;
  if (primary != nullptr) {
    message = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary;
    if (state != nullptr)
      message += std::string(" (SQLSTATE ") + state + ")";
  } else {
    message = trimmed(PQerrorMessage(conn));
  }
  core::Error error(kPostgreSQLErrorName, 1, message, location);
  if (state != nullptr)
    error.addProperty("sqlstate", state);
  return error;
}

// ISO output in UTC ("2024-05-01 10:20:30.5+00", "2024-05-01 10:20:30") as RFC 3339.
std::string renderPgTime(std::string text, bool withZone) {
  const std::size_t blank = text.find(' ');
  if (blank != std::string::npos)
    text[blank] = 'T';
  if (!withZone)
    return text + "Z";
  const std::size_t sign = text.find_last_of("+-");
  if (sign != std::string::npos && sign > 10) {
    std::string zone = text.substr(sign);
    if (zone.size() == 3)
      zone += ":00";
    else if (zone.size() > 6)
      zone = zone.substr(0, 6);  // seconds of a historical offset are dropped
    text = text.substr(0, sign) + (zone == "+00:00" ? std::string("Z") : zone);
  }
  return text;
}

class PgConnection final : public Connection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override { PQfinish(conn_); }

  static core::Result<std::unique_ptr<Connection>> open(const std::string& connection,
                                                        const std::string& password) {
    std::vector<const char*> keys{"dbname"};
    std::vector<const char*> values{connection.c_str()};
    if (!password.empty()) {
      keys.push_back("password");
      values.push_back(password.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn == nullptr)
      return core::unexpected(newError("out of memory connecting to PostgreSQL", ERROR_LOCATION));
    auto made = std::make_unique<PgConnection>(conn);
    // Server notices (and the goodbye of a terminated backend) are not written to stderr:
    // failures reach the caller as errors.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    if (PQstatus(conn) != CONNECTION_OK)
      return core::unexpected(
          core::Error(kPostgreSQLErrorName, 1, trimmed(PQerrorMessage(conn)), ERROR_LOCATION));
    PGresult* result = PQexec(conn, "SET DateStyle TO ISO; SET TimeZone TO 'UTC'");
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    core::Error error = ok ? core::Success() : pgResultError(result, conn, ERROR_LOCATION);
    PQclear(result);
    if (!ok)
      return core::unexpected(error);
    return std::unique_ptr<Connection>(std::move(made));
  }

  core::Result<Rows> query(std::string_view sql, const Params& params) override {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (std::holds_alternative<std::nullptr_t>(p)) {
        values[i] = nullptr;
        continue;
      }
      if (const auto* n = std::get_if<std::int64_t>(&p))
        texts[i] = std::to_string(*n);
      else if (const auto* d = std::get_if<double>(&p)) {
        char buffer[64];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, *d);
        texts[i].assign(buffer, end.ptr);
      } else if (const auto* b = std::get_if<bool>(&p))
        texts[i] = *b ? "true" : "false";
      else
        texts[i] = std::get<std::string>(p);
      values[i] = texts[i].c_str();
    }
    const std::string statement(sql);
    PGresult* result = PQexecParams(conn_, statement.c_str(), static_cast<int>(params.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0);
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(result, PQclear);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
      return core::unexpected(pgResultError(result, conn_, ERROR_LOCATION));
    Rows rows;
    const int columns = PQnfields(result);
    for (int c = 0; c < columns; ++c)
      rows.columns.emplace_back(PQfname(result, c));
    const int count = PQntuples(result);
    for (int r = 0; r < count; ++r) {
      std::vector<std::optional<std::string>> row;
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result, r, c)) {
          row.emplace_back(std::nullopt);
          continue;
        }
        std::string value(PQgetvalue(result, r, c),
                          static_cast<std::size_t>(PQgetlength(result, r, c)));
        const Oid type = PQftype(result, c);
        if (type == kBoolOid)
          value = value == "t" ? "1" : "0";
        else if (type == kTimestampOid || type == kTimestampTzOid)
          value = renderPgTime(std::move(value), type == kTimestampTzOid);
        row.emplace_back(std::move(value));
      }
      rows.values.push_back(std::move(row));
    }
    const char* affected = PQcmdTuples(result);
    if (affected != nullptr && *affected != '\0')
      rows.affected = std::stoll(affected);
    return rows;
  }

  bool broken() const override {
    return PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE ||
           PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;
  }

  PGconn* native() const { return conn_; }

  bool stale() override {
    // An idle connection has nothing to read unless the server said goodbye (or closed it).
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    if (fd.fd < 0)
      return true;
    if (::poll(&fd, 1, 0) > 0)
      (void)PQconsumeInput(conn_);
    return PQstatus(conn_) != CONNECTION_OK;
  }

 private:
  PGconn* conn_;
};

}  // namespace

// ---- Rows, transactions, the handle

int Rows::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name)
      return static_cast<int>(i);
  return -1;
}

struct Transaction::Lease {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Connection> connection;
  bool open = true;
  // Whether this transaction holds its handle's writer turn (SQLite write transactions).
  bool writerTurn = false;
  // The connection goes back to the pool as soon as the transaction has ended, not when the
  // handle goes: a caller that reads through the pool after its commit while still holding
  // the handle would otherwise need a second connection, and callers doing so at once could
  // take every connection of a limited pool and wait for each other for ever.
  void giveBack() {
    if (connection)
      pool->release(std::move(connection));
    if (writerTurn) {
      writerTurn = false;
      pool->writers.leave();
    }
  }
  ~Lease() { giveBack(); }
};

Transaction::Transaction(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}

Transaction::~Transaction() {
  if (lease_->open)
    (void)Rollback();
}

core::Result<Rows> Transaction::Query(std::string_view sql, const Params& params) {
  if (!lease_->open)
    return core::unexpected(
        newError("transaction has already been committed or rolled back", ERROR_LOCATION));
  ++lease_->pool->statements;
  return lease_->connection->query(sql, params);
}

core::Error Transaction::Commit() {
  if (!lease_->open)
    return newError("transaction has already been committed or rolled back", ERROR_LOCATION);
  lease_->open = false;
  ++lease_->pool->statements;
  auto result = lease_->connection->query("COMMIT", {});
  if (!result) {
    // A failed COMMIT leaves SQLite inside the transaction; end it before the connection
    // goes back to the pool.
    (void)lease_->connection->query("ROLLBACK", {});
  }
  lease_->giveBack();
  return result ? core::Success() : result.error();
}

core::Error Transaction::Rollback() {
  if (!lease_->open)
    return newError("transaction has already been committed or rolled back", ERROR_LOCATION);
  lease_->open = false;
  ++lease_->pool->statements;
  auto result = lease_->connection->query("ROLLBACK", {});
  lease_->giveBack();
  return result ? core::Success() : result.error();
}

Database::Database(Provider provider, std::shared_ptr<Pool> pool)
    : provider_(provider), pool_(std::move(pool)) {}

Database::~Database() = default;

core::Result<std::shared_ptr<Database>> Database::OpenSQLite(const std::string& path) {
  auto pool = std::make_unique<Pool>([path] { return SQLiteConnection::open(path); });
  // The first connection is made now, so that a file that cannot be opened is reported here.
  auto first = pool->acquire();
  if (!first)
    return core::unexpected(first.error());
  pool->release(std::move(*first));
  return std::shared_ptr<Database>(new Database(Provider::SQLite, std::move(pool)));
}

core::Result<std::shared_ptr<Database>> Database::OpenPostgreSQL(const std::string& connection,
                                                                 const std::string& password) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection.c_str(), &message);
  if (options == nullptr) {
    std::string text = message != nullptr ? trimmed(message) : "invalid connection string";
    PQfreemem(message);
    return core::unexpected(core::Error(kPostgreSQLErrorName, 1, text, ERROR_LOCATION));
  }
  PQconninfoFree(options);
  auto pool = std::make_unique<Pool>(
      [connection, password] { return PgConnection::open(connection, password); });
  return std::shared_ptr<Database>(new Database(Provider::PostgreSQL, std::move(pool)));
}

void Database::SetLimits(int maxOpen, int maxIdle) {
  pool_->setLimits(maxOpen, maxIdle);
}

PoolStats Database::Stats() const {
  return pool_->stats();
}

core::Result<Rows> Database::Query(std::string_view sql, const Params& params) {
  auto connection = pool_->acquire();
  if (!connection)
    return core::unexpected(connection.error());
  ++pool_->statements;
  auto result = (*connection)->query(sql, params);
  pool_->release(std::move(*connection));
  return result;
}

std::uint64_t Database::statementCountForTest() const {
  return pool_->statements.load();
}

namespace {

// Lends the native handle of one of the pool's connections, of the engine `Native` belongs to.
template <typename ConnectionType, typename Native>
core::Error lendNative(Pool& pool, const std::function<core::Error(Native*)>& body) {
  auto connection = pool.acquire();
  if (!connection)
    return connection.error();
  ++pool.statements;
  core::Error result = body(static_cast<ConnectionType&>(**connection).native());
  pool.release(std::move(*connection));
  return result;
}

}  // namespace

core::Error Database::WithSQLite(const std::function<core::Error(sqlite3*)>& body) {
  if (provider_ != Provider::SQLite)
    return newError("the database is not SQLite", ERROR_LOCATION);
  return lendNative<SQLiteConnection>(*pool_, body);
}

core::Error Database::WithPostgreSQL(const std::function<core::Error(pg_conn*)>& body) {
  if (provider_ != Provider::PostgreSQL)
    return newError("the database is not PostgreSQL", ERROR_LOCATION);
  return lendNative<PgConnection>(*pool_, body);
}

struct ListenConnection::State {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Connection> connection;
  PGconn* conn = nullptr;
  int wakeFd = -1;
  ~State() {
    if (wakeFd >= 0)
      ::close(wakeFd);
    if (connection) {
      // A pooled connection that still listened would collect notifications nobody reads.
      if (!connection->broken())
        (void)connection->query("UNLISTEN *", {});
      pool->release(std::move(connection));
    }
  }
};

ListenConnection::ListenConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

ListenConnection::~ListenConnection() = default;

core::Error ListenConnection::Listen(const std::string& channel) {
  char* quoted = PQescapeIdentifier(state_->conn, channel.c_str(), channel.size());
  if (quoted == nullptr)
    return core::Error(kPostgreSQLErrorName, 1, trimmed(PQerrorMessage(state_->conn)),
                       ERROR_LOCATION);
  const std::string statement = std::string("LISTEN ") + quoted;
  PQfreemem(quoted);
  ++state_->pool->statements;
  auto result = state_->connection->query(statement, {});
  return result ? core::Success() : result.error();
}

core::Result<std::optional<Notification>> ListenConnection::Wait() {
  PGconn* conn = state_->conn;
  for (;;) {
    if (PQconsumeInput(conn) == 0)
      return core::unexpected(
          core::Error(kPostgreSQLErrorName, 1, trimmed(PQerrorMessage(conn)), ERROR_LOCATION));
    if (PGnotify* notify = PQnotifies(conn)) {
      Notification notification{notify->relname != nullptr ? notify->relname : "",
                                notify->extra != nullptr ? notify->extra : ""};
      PQfreemem(notify);
      return std::optional<Notification>(std::move(notification));
    }
    const int socket = PQsocket(conn);
    if (socket < 0)
      return core::unexpected(
          core::Error(kPostgreSQLErrorName, 1, "the connection has no socket", ERROR_LOCATION));
    pollfd fds[2] = {{socket, POLLIN, 0}, {state_->wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return core::unexpected(core::Error(
          kPostgreSQLErrorName, 1, std::string("poll: ") + std::strerror(errno), ERROR_LOCATION));
    }
    if ((fds[1].revents & POLLIN) != 0)
      return std::optional<Notification>();
  }
}

void ListenConnection::Interrupt() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wakeFd, &one, sizeof one);
}

core::Result<std::unique_ptr<ListenConnection>> Database::AcquireListenConnection() {
  if (provider_ != Provider::PostgreSQL)
    return core::unexpected(newError("listening needs a PostgreSQL database", ERROR_LOCATION));
  auto connection = pool_->acquire();
  if (!connection)
    return core::unexpected(connection.error());
  auto state = std::make_unique<ListenConnection::State>();
  state->pool = pool_;
  state->conn = static_cast<PgConnection&>(**connection).native();
  state->connection = std::move(*connection);
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0)
    return core::unexpected(
        newError(std::string("eventfd: ") + std::strerror(errno), ERROR_LOCATION));
  return std::unique_ptr<ListenConnection>(new ListenConnection(std::move(state)));
}

core::Result<std::unique_ptr<Transaction>> Database::Begin(const TxOptions& options) {
  auto lease = std::make_unique<Transaction::Lease>();
  lease->pool = pool_;
  // The turn comes before the connection: a writer waiting for its turn holds no connection
  // that the writer ahead of it might need from a limited pool.
  if (provider_ == Provider::SQLite && !options.readOnly) {
    if (!pool_->writers.enter())
      return core::unexpected(core::Error(
          kSQLiteErrorName, SQLITE_BUSY,
          "database is locked: another write transaction of this process has held it for " +
              std::to_string(kSQLiteBusyTimeout.count()) + " ms",
          ERROR_LOCATION));
    lease->writerTurn = true;
  }
  auto connection = pool_->acquire();
  if (!connection)
    return core::unexpected(connection.error());
  lease->connection = std::move(*connection);
  std::string begin;
  if (provider_ == Provider::SQLite) {
    begin = options.readOnly ? "BEGIN" : "BEGIN IMMEDIATE";
  } else {
    begin = "BEGIN";
    switch (options.isolation) {
      case Isolation::Default:
        break;
      case Isolation::ReadCommitted:
        begin += " ISOLATION LEVEL READ COMMITTED";
        break;
      case Isolation::RepeatableRead:
        begin += " ISOLATION LEVEL REPEATABLE READ";
        break;
      case Isolation::Serializable:
        begin += " ISOLATION LEVEL SERIALIZABLE";
        break;
    }
    if (options.readOnly)
      begin += " READ ONLY";
  }
  ++pool_->statements;
  auto started = lease->connection->query(begin, {});
  if (!started) {
    lease->open = false;
    return core::unexpected(started.error());
  }
  return std::unique_ptr<Transaction>(new Transaction(std::move(lease)));
}

std::string pgsqlState(const core::Error& error) {
  if (!error || error.getName() != kPostgreSQLErrorName)
    return {};
  return error.getProperty("sqlstate");
}

core::Error nativeSQLiteError(sqlite3* db, int code, const core::ErrorLocation& location) {
  return sqliteError(db, code, location);
}

core::Error nativePostgreSQLError(const pg_result* result, pg_conn* conn,
                                  const core::ErrorLocation& location) {
  return pgResultError(result, conn, location);
}

bool isRetryable(const core::Error& error) {
  if (!error)
    return false;
  if (error.getName() == kSQLiteErrorName)
    return error.getCode() == SQLITE_BUSY_SNAPSHOT;
  return pgsqlState(error) == "40001";
}

core::Error RetryError(const core::Error& inner) {
  return core::Error(kRetryErrorName, kRetryErrorCode, "retry: " + errorText(inner), inner,
                     ERROR_LOCATION);
}

bool isRetryError(const core::Error& error) {
  return errorIs(error, core::Error(kRetryErrorName, kRetryErrorCode, ERROR_LOCATION));
}

}  // namespace tools::db
