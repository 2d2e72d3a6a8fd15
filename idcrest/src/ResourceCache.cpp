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

void ResourceCache::SetResources(const std::string& key, ResourceList resources) {
  if (!enabled_ || !resources || resources->size() > kMaxResources)
    return;
  std::lock_guard<std::mutex> lock(mut_);
  // Checked again under the lock: a Disable that ran since must not be undone.
  if (!enabled_)
    return;
  if (const ResourceList* held = listings_.get(key)) {
    resources_ -= (*held)->size();
    listings_.drop(key);
  }
  resources_ += resources->size();
  listings_.put(key, std::move(resources));
  while (listings_.entries.size() > kMaxListings || resources_ > kMaxResources) {
    const std::string oldest = listings_.oldest();
    resources_ -= (*listings_.get(oldest))->size();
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

void ResourceCache::SetCount(const std::string& key, std::int64_t count) {
  if (!enabled_)
    return;
  std::lock_guard<std::mutex> lock(mut_);
  if (!enabled_)
    return;
  counts_.put(key, count);
  while (counts_.entries.size() > kMaxCounts) {
    const std::string oldest = counts_.oldest();
    counts_.drop(oldest);
  }
}

void ResourceCache::clearLocked() {
  listings_.clear();
  counts_.clear();
  resources_ = 0;
}

void ResourceCache::Clear() {
  if (!enabled_)
    return;
  std::lock_guard<std::mutex> lock(mut_);
  clearLocked();
}

void ResourceCache::Disable() {
  std::lock_guard<std::mutex> lock(mut_);
  clearLocked();
  enabled_ = false;
}

std::size_t ResourceCache::SizeForTest() const {
  std::lock_guard<std::mutex> lock(mut_);
  return listings_.entries.size() + counts_.entries.size();
}

}  // namespace idcrest
