// Start-up and shutdown of vexmoor-kubernetes-launcher: from the launcher's command line (or an
// administrator's template command) to the SDK's run loop and back. The program itself is only
// a call of runKubernetesLauncher.

#ifndef KUBERNETES_PLUGIN_KUBERNETES_LAUNCHER_MAIN_HPP
#define KUBERNETES_PLUGIN_KUBERNETES_LAUNCHER_MAIN_HPP

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace job_launcher::impls::kubernetes {

// How long finished jobs are kept ("job-expiry-hours", rounded to whole seconds) and how often
// the pruner looks for expired ones (that time, kept between 30 seconds and 1 hour).
struct PruneTimings {
  boost::posix_time::time_duration jobExpiry;
  boost::posix_time::time_duration checkInterval;
};
PruneTimings pruneTimings(double jobExpiryHours);

// The whole program; returns its exit status: a template command's, 1 for a failed start-up,
// else the SDK's (the option reading's code, or the run loop's).
int runKubernetesLauncher(int argc, char** argv);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_KUBERNETES_LAUNCHER_MAIN_HPP
