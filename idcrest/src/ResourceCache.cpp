#include <idcrest/ResourceCache.hpp>

namespace idcrest {

std::optional<ResourceList> ResourceCache::GetResources(const std::string& key) const {
  if (!enabled_)
    return std::nullopt;
  std::lock_guard<std::mutex> lock(mut_);
  auto found = cache_.find(key);
  if (found == cache_.end())
    return std::nullopt;
  return found->second;
}

void ResourceCache::SetResources(const std::string& key, ResourceList resources) {
  if (!enabled_)
    return;
  std::lock_guard<std::mutex> lock(mut_);
  // Checked again under the lock: a Disable that ran since must not be undone.
  if (enabled_)
    cache_[key] = std::move(resources);
}

std::optional<std::int64_t> ResourceCache::GetCount(const std::string& key) const {
  if (!enabled_)
    return std::nullopt;
  std::lock_guard<std::mutex> lock(mut_);
  auto found = countCache_.find(key);
  if (found == countCache_.end())
    return std::nullopt;
  return found->second;
}

void ResourceCache::SetCount(const std::string& key, std::int64_t count) {
  if (!enabled_)
    return;
  std::lock_guard<std::mutex> lock(mut_);
  if (enabled_)
    countCache_[key] = count;
}

void ResourceCache::Clear() {
  if (!enabled_)
    return;
  std::lock_guard<std::mutex> lock(mut_);
  cache_.clear();
  countCache_.clear();
}

void ResourceCache::Disable() {
  std::lock_guard<std::mutex> lock(mut_);
  cache_.clear();
  countCache_.clear();
  enabled_ = false;
}

}  // namespace idcrest
