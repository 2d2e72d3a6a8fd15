#include "SQLiteWriteBatch.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <idcrest/DatabaseGate.hpp>
#include <shared_core/WaitScope.hpp>
#include <tools_common/Errors.hpp>

#include "StoreSupport.hpp"

namespace idcrest {

namespace {

// How long a write waits for the batch without a deadline of its own.
constexpr std::chrono::seconds kTurnWithoutDeadline{10};

// The data_version of the connection `run` reaches.
template <typename Runner>
std::optional<std::int64_t> dataVersionOn(Runner& run) {
  auto rows = run.Query("PRAGMA data_version");
  if (!rows || rows->size() != 1 || rows->values[0].empty())
    return std::nullopt;
  return store::cellInteger(rows->values[0][0]);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A reader of the database's change counter: the file header of a rollback-journal database,
// else a connection of its own.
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

  // The header's file change counter; none when the file is not a rollback-journal database.
  static std::optional<std::int64_t> headerCounter(int file) {
    unsigned char header[28];
    if (::pread(file, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, "SQLite format 3", 16) != 0 || header[18] != 1 || header[19] != 1)
      return std::nullopt;
    return (std::int64_t{header[24]} << 24) | (std::int64_t{header[25]} << 16) |
           (std::int64_t{header[26]} << 8) | std::int64_t{header[27]};
  }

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

// Probes per database: enough that requests on all cores rarely wait for one (a header is
// read by all at once).
constexpr std::size_t kProbes = 8;

}  // namespace

struct SQLiteWriteBatch::Probes {
  std::vector<std::unique_ptr<Probe>> probes;

  Probe& mine() {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned slot = next++;
    return *probes[slot % probes.size()];
  }
};

SQLiteWriteBatch::SQLiteWriteBatch(std::string path, std::shared_ptr<tools::db::Database> writer,
                                   std::shared_ptr<Probes> probes)
    : path_(std::move(path)), writer_(std::move(writer)), probes_(std::move(probes)) {
  if (const auto identity = identityOf(path_)) {
    device_ = identity->first;
    inode_ = identity->second;
  }
  logged_ = keptInLog(path_);
}

bool SQLiteWriteBatch::keptInLog(const std::string& path) {
  if (path.rfind("file:", 0) == 0)
    return false;
  // The file format's read and write versions: 2 for a write-ahead log.
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0)
    return false;
  unsigned char header[20];
  const bool read = ::pread(file, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(file);
  return read && std::memcmp(header, "SQLite format 3", 16) == 0 &&
         (header[18] == 2 || header[19] == 2);
}

SQLiteWriteBatch::~SQLiteWriteBatch() = default;

core::Result<std::shared_ptr<SQLiteWriteBatch::Probes>> SQLiteWriteBatch::openProbes(
    const std::string& path) {
  auto probes = std::make_shared<Probes>();
  for (std::size_t i = 0; i < kProbes; ++i) {
    auto probe = std::make_unique<Probe>();
    if (core::Error error = probe->open(path))
      return core::unexpected(error);
    const bool shared = probe->shared();
    probes->probes.push_back(std::move(probe));
    if (shared)
      break;
  }
  return probes;
}

core::Result<std::unique_ptr<SQLiteWriteBatch>> SQLiteWriteBatch::open(const std::string& path) {
  auto writer = tools::db::Database::OpenSQLite(path);
  if (!writer)
    return core::unexpected(writer.error());
  // One connection, kept open: its change counter only means something while it lives.
  (*writer)->SetLimits(1, 1);
  auto probes = openProbes(path);
  if (!probes)
    return core::unexpected(probes.error());
  return std::unique_ptr<SQLiteWriteBatch>(
      new SQLiteWriteBatch(path, std::move(*writer), std::move(*probes)));
}

std::optional<std::pair<dev_t, ino_t>> SQLiteWriteBatch::identityOf(const std::string& path) {
  if (path.rfind("file:", 0) == 0)
    return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  return std::make_pair(info.st_dev, info.st_ino);
}

std::optional<SQLiteWriteBatch::Turn> SQLiteWriteBatch::take() {
  ++queued_;
  Turn turn(mutex_, std::defer_lock);
  if (!turn.try_lock()) {
    core::WaitScope wait;
    const Clock::time_point until =
        tools::db::DeadlineScope::current().value_or(Clock::now() + kTurnWithoutDeadline);
    if (!turn.try_lock_until(until)) {
      --queued_;
      return std::nullopt;
    }
  }
  --queued_;
  return turn;
}

core::Result<std::shared_ptr<SQLiteWriteBatch::Batch>> SQLiteWriteBatch::join(Turn& turn,
                                                                              const Sync& sync) {
  (void)turn;
  if (open_)
    return open_;
  auto batch = std::make_shared<Batch>();
  auto tx = writer_->Begin();
  if (!tx)
    return core::unexpected(tx.error());
  batch->tx = std::move(*tx);
  // With the database's write lock held, nobody else commits until the batch ends.
  const std::optional<std::int64_t> version = dataVersionOn(*batch->tx);
  const std::optional<std::vector<std::int64_t>> now = counters();
  if (!version || !now) {
    core::ignore(batch->tx->Rollback(), "the batch did not begin; nothing of it is kept");
    return core::unexpected(
        tools::newError("cannot read the database's change counter", ERROR_LOCATION));
  }
  bool same = true;
  {
    const std::shared_ptr<Probes> probes = probes_.load();
    for (std::size_t i = 0; i < probes->probes.size() && i < now->size(); ++i)
      same = same && probes->probes[i]->baseline.load() == (*now)[i];
  }
  auto served = sync(*batch->tx, same);
  if (!served) {
    core::ignore(batch->tx->Rollback(), "the batch did not begin; nothing of it is kept");
    return core::unexpected(served.error());
  }
  batch->indexServes = *served;
  batch->writerVersion = *version;
  open_ = batch;
  batchOpen_ = true;
  return batch;
}

core::Result<std::string> SQLiteWriteBatch::savepoint(Batch& batch) {
  std::string name = "w" + std::to_string(++savepoints_);
  if (auto begun = batch.tx->Query("SAVEPOINT " + name); !begun) {
    batch.broken = true;
    return core::unexpected(begun.error());
  }
  return name;
}

core::Error SQLiteWriteBatch::finish(Turn& turn, const std::shared_ptr<Batch>& batch, bool wait,
                                     const std::function<void(Batch&)>& committed,
                                     const std::function<void()>& failed) {
  // Another write is about to take the turn and will join: it commits, unless the batch is
  // already large or old enough that its first writes should not wait any longer.
  if (!batch->broken && queued_.load() > 0 && batch->writes < kMaxBatchWrites &&
      Clock::now() - batch->begun < kMaxBatchAge) {
    turn.unlock();
    if (!wait)
      return core::Success();
    // The batch's last write commits it, and every write's waits end by its deadline. Meanwhile
    // this one's pass of the gate lets another write join the next batch.
    DatabaseGate::giveBack();
    core::WaitScope waiting;
    Turn again(mutex_);
    batch->committed.wait(again, [&] { return batch->done; });
    return batch->result;
  }
  open_ = nullptr;
  batchOpen_ = false;
  core::Error result;
  if (!batch->broken && fileReplaced(true)) {
    // Not where the path leads any more: nothing of it goes there.
    batch->broken = true;
  }
  if (batch->broken) {
    core::ignore(batch->tx->Rollback(), "a failed rollback closes the connection");
    // The writes that shared it did nothing wrong themselves: worth running again.
    result = tools::db::RetryError(
        tools::newError("a write committed together with this one failed", ERROR_LOCATION));
    failed();
  } else {
    ++epoch_;
    result = batch->tx->Commit();
    if (!result) {
      committed(*batch);
      // Every counter moved for this commit: read them now, so that reads need not find out
      // whose it was. The counters first: if the write connection still counts no other commit
      // afterwards, they moved for this one alone.
      const std::optional<std::vector<std::int64_t>> now = counters();
      const std::optional<std::int64_t> version = dataVersionOn(*writer_);
      if (now && version && *version == batch->writerVersion)
        rebase(*now);
      else
        failed();
    }
    ++epoch_;
  }
  batch->done = true;
  batch->result = result;
  batch->committed.notify_all();
  turn.unlock();
  return result;
}

SQLiteWriteBatch::Counters SQLiteWriteBatch::check() {
  const std::uint64_t before = epoch_.load();
  const std::shared_ptr<Probes> probes = probes_.load();
  if (probes->probes.empty())
    return Counters::Unreadable;
  Probe& probe = probes->mine();
  const std::optional<std::int64_t> counter = probe.counter();
  if (!counter)
    return Counters::Unreadable;
  if (*counter == probe.baseline.load())
    return Counters::Current;
  const std::uint64_t after = epoch_.load();
  // An own commit began or ended meanwhile, or is under way: its counter may be the one read.
  if (before != after || (before & 1) != 0)
    return Counters::Unsure;
  return Counters::Foreign;
}

std::optional<std::vector<std::int64_t>> SQLiteWriteBatch::counters() {
  const std::shared_ptr<Probes> probes = probes_.load();
  if (probes->probes.empty())
    return std::nullopt;
  std::vector<std::int64_t> values;
  for (const auto& each : probes->probes) {
    const std::optional<std::int64_t> counter = each->counter();
    if (!counter)
      return std::nullopt;
    values.push_back(*counter);
  }
  return values;
}

void SQLiteWriteBatch::rebase(const std::vector<std::int64_t>& counters) {
  const std::shared_ptr<Probes> probes = probes_.load();
  for (std::size_t i = 0; i < probes->probes.size() && i < counters.size(); ++i)
    probes->probes[i]->baseline = counters[i];
}

bool SQLiteWriteBatch::fileReplaced(bool now) {
  if (path_.rfind("file:", 0) == 0)
    return false;
  const std::int64_t at = nowNs();
  if (!now) {
    std::int64_t next = nextFileCheck_.load();
    if (at < next || !nextFileCheck_.compare_exchange_strong(
                         next, at + std::chrono::nanoseconds(kFileCheckEvery).count()))
      return false;
  }
  const auto identity = identityOf(path_);
  return !identity || identity->first != device_.load() || identity->second != inode_.load();
}

core::Error SQLiteWriteBatch::reopen(Clock::time_point until,
                                     const std::function<bool()>& othersClosed) {
  // Everything on the file that was there goes first: a connection to the new file opened
  // beside one still open on the old would share its write-ahead log and index by name, and
  // the old file's pages would be laid over the new one. Closing the last one checkpoints the
  // old file's log into it and removes the log.
  std::shared_ptr<Probes> old = probes_.exchange(std::make_shared<Probes>());
  writer_->ReopenConnections();
  {
    core::WaitScope wait;
    while ((old.use_count() > 1 || writer_->Stats().draining > 0 || !othersClosed()) &&
           Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (old.use_count() > 1 || writer_->Stats().draining > 0 || !othersClosed())
    return tools::newError("the connections to the database file " + path_ +
                               " that was there before did not end in time",
                           ERROR_LOCATION);
  old.reset();
  const auto identity = identityOf(path_);
  if (!identity)
    return tools::newError("the database file " + path_ + " is not there", ERROR_LOCATION);
  // A file that opens but is no database fails here, at its first read.
  auto opened = tools::db::Database::OpenSQLite(path_);
  if (opened) {
    if (auto read = (*opened)->Query("PRAGMA schema_version"); !read)
      opened = core::unexpected(read.error());
  }
  if (!opened)
    return tools::wrapAfter("opening the database file " + path_ + " again: ", opened.error(),
                            ERROR_LOCATION);
  auto probes = openProbes(path_);
  if (!probes)
    return tools::wrapAfter("opening the database file " + path_ + " again: ", probes.error(),
                            ERROR_LOCATION);
  probes_.store(std::move(*probes));
  device_ = identity->first;
  inode_ = identity->second;
  logged_ = keptInLog(path_);
  return core::Success();
}

}  // namespace idcrest
