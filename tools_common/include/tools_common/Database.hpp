// One database handle over SQLite and PostgreSQL: a pool of connections that runs statements
// with positional parameters written $1, $2, ... (always bound, never put into the text) and
// opens transactions. Values come back as text; date-time values are rendered as RFC 3339.

#ifndef TOOLS_COMMON_DATABASE_HPP
#define TOOLS_COMMON_DATABASE_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

// The engines' own connection handles, as their client libraries declare them.
struct sqlite3;
struct pg_conn;
struct pg_result;

namespace tools::db {

using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string, bool>;
using Params = std::vector<Param>;

// A statement's result rows, every value as text or null. Booleans read as "1" and "0" on
// both engines; SQLite date, datetime and timestamp columns and PostgreSQL timestamp and
// timestamptz columns read as RFC 3339 text.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> values;
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t affected = 0;

  std::size_t size() const { return values.size(); }
  // The column's index, or -1.
  int column(std::string_view name) const;
};

enum class Provider { SQLite, PostgreSQL };

enum class Isolation { Default, ReadCommitted, RepeatableRead, Serializable };

struct TxOptions {
  Isolation isolation = Isolation::Default;
  // On SQLite a read-only transaction begins deferred (its snapshot starts with its first
  // read); any other begins IMMEDIATE, taking the write lock at once, so that writers queue
  // behind the busy timeout instead of failing later. Read-only is not enforced there. A
  // SQLite COMMIT waits for other connections' readers only briefly (a tenth of a second):
  // on a rollback-journal database it keeps new readers out while it waits. It then fails
  // busy, and the transaction is rolled back.
  bool readOnly = false;
};

class Connection;
class Pool;
class BackendSet;
struct PgSettings;

// The time by which the calling thread's database work must be done. While one is set, every
// wait of this library on the thread ends by it: for a pooled connection, the writers' line
// or a connection being made, for a PostgreSQL statement's answer (a connection whose answer
// has not come by then is closed, which ends its transaction on the server), for SQLite's
// lock. A PostgreSQL transaction begun under it also has the server bound its lock waits and
// statements (lock_timeout, statement_timeout) to what is left, a little before it, so that
// a wait that runs out is rolled back with its connection kept. What ends so fails with an
// error carrying kDeadlineProperty, which isConnectionFailure counts in (SQLite's as a busy
// database). Scopes nest: the earliest deadline holds, unless a scope replaces the others
// (work done for other callers, under theirs).
class DeadlineScope {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit DeadlineScope(std::optional<TimePoint> deadline, bool replace = false);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  // The calling thread's deadline; none outside every scope.
  static std::optional<TimePoint> current();

 private:
  std::optional<TimePoint> previous_;
};
inline constexpr const char* kDeadlineProperty = "deadline";
// Whether the error is a wait that ended at the calling thread's deadline.
bool isDeadlinePassed(const core::Error& error);

// A transaction on a connection of its own. Dropped without Commit, it rolls back.
class Transaction {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  core::Result<Rows> Query(std::string_view sql, const Params& params = {});
  core::Error Commit();
  core::Error Rollback();

 private:
  friend class Database;
  struct Lease;
  explicit Transaction(std::unique_ptr<Lease> lease);
  std::unique_ptr<Lease> lease_;
};

// One notification of PostgreSQL's LISTEN/NOTIFY.
struct Notification {
  std::string channel;
  std::string payload;
  // The server process of the session whose transaction sent it.
  int backendPid = 0;
};

// A PostgreSQL connection taken out of the pool for listening alone; it goes back to the pool
// (closed when broken) when the object goes.
class ListenConnection {
 public:
  ~ListenConnection();
  ListenConnection(const ListenConnection&) = delete;
  ListenConnection& operator=(const ListenConnection&) = delete;

  // Runs "LISTEN" on the channel (the name quoted as an identifier).
  core::Error Listen(const std::string& channel);
  // Waits on the connection's socket, without a time limit, for the next notification. None
  // after Interrupt; an error when the connection fails (the server went away, the backend
  // was terminated).
  core::Result<std::optional<Notification>> Wait();
  // Makes a waiting (or the next) Wait return none; any thread may call it.
  void Interrupt();

 private:
  friend class Database;
  struct State;
  explicit ListenConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct PoolStats {
  int open = 0;
  int inUse = 0;
  int idle = 0;
  // Connections made before the last ReopenConnections that are still out.
  int draining = 0;
};

class Database {
 public:
  // SQLite on a file name or a "file:" URI. Every pooled connection enforces foreign keys
  // and waits up to five seconds for a lock; no pool limits.
  static core::Result<std::shared_ptr<Database>> OpenSQLite(const std::string& path);
  // PostgreSQL on a libpq key=value connection string; a non-empty password is passed as a
  // connection parameter of its own after the string, so it overrides one in the string and
  // needs no quoting. Nothing connects yet: a malformed string is the only error here. Every
  // connection uses DateStyle ISO and the time zone UTC.
  static core::Result<std::shared_ptr<Database>> OpenPostgreSQL(const std::string& connection,
                                                                const std::string& password);
  ~Database();

  Provider provider() const { return provider_; }

  // At most `maxOpen` connections exist at once (0: no limit); up to `maxIdle` are kept open
  // when returned (-1: no limit). A caller that needs one while all are busy waits.
  void SetLimits(int maxOpen, int maxIdle);
  // PostgreSQL, for every connection made from now on (0, the default: the server's own
  // setting): a statement waits at most `lockWait` for a lock (lock_timeout), and then fails
  // with SQLSTATE 55P03, and runs at most `statement` (statement_timeout). A reader stuck
  // behind another session's table lock then gives its pooled connection back between tries,
  // so readers of other tables get one, and a connection given up at a deadline leaves no
  // server process waiting behind it for long. A transaction begun under a deadline has both
  // bound by what is left of it instead. No effect on SQLite.
  void SetWaitBounds(std::chrono::milliseconds lockWait, std::chrono::milliseconds statement);
  PoolStats Stats() const;

  core::Result<Rows> Query(std::string_view sql, const Params& params = {});
  core::Result<std::unique_ptr<Transaction>> Begin(const TxOptions& options = {});
  // A pooled connection for LISTEN (PostgreSQL only; SQLite gives an error). It counts
  // against the pool's limit for as long as it exists.
  core::Result<std::unique_ptr<ListenConnection>> AcquireListenConnection();

  // Whether a PostgreSQL server process (a notification's sender, say) is one of this handle's
  // open connections: the transaction was this process's own. Always false on SQLite.
  bool IsOwnBackend(int pid) const;

  // Closes every idle connection and has the busy ones closed when they come back; no new
  // connection is made before the last of them is closed (by the thread's deadline), so that
  // none of the next ones meets one still open on what was there: after a SQLite file was
  // replaced at its path, whose write-ahead log and its index the two would share by name.
  // Transactions under way go on, on their own connection.
  void ReopenConnections();

  // Statements run through this handle and its transactions so far (BEGIN and COMMIT
  // included), for tests that check what reached the database.
  std::uint64_t statementCountForTest() const;

  // Lends the engine's own handle of a pooled connection to `body`, for work that text rows
  // cannot carry (typed values, batches of statements, pipelines); the body's result comes
  // back. The connection returns to the pool afterwards; one that the body left inside a
  // transaction or a pipeline, or broken, is closed instead. The wrong engine is an error.
  core::Error WithSQLite(const std::function<core::Error(sqlite3*)>& body);
  core::Error WithPostgreSQL(const std::function<core::Error(pg_conn*)>& body);

 private:
  Database(Provider provider, std::shared_ptr<Pool> pool, std::shared_ptr<BackendSet> backends,
           std::shared_ptr<PgSettings> settings);
  Provider provider_;
  // Shared with the open transactions, which return their connection to it.
  std::shared_ptr<Pool> pool_;
  // The server processes of the open PostgreSQL connections.
  std::shared_ptr<BackendSet> backends_;
  // What PostgreSQL connections are made with (the lock wait slice).
  std::shared_ptr<PgSettings> settings_;
};

// Database errors: SQLite errors have the name "sqlite" and the extended result code as
// their code; PostgreSQL server errors the name "postgresql", code 1, and their SQLSTATE in
// the property "sqlstate" (pgsqlState returns it).
inline constexpr const char* kSQLiteErrorName = "sqlite";
inline constexpr const char* kPostgreSQLErrorName = "postgresql";
std::string pgsqlState(const core::Error& error);

// The errors above, made from a native handle's state after a failed call: SQLite's message
// for `code`, PostgreSQL's from the result (or from the connection when there is none).
core::Error nativeSQLiteError(sqlite3* db, int code, const core::ErrorLocation& location);
core::Error nativePostgreSQLError(const pg_result* result, pg_conn* conn,
                                  const core::ErrorLocation& location);

// Whether repeating the whole operation may succeed: a PostgreSQL serialization failure
// (40001), a transaction that failed because a statement prepared on its connection was lost
// (the property kStalePlanProperty; the statement is prepared anew), or SQLite's outdated read
// snapshot (SQLITE_BUSY_SNAPSHOT, 517).
bool isRetryable(const core::Error& error);
inline constexpr const char* kStalePlanProperty = "stale_plan";

// Whether the error says that the database could not be reached, went away or refused the
// session for now, rather than that a statement was wrong: a PostgreSQL connection that
// could not be made or broke (the property kConnectionProperty), an administrator's or a
// crash's shutdown, a server still starting (SQLSTATE class 08, 57P01, 57P02, 57P03), or a
// statement the server cancelled (57014). The same operation may succeed once it is back.
bool isConnectionFailure(const core::Error& error);
inline constexpr const char* kConnectionProperty = "connection";
// Whether the database refused the work for a shortage that passes (a full disk, memory, too
// many connections, a configuration limit: PostgreSQL's SQLSTATE class 53; SQLite's full
// disk), rather than for what the work asked. Nothing of the failed statement's transaction
// was stored, and the same work may succeed once the shortage is over.
bool isResourceShortage(const core::Error& error);
// Whether a wait for a lock ran out (PostgreSQL's lock_timeout, 55P03): the work may succeed
// once the lock's holder is done.
bool isLockWaitOver(const core::Error& error);
// Whether a COMMIT failed without an answer (the connection broke while it ran): the
// transaction may or may not have been committed, so repeating it may do it twice.
bool isCommitOutcomeUnknown(const core::Error& error);
inline constexpr const char* kCommitUnknownProperty = "commit_unknown";

// PostgreSQL connections prepare the statements that read or change rows from their second
// run on (planned once per connection instead of at every run), keeping at most this many;
// the least recently used are deallocated. A statement lost meanwhile (its table changed
// its columns, a borrower of the native handle deallocated it) is prepared again; outside a
// transaction it simply runs again.
inline constexpr std::size_t kPreparedStatementsPerConnection = 128;

// The mark on such an error: "retry: " and the inner error's text, the inner error as cause.
inline constexpr const char* kRetryErrorName = "retry";
inline constexpr int kRetryErrorCode = 1;
core::Error RetryError(const core::Error& inner);
// Whether the error is, or directly wraps, a RetryError.
bool isRetryError(const core::Error& error);

// A date-time read from text. `offset` is absent for UTC written without an offset.
struct DateTime {
  std::int64_t seconds = 0;  // since 1970, UTC
  int nanos = 0;
  std::optional<int> offsetSeconds;
};
// RFC 3339: date "T" time to the second, optional fraction, "Z" or an offset.
std::optional<DateTime> parseRfc3339(std::string_view text);
// SQLite's date-time texts: date and time with a blank or "T", to the second (optional
// fraction, optional offset) or to the minute, or the date alone; UTC unless an offset is
// given.
std::optional<DateTime> parseSQLiteTime(std::string_view text);
// RFC 3339 with the fraction's trailing zeros dropped, "Z" for UTC.
std::string formatRfc3339(const DateTime& time);

}  // namespace tools::db

#endif  // TOOLS_COMMON_DATABASE_HPP
