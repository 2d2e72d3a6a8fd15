// Fixed names of the plugin framework.

#ifndef PLUGIN_SDK_PLUGIN_SDK_CONSTANTS_HPP
#define PLUGIN_SDK_PLUGIN_SDK_CONSTANTS_HPP

namespace job_launcher::impls {

// Before a configuration reload each profile file F is copied beside it as
// "." + F's file name + this suffix, the last configuration known to load.
inline constexpr char kLastKnownGoodSuffix[] = ".active";
// Where the sandbox helper that starts job processes is installed unless configured.
inline constexpr char kDefaultDrastelPath[] = "/usr/lib/vexmoor-server/bin/drastel";
// The argument on which a plugin prints its version and stops.
inline constexpr char kVersionArgument[] = "--version";

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_PLUGIN_SDK_CONSTANTS_HPP
