// What the conformance suite needs to know of one plugin: how the launcher runs it, how to make
// a job that writes given text to its standard output and error, how that job is made to run
// and to finish, and the answers in which plugins differ.

#ifndef CONFORMANCE_PLUGIN_DESCRIPTION_HPP
#define CONFORMANCE_PLUGIN_DESCRIPTION_HPP

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

namespace test_support {
class FakeKubeApi;
}

namespace conformance {

// The built programs the descriptions refer to (the test program knows their paths).
struct Programs {
  std::string launcher;
  std::string signingKey;  // the private key of the launcher's built-in request key
  std::string sdkTestPlugin;
  std::string localPlugin;
  std::string slurmPlugin;
  std::string drastel;
  std::string kubernetesPlugin;
  // The fake Kubernetes API server and the folder of its test CA.
  std::string fakeKubeApi;
  std::string fakeKubeApiCerts;
};

class Session;

// One job of the recipe, as the steps see it.
struct RecipeJob {
  std::string encodedId;
  // A folder of this job only, readable and writable by the job's user.
  std::string folder;
  std::string stdoutText;
  std::string stderrText;
  // A shell command the job runs once it is made to finish, before it ends, its standard
  // output going where the job's does; empty for none.
  std::string then;
};

// "<cluster>:<plugin job id>" of an encoded job id ("-" stands for "/"); empty when the text is
// not one.
std::string decodedJobId(std::string encoded);

struct JobRecipe {
  // The submission body (without "cluster") of a job for `job`.
  std::function<core::json::Object(const RecipeJob& job)> submission;
  // Makes the submitted job write its output and be Running; returns false when it failed.
  std::function<bool(Session& session, const RecipeJob& job)> run;
  // Makes a running job finish; returns false when it failed.
  std::function<bool(Session& session, const RecipeJob& job)> finish;
};

struct PluginDescription {
  // Shown in the test names.
  std::string name;
  std::string exe;
  std::string clusterType;
  // The plugin's configuration file (empty for none), given the run's folder.
  std::function<std::string(const std::string& folder)> configFile;
  // Extra [server] lines of launcher.conf.
  std::vector<std::string> serverLines;
  // The user the jobs run as (also the caller).
  std::string jobUser;
  JobRecipe recipe;

  // GET /jobs/{id}/network of a running job: the HTTP status, and either the error code or the
  // members of the answer.
  int networkStatus = 200;
  std::optional<int> networkErrorCode;
  std::vector<std::string> networkMembers;
  // GET /v1/clusters: the HTTP status, and the error code when it is an error.
  int clusterInfoStatus = 200;
  std::optional<int> clusterInfoErrorCode;
  // Whether an output stream carries the job's standard output and error interleaved as one
  // "mixed" text, whatever output type was asked for (a pod log does not keep them apart).
  bool mixedOutput = false;
  // Members of a resource-use sample of a running job.
  std::vector<std::string> resourceMembers;
  // The status and exit code of a finished job (no exit code when the plugin sets none), and
  // the status of a killed one.
  std::string finishedStatus = "Finished";
  std::string killedStatus = "Killed";
  std::optional<int> exitCode;
  // Whether the cases need root (test accounts, the sandbox helper switching users), and the
  // Slurm test cluster (SLURM_CONF).
  bool needsRoot = false;
  bool needsSlurm = false;
  // Whether the plugin's jobs outlive a restart of the plugin or of the launcher, and the
  // status and message that a job still running then shows after the next start.
  bool keepsJobsAcrossRestart = false;
  struct StatusShown {
    std::string status;
    std::string message;
  };
  StatusShown unfinishedAfterPluginKill;
  StatusShown unfinishedAfterLauncherKill;
  // Whether a control's new status may show only after its answer: the plugin learns it by
  // polling its back end (a status that lasts less than a poll may never be seen), or records
  // it after answering. (On two hosts it always may: the host asked shows the other's status
  // once its status stream brings it.)
  bool statusAfterAnswer = false;
  // The cases the plugin takes part in, by case name; empty: every case. And the cases it
  // stays out of until a fault of its own is mended, by name.
  std::vector<std::string> casesOn;
  std::vector<std::string> casesNotYet;
  // What the plugin needs running beside it (a fake back end), kept as long as the description.
  std::shared_ptr<void> services;
};

// The SDK's test plugin: jobs for vx-alice name output files that the steps write, followed
// through the sandbox helper; "test-initial-status" makes them Running, "stop" finishes them.
PluginDescription sdkTestPlugin(const Programs& programs);

// The Local plugin, unprivileged, with the built sandbox helper: jobs are real processes of the
// caller that print their text and then wait for a file the steps create.
PluginDescription localPlugin(const Programs& programs);

// The Slurm plugin on the test cluster (SLURM_CONF), as root with root as the service user:
// vx-alice's jobs are batch jobs that print their text and then wait for a file the steps
// create. Each run names its plugin after its own folder, so that runs side by side, and the
// jobs earlier runs left in Slurm, stay apart.
PluginDescription slurmPlugin(const Programs& programs);

// What a Kubernetes description's plugin is given besides the fake API server: the texts of its
// user and resource profile files, and more lines of its configuration ("use-templating=1").
struct KubernetesSettings {
  std::string profiles;
  std::string resources;
  std::vector<std::string> lines;
};

// The Kubernetes plugin against the fake Kubernetes API server, which a session starts before
// its launcher: jobs are pods the fake runs as processes of the caller, printing their text and
// then waiting for a file the steps create.
PluginDescription kubernetesPlugin(const Programs& programs,
                                   const KubernetesSettings& settings = {});
// The fake API server of a Kubernetes description (or of a copy of it), once a session has
// started it; null before and for any other description.
test_support::FakeKubeApi* kubernetesFake(const PluginDescription& description);

}  // namespace conformance

#endif  // CONFORMANCE_PLUGIN_DESCRIPTION_HPP
