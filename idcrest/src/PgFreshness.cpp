#include "PgFreshness.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <sstream>

#include <shared_core/WaitScope.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

namespace idcrest {

namespace {

// The tables' definitions: each table's file (a TRUNCATE or a rewrite makes a new one), its
// columns by position, name and type, and its triggers with their state, definition and the
// source of what they run.
constexpr const char* kDefinitionsSql =
    "(SELECT coalesce(string_agg(c.relname || '/' || c.relfilenode || '/' || "
    "(SELECT string_agg(a.attnum || ':' || a.attname || ':' || a.atttypid, ',' ORDER BY "
    "a.attnum) FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT "
    "a.attisdropped) || '/' || coalesce((SELECT string_agg(t.tgname || ':' || t.tgenabled::text || "
    "':' "
    "|| md5(pg_get_triggerdef(t.oid) || p.prosrc), ',' ORDER BY t.tgname) FROM pg_trigger t "
    "JOIN pg_proc p ON p.oid = t.tgfoid WHERE t.tgrelid = c.oid AND NOT t.tgisinternal), ''), "
    "' ' ORDER BY c.relname), '') FROM pg_class c WHERE c.oid IN (to_regclass('licensed_users'), "
    "to_regclass('groups'), to_regclass('groups_licensed_users')))";

// Every row version of the three tables: how many, and the sum of the transactions that made
// them. An insert, update or delete changes one or both (a new version's transaction is later
// than any it replaces).
constexpr const char* kRowsSql =
    "(SELECT count(*) || ':' || coalesce(sum(xmin::text::bigint), 0) FROM licensed_users) || ' ' "
    "|| (SELECT count(*) || ':' || coalesce(sum(xmin::text::bigint), 0) FROM groups) || ' ' || "
    "(SELECT count(*) || ':' || coalesce(sum(xmin::text::bigint), 0) FROM groups_licensed_users)";

// The digests of the identities (IdentityIndex's identityText and identityHash): the exclusive
// or of each row's, and how many rows.
constexpr const char* kUserIdentitiesSql =
    "(SELECT coalesce(bit_xor(('x' || left(md5(id || ':' || octet_length(user_name) || ':' || "
    "user_name || ':' || user_id || ':' || octet_length(posix_name) || ':' || posix_name || ':' "
    "|| coalesce(homedir, '')), 16))::bit(64)::bigint), 0) || ' ' || count(*) FROM "
    "licensed_users)";
constexpr const char* kGroupIdentitiesSql =
    "(SELECT coalesce(bit_xor(('x' || left(md5(id || ':' || octet_length(uuid) || ':' || uuid || "
    "':' || octet_length(display_name) || ':' || display_name || ':' || gid || ':' || name), "
    "16))::bit(64)::bigint), 0) || ' ' || count(*) FROM groups)";

std::string seeQuery() {
  return std::string("SELECT txid_current_snapshot()::text, ") + kDefinitionsSql + ", " + kRowsSql;
}
std::string digestQuery() {
  return seeQuery() + ", " + kUserIdentitiesSql + ", " + kGroupIdentitiesSql;
}
std::string checkQuery() {
  return std::string("SELECT txid_current_snapshot()::text, ") + kDefinitionsSql;
}
std::string proofQuery() {
  return std::string("SELECT txid_current_snapshot()::text, txid_current()::text, ") +
         kDefinitionsSql;
}

// The checker's statements end by this.
constexpr std::chrono::seconds kCheckerDeadline{5};
// How long a write's proof waits for own writes committed just before it to be accounted.
constexpr std::chrono::milliseconds kAccountedWithin{200};
// A write's proof looks for the rows of at most this many commits since the index's snapshot.
constexpr std::size_t kMostCommitsProven = 4096;

std::optional<std::string> textAt(const tools::db::Rows& rows, std::size_t column) {
  if (rows.size() != 1 || rows.values[0].size() <= column)
    return std::nullopt;
  return rows.values[0][column];
}

std::optional<IdentityDigest> digestOf(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  std::istringstream in(*text);
  IdentityDigest digest;
  if (!(in >> digest.combined >> digest.rows))
    return std::nullopt;
  return digest;
}

std::string processChannel() {
  std::random_device device;
  std::ostringstream name;
  name << "idcrest_sync_" << ::getpid() << "_" << std::hex << device();
  return name.str();
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PgFreshness::PgFreshness(std::shared_ptr<tools::db::Database> db, const IdentityIndex& index,
                         Hooks hooks)
    : db_(std::move(db)), index_(index), hooks_(std::move(hooks)), syncChannel_(processChannel()) {}

PgFreshness::~PgFreshness() {
  {
    std::lock_guard<std::mutex> lock(checkerMutex_);
    stopping_ = true;
  }
  checkerWake_.notify_all();
  if (checker_.joinable())
    checker_.join();
}

void PgFreshness::start() {
  checker_ = std::thread([this] { run(); });
}

void PgFreshness::run() {
  std::unique_lock<std::mutex> lock(checkerMutex_);
  while (!checkerWake_.wait_for(lock, kCheckEvery, [this] { return stopping_; })) {
    lock.unlock();
    check();
    lock.lock();
  }
}

core::Result<PgFreshness::Seen> PgFreshness::see(tools::db::Transaction& tx) {
  auto rows = tx.Query(seeQuery());
  if (!rows)
    return core::unexpected(rows.error());
  const auto snapshot = textAt(*rows, 0);
  const auto definitions = textAt(*rows, 1);
  const auto digest = textAt(*rows, 2);
  std::optional<pg::Snapshot> parsed = snapshot ? pg::parseSnapshot(*snapshot) : std::nullopt;
  if (!parsed || !definitions || !digest)
    return core::unexpected(
        tools::newError("cannot read the database's snapshot and definitions", ERROR_LOCATION));
  return Seen{std::move(*parsed), *definitions, *digest};
}

void PgFreshness::indexRead(const Seen& seen) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_ = seen.snapshot;
  ownCommitted_.clear();
  definitions_ = seen.definitions;
  rows_ = seen.rows;
  nextBackstop_ = Clock::now() + kBackstop;
}

void PgFreshness::indexUnknown() {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.reset();
  ownCommitted_.clear();
}

bool PgFreshness::unseen(const Seen& seen, std::uint64_t xid) {
  return xid >= seen.snapshot.xmax ||
         std::binary_search(seen.snapshot.inProgress.begin(), seen.snapshot.inProgress.end(), xid);
}

core::Result<PgFreshness::Proof> PgFreshness::prove(tools::db::Transaction& tx) {
  auto rows = tx.Query(proofQuery());
  if (!rows)
    return core::unexpected(rows.error());
  const auto snapshot = textAt(*rows, 0);
  const auto xidText = textAt(*rows, 1);
  const auto definitions = textAt(*rows, 2);
  const std::optional<pg::Snapshot> seen = snapshot ? pg::parseSnapshot(*snapshot) : std::nullopt;
  Proof proof;
  if (!seen || !xidText || !definitions ||
      std::from_chars(xidText->data(), xidText->data() + xidText->size(), proof.xid).ec !=
          std::errc())
    return core::unexpected(tools::newError("cannot read the write's snapshot", ERROR_LOCATION));
  bool definitionsMoved = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ownUnderWay_.insert(proof.xid);
    if (hooks_.indexStale() || definitions_.empty())
      return proof;
    definitionsMoved = *definitions != definitions_;
    if (!definitionsMoved && snapshot_) {
      if (pg::sameCommits(*snapshot_, *seen)) {
        proof.current = true;
        return proof;
      }
      // What committed since, if only this process's own writes whose accounting is under
      // way, is waited for (briefly: it needs no database).
      const std::vector<std::uint64_t> between = pg::committedBetween(*snapshot_, *seen);
      const auto ours = [&] {
        return std::all_of(between.begin(), between.end(),
                           [&](std::uint64_t id) { return ownUnderWay_.count(id) != 0; });
      };
      const auto accounted = [&] {
        return std::none_of(between.begin(), between.end(),
                            [&](std::uint64_t id) { return ownUnderWay_.count(id) != 0; });
      };
      if (!between.empty() && ours()) {
        core::WaitScope wait;
        if (accounted_.wait_for(lock, kAccountedWithin, accounted) && snapshot_ &&
            pg::sameCommits(*snapshot_, *seen)) {
          proof.current = true;
          return proof;
        }
      }
    }
  }
  if (definitionsMoved) {
    indexUnknown();
    hooks_.definitionsChanged();
    hooks_.changed(true);
    return proof;
  }
  // Something committed somewhere since: on a schema that notifies, whatever of it was in
  // these tables has been notified once the write's own notification is back.
  if (follows_ && syncNotifications() && !hooks_.indexStale()) {
    proof.current = true;
    return proof;
  }
  // Else, under the write's table locks nobody changes users or groups: the commits since the
  // index's snapshot (other databases', as a rule) left no row in either table, and neither
  // holds a row more or fewer than the index.
  if (core::Result<bool> untouched = untouchedSince(tx, *seen); !untouched)
    return core::unexpected(untouched.error());
  else
    proof.current = *untouched;
  return proof;
}

core::Result<bool> PgFreshness::untouchedSince(tools::db::Transaction& tx,
                                               const pg::Snapshot& seen) {
  std::optional<pg::Snapshot> since;
  std::vector<std::uint64_t> between;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!snapshot_)
      return false;
    since = snapshot_;
    for (const std::uint64_t id : pg::committedBetween(*snapshot_, seen)) {
      if (ownCommitted_.count(id) == 0)
        between.push_back(id);
    }
  }
  if (between.size() > kMostCommitsProven)
    return false;
  // Row versions carry the 32 bits of their transaction's id.
  std::string ids = "{";
  for (const std::uint64_t id : between)
    ids += (ids.size() > 1 ? "," : "") + std::to_string(id & 0xffffffffULL);
  ids += "}";
  const std::uint64_t before = index_.sequence();
  auto rows = tx.Query(
      "SELECT (SELECT count(*) || ' ' || count(*) FILTER (WHERE xmin = ANY($1::xid[])) FROM "
      "licensed_users), (SELECT count(*) || ' ' || count(*) FILTER (WHERE xmin = "
      "ANY($1::xid[])) FROM groups)",
      {ids});
  if (!rows)
    return core::unexpected(rows.error());
  const auto [held, after] = index_.digests();
  std::int64_t users = -1, usersTouched = -1, groups = -1, groupsTouched = -1;
  {
    std::istringstream in(textAt(*rows, 0).value_or("") + " " + textAt(*rows, 1).value_or(""));
    if (!(in >> users >> usersTouched >> groups >> groupsTouched))
      return false;
  }
  if (before != after || usersTouched != 0 || groupsTouched != 0 || users != held.users.rows ||
      groups != held.groups.rows)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The index is current as of the write's snapshot: later writes compare with that.
  if (snapshot_ && snapshot_->xmax == since->xmax && snapshot_->inProgress == since->inProgress) {
    snapshot_ = seen;
    ownCommitted_.clear();
  }
  return true;
}

void PgFreshness::committed(const Proof& proof, bool identities) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index took the write's changes: with the write's transaction counted in, the
    // snapshot still describes it. A write the index could not serve leaves it to the
    // checker to prove again.
    if (proof.current && snapshot_)
      snapshot_ = pg::withOwnCommit(*snapshot_, proof.xid);
    else if (snapshot_)
      ownCommitted_.insert(proof.xid);
    ownUnderWay_.erase(proof.xid);
  }
  accounted_.notify_all();
  if (identities && follows_ && awaitNotifications_) {
    std::int64_t none = 0;
    awaitingSince_.compare_exchange_strong(none, nowNs());
  }
}

void PgFreshness::abandoned(const Proof& proof) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ownUnderWay_.erase(proof.xid);
  }
  accounted_.notify_all();
}

void PgFreshness::listening(bool notifies) {
  awaitingSince_ = 0;
  follows_ = notifies;
  std::lock_guard<std::mutex> lock(mutex_);
  nextBackstop_ = Clock::now() + kBackstop;
}

void PgFreshness::lost() {
  follows_ = false;
  awaitingSince_ = 0;
}

void PgFreshness::notified(bool own) {
  if (own) {
    awaitingSince_ = 0;
    return;
  }
  hooks_.changed(true);
}

void PgFreshness::synced(const std::string& payload) {
  std::uint64_t number = 0;
  if (std::from_chars(payload.data(), payload.data() + payload.size(), number).ec != std::errc())
    return;
  {
    std::lock_guard<std::mutex> lock(syncMutex_);
    syncSeen_ = std::max(syncSeen_, number);
  }
  syncCame_.notify_all();
}

bool PgFreshness::syncNotifications() {
  std::uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(syncMutex_);
    number = ++syncSent_;
  }
  if (!db_->Query("SELECT pg_notify($1, $2)", {syncChannel_, std::to_string(number)}))
    return false;
  Clock::time_point until = Clock::now() + kSyncWithin;
  if (const auto deadline = tools::db::DeadlineScope::current())
    until = std::min(until, *deadline);
  core::WaitScope wait;
  std::unique_lock<std::mutex> lock(syncMutex_);
  return syncCame_.wait_until(lock, until, [&] { return syncSeen_ >= number; });
}

void PgFreshness::trustWithoutListenerForTest() {
  awaitNotifications_ = false;
  follows_ = true;
}

void PgFreshness::checkNotificationsArrive() {
  const std::int64_t since = awaitingSince_.load();
  if (since == 0 || nowNs() - since < std::chrono::nanoseconds(kNotificationWithin).count() ||
      !follows_.exchange(false))
    return;
  awaitingSince_ = 0;
  hooks_.changed(true);
  if (hooks_.notificationsMissing)
    hooks_.notificationsMissing();
}

PgFreshness::Quick PgFreshness::quickCheck() {
  const tools::db::DeadlineScope bound(Clock::now() + kCheckerDeadline);
  auto rows = db_->Query(checkQuery());
  if (!rows)
    return Quick::Failed;
  const auto snapshot = textAt(*rows, 0);
  const auto definitions = textAt(*rows, 1);
  const std::optional<pg::Snapshot> now = snapshot ? pg::parseSnapshot(*snapshot) : std::nullopt;
  if (!now || !definitions)
    return Quick::Failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (definitions_.empty() || *definitions == definitions_) {
      if (!snapshot_ || !pg::sameCommits(*snapshot_, *now))
        return Quick::Committed;
      // Nothing committed anywhere since the index was last known current (the own commits
      // it holds are in the new snapshot too).
      snapshot_ = now;
      ownCommitted_.clear();
      return Quick::Nothing;
    }
    snapshot_.reset();
  }
  hooks_.definitionsChanged();
  hooks_.changed(true);
  return Quick::Failed;
}

void PgFreshness::compareDigests() {
  const Clock::time_point began = Clock::now();
  const std::uint64_t before = index_.sequence();
  std::optional<tools::db::Rows> rows;
  {
    const tools::db::DeadlineScope bound(began + kCheckerDeadline);
    auto read = db_->Query(digestQuery());
    if (read)
      rows = std::move(*read);
  }
  const auto [held, after] = index_.digests();
  const Clock::time_point ended = Clock::now();
  ++digests_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nextDigest_ = ended + (ended - began) * (kDigestShare - 1);
  }
  if (!rows)
    return;
  const auto snapshot = textAt(*rows, 0);
  const auto definitions = textAt(*rows, 1);
  const auto digest = textAt(*rows, 2);
  const auto users = digestOf(textAt(*rows, 3));
  const auto groups = digestOf(textAt(*rows, 4));
  const std::optional<pg::Snapshot> seen = snapshot ? pg::parseSnapshot(*snapshot) : std::nullopt;
  if (!seen || !definitions || !digest || !users || !groups)
    return;
  bool definitionsMoved = false;
  bool rowsMoved = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    definitionsMoved = !definitions_.empty() && *definitions != definitions_;
    rowsMoved = *digest != rows_;
    rows_ = *digest;
  }
  if (definitionsMoved) {
    indexUnknown();
    hooks_.definitionsChanged();
    hooks_.changed(true);
    return;
  }
  // An own change taken between the two readings makes the comparison say nothing of the
  // identities; the next one will.
  if (before != after) {
    if (rowsMoved)
      hooks_.changed(false);
    return;
  }
  if (*users != held.users || *groups != held.groups) {
    indexUnknown();
    hooks_.changed(true);
    return;
  }
  if (rowsMoved)
    hooks_.changed(false);
  if (hooks_.indexStale())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_ = seen;
  ownCommitted_.clear();
}

void PgFreshness::check() {
  if (follows_)
    checkNotificationsArrive();
  const Quick quick = quickCheck();
  if (quick == Quick::Failed)
    return;
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With notifications the digests are the backstop; without, the witness of any commit.
    due = follows_ ? std::max(nextBackstop_, nextDigest_) : nextDigest_;
  }
  if ((!follows_ && quick == Quick::Nothing) || Clock::now() < due)
    return;
  compareDigests();
  std::lock_guard<std::mutex> lock(mutex_);
  nextBackstop_ = Clock::now() + kBackstop;
}

}  // namespace idcrest
