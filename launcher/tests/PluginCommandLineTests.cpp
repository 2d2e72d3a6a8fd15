// The command line a plugin is started with, as the scripted plugin recorded it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/Config.hpp>

#include <launcher/Plugin.hpp>

#include "PluginTestSupport.hpp"

#include <testing/TestPaths.hpp>

namespace job_launcher::plugins {
namespace {

using launcher_test::PluginRun;
using launcher_test::ScriptedCluster;

// Each case sets up its own scripted cluster, starts a plugin through Plugin::start and compares
// the argument vector the plugin recorded with the expected one. The comparison is exact, so an
// option that is added, dropped or moved fails the case.
TEST(PluginCommandLine, FollowsTheConfigurationAndTheCluster) {
  struct Case {
    std::string label;
    std::string name;
    std::string type;
    std::string configFile;
    std::vector<std::string> serverLines;
    bool fromFile;
    // The arguments after the program, with SCRATCH, LOGS and CONFIG for the test's paths.
    std::vector<std::string> expected;
  };
  // Values that a case's lines leave out are expected at their defaults: 24 job expiry hours in
  // the first case, 60 metrics seconds in the second, 5 heartbeat seconds in the third. The third
  // case also expects no metrics interval, no --config-file and no --launcher-config-file.
  const std::vector<Case> cases{
      {"local cluster, file configuration",
       "Local",
       "Local",
       "",
       {"heartbeat-interval-seconds=5", "plugin-metrics-interval-seconds=7"},
       true,
       {"--server-user", "vexmoor-server", "--enable-debug-logging", "0", "--scratch-path",
        "SCRATCH/Local", "--logging-dir", "LOGS", "--heartbeat-interval-seconds", "5",
        "--job-expiry-hours", "24", "--plugin-name", "Local", "--plugin-metrics-interval-seconds",
        "7", "--launcher-config-file", "CONFIG"}},
      {"any case of a known type, a configuration file of the cluster",
       "k8s",
       "KUBERNETES",
       "/etc/vexmoor/launcher.kubernetes.conf",
       {"server-user=vx-bob", "enable-debug-logging=1", "job-expiry-hours=0.5",
        "heartbeat-interval-seconds=0"},
       true,
       {"--server-user",
        "vx-bob",
        "--enable-debug-logging",
        "1",
        "--scratch-path",
        "SCRATCH/k8s",
        "--logging-dir",
        "LOGS",
        "--heartbeat-interval-seconds",
        "0",
        "--job-expiry-hours",
        "0.5",
        "--plugin-name",
        "k8s",
        "--plugin-metrics-interval-seconds",
        "60",
        "--config-file",
        "/etc/vexmoor/launcher.kubernetes.conf",
        "--launcher-config-file",
        "CONFIG"}},
      {"unknown type, configuration held in memory",
       "other",
       "custom",
       "",
       {"job-expiry-hours=36.25"},
       false,
       {"--server-user", "vexmoor-server", "--enable-debug-logging", "0", "--scratch-path",
        "SCRATCH/other", "--logging-dir", "LOGS", "--heartbeat-interval-seconds", "5",
        "--job-expiry-hours", "36.25", "--plugin-name", "other"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedCluster cluster(VX_SCRIPTED_PLUGIN, c.name, c.type);
    cluster.cluster()->configFile = c.configFile;
    cluster.installConfig(c.serverLines, c.fromFile);

    PluginRun run(cluster);
    // The interval is read from config() after installConfig, so it is the one this case
    // configured, such as 0 in the second case.
    std::shared_ptr<Plugin> plugin = run.make(30, config().heartbeatIntervalSeconds());
    const core::Error error = plugin->start();
    // A failed start leaves the whole test, so the cases after it do not run.
    ASSERT_FALSE(error) << error.asString();

    std::vector<std::string> expected{VX_SCRIPTED_PLUGIN};
    // The argument is taken by value because the placeholder is replaced in it while the case
    // stays const.
    for (std::string argument : c.expected) {
      // SCRATCH is matched as a prefix because the cluster name follows it: SCRATCH/k8s becomes
      // the scratch path plus /k8s. LOGS and CONFIG must match whole.
      if (argument.rfind("SCRATCH", 0) == 0)
        argument.replace(0, 7, cluster.scratchPath());
      else if (argument == "LOGS")
        argument = cluster.dir() + "/logs";
      else if (argument == "CONFIG")
        argument = cluster.configPath();
      expected.push_back(argument);
    }
    EXPECT_EQ(cluster.argv(), expected);
  }
}

}  // namespace
}  // namespace job_launcher::plugins
