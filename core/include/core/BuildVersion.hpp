// What this build is: the product version with its build number, and the revision, which the
// build sets from the UTC time of its configure step and the short commit id.

#ifndef CORE_BUILD_VERSION_HPP
#define CORE_BUILD_VERSION_HPP

#include <string>

#include <core/Version.hpp>

namespace core::build {

int versionMajor();
int versionMinor();
int versionPatch();
int buildNumber();
// ISO 8601 UTC time of the configure step, "." and the short commit id ("unknown" outside a
// git checkout).
const char* revision();

// major.minor.patch-build, for example "2.28.0-615".
std::string productVersion();

// The lines every program of the launcher family prints and logs about itself, each ended by
// a line feed: "Version " and the product version, "Revision " and the revision, "Plugin API
// Version " and `pluginApiVersion`, and "Executable " and `executable` when that is not empty.
std::string versionText(const Version& pluginApiVersion, const std::string& executable = {});

}  // namespace core::build

#endif  // CORE_BUILD_VERSION_HPP
