// The launcher program: start-up in a fixed order (logging, metrics, command line, resource
// limits, launcher.conf, cgroups, the secure-cookie key, privileges, the plugin manager, the
// API server), then a wait for SIGINT or SIGTERM and the shutdown (API server, plugin manager,
// service threads). Every fatal start-up problem is logged with the version text and gives
// exit code 1.

#ifndef LAUNCHER_LAUNCHER_HPP
#define LAUNCHER_LAUNCHER_HPP

#include <memory>

namespace job_launcher {

class Config;

namespace plugins {
class PluginManager;
}

// The body of `main`; returns the exit code.
int runLauncher(int argc, char** argv);

// Creates the "launcher" and "jobs" groups below the current cgroup, moves this process into
// "launcher", enables cpu and memory and gives both groups to `server-user`. False after the
// first step that failed, whose error is logged.
bool initializeCgroups(const Config& config);

// After a logging reload (SIGHUP): tells every running plugin program to reload too.
void onSighup();

}  // namespace job_launcher

#endif  // LAUNCHER_LAUNCHER_HPP
