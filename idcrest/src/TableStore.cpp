/*
 * Runs a store's database work under one request deadline, repeating it while the database is
 * briefly away and turning what remains into an answer without database detail. Reads and writes
 * pass through guarded(), which takes a place at the gate if there is one, calls the body, and
 * pauses between tries. write() adds the transaction around a body, the commit, and the undo steps
 * kept in WriteStart. A body may therefore run several times and must start from the same inputs
 * each time. Searches take their table's columns and conversions from reads().
 */
#include <idcrest/TableStore.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#include <scim/schema/Errors.hpp>
#include <shared_core/WaitScope.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include "PosixSupport.hpp"
#include "StoreSupport.hpp"

namespace idcrest {

namespace {

using Clock = std::chrono::steady_clock;

// Pauses between tries of a database that is away or busy: short at first (a connection
// that a restart broke is usually made again at once), at most half a second.
constexpr std::chrono::milliseconds kFirstPause{20};
constexpr std::chrono::milliseconds kLongestPause{500};

// The error a caller is answered with. A database error's own text may name the server's
// host and port or the statement: it goes to the log only.
core::Error answered(const core::Error& error, const char* what, bool stayedAway) {
  // A retry error passes through as it is, so a caller can still recognise it and run its whole
  // change again.
  if (!error || tools::db::isRetryError(error))
    return error;
  // An error with no database cause is meant for the caller and keeps its own text.
  const core::Error cause = store::databaseCause(error);
  if (!cause)
    return error;
  const bool unavailable =
      stayedAway || tools::db::isCommitOutcomeUnknown(cause) || store::isFileUnusable(cause);
  tools::log::Default().Error(unavailable ? "The database is not available" : "Database error",
                              {tools::log::String("operation", what), tools::log::Err(error)});
  // Tested before the general case, because an unknown commit also counts as unavailable above and
  // its answer must tell the caller that the change may have been stored.
  if (tools::db::isCommitOutcomeUnknown(cause))
    return tools::wrap(scim::spec::ErrUnavailable,
                       "the database went away while a change was committed; it may or may "
                       "not have been stored",
                       ERROR_LOCATION);
  if (unavailable)
    return tools::wrap(scim::spec::ErrUnavailable, "the database is not available", ERROR_LOCATION);
  return tools::wrap(scim::spec::ErrInternal, "database error", ERROR_LOCATION);
}

// The answer to a request the database could not be asked for in time; logged at most once
// every ten seconds, as such refusals come in bursts.
core::Error refusedInTime(const char* what, const char* why) {
  static std::atomic<std::int64_t> lastLogged{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  std::int64_t last = lastLogged.load();
  // The stamp is shared by all operations. With 100 stored, a refusal at 109 stays silent and one
  // at 110 logs; when several threads read 100 at once, the exchange lets one of them through.
  if (now - last >= 10 && lastLogged.compare_exchange_strong(last, now))
    tools::log::Default().Warn(
        "The database is not available",
        {tools::log::String("operation", what), tools::log::String("reason", why)});
  return tools::wrap(scim::spec::ErrUnavailable, "the database is not available", ERROR_LOCATION);
}

}  // namespace

TableStore::TableStore(std::shared_ptr<tools::db::Database> db, std::string provider,
                       std::string username, std::shared_ptr<ResourceCache> cache,
                       std::shared_ptr<Directory> directory, const char* table, posix::Side side)
    : db_(std::move(db)),
      provider_(std::move(provider)),
      username_(std::move(username)),
      queryResourceCache_(std::move(cache)),
      directory_(std::move(directory)),
      ids_(std::make_shared<posix::IdSearch>(side)),
      table_(table) {}

TableStore::~TableStore() = default;

core::Error TableStore::guarded(const scim::db::Context& context, const char* what,
                                const std::function<core::Error()>& body,
                                DatabaseGate::Kind kind) const {
  // A request without a deadline gets kRequestDeadline from now, so the loop below ends for it
  // too.
  const Clock::time_point deadline = deadlineOf(context).value_or(Clock::now() + kRequestDeadline);
  if (Clock::now() >= deadline)
    return refusedInTime(what, "the request's deadline came before the database was asked");
  if (directory_) {
    if (core::Error unusable = directory_->Unusable())
      return tools::wrap(scim::spec::ErrUnavailable, "the database is not available",
                         ERROR_LOCATION);
  }
  // Every wait on the database ends by the request's deadline.
  const tools::db::DeadlineScope bound(deadline);
  auto pause = kFirstPause;
  for (int attempt = 1;; ++attempt) {
    std::optional<DatabaseGate::Pass> pass = gate_ ? gate_->enter(kind, deadline) : std::nullopt;
    if (gate_ && !pass)
      return refusedInTime(what, "every thread the database may hold waits on it");
    const core::Error error = body();
    // The place at the gate is given back before the pause, so a sleeping try does not keep others
    // from the database.
    pass.reset();
    if (!error || !store::isTransient(error))
      return answered(error, what, false);
    // A pause that would reach the deadline is not begun: the last error is answered at once. The
    // pauses run 20, 40, 80, 160, 320 and then 500 ms, so about 620 ms are slept before the first
    // of the longest.
    if (Clock::now() + pause >= deadline)
      return answered(error, what, true);
    tools::log::Default().Debug("Trying the database again",
                                {tools::log::String("operation", what),
                                 tools::log::Int("attempt", attempt), tools::log::Err(error)});
    core::WaitScope wait;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

core::Error TableStore::write(const scim::db::Context& context, const char* what, WriteLock lock,
                              const std::function<core::Error(store::WriteStart&)>& body) {
  // Lives across all the tries, not one per try, and ends after the last commit or failure.
  store::WriteCacheGuard guard(*queryResourceCache_);
  return guarded(
      context, what,
      [&]() -> core::Error {
        auto started = store::beginWrite(directory_.get(), *db_, {}, lock);
        if (!started)
          return started.error();
        // A body that fails never reaches the commit or the undo steps. A body should therefore
        // register an undo for a change outside the database only when nothing after it can fail.
        if (core::Error error = body(*started))
          return store::writeFailure(started->section(), error);
        const core::Error committed = started->commit();
        if (committed) {
          // The steps run in the order they were added, before another try starts the body again.
          for (const auto& undo : started->undoOnFailure)
            undo();
        }
        return store::retryable(committed);
      },
      DatabaseGate::Kind::Write);
}

core::Error TableStore::readBack(const scim::db::Context& context, const std::string& id,
                                 scim::prop::Resource& resource) {
  auto stored = Get(context, id, std::nullopt);
  if (!stored)
    return stored.error();
  resource = std::move(*stored);
  return core::Success();
}

core::Result<std::int64_t> TableStore::chooseFreeId(store::WriteStart& write) {
  // An id counts as taken when it is a uid or a gid, so a new id is free on both sides.
  if (const std::optional<Directory::Lookup>& index = write.lookup())
    return ids_->Choose([&](std::int64_t id) -> core::Result<bool> {
      return !index->usersWithUid(id).empty() || !index->groupsWithGid(id).empty();
    });
  // Without an index the transaction reads the ids from where the search begins, once.
  auto rows = write.tx->Query(
      "SELECT user_id FROM licensed_users WHERE user_id >= $1 UNION SELECT gid FROM groups "
      "WHERE gid >= $1",
      {ids_->Next()});
  if (!rows)
    return core::unexpected(rows.error());
  // Both columns end up in one set: with user 1000 and group 1001 stored, the search is told that
  // both are held and that 1002 is free, without another statement.
  std::unordered_set<std::int64_t> held;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    store::RowReader row(*rows, i, table_);
    held.insert(row.integer(0));
    if (row.error())
      return core::unexpected(row.error());
  }
  return ids_->Choose([&](std::int64_t id) -> core::Result<bool> { return held.count(id) != 0; });
}

core::Result<std::int64_t> TableStore::Count(const scim::db::Context& context,
                                             const std::string& filter) {
  return guardedResult<std::int64_t>(
      context, "count", [&] { return store::count(reads(), rootAccessOf(context), filter); });
}

core::Result<std::vector<scim::prop::Resource>> TableStore::Query(
    const scim::db::Context& context, const std::string& filter,
    const std::optional<scim::crud::Sort>& sort,
    const std::optional<scim::crud::Pagination>& pagination,
    const std::optional<scim::crud::Projection>& projection) {
  return guardedResult<std::vector<scim::prop::Resource>>(context, "query", [&] {
    return store::query(reads(), rootAccessOf(context), filter, sort, pagination, projection);
  });
}

core::Result<scim::db::Found> TableStore::CountAndQuery(
    const scim::db::Context& context, const std::string& filter,
    const std::optional<scim::crud::Sort>& sort,
    const std::optional<scim::crud::Pagination>& pagination,
    const std::optional<scim::crud::Projection>& projection, std::int64_t maxResults) {
  // A page larger than the limit is refused before the database is asked: a Count of 200 with a
  // limit of 100 fails here. A limit of 0 or less means no limit.
  if (maxResults > 0 && pagination && pagination->Count > maxResults)
    return core::unexpected(scim::spec::ErrTooMany);
  auto found = guardedResult<scim::db::Found>(context, "list", [&] {
    return store::search(reads(), rootAccessOf(context), filter, sort, pagination, projection);
  });
  // Without a page the total is known only after the search, so this check has to follow it. With
  // a page, a larger total is fine.
  if (found && maxResults > 0 && !pagination && found->total > maxResults)
    return core::unexpected(scim::spec::ErrTooMany);
  return found;
}

core::Error TableStore::Clear() {
  store::WriteCacheGuard guard(*queryResourceCache_);
  return guarded(
      scim::db::Context(), "clear",
      [&] { return store::clearTable(directory_.get(), *db_, table_); }, DatabaseGate::Kind::Write);
}

}  // namespace idcrest
