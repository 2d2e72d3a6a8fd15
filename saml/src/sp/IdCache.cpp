/*
 * Holds two sets of identifiers under one mutex: request ids with the state saved for them, handed
 * out once, and used assertion ids, kept until a given time so that a repeat is noticed. A timer
 * thread, started when the interval is positive, removes expired entries of both. Its stop flag
 * has a separate mutex, which is released while the cleaning runs.
 */
#include <saml/sp/IdCache.hpp>

#include <utility>

namespace saml::sp {

IdCache::IdCache(const CacheConfig& config, Clock clock, std::chrono::milliseconds interval)
    : timeToLive_(config.RequestIDTimeToLive),
      maxCacheSize_(config.MaxRequestIDCacheSize),
      clock_(clock ? std::move(clock) : Clock(systemNow)) {
  if (interval.count() > 0)
    ticker_ = std::thread([this, interval] { run(interval); });
}

IdCache::~IdCache() {
  stopTimer();
  if (ticker_.joinable())
    ticker_.join();
}

void IdCache::run(std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> guard(timerLock_);
  for (;;) {
    // The predicate makes an early wake-up harmless: true means stopped, false means the interval
    // passed and a cleaning is due.
    if (timerWake_.wait_for(guard, interval, [this] { return timerStopped_; }))
      return;
    guard.unlock();
    cleanCache();
    guard.lock();
  }
}

void IdCache::stopTimer() {
  {
    // Setting the flag under the waiter's mutex keeps the notification from falling between its
    // check and its sleep.
    std::lock_guard<std::mutex> guard(timerLock_);
    timerStopped_ = true;
  }
  timerWake_.notify_all();
}

bool IdCache::putState(const std::string& id, const std::string& state) {
  std::lock_guard<std::mutex> guard(lock_);
  if (list_.size() >= maxCacheSize_)
    return false;
  // The clock is read under the lock, so list order follows expiry order as cleanLocked needs.
  list_.push_back({id, state, clock_() + timeToLive_});
  return true;
}

std::optional<std::string> IdCache::getState(const std::string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto entry = list_.begin(); entry != list_.end(); ++entry) {
    if (entry->id == id) {
      std::string state = std::move(entry->state);
      list_.erase(entry);
      return state;
    }
  }
  return std::nullopt;
}

std::vector<std::string> IdCache::getIds() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> ids;
  ids.reserve(list_.size());
  for (const Entry& entry : list_)
    ids.push_back(entry.id);
  return ids;
}

void IdCache::cleanLocked(Instant now) {
  // All entries live equally long and are kept in insertion order, so the expired ones are
  // exactly those before the first live one.
  while (!list_.empty() && list_.front().timeToDie < now)
    list_.pop_front();
}

void IdCache::cleanUsedLocked(Instant now) {
  while (!usedByTime_.empty() && usedByTime_.begin()->first < now) {
    // The id is read from the usedByTime_ entry, so that entry must go last.
    used_.erase(usedByTime_.begin()->second);
    usedByTime_.erase(usedByTime_.begin());
  }
}

void IdCache::cleanCache() {
  std::lock_guard<std::mutex> guard(lock_);
  const Instant now = clock_();
  cleanLocked(now);
  cleanUsedLocked(now);
}

bool IdCache::useAssertion(const std::string& id, Instant keepUntil) {
  std::lock_guard<std::mutex> guard(lock_);
  // Cleaning first lets an id whose time has passed be accepted again.
  cleanUsedLocked(clock_());
  if (!used_.emplace(id, keepUntil).second)
    return false;
  usedByTime_.emplace(keepUntil, id);
  return true;
}

std::size_t IdCache::usedAssertionCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return used_.size();
}

std::shared_ptr<IdCache> NewIdCache(const std::optional<CacheConfig>& config, Clock clock) {
  return std::make_shared<IdCache>(config.value_or(DefaultCacheConfig), std::move(clock));
}

}  // namespace saml::sp
