// A store's cache of listing results and counts, cleared whole whenever the store writes or
// the database announces a change, and switched off for good when change announcements can
// no longer be trusted.

#ifndef IDCREST_RESOURCE_CACHE_HPP
#define IDCREST_RESOURCE_CACHE_HPP

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <scim/prop/Resource.hpp>

namespace idcrest {

// A cached listing, shared by every request that hits its key and never changed.
using ResourceList = std::shared_ptr<const std::vector<scim::prop::Resource>>;

class ResourceCache {
 public:
  // None when the key is absent or the cache is off.
  std::optional<ResourceList> GetResources(const std::string& key) const;
  void SetResources(const std::string& key, ResourceList resources);
  std::optional<std::int64_t> GetCount(const std::string& key) const;
  void SetCount(const std::string& key, std::int64_t count);
  void Clear();
  // Clears the cache and switches it off; nothing switches it on again.
  void Disable();
  bool Enabled() const { return enabled_.load(); }

 private:
  std::map<std::string, ResourceList> cache_;
  std::map<std::string, std::int64_t> countCache_;
  mutable std::mutex mut_;
  std::atomic<bool> enabled_{true};
};

}  // namespace idcrest

#endif  // IDCREST_RESOURCE_CACHE_HPP
