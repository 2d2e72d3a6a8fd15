// What every plugin's user-profiles file shares: how it is opened and how its
// "placement-constraints" values are checked when it is loaded.

#ifndef PLUGIN_SDK_USER_PROFILES_FILE_HPP
#define PLUGIN_SDK_USER_PROFILES_FILE_HPP

#include <string>

#include <core/ConfigProfile.hpp>
#include <shared_core/Error.hpp>

namespace job_launcher::impls {

// Parses the file at `path` into `profile`. No file there (or an empty path) is success and
// leaves the profile as it was; a file this process may not read is code 13 with a
// description naming the path; other failures are those of the access check or the parse.
core::Error loadUserProfilesFile(core::ConfigProfile& profile, const std::string& path);

// The profile reader's validator for a user-profiles "placement-constraints" value: the parse
// error is logged and the load fails with one fixed explanation.
bool validateUserPlacementConstraints(const std::string& value, std::string* message);

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_USER_PROFILES_FILE_HPP
