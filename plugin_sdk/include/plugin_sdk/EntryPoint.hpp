// Start-up, run loop and shutdown of a plugin program. A plugin's main calls initialize, does
// its own set-up, creates its Api on the communicator and hands the rest of its life to run.

#ifndef PLUGIN_SDK_ENTRY_POINT_HPP
#define PLUGIN_SDK_ENTRY_POINT_HPP

#include <memory>
#include <string>

#include <core/ProgramOptions.hpp>

namespace job_launcher::impls {

class ApiBase;
class FrameworkCommunicator;
class OptionsBase;
class PluginMetricsCollector;

namespace entry_point {

// Answers "--version", reads the options, sets up logging, prepares the scratch path, lowers
// privilege to the server user and creates the communicator. `communicator` stays empty when
// the status says exit or in command-line mode.
core::ProgramStatus initialize(int argc, char** argv, const std::string& programId,
                               OptionsBase* options,
                               std::shared_ptr<FrameworkCommunicator>& communicator);

// Runs the plugin until SIGINT, SIGTERM or a fatal communicator error, then stops it. A signal,
// or the end of the plugin's input, while the Api's init runs stops the plugin once init
// returns, before it reads any request. 0 after an orderly stop (also one while starting), 1
// when a start step fails. An empty collector collects no metrics.
int run(const std::shared_ptr<ApiBase>& api,
        const std::shared_ptr<FrameworkCommunicator>& communicator,
        const std::shared_ptr<PluginMetricsCollector>& metricsCollector);
int run(const std::shared_ptr<ApiBase>& api,
        const std::shared_ptr<FrameworkCommunicator>& communicator);

// Whether the plugin was asked to stop (a signal, its input closed while starting, a fatal
// communicator error): an init that takes long checks it and gives up, returning an error.
bool stopRequested();

}  // namespace entry_point
}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_ENTRY_POINT_HPP
