// The identities of the stored users and groups, kept in memory: the product's tables have
// no index on user names, POSIX names, home directories, uids, gids or group uuids, so
// without this every look-up by one of them read the whole table. The index only proposes
// rows (by internal id); the stores read those rows and decide with the SCIM rules, so a
// proposal too many costs a row read and never a wrong answer. Texts are keyed as the SCIM
// engine compares texts that are not case-exact (Unicode lower case).
//
// It answers only while it is known to follow what other processes write:
// - SQLite: it compares the database's change counter ("PRAGMA data_version", or the file
//   header's) before every use and reads the identities again when someone else committed.
// - PostgreSQL: it keeps the snapshot it was read at. While the change listener listens and
//   the schema notifies on every change of the three tables (`ListenerUp`), each
//   notification from another process marks it for reading again. Otherwise (a schema that
//   does not notify, or no listener) it compares that snapshot with the database's current
//   one at most once every kFreshnessCheck, and reads again when anyone committed since.
//   Either way another process's change is followed within seconds.
// Readings are paced (at most a fifth of the time goes to them), and look-ups do not wait for
// one under way: meanwhile they are answered from the content as it is, for at most
// kMostBehind after it was last known current (after that they wait for the reading).
//
// It is never the authority on what is unique. The stores' own writes run inside a `Write`,
// which holds the one write lock of the process from before the transaction until the index
// took the change; inside it the index is offered only when the transaction itself proves it
// current (SQLite: the change counter under the database's write lock; PostgreSQL: the
// transaction's snapshot, taken after its table locks, agrees with the index's), and the
// store checks with SQL otherwise.
//
// All operations may be called from concurrent requests.

#ifndef IDCREST_DIRECTORY_HPP
#define IDCREST_DIRECTORY_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>
#include <tools_common/Database.hpp>

namespace idcrest {

// A user's identities as licensed_users holds them (a null home directory as the empty text).
struct UserIdentity {
  std::int64_t id = 0;
  std::string userName;
  std::int64_t uid = 0;
  std::string posixName;
  std::string homeDirectory;
};

// A group's identities as groups holds them.
struct GroupIdentity {
  std::int64_t id = 0;
  std::string uuid;
  std::string displayName;
  std::int64_t gid = 0;
  std::string posixName;
};

enum class UserText { UserName, PosixName, HomeDirectory };
enum class GroupText { DisplayName, PosixName };

// The tables a write locks on PostgreSQL, so that what it checks and chooses (free names and
// ids) stays true against every other writer until it commits: the kind it writes for
// changes (SHARE ROW EXCLUSIVE), the other kind for reading (SHARE), always licensed_users
// first. Other writers of those tables wait meanwhile.
enum class WriteLock { None, Users, Groups };
// Takes the locks inside a PostgreSQL transaction.
core::Error lockTables(tools::db::Transaction& tx, WriteLock lock);

class Directory {
 private:
  struct State;
  struct Batch;

 public:
  // `db` is the shared handle, opened on `path` (a file name or a "file:" URI). The index
  // opens two connections of its own on the same database: one that runs every write of the
  // stores, whose change counter therefore moves only for other writers, and one that only
  // reads the counter.
  static core::Result<std::shared_ptr<Directory>> ForSQLite(std::shared_ptr<tools::db::Database> db,
                                                            const std::string& path);
  static std::shared_ptr<Directory> ForPostgreSQL(std::shared_ptr<tools::db::Database> db);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Rows proposed for one value; the texts are folded here. Empty when no row holds it.
  class Lookup {
   public:
    std::vector<std::int64_t> users(UserText kind, std::string_view text) const;
    std::vector<std::int64_t> usersWithUid(std::int64_t uid) const;
    std::vector<std::int64_t> groups(GroupText kind, std::string_view text) const;
    std::vector<std::int64_t> groupsWithGid(std::int64_t gid) const;
    // The groups with exactly this uuid (ids are case-exact).
    std::vector<std::int64_t> groupsWithUuid(std::string_view uuid) const;

   private:
    friend class Directory;
    Lookup(const State& state, std::shared_lock<std::shared_mutex> lock)
        : state_(&state), lock_(std::move(lock)) {}
    // The same content without a lock, for a write (which holds the write lock).
    Lookup unlocked() const { return Lookup(*state_, std::shared_lock<std::shared_mutex>()); }
    const State* state_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  // A use of the index for one read, brought up to date first; none when the index is off
  // or could not be read, and the caller then reads the database.
  std::optional<Lookup> Read();

  // One write of a store, in a transaction on the index's write connection. Writes of the
  // process run one at a time and the index does not change under one. On SQLite writes that
  // meet run in one transaction, each in a savepoint of its own, and commit together: a
  // commit waits for the disk, and the writes waiting meanwhile would each wait again. A
  // write's changes are visible to the writes after it in that transaction, the index's
  // included.
  class Write {
   public:
    Write(Write&&) noexcept;
    Write& operator=(Write&&) = delete;
    // Without Commit, what the write did is undone (its savepoint rolled back).
    ~Write();

    tools::db::Transaction& tx() const;
    // The index as the transaction sees it; none when it cannot serve this write (off, or
    // unreadable), and the store then checks with SQL.
    const std::optional<Lookup>& lookup() const { return lookup_; }
    // Changes the write makes, taken by the index when it commits.
    void PutUser(UserIdentity user);
    void RemoveUser(std::int64_t id);
    void PutGroup(GroupIdentity group);
    void RemoveGroup(std::int64_t id);
    // Ends the write and returns once it is committed (with the writes of its batch), or the
    // error of the commit; the index then holds the changes.
    core::Error Commit();
    // A statement of the write failed on a database error: if the transaction cannot go on,
    // the batch is rolled back whole and the index reads the database again at its next use.
    void Failed();

   private:
    friend class Directory;
    struct Change;
    Write(State& state, std::unique_lock<std::mutex> lock, std::shared_ptr<Batch> batch,
          std::string savepoint);
    // After the write's savepoint ended: commits the batch unless another write is about to
    // join it (which commits it then); with `wait`, until it is committed.
    core::Error finish(bool wait);
    State* state_;
    std::unique_lock<std::mutex> lock_;
    std::shared_ptr<Batch> batch_;
    std::string savepoint_;
    std::optional<Lookup> lookup_;
    std::vector<Change> changes_;
    bool done_ = false;
  };

  // A write in a transaction with the options (on SQLite only one kind: immediate), holding
  // the locks on PostgreSQL.
  core::Result<Write> BeginWrite(const tools::db::TxOptions& options = {},
                                 WriteLock lock = WriteLock::None);

  // The database changed in ways the index did not see: it is read again at its next use.
  void Changed();
  // For good: every later Read gives none.
  void Disable();
  bool Enabled() const;

  // PostgreSQL's change listener listens again (LISTEN ran), and whether the schema sends a
  // notification for every change of the users, groups and memberships. What changed while
  // it did not listen is not known: the index is read again.
  void ListenerUp(bool notifies);
  // The listener stopped: the index falls back to comparing snapshots.
  void ListenerDown();
  // A notification arrived from the server process `backendPid`: from one of this process's
  // own connections it is a write the index already took; any other marks it for reading.
  void Notified(int backendPid);
  // Whether reads trust notifications now (else they compare snapshots).
  bool FollowsNotifications() const;
  // Called once when this process's own changes stopped being notified: a schema whose
  // notifications do not cover what it seemed to (the index then compares snapshots).
  void OnNotificationsMissing(std::function<void()> callback);
  // Called on every change the index learns of that was not its own (to clear the caches
  // that hold what the stores read). Set before the index is used.
  void OnForeignChange(std::function<void()> callback);

  // Times the identities were read from the database; for tests that check what a write
  // costs.
  std::uint64_t RebuildsForTest() const;
  // PostgreSQL, for tests in which nobody else writes: the index is trusted as if a listener
  // followed a notifying schema (nothing compares snapshots), and no notification is awaited.
  void TrustWithoutListenerForTest();
  // The next reading for a look-up waits as if the last one had just taken `pause` (it is
  // made anyway once the content is kMostBehind behind).
  void PutOffReadingsForTest(std::chrono::milliseconds pause);
  // How long a PostgreSQL index that does not follow notifications trusts a comparison of
  // snapshots; and the pause its readings keep; for tests that wait for the next one.
  static constexpr std::chrono::milliseconds kFreshnessCheck{1000};
  // While another request reads the identities again, or a reading is put off to keep the
  // pace, look-ups are answered from the content as it is for at most this long after it
  // was last known current.
  static constexpr std::chrono::milliseconds kMostBehind{2000};
  // How long this process's own change may go without its notification before notifications
  // are no longer trusted.
  static constexpr std::chrono::seconds kNotificationWithin{5};

 private:
  explicit Directory(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace idcrest

#endif  // IDCREST_DIRECTORY_HPP
