// The images each registry's client last discovered, so that listing a user's images does not
// ask the registry every time. The first get of a registry blocks every user of the cache
// while it fetches (the cold start, under the exclusive lock); afterwards gets are answered
// from memory, and once an entry is older than its time to live a get returns the old list at
// once while one detached background thread refreshes it. Failures never discard images; they
// are kept as an error text that later gets report as one RegistryWarning.
//
// Thread-safe: a reader/writer lock guards the entries; a background refresh holds a shared
// pointer to the cache and takes the lock only to copy its inputs and store its outcome.

#ifndef KUBERNETES_PLUGIN_REGISTRY_IMAGE_CACHE_HPP
#define KUBERNETES_PLUGIN_REGISTRY_IMAGE_CACHE_HPP

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <kubernetes_plugin/registry/IRegistryClient.hpp>

namespace job_launcher::impls::kubernetes {

class ImageCache : public std::enable_shared_from_this<ImageCache> {
 public:
  using Clock = std::chrono::steady_clock;

  struct CacheEntry {
    std::vector<DiscoveredImage> images;
    Clock::time_point lastRefresh{};  // the clock's zero: never refreshed (cold)
    int ttlSeconds = 300;
    bool refreshing = false;  // a background refresh is in flight
    std::shared_ptr<IRegistryClient> client;
    RegistryFilterConfig filter;
    std::string lastError;  // of the last failed refresh; empty after a successful one
  };

  static std::shared_ptr<ImageCache> create();

  // Adds the entry of a registry, cold, or replaces the entry of that name.
  void addRegistry(const std::string& name, std::shared_ptr<IRegistryClient> client,
                   const RegistryFilterConfig& filter, int ttlSeconds);

  // A copy of the registry's images: may block for the cold start, may start a background
  // refresh, and appends at most one warning when `warnings` is not null. A name without an
  // entry gives an empty list.
  std::vector<DiscoveredImage> get(const std::string& name, std::vector<RegistryWarning>* warnings);

  // Every entry cold again: the next get of each is a blocking cold start.
  void invalidateAll();
  // Blocks until no background refresh runs.
  void waitForBackgroundRefreshes();
  // Waits for background refreshes, then removes every entry.
  void clear();

  // The monotonic clock the time to live is measured on (for tests); set before first use.
  void setClockForTest(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }
  // Removes one entry at once, without waiting for its background refresh (for tests).
  void removeForTest(const std::string& name);

 private:
  ImageCache() = default;

  bool isStale(const CacheEntry& entry) const;
  // One synchronous refresh; the caller holds entriesMutex_ exclusively.
  void refreshSync(const std::string& name, CacheEntry& entry);
  // Starts the background refresh of `name`; the caller holds entriesMutex_ exclusively and
  // has set the entry's `refreshing`.
  void refreshAsync(const std::string& name);
  static void runBackgroundRefresh(std::shared_ptr<ImageCache> self, const std::string& name);
  void backgroundRefreshEnded();

  std::map<std::string, CacheEntry> entries_;
  std::shared_mutex entriesMutex_;
  std::mutex refreshMutex_;
  std::condition_variable refreshDone_;
  int activeRefreshes_ = 0;
  std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_REGISTRY_IMAGE_CACHE_HPP
