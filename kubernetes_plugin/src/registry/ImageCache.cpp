#include <kubernetes_plugin/registry/ImageCache.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <variant>

#include <shared_core/Logger.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

bool debugEnabled() {
  return core::log::isLogLevel(core::log::LogLevel::DEBUG);
}

}  // namespace

std::shared_ptr<ImageCache> ImageCache::create() {
  return std::shared_ptr<ImageCache>(new ImageCache());
}

void ImageCache::addRegistry(const std::string& name, std::shared_ptr<IRegistryClient> client,
                             const RegistryFilterConfig& filter, int ttlSeconds) {
  std::unique_lock<std::shared_mutex> lock(entriesMutex_);
  CacheEntry entry;
  entry.ttlSeconds = ttlSeconds;
  entry.client = std::move(client);
  entry.filter = filter;
  entries_[name] = std::move(entry);
}

bool ImageCache::isStale(const CacheEntry& entry) const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(clock_() - entry.lastRefresh);
  return elapsed.count() >= entry.ttlSeconds;
}

std::vector<DiscoveredImage> ImageCache::get(const std::string& name,
                                             std::vector<RegistryWarning>* warnings) {
  {
    std::shared_lock<std::shared_mutex> lock(entriesMutex_);
    auto found = entries_.find(name);
    if (found == entries_.end())
      return {};
    if (found->second.lastRefresh != Clock::time_point() && !isStale(found->second))
      return found->second.images;
  }
  std::unique_lock<std::shared_mutex> lock(entriesMutex_);
  auto found = entries_.find(name);
  if (found == entries_.end())
    return {};
  CacheEntry& entry = found->second;
  if (entry.lastRefresh == Clock::time_point()) {
    core::log::logInfoMessage("Registry '" + name +
                                  "': cold start \xE2\x80\x94 blocking while fetching images from "
                                  "registry",
                              ERROR_LOCATION);
    const auto start = std::chrono::steady_clock::now();
    refreshSync(name, entry);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    core::log::logInfoMessage("Registry '" + name + "': cold start completed in " +
                                  std::to_string(elapsed.count()) + "ms",
                              ERROR_LOCATION);
    if (warnings != nullptr && !entry.lastError.empty())
      warnings->push_back({name, RegistryWarning::REGISTRY_ERROR, entry.lastError});
  } else if (isStale(entry)) {
    if (warnings != nullptr && !entry.lastError.empty())
      warnings->push_back({name, RegistryWarning::STALE_CACHE, entry.lastError});
    if (!entry.refreshing) {
      entry.refreshing = true;
      refreshAsync(name);
    }
  }
  return entry.images;
}

void ImageCache::refreshSync(const std::string& name, CacheEntry& entry) {
  // Under the exclusive lock the client may not leave by an exception: every request of the
  // plugin waits on this lock.
  try {
    if (core::Error error = entry.client->authenticate()) {
      core::log::logErrorMessage(
          "Registry '" + name + "' authentication failed: " + error.getMessage(), ERROR_LOCATION);
      entry.lastError = "Authentication failed: " + error.getMessage();
    } else {
      auto images = entry.client->discoverImages(entry.filter);
      if (images) {
        if (debugEnabled())
          core::log::logDebugMessage(
              "Registry '" + name + "' discovered " + std::to_string(images->size()) + " images",
              ERROR_LOCATION);
        entry.images = std::move(*images);
        entry.lastError.clear();
      } else {
        core::log::logErrorMessage(
            "Registry '" + name + "' discovery failed: " + images.error().getMessage(),
            ERROR_LOCATION);
        entry.lastError = "Discovery failed: " + images.error().getMessage();
      }
    }
  } catch (const std::exception& e) {
    core::log::logErrorMessage("Refresh of registry '" + name + "' threw: " + e.what(),
                               ERROR_LOCATION);
    entry.lastError = std::string("Refresh failed: ") + e.what();
  } catch (...) {
    core::log::logErrorMessage("Refresh of registry '" + name + "' threw a non-std exception",
                               ERROR_LOCATION);
    entry.lastError = "Refresh failed: unknown error";
  }
  entry.lastRefresh = clock_();
  entry.refreshing = false;
}

void ImageCache::refreshAsync(const std::string& name) {
  std::shared_ptr<ImageCache> self = shared_from_this();
  {
    std::lock_guard<std::mutex> guard(refreshMutex_);
    ++activeRefreshes_;
  }
  try {
    std::thread(&ImageCache::runBackgroundRefresh, self, name).detach();
  } catch (const std::exception& e) {
    core::log::logErrorMessage(
        "Failed to start background refresh for registry '" + name + "': " + e.what(),
        ERROR_LOCATION);
    backgroundRefreshEnded();
    auto found = entries_.find(name);
    if (found != entries_.end())
      found->second.refreshing = false;
  }
}

void ImageCache::backgroundRefreshEnded() {
  {
    std::lock_guard<std::mutex> guard(refreshMutex_);
    --activeRefreshes_;
  }
  refreshDone_.notify_all();
}

void ImageCache::runBackgroundRefresh(std::shared_ptr<ImageCache> self, const std::string& name) {
  // Records a refresh that ended by an exception, once no lock is held any more.
  auto recordFailure = [&](const std::string& text) {
    try {
      std::unique_lock<std::shared_mutex> lock(self->entriesMutex_);
      auto found = self->entries_.find(name);
      if (found != self->entries_.end()) {
        found->second.refreshing = false;
        found->second.lastError = "Background refresh failed: " + text;
      }
    } catch (...) {
      // Nothing more can be done; the count below still goes down.
    }
  };
  try {
    std::shared_ptr<IRegistryClient> client;
    RegistryFilterConfig filter;
    {
      std::unique_lock<std::shared_mutex> lock(self->entriesMutex_);
      auto found = self->entries_.find(name);
      if (found == self->entries_.end()) {
        lock.unlock();
        self->backgroundRefreshEnded();
        return;
      }
      client = found->second.client;
      filter = found->second.filter;
    }

    // The network calls run without any lock.
    std::variant<std::string, std::vector<DiscoveredImage>> outcome;
    if (core::Error error = client->authenticate()) {
      outcome = "Authentication failed: " + error.getMessage();
    } else {
      auto images = client->discoverImages(filter);
      if (images)
        outcome = std::move(*images);
      else
        outcome = "Discovery failed: " + images.error().getMessage();
    }

    {
      std::unique_lock<std::shared_mutex> lock(self->entriesMutex_);
      auto found = self->entries_.find(name);
      if (found != self->entries_.end()) {
        CacheEntry& entry = found->second;
        entry.refreshing = false;
        entry.lastRefresh = self->clock_();
        if (const std::string* error = std::get_if<std::string>(&outcome)) {
          core::log::logErrorMessage("Registry '" + name + "' background refresh: " + *error,
                                     ERROR_LOCATION);
          entry.lastError = *error;
        } else {
          auto& images = std::get<std::vector<DiscoveredImage>>(outcome);
          if (debugEnabled())
            core::log::logDebugMessage("Registry '" + name + "' background refresh discovered " +
                                           std::to_string(images.size()) + " images",
                                       ERROR_LOCATION);
          entry.images = std::move(images);
          entry.lastError.clear();
        }
      }
    }
  } catch (const std::exception& e) {
    core::log::logErrorMessage("Background refresh for registry '" + name + "' threw: " + e.what(),
                               ERROR_LOCATION);
    recordFailure(e.what());
  } catch (...) {
    core::log::logErrorMessage(
        "Background refresh for registry '" + name + "' threw a non-std exception", ERROR_LOCATION);
    recordFailure("unknown error");
  }
  self->backgroundRefreshEnded();
}

void ImageCache::invalidateAll() {
  std::unique_lock<std::shared_mutex> lock(entriesMutex_);
  for (auto& [name, entry] : entries_) {
    entry.images.clear();
    entry.lastRefresh = Clock::time_point();
    entry.lastError.clear();
  }
}

void ImageCache::waitForBackgroundRefreshes() {
  std::unique_lock<std::mutex> lock(refreshMutex_);
  refreshDone_.wait(lock, [this] { return activeRefreshes_ == 0; });
}

void ImageCache::removeForTest(const std::string& name) {
  std::unique_lock<std::shared_mutex> lock(entriesMutex_);
  entries_.erase(name);
}

void ImageCache::clear() {
  waitForBackgroundRefreshes();
  std::unique_lock<std::shared_mutex> lock(entriesMutex_);
  entries_.clear();
}

}  // namespace job_launcher::impls::kubernetes
