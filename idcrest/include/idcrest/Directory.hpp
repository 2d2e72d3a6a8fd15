// The identities of the stored users and groups, kept in memory: the product's tables have
// no index on user names, POSIX names, home directories, uids, gids or group uuids, so
// without this every look-up by one of them read the whole table. The index only proposes
// rows (by internal id); the stores read those rows and decide with the SCIM rules, so a
// proposal too many costs a row read and never a wrong answer. Texts are keyed as the SCIM
// engine compares texts that are not case-exact (Unicode lower case).
//
// Three parts, each waiting on its own things only:
// - the identity index itself (src/IdentityIndex.hpp): memory and its own lock, held by no
//   one across anything else;
// - on PostgreSQL, its freshness (src/PgFreshness.hpp): the snapshot, the listener's
//   notifications, the digests of the tables and their definitions, looked at on a checker
//   thread of its own, and what proves the index to a write;
// - on SQLite, the writes' batches on a connection of their own and the database's change
//   counters (src/SQLiteWriteBatch.hpp); only writes wait for a batch.
// This class puts them together. A look-up never waits for a write: while the index is behind
// (another process's change found, its reading not yet done) it is answered from the content as
// it is for at most kMostBehind, one request reads the tables again (paced: at most a fifth of
// the time goes to readings), and the others wait for that reading no longer than their
// deadline, or go to the database.
//
// It is never the authority on what is unique. Writes ask it only when their transaction proves
// it current (SQLite: the change counters under the database's write lock; PostgreSQL: the
// write's snapshot, taken after its table locks, sees no commit since the index's, or on a
// schema that notifies, every commit since has been notified), and the store checks with SQL
// otherwise.
//
// All operations may be called from concurrent requests.

#ifndef IDCREST_DIRECTORY_HPP
#define IDCREST_DIRECTORY_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

class IdentityIndex;
struct IdentityChange;

class Directory {
 private:
  struct State;

 public:
  // `db` is the shared handle, opened on `path` (a file name or a "file:" URI). The index
  // opens a connection of its own on the same database for the stores' writes, whose change
  // counter therefore moves only for other writers, and readers of the change counter.
  static core::Result<std::shared_ptr<Directory>> ForSQLite(std::shared_ptr<tools::db::Database> db,
                                                            const std::string& path);
  static std::shared_ptr<Directory> ForPostgreSQL(std::shared_ptr<tools::db::Database> db);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Rows proposed for one value; the texts are folded here. Empty when no row holds it. Each
  // call looks at the index as it is then.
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
    Lookup(const IdentityIndex& index, const std::vector<IdentityChange>* pending)
        : index_(&index), pending_(pending) {}
    const IdentityIndex* index_;
    // The changes of the writes before this one in its batch, not yet committed.
    const std::vector<IdentityChange>* pending_;
  };

  // A use of the index for one read, brought up to date first; none when the index is off
  // or could not be read, and the caller then reads the database.
  std::optional<Lookup> Read();

  // One write of a store, in a transaction. On SQLite writes that meet run in one
  // transaction, each in a savepoint of its own, and commit together; a write's changes are
  // visible to the writes after it in that transaction, the index's included. On PostgreSQL
  // each write has a transaction of its own, holding its table locks.
  class Write {
   public:
    Write(Write&&) noexcept;
    Write& operator=(Write&&) = delete;
    // Without Commit, what the write did is undone.
    ~Write();

    tools::db::Transaction& tx() const;
    // The index as the transaction sees it; none when it cannot serve this write (off, or
    // not proven current), and the store then checks with SQL.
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
    // the batch is rolled back whole.
    void Failed();

   private:
    friend class Directory;
    struct Impl;
    explicit Write(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::optional<Lookup> lookup_;
  };

  // A write in a transaction with the options (on SQLite only one kind: immediate), holding
  // the locks on PostgreSQL. Every wait in it ends by the calling thread's deadline.
  core::Result<Write> BeginWrite(const tools::db::TxOptions& options = {},
                                 WriteLock lock = WriteLock::None);

  // The database changed in ways the index did not see: it is read again at its next use.
  void Changed();
  // For good: every later Read gives none.
  void Disable();
  bool Enabled() const;
  // SQLite: an error once the database cannot be used at all (a file kept in a write-ahead log
  // was replaced at the path under the service), for the stores to refuse every request with;
  // else success.
  core::Error Unusable() const;

  // PostgreSQL's change listener listens again (LISTEN ran), and whether the schema sends a
  // notification for every change of the users, groups and memberships. What changed while
  // it did not listen is not known: the index is read again.
  void ListenerUp(bool notifies);
  // The listener stopped: the index falls back to comparing snapshots and digests.
  void ListenerDown();
  // A notification arrived from the server process `backendPid`: from one of this process's
  // own connections it is a write the index already took; any other marks it for reading.
  void Notified(int backendPid);
  // A notification on SyncChannel, with its payload.
  void Synced(const std::string& payload);
  // PostgreSQL: the channel of this process's own notifications, which the listener must
  // listen on too (a write's proof that nothing is still to be notified); empty on SQLite.
  std::string SyncChannel() const;
  // Whether reads trust notifications now (else they compare snapshots).
  bool FollowsNotifications() const;
  // Called once when this process's own changes stopped being notified: a schema whose
  // notifications do not cover what it seemed to.
  void OnNotificationsMissing(std::function<void()> callback);
  // Called when the tables' definitions or triggers changed (whether the schema notifies is to
  // be looked at again). Set before the index is used.
  void OnDefinitionsChanged(std::function<void()> callback);
  // Called on every change the index learns of that was not its own (to clear the caches
  // that hold what the stores read). Set before the index is used.
  void OnForeignChange(std::function<void()> callback);

  // Times the identities were read from the database; for tests that check what a write
  // costs.
  std::uint64_t RebuildsForTest() const;
  // PostgreSQL: the digests the checker computed so far.
  std::uint64_t DigestsForTest() const;
  // PostgreSQL, for tests in which nobody else writes: the index is trusted as if a listener
  // followed a notifying schema, and no notification is awaited.
  void TrustWithoutListenerForTest();
  // The next reading for a look-up waits as if the last one had just taken `pause` (it is
  // made anyway once the content is kMostBehind behind).
  void PutOffReadingsForTest(std::chrono::milliseconds pause);
  // While another request reads the identities again, or a reading is put off to keep the
  // pace, look-ups are answered from the content as it is for at most this long after the
  // change was noticed.
  static constexpr std::chrono::milliseconds kMostBehind{2000};

 private:
  explicit Directory(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace idcrest

#endif  // IDCREST_DIRECTORY_HPP
