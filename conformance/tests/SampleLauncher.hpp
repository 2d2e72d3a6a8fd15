// The launcher started from the sample configuration (scripts/sample-config) in a temporary
// folder, and scripts/signed-curl run against it as a caller would run it.

#ifndef CONFORMANCE_TESTS_SAMPLE_LAUNCHER_HPP
#define CONFORMANCE_TESTS_SAMPLE_LAUNCHER_HPP

#include <string>
#include <vector>

#include <testing/ChildProcess.hpp>
#include <testing/CryptoTestSupport.hpp>
#include <testing/LauncherRunner.hpp>

namespace conformance_test {

// Single-quoted for /bin/sh.
using crypto_test::quote;

struct SampleLauncherPaths {
  std::string sourceDir;  // the tree: scripts/sample-config and scripts/signed-curl
  std::string launcher;
  std::string buildSigningKey;  // the build tree's key: signs the runner's own GET /status
  std::string plugin;
  std::string drastel;  // empty: the sample without the sandbox helper
};

class SampleLauncher {
 public:
  explicit SampleLauncher(SampleLauncherPaths paths)
      : paths_(std::move(paths)), runner_(runnerOptions(paths_)) {}

  // Writes the sample into the runner's folder and starts the launcher on it.
  bool start(std::string* pOutput) {
    std::string script =
        paths_.sourceDir + "/scripts/sample-config --port " + std::to_string(runner_.port());
    if (!paths_.drastel.empty())
      script += " --drastel " + quote(paths_.drastel);
    script += " " + quote(folder()) + " " + quote(paths_.plugin) + " 2>&1";
    const core::testing::ShellResult made = core::testing::runShell(script);
    *pOutput = made.output;
    if (made.status != 0)
      return false;
    runner_.useConfigFile(folder() + "/launcher.conf");
    const bool started = runner_.start();
    *pOutput += runner_.stderrText();
    return started;
  }

  std::string folder() const { return runner_.dir() + "/sample"; }
  test_support::LauncherRunner& runner() { return runner_; }

  // scripts/signed-curl with these arguments; its standard error joins the output when asked.
  core::testing::ShellResult signedCurl(const std::vector<std::string>& arguments,
                                        bool withStderr = false) const {
    std::string script =
        "VX_SAMPLE_DIR=" + quote(folder()) + " " + paths_.sourceDir + "/scripts/signed-curl";
    for (const std::string& argument : arguments)
      script += " " + quote(argument);
    if (withStderr)
      script += " 2>&1";
    return core::testing::runShell(script);
  }

 private:
  static test_support::LauncherRunner::Options runnerOptions(const SampleLauncherPaths& paths) {
    test_support::LauncherRunner::Options options;
    options.launcherPath = paths.launcher;
    // The runner itself only asks GET /status, which needs no signature: the sample's own key
    // pair is the one signed-curl uses.
    options.signingKeyPath = paths.buildSigningKey;
    options.environment["LSAN_OPTIONS"] = "detect_leaks=0";
    return options;
  }

  SampleLauncherPaths paths_;
  test_support::LauncherRunner runner_;
};

}  // namespace conformance_test

#endif  // CONFORMANCE_TESTS_SAMPLE_LAUNCHER_HPP
