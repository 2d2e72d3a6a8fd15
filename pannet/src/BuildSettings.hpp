// Values fixed when the program is built.
#ifndef PANNET_BUILD_SETTINGS_HPP
#define PANNET_BUILD_SETTINGS_HPP

#include <string>

namespace pannet::detail {

// The private half of the build tree's request-signing key pair (PEM), made by the build and
// never kept in the source tree.
const std::string& launcherKeyBytes();

// The release feed's domain: an https feed must be on it or below it.
const std::string& versionFeedDomain();

// The documentation site the release notes addresses point into (scheme and host).
const std::string& documentationSite();

}  // namespace pannet::detail

#endif  // PANNET_BUILD_SETTINGS_HPP
