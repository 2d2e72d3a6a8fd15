// Group lookups and the group cache.

#include <core/system/Group.hpp>

#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

#include <core/system/UserCache.hpp>

#include "CacheSupport.hpp"

namespace core::system::group {

namespace {

using cache::Lookup;
using cache::TimePoint;

constexpr const char* kAdding = "Adding";
constexpr const char* kUpdating = "Updating";

struct CachedGroup {
  Group group;
  TimePoint stored;
};

struct CachedGroupIds {
  std::vector<gid_t> ids;
  TimePoint stored;
};

struct GroupCache {
  std::mutex mutex;
  std::map<std::string, CachedGroup> byName;
  std::map<gid_t, CachedGroup> byId;
  std::map<std::string, CachedGroupIds> idsByUser;
};

// Never destroyed, so that lookups from other static destructors stay safe.
GroupCache& groupCache() {
  static GroupCache* instance = new GroupCache();
  return *instance;
}

std::atomic<tests::GroupListFunction> groupListFunction{nullptr};

int callGroupList(const char* user, gid_t group, gid_t* groups, int* count) {
  tests::GroupListFunction function = groupListFunction.load();
  if (function != nullptr)
    return function(user, group, groups, count);
  return ::getgrouplist(user, group, groups, count);
}

template <typename Key>
using GroupLookupFunction = int (*)(Key, struct group*, char*, std::size_t, struct group**);

std::string keyText(const char* name) {
  return safe_convert::numberToString(name, true);
}

std::string keyText(unsigned int id) {
  return safe_convert::numberToString(id, true);
}

template <typename Key>
Error groupFrom(GroupLookupFunction<Key> lookup, Key key, Group* group) {
  long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::size_t size = suggested == -1 ? 4096 : static_cast<std::size_t>(suggested);
  std::vector<char> buffer(size);
  struct group entry {};
  struct group* found = nullptr;
  int result;
  while ((result = lookup(key, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    size *= 2;
    buffer.resize(size);
  }

  if (found != nullptr) {
    Group read;
    read.groupId = found->gr_gid;
    read.name = found->gr_name;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
      read.members.emplace_back(*member);
    *group = std::move(read);
    return Success();
  }

  Error error = systemError(result != 0 ? result : EACCES, ERROR_LOCATION);
  error.addProperty("group-value", keyText(key));
  return error;
}

template <typename Map, typename Key>
Lookup findInCache(Map& map, const Key& key, Group* group, const ErrorLocation& location) {
  Lookup lookup = Lookup::Missing;
  CachedGroup copy;
  bool ok = cache::runLocked(groupCache().mutex, location, [&] {
    auto it = map.find(key);
    if (it != map.end()) {
      copy = it->second;
      lookup = Lookup::Stale;
    }
  });
  // A failed read counts as a stale entry: the database is asked again.
  if (!ok)
    return Lookup::Stale;
  if (lookup == Lookup::Missing)
    return lookup;
  if (!cache::isFresh(copy.stored, cache::now()))
    return Lookup::Stale;
  *group = std::move(copy.group);
  return Lookup::Fresh;
}

bool getGroupFromNameCache(const std::string& name, Group* group, bool* expired) {
  Lookup lookup = findInCache(groupCache().byName, name, group, ERROR_LOCATION);
  *expired = lookup == Lookup::Stale;
  return lookup == Lookup::Fresh;
}

bool getGroupFromIdCache(gid_t groupId, Group* group, bool* expired) {
  Lookup lookup = findInCache(groupCache().byId, groupId, group, ERROR_LOCATION);
  *expired = lookup == Lookup::Stale;
  return lookup == Lookup::Fresh;
}

bool getGroupIdsFromUserGroupCache(const std::string& username, std::vector<gid_t>* ids,
                                   bool* expired) {
  bool present = false;
  CachedGroupIds copy;
  bool ok = cache::runLocked(groupCache().mutex, ERROR_LOCATION, [&] {
    auto it = groupCache().idsByUser.find(username);
    if (it != groupCache().idsByUser.end()) {
      copy = it->second;
      present = true;
    }
  });
  if (!ok) {
    *expired = true;
    return false;
  }
  *expired = present;
  if (!present || !cache::isFresh(copy.stored, cache::now()))
    return false;
  *expired = false;
  *ids = std::move(copy.ids);
  return true;
}

int addGroupToCache(const Group& group) {
  CachedGroup entry{group, cache::now()};
  int size = -1;
  cache::runLocked(groupCache().mutex, ERROR_LOCATION, [&] {
    groupCache().byName[entry.group.name] = entry;
    groupCache().byId[entry.group.groupId] = entry;
    size = static_cast<int>(groupCache().byName.size());
  });
  return size;
}

Error updateGroupCacheByName(const std::string& name, Group* group, const std::string& reason) {
  Group found;
  Error error = groupFrom<const char*>(::getgrnam_r, name.c_str(), &found);
  if (error) {
    if (log::isLogLevel(log::LogLevel::DEBUG)) {
      log::logDebugMessage("Error from groupFromName during: '" + reason + "' group: " + name +
                               ": " + error.asString(),
                           cache::logLocation(ERROR_LOCATION));
    }
    return error;
  }
  int size = addGroupToCache(found);
  if (log::isLogLevel(log::LogLevel::DEBUG)) {
    log::logDebugMessage(reason + " to group cache with name: " + name + ":" +
                             safe_convert::numberToString(found.groupId) + " to cache (size: " +
                             safe_convert::numberToString(size) + ") from name lookup",
                         cache::logLocation(ERROR_LOCATION));
  }
  *group = std::move(found);
  return Success();
}

Error updateGroupCacheById(gid_t groupId, Group* group, const std::string& reason) {
  Group found;
  Error error = groupFrom<unsigned int>(::getgrgid_r, groupId, &found);
  if (error) {
    if (log::isLogLevel(log::LogLevel::DEBUG)) {
      log::logDebugMessage("Error from groupFromId during: '" + reason + "' group id: " +
                               safe_convert::numberToString(groupId) + ": " + error.asString(),
                           cache::logLocation(ERROR_LOCATION));
    }
    return error;
  }
  int size = addGroupToCache(found);
  if (log::isLogLevel(log::LogLevel::DEBUG)) {
    log::logDebugMessage(reason + " to group cache with: " + found.name + ":" +
                             safe_convert::numberToString(groupId) + " to cache (size: " +
                             safe_convert::numberToString(size) + ") from id lookup",
                         cache::logLocation(ERROR_LOCATION));
  }
  *group = std::move(found);
  return Success();
}

std::vector<gid_t> updateUserGroupCache(const User& user, const std::string& reason) {
  const std::string& username = user.getUsername();
  if (log::isLogLevel(log::LogLevel::DEBUG)) {
    log::logDebugMessage(reason + " group list for user: " + username,
                         cache::logLocation(ERROR_LOCATION));
  }

  int count = 100;
  std::vector<gid_t> buffer(static_cast<std::size_t>(count), 0);
  for (;;) {
    const int previous = count;
    errno = 0;
    if (callGroupList(username.c_str(), user.getGroupId(), buffer.data(), &count) != -1)
      break;
    if (count == previous || count < 0) {
      const int savedErrno = errno;
      log::logErrorMessage("Error retrieving groups for: " + username +
                               " errno: " + safe_convert::numberToString(savedErrno),
                           cache::logLocation(ERROR_LOCATION));
      // Nothing trustworthy was read: the buffer may still be all zeros, which would make the
      // user a member of group 0. Answer only the primary group and cache nothing, so the
      // next call asks again.
      return {user.getGroupId()};
    }
    buffer.resize(static_cast<std::size_t>(count), 0);
  }

  std::vector<gid_t> ids(buffer.begin(), buffer.begin() + count);
  CachedGroupIds entry{ids, cache::now()};
  cache::runLocked(groupCache().mutex, ERROR_LOCATION,
                   [&] { groupCache().idsByUser[username] = std::move(entry); });

  if (log::isLogLevel(log::LogLevel::DEBUG)) {
    log::logDebugMessage("Finished group list for user: " + username +
                             " with: " + safe_convert::numberToString(ids.size()) + " groups",
                         cache::logLocation(ERROR_LOCATION));
  }
  return ids;
}

}  // namespace

Error groupFromName(const std::string& name, Group* group) {
  bool expired = false;
  if (getGroupFromNameCache(name, group, &expired))
    return Success();
  return updateGroupCacheByName(name, group, expired ? kUpdating : kAdding);
}

Error groupFromId(gid_t groupId, Group* group) {
  bool expired = false;
  if (getGroupFromIdCache(groupId, group, &expired))
    return Success();
  return updateGroupCacheById(groupId, group, expired ? kUpdating : kAdding);
}

std::vector<gid_t> userGroupIds(const User& user) {
  std::vector<gid_t> ids;
  bool expired = false;
  if (getGroupIdsFromUserGroupCache(user.getUsername(), &ids, &expired))
    return ids;
  return updateUserGroupCache(user, expired ? kUpdating : kAdding);
}

Error userGroups(const std::string& username, std::vector<Group>* groups) {
  User user;
  Error error = getUserFromUsername(username, &user);
  if (error)
    return error;

  int failures = 0;
  gid_t lastFailedId = 0;
  Error lastError;
  for (gid_t id : userGroupIds(user)) {
    Group group;
    Error lookupError = groupFromId(id, &group);
    if (lookupError) {
      ++failures;
      lastFailedId = id;
      lastError = lookupError;
      group = Group();
      group.groupId = id;
      group.name = "_qdw_group_" + safe_convert::numberToString(id);
    }
    groups->push_back(std::move(group));
  }

  if (failures > 0 && log::isLogLevel(log::LogLevel::DEBUG)) {
    log::logDebugMessage("Using placeholder names and missing members for: " +
                             safe_convert::numberToString(failures) +
                             " groups for user: " + username +
                             ". Last group id: " + safe_convert::numberToString(lastFailedId) +
                             " last error: " + lastError.asString(),
                         cache::logLocation(ERROR_LOCATION));
  }
  return Success();
}

void removeUserFromGroupCache(const std::string& username) {
  std::size_t size = 0;
  cache::runLocked(groupCache().mutex, ERROR_LOCATION, [&] {
    groupCache().idsByUser.erase(username);
    size = groupCache().idsByUser.size();
  });
  if (log::isLogLevel(log::LogLevel::DEBUG)) {
    log::logDebugMessage("Removed user: " + username + " from group cache - (now: " +
                             safe_convert::numberToString(size) + ")",
                         cache::logLocation(ERROR_LOCATION));
  }
}

namespace tests {

void clearGroupCache() {
  cache::runLocked(groupCache().mutex, ERROR_LOCATION, [&] {
    groupCache().byName.clear();
    groupCache().byId.clear();
    groupCache().idsByUser.clear();
  });
}

void setGroupListFunctionForTest(GroupListFunction function) {
  groupListFunction.store(function);
}

}  // namespace tests

}  // namespace core::system::group
