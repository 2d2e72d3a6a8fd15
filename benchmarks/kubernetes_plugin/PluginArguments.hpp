// The command line of the release Kubernetes plugin on the fake API server, as the launcher
// starts it, for the benchmarks that run the program.

#ifndef VX_BENCHMARKS_KUBERNETES_PLUGIN_ARGUMENTS_HPP
#define VX_BENCHMARKS_KUBERNETES_PLUGIN_ARGUMENTS_HPP

#include <string>
#include <vector>

#include <shared_core/system/User.hpp>

namespace vx_bench {

inline std::string currentUserName() {
  core::system::User user;
  return core::system::User::getCurrentUser(&user) ? "root" : user.getUsername();
}

// Scratch and logs in `dir`, no profile files there ("none"), the namespace "default".
inline std::vector<std::string> kubernetesPluginArguments(const std::string& apiUrl,
                                                          const std::string& tokenFile,
                                                          const std::string& authority,
                                                          const std::string& dir) {
  return {"--server-user",
          currentUserName(),
          "--scratch-path",
          dir + "/scratch",
          "--logging-dir",
          dir,
          "--heartbeat-interval-seconds",
          "0",
          "--job-expiry-hours",
          "24",
          "--plugin-name",
          "kube",
          "--plugin-metrics-interval-seconds",
          "0",
          "--api-url",
          apiUrl,
          "--auth-token-path",
          tokenFile,
          "--certificate-authority",
          authority,
          "--kubernetes-namespace",
          "default",
          "--profile-config",
          dir + "/none",
          "--resource-profile-config",
          dir + "/none"};
}

}  // namespace vx_bench

#endif  // VX_BENCHMARKS_KUBERNETES_PLUGIN_ARGUMENTS_HPP
