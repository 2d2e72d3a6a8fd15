// The built launcher with the Local plugin of this build tree as its one cluster, "Local", for
// the tests that drive the plugin as callers do: through signed HTTP requests.

#ifndef LOCAL_PLUGIN_TESTS_LOCAL_LAUNCHER_HPP
#define LOCAL_PLUGIN_TESTS_LOCAL_LAUNCHER_HPP

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <testing/LauncherRunner.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::local::plugin_run {

struct LocalLauncherSettings {
  // Lines of the plugin's launcher.local.conf and of the launcher's [server] section, after
  // those the runner writes.
  std::vector<std::string> localLines;
  std::vector<std::string> serverLines;
  // The launcher's environment (the plugin inherits it), its scratch folder (empty: the
  // runner's own), and the texts of the two profile files.
  std::map<std::string, std::string> environment;
  std::string scratchPath;
  std::string userProfiles;
  std::string resourceProfiles;
};

// The plugin runs with the sandbox helper and the profile files of a folder of root's (mode
// 0755); the launcher verifies requests with the public half of the test's RSA pair "node"
// and shares the test's secure-cookie key.
class LocalLauncher {
 public:
  LocalLauncher(const std::vector<std::string>& localLines,
                const std::vector<std::string>& serverLines)
      : LocalLauncher(LocalLauncherSettings{localLines, serverLines, {}, {}, {}, {}}) {}

  explicit LocalLauncher(const LocalLauncherSettings& settings) {
    keys_.makeRsaKeyPair("node");
    ::chmod(conf_.str().c_str(), 0755);
    std::ofstream(profilesFile()) << settings.userProfiles;
    std::ofstream(resourcesFile()) << settings.resourceProfiles;
    std::ofstream file(conf_.file("launcher.local.conf"));
    file << "drastel-path=" << VX_DRASTEL << "\nprofile-config=" << profilesFile()
         << "\nresource-profile-config=" << resourcesFile() << "\n";
    for (const std::string& line : settings.localLines)
      file << line << "\n";
    file.close();
    test_support::LauncherRunner::Options options;
    options.launcherPath = VX_LAUNCHER;
    options.signingKeyPath = keys_.path("node.key");
    options.serverLines = {"signature-public-key-file=" + keys_.path("node.pub")};
    options.serverLines.insert(options.serverLines.end(), settings.serverLines.begin(),
                               settings.serverLines.end());
    options.clusters = {std::string("[cluster]\nname=Local\ntype=Local\nexe=") + VX_LOCAL_LAUNCHER +
                        "\nconfig-file=" + conf_.file("launcher.local.conf") + "\n"};
    options.environment = settings.environment;
    // The plugin's log, which otherwise goes to the system's log folder.
    ::chmod(logs_.str().c_str(), 0777);
    options.environment.try_emplace("VX_LOG_DIR", logs_.str());
    options.scratchPath = settings.scratchPath;
    runner_ = std::make_unique<test_support::LauncherRunner>(options);
  }

  test_support::LauncherRunner& runner() { return *runner_; }
  std::string keyPath(const std::string& name) const { return keys_.path(name); }
  std::string profilesFile() const { return conf_.file("profiles.conf"); }
  std::string resourcesFile() const { return conf_.file("resources.conf"); }
  // What the plugin logged so far (its log files in the launcher's log folder and in the log
  // folder of its environment).
  std::string pluginLog() const {
    std::string text;
    for (const std::string& folder : {runner_->dir() + "/logs", logs_.str()}) {
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        text += testing_support::readFile(entry.path());
    }
    return text;
  }

 private:
  test_support::TestCertificates keys_;
  testing_support::TempDir conf_;
  testing_support::TempDir logs_;
  std::unique_ptr<test_support::LauncherRunner> runner_;
};

}  // namespace job_launcher::impls::local::plugin_run

#endif  // LOCAL_PLUGIN_TESTS_LOCAL_LAUNCHER_HPP
