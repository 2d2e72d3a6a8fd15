/*
 * Turns a user into the levels of a profile lookup: 0 with an empty name, 1 for each group and 2
 * for the username. The group names that getUserGroups collects have the form getProfileLevels
 * takes.
 */
#include <plugin_sdk/UserProfileLevels.hpp>

#include <core/system/Privileges.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

namespace job_launcher::impls {

std::vector<std::string> getUserGroups(const core::ConfigProfile& profile,
                                       const core::system::User& user) {
  std::vector<std::string> groups;
  for (const std::string& group : profile.namesForLevel(1)) {
    bool belongs = false;
    core::Error error = core::system::userBelongsToGroup(user, group, &belongs);
    if (error) {
      error.addProperty("description", "Cannot query group information for group " + group);
      core::log::logError(error, ERROR_LOCATION);
      // A group that cannot be queried is logged and passed over: the user counts as outside it,
      // and the remaining groups are still checked.
      continue;
    }
    if (belongs)
      groups.push_back(group);
  }
  return groups;
}

core::ConfigProfile::LevelList getProfileLevels(const std::vector<std::string>& groups,
                                                const std::string& username) {
  core::ConfigProfile::LevelList levels{{0, std::string()}, {2, username}};
  for (const std::string& group : groups)
    levels.emplace_back(1, group);
  return levels;
}

}  // namespace job_launcher::impls
