#include <idcrest/Directory.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <scim/LowerCase.hpp>
#include <shared_core/WaitScope.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include "PgSnapshot.hpp"

namespace idcrest {

namespace {

using tools::db::Database;
using tools::db::Rows;

// Rows read at a time when the identities are read again: enough to keep the statements
// few, small enough that no read holds much more than the index itself.
constexpr std::int64_t kRebuildBatch = 10000;

// Stands for "never read".
constexpr std::uint64_t kNeverBuilt = ~std::uint64_t{0};

// The statement's snapshot on PostgreSQL (the functions of every supported version), and a
// digest of the row versions of the three tables the stores read: every insert, update and
// delete changes a row version's place or transaction (ctid, xmin), so the digest moves with
// any change of them and with nothing else.
constexpr const char* kSnapshotQuery = "SELECT txid_current_snapshot()::text";
constexpr const char* kDigestQuery =
    "SELECT txid_current_snapshot()::text, (SELECT count(*) || ':' || "
    "coalesce(sum(hashtext(ctid::text || xmin::text)::bigint), 0) FROM licensed_users) || ' ' || "
    "(SELECT count(*) || ':' || coalesce(sum(hashtext(ctid::text || xmin::text)::bigint), 0) "
    "FROM groups) || ' ' || (SELECT count(*) || ':' || "
    "coalesce(sum(hashtext(ctid::text || xmin::text)::bigint), 0) FROM groups_licensed_users)";
// The same inside a write, with the write's own transaction id.
constexpr const char* kWriteSnapshotQuery =
    "SELECT txid_current_snapshot()::text, txid_current()::text";

std::optional<pg::Snapshot> snapshotOf(const core::Result<tools::db::Rows>& rows) {
  if (!rows || rows->size() != 1 || rows->values[0].empty() || !rows->values[0][0])
    return std::nullopt;
  return pg::parseSnapshot(*rows->values[0][0]);
}

std::uint64_t mix(std::uint64_t x) {
  // The finaliser of splitmix64: every bit of the input reaches every bit of the key.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::optional<std::int64_t> integerOf(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size())
    return std::nullopt;
  return value;
}

core::Error unreadable(const char* table, std::size_t row) {
  return tools::newError(std::string("reading the identities of ") + table + ": row " +
                             std::to_string(row) + " holds an unexpected value",
                         ERROR_LOCATION);
}

}  // namespace

// The keys of every stored user and group. Text keys are hashes of the folded texts, with a
// seed of the process, so that nobody can choose names that pile up in one bucket.
struct Content {
  struct User {
    std::uint64_t name = 0;
    std::uint64_t posix = 0;
    std::uint64_t home = 0;
    std::int64_t uid = 0;
  };
  struct Group {
    std::uint64_t display = 0;
    std::uint64_t posix = 0;
    std::int64_t gid = 0;
    std::string uuid;
  };
  using Keys = std::unordered_multimap<std::uint64_t, std::int64_t>;
  using Numbers = std::unordered_multimap<std::int64_t, std::int64_t>;

  std::uint64_t seed = 0;
  std::unordered_map<std::int64_t, User> users;
  Keys userByName, userByPosix, userByHome;
  Numbers userByUid;
  std::unordered_map<std::int64_t, Group> groups;
  Keys groupByDisplay, groupByPosix;
  Numbers groupByGid;
  std::unordered_multimap<std::string, std::int64_t> groupByUuid;

  std::uint64_t key(std::string_view text) const {
    return mix(std::hash<std::string>{}(scim::spec::lowerCase(text)) ^ seed);
  }

  template <typename Map, typename Key>
  static void erase(Map& map, const Key& key, std::int64_t id) {
    auto [begin, end] = map.equal_range(key);
    for (auto at = begin; at != end; ++at) {
      if (at->second == id) {
        map.erase(at);
        return;
      }
    }
  }
  template <typename Map, typename Key>
  static std::vector<std::int64_t> find(const Map& map, const Key& key) {
    std::vector<std::int64_t> ids;
    auto [begin, end] = map.equal_range(key);
    for (auto at = begin; at != end; ++at)
      ids.push_back(at->second);
    return ids;
  }

  void removeUser(std::int64_t id) {
    auto found = users.find(id);
    if (found == users.end())
      return;
    erase(userByName, found->second.name, id);
    erase(userByPosix, found->second.posix, id);
    erase(userByHome, found->second.home, id);
    erase(userByUid, found->second.uid, id);
    users.erase(found);
  }
  void putUser(const UserIdentity& user) {
    removeUser(user.id);
    const User keys{key(user.userName), key(user.posixName), key(user.homeDirectory), user.uid};
    users.emplace(user.id, keys);
    userByName.emplace(keys.name, user.id);
    userByPosix.emplace(keys.posix, user.id);
    userByHome.emplace(keys.home, user.id);
    userByUid.emplace(keys.uid, user.id);
  }
  void removeGroup(std::int64_t id) {
    auto found = groups.find(id);
    if (found == groups.end())
      return;
    erase(groupByDisplay, found->second.display, id);
    erase(groupByPosix, found->second.posix, id);
    erase(groupByGid, found->second.gid, id);
    erase(groupByUuid, found->second.uuid, id);
    groups.erase(found);
  }
  void putGroup(const GroupIdentity& group) {
    removeGroup(group.id);
    Group keys{key(group.displayName), key(group.posixName), group.gid, group.uuid};
    groupByDisplay.emplace(keys.display, group.id);
    groupByPosix.emplace(keys.posix, group.id);
    groupByGid.emplace(keys.gid, group.id);
    groupByUuid.emplace(keys.uuid, group.id);
    groups.emplace(group.id, std::move(keys));
  }
};

// A reader of the database's change counter. In a rollback-journal database that is the file
// change counter of the header, which every commit moves and which is read without a lock:
// a lock per request (as "PRAGMA data_version" takes one) would keep the writers' commits
// waiting for readers. In any other database (write-ahead log, in memory) it is a connection
// of its own whose "PRAGMA data_version" moves whenever another connection committed since
// it last looked.
struct Probe {
  std::mutex mutex;
  int file = -1;
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  // The counter while the index was known to be right; -1 before the first reading.
  std::atomic<std::int64_t> baseline{-1};

  ~Probe() {
    if (file >= 0)
      ::close(file);
    if (statement != nullptr)
      sqlite3_finalize(statement);
    if (db != nullptr)
      sqlite3_close_v2(db);
  }

  // The header's file change counter; none when the file is not (or no longer) a
  // rollback-journal database, whose counter moves with every commit.
  static std::optional<std::int64_t> headerCounter(int file) {
    unsigned char header[28];
    if (::pread(file, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, "SQLite format 3", 16) != 0 || header[18] != 1 || header[19] != 1)
      return std::nullopt;
    return (std::int64_t{header[24]} << 24) | (std::int64_t{header[25]} << 16) |
           (std::int64_t{header[26]} << 8) | std::int64_t{header[27]};
  }

  // A file name (no URI) of a rollback-journal database reads the header; anything else a
  // connection.
  core::Error open(const std::string& path) {
    if (path.rfind("file:", 0) != 0) {
      const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (opened >= 0 && headerCounter(opened)) {
        file = opened;
        return core::Success();
      }
      if (opened >= 0)
        ::close(opened);
    }
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &statement, nullptr) == SQLITE_OK)
        return core::Success();
    }
    return tools::db::nativeSQLiteError(db, db != nullptr ? sqlite3_extended_errcode(db) : rc,
                                        ERROR_LOCATION);
  }

  bool shared() const { return file >= 0; }

  // None when it cannot be read (and then the index is not used).
  std::optional<std::int64_t> counter() {
    if (file >= 0)
      return headerCounter(file);
    std::lock_guard<std::mutex> lock(mutex);
    const int rc = sqlite3_step(statement);
    std::optional<std::int64_t> value;
    if (rc == SQLITE_ROW)
      value = sqlite3_column_int64(statement, 0);
    sqlite3_reset(statement);
    return value;
  }
};

// Probes per database: enough that requests on all cores rarely wait for one.
constexpr std::size_t kProbes = 8;

using Clock = std::chrono::steady_clock;

// A batch of writes commits once it holds this many, or once its first write waited this
// long, even with more writes coming.
constexpr int kMaxBatchWrites = 64;
constexpr auto kMaxBatchAge = std::chrono::milliseconds(20);

struct Directory::State {
  tools::db::Provider provider = tools::db::Provider::SQLite;
  // The shared handle (reads of PostgreSQL rebuilds, and every write there).
  std::shared_ptr<Database> db;
  // SQLite: the index's write connection (a pool of one); PostgreSQL: `db`.
  std::shared_ptr<Database> writer;

  // SQLite: connections that only read the change counter, several so that concurrent
  // requests do not queue for one.
  std::vector<std::unique_ptr<Probe>> probes;

  std::atomic<bool> enabled{true};
  // Stale while `built` (the changes seen when the content was read) is not `changes`.
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> built{kNeverBuilt};
  // SQLite: the write connection's counter while the content was known to be right (only
  // under `writeMutex`; the probes keep theirs).
  std::int64_t writerVersion = -1;
  std::atomic<std::uint64_t> rebuilds{0};
  // Readings are paced: the next may begin once this steady-clock time (in nanoseconds) has
  // come, four times as long after the last one ended as it took.
  std::atomic<std::int64_t> nextRebuild{0};
  // Steady-clock nanoseconds: since when the content is known stale (0: it is not), and when it
  // was last known current (SQLite: its change counters explained).
  std::atomic<std::int64_t> staleSince{0};
  std::atomic<std::int64_t> verifiedAt{0};

  // PostgreSQL: the snapshot the content reflects (none when it is not known, and the
  // content is then never offered as current), and the digest of the tables' row versions
  // read with it (empty once a write of this process changed them), under `writeMutex`.
  std::optional<pg::Snapshot> snapshot;
  std::string digest;
  // Whether reads trust the listener's notifications (else they compare snapshots).
  std::atomic<bool> followsNotifications{false};
  // When the snapshots are compared next (steady-clock nanoseconds).
  std::atomic<std::int64_t> nextCheck{0};
  // The task that compares them, apart from the requests (a digest reads whole tables).
  std::mutex checkerMutex;
  std::condition_variable checkerWake;
  bool stopping = false;
  std::thread checker;
  // Since when an own change waits for its notification (steady-clock nanoseconds, 0: none),
  // and whether they are waited for at all.
  std::atomic<std::int64_t> awaitingSince{0};
  std::atomic<bool> awaitNotifications{true};
  std::function<void()> onNotificationsMissing;

  // Held by every write of the stores and by every rebuild.
  std::mutex writeMutex;
  // SQLite: the batch whose transaction is open (under `writeMutex`), the writes waiting for
  // `writeMutex` (which will join it), and the names of savepoints handed out.
  std::shared_ptr<Batch> open;
  // Whether `open` is set, for readers that do not hold `writeMutex`.
  std::atomic<bool> batchOpen{false};
  std::atomic<int> queued{0};
  std::uint64_t savepoints = 0;
  mutable std::shared_mutex contentMutex;
  Content content;

  std::function<void()> onForeignChange;

  bool stale() const { return built.load() != changes.load(); }

  void changed() {
    std::int64_t none = 0;
    staleSince.compare_exchange_strong(none, nowNs());
    ++changes;
    if (onForeignChange)
      onForeignChange();
  }

  static std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }
  bool postgresql() const { return provider == tools::db::Provider::PostgreSQL; }

  // Reads every identity again (inside the write transaction `inside` when given), under
  // `writeMutex`.
  core::Error rebuild(tools::db::Transaction* inside);
  // A reading for a read, under `writeMutex`, unless the last one ended too recently (and
  // `whatever` is not set); false when the index cannot serve this read.
  bool rebuildForRead(bool whatever);
  // PostgreSQL, not following notifications: compares the database's snapshot with the
  // index's, at most once every kFreshnessCheck (skipped while a write or a reading holds the
  // index: a write compares them itself).
  void checkFreshness();
  // PostgreSQL, following notifications: an own change whose notification has not come
  // within kNotificationWithin ends the trust in them.
  void checkNotificationsArrive();
  // The checker's body: one of the two checks every kFreshnessCheck until the index goes.
  void runChecker();
  // Inside a write transaction, before its checks: brings the index up to date with what the
  // transaction sees. None when the index cannot serve (off, or unreadable).
  core::Result<std::optional<Lookup>> sync(tools::db::Transaction& tx);
  // The same on PostgreSQL: takes the write's table locks, then offers the index only when
  // the transaction's snapshot agrees with the index's (it is never read again inside a
  // write).
  core::Result<std::optional<Lookup>> syncLocked(Batch& batch, WriteLock lock);

  // The probe of the calling thread.
  Probe& probe() {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned slot = next++;
    return *probes[slot % probes.size()];
  }

  // Every probe's counter, in order; none when one cannot be read.
  std::optional<std::vector<std::int64_t>> probeCounters() {
    std::vector<std::int64_t> counters;
    for (const auto& each : probes) {
      const std::optional<std::int64_t> counter = each->counter();
      if (!counter)
        return std::nullopt;
      counters.push_back(*counter);
    }
    return counters;
  }
  void setBaselines(const std::vector<std::int64_t>& counters) {
    for (std::size_t i = 0; i < probes.size(); ++i)
      probes[i]->baseline = counters[i];
    verifiedAt = nowNs();
  }

  // The write connection's change counter, read on the connection `run` reaches.
  template <typename Runner>
  static std::optional<std::int64_t> counterOn(Runner& run) {
    auto rows = run.Query("PRAGMA data_version");
    if (!rows || rows->size() != 1 || rows->values[0].empty())
      return std::nullopt;
    return integerOf(rows->values[0][0]);
  }
};

struct Directory::Write::Change {
  std::variant<UserIdentity, GroupIdentity> put;
  bool remove = false;
};

// A transaction that writes share (on PostgreSQL, one write's alone).
struct Directory::Batch {
  std::unique_ptr<tools::db::Transaction> tx;
  std::optional<Lookup> lookup;
  // PostgreSQL: the transaction's id, and whether its writes changed identities (whose
  // notification then is to come).
  std::uint64_t xid = 0;
  bool changedIdentities = false;
  Clock::time_point begun = Clock::now();
  int writes = 0;
  // A statement failed so that the transaction may not go on: it is rolled back whole.
  bool broken = false;
  bool done = false;
  core::Error result;
  std::condition_variable committed;
};

Directory::Directory(std::unique_ptr<State> state) : state_(std::move(state)) {
  std::random_device device;
  state_->content.seed = (std::uint64_t{device()} << 32) ^ device();
}

Directory::~Directory() {
  State& state = *state_;
  {
    std::lock_guard<std::mutex> lock(state.checkerMutex);
    state.stopping = true;
  }
  state.checkerWake.notify_all();
  if (state.checker.joinable())
    state.checker.join();
}

core::Result<std::shared_ptr<Directory>> Directory::ForSQLite(std::shared_ptr<Database> db,
                                                              const std::string& path) {
  auto state = std::make_unique<State>();
  state->provider = tools::db::Provider::SQLite;
  state->db = std::move(db);
  auto writer = Database::OpenSQLite(path);
  if (!writer)
    return core::unexpected(writer.error());
  // One connection, kept open: its change counter only means something while it lives.
  (*writer)->SetLimits(1, 1);
  state->writer = std::move(*writer);
  for (std::size_t i = 0; i < kProbes; ++i) {
    auto probe = std::make_unique<Probe>();
    if (core::Error error = probe->open(path))
      return core::unexpected(error);
    const bool shared = probe->shared();
    state->probes.push_back(std::move(probe));
    // The header is read by every request at once.
    if (shared)
      break;
  }
  return std::shared_ptr<Directory>(new Directory(std::move(state)));
}

std::shared_ptr<Directory> Directory::ForPostgreSQL(std::shared_ptr<Database> db) {
  auto state = std::make_unique<State>();
  state->provider = tools::db::Provider::PostgreSQL;
  state->writer = db;
  state->db = std::move(db);
  State* checked = state.get();
  auto directory = std::shared_ptr<Directory>(new Directory(std::move(state)));
  checked->checker = std::thread([checked] { checked->runChecker(); });
  return directory;
}

void Directory::OnForeignChange(std::function<void()> callback) {
  state_->onForeignChange = std::move(callback);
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
  State& state = *state_;
  state.awaitingSince = 0;
  state.followsNotifications = notifies;
  state.nextCheck = 0;
  state.changed();
}

void Directory::ListenerDown() {
  State& state = *state_;
  state.followsNotifications = false;
  state.awaitingSince = 0;
  state.nextCheck = 0;
}

void Directory::Notified(int backendPid) {
  State& state = *state_;
  if (state.db->IsOwnBackend(backendPid)) {
    state.awaitingSince = 0;
    return;
  }
  state.changed();
}

void Directory::TrustWithoutListenerForTest() {
  state_->awaitNotifications = false;
  state_->followsNotifications = true;
}

void Directory::PutOffReadingsForTest(std::chrono::milliseconds pause) {
  state_->nextRebuild = State::nowNs() + std::chrono::nanoseconds(pause).count();
}

bool Directory::FollowsNotifications() const {
  return state_->followsNotifications.load();
}

void Directory::OnNotificationsMissing(std::function<void()> callback) {
  state_->onNotificationsMissing = std::move(callback);
}

std::uint64_t Directory::RebuildsForTest() const {
  return state_->rebuilds.load();
}

core::Error Directory::State::rebuild(tools::db::Transaction* inside) {
  State& state = *this;
  const bool sqlite = state.provider == tools::db::Provider::SQLite;
  const std::uint64_t seen = state.changes.load();
  // Read before the snapshot: a commit between the two shows as a change at the next use.
  std::optional<std::vector<std::int64_t>> probes;
  if (sqlite && inside == nullptr) {
    probes = state.probeCounters();
    if (!probes)
      return tools::newError("cannot read the database's change counter", ERROR_LOCATION);
  }
  std::unique_ptr<tools::db::Transaction> own;
  tools::db::Transaction* tx = inside;
  if (tx == nullptr) {
    tools::db::TxOptions options;
    options.readOnly = true;
    if (!sqlite)
      options.isolation = tools::db::Isolation::RepeatableRead;
    auto begun = (sqlite ? state.writer : state.db)->Begin(options);
    if (!begun)
      return begun.error();
    own = std::move(*begun);
    tx = own.get();
  }
  // The snapshot the whole reading sees, taken by its first statement.
  std::optional<pg::Snapshot> snapshot;
  std::string digest;
  if (!sqlite) {
    auto rows = tx->Query(kDigestQuery);
    if (!rows)
      return rows.error();
    snapshot = snapshotOf(rows);
    if (!snapshot || rows->values[0].size() < 2 || !rows->values[0][1])
      return tools::newError("cannot read the database's snapshot", ERROR_LOCATION);
    digest = *rows->values[0][1];
  }

  Content content;
  content.seed = state.content.seed;
  // Each table in id order, a batch at a time; `take` keeps one row and gives its id.
  auto walk = [tx](const std::string& select,
                   const std::function<std::optional<std::int64_t>(
                       const std::vector<std::optional<std::string>>&)>& take,
                   const char* table) -> core::Error {
    const std::string limit = " ORDER BY id LIMIT " + std::to_string(kRebuildBatch);
    std::optional<std::int64_t> after;
    for (;;) {
      auto rows = after ? tx->Query(select + " WHERE id > $1" + limit, {*after})
                        : tx->Query(select + limit);
      if (!rows)
        return rows.error();
      for (std::size_t i = 0; i < rows->size(); ++i) {
        after = take(rows->values[i]);
        if (!after)
          return unreadable(table, i);
      }
      if (rows->size() < static_cast<std::size_t>(kRebuildBatch))
        return core::Success();
    }
  };
  if (core::Error error = walk(
          "SELECT id, user_name, user_id, posix_name, homedir FROM licensed_users",
          [&content](
              const std::vector<std::optional<std::string>>& row) -> std::optional<std::int64_t> {
            const auto id = integerOf(row[0]);
            const auto uid = integerOf(row[2]);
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
            const auto id = integerOf(row[0]);
            const auto gid = integerOf(row[3]);
            if (!id || !gid || !row[1] || !row[2] || !row[4])
              return std::nullopt;
            content.putGroup({*id, *row[1], *row[2], *gid, *row[4]});
            return id;
          },
          "groups"))
    return error;
  std::optional<std::int64_t> writer;
  if (sqlite) {
    // On the connection of the snapshot, so that it counts exactly the commits it saw.
    writer = State::counterOn(*tx);
    if (!writer)
      return tools::newError("cannot read the database's change counter", ERROR_LOCATION);
    // Inside a write transaction nobody else can commit: the probe sees this snapshot.
    if (inside != nullptr) {
      probes = state.probeCounters();
      if (!probes)
        return tools::newError("cannot read the database's change counter", ERROR_LOCATION);
    }
  }
  if (own) {
    if (core::Error error = own->Commit())
      return error;
  }
  {
    std::unique_lock<std::shared_mutex> lock(state.contentMutex);
    state.content = std::move(content);
  }
  if (sqlite) {
    state.setBaselines(*probes);
    state.writerVersion = *writer;
  } else {
    state.snapshot = std::move(snapshot);
    state.digest = std::move(digest);
  }
  const bool absorbed = state.built.exchange(seen) != seen;
  if (!state.stale())
    state.staleSince = 0;
  state.verifiedAt = nowNs();
  ++state.rebuilds;
  // Answers made from the content before (served while this reading was under way) are not
  // to be kept past it.
  if (absorbed && state.onForeignChange)
    state.onForeignChange();
  return core::Success();
}

bool Directory::State::rebuildForRead(bool whatever) {
  const std::int64_t began = nowNs();
  if (!whatever && began < nextRebuild.load())
    return false;
  core::Error error = rebuild(nullptr);
  const std::int64_t ended = nowNs();
  tools::log::Default().Debug("Read the identities of users and groups",
                              {tools::log::Int("microseconds", (ended - began) / 1000),
                               tools::log::Int("forced", whatever)});
  // A failed reading waits at least as long as the freshness check before the next.
  const std::int64_t pause = std::max<std::int64_t>(
      4 * (ended - began), error ? std::chrono::nanoseconds(kFreshnessCheck).count() : 0);
  nextRebuild = ended + pause;
  if (error) {
    tools::log::Default().Error("Error reading the identities of users and groups",
                                {tools::log::Err(error)});
    return false;
  }
  return true;
}

void Directory::State::checkFreshness() {
  const std::int64_t at = nowNs();
  if (at < nextCheck.load())
    return;
  std::unique_lock<std::mutex> lock(writeMutex, std::try_to_lock);
  if (!lock.owns_lock() || at < nextCheck.load())
    return;
  nextCheck = at + std::chrono::nanoseconds(kFreshnessCheck).count();
  if (stale())
    return;
  if (!snapshot) {
    changed();
    return;
  }
  // Outside any transaction: the statement's own snapshot. When the database cannot be
  // reached the reads that follow fail (and are retried) on their own.
  const std::optional<pg::Snapshot> current = snapshotOf(db->Query(kSnapshotQuery));
  if (!current)
    return;
  if (pg::sameCommits(*snapshot, *current)) {
    snapshot = current;
    return;
  }
  // Someone committed something: anything anywhere on the server moves the snapshot, so the
  // digest tells whether it was a change of these tables.
  auto rows = db->Query(kDigestQuery);
  const std::optional<pg::Snapshot> digested = snapshotOf(rows);
  if (!digested || rows->values[0].size() < 2 || !rows->values[0][1])
    return;
  if (!digest.empty() && *rows->values[0][1] == digest)
    snapshot = digested;
  else
    changed();
}

void Directory::State::runChecker() {
  std::unique_lock<std::mutex> lock(checkerMutex);
  while (!checkerWake.wait_for(lock, kFreshnessCheck, [this] { return stopping; })) {
    lock.unlock();
    if (enabled) {
      if (followsNotifications)
        checkNotificationsArrive();
      else
        checkFreshness();
    }
    lock.lock();
  }
}

void Directory::State::checkNotificationsArrive() {
  const std::int64_t since = awaitingSince.load();
  if (since == 0 || nowNs() - since < std::chrono::nanoseconds(kNotificationWithin).count() ||
      !followsNotifications.exchange(false))
    return;
  awaitingSince = 0;
  nextCheck = 0;
  changed();
  if (onNotificationsMissing)
    onNotificationsMissing();
}

std::optional<Directory::Lookup> Directory::Read() {
  State& state = *state_;
  if (!state.enabled)
    return std::nullopt;
  // While a write or a reading of the identities holds the index, a look-up does not wait
  // for it: it is answered from the content as it is (at most that long behind another
  // process's change), unless there is none yet, or a batch of this process's writes is
  // open (whose changes the content holds before they are committed): then it waits, or
  // reads the database.
  // Behind by at most kMostBehind: the content is served only while what it may miss is
  // younger than that (a change noticed since, or an unexplained commit since the last check).
  auto youngEnough = [&state] {
    const std::int64_t since = state.stale() ? state.staleSince.load() : state.verifiedAt.load();
    return state.built.load() != kNeverBuilt && since != 0 &&
           State::nowNs() - since < std::chrono::nanoseconds(kMostBehind).count();
  };
  auto busy = [&](std::unique_lock<std::mutex>& lock) -> std::optional<std::optional<Lookup>> {
    if (lock.owns_lock())
      return std::nullopt;
    if (state.batchOpen)
      return std::optional<Lookup>();
    if (youngEnough())
      return std::optional<Lookup>(
          Lookup(state, std::shared_lock<std::shared_mutex>(state.contentMutex)));
    lock.lock();
    return std::nullopt;
  };
  if (!state.postgresql()) {
    Probe& probe = state.probe();
    std::optional<std::int64_t> counter = probe.counter();
    if (!counter)
      return std::nullopt;
    if (*counter != probe.baseline.load()) {
      // Someone committed: this process (whose writes the index took, once the write that
      // may be between its commit and taking its change is done) or someone else, which
      // the write connection's counter tells, since it never counts this process's commits.
      std::unique_lock<std::mutex> lock(state.writeMutex, std::try_to_lock);
      if (auto answered = busy(lock))
        return std::move(*answered);
      counter = probe.counter();
      if (!counter)
        return std::nullopt;
      if (*counter != probe.baseline.load()) {
        // The write connection is a batch's until it commits: this read goes to the
        // database.
        if (state.open)
          return std::nullopt;
        const std::optional<std::int64_t> writer = State::counterOn(*state.writer);
        if (writer && *writer == state.writerVersion) {
          probe.baseline = *counter;
          state.verifiedAt = State::nowNs();
        } else {
          state.changed();
        }
      }
    }
  }
  if (state.stale()) {
    std::unique_lock<std::mutex> lock(state.writeMutex, std::try_to_lock);
    if (auto answered = busy(lock))
      return std::move(*answered);
    if (state.open)
      return std::nullopt;
    if (state.stale()) {
      // A reading that comes too soon after the last one is put off while the content is
      // young enough; past that it is made whatever the pace.
      const bool young = youngEnough();
      if (!state.rebuildForRead(!young)) {
        if (!young || state.built.load() == kNeverBuilt)
          return std::nullopt;
        lock.unlock();
        return Lookup(state, std::shared_lock<std::shared_mutex>(state.contentMutex));
      }
    }
  }
  if (!state.enabled)
    return std::nullopt;
  return Lookup(state, std::shared_lock<std::shared_mutex>(state.contentMutex));
}

core::Result<Directory::Write> Directory::BeginWrite(const tools::db::TxOptions& options,
                                                     WriteLock lock) {
  State& state = *state_;
  const bool sqlite = !state.postgresql();
  ++state.queued;
  std::unique_lock<std::mutex> held(state.writeMutex, std::defer_lock);
  core::lockWaiting(held);
  --state.queued;
  std::shared_ptr<Batch> batch = sqlite ? state.open : nullptr;
  if (!batch) {
    batch = std::make_shared<Batch>();
    auto tx = state.writer->Begin(options);
    if (!tx)
      return core::unexpected(tx.error());
    batch->tx = std::move(*tx);
    auto synced = sqlite ? state.sync(*batch->tx) : state.syncLocked(*batch, lock);
    if (!synced) {
      state.changed();
      return core::unexpected(synced.error());
    }
    batch->lookup = std::move(*synced);
    if (sqlite) {
      state.open = batch;
      state.batchOpen = true;
    }
  }
  std::string savepoint;
  if (sqlite) {
    savepoint = std::to_string(++state.savepoints);
    savepoint.insert(0, 1, 'w');
    if (auto begun = batch->tx->Query("SAVEPOINT " + savepoint); !begun) {
      batch->broken = true;
      Write failed(state, std::move(held), batch, std::string());
      return core::unexpected(begun.error());
    }
  }
  return Write(state, std::move(held), std::move(batch), std::move(savepoint));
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

core::Result<std::optional<Directory::Lookup>> Directory::State::syncLocked(Batch& batch,
                                                                            WriteLock lock) {
  if (core::Error error = lockTables(*batch.tx, lock))
    return core::unexpected(error);
  // Taken after the locks: what the index must agree with for this write.
  auto rows = batch.tx->Query(kWriteSnapshotQuery);
  if (!rows)
    return core::unexpected(rows.error());
  const std::optional<pg::Snapshot> seen = snapshotOf(rows);
  std::uint64_t xid = 0;
  if (!seen || rows->values[0].size() < 2 || !rows->values[0][1] ||
      std::from_chars(rows->values[0][1]->data(),
                      rows->values[0][1]->data() + rows->values[0][1]->size(), xid)
              .ec != std::errc())
    return core::unexpected(tools::newError("cannot read the write's snapshot", ERROR_LOCATION));
  batch.xid = xid;
  if (!enabled || stale() || !snapshot)
    return std::optional<Lookup>();
  if (!pg::sameCommits(*snapshot, *seen)) {
    // Someone else committed since the index was read.
    changed();
    return std::optional<Lookup>();
  }
  return std::optional<Lookup>(Lookup(*this, std::shared_lock<std::shared_mutex>()));
}

core::Result<std::optional<Directory::Lookup>> Directory::State::sync(tools::db::Transaction& tx) {
  if (!enabled)
    return std::optional<Lookup>();
  // The transaction holds the database's write lock: nobody else commits until it ends, so
  // the counter here is the one every later commit of someone else moves.
  const std::optional<std::int64_t> counter = counterOn(tx);
  if (!counter)
    return core::unexpected(
        tools::newError("cannot read the database's change counter", ERROR_LOCATION));
  if (*counter != writerVersion)
    changed();
  if (stale()) {
    if (core::Error error = rebuild(&tx)) {
      tools::log::Default().Error("Error reading the identities of users and groups",
                                  {tools::log::Err(error)});
      return std::optional<Lookup>();
    }
  }
  // No lock of its own: the content only changes under the write lock the writes hold.
  return std::optional<Lookup>(Lookup(*this, std::shared_lock<std::shared_mutex>()));
}

Directory::Write::Write(State& state, std::unique_lock<std::mutex> lock,
                        std::shared_ptr<Batch> batch, std::string savepoint)
    : state_(&state),
      lock_(std::move(lock)),
      batch_(std::move(batch)),
      savepoint_(std::move(savepoint)),
      lookup_(batch_->lookup ? std::optional<Lookup>(batch_->lookup->unlocked()) : std::nullopt) {}

Directory::Write::Write(Write&& other) noexcept
    : state_(other.state_),
      lock_(std::move(other.lock_)),
      batch_(std::move(other.batch_)),
      savepoint_(std::move(other.savepoint_)),
      lookup_(std::move(other.lookup_)),
      changes_(std::move(other.changes_)),
      done_(other.done_) {
  other.done_ = true;
}

Directory::Write::~Write() {
  if (done_ || !batch_)
    return;
  done_ = true;
  // Undo this write alone; the batch goes on for the writes before it.
  if (!savepoint_.empty() && !batch_->broken) {
    if (!batch_->tx->Query("ROLLBACK TO " + savepoint_) ||
        !batch_->tx->Query("RELEASE " + savepoint_))
      batch_->broken = true;
  }
  if (savepoint_.empty())
    batch_->broken = true;
  core::ignore(finish(false),
               "this write's caller already has its failure; the batch's own result reaches the "
               "writes that wait on it");
}

tools::db::Transaction& Directory::Write::tx() const {
  return *batch_->tx;
}

void Directory::Write::PutUser(UserIdentity user) {
  changes_.push_back({std::move(user), false});
}

void Directory::Write::RemoveUser(std::int64_t id) {
  UserIdentity user;
  user.id = id;
  changes_.push_back({std::move(user), true});
}

void Directory::Write::PutGroup(GroupIdentity group) {
  changes_.push_back({std::move(group), false});
}

void Directory::Write::RemoveGroup(std::int64_t id) {
  GroupIdentity group;
  group.id = id;
  changes_.push_back({std::move(group), true});
}

void Directory::Write::Failed() {
  // A rollback to the savepoint tells whether the transaction is still there.
  if (savepoint_.empty())
    batch_->broken = true;
}

core::Error Directory::Write::Commit() {
  State& state = *state_;
  done_ = true;
  if (!savepoint_.empty() && !batch_->broken && !batch_->tx->Query("RELEASE " + savepoint_))
    batch_->broken = true;
  if (!batch_->broken) {
    // Taken at once: the writes after this one in the batch check against it. Should the
    // batch not commit, the index reads the database again.
    std::unique_lock<std::shared_mutex> lock(state.contentMutex);
    for (const Change& change : changes_) {
      if (const auto* user = std::get_if<UserIdentity>(&change.put)) {
        if (change.remove)
          state.content.removeUser(user->id);
        else
          state.content.putUser(*user);
      } else {
        const auto& group = std::get<GroupIdentity>(change.put);
        if (change.remove)
          state.content.removeGroup(group.id);
        else
          state.content.putGroup(group);
      }
    }
  }
  if (!changes_.empty())
    batch_->changedIdentities = true;
  changes_.clear();
  ++batch_->writes;
  return finish(true);
}

core::Error Directory::Write::finish(bool wait) {
  State& state = *state_;
  const std::shared_ptr<Batch> batch = batch_;
  const bool sqlite = state.provider == tools::db::Provider::SQLite;
  // Another write is about to take the lock and will join: it commits, unless the batch is
  // already large or old enough that its first writes should not wait any longer.
  if (sqlite && !batch->broken && state.queued.load() > 0 && batch->writes < kMaxBatchWrites &&
      Clock::now() - batch->begun < kMaxBatchAge) {
    lock_.unlock();
    if (!wait)
      return core::Success();
    core::WaitScope wait;
    std::unique_lock<std::mutex> waiting(state.writeMutex);
    batch->committed.wait(waiting, [&] { return batch->done; });
    return batch->result;
  }
  if (sqlite) {
    state.open = nullptr;
    state.batchOpen = false;
  }
  core::Error result;
  if (batch->broken) {
    const core::Error rolledBack = batch->tx->Rollback();
    // The writes that shared it did nothing wrong themselves: worth running again.
    result = tools::db::RetryError(
        tools::newError("a write committed together with this one failed", ERROR_LOCATION));
    // Changes the index took are undone by reading the database again; so is whatever a
    // rollback that failed left behind.
    if (rolledBack || batch->writes > 0)
      state.changed();
  } else {
    if (!sqlite && state.followsNotifications && state.awaitNotifications &&
        batch->changedIdentities) {
      std::int64_t none = 0;
      state.awaitingSince.compare_exchange_strong(none, State::nowNs());
    }
    result = batch->tx->Commit();
    if (result) {
      state.changed();
    } else if (!sqlite) {
      // The index took the changes and, with this transaction's id, follows the snapshot;
      // a write that could not check against it leaves it to be read again.
      if (batch->lookup && state.snapshot)
        state.snapshot = pg::withOwnCommit(*state.snapshot, batch->xid);
      else
        state.snapshot.reset();
      // The rows changed: the digest read with the index no longer describes them.
      state.digest.clear();
      if (!state.snapshot)
        state.changed();
    }
  }
  if (!result && sqlite) {
    // Every probe will see this commit: read them now, so that requests need not wait for the
    // write lock to learn it was this process's. The probes first: if the write connection
    // still counts no other commit afterwards, their counters moved for this commit alone.
    const std::optional<std::vector<std::int64_t>> probes = state.probeCounters();
    const std::optional<std::int64_t> writer = State::counterOn(*state.writer);
    if (probes && writer && *writer == state.writerVersion)
      state.setBaselines(*probes);
    else
      state.changed();
  }
  batch->done = true;
  batch->result = result;
  batch->committed.notify_all();
  lock_.unlock();
  return result;
}

std::vector<std::int64_t> Directory::Lookup::users(UserText kind, std::string_view text) const {
  const Content& content = state_->content;
  const std::uint64_t key = content.key(text);
  switch (kind) {
    case UserText::UserName:
      return Content::find(content.userByName, key);
    case UserText::PosixName:
      return Content::find(content.userByPosix, key);
    case UserText::HomeDirectory:
      return Content::find(content.userByHome, key);
  }
  return {};
}

std::vector<std::int64_t> Directory::Lookup::usersWithUid(std::int64_t uid) const {
  return Content::find(state_->content.userByUid, uid);
}

std::vector<std::int64_t> Directory::Lookup::groups(GroupText kind, std::string_view text) const {
  const Content& content = state_->content;
  const std::uint64_t key = content.key(text);
  return Content::find(
      kind == GroupText::DisplayName ? content.groupByDisplay : content.groupByPosix, key);
}

std::vector<std::int64_t> Directory::Lookup::groupsWithGid(std::int64_t gid) const {
  return Content::find(state_->content.groupByGid, gid);
}

std::vector<std::int64_t> Directory::Lookup::groupsWithUuid(std::string_view uuid) const {
  return Content::find(state_->content.groupByUuid, std::string(uuid));
}

}  // namespace idcrest
