// A cluster of the built Local plugin for the tests that run the built launcher (they need
// the paths of the plugin and of the sandbox helper, which only the launcher's main test
// program is given).

#ifndef LAUNCHER_TESTS_LOCAL_CLUSTER_SUPPORT_HPP
#define LAUNCHER_TESTS_LOCAL_CLUSTER_SUPPORT_HPP

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <testing/LauncherRunner.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "LauncherProgramSupport.hpp"

namespace launcher_test {

// The files of a cluster of the built Local plugin in a folder of their own (mode 0755, so
// that the plugin reads them as any user): launcher.local.conf with the build tree's sandbox
// helper, the runner's secure-cookie key, empty profile files and `lines`.
class LocalClusterFiles {
 public:
  explicit LocalClusterFiles(const std::vector<std::string>& lines = {}) {
    ::chmod(folder_.str().c_str(), 0755);
    std::ofstream(folder_.file("launcher.local.profiles.conf")) << "";
    std::ofstream(folder_.file("launcher.local.resources.conf")) << "";
    std::ofstream config(folder_.file("launcher.local.conf"));
    config << "drastel-path=" << VX_DRASTEL
           << "\nsecure-cookie-key-file=" << test_support::LauncherRunner::cookieKeyFile()
           << "\nprofile-config=" << folder_.file("launcher.local.profiles.conf")
           << "\nresource-profile-config=" << folder_.file("launcher.local.resources.conf") << "\n";
    for (const std::string& line : lines)
      config << line << "\n";
  }

  // The [cluster] section of the plugin under `name`.
  std::string section(const std::string& name = "Local") const {
    return clusterSection(name, VX_LOCAL_PLUGIN) +
           "config-file=" + folder_.file("launcher.local.conf") + "\n";
  }

 private:
  testing_support::TempDir folder_;
};

}  // namespace launcher_test

#endif  // LAUNCHER_TESTS_LOCAL_CLUSTER_SUPPORT_HPP
