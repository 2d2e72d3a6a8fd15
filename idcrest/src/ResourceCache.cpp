/*
 * Holds listings and counts by key in two bounded maps under one mutex, and drops the oldest
 * entries once a limit is passed. readSince is the generation as it stood before the caller's
 * read; Clear and Disable raise the generation, so a result read before either of them is not
 * kept. While the cache is disabled, lookups find nothing and nothing is stored.
 */
#include <idcrest/ResourceCache.hpp>

namespace idcrest {

std::optional<ResourceList> ResourceCache::GetResources(const std::string& key) const {
  if (!enabled_)
    return std::nullopt;
  std::lock_guard<std::mutex> lock(mut_);
  const ResourceList* found = listings_.get(key);
  if (found == nullptr)
    return std::nullopt;
  return *found;
}

void ResourceCache::SetResources(const std::string& key, ResourceList resources,
                                 std::uint64_t readSince) {
  // A listing bigger than the whole budget is turned away here, so the loop below never empties
  // the cache for one that cannot fit.
  if (!enabled_ || !resources || resources->size() > kMaxResources)
    return;
  // Listings pushed out are let go after the lock: freeing their resources takes time that
  // other requests should not wait for.
  std::vector<ResourceList> dropped;
  std::lock_guard<std::mutex> lock(mut_);
  // Checked again under the lock: a Disable that ran since must not be undone, nor a Clear
  // since the read began.
  if (!enabled_ || generation_.load() != readSince)
    return;
  // An entry already under this key leaves the sum first: replacing 30 resources with 50 raises
  // resources_ by 20, not by 50.
  if (const ResourceList* held = listings_.get(key)) {
    resources_ -= (*held)->size();
    dropped.push_back(*held);
    listings_.drop(key);
  }
  resources_ += resources->size();
  listings_.put(key, std::move(resources));
  while (listings_.entries.size() > kMaxListings || resources_ > kMaxResources) {
    const std::string oldest = listings_.oldest();
    const ResourceList held = *listings_.get(oldest);
    resources_ -= held->size();
    dropped.push_back(held);
    listings_.drop(oldest);
  }
}

std::optional<std::int64_t> ResourceCache::GetCount(const std::string& key) const {
  if (!enabled_)
    return std::nullopt;
  std::lock_guard<std::mutex> lock(mut_);
  const std::int64_t* found = counts_.get(key);
  if (found == nullptr)
    return std::nullopt;
  return *found;
}

void ResourceCache::SetCount(const std::string& key, std::int64_t count, std::uint64_t readSince) {
  if (!enabled_)
    return;
  std::lock_guard<std::mutex> lock(mut_);
  if (!enabled_ || generation_.load() != readSince)
    return;
  counts_.put(key, count);
  while (counts_.entries.size() > kMaxCounts) {
    const std::string oldest = counts_.oldest();
    counts_.drop(oldest);
  }
}

void ResourceCache::clearInto(Lru<ResourceList>& listings, Lru<std::int64_t>& counts) {
  std::swap(listings, listings_);
  std::swap(counts, counts_);
  resources_ = 0;
  ++generation_;
}

void ResourceCache::Clear() {
  if (!enabled_)
    return;
  // Emptied under the lock, freed after it.
  Lru<ResourceList> listings;
  Lru<std::int64_t> counts;
  std::lock_guard<std::mutex> lock(mut_);
  clearInto(listings, counts);
}

void ResourceCache::Disable() {
  Lru<ResourceList> listings;
  Lru<std::int64_t> counts;
  std::lock_guard<std::mutex> lock(mut_);
  clearInto(listings, counts);
  // Set while the lock is held, so a writer waiting for the lock sees it at its second check.
  enabled_ = false;
}

bool ResourceCache::Admit(const std::string& key) {
  if (!enabled_)
    return false;
  const std::size_t hash = std::hash<std::string>{}(key);
  std::lock_guard<std::mutex> lock(mut_);
  // The first call for a key answers false and the second true. The second also forgets the key,
  // so a third answers false again. Keys with equal hashes count as one.
  if (remembered_.erase(hash) != 0)
    return true;
  if (remembered_.size() >= kMaxRemembered)
    remembered_.clear();
  remembered_.insert(hash);
  return false;
}

std::size_t ResourceCache::SizeForTest() const {
  std::lock_guard<std::mutex> lock(mut_);
  return listings_.entries.size() + counts_.entries.size();
}

}  // namespace idcrest
