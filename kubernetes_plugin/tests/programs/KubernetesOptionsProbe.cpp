// Test-only program: starts like the Kubernetes plugin (the SDK entry point with the plugin's
// options), then prints the options as one JSON object on standard output and exits 0, or
// exits with the start-up's status. In the template modes it also prints what the server user
// and the plugin's scratch path resolve to, as the template commands would use them.

#include <iostream>
#include <memory>
#include <string>

#include <shared_core/FilePath.hpp>
#include <shared_core/json/Json.hpp>

#include <plugin_sdk/EntryPoint.hpp>
#include <plugin_sdk/FrameworkCommunicator.hpp>

#include <kubernetes_plugin/Options.hpp>

namespace {

using job_launcher::impls::ResourceLimitMode;
using job_launcher::impls::kubernetes::ContainerImagesMode;
using job_launcher::impls::kubernetes::Options;

// Runs the plugin's start-up and reports the resulting options on one line of JSON, so that a test
// can check what a command line led to. main passes the Options singleton to the SDK entry point
// and reads it through optionsJson only once start-up has let the program go on. In command line
// mode two resolved values are added, each a string on success or an object from errorJson on
// failure. Modes are printed as words; one that is neither Min nor Max comes out as "last-match".
std::string modeText(ResourceLimitMode mode) {
  switch (mode) {
    case ResourceLimitMode::Min:
      return "min";
    case ResourceLimitMode::Max:
      return "max";
    default:
      return "last-match";
  }
}

// Takes the place of the plain string a resolved value would have, so a reader can tell failure
// from success by the JSON type.
core::json::Object errorJson(const core::Error& error) {
  core::json::Object object;
  object.insert("code", error.getCode());
  object.insert("description", error.getProperty("description"));
  return object;
}

// Only reads getters, so it must run after initialize has filled the options. The key names are
// what readers of the output depend on; renaming one breaks them.
core::json::Object optionsJson(const Options& options) {
  core::json::Object values;
  values.insert("pluginName", options.pluginName());
  values.insert("scratchPath", options.scratchPath());
  values.insert("serverUser", options.serverUser());
  values.insert("apiUrl", options.getApiUrl());
  values.insert("verifySslCerts", options.getVerifySslCerts());
  values.insert("certificateAuthority", options.getCertificateAuthority());
  values.insert("fetchLimit", options.getFetchLimit());
  values.insert("maxConcurrentClients", options.getMaxConcurrentClients());
  values.insert("authToken", options.getAuthToken());
  values.insert("authTokenPath", options.getAuthTokenPath());
  values.insert("watchTimeoutSeconds", options.getWatchTimeoutSeconds());
  values.insert("profileConfig", options.getProfileConfig());
  values.insert("resourceProfileConfig", options.getResourceProfileConfig());
  values.insert("imageConfig", options.getImageConfig());
  values.insert("kubernetesNamespace", options.getKubernetesNamespace());
  values.insert("instanceId", options.getInstanceId());
  values.insert("sharedProcessNamespace", options.getSharedProcessNamespace());
  values.insert("useTemplating", options.getUseTemplating());
  values.insert("generateTemplates", options.getGenerateTemplates());
  values.insert("validateTemplates", options.getValidateTemplates());
  values.insert("diffTemplates", options.getDiffTemplates());
  values.insert("verbose", options.getVerbose());
  values.insert("resourceLimitMode", modeText(options.getResourceLimitMode()));
  values.insert("containerImagesMode", options.getContainerImagesMode() == ContainerImagesMode::Merge
                                           ? "merge"
                                           : "last-match");
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  Options& options = Options::getInstance();
  std::shared_ptr<job_launcher::impls::FrameworkCommunicator> communicator;
  const core::ProgramStatus status = job_launcher::impls::entry_point::initialize(
      argc, argv, "vexmoor-kubernetes-launcher", &options, communicator);
  // Nothing has been printed at this point, so a caller should look at the exit status before
  // parsing standard output.
  if (status.exit())
    return status.exitCode();

  core::json::Object values = optionsJson(options);
  // Outside these modes the two resolved keys are absent, not empty.
  if (options.isCommandLineMode(argc, argv)) {
    std::string serverUser;
    // The Error is true on failure. A failed lookup does not end the program: the error goes into
    // the output, the scratch path is still resolved, and the exit status stays 0.
    if (core::Error error = options.getServerUser(&serverUser))
      values.insert("resolvedServerUser", errorJson(error));
    else
      values.insert("resolvedServerUser", serverUser);
    core::FilePath scratchPath;
    if (core::Error error = options.getPluginScratchPath(&scratchPath))
      values.insert("resolvedScratchPath", errorJson(error));
    else
      values.insert("resolvedScratchPath", scratchPath.getPath());
  }
  // The object is written once, after all keys are in, so standard output gets one complete
  // document from this code.
  std::cout << values.write() << std::endl;
  return 0;
}
