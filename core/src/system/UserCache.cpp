// The user cache in front of the password database.

#include <core/system/UserCache.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/system/Group.hpp>

#include "CacheSupport.hpp"

namespace core::system {

namespace cache {

namespace {
std::atomic<CacheClock> clockOverride{nullptr};
}  // namespace

TimePoint now() {
  CacheClock clock = clockOverride.load();
  return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

}  // namespace cache

namespace {

using cache::Lookup;
using cache::TimePoint;

constexpr const char* kAdding = "Adding";
constexpr const char* kUpdating = "Updating";

struct CachedUser {
  User user;
  TimePoint stored;
};

struct UserCache {
  std::mutex mutex;
  std::map<std::string, CachedUser> byName;
  std::map<UidType, CachedUser> byId;
};

// Never destroyed, so that lookups from other static destructors stay safe.
UserCache& userCache() {
  static UserCache* instance = new UserCache();
  return *instance;
}

template <typename Map, typename Key>
Lookup findInCache(Map& map, const Key& key, User* user, const ErrorLocation& location) {
  bool present = false;
  CachedUser copy;
  bool ok = cache::runLocked(userCache().mutex, location, [&] {
    auto it = map.find(key);
    if (it != map.end()) {
      copy = it->second;
      present = true;
    }
  });
  // A failed read counts as a stale entry: the database is asked again.
  if (!ok)
    return Lookup::Stale;
  if (!present)
    return Lookup::Missing;
  if (!cache::isFresh(copy.stored, cache::now()))
    return Lookup::Stale;
  *user = std::move(copy.user);
  return Lookup::Fresh;
}

bool getUserFromNameCache(const std::string& username, User* user, bool* expired) {
  Lookup lookup = findInCache(userCache().byName, username, user, ERROR_LOCATION);
  *expired = lookup == Lookup::Stale;
  return lookup == Lookup::Fresh;
}

bool getUserFromIdCache(UidType userId, User* user, bool* expired) {
  Lookup lookup = findInCache(userCache().byId, userId, user, ERROR_LOCATION);
  *expired = lookup == Lookup::Stale;
  return lookup == Lookup::Fresh;
}

void addUserToCache(const User& user) {
  CachedUser entry{user, cache::now()};
  cache::runLocked(userCache().mutex, ERROR_LOCATION, [&] {
    userCache().byName[entry.user.getUsername()] = entry;
    userCache().byId[entry.user.getUserId()] = entry;
  });
}

Error updateUserCacheByUsername(const std::string& username, User* user,
                                const std::string& reason) {
  Error error = User::getUserByName(username, user);
  if (error) {
    if (log::isLogLevel(log::LogLevel::DEBUG)) {
      log::logDebugMessage("Error from getUserFromIdentifier during: '" + reason +
                               "' user: " + username + ": " + error.asString(),
                           cache::logLocation(ERROR_LOCATION));
    }
    return error;
  }
  addUserToCache(*user);
  return Success();
}

Error updateUserCacheByUserId(UidType userId, User* user) {
  Error error = User::getUserById(userId, user);
  if (error) {
    if (log::isLogLevel(log::LogLevel::DEBUG)) {
      log::logDebugMessage("Error from getUserFromIdentifier for: " +
                               safe_convert::numberToString(userId) + ": " + error.asString(),
                           cache::logLocation(ERROR_LOCATION));
    }
    return error;
  }
  addUserToCache(*user);
  return Success();
}

}  // namespace

Error getUserFromUsername(const std::string& username, User* user) {
  bool expired = false;
  if (getUserFromNameCache(username, user, &expired))
    return Success();
  return updateUserCacheByUsername(username, user, expired ? kUpdating : kAdding);
}

Error getUserFromUserId(UidType userId, User* user) {
  bool expired = false;
  if (getUserFromIdCache(userId, user, &expired))
    return Success();
  return updateUserCacheByUserId(userId, user);
}

void removeUserFromCache(const std::string& username) {
  std::size_t size = 0;
  cache::runLocked(userCache().mutex, ERROR_LOCATION, [&] {
    UserCache& users = userCache();
    auto it = users.byName.find(username);
    if (it != users.byName.end()) {
      const UidType userId = it->second.user.getUserId();
      users.byName.erase(it);
      users.byId.erase(userId);
    }
    size = users.byName.size();
  });

  group::removeUserFromGroupCache(username);

  if (log::isLogLevel(log::LogLevel::DEBUG)) {
    log::logDebugMessage("Removed user: " + username +
                             " from cache - (now: " + safe_convert::numberToString(size) + ")",
                         cache::logLocation(ERROR_LOCATION));
  }
}

void setCacheClockForTest(CacheClock clock) {
  cache::clockOverride.store(clock);
}

}  // namespace core::system
