// The request-id cache: the authentication requests the helper has sent, each with the relay
// state of its login start, so that a response can be matched to its request; and the IDs of
// the assertions already consumed, so that none logs in twice.
//
// One lock guards both lists for the whole of every operation, the cleaner's walk included.
// A background task cleans both every `scanInterval` until the timer is stopped.

#ifndef SAML_SP_ID_CACHE_HPP
#define SAML_SP_ID_CACHE_HPP

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <saml/sp/Config.hpp>

namespace saml::sp {

struct CacheConfig {
  std::chrono::seconds RequestIDTimeToLive{900};
  std::size_t MaxRequestIDCacheSize = 1000;
};

inline const CacheConfig DefaultCacheConfig{};
inline constexpr std::chrono::milliseconds scanInterval{5000};

class IdCache {
 public:
  // Starts the cleaning task with the period `interval` (none when it is zero).
  IdCache(const CacheConfig& config, Clock clock,
          std::chrono::milliseconds interval = scanInterval);
  ~IdCache();
  IdCache(const IdCache&) = delete;
  IdCache& operator=(const IdCache&) = delete;

  // Appends the entry, living `RequestIDTimeToLive` from now; false (nothing stored) when the
  // cache already holds `MaxRequestIDCacheSize` entries.
  bool putState(const std::string& id, const std::string& state);
  // The relay state of the oldest entry with exactly this ID, which is removed; expired
  // entries the cleaner has not yet removed are found too. None when no entry matches.
  std::optional<std::string> getState(const std::string& id);
  // The IDs of all entries, oldest first, expired or not.
  std::vector<std::string> getIds() const;
  // Removes the expired entries from the oldest on, stopping at the first live one, and the
  // consumed assertions whose keeping time has passed.
  void cleanCache();
  // Ends the periodic cleaning; the lists stay as they are.
  void stopTimer();

  // Records a consumed assertion until `keepUntil`; false when the ID is already recorded.
  // Records whose time has passed are dropped first.
  bool useAssertion(const std::string& id, Instant keepUntil);
  std::size_t usedAssertionCount() const;

 private:
  struct Entry {
    std::string id;
    std::string state;
    Instant timeToDie;
  };

  void cleanLocked(Instant now);
  void cleanUsedLocked(Instant now);
  void run(std::chrono::milliseconds interval);

  mutable std::mutex lock_;
  std::deque<Entry> list_;
  std::multimap<Instant, std::string> usedByTime_;
  std::unordered_map<std::string, Instant> used_;
  const std::chrono::seconds timeToLive_;
  const std::size_t maxCacheSize_;
  const Clock clock_;

  std::mutex timerLock_;
  std::condition_variable timerWake_;
  bool timerStopped_ = false;
  std::thread ticker_;
};

// A new cache with its cleaning task running; no settings means DefaultCacheConfig, no clock
// the system clock.
std::shared_ptr<IdCache> NewIdCache(const std::optional<CacheConfig>& config = std::nullopt,
                                    Clock clock = {});

}  // namespace saml::sp

#endif  // SAML_SP_ID_CACHE_HPP
