// The Local program as the launcher starts it, for the benchmarks that measure the program
// itself: the launcher's argument list and the bootstrap exchange. VX_BENCH_LOCAL_LAUNCHER
// runs another build of the program (an earlier tree's, for figures before and after a
// change) in place of this tree's.

#ifndef BENCHMARKS_LOCAL_PLUGIN_LOCAL_PROGRAM_HPP
#define BENCHMARKS_LOCAL_PLUGIN_LOCAL_PROGRAM_HPP

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include <shared_core/system/User.hpp>

#include <testing/PluginProcess.hpp>

namespace local_bench {

// A count the environment variable `name` gives, else `fallback`.
inline std::size_t countFromEnvironment(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoul(value, nullptr, 10) : fallback;
}

// The account the benchmark runs as: the program's server user.
inline std::string currentUserName() {
  core::system::User user;
  return core::system::User::getCurrentUser(&user) ? "root" : user.getUsername();
}

inline std::string localProgram() {
  const char* other = std::getenv("VX_BENCH_LOCAL_LAUNCHER");
  return other != nullptr && *other != '\0' ? other : VX_LOCAL_LAUNCHER;
}

// Its scratch folder, log folder and secure-cookie key file; `none` names profile files that
// do not exist (no profiles).
inline std::vector<std::string> localProgramArguments(const std::string& serverUser,
                                                      const std::string& scratch,
                                                      const std::string& logs,
                                                      const std::string& key,
                                                      const std::string& none) {
  return {"--server-user",
          serverUser,
          "--scratch-path",
          scratch,
          "--logging-dir",
          logs,
          "--heartbeat-interval-seconds",
          "0",
          "--job-expiry-hours",
          "24",
          "--plugin-name",
          "local",
          "--plugin-metrics-interval-seconds",
          "0",
          "--drastel-path",
          VX_DRASTEL,
          "--secure-cookie-key-file",
          key,
          "--profile-config",
          none,
          "--resource-profile-config",
          none};
}

// Sends the bootstrap request; true once a frame came back within `limit`.
inline bool sendBootstrap(test_support::PluginProcess& plugin, std::chrono::milliseconds limit) {
  return plugin.writeFrame(
             R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})") &&
         plugin.readFrame(limit).has_value();
}

}  // namespace local_bench

#endif  // BENCHMARKS_LOCAL_PLUGIN_LOCAL_PROGRAM_HPP
