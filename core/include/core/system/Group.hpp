// Group lookups through a process-wide cache: a group by name or id, and the ids of every
// group a user belongs to. Entries are trusted for 300 seconds of the monotonic clock;
// failures are never cached and nothing is evicted.

#ifndef CORE_SYSTEM_GROUP_HPP
#define CORE_SYSTEM_GROUP_HPP

#include <sys/types.h>

#include <string>
#include <vector>

#include <shared_core/Error.hpp>

namespace core::system {

class User;

namespace group {

// A group held by value.
struct Group {
  gid_t groupId = 0;
  std::string name;
  // User names the database lists as members, in its order; empty for a placeholder.
  std::vector<std::string> members;
};

// On success `group` holds the group; on failure it is left as passed. An unknown group is
// EACCES (13) with the property "group-value" (the name, or the id in plain decimal).
Error groupFromName(const std::string& name, Group* group);
Error groupFromId(gid_t groupId, Group* group);

// Every group `user` belongs to, the primary one included. Never fails; problems are logged
// and leave the user with only the primary group.
std::vector<gid_t> userGroupIds(const User& user);

// Appends one Group per group id of the user to `groups`; an id without a group entry
// appears as "_qdw_group_<id>" with no members. Fails only when the user is unknown, and
// then appends nothing.
Error userGroups(const std::string& username, std::vector<Group>* groups);

// Drops the user's cached group-id list; cached groups stay.
void removeUserFromGroupCache(const std::string& username);

namespace tests {

// Empties the whole group cache.
void clearGroupCache();

// The shape of getgrouplist(3).
using GroupListFunction = int (*)(const char* user, gid_t group, gid_t* groups, int* count);

// Replaces the call that reads a user's group list; nullptr restores getgrouplist.
void setGroupListFunctionForTest(GroupListFunction function);

}  // namespace tests

}  // namespace group
}  // namespace core::system

#endif  // CORE_SYSTEM_GROUP_HPP
