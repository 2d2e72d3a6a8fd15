// A store's cache of listing results and counts, cleared whole whenever the store writes or
// the database announces a change, and switched off for good when change announcements can
// no longer be trusted. It holds a bounded number of entries and resources, the least
// recently used going first, so that queries that never repeat (a client walking the whole
// directory one user at a time) cannot grow it without end.

#ifndef IDCREST_RESOURCE_CACHE_HPP
#define IDCREST_RESOURCE_CACHE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <scim/prop/Resource.hpp>

namespace idcrest {

// A cached listing, shared by every request that hits its key and never changed.
using ResourceList = std::shared_ptr<const std::vector<scim::prop::Resource>>;

class ResourceCache {
 public:
  // Listings held at most, resources in them at most, counts held at most. A listing with
  // more resources than the whole budget is not kept.
  static constexpr std::size_t kMaxListings = 1024;
  static constexpr std::size_t kMaxResources = 4096;
  static constexpr std::size_t kMaxCounts = 8192;

  // Taken by a read before it looks at the index or the database, and given back when it
  // stores what it read: a result read before a Clear (a change, here or in another
  // process, that the read may not have seen) is then not kept, where it would otherwise
  // answer every later request until the next change.
  std::uint64_t Generation() const { return generation_.load(); }

  // None when the key is absent or the cache is off.
  std::optional<ResourceList> GetResources(const std::string& key) const;
  void SetResources(const std::string& key, ResourceList resources, std::uint64_t readSince);
  std::optional<std::int64_t> GetCount(const std::string& key) const;
  void SetCount(const std::string& key, std::int64_t count, std::uint64_t readSince);
  void Clear();
  // Whether a listing under the key is worth keeping: true when the key was asked for
  // recently already. The keys asked once are remembered among as many as the cache holds
  // listings: one asked again after more others than that would have been pushed out anyway.
  bool Admit(const std::string& key);
  static constexpr std::size_t kMaxRemembered = kMaxListings;
  // Clears the cache and switches it off; nothing switches it on again.
  void Disable();
  bool Enabled() const { return enabled_.load(); }

  // Entries held now (listings and counts), for tests of the bounds.
  std::size_t SizeForTest() const;

 private:
  template <typename Value>
  struct Lru {
    struct Entry {
      Value value;
      std::list<std::string>::iterator use;
    };
    std::list<std::string> uses;  // most recent first
    std::unordered_map<std::string, Entry> entries;

    const Value* get(const std::string& key) {
      auto found = entries.find(key);
      if (found == entries.end())
        return nullptr;
      uses.splice(uses.begin(), uses, found->second.use);
      return &found->second.value;
    }
    void put(const std::string& key, Value value) {
      if (auto found = entries.find(key); found != entries.end()) {
        found->second.value = std::move(value);
        uses.splice(uses.begin(), uses, found->second.use);
        return;
      }
      uses.push_front(key);
      entries.emplace(key, Entry{std::move(value), uses.begin()});
    }
    // The least recently used key, which the caller then drops.
    const std::string& oldest() const { return uses.back(); }
    void drop(const std::string& key) {
      auto found = entries.find(key);
      if (found == entries.end())
        return;
      uses.erase(found->second.use);
      entries.erase(found);
    }
    void clear() {
      entries.clear();
      uses.clear();
    }
  };

  // Moves every entry into the empty `listings` and `counts`, under the lock.
  void clearInto(Lru<ResourceList>& listings, Lru<std::int64_t>& counts);

  mutable Lru<ResourceList> listings_;
  mutable Lru<std::int64_t> counts_;
  // Hashes of keys asked for once.
  std::unordered_set<std::size_t> remembered_;
  std::size_t resources_ = 0;
  // Moved by every Clear and Disable, under the lock.
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mut_;
  std::atomic<bool> enabled_{true};
};

}  // namespace idcrest

#endif  // IDCREST_RESOURCE_CACHE_HPP
