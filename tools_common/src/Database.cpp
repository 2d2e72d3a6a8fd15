#include <tools_common/Database.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <shared_core/WaitScope.hpp>
#include <tools_common/Errors.hpp>

namespace tools::db {

using Clock = std::chrono::steady_clock;

namespace {

thread_local std::optional<Clock::time_point> tlDeadline;

// The milliseconds left until the thread's deadline, rounded up (at least 1 while any is
// left); none without a deadline, 0 once it has come.
std::optional<long long> millisecondsLeft() {
  if (!tlDeadline)
    return std::nullopt;
  const auto left = *tlDeadline - Clock::now();
  if (left <= Clock::duration::zero())
    return 0;
  return std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool deadlinePassed() {
  return tlDeadline && Clock::now() >= *tlDeadline;
}

// SQLite's primary result code for a database another connection holds.
constexpr int kSQLiteBusyCode = 5;

// A wait of `engine` (kSQLiteErrorName or kPostgreSQLErrorName) that ended at the deadline:
// a busy database for SQLite's callers, a connection that could not be used for
// PostgreSQL's.
core::Error deadlineError(const char* engine, const std::string& what,
                          const core::ErrorLocation& location) {
  const bool sqlite = std::strcmp(engine, kSQLiteErrorName) == 0;
  core::Error error(
      engine, sqlite ? kSQLiteBusyCode : 1,
      (sqlite ? "database is locked: " : "") + what + " did not end before the deadline", location);
  error.addProperty(kDeadlineProperty, "1");
  if (!sqlite)
    error.addProperty(kConnectionProperty, "deadline");
  return error;
}

}  // namespace

DeadlineScope::DeadlineScope(std::optional<TimePoint> deadline, bool replace)
    : previous_(tlDeadline) {
  if (replace || !tlDeadline)
    tlDeadline = deadline;
  else if (deadline)
    tlDeadline = std::min(*tlDeadline, *deadline);
}

DeadlineScope::~DeadlineScope() {
  tlDeadline = previous_;
}

std::optional<DeadlineScope::TimePoint> DeadlineScope::current() {
  return tlDeadline;
}

bool isDeadlinePassed(const core::Error& error) {
  for (const core::Error* at = &error; at->isError(); at = &at->getCause()) {
    if (at->getProperty(kDeadlineProperty) == "1")
      return true;
  }
  return false;
}

// What PostgreSQL connections of a handle are made with.
struct PgSettings {
  std::atomic<long long> lockWaitSliceMs{0};
  std::atomic<long long> statementBoundMs{0};
};

namespace {
// On an error of a statement that was never sent (its connection given up before).
constexpr const char* kUnsentProperty = "unsent";
}  // namespace

// A statement of one caller, run by whichever thread holds a connection.
struct Statement {
  std::string_view sql;
  const Params* params;
};

// One connection of either engine, used by one caller at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual core::Result<Rows> query(std::string_view sql, const Params& params) = 0;
  // Statements of several callers, each on its own (none inside a transaction of another):
  // their results in order. An engine that can send them together overrides this.
  virtual std::vector<core::Result<Rows>> queryBatch(const std::vector<Statement>& batch) {
    std::vector<core::Result<Rows>> results;
    results.reserve(batch.size());
    for (const Statement& statement : batch)
      results.push_back(query(statement.sql, *statement.params));
    return results;
  }
  // The connection can no longer be used and must not go back to the pool.
  virtual bool broken() const = 0;
  // Checked before an idle connection is handed out again: whether the peer has closed it
  // meanwhile (a restarted server, a terminated backend).
  virtual bool stale() { return false; }
  // Runs text that may hold several statements, outside any statement cache; the last one's
  // rows.
  virtual core::Result<Rows> run(const std::string& sql) { return query(sql, {}); }
  // The COMMIT of the connection's transaction.
  virtual core::Result<Rows> commit() { return query("COMMIT", {}); }
  // The pool's generation when it was made (Pool::renew).
  std::uint64_t generation = 0;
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

  enum class Entered { Yes, Stuck, Deadline };

  // Also gives up at the thread's deadline.
  Entered enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_++;
    std::optional<core::WaitScope> wait;
    while (serving_ != ticket) {
      if (!wait)
        wait.emplace();
      const std::uint64_t seen = serving_;
      auto until = Clock::now() + patience_;
      const bool bounded = tlDeadline && *tlDeadline < until;
      if (bounded)
        until = *tlDeadline;
      if (!available_.wait_until(lock, until, [&] { return serving_ != seen; })) {
        abandoned_.insert(ticket);
        return bounded ? Entered::Deadline : Entered::Stuck;
      }
    }
    return Entered::Yes;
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

// How long a COMMIT waits for other connections to end their reads. On a rollback-journal
// database it holds, while it waits, the lock that keeps new readers out (PENDING): another
// process's read left open would otherwise keep every read of this process waiting as long
// as the busy timeout lets the COMMIT wait. The COMMIT fails instead, its transaction is
// rolled back, and the readers go on until the writer tries again.
constexpr std::chrono::milliseconds kSQLiteCommitPatience{100};

// What the busy handler of one SQLite connection knows of the statement that waits.
struct SQLiteWaitState {
  bool committing = false;
};

// SQLite's own busy timeout, with the sleeps marked as waits: another process's lock can hold
// a statement for seconds, and a service thread waiting on it should not keep others from
// their turn. The same growing sleeps as SQLite's, for as long in all, a COMMIT's for
// kSQLiteCommitPatience, and never past the thread's deadline.
int waitForSQLiteLock(void* context, int attempts) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kCount = static_cast<int>(std::size(kDelays));
  int waited = 0;
  for (int i = 0; i < std::min(attempts, kCount); ++i)
    waited += kDelays[i];
  if (attempts > kCount)
    waited += (attempts - kCount) * kDelays[kCount - 1];
  const bool committing =
      context != nullptr && static_cast<const SQLiteWaitState*>(context)->committing;
  const int timeout =
      static_cast<int>(committing ? kSQLiteCommitPatience.count() : kSQLiteBusyTimeout.count());
  long long delay =
      std::min(attempts < kCount ? kDelays[attempts] : kDelays[kCount - 1], timeout - waited);
  if (const std::optional<long long> left = millisecondsLeft())
    delay = std::min(delay, *left);
  if (delay <= 0)
    return 0;
  core::WaitScope wait;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

// The server processes of a handle's open PostgreSQL connections.
class BackendSet {
 public:
  void add(int pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    pids_.insert(pid);
  }
  void remove(int pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = pids_.find(pid); found != pids_.end())
      pids_.erase(found);
  }
  bool has(int pid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pids_.count(pid) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_multiset<int> pids_;
};

class Pool {
 public:
  using Factory = std::function<core::Result<std::unique_ptr<Connection>>()>;
  // `engine` names the errors of waits that end at the deadline.
  Pool(Factory factory, const char* engine) : factory_(std::move(factory)), engine_(engine) {}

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
    for (Waiting* waiting : waiting_)
      waiting->ready.notify_one();
  }

  PoolStats stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {open_, open_ - static_cast<int>(idle_.size()), static_cast<int>(idle_.size()),
            draining_};
  }

  // Waits for a connection until the thread's deadline.
  core::Result<std::unique_ptr<Connection>> acquire() {
    if (deadlinePassed())
      return core::unexpected(
          deadlineError(engine_, "the wait for a pooled connection", ERROR_LOCATION));
    std::unique_lock<std::mutex> lock(mutex_);
    if (!canTake()) {
      core::WaitScope wait;
      if (!tlDeadline) {
        available_.wait(lock, [this] { return canTake(); });
      } else if (!available_.wait_until(lock, *tlDeadline, [this] { return canTake(); })) {
        // The wake this waiter may have had goes to the next.
        notifyAvailable();
        return core::unexpected(
            deadlineError(engine_, "the wait for a pooled connection", ERROR_LOCATION));
      }
    }
    return take(lock);
  }

  // Connections made before are not handed out again, and no new one is made until every one
  // of them has come back and been closed.
  void renew() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    draining_ = open_;
    notifyAvailable();
  }

  const char* engine() const { return engine_; }

  // Runs one statement outside any transaction. When every connection is busy it waits in
  // line, and the next thread that finishes a statement runs it together with the others
  // waiting (one round trip for all of them where the engine can), before its connection
  // goes back: a limited pool's connections then go from statement to statement instead of
  // waiting, connection by connection, for a waiting thread to wake.
  core::Result<Rows> run(std::string_view sql, const Params& params) {
    if (deadlinePassed())
      return core::unexpected(deadlineError(engine_, "a statement", ERROR_LOCATION));
    std::unique_lock<std::mutex> lock(mutex_);
    Waiting me(Statement{sql, &params});
    me.deadline = tlDeadline;
    bool queued = false;
    for (;;) {
      if (me.state == Waiting::State::Done)
        return std::move(*me.result);
      if (me.state == Waiting::State::Queued && canTake())
        break;
      if (!queued) {
        waiting_.push_back(&me);
        queued = true;
      }
      core::WaitScope wait;
      // A statement another thread has taken is waited for: its batch ends by the earliest
      // deadline of those it runs.
      if (!me.deadline || me.state != Waiting::State::Queued) {
        me.ready.wait(lock);
      } else if (me.ready.wait_until(lock, *me.deadline) == std::cv_status::timeout &&
                 me.state == Waiting::State::Queued) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
        if (me.woken)
          notifyAvailable();
        return core::unexpected(
            deadlineError(engine_, "the wait for a pooled connection", ERROR_LOCATION));
      }
      me.woken = false;
    }
    if (queued)
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
    auto connection = take(lock);
    if (lock.owns_lock())
      lock.unlock();
    if (!connection)
      return core::unexpected(connection.error());
    ++statements;
    auto result = (*connection)->query(sql, params);
    serveWaiting(**connection);
    release(std::move(*connection));
    return result;
  }

 private:
  bool canTake() const { return !idle_.empty() || maxOpen_ <= 0 || open_ < maxOpen_; }

  // A connection once canTake() holds; the lock is let go while a new one connects.
  core::Result<std::unique_ptr<Connection>> take(std::unique_lock<std::mutex>& lock) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (!connection->stale())
        return connection;
      // Closed by the server while idle: a new connection takes its place.
      connection.reset();
      --open_;
    }
    // After a renewal, only once the earlier connections are all gone (a SQLite file replaced
    // at its path: a new connection beside one still open on the old file would share its log).
    if (draining_ > 0) {
      core::WaitScope wait;
      const auto drained = [this] { return draining_ == 0; };
      if (!tlDeadline) {
        available_.wait(lock, drained);
      } else if (!available_.wait_until(lock, *tlDeadline, drained)) {
        notifyAvailable();
        lock.unlock();
        return core::unexpected(
            deadlineError(engine_, "the end of the connections made before", ERROR_LOCATION));
      }
    }
    ++open_;
    const std::uint64_t generation = generation_;
    lock.unlock();
    auto made = factory_();
    if (!made) {
      lock.lock();
      --open_;
      notifyAvailable();
      lock.unlock();
    } else {
      (*made)->generation = generation;
    }
    return made;
  }

  // Runs statements of the line on the connection just used, a batch at a time, for at most
  // kServedBatches batches: the thread that serves them still has its own answer to give.
  void serveWaiting(Connection& connection) {
    for (int round = 0; round < kServedBatches; ++round) {
      std::vector<Waiting*> batch;
      std::vector<Statement> statements;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t bytes = 0;
        while (!waiting_.empty() && batch.size() < kBatchStatements && bytes < kBatchBytes &&
               !connection.broken()) {
          Waiting* next = waiting_.front();
          waiting_.pop_front();
          next->state = Waiting::State::Taken;
          bytes += next->statement.sql.size();
          batch.push_back(next);
          statements.push_back(next->statement);
        }
      }
      if (batch.empty())
        return;
      this->statements += batch.size();
      // Under the earliest deadline of the statements, not this thread's own: their callers
      // wait for the batch.
      std::optional<Clock::time_point> earliest;
      for (const Waiting* waiting : batch) {
        if (waiting->deadline && (!earliest || *waiting->deadline < *earliest))
          earliest = waiting->deadline;
      }
      const DeadlineScope theirs(earliest, true);
      std::vector<core::Result<Rows>> results = connection.queryBatch(statements);
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]->result.emplace(std::move(results[i]));
        batch[i]->state = Waiting::State::Done;
        // Under the lock: the waiter, once it sees Done, returns and its condition goes.
        batch[i]->ready.notify_one();
      }
    }
  }

 public:
  WriterLine writers{kSQLiteBusyTimeout};

  // Statements run through the pool's connections; for statementCountForTest.
  std::atomic<std::uint64_t> statements{0};

  // `reusable` false: closed whatever its state, like a broken one.
  void release(std::unique_ptr<Connection> connection, bool reusable = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool earlier = connection->generation != generation_;
    if (earlier && draining_ > 0) {
      --draining_;
      available_.notify_all();
    }
    if (!reusable || connection->broken() || earlier ||
        (maxIdle_ >= 0 && static_cast<int>(idle_.size()) >= maxIdle_)) {
      connection.reset();
      --open_;
    } else {
      idle_.push_back(std::move(connection));
    }
    notifyAvailable();
  }

 private:
  // A statement of `run` waiting in line, on its caller's stack.
  struct Waiting {
    explicit Waiting(Statement statement) : statement(statement) {}
    Statement statement;
    // Woken for a connection that became free, and not yet back to waiting: a second free
    // connection wakes the next in line instead.
    bool woken = false;
    // Queued: in waiting_; Taken: a thread is running it; Done: `result` holds its answer.
    enum class State { Queued, Taken, Done } state = State::Queued;
    // The caller's deadline.
    std::optional<Clock::time_point> deadline;
    std::optional<core::Result<Rows>> result;
    std::condition_variable ready;
  };
  static constexpr int kServedBatches = 2;
  static constexpr std::size_t kBatchStatements = 16;
  // Statement texts of one batch: far below what the socket buffers hold, so the whole batch
  // is sent before any answer must be read.
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  // A connection may be taken: by a caller of acquire, or by the first statement in line
  // (which then serves the others).
  void notifyAvailable() {
    available_.notify_one();
    for (Waiting* waiting : waiting_) {
      if (!waiting->woken) {
        waiting->woken = true;
        waiting->ready.notify_one();
        return;
      }
    }
  }

  void trimIdle() {
    while (maxIdle_ >= 0 && static_cast<int>(idle_.size()) > maxIdle_) {
      idle_.pop_back();
      --open_;
    }
  }

  Factory factory_;
  const char* engine_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  // Connections of an earlier generation are closed when they come back; how many of them
  // are still out.
  std::uint64_t generation_ = 0;
  int draining_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = -1;
  // Statements of `run` waiting for a connection, first come first.
  std::deque<Waiting*> waiting_;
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

// Whether the statement reads or changes rows (not transaction control or a session
// command): only those are worth keeping prepared.
bool statementReadsOrWritesRows(std::string_view sql) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front())) != 0)
    sql.remove_prefix(1);
  for (std::string_view keyword : {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"}) {
    if (sql.size() > keyword.size() &&
        std::equal(keyword.begin(), keyword.end(), sql.begin(),
                   [](char k, char c) { return k == (c & ~0x20); }) &&
        std::isalnum(static_cast<unsigned char>(sql[keyword.size()])) == 0 &&
        sql[keyword.size()] != '_')
      return true;
  }
  return false;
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

// The statements one SQLite connection has prepared, by their text, the least recently used
// finalized beyond kCapacity. Parsing and planning a short look-up cost more than running it.
// A kept statement is always reset (and its values unbound) after its run, so it holds no
// read snapshot between runs; one that a change of the schema made stale is prepared again
// by SQLite itself.
class SQLiteStatements {
 public:
  static constexpr std::size_t kCapacity = 128;

  ~SQLiteStatements() { clear(); }

  sqlite3_stmt* find(const std::string& sql) {
    auto found = byText_.find(sql);
    if (found == byText_.end())
      return nullptr;
    order_.splice(order_.begin(), order_, found->second.use);
    return found->second.statement;
  }

  void add(const std::string& sql, sqlite3_stmt* statement) {
    order_.push_front(sql);
    byText_.emplace(sql, Entry{statement, order_.begin()});
    if (byText_.size() > kCapacity) {
      auto last = byText_.find(order_.back());
      sqlite3_finalize(last->second.statement);
      byText_.erase(last);
      order_.pop_back();
    }
  }

  void clear() {
    for (auto& [sql, entry] : byText_)
      sqlite3_finalize(entry.statement);
    byText_.clear();
    order_.clear();
  }

 private:
  struct Entry {
    sqlite3_stmt* statement;
    std::list<std::string>::iterator use;
  };
  std::unordered_map<std::string, Entry> byText_;
  std::list<std::string> order_;
};

class SQLiteConnection final : public Connection {
 public:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {}
  ~SQLiteConnection() override {
    statements_.clear();
    sqlite3_close_v2(db_);
  }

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
    auto connection = std::make_unique<SQLiteConnection>(db);
    sqlite3_busy_handler(db, waitForSQLiteLock, &connection->waits_);
    auto pragma = connection->query("PRAGMA foreign_keys = ON", {});
    if (!pragma)
      return core::unexpected(pragma.error());
    return std::unique_ptr<Connection>(std::move(connection));
  }

  core::Result<Rows> commit() override {
    waits_.committing = true;
    auto result = query("COMMIT", {});
    waits_.committing = false;
    return result;
  }

  core::Result<Rows> query(std::string_view sql, const Params& params) override {
    const std::string text(sql);
    sqlite3_stmt* stmt = statements_.find(text);
    // A kept statement goes back reset and unbound; any other is finalized.
    bool kept = stmt != nullptr;
    if (stmt == nullptr) {
      const bool worthKeeping = statementReadsOrWritesRows(sql);
      const char* tail = nullptr;
      const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                        worthKeeping ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
      if (rc != SQLITE_OK)
        return core::unexpected(sqliteError(db_, sqlite3_extended_errcode(db_), ERROR_LOCATION));
      if (stmt == nullptr)
        return Rows{};
      // Only a single statement is kept: its text is its key.
      const bool single = std::all_of(tail, sql.data() + sql.size(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) != 0;
      });
      kept = worthKeeping && single;
      if (kept)
        statements_.add(text, stmt);
    }
    struct Done {
      sqlite3_stmt* stmt;
      bool kept;
      ~Done() {
        if (kept) {
          sqlite3_reset(stmt);
          sqlite3_clear_bindings(stmt);
        } else {
          sqlite3_finalize(stmt);
        }
      }
    } done{stmt, kept};
    int rc = SQLITE_OK;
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

  // Before the handle is lent: a borrower sees no statement of ours half-run, and may close
  // nothing that we still hold.
  void forgetStatements() { statements_.clear(); }

 private:
  sqlite3* db_;
  SQLiteStatements statements_;
  SQLiteWaitState waits_;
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
  if (conn != nullptr && PQstatus(conn) != CONNECTION_OK)
    error.addProperty(kConnectionProperty, "lost");
  return error;
}

// The connection's own error (no statement result to read it from).
core::Error pgConnectionError(PGconn* conn, const core::ErrorLocation& location) {
  return pgResultError(nullptr, conn, location);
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

// The parameters as the text values libpq sends (null stays null).
class ParamTexts {
 public:
  explicit ParamTexts(const Params& params) : texts_(params.size()), values_(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (std::holds_alternative<std::nullptr_t>(p))
        continue;
      if (const auto* n = std::get_if<std::int64_t>(&p))
        texts_[i] = std::to_string(*n);
      else if (const auto* d = std::get_if<double>(&p)) {
        char buffer[64];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, *d);
        texts_[i].assign(buffer, end.ptr);
      } else if (const auto* b = std::get_if<bool>(&p))
        texts_[i] = *b ? "true" : "false";
      else
        texts_[i] = std::get<std::string>(p);
      values_[i] = texts_[i].c_str();
    }
  }
  ParamTexts(ParamTexts&& other) noexcept = default;
  ParamTexts(const ParamTexts&) = delete;

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }

 private:
  std::vector<std::string> texts_;
  // Point into texts_ (a moved vector keeps its buffer).
  std::vector<const char*> values_;
};

// A statement's result as rows, or its error (marked as worth repeating the transaction
// when the statement failed only because its prepared plan was lost).
core::Result<Rows> rowsOf(const PGresult* result, PGconn* conn, bool lostPlan) {
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    core::Error error = pgResultError(result, conn, ERROR_LOCATION);
    if (lostPlan)
      error.addProperty(kStalePlanProperty, "1");
    return core::unexpected(error);
  }
  Rows rows;
  const int columns = PQnfields(result);
  for (int c = 0; c < columns; ++c)
    rows.columns.emplace_back(PQfname(result, c));
  const int count = PQntuples(result);
  rows.values.reserve(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    std::vector<std::optional<std::string>> row;
    row.reserve(static_cast<std::size_t>(columns));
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
  const char* affected = PQcmdTuples(const_cast<PGresult*>(result));
  if (affected != nullptr && *affected != '\0')
    rows.affected = std::stoll(affected);
  return rows;
}

// What the server reports when a prepared statement is gone, and when a prepared plan can no
// longer give the result columns it was made with ("cached plan must not change result type",
// after a table changed under it).
constexpr const char* kUndefinedStatement = "26000";
constexpr const char* kFeatureNotSupported = "0A000";

// The statements one connection has prepared, by their text. The server then parses and plans
// a statement once per connection instead of at every run; for the short look-ups the
// services make, planning cost more than running. A text is prepared the second time it comes
// (a text that comes once costs no extra round trip), only for statements that read or change
// rows (transaction control and session commands stay plain), and at most kCapacity are kept:
// the least recently used are deallocated, several names in one round trip, when the
// connection is outside a transaction (a failing DEALLOCATE would end a transaction).
// Names are "tools_db_<n>", counted per connection and never reused, so a leftover can never
// answer for another text. Parameter types are left to the server as for a plain statement;
// values are bound, never part of the text.
class PreparedStatements {
 public:
  static constexpr std::size_t kCapacity = kPreparedStatementsPerConnection;

  bool empty() const { return byText_.empty() && evicted_.empty(); }

  // The statement's name, marked as just used; null when it is not prepared.
  const std::string* find(const std::string& sql) {
    auto found = byText_.find(sql);
    if (found == byText_.end())
      return nullptr;
    order_.splice(order_.begin(), order_, found->second.use);
    return &found->second.name;
  }

  bool worthPreparing(const std::string& sql) {
    if (!readsOrWritesRows(sql))
      return false;
    const std::size_t hash = std::hash<std::string>{}(sql);
    if (seen_.erase(hash) != 0)
      return true;
    if (seen_.size() >= kSeenLimit)
      seen_.clear();
    seen_.insert(hash);
    return false;
  }

  std::string nextName() { return "tools_db_" + std::to_string(++counter_); }

  // Records a statement the server has prepared; the least recently used beyond the capacity
  // is left for dropEvicted.
  const std::string* add(const std::string& sql, std::string name) {
    if (auto known = byText_.find(sql); known != byText_.end()) {
      evicted_.push_back(std::exchange(known->second.name, std::move(name)));
      order_.splice(order_.begin(), order_, known->second.use);
      return &known->second.name;
    }
    order_.push_front(sql);
    auto [entry, _] = byText_.insert_or_assign(sql, Entry{std::move(name), order_.begin()});
    if (byText_.size() > kCapacity) {
      auto last = byText_.find(order_.back());
      evicted_.push_back(std::move(last->second.name));
      byText_.erase(last);
      order_.pop_back();
    }
    return &entry->second.name;
  }

  // Forgets a statement whose plan was lost; one that still exists on the server is
  // deallocated later.
  void forget(const std::string& sql, const char* state) {
    auto found = byText_.find(sql);
    if (found == byText_.end())
      return;
    if (state == nullptr || std::strcmp(state, kUndefinedStatement) != 0)
      evicted_.push_back(std::move(found->second.name));
    order_.erase(found->second.use);
    byText_.erase(found);
  }

  // The statements that deallocate the evicted ones, once enough have gathered (or `now`),
  // for a connection outside a transaction; empty when there is nothing to do yet.
  std::string takeEvicted(bool now) {
    if (evicted_.empty() || (!now && evicted_.size() < kEvictedBatch))
      return std::string();
    std::string statements;
    for (const std::string& name : evicted_)
      statements += "DEALLOCATE " + name + ";";
    evicted_.clear();
    return statements;
  }

  void clear() {
    byText_.clear();
    order_.clear();
    evicted_.clear();
    seen_.clear();
  }

 private:
  static constexpr std::size_t kSeenLimit = 4096;
  static constexpr std::size_t kEvictedBatch = 16;

  static bool readsOrWritesRows(std::string_view sql) { return statementReadsOrWritesRows(sql); }

  struct Entry {
    std::string name;
    std::list<std::string>::iterator use;
  };
  std::unordered_map<std::string, Entry> byText_;
  // Most recently used first.
  std::list<std::string> order_;
  std::vector<std::string> evicted_;
  std::unordered_set<std::size_t> seen_;
  std::uint64_t counter_ = 0;
};

// How long a connection may take to be made when the thread has no deadline.
constexpr std::chrono::seconds kConnectWithin{10};

class PgConnection final : public Connection {
 public:
  PgConnection(PGconn* conn, std::shared_ptr<BackendSet> backends)
      : conn_(conn), backends_(std::move(backends)) {}
  ~PgConnection() override {
    if (pid_ != 0)
      backends_->remove(pid_);
    PQfinish(conn_);
  }

  // Made within the thread's deadline (kConnectWithin without one): a server that accepts the
  // connection and then says nothing (a stopped process) does not hold the caller.
  static core::Result<std::unique_ptr<Connection>> open(const std::string& connection,
                                                        const std::string& password,
                                                        std::shared_ptr<BackendSet> backends,
                                                        const PgSettings& settings) {
    std::vector<const char*> keys{"dbname"};
    std::vector<const char*> values{connection.c_str()};
    if (!password.empty()) {
      keys.push_back("password");
      values.push_back(password.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    core::WaitScope wait;
    PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 1);
    if (conn == nullptr)
      return core::unexpected(newError("out of memory connecting to PostgreSQL", ERROR_LOCATION));
    auto made = std::make_unique<PgConnection>(conn, std::move(backends));
    // Server notices (and the goodbye of a terminated backend) are not written to stderr:
    // failures reach the caller as errors.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    const DeadlineScope connecting(Clock::now() + kConnectWithin);
    if (core::Error error = made->connect()) {
      // Refused, unreachable or not accepting sessions yet: the connection was never made.
      error.addProperty(kConnectionProperty, "failed");
      return core::unexpected(error);
    }
    std::string session = "SET DateStyle TO ISO; SET TimeZone TO 'UTC'";
    if (const long long slice = settings.lockWaitSliceMs.load(); slice > 0)
      session += "; SET lock_timeout = " + std::to_string(slice);
    if (const long long bound = settings.statementBoundMs.load(); bound > 0)
      session += "; SET statement_timeout = " + std::to_string(bound);
    auto set = made->run(session);
    if (!set)
      return core::unexpected(set.error());
    made->pid_ = PQbackendPID(conn);
    if (made->pid_ != 0)
      made->backends_->add(made->pid_);
    return std::unique_ptr<Connection>(std::move(made));
  }

  core::Result<Rows> run(const std::string& sql) override {
    if (abandoned_)
      return core::unexpected(abandonedError());
    core::WaitScope wait;
    PGresult* result = PQsendQuery(conn_, sql.c_str()) == 1 ? collect() : nullptr;
    if (result == nullptr && abandoned_)
      return core::unexpected(timedOut());
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(result, PQclear);
    return rowsOf(result, conn_, false);
  }

  core::Result<Rows> query(std::string_view sql, const Params& params) override {
    if (abandoned_)
      return core::unexpected(abandonedError());
    const ParamTexts texts(params);
    PGresult* result = execute(std::string(sql), texts.count(), texts.values());
    if (result == nullptr && abandoned_)
      return core::unexpected(timedOut());
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(result, PQclear);
    return rowsOf(result, conn_, lostPlan_);
  }

  // Outside a transaction the statements go out together in one pipeline, each with a sync
  // of its own: each runs and commits alone as it would by itself, one failing does not
  // touch the others, and the whole batch costs one round trip.
  std::vector<core::Result<Rows>> queryBatch(const std::vector<Statement>& batch) override {
    // Sending and waiting for the server's answers, all of it.
    core::WaitScope wait;
    if (batch.size() < 2 || PQtransactionStatus(conn_) != PQTRANS_IDLE || abandoned_)
      return Connection::queryBatch(batch);
    dropEvicted(false);
    if (PQenterPipelineMode(conn_) != 1)
      return Connection::queryBatch(batch);
    struct Sent {
      std::string sql;
      ParamTexts texts;
      // The name prepared in this pipeline, when it prepares one.
      std::string prepares;
      bool prepared = false;
    };
    std::vector<Sent> sent;
    sent.reserve(batch.size());
    std::map<std::string, std::string> preparing;
    bool failed = false;
    for (const Statement& statement : batch) {
      Sent& one = sent.emplace_back(
          Sent{std::string(statement.sql), ParamTexts(*statement.params), std::string(), false});
      const std::string* name = statements_.find(one.sql);
      if (name == nullptr) {
        if (auto same = preparing.find(one.sql); same != preparing.end()) {
          name = &same->second;
        } else if (statements_.worthPreparing(one.sql)) {
          one.prepares = statements_.nextName();
          failed = failed || PQsendPrepare(conn_, one.prepares.c_str(), one.sql.c_str(),
                                           one.texts.count(), nullptr) != 1;
          name = &preparing.emplace(one.sql, one.prepares).first->second;
        }
      }
      one.prepared = name != nullptr;
      if (name != nullptr)
        failed = failed || PQsendQueryPrepared(conn_, name->c_str(), one.texts.count(),
                                               one.texts.values(), nullptr, nullptr, 0) != 1;
      else
        failed = failed || PQsendQueryParams(conn_, one.sql.c_str(), one.texts.count(), nullptr,
                                             one.texts.values(), nullptr, nullptr, 0) != 1;
      failed = failed || PQpipelineSync(conn_) != 1;
      if (failed)
        break;
    }
    std::vector<core::Result<Rows>> results;
    std::vector<std::size_t> again;
    // The next result once it can be read, within the deadline; null after a failure too.
    auto next = [this, &failed]() -> PGresult* {
      if (failed || !awaitAnswer()) {
        failed = true;
        return nullptr;
      }
      return PQgetResult(conn_);
    };
    for (std::size_t i = 0; i < sent.size() && !failed; ++i) {
      Sent& one = sent[i];
      core::Error prepareError;
      if (!one.prepares.empty()) {
        PGresult* prepared = next();
        if (PQresultStatus(prepared) == PGRES_COMMAND_OK)
          statements_.add(one.sql, one.prepares);
        else
          prepareError = pgResultError(prepared, conn_, ERROR_LOCATION);
        PQclear(prepared);
        failed = prepared == nullptr || next() != nullptr;
      }
      PGresult* result = failed ? nullptr : next();
      std::unique_ptr<PGresult, void (*)(PGresult*)> guard(result, PQclear);
      if (result == nullptr) {
        failed = true;
        break;
      }
      if (PQresultStatus(result) == PGRES_PIPELINE_ABORTED) {
        // Only the statement's own prepare can have failed before it.
        results.emplace_back(core::unexpected(
            prepareError ? prepareError
                         : newError("statement skipped after an earlier failure", ERROR_LOCATION)));
      } else if (one.prepared && planLost(result)) {
        // Run again alone once the pipeline has ended.
        statements_.forget(one.sql, PQresultErrorField(result, PG_DIAG_SQLSTATE));
        again.push_back(i);
        results.emplace_back(core::unexpected(core::Success()));
      } else {
        results.push_back(rowsOf(result, conn_, false));
      }
      // The statement's end, then its sync.
      PGresult* end = next();
      PGresult* sync = end == nullptr && !failed ? next() : nullptr;
      PQclear(end);
      failed = PQresultStatus(sync) != PGRES_PIPELINE_SYNC;
      PQclear(sync);
    }
    if (failed || PQexitPipelineMode(conn_) != 1) {
      // The connection is in an unknown state (broken() closes it): what has no answer yet
      // gets the connection's error.
      const core::Error error = abandoned_ ? timedOut() : pgConnectionError(conn_, ERROR_LOCATION);
      statements_.clear();
      for (const std::size_t i : again)
        results[i] = core::unexpected(error);
      while (results.size() < batch.size())
        results.emplace_back(core::unexpected(error));
      return results;
    }
    for (const std::size_t i : again)
      results[i] = query(batch[i].sql, *batch[i].params);
    return results;
  }

  bool broken() const override {
    return abandoned_ || PQstatus(conn_) != CONNECTION_OK ||
           PQtransactionStatus(conn_) != PQTRANS_IDLE || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;
  }

  PGconn* native() const { return conn_; }

  // Before the handle is lent: a borrower may deallocate statements (or prepare its own under
  // any name), so the connection's are dropped and made again when next used.
  void forgetStatements() {
    if (statements_.empty())
      return;
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE)
      core::ignore(run("DEALLOCATE ALL"), "a statement left prepared only costs the server memory");
    statements_.clear();
  }

  bool stale() override {
    // An idle connection has nothing to read unless the server said goodbye (or closed it).
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    if (fd.fd < 0)
      return true;
    if (::poll(&fd, 1, 0) > 0)
      core::ignore(PQconsumeInput(conn_), "a read that fails shows in the status looked at next");
    return PQstatus(conn_) != CONNECTION_OK;
  }

 private:
  // Runs the statement: prepared when it is worth it (see PreparedStatements), else parsed
  // and planned by the server as a statement of its own. The result is the caller's.
  PGresult* execute(const std::string& sql, int count, const char* const* values) {
    core::WaitScope wait;
    lostPlan_ = false;
    const std::string* name = statements_.find(sql);
    if (name == nullptr && PQtransactionStatus(conn_) != PQTRANS_INERROR &&
        statements_.worthPreparing(sql)) {
      if (PQtransactionStatus(conn_) == PQTRANS_IDLE)
        dropEvicted(false);
      std::string made = statements_.nextName();
      PGresult* prepared = PQsendPrepare(conn_, made.c_str(), sql.c_str(), count, nullptr) == 1
                               ? collect()
                               : nullptr;
      // A statement that cannot be prepared is the statement's own error (inside a
      // transaction, running it again would only report the aborted transaction).
      if (PQresultStatus(prepared) != PGRES_COMMAND_OK)
        return prepared;
      PQclear(prepared);
      name = statements_.add(sql, std::move(made));
    }
    if (name == nullptr)
      return sendParams(sql, count, values);
    PGresult* result =
        PQsendQueryPrepared(conn_, name->c_str(), count, values, nullptr, nullptr, 0) == 1
            ? collect()
            : nullptr;
    if (!planLost(result))
      return result;
    // The statement went away (a deallocation behind this connection's back) or its result
    // columns changed with the table: it is prepared anew at its next use. Outside a
    // transaction nothing happened yet and it runs again now; inside one the transaction
    // has failed and the error says that the whole of it may be repeated.
    statements_.forget(sql, PQresultErrorField(result, PG_DIAG_SQLSTATE));
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      lostPlan_ = true;
      return result;
    }
    PQclear(result);
    dropEvicted(true);
    return sendParams(sql, count, values);
  }

  PGresult* sendParams(const std::string& sql, int count, const char* const* values) {
    return PQsendQueryParams(conn_, sql.c_str(), count, nullptr, values, nullptr, nullptr, 0) == 1
               ? collect()
               : nullptr;
  }

  // Deallocates the evicted statements once enough have gathered (or `now`); a failure only
  // leaves them on the server until it disconnects.
  void dropEvicted(bool now) {
    const std::string statements = statements_.takeEvicted(now);
    if (!statements.empty())
      core::ignore(run(statements), "a statement left prepared only costs the server memory");
  }

  // Until a result can be read without blocking, reading what comes; false when the
  // connection failed, or the thread's deadline came first. Then the connection is given up:
  // its answer would come to nobody, and closing it ends its transaction on the server.
  bool awaitAnswer() {
    for (;;) {
      if (PQflush(conn_) != 0)
        return false;
      if (PQisBusy(conn_) == 0)
        return true;
      const int socket = PQsocket(conn_);
      if (socket < 0)
        return false;
      int timeout = -1;
      if (const std::optional<long long> left = millisecondsLeft()) {
        if (*left == 0) {
          abandoned_ = true;
          return false;
        }
        timeout = static_cast<int>(std::min<long long>(*left, 1 << 30));
      }
      pollfd fd{socket, POLLIN, 0};
      const int ready = ::poll(&fd, 1, timeout);
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      if (ready == 0) {
        abandoned_ = true;
        return false;
      }
      if (PQconsumeInput(conn_) == 0)
        return false;
    }
  }

  // The results of what was sent: the first that failed, else the last. Null when the
  // connection failed or was given up (see awaitAnswer).
  PGresult* collect() {
    PGresult* kept = nullptr;
    bool keptFailed = false;
    for (;;) {
      if (!awaitAnswer()) {
        PQclear(kept);
        return nullptr;
      }
      PGresult* next = PQgetResult(conn_);
      if (next == nullptr)
        return kept;
      const ExecStatusType status = PQresultStatus(next);
      const bool failed =
          status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY;
      if (kept == nullptr || !keptFailed) {
        PQclear(kept);
        kept = next;
        keptFailed = failed;
      } else {
        PQclear(next);
      }
    }
  }

  // Makes the connection begun by PQconnectStartParams, within the thread's deadline.
  core::Error connect() {
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    for (;;) {
      if (PQstatus(conn_) == CONNECTION_BAD || polling == PGRES_POLLING_FAILED)
        return core::Error(kPostgreSQLErrorName, 1, trimmed(PQerrorMessage(conn_)), ERROR_LOCATION);
      if (polling == PGRES_POLLING_OK)
        return core::Success();
      const int socket = PQsocket(conn_);
      const std::optional<long long> left = millisecondsLeft();
      if (socket < 0 || (left && *left == 0))
        return deadlineError(kPostgreSQLErrorName, "making a connection", ERROR_LOCATION);
      pollfd fd{socket, static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const int ready =
          ::poll(&fd, 1, left ? static_cast<int>(std::min<long long>(*left, 1 << 30)) : -1);
      if (ready < 0 && errno != EINTR)
        return core::Error(kPostgreSQLErrorName, 1, std::string("poll: ") + std::strerror(errno),
                           ERROR_LOCATION);
      if (ready == 0)
        return deadlineError(kPostgreSQLErrorName, "making a connection", ERROR_LOCATION);
      if (ready > 0)
        polling = PQconnectPoll(conn_);
    }
  }

  // The error of a statement whose answer did not come by the deadline.
  core::Error timedOut() const {
    return deadlineError(kPostgreSQLErrorName, "the answer to a statement", ERROR_LOCATION);
  }
  // The error of a statement on a connection given up before: nothing was sent.
  core::Error abandonedError() const {
    core::Error error =
        deadlineError(kPostgreSQLErrorName, "the answer to an earlier statement", ERROR_LOCATION);
    error.addProperty(kUnsentProperty, "1");
    return error;
  }

  static bool planLost(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
      return false;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state != nullptr && (std::strcmp(state, kUndefinedStatement) == 0 ||
                                std::strcmp(state, kFeatureNotSupported) == 0);
  }

  PGconn* conn_;
  std::shared_ptr<BackendSet> backends_;
  // The connection's server process, registered in `backends_` while the connection lives.
  int pid_ = 0;
  PreparedStatements statements_;
  // Whether the last statement failed because its prepared plan was lost.
  bool lostPlan_ = false;
  // An answer that did not come by the deadline was left behind: the connection is closed.
  bool abandoned_ = false;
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
    core::ignore(Rollback(),
                 "a connection left inside its transaction counts as broken and is closed, not "
                 "lent again");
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
  auto result = lease_->connection->commit();
  if (!result) {
    // A failed COMMIT leaves SQLite inside the transaction; end it before the connection
    // goes back to the pool.
    core::ignore(lease_->connection->query("ROLLBACK", {}),
                 "a connection left inside its transaction counts as broken and is closed, not "
                 "lent again");
  }
  lease_->giveBack();
  if (result)
    return core::Success();
  core::Error error = result.error();
  if (isConnectionFailure(error) && error.getProperty(kUnsentProperty) != "1")
    error.addProperty(kCommitUnknownProperty, "1");
  return error;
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

Database::Database(Provider provider, std::shared_ptr<Pool> pool,
                   std::shared_ptr<BackendSet> backends, std::shared_ptr<PgSettings> settings)
    : provider_(provider),
      pool_(std::move(pool)),
      backends_(std::move(backends)),
      settings_(std::move(settings)) {}

Database::~Database() = default;

core::Result<std::shared_ptr<Database>> Database::OpenSQLite(const std::string& path) {
  auto pool =
      std::make_unique<Pool>([path] { return SQLiteConnection::open(path); }, kSQLiteErrorName);
  // The first connection is made now, so that a file that cannot be opened is reported here.
  auto first = pool->acquire();
  if (!first)
    return core::unexpected(first.error());
  pool->release(std::move(*first));
  return std::shared_ptr<Database>(new Database(Provider::SQLite, std::move(pool),
                                                std::make_shared<BackendSet>(),
                                                std::make_shared<PgSettings>()));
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
  auto backends = std::make_shared<BackendSet>();
  auto settings = std::make_shared<PgSettings>();
  auto pool = std::make_unique<Pool>(
      [connection, password, backends, settings] {
        return PgConnection::open(connection, password, backends, *settings);
      },
      kPostgreSQLErrorName);
  return std::shared_ptr<Database>(new Database(Provider::PostgreSQL, std::move(pool),
                                                std::move(backends), std::move(settings)));
}

void Database::SetLimits(int maxOpen, int maxIdle) {
  pool_->setLimits(maxOpen, maxIdle);
}

PoolStats Database::Stats() const {
  return pool_->stats();
}

void Database::SetWaitBounds(std::chrono::milliseconds lockWait,
                             std::chrono::milliseconds statement) {
  settings_->lockWaitSliceMs = lockWait.count();
  settings_->statementBoundMs = statement.count();
}

void Database::ReopenConnections() {
  pool_->renew();
}

bool Database::IsOwnBackend(int pid) const {
  return pid != 0 && backends_->has(pid);
}

core::Result<Rows> Database::Query(std::string_view sql, const Params& params) {
  return pool_->run(sql, params);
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
  auto& lent = static_cast<ConnectionType&>(**connection);
  lent.forgetStatements();
  core::Error result = body(lent.native());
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
      // A pooled connection that still listened would collect notifications nobody reads:
      // one that cannot stop listening is closed.
      const bool unlistened =
          !connection->broken() && connection->query("UNLISTEN *", {}).has_value();
      pool->release(std::move(connection), unlistened);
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
      return core::unexpected(pgConnectionError(conn, ERROR_LOCATION));
    if (PGnotify* notify = PQnotifies(conn)) {
      Notification notification{notify->relname != nullptr ? notify->relname : "",
                                notify->extra != nullptr ? notify->extra : "", notify->be_pid};
      PQfreemem(notify);
      return std::optional<Notification>(std::move(notification));
    }
    const int socket = PQsocket(conn);
    if (socket < 0) {
      core::Error error(kPostgreSQLErrorName, 1, "the connection has no socket", ERROR_LOCATION);
      error.addProperty(kConnectionProperty, "lost");
      return core::unexpected(error);
    }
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
  core::ignore(
      ::write(state_->wakeFd, &one, sizeof one),
      "an eventfd refuses a write only when its count is full, which still wakes the wait");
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
  if (deadlinePassed())
    return core::unexpected(deadlineError(pool_->engine(), "a transaction", ERROR_LOCATION));
  // The turn comes before the connection: a writer waiting for its turn holds no connection
  // that the writer ahead of it might need from a limited pool.
  if (provider_ == Provider::SQLite && !options.readOnly) {
    const WriterLine::Entered entered = pool_->writers.enter();
    if (entered == WriterLine::Entered::Deadline)
      return core::unexpected(
          deadlineError(kSQLiteErrorName, "the wait for this process's writers", ERROR_LOCATION));
    if (entered == WriterLine::Entered::Stuck)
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
    // The server ends the transaction's lock waits and statements a little before the
    // deadline, so that they fail as statements (and the transaction is rolled back) rather
    // than have the connection given up.
    // A lock wait runs out a moment before its statement would: it is told as what it is.
    if (const std::optional<long long> left = millisecondsLeft()) {
      const long long margin = std::min<long long>(250, *left / 4);
      const long long bound = std::max<long long>(1, *left - margin);
      begin += "; SET LOCAL lock_timeout = " + std::to_string(bound) +
               "; SET LOCAL statement_timeout = " + std::to_string(bound + margin / 2);
    }
  }
  ++pool_->statements;
  auto started = provider_ == Provider::PostgreSQL ? lease->connection->run(begin)
                                                   : lease->connection->query(begin, {});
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
  return pgsqlState(error) == "40001" || error.getProperty(kStalePlanProperty) == "1";
}

bool isConnectionFailure(const core::Error& error) {
  if (!error || error.getName() != kPostgreSQLErrorName)
    return false;
  if (!error.getProperty(kConnectionProperty).empty())
    return true;
  const std::string state = pgsqlState(error);
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03" ||
         state == "57014";
}

bool isResourceShortage(const core::Error& error) {
  if (!error)
    return false;
  if (error.getName() == kSQLiteErrorName)
    return (error.getCode() & 0xff) == SQLITE_FULL;
  return pgsqlState(error).rfind("53", 0) == 0;
}

bool isLockWaitOver(const core::Error& error) {
  return pgsqlState(error) == "55P03";
}

bool isCommitOutcomeUnknown(const core::Error& error) {
  return error && error.getProperty(kCommitUnknownProperty) == "1";
}

core::Error RetryError(const core::Error& inner) {
  return core::Error(kRetryErrorName, kRetryErrorCode, "retry: " + errorText(inner), inner,
                     ERROR_LOCATION);
}

bool isRetryError(const core::Error& error) {
  return errorIs(error, core::Error(kRetryErrorName, kRetryErrorCode, ERROR_LOCATION));
}

}  // namespace tools::db
