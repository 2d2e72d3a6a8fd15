// Whether the identity index of a PostgreSQL database holds what the tables hold, and what
// proves it to a write. Its checker thread asks the database on its own connection and holds
// no lock anybody else waits for; writes and reads ask it nothing that waits on the database
// but their own statements.
//
// Witnesses, from the cheapest:
// - The server's snapshot: while it sees the same commits as the one the index was read or
//   last found current at, nothing changed anywhere on the server. A snapshot covers every
//   database of the server, so commits elsewhere move it too; it only ever proves "nothing".
// - The listener's notifications, on a schema whose triggers notify every change of the
//   three tables. A write proves that none is still on its way by a notification of its own
//   on a channel of this process, sent after its table locks: the server delivers a listener
//   its notifications in the order they were queued, and every commit the write's snapshot
//   sees queued its notification before it.
// - The digests (the backstop): computed by the server over this database's three tables in
//   one statement, paced so that they take at most a twentieth of the time; the identities the
//   index holds against the index's own digest of them (IdentityIndex), whoever wrote them, and
//   the row versions of all three against what was seen before (any change of a row, for the
//   stores' result caches). With notifications they run every kBackstop; without, whenever the
//   snapshot moved since the last proof.
// - The tables' definitions (columns, triggers and what they run, the file a TRUNCATE replaces):
//   read every kCheckEvery and by every write; a change reads the index again, and has the
//   store manager look at the triggers again.
// - A write that none of the above proves (other databases of the server commit all the time)
//   looks, under its table locks, for row versions of users and groups made by the commits
//   since the index's snapshot, and counts their rows: none, and as many as the index holds,
//   prove the index current (a delete changes the count; an insert or update leaves a version
//   of its own). One scan of each table, without a function per row.
//
// What a trigger does not tell (a change under session_replication_role = replica, a TRUNCATE,
// a trigger switched off) is seen by the definitions or the digests, within kBackstop plus the
// digests' pace on a schema that notifies, within a few seconds on one that does not.

#ifndef IDCREST_PG_FRESHNESS_HPP
#define IDCREST_PG_FRESHNESS_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <shared_core/Result.hpp>
#include <tools_common/Database.hpp>

#include "IdentityIndex.hpp"
#include "PgSnapshot.hpp"

namespace idcrest {

class PgFreshness {
 public:
  using Clock = std::chrono::steady_clock;

  struct Hooks {
    // Another process changed what the tables hold: with `identities`, what the index holds
    // too (it is read again); else only other columns or memberships (the caches go).
    std::function<void(bool identities)> changed;
    // The tables' definitions or triggers changed: whether the schema notifies is looked at
    // again.
    std::function<void()> definitionsChanged;
    // Once, when this process's own change was not notified within kNotificationWithin.
    std::function<void()> notificationsMissing;
    // Whether the index is known to be behind (a change seen, not yet read).
    std::function<bool()> indexStale;
  };

  static constexpr std::chrono::milliseconds kCheckEvery{1000};
  static constexpr std::chrono::seconds kBackstop{10};
  static constexpr std::chrono::seconds kNotificationWithin{5};
  // A write waits at most this long for its own notification to come back.
  static constexpr std::chrono::milliseconds kSyncWithin{1000};
  // The digests take at most one part in this many of the time.
  static constexpr int kDigestShare = 20;

  PgFreshness(std::shared_ptr<tools::db::Database> db, const IdentityIndex& index, Hooks hooks);
  // Stops the checker.
  ~PgFreshness();
  PgFreshness(const PgFreshness&) = delete;
  PgFreshness& operator=(const PgFreshness&) = delete;

  // Starts the checker thread.
  void start();

  // What a reading of the tables saw, from the first statement of its transaction (repeatable
  // read, so that the whole reading sees it).
  struct Seen {
    pg::Snapshot snapshot;
    std::string definitions;
    std::string rows;
  };
  core::Result<Seen> see(tools::db::Transaction& tx);
  // The index now holds what `seen` saw.
  void indexRead(const Seen& seen);
  // Nothing is known of what the index holds (a reading failed, a change was seen).
  void indexUnknown();
  // Whether an own change committed in the transaction `xid` is one `seen`'s snapshot does not
  // show.
  static bool unseen(const Seen& seen, std::uint64_t xid);

  // What a write learns under its table locks: its transaction, and whether the index is
  // current for it (else the store checks with SQL).
  struct Proof {
    std::uint64_t xid = 0;
    bool current = false;
  };
  core::Result<Proof> prove(tools::db::Transaction& tx);
  // The write committed; `identities`: it changed users or groups (its notification is then
  // to come).
  void committed(const Proof& proof, bool identities);
  // The write ended without a commit, or with one whose outcome is not known.
  void abandoned(const Proof& proof);

  // The listener: LISTEN ran, and whether the schema notifies every change; it stopped; a
  // notification of the product's channel came from `backendPid`, and whether it is this
  // process's own; one on the process's own channel came (a write's proof).
  void listening(bool notifies);
  void lost();
  void notified(bool own);
  void synced(const std::string& payload);
  bool followsNotifications() const { return follows_.load(); }
  // The process's own channel, which the listener listens on too.
  const std::string& syncChannel() const { return syncChannel_; }

  // For tests in which nobody else writes: notifications are trusted without a listener and
  // none is awaited.
  void trustWithoutListenerForTest();
  // Digests computed so far by the checker.
  std::uint64_t digestsForTest() const { return digests_.load(); }

 private:
  // One round of the checker.
  void check();
  // The snapshot and the tables' definitions, read: nothing committed since the index was
  // last known current (which it then is at this snapshot), something did, or the
  // definitions changed (told to the hooks) or could not be read.
  enum class Quick { Nothing, Committed, Failed };
  Quick quickCheck();
  // The server's digests, compared.
  void compareDigests();
  void checkNotificationsArrive();
  // Sends a notification on the own channel and waits for it; whether it came.
  bool syncNotifications();
  // Inside a write holding its table locks, whose snapshot is `seen`: whether the commits
  // since the index's snapshot left no row version in users or groups (and both hold as many
  // rows as the index), which then makes `seen` the index's snapshot.
  core::Result<bool> untouchedSince(tools::db::Transaction& tx, const pg::Snapshot& seen);
  void run();

  std::shared_ptr<tools::db::Database> db_;
  const IdentityIndex& index_;
  Hooks hooks_;
  const std::string syncChannel_;

  mutable std::mutex mutex_;
  // The snapshot at which the index was last known current (none: not known), the
  // definitions and row digests it was read or last compared with.
  std::optional<pg::Snapshot> snapshot_;
  std::string definitions_;
  std::string rows_;
  // The transactions of this process's writes between their proof and their accounting here:
  // a write whose snapshot differs from the index's only by some of them waits for them to be
  // accounted (they hold their table locks until they commit, so the next write's proof comes
  // right behind their commit).
  std::set<std::uint64_t> ownUnderWay_;
  std::condition_variable accounted_;
  // This process's writes committed since the snapshot without being proven against it: the
  // index holds their changes, and their row versions are no one else's.
  std::set<std::uint64_t> ownCommitted_;
  // When the digests may run next (pacing), and the backstop is due.
  Clock::time_point nextDigest_{};
  Clock::time_point nextBackstop_{};

  std::atomic<bool> follows_{false};
  std::atomic<bool> awaitNotifications_{true};
  // Since when an own change waits for its notification (0: none), steady nanoseconds.
  std::atomic<std::int64_t> awaitingSince_{0};
  std::atomic<std::uint64_t> digests_{0};

  // The own channel's notifications: the last sent and the last come back.
  std::mutex syncMutex_;
  std::condition_variable syncCame_;
  std::uint64_t syncSent_ = 0;
  std::uint64_t syncSeen_ = 0;

  std::mutex checkerMutex_;
  std::condition_variable checkerWake_;
  bool stopping_ = false;
  std::thread checker_;
};

}  // namespace idcrest

#endif  // IDCREST_PG_FRESHNESS_HPP
