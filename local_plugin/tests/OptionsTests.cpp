// The options object is process-wide and read once, so every case reads it in a child process
// of its own and reports what it got.

#include <local_plugin/Options.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/Config.hpp>

#include <testing/LogCapture.hpp>
#include <testing/OptionsInChild.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::local {
namespace {

using testing_support::TempDir;

// Infinity is tested first because a special value has no meaningful count of seconds. A duration
// of three seconds gives "3s".
std::string durationText(const boost::posix_time::time_duration& duration) {
  return duration.is_pos_infinity() ? "infinity" : std::to_string(duration.total_seconds()) + "s";
}

// Returns the spelling the option accepts, so a report line can be compared with the command line
// value. The "?" is reached only for a value outside the three modes and matches no expected line.
const char* modeText(ResourceLimitMode mode) {
  switch (mode) {
    case ResourceLimitMode::LastMatch:
      return "last-match";
    case ResourceLimitMode::Min:
      return "min";
    case ResourceLimitMode::Max:
      return "max";
  }
  return "?";
}

// Everything a case can check, as "name=value" lines; help output comes first when printed.
std::string describe(const core::ProgramStatus& status, const std::string& messages,
                     const test_support::LogCapture& log) {
  // Has to run in the same process as the read, since it takes the values from that process's
  // single Options object.
  const Options& options = Options::getInstance();
  std::ostringstream out;
  out << "status=" << (status.exit() ? "exit " + std::to_string(status.exitCode()) : "run")
      << "\nmessages=" << messages << "\n";
  for (const auto& [level, line] : log.lines())
    out << "log=" << core::log::logLevelToString(level) << " " << line << "\n";
  // A report for an exit stops here, so such cases can check only the status, the messages and the
  // log lines.
  if (status.exit())
    return out.str();
  // Booleans are printed as 1 or 0, which is why the expected lines say "unprivileged=0" and not
  // "false". Each entry ends with a line break, the last one included, because has() looks for it.
  out << "drastel-path=" << options.drastelPath()
      << "\nsave-unspecified-output=" << options.saveUnspecifiedOutput()
      << "\nunprivileged=" << options.unprivileged()
      << "\nsecure-cookie-key-file=" << options.secureCookieKeyFile()
      << "\nnode-connection-timeout=" << durationText(options.nodeConnectionTimeout())
      << "\nresource-profile-config=" << options.resourceProfileConfig()
      << "\nprofile-config=" << options.profileConfig()
      << "\nverify-ssl-certs=" << options.verifySslCerts()
      << "\nstream-idle-timeout=" << durationText(options.streamIdleTimeout())
      << "\nload-balancer-preference=" << options.loadBalancerPreference()
      << "\nload-balancer-hostname=" << options.loadBalancerHostname()
      << "\nmemory-overhead-percent=" << options.memoryOverheadPercent()
      << "\nresource-limit-mode=" << modeText(options.resourceLimitMode())
      << "\nnfs-heartbeat-poll-threshold=" << options.nfsHeartbeatPollThreshold()
      << "\nscratch-path=" << options.scratchPath() << "\n";
  return out.str();
}

// Each test has its own configuration directory, but several reads within one test share it.
class LocalOptions : public ::testing::Test {
 protected:
  // Reads the options in a child with `arguments` after the program name and the test's
  // configuration directory; `configText` is written to launcher.local.conf there first.
  std::string read(std::vector<std::string> arguments, const std::string& configText = "") {
    // Without text the directory is left as it is, so a file written by an earlier read in the
    // same test is still there; new text replaces it. The stream is closed at the end of the
    // statement, before the child starts.
    if (!configText.empty())
      std::ofstream(config_.file("launcher.local.conf")) << configText;
    // The function passed here does its work in the child and hands back plain text, so the
    // Options object of the test process is not touched by the read.
    return testing_support::readOptionsInChild(
        "vexmoor-local-launcher", config_.str(), std::move(arguments), [](int argc, char** argv) {
          // Created before the read, so that lines logged while the options are being checked are
          // captured as well.
          test_support::LogCapture log;
          std::ostringstream messages;
          const core::ProgramStatus status = Options::getInstance().read(argc, argv, messages);
          return describe(status, messages.str(), log);
        });
  }

  // The added line break pins the end of the value: "status=exit 1" does not match a report with
  // "status=exit 15". The start is not pinned, so callers pass the full name.
  static bool has(const std::string& report, const std::string& line) {
    return report.find(line + "\n") != std::string::npos;
  }

  TempDir config_;
  // Most cases pass this so that the check for the executable succeeds and the read gets as far as
  // the option under test.
  const std::string drastel_ = std::string("--drastel-path=") + VX_DRASTEL;
};

// The checks run in a fixed order and the first failure is the only one reported.
TEST_F(LocalOptions, ChecksInOrderWithTheirExitCodes) {
  // Lies in the test's new temporary directory, where nothing has that name.
  const std::string missing = config_.file("no-drastel");
  // The first row holds two faults and must report only the missing executable, with status 2 and
  // not the 1 of a bad preference. The "mode max" row also covers accepted edges: a threshold of
  // 1, the lowest allowed, and the lower-case "nfs".
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* status;
    std::string messages;
    std::string log;  // a line the log must hold, when not empty
  } cases[] = {
      {"missing drastel before a bad preference",
       {"--drastel-path=" + missing, "--load-balancer-preference=NFS"},
       "exit 2",
       "Required executable drastel not found at: " + missing,
       ""},
      {"preference is case-sensitive",
       {drastel_, "--load-balancer-preference=NFS"},
       "exit 1",
       "Invalid load-balancer-preference specified - must be nfs or external",
       ""},
      {"threshold below 1",
       {drastel_, "--nfs-heartbeat-poll-threshold=0"},
       "exit 1",
       "Invalid nfs-heartbeat-poll-threshold - must be >= 1",
       ""},
      {"mode is case-sensitive",
       {drastel_, "--resource-limit-mode=Max"},
       "exit 22",
       "",
       "ERROR Invalid resource-limit-mode 'Max' - must be one of: last-match, min, max"},
      {"mode max",
       {drastel_, "--resource-limit-mode=max", "--load-balancer-preference=nfs",
        "--nfs-heartbeat-poll-threshold=1"},
       "run",
       "",
       "INFO Using resource-limit-mode: max"},
      {"unknown option", {drastel_, "--no-such-option=1"}, "exit 1", "", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string report = read(row.arguments);
    EXPECT_TRUE(has(report, std::string("status=") + row.status)) << report;
    // An empty expected message is checked too: "messages=" must be followed directly by a line
    // break. So the bad mode must show up in the log alone, and an unknown option must leave the
    // message stream empty.
    EXPECT_TRUE(has(report, "messages=" + row.messages)) << report;
    if (!row.log.empty()) {
      // Searched as part of a line, because describe() puts "log=" before the level.
      EXPECT_NE(report.find(row.log), std::string::npos) << report;
    }
  }
}

TEST_F(LocalOptions, DefaultsWithoutAConfigurationFile) {
  // No configuration file has been written, so apart from the executable's path every value in the
  // report is a default.
  const std::string report = read({drastel_});
  const std::string dir = config_.str();
  // An entry with nothing after the equals sign, such as the cookie key file, requires the value
  // to be empty. The two configuration paths are expected inside the directory given to the child,
  // not at a fixed place.
  for (const std::string& line :
       {std::string("status=run"), std::string("save-unspecified-output=1"),
        std::string("unprivileged=0"), std::string("secure-cookie-key-file="),
        std::string("node-connection-timeout=3s"),
        "resource-profile-config=" + dir + "/launcher.local.resources.conf",
        "profile-config=" + dir + "/launcher.local.profiles.conf",
        std::string("verify-ssl-certs=1"), std::string("stream-idle-timeout=300s"),
        std::string("load-balancer-preference=external"), std::string("load-balancer-hostname="),
        std::string("memory-overhead-percent=20"), std::string("resource-limit-mode=last-match"),
        std::string("nfs-heartbeat-poll-threshold=6")}) {
    EXPECT_TRUE(has(report, line)) << line << "\n" << report;
  }
  // The mode is logged even when it was not set by anyone.
  EXPECT_NE(report.find("INFO Using resource-limit-mode: last-match"), std::string::npos);
}

// The file is read first and the first value stored wins; the command line fills the rest.
TEST_F(LocalOptions, TheConfigurationFileBeatsTheCommandLine) {
  // Only the host name is given in both places, and the file's value must win; the memory and
  // scratch settings come from the command line alone. The executable's path is only in the file,
  // so "status=run" also shows that the check uses the value read from there.
  const std::string report =
      read({"--load-balancer-hostname=from-command-line", "--memory-overhead-percent=35",
            "--scratch-path=/from/cli"},
           std::string("drastel-path=") + VX_DRASTEL + "\nload-balancer-hostname=from-file\n");
  EXPECT_TRUE(has(report, "status=run")) << report;
  EXPECT_TRUE(has(report, "load-balancer-hostname=from-file")) << report;
  EXPECT_TRUE(has(report, "memory-overhead-percent=35")) << report;
  EXPECT_TRUE(has(report, "scratch-path=/from/cli")) << report;

  // A file named with --config-file instead of the default one.
  TempDir other;
  std::ofstream(other.file("local.conf")) << "resource-limit-mode=min\n";
  // The default file from the read above is still in the directory, but it sets no mode. The value
  // min can therefore come only from the named file, which again beats the max on the command
  // line.
  const std::string named =
      read({drastel_, "--config-file=" + other.file("local.conf"), "--resource-limit-mode=max"});
  EXPECT_TRUE(has(named, "resource-limit-mode=min")) << named;

  // An unknown key in the file is an error.
  EXPECT_TRUE(has(read({drastel_}, "no-such-key=1\n"), "status=exit 1"));
}

TEST_F(LocalOptions, EitherUnprivilegedOptionMakesThePluginUnprivileged) {
  // The two options are combined so that a 1 in either is enough: with --unprivileged-mode=1 and
  // --unprivileged=0 the result is 1. An explicit 0 does not cancel the other option.
  const struct {
    std::vector<std::string> arguments;
    const char* expected;
  } cases[] = {
      {{}, "unprivileged=0"},
      {{"--unprivileged-mode=1"}, "unprivileged=1"},
      {{"--unprivileged-mode=1", "--unprivileged=0"}, "unprivileged=1"},
      {{"--unprivileged=1"}, "unprivileged=1"},
      {{"--unprivileged=0", "--unprivileged-mode=0"}, "unprivileged=0"},
  };
  for (const auto& row : cases) {
    // The rows are const, so the executable's path is added to a copy.
    std::vector<std::string> arguments = row.arguments;
    arguments.push_back(drastel_);
    const std::string report = read(arguments);
    EXPECT_TRUE(has(report, row.expected)) << report;
  }
}

TEST_F(LocalOptions, TimeoutsOfZeroOrLessAreInfinite) {
  // Tests the boundary itself and one value below it. Both timeouts get the same value in one
  // child, since they follow the same rule.
  for (const char* value : {"0", "-1"}) {
    const std::string report =
        read({drastel_, std::string("--node-connection-timeout-seconds=") + value,
              std::string("--stream-idle-timeout-seconds=") + value});
    EXPECT_TRUE(has(report, "node-connection-timeout=infinity")) << report;
    EXPECT_TRUE(has(report, "stream-idle-timeout=infinity")) << report;
  }
  // Five differs from both defaults, 3 and 300, so these lines can appear only if the given values
  // were used.
  const std::string report =
      read({drastel_, "--node-connection-timeout-seconds=5", "--stream-idle-timeout-seconds=5"});
  EXPECT_TRUE(has(report, "node-connection-timeout=5s")) << report;
  EXPECT_TRUE(has(report, "stream-idle-timeout=5s")) << report;
}

TEST_F(LocalOptions, LauncherConfigurationFile) {
  TempDir dir;
  // The section is valid and only the key is unknown, so the failure comes from the setting and
  // not from the file's layout.
  std::ofstream(dir.file("bad.conf")) << "[server]\nno-such-setting=1\n";
  const std::string bad = read({drastel_, "--launcher-config-file=" + dir.file("bad.conf")});
  EXPECT_TRUE(has(bad, "status=exit 1")) << bad;
  // The reason has to be in the log as an error, besides the exit status.
  EXPECT_NE(bad.find("log=ERROR"), std::string::npos) << bad;

  // A file named explicitly must exist; its absence stops the start and is not treated as an empty
  // configuration.
  const std::string missing = read({drastel_, "--launcher-config-file=" + dir.file("absent")});
  EXPECT_TRUE(has(missing, "status=exit 1")) << missing;

  // Gives a server address and port and one cluster with a name and type, which is enough for the
  // read to go on to "run".
  std::ofstream(dir.file("good.conf"))
      << "[server]\naddress=127.0.0.1\nport=5559\n[cluster]\nname=Local\ntype=Local\n";
  const std::string good = read({drastel_, "--launcher-config-file=" + dir.file("good.conf")});
  EXPECT_TRUE(has(good, "status=run")) << good;
}

TEST_F(LocalOptions, HelpListsTheLocalOptionsInOrderWithResolvedPaths) {
  // Passes no executable path, so help has to end with status 0 without depending on one given by
  // the caller.
  const std::string report = read({"--help"});
  EXPECT_TRUE(has(report, "status=exit 0")) << report;
  const std::string dir = config_.str();
  // Options with a default show it in brackets, while those without one end at "arg". The two
  // configuration paths must appear with the real directory filled in. The " arg" after a name
  // also keeps "--unprivileged" from matching "--unprivileged-mode".
  const std::vector<std::string> inOrder = {
      "--drastel-path arg (=/usr/lib/vexmoor-server/bin/drastel)",
      "--save-unspecified-output arg (=1)",
      "--unprivileged arg (=0)",
      "--unprivileged-mode arg (=0)",
      "--secure-cookie-key-file arg",
      "--node-connection-timeout-seconds arg (=3)",
      "--resource-profile-config arg (=" + dir + "/launcher.local.resources.conf)",
      "--profile-config arg (=" + dir + "/launcher.local.profiles.conf)",
      "--verify-ssl-certs arg (=1)",
      "--stream-idle-timeout-seconds arg (=300)",
      "--load-balancer-preference arg (=external)",
      "--load-balancer-hostname arg",
      "--memory-overhead-percent arg (=20)",
      "--resource-limit-mode arg (=last-match)",
      "--nfs-heartbeat-poll-threshold arg (=6)",
  };
  // The shared options come first; each Local option after the one before it.
  std::size_t at = report.find("--plugin-metrics-interval-seconds");
  ASSERT_NE(at, std::string::npos) << report;
  for (const std::string& option : inOrder) {
    // Each search starts where the previous option was found, so an option printed earlier than
    // its predecessor gives npos and fails, even though it is present in the report.
    const std::size_t found = report.find(option, at);
    ASSERT_NE(found, std::string::npos) << option << "\n" << report;
    at = found;
  }
}

}  // namespace
}  // namespace job_launcher::impls::local
