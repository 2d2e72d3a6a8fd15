// The service's writes to a SQLite database, and how the identity index learns of another
// process's commits.
//
// Writes run on a connection of their own, one batch at a time: writes that meet share one
// transaction, each in a savepoint of its own, and one commit (a commit waits for the disk, and
// the writes waiting meanwhile would each wait again). A write waits for the batch no longer
// than its deadline; nothing but writes ever takes the batch, so reads never wait for it. A
// write's identity changes stay with its batch until the batch has committed (the batch's later
// writes see them); only then does the index take them.
//
// Another process's commits show in the database's change counter: a rollback-journal
// database's file change counter, read from its header without a lock (a lock per request
// would keep the writers' commits waiting for readers), else PRAGMA data_version of connections
// kept for it, which moves whenever another connection committed. The service's own commits
// move it too: the batch that commits reads the counters again at once, and when the write
// connection (whose own data_version moves only for others) saw no other commit meanwhile,
// takes them as the new baselines. A read that finds a counter off its baseline while no own
// commit is under way knows someone else committed; while one is, it cannot tell.
//
// The file at the path is checked (its device and inode) before each batch, before each commit
// and, a few times a second, by reads: a file replaced at the path (copied, moved over) is
// opened again once every connection to the one that was there is closed, so that no write goes
// where the path no longer leads. (One kept in a write-ahead log is not: see
// Directory::Unusable.)

#ifndef IDCREST_SQLITE_WRITE_BATCH_HPP
#define IDCREST_SQLITE_WRITE_BATCH_HPP

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>
#include <tools_common/Database.hpp>

#include "IdentityIndex.hpp"
#include "TimedMutex.hpp"

namespace idcrest {

class SQLiteWriteBatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A batch commits once it holds this many writes, or once its first write waited this long,
  // even with more writes coming.
  static constexpr int kMaxBatchWrites = 64;
  static constexpr std::chrono::milliseconds kMaxBatchAge{20};

  // The write connection on `path` (a file name or a "file:" URI), and the counters' readers.
  static core::Result<std::unique_ptr<SQLiteWriteBatch>> open(const std::string& path);
  ~SQLiteWriteBatch();
  SQLiteWriteBatch(const SQLiteWriteBatch&) = delete;
  SQLiteWriteBatch& operator=(const SQLiteWriteBatch&) = delete;

  // A transaction the writes of one batch share.
  struct Batch {
    std::unique_ptr<tools::db::Transaction> tx;
    // Whether the index is current for the batch's writes (made so when it began).
    bool indexServes = false;
    // The identity changes of the writes whose savepoints were released.
    std::vector<IdentityChange> changes;
    // The write connection's data_version when the batch began.
    std::int64_t writerVersion = -1;
    Clock::time_point begun = Clock::now();
    int writes = 0;
    // A statement failed so that the transaction may not go on: it is rolled back whole.
    bool broken = false;
    bool done = false;
    core::Error result;
    std::condition_variable_any committed;
  };

  using Turn = std::unique_lock<TimedMutex>;
  // The batch's lock, by the thread's deadline; none when it came first. The caller is then
  // counted as waiting to join, until it has the lock.
  std::optional<Turn> take();

  // Under the turn: the open batch, or a new one whose transaction `sync` makes the index
  // current for (given the counters read in it, whether they are the baselines); whether the
  // index then serves the batch. An error leaves no batch open.
  using Sync = std::function<core::Result<bool>(tools::db::Transaction& tx, bool sameCounters)>;
  core::Result<std::shared_ptr<Batch>> join(Turn& turn, const Sync& sync);
  // A savepoint of its own for the write, named; an error breaks the batch.
  core::Result<std::string> savepoint(Batch& batch);
  // After the write's savepoint ended (released, or rolled back): commits the batch unless
  // another write is about to join (which commits it then); with `wait`, returns once it is
  // committed, with its result. `committed` runs with the turn held once the batch has
  // committed (the index takes the changes there); `failed` once it was rolled back.
  core::Error finish(Turn& turn, const std::shared_ptr<Batch>& batch, bool wait,
                     const std::function<void(Batch&)>& committed,
                     const std::function<void()>& failed);
  // Whether a batch is open (its writes' changes not yet committed). Any thread.
  bool batchOpen() const { return batchOpen_.load(); }

  // For reads, without a lock: whether the counters are the baselines.
  enum class Counters { Current, Foreign, Unsure, Unreadable };
  Counters check();
  // Every counter now, for a reading of the tables; none when one cannot be read.
  std::optional<std::vector<std::int64_t>> counters();
  // The baselines, after a reading whose snapshot the counters describe.
  void rebase(const std::vector<std::int64_t>& counters);
  // How many own commits have begun and ended: odd while one is under way.
  std::uint64_t epoch() const { return epoch_.load(); }

  // Whether the path leads to another file than the one opened (checked at most every
  // kFileCheckEvery unless `now`): then everything is opened again (`reopen`) and the
  // index must be read again. Any thread.
  static constexpr std::chrono::milliseconds kFileCheckEvery{200};
  bool fileReplaced(bool now);
  // Opens the write connection and the counters' readers again on the path, once every
  // connection to the file that was there is closed (its own, and the others' by
  // `othersClosed`), by `until`; the caller holds the turn, with no batch open. An error names
  // the file.
  core::Error reopen(Clock::time_point until, const std::function<bool()>& othersClosed);
  const std::string& path() const { return path_; }
  // Whether the file opened is kept in a write-ahead log.
  bool logged() const { return logged_.load(); }

 private:
  struct Probes;
  SQLiteWriteBatch(std::string path, std::shared_ptr<tools::db::Database> writer,
                   std::shared_ptr<Probes> probes);
  static core::Result<std::shared_ptr<Probes>> openProbes(const std::string& path);
  // Whether the file at the path is kept in a write-ahead log (its header says so).
  static bool keptInLog(const std::string& path);
  // The device and inode at the path; none when nothing is there.
  static std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path);

  const std::string path_;
  std::shared_ptr<tools::db::Database> writer_;
  std::atomic<std::shared_ptr<Probes>> probes_;

  TimedMutex mutex_;
  // The batch whose transaction is open (under the turn), and whether there is one.
  std::shared_ptr<Batch> open_;
  std::atomic<bool> batchOpen_{false};
  // Writes waiting for the turn, which will join the open batch.
  std::atomic<int> queued_{0};
  std::uint64_t savepoints_ = 0;
  std::atomic<std::uint64_t> epoch_{0};

  std::atomic<bool> logged_{false};
  std::atomic<dev_t> device_{0};
  std::atomic<ino_t> inode_{0};
  std::atomic<std::int64_t> nextFileCheck_{0};
};

}  // namespace idcrest

#endif  // IDCREST_SQLITE_WRITE_BATCH_HPP
