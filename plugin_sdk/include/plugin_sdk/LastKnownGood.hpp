// Copies of the profile files as last loaded successfully, kept beside them as
// "." + file name + ".active", so the last configuration known to be good stays on disk.

#ifndef PLUGIN_SDK_LAST_KNOWN_GOOD_HPP
#define PLUGIN_SDK_LAST_KNOWN_GOOD_HPP

#include <shared_core/Error.hpp>

#include <string>

namespace job_launcher::impls {

// A missing source is no error. The copy replaces the old one in a single rename, so a crash
// never leaves a truncated copy.
core::Error writeLastKnownGoodFileCopy(const std::string& path);

// Copies both files; the failures of both are gathered into one EINVAL error whose
// "errorType" is "Save".
core::Error writeLastKnownGoodFilesCopy(const std::string& resourceProfilesPath,
                                        const std::string& userProfilesPath);

// For a load whose profiles are in force: the copies only preserve them for the administrator,
// so a copy that cannot be written (the files' directory is commonly root's, and the plugin runs
// as its server user) is one WARNING naming each copy's path and cause, not a failed load.
void keepLastKnownGoodFilesCopy(const std::string& resourceProfilesPath,
                                const std::string& userProfilesPath);

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_LAST_KNOWN_GOOD_HPP
