#include <idcrest/Directory.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <shared_core/WaitScope.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include "IdentityIndex.hpp"
#include "PgFreshness.hpp"
#include "SQLiteWriteBatch.hpp"
#include "StoreSupport.hpp"
#include "TimedMutex.hpp"

namespace idcrest {

namespace {

using tools::db::Database;
using Clock = std::chrono::steady_clock;

// Rows read at a time when the identities are read again: enough to keep the statements
// few, small enough that no read holds much more than the index itself.
constexpr std::int64_t kReadingBatch = 10000;

// Stands for "never read".
constexpr std::uint64_t kNeverBuilt = ~std::uint64_t{0};

// A reading that failed waits at least this long before the next.
constexpr std::chrono::seconds kAfterFailedReading{1};

core::Error unreadable(const char* table, std::size_t row) {
  return tools::newError(std::string("reading the identities of ") + table + ": row " +
                             std::to_string(row) + " holds an unexpected value",
                         ERROR_LOCATION);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct Directory::State {
  tools::db::Provider provider = tools::db::Provider::SQLite;
  // The shared handle: readings, and on PostgreSQL every write.
  std::shared_ptr<Database> db;
  IdentityIndex index;
  // One of the two, by the engine.
  std::unique_ptr<PgFreshness> freshness;
  std::unique_ptr<SQLiteWriteBatch> batches;

  std::atomic<bool> enabled{true};
  // Behind while `built` (the changes seen when the content was read) is not `changes`.
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> built{kNeverBuilt};
  // Since when the content is known to be behind (steady nanoseconds; 0: it is not).
  std::atomic<std::int64_t> staleSince{0};
  std::atomic<std::uint64_t> rebuilds{0};
  // Readings are paced: the next may begin once this steady time (nanoseconds) has come.
  std::atomic<std::int64_t> nextReading{0};
  // One reading at a time; the others wait for it (no longer than their deadline).
  TimedMutex readingMutex;
  std::mutex readingDone;
  std::condition_variable readingEnded;
  std::uint64_t readingsEnded = 0;
  // The file at the path was found replaced and could not be opened again (said once); one
  // kept in a write-ahead log is not opened again at all.
  std::atomic<bool> replacementSaid{false};
  std::atomic<bool> unusable{false};

  std::function<void()> onForeignChange;
  std::function<void()> onNotificationsMissing;
  std::function<void()> onDefinitionsChanged;

  explicit State(tools::db::Provider engine)
      : provider(engine), index(engine == tools::db::Provider::PostgreSQL) {}

  bool postgresql() const { return provider == tools::db::Provider::PostgreSQL; }
  bool stale() const { return built.load() != changes.load(); }
  bool everBuilt() const { return built.load() != kNeverBuilt; }

  // Someone else changed the tables (with `identities`, what the index holds).
  void changed(bool identities = true) {
    if (identities) {
      std::int64_t none = 0;
      staleSince.compare_exchange_strong(none, nowNs());
      ++changes;
    }
    if (onForeignChange)
      onForeignChange();
  }

  // Served from the content while behind: for at most kMostBehind after the change was seen.
  bool youngEnough() const {
    const std::int64_t since = staleSince.load();
    return everBuilt() && since != 0 &&
           nowNs() - since < std::chrono::nanoseconds(kMostBehind).count();
  }

  // Reads every identity again, inside the write transaction `inside` when given (SQLite),
  // with readingMutex held.
  core::Error read(tools::db::Transaction* inside);
  // A reading for a look-up unless the last one ended too recently (and `whatever` is not
  // set); false when it failed or was put off.
  bool readForLookup(bool whatever);
  // The file at the path was replaced: everything is opened again on it; false when what is
  // there cannot be used.
  bool fileReplaced();
};

// ---- Lookup

std::vector<std::int64_t> Directory::Lookup::users(UserText kind, std::string_view text) const {
  const auto lock = index_->readLock();
  return index_->view(pending_).users(kind, text);
}

std::vector<std::int64_t> Directory::Lookup::usersWithUid(std::int64_t uid) const {
  const auto lock = index_->readLock();
  return index_->view(pending_).usersWithUid(uid);
}

std::vector<std::int64_t> Directory::Lookup::groups(GroupText kind, std::string_view text) const {
  const auto lock = index_->readLock();
  return index_->view(pending_).groups(kind, text);
}

std::vector<std::int64_t> Directory::Lookup::groupsWithGid(std::int64_t gid) const {
  const auto lock = index_->readLock();
  return index_->view(pending_).groupsWithGid(gid);
}

std::vector<std::int64_t> Directory::Lookup::groupsWithUuid(std::string_view uuid) const {
  const auto lock = index_->readLock();
  return index_->view(pending_).groupsWithUuid(uuid);
}

// ---- Making it

Directory::Directory(std::unique_ptr<State> state) : state_(std::move(state)) {}

Directory::~Directory() {
  // The checker goes first: it calls back into the state.
  state_->freshness.reset();
}

core::Result<std::shared_ptr<Directory>> Directory::ForSQLite(std::shared_ptr<Database> db,
                                                              const std::string& path) {
  auto state = std::make_unique<State>(tools::db::Provider::SQLite);
  state->db = std::move(db);
  auto batches = SQLiteWriteBatch::open(path);
  if (!batches)
    return core::unexpected(batches.error());
  state->batches = std::move(*batches);
  return std::shared_ptr<Directory>(new Directory(std::move(state)));
}

std::shared_ptr<Directory> Directory::ForPostgreSQL(std::shared_ptr<Database> db) {
  auto state = std::make_unique<State>(tools::db::Provider::PostgreSQL);
  state->db = db;
  State* held = state.get();
  PgFreshness::Hooks hooks;
  hooks.changed = [held](bool identities) { held->changed(identities); };
  hooks.definitionsChanged = [held] {
    if (held->onDefinitionsChanged)
      held->onDefinitionsChanged();
  };
  hooks.notificationsMissing = [held] {
    if (held->onNotificationsMissing)
      held->onNotificationsMissing();
  };
  hooks.indexStale = [held] { return held->stale(); };
  state->freshness = std::make_unique<PgFreshness>(std::move(db), state->index, std::move(hooks));
  auto directory = std::shared_ptr<Directory>(new Directory(std::move(state)));
  held->freshness->start();
  return directory;
}

// ---- Reading the identities

core::Error Directory::State::read(tools::db::Transaction* inside) {
  const bool sqlite = !postgresql();
  const std::uint64_t seen = changes.load();
  const std::uint64_t mark = index.readingBegins();
  struct Failure {
    State& state;
    std::uint64_t mark;
    bool done = false;
    ~Failure() {
      if (!done) {
        state.index.readingFailed(mark);
        if (state.freshness)
          state.freshness->indexUnknown();
      }
    }
  } failure{*this, mark};

  // SQLite outside a write: the counters before the reading's snapshot and after it; only when
  // nothing committed between does the snapshot match them.
  std::optional<std::vector<std::int64_t>> before;
  std::uint64_t epochBefore = 0;
  if (sqlite && inside == nullptr) {
    epochBefore = batches->epoch();
    before = batches->counters();
    if (!before)
      return tools::newError("cannot read the database's change counter", ERROR_LOCATION);
  }
  std::unique_ptr<tools::db::Transaction> own;
  tools::db::Transaction* tx = inside;
  if (tx == nullptr) {
    tools::db::TxOptions options;
    options.readOnly = true;
    if (!sqlite)
      options.isolation = tools::db::Isolation::RepeatableRead;
    auto begun = db->Begin(options);
    if (!begun)
      return begun.error();
    own = std::move(*begun);
    tx = own.get();
  }
  // PostgreSQL: the snapshot the whole reading sees, taken by its first statement.
  std::optional<PgFreshness::Seen> pgSeen;
  if (!sqlite) {
    auto got = freshness->see(*tx);
    if (!got)
      return got.error();
    pgSeen = std::move(*got);
  }

  IdentityIndex::Content content = index.fresh();
  std::optional<std::vector<std::int64_t>> after;
  std::uint64_t epochAfter = 0;
  bool first = true;
  // Each table in id order, a batch at a time; `take` keeps one row and gives its id.
  auto walk = [&](const std::string& select,
                  const std::function<std::optional<std::int64_t>(
                      const std::vector<std::optional<std::string>>&)>& take,
                  const char* table) -> core::Error {
    const std::string limit = " ORDER BY id LIMIT " + std::to_string(kReadingBatch);
    std::optional<std::int64_t> last;
    for (;;) {
      auto rows =
          last ? tx->Query(select + " WHERE id > $1" + limit, {*last}) : tx->Query(select + limit);
      if (!rows)
        return rows.error();
      if (first && sqlite && inside == nullptr) {
        // The snapshot is the first statement's.
        after = batches->counters();
        epochAfter = batches->epoch();
      }
      first = false;
      for (std::size_t i = 0; i < rows->size(); ++i) {
        last = take(rows->values[i]);
        if (!last)
          return unreadable(table, i);
      }
      if (rows->size() < static_cast<std::size_t>(kReadingBatch))
        return core::Success();
    }
  };
  if (core::Error error = walk(
          "SELECT id, user_name, user_id, posix_name, homedir FROM licensed_users",
          [&content](
              const std::vector<std::optional<std::string>>& row) -> std::optional<std::int64_t> {
            const auto id = store::cellInteger(row[0]);
            const auto uid = store::cellInteger(row[2]);
            if (!id || !uid || !row[1] || !row[3])
              return std::nullopt;
            content.putUser({*id, *row[1], *uid, *row[3], row[4].value_or("")});
            return id;
          },
          "licensed_users"))
    return error;
  if (core::Error error = walk(
          "SELECT id, uuid, display_name, gid, name FROM groups",
          [&content](
              const std::vector<std::optional<std::string>>& row) -> std::optional<std::int64_t> {
            const auto id = store::cellInteger(row[0]);
            const auto gid = store::cellInteger(row[3]);
            if (!id || !gid || !row[1] || !row[2] || !row[4])
              return std::nullopt;
            content.putGroup({*id, *row[1], *row[2], *gid, *row[4]});
            return id;
          },
          "groups"))
    return error;
  // Inside a write transaction nobody else commits: the counters are the snapshot's.
  if (sqlite && inside != nullptr) {
    after = batches->counters();
    if (!after)
      return tools::newError("cannot read the database's change counter", ERROR_LOCATION);
  }
  if (own) {
    if (core::Error error = own->Commit())
      return error;
  }
  // Own changes committed while it read: those its snapshot may not hold are put back. On
  // SQLite that is every one (putting one back that it holds changes nothing).
  index.replace(std::move(content), mark,
                [&](std::uint64_t tag) { return sqlite || PgFreshness::unseen(*pgSeen, tag); });
  failure.done = true;
  if (sqlite) {
    const bool settled = inside != nullptr || (after && *before == *after &&
                                               epochBefore == epochAfter && (epochBefore & 1) == 0);
    // Else a commit came between: the counters stay off their baselines, and the next look-up
    // reads again (or an own commit's batch set them).
    if (settled && after)
      batches->rebase(*after);
  } else {
    freshness->indexRead(*pgSeen);
  }
  const bool absorbed = built.exchange(seen) != seen;
  if (!stale())
    staleSince = 0;
  ++rebuilds;
  {
    std::lock_guard<std::mutex> lock(readingDone);
    ++readingsEnded;
  }
  readingEnded.notify_all();
  // Answers made from the content before (served while this reading was under way) are not
  // to be kept past it.
  if (absorbed && onForeignChange)
    onForeignChange();
  return core::Success();
}

bool Directory::State::readForLookup(bool whatever) {
  const std::int64_t began = nowNs();
  if (!whatever && began < nextReading.load())
    return false;
  core::Error error = read(nullptr);
  const std::int64_t ended = nowNs();
  tools::log::Default().Debug("Read the identities of users and groups",
                              {tools::log::Int("microseconds", (ended - began) / 1000),
                               tools::log::Int("forced", whatever)});
  const std::int64_t pause = std::max<std::int64_t>(
      4 * (ended - began), error ? std::chrono::nanoseconds(kAfterFailedReading).count() : 0);
  nextReading = ended + pause;
  if (error) {
    tools::log::Default().Error("Error reading the identities of users and groups",
                                {tools::log::Err(error)});
    std::lock_guard<std::mutex> lock(readingDone);
    ++readingsEnded;
    readingEnded.notify_all();
    return false;
  }
  return true;
}

bool Directory::State::fileReplaced() {
  const std::string& path = batches->path();
  if (batches->logged()) {
    // The file's write-ahead log and its index are named after the path: whichever of this
    // process's connections was last to close would checkpoint and remove what may now be the
    // new file's, and a connection to the new file beside them would read the old file's
    // pages over it. Nothing is opened or written until the service starts again.
    if (!unusable.exchange(true))
      tools::log::Default().Error(
          "The database file was replaced while this service kept it in a write-ahead log; "
          "the new file is not opened, and requests that need the database are refused until "
          "the service is started again",
          {tools::log::String("file", path)});
    changed();
    return false;
  }
  // Whatever is at the path now is what reads go to: never the file that was there.
  db->ReopenConnections();
  changed();
  const Clock::time_point until =
      std::min(tools::db::DeadlineScope::current().value_or(Clock::time_point::max()),
               Clock::now() + kMostBehind);
  if (core::Error error = batches->reopen(until, [this] { return db->Stats().draining == 0; })) {
    if (!replacementSaid.exchange(true))
      tools::log::Default().Error(
          "The database file was replaced by one that cannot be opened as a database; requests "
          "that need it are refused until one can",
          {tools::log::String("file", path), tools::log::Err(error)});
    return false;
  }
  replacementSaid = false;
  tools::log::Default().Error("The database file was replaced; it is opened again",
                              {tools::log::String("file", path)});
  return true;
}

core::Error Directory::Unusable() const {
  if (!state_->unusable)
    return core::Success();
  return core::Error(
      tools::db::kSQLiteErrorName, 14,
      "unable to open database file: " + state_->batches->path() + " was replaced while in use",
      ERROR_LOCATION);
}

std::optional<Directory::Lookup> Directory::Read() {
  State& state = *state_;
  if (!state.enabled || state.unusable)
    return std::nullopt;
  if (!state.postgresql()) {
    if (state.batches->fileReplaced(false)) {
      // Only where no batch is under way: a write meanwhile finds it too, before it commits.
      if (auto turn = state.batches->take())
        state.fileReplaced();
      return std::nullopt;
    }
    switch (state.batches->check()) {
      case SQLiteWriteBatch::Counters::Current:
        break;
      case SQLiteWriteBatch::Counters::Foreign:
        state.changed();
        break;
      case SQLiteWriteBatch::Counters::Unsure:
        // An own commit is under way: what the content holds is at most that commit behind.
        break;
      case SQLiteWriteBatch::Counters::Unreadable:
        return std::nullopt;
    }
  }
  if (state.stale()) {
    std::unique_lock<TimedMutex> reading(state.readingMutex, std::try_to_lock);
    if (!reading.owns_lock()) {
      // Another request reads the identities: meanwhile the content as it is, while young
      // enough; else that reading is waited for, no longer than this request's deadline.
      if (state.youngEnough())
        return Lookup(state.index, nullptr);
      const Clock::time_point until =
          tools::db::DeadlineScope::current().value_or(Clock::now() + kMostBehind);
      core::WaitScope wait;
      std::unique_lock<std::mutex> done(state.readingDone);
      const std::uint64_t seen = state.readingsEnded;
      state.readingEnded.wait_until(done, until, [&] { return state.readingsEnded != seen; });
      if (state.stale() || !state.everBuilt())
        return std::nullopt;
    } else if (state.stale()) {
      // A reading that comes too soon after the last one is put off while the content is
      // young enough; past that it is made whatever the pace.
      const bool young = state.youngEnough();
      if (!state.readForLookup(!young) && (!young || !state.everBuilt()))
        return std::nullopt;
    }
  }
  if (!state.enabled || !state.everBuilt())
    return std::nullopt;
  return Lookup(state.index, nullptr);
}

// ---- Writes

struct Directory::Write::Impl {
  State* state = nullptr;
  std::vector<IdentityChange> changes;
  bool done = false;
  // SQLite: the batch's turn, the batch and the write's savepoint.
  std::optional<SQLiteWriteBatch::Turn> turn;
  std::shared_ptr<SQLiteWriteBatch::Batch> batch;
  std::string savepoint;
  // PostgreSQL: the write's own transaction and what proves the index to it.
  std::unique_ptr<tools::db::Transaction> tx;
  PgFreshness::Proof proof;

  tools::db::Transaction& transaction() const { return batch ? *batch->tx : *tx; }

  // After the savepoint ended (SQLite).
  core::Error finish(bool wait) {
    State& held = *state;
    return held.batches->finish(
        *turn, batch, wait,
        [&held](SQLiteWriteBatch::Batch& committed) { held.index.apply(committed.changes, 0); },
        [&held] { held.changed(); });
  }
};

Directory::Write::Write(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Directory::Write::Write(Write&& other) noexcept
    : impl_(std::move(other.impl_)), lookup_(std::move(other.lookup_)) {}

Directory::Write::~Write() {
  if (!impl_ || impl_->done)
    return;
  Impl& write = *impl_;
  write.done = true;
  if (!write.batch) {
    // The PostgreSQL transaction rolls back as it goes.
    if (write.proof.xid != 0)
      write.state->freshness->abandoned(write.proof);
    return;
  }
  // Undo this write alone; the batch goes on for the writes before it.
  if (!write.savepoint.empty() && !write.batch->broken) {
    if (!write.batch->tx->Query("ROLLBACK TO " + write.savepoint) ||
        !write.batch->tx->Query("RELEASE " + write.savepoint))
      write.batch->broken = true;
  }
  if (write.savepoint.empty())
    write.batch->broken = true;
  core::ignore(write.finish(false),
               "this write's caller already has its failure; the batch's own result reaches the "
               "writes that wait on it");
}

tools::db::Transaction& Directory::Write::tx() const {
  return impl_->transaction();
}

void Directory::Write::PutUser(UserIdentity user) {
  impl_->changes.push_back({std::move(user), false});
}

void Directory::Write::RemoveUser(std::int64_t id) {
  UserIdentity user;
  user.id = id;
  impl_->changes.push_back({std::move(user), true});
}

void Directory::Write::PutGroup(GroupIdentity group) {
  impl_->changes.push_back({std::move(group), false});
}

void Directory::Write::RemoveGroup(std::int64_t id) {
  GroupIdentity group;
  group.id = id;
  impl_->changes.push_back({std::move(group), true});
}

void Directory::Write::Failed() {
  // On SQLite a rollback to the savepoint tells whether the transaction is still there.
  if (impl_->batch && impl_->savepoint.empty())
    impl_->batch->broken = true;
}

core::Error Directory::Write::Commit() {
  Impl& write = *impl_;
  State& state = *write.state;
  write.done = true;
  if (!write.batch) {
    const core::Error committed = write.tx->Commit();
    if (committed) {
      // A commit whose outcome is not known may have stored the changes: the index is read
      // again.
      if (tools::db::isCommitOutcomeUnknown(committed))
        state.changed();
      state.freshness->abandoned(write.proof);
      return committed;
    }
    state.index.apply(write.changes, write.proof.xid);
    state.freshness->committed(write.proof, !write.changes.empty());
    return core::Success();
  }
  SQLiteWriteBatch::Batch& batch = *write.batch;
  if (!write.savepoint.empty() && !batch.broken && !batch.tx->Query("RELEASE " + write.savepoint))
    batch.broken = true;
  if (!batch.broken)
    batch.changes.insert(batch.changes.end(), write.changes.begin(), write.changes.end());
  write.changes.clear();
  ++batch.writes;
  return write.finish(true);
}

core::Result<Directory::Write> Directory::BeginWrite(const tools::db::TxOptions& options,
                                                     WriteLock lock) {
  State& state = *state_;
  auto impl = std::make_unique<Write::Impl>();
  impl->state = &state;
  if (state.postgresql()) {
    auto tx = state.db->Begin(options);
    if (!tx)
      return core::unexpected(tx.error());
    impl->tx = std::move(*tx);
    if (core::Error error = lockTables(*impl->tx, lock))
      return core::unexpected(error);
    auto proof = state.freshness->prove(*impl->tx);
    if (!proof)
      return core::unexpected(proof.error());
    impl->proof = *proof;
    Write write(std::move(impl));
    if (state.enabled && state.everBuilt() && write.impl_->proof.current)
      write.lookup_ = Lookup(state.index, nullptr);
    return write;
  }
  if (core::Error error = Unusable())
    return core::unexpected(error);
  impl->turn = state.batches->take();
  if (!impl->turn)
    return core::unexpected(
        core::Error(tools::db::kSQLiteErrorName, 5,
                    "database is locked: the service's other writes held it until the deadline",
                    ERROR_LOCATION));
  // Never a write into a file the path no longer leads to.
  if (!state.batches->batchOpen() && state.batches->fileReplaced(true) && !state.fileReplaced())
    return core::unexpected(core::Error(
        tools::db::kSQLiteErrorName, 14,
        "unable to open database file: " + state.batches->path() + " is not the one opened",
        ERROR_LOCATION));
  auto batch = state.batches->join(
      *impl->turn, [&state](tools::db::Transaction& tx, bool same) -> core::Result<bool> {
        if (!state.enabled)
          return false;
        // The transaction holds the database's write lock: nobody else commits until it ends,
        // so counters off their baselines now are another process's commits.
        if (!same)
          state.changed();
        if (state.stale()) {
          std::unique_lock<TimedMutex> reading(state.readingMutex, std::defer_lock);
          const Clock::time_point until =
              tools::db::DeadlineScope::current().value_or(Clock::now() + kMostBehind);
          if (!reading.try_lock_until(until))
            return false;
          if (state.stale()) {
            if (core::Error error = state.read(&tx)) {
              tools::log::Default().Error("Error reading the identities of users and groups",
                                          {tools::log::Err(error)});
              return false;
            }
          }
        }
        return true;
      });
  if (!batch)
    return core::unexpected(batch.error());
  impl->batch = *batch;
  auto savepoint = state.batches->savepoint(**batch);
  if (!savepoint) {
    Write failed(std::move(impl));
    return core::unexpected(savepoint.error());
  }
  impl->savepoint = std::move(*savepoint);
  Write write(std::move(impl));
  if (write.impl_->batch->indexServes)
    write.lookup_ = Lookup(state.index, &write.impl_->batch->changes);
  return write;
}

core::Error lockTables(tools::db::Transaction& tx, WriteLock lock) {
  if (lock == WriteLock::None)
    return core::Success();
  // Always licensed_users first, so that two writes of this kind never wait for each other
  // in opposite orders.
  const bool users = lock == WriteLock::Users;
  const char* const statements[] = {
      users ? "LOCK TABLE licensed_users IN SHARE ROW EXCLUSIVE MODE"
            : "LOCK TABLE licensed_users IN SHARE MODE",
      users ? "LOCK TABLE groups IN SHARE MODE" : "LOCK TABLE groups IN SHARE ROW EXCLUSIVE MODE",
  };
  for (const char* statement : statements) {
    if (auto locked = tx.Query(statement); !locked)
      return locked.error();
  }
  return core::Success();
}

// ---- The rest

void Directory::OnForeignChange(std::function<void()> callback) {
  state_->onForeignChange = std::move(callback);
}

void Directory::OnNotificationsMissing(std::function<void()> callback) {
  state_->onNotificationsMissing = std::move(callback);
}

void Directory::OnDefinitionsChanged(std::function<void()> callback) {
  state_->onDefinitionsChanged = std::move(callback);
}

void Directory::Changed() {
  state_->changed();
}

void Directory::Disable() {
  state_->enabled = false;
  state_->changed();
}

bool Directory::Enabled() const {
  return state_->enabled.load();
}

void Directory::ListenerUp(bool notifies) {
  if (!state_->freshness)
    return;
  state_->freshness->listening(notifies);
  state_->changed();
}

void Directory::ListenerDown() {
  if (state_->freshness)
    state_->freshness->lost();
}

void Directory::Notified(int backendPid) {
  if (state_->freshness)
    state_->freshness->notified(state_->db->IsOwnBackend(backendPid));
}

void Directory::Synced(const std::string& payload) {
  if (state_->freshness)
    state_->freshness->synced(payload);
}

std::string Directory::SyncChannel() const {
  return state_->freshness ? state_->freshness->syncChannel() : std::string();
}

bool Directory::FollowsNotifications() const {
  return state_->freshness && state_->freshness->followsNotifications();
}

void Directory::TrustWithoutListenerForTest() {
  if (state_->freshness)
    state_->freshness->trustWithoutListenerForTest();
}

void Directory::PutOffReadingsForTest(std::chrono::milliseconds pause) {
  state_->nextReading = nowNs() + std::chrono::nanoseconds(pause).count();
}

std::uint64_t Directory::RebuildsForTest() const {
  return state_->rebuilds.load();
}

std::uint64_t Directory::DigestsForTest() const {
  return state_->freshness ? state_->freshness->digestsForTest() : 0;
}

}  // namespace idcrest
