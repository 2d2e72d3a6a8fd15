// The built launcher with one Local cluster, as the admin service's saves and reloads reach
// it: its own empty profile and resource files, or the ones the service writes.

#ifndef PANNET_TESTS_LOCAL_LAUNCHER_HPP
#define PANNET_TESTS_LOCAL_LAUNCHER_HPP

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LauncherRunner.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace pannet_test {

using test_support::LauncherRunner;
using test_support::LauncherTransport;

inline void writeReadable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0644);
}

class LocalLauncher {
 public:
  // With `configDir`, the plugin reads launcher.local.profiles.conf and
  // launcher.local.resources.conf from there; otherwise empty files of its own.
  explicit LocalLauncher(LauncherTransport transport, std::vector<std::string> serverLines = {},
                         const test_support::TestCertificates* certificates = nullptr,
                         const std::string& configDir = "") {
    std::filesystem::permissions(files_.path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
    if (configDir.empty()) {
      profiles_ = files_.file("profiles.conf");
      resources_ = files_.file("resources.conf");
      writeReadable(profiles_, "");
      writeReadable(resources_, "");
    } else {
      profiles_ = configDir + "/launcher.local.profiles.conf";
      resources_ = configDir + "/launcher.local.resources.conf";
    }
    writeReadable(files_.file("launcher.local.conf"),
                  "unprivileged=1\ndrastel-path=" + std::string(VX_DRASTEL) +
                      "\nsecure-cookie-key-file=" + LauncherRunner::cookieKeyFile() +
                      "\nprofile-config=" + profiles_ + "\nresource-profile-config=" + resources_ +
                      "\n");
    LauncherRunner::Options options;
    options.launcherPath = VX_LAUNCHER;
    options.signingKeyPath = VX_REQUEST_SIGNING_KEY;
    options.transport = transport;
    options.serverLines = {"admin-group=vx-launcher-admins"};
    options.serverLines.insert(options.serverLines.end(), serverLines.begin(), serverLines.end());
    if (certificates != nullptr) {
      options.certificateFile = certificates->path("server1.pem");
      options.certificateKeyFile = certificates->path("server1.key");
    }
    options.clusters = {"[cluster]\nname=Local\ntype=Local\nexe=" + std::string(VX_LOCAL_LAUNCHER) +
                        "\nconfig-file=" + files_.file("launcher.local.conf") + "\n"};
    options.environment["LSAN_OPTIONS"] = "detect_leaks=0";
    runner_ = std::make_unique<LauncherRunner>(options);
    started_ = runner_->start();
    if (!started_)
      ADD_FAILURE() << "the launcher did not start:\n" << runner_->stderrText();
  }

  bool started() const { return started_; }
  const LauncherRunner& runner() const { return *runner_; }
  std::string profiles() const { return profiles_; }

 private:
  testing_support::TempDir files_;
  std::string profiles_;
  std::string resources_;
  std::unique_ptr<LauncherRunner> runner_;
  bool started_ = false;
};

}  // namespace pannet_test

#endif  // PANNET_TESTS_LOCAL_LAUNCHER_HPP
