// What every plugin's user-profiles file shares: how it is opened, how its
// "placement-constraints" values are checked when it is loaded, how its lists of names are
// split and how a limit is combined over the sections that apply to a user.

#ifndef PLUGIN_SDK_USER_PROFILES_FILE_HPP
#define PLUGIN_SDK_USER_PROFILES_FILE_HPP

#include <string>
#include <vector>

#include <core/ConfigProfile.hpp>
#include <plugin_sdk/ResourceLimitMode.hpp>
#include <shared_core/Error.hpp>

namespace job_launcher::impls {

// Parses the file at `path` into `profile`. No file there (or an empty path) is success and
// leaves the profile as it was; a file this process may not read is code 13 with a
// description naming the path; other failures are those of the access check or the parse.
core::Error loadUserProfilesFile(core::ConfigProfile& profile, const std::string& path);

// The profile reader's validator for a user-profiles "placement-constraints" value: the parse
// error is logged and the load fails with one fixed explanation.
bool validateUserPlacementConstraints(const std::string& value, std::string* message);

// The names of a comma-separated list in their order: a run of commas is one separator and
// the names are kept as they stand (blanks included).
std::vector<std::string> splitProfileList(const std::string& text);

// Every applying section's value of the number `key`, combined by `mode`. A failed lookup is
// logged with the property "User" and the values read before it are combined.
double resolveProfileLimit(const core::ConfigProfile& profile, const std::string& key,
                           const core::ConfigProfile::LevelList& levels,
                           const std::string& username, ResourceLimitMode mode);

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_USER_PROFILES_FILE_HPP
