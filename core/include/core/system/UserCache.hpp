// The cached way every program turns a user name or id into a core::system::User: each user
// is read from the password database at most once per 300 seconds of the monotonic clock.
// Failures are never cached and nothing is evicted.

#ifndef CORE_SYSTEM_USER_CACHE_HPP
#define CORE_SYSTEM_USER_CACHE_HPP

#include <chrono>
#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/system/User.hpp>

namespace core::system {

// On success `user` holds the user (found by name, it is also answered by id from then on,
// and the other way round); on failure it is left as passed and the database lookup's error
// is returned.
Error getUserFromUsername(const std::string& username, User* user);
Error getUserFromUserId(UidType userId, User* user);

// Forgets the user here and the user's group-id list in the group cache.
void removeUserFromCache(const std::string& username);

// The monotonic clock both the user and the group cache read.
using CacheClock = std::chrono::steady_clock::time_point (*)();

// Replaces that clock; nullptr restores std::chrono::steady_clock.
void setCacheClockForTest(CacheClock clock);

}  // namespace core::system

#endif  // CORE_SYSTEM_USER_CACHE_HPP
