// The (level, name) pairs of a user-profiles file that apply to one user: all users (0, ""),
// the user (2, name) and each group the file names that the user belongs to (1, group).

#ifndef PLUGIN_SDK_USER_PROFILE_LEVELS_HPP
#define PLUGIN_SDK_USER_PROFILE_LEVELS_HPP

#include <core/ConfigProfile.hpp>

#include <string>
#include <vector>

namespace core::system {
class User;
}

namespace job_launcher::impls {

// Groups named by the file's group sections, in the file's order, that the user belongs to.
// A group whose membership cannot be determined is logged at ERROR and left out.
std::vector<std::string> getUserGroups(const core::ConfigProfile& profile,
                                       const core::system::User& user);

// (0, ""), (2, user name), then (1, group) for each group in the given order.
core::ConfigProfile::LevelList getProfileLevels(const std::vector<std::string>& groups,
                                                const std::string& username);

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_USER_PROFILE_LEVELS_HPP
