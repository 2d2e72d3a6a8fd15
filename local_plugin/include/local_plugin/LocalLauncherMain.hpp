// Start-up and shutdown of vexmoor-local-launcher: from the launcher's command line to the
// SDK's run loop and back. The program itself is only a call of runLocalLauncher.

#ifndef LOCAL_PLUGIN_LOCAL_LAUNCHER_MAIN_HPP
#define LOCAL_PLUGIN_LOCAL_LAUNCHER_MAIN_HPP

#include <memory>
#include <string>

#include <shared_core/Error.hpp>

namespace job_launcher::cgroups {
class ICgroupsApi;
}

namespace job_launcher::impls::local {

// The system host name; on failure the error and `pHostname` unchanged.
core::Error getHostname(std::string* pHostname);

// Whether job cgroup limits can be used: the plugin runs in a group named "...launcher"
// (where the launcher places itself and its plugins when it manages cgroups). A cgroups v1
// host gives false with a DEBUG line, any other failure false with an ERROR line.
bool cgroupsSupportEnabled(const std::shared_ptr<cgroups::ICgroupsApi>& cgroupsApi);

// The whole program; returns its exit status (0 after a normal stop, 1 for a failed start-up,
// else the option reading's code).
int runLocalLauncher(int argc, char** argv);

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_LOCAL_LAUNCHER_MAIN_HPP
