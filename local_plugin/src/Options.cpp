/*
 * Declares the local launcher's settings, reads them from the command line and a configuration
 * file, and refuses to start on values it cannot work with. One shared instance is built with the
 * path of its system configuration file. Its readImpl binds each option to a field, runs the
 * parser, then checks the values in a fixed order and returns at the first failure with an exit
 * status. Only after those checks does it load the launcher's own configuration, when a file for
 * that is named. The two timeout getters turn stored seconds into durations on each call, so they
 * reflect the options only once the reading is done.
 */
#include <local_plugin/Options.hpp>

#include <boost/program_options/value_semantic.hpp>

#include <core/ProgramOptions.hpp>
#include <core/system/Xdg.hpp>
#include <launcher_protocol/Config.hpp>
#include <local_plugin/Names.hpp>
#include <shared_core/Logger.hpp>

namespace po = boost::program_options;

namespace job_launcher::impls::local {

namespace {

constexpr char kProgramName[] = "vexmoor-local-launcher";
constexpr char kConfigFileName[] = "launcher.local.conf";
// Used as the exit code for an unknown resource-limit-mode only; the other rejected values exit
// with kExitBadValue.
constexpr int kInvalidArgument = 22;

// Exit codes of the checks made after the reading.
constexpr int kExitMissingDrastel = 2;
// Covers a rejected option value as well as a launcher configuration that cannot be initialized or
// loaded.
constexpr int kExitBadValue = 1;

std::string systemConfigPath(const char* fileName) {
  return core::system::xdg::systemConfigFile(fileName).getPath();
}

// Zero and negative counts both mean no limit: 3 gives a duration of three seconds, while 0 or -1
// gives pos_infin, which compares greater than any finite duration. Callers therefore need no
// separate test for a disabled timeout.
boost::posix_time::time_duration secondsOrInfinity(std::int32_t seconds) {
  if (seconds > 0)
    return boost::posix_time::seconds(seconds);
  return boost::posix_time::pos_infin;
}

}  // namespace

// The function-local static is built on the first call, and the language guarantees that
// concurrent first calls build it once. Callers share the reference and must not delete it.
Options& Options::getInstance() {
  static Options instance;
  return instance;
}

Options::Options() : OptionsBase(systemConfigPath(kConfigFileName)) {}

boost::posix_time::time_duration Options::nodeConnectionTimeout() const {
  return secondsOrInfinity(nodeConnectionTimeoutSeconds_);
}

boost::posix_time::time_duration Options::streamIdleTimeout() const {
  return secondsOrInfinity(streamIdleTimeoutSeconds_);
}

// Returns an exiting status as soon as parsing or a check fails, and a run status at the end.
// Fields are already written when the checks run, so after a failure they may hold the rejected
// values and should not be used.
core::ProgramStatus Options::readImpl(int argc, char* const* argv, const std::string& configFile,
                                      std::ostream& messages, po::options_description& options) {
  // The parser can fill only a string here, so the mode is read as text and turned into the enum
  // further down. The option keeps a pointer to this local, which must therefore outlive the read
  // call.
  std::string resourceLimitModeText;
  // clang-format off
  options.add_options()
    ("drastel-path",
     po::value<std::string>(&drastelPath_)->default_value("/usr/lib/vexmoor-server/bin/drastel"),
     "path to drastel executable")
    ("save-unspecified-output",
     po::value<bool>(&saveUnspecifiedOutput_)->default_value(true),
     "whether or not to save output for jobs that don't specify an output path - saved in "
     "scratch path")
    ("unprivileged",
     po::value<bool>(&unprivileged_)->default_value(false),
     "unprivileged mode - may not change user, may attempt to run without root, no root "
     "required for child processes")
    ("unprivileged-mode",
     po::value<bool>(&unprivilegedMode_)->default_value(false),
     "(Deprecated: use 'unprivileged' instead) unprivileged mode - may not change user, may "
     "attempt to run without root, no root required for child processes")
    ("secure-cookie-key-file",
     po::value<std::string>(&secureCookieKeyFile_)->default_value(std::string()),
     "secure cookie key file override path")
    ("node-connection-timeout-seconds",
     po::value<std::int32_t>(&nodeConnectionTimeoutSeconds_)->default_value(3),
     "amount of seconds to allow for outgoing connections to other nodes in a load balanced "
     "cluster or 0 to use the system default")
    ("resource-profile-config",
     po::value<std::string>(&resourceProfileConfig_)
         ->default_value(systemConfigPath(kResourceProfileFileName)),
     "the path to the resource profile configuration file")
    ("profile-config",
     po::value<std::string>(&profileConfig_)
         ->default_value(systemConfigPath(kUserProfileFileName)),
     "path to profile configuration")
    ("verify-ssl-certs",
     po::value<bool>(&verifySslCerts_)->default_value(true),
     "whether or not to enforce validation of ssl certificates when connecting to load "
     "balanced nodes")
    ("stream-idle-timeout-seconds",
     po::value<std::int32_t>(&streamIdleTimeoutSeconds_)->default_value(300),
     "amount of seconds of idle time allowed for streams before they are reconnected")
    ("load-balancer-preference",
     po::value<std::string>(&loadBalancerPreference_)->default_value("external"),
     "the type of load balancing to prefer (nfs or external)")
    ("load-balancer-hostname",
     po::value<std::string>(&loadBalancerHostname_)->default_value(std::string()),
     "hostname to use for load balancing")
    ("memory-overhead-percent",
     po::value<std::uint64_t>(&memoryOverheadPercent_)->default_value(20),
     "percentage above job memory request to set hard limit")
    ("resource-limit-mode",
     po::value<std::string>(&resourceLimitModeText)->default_value("last-match"),
     "how resource limits are resolved across matched profile levels (last-match, min, or "
     "max). In max mode, a config section that exists but does not set a parameter is treated "
     "as 'no limit' for that parameter.")
    ("nfs-heartbeat-poll-threshold",
     po::value<std::int32_t>(&nfsHeartbeatPollThreshold_)->default_value(6),
     "NFS load balancing: declare a peer offline after this many consecutive poll ticks (10s "
     "each) with no advancement in the peer's heartbeat file mtime. Default 6 = 60s wall "
     "threshold.")
    ("signature-private-key-file",
     po::value<std::string>(&signaturePrivateKeyFile_)->default_value(std::string()),
     "path to the PKCS#8 PEM private key that signs requests to other nodes; the launchers "
     "hold its public half (signature-public-key-file)");
  // clang-format on

  core::program_options::OptionsDescription description(kProgramName, configFile);
  // The same set is registered for both sources, so an option added above can be given on the
  // command line or in the configuration file without further work.
  description.commandLine.add(options);
  description.configFile.add(options);
  // The flags matter to users: a value in the configuration file is to win over the same option on
  // the command line, and an option name in the file that is not registered above is not accepted.
  const core::ProgramStatus status = core::program_options::read(
      description, argc, argv, nullptr, nullptr, /*allowUnregisteredConfigOptions=*/false,
      /*configFileHasPrecedence=*/true, /*continueAfterCheck=*/false);
  // An exiting status from the parser is passed on unchanged, before any check can look at fields
  // that may not have been filled.
  if (status.exit())
    return status;

  // Tests existence only, so a directory or a file without execute permission at this path passes.
  // It comes first, so a missing executable is reported even when other values are bad too.
  if (!core::FilePath(drastelPath_).exists()) {
    messages << "Required executable drastel not found at: " << drastelPath_;
    return core::ProgramStatus(true, kExitMissingDrastel);
  }
  // The comparison is exact and case-sensitive: "nfs" passes, while "NFS" or an empty value ends
  // the start.
  if (loadBalancerPreference_ != "nfs" && loadBalancerPreference_ != "external") {
    messages << "Invalid load-balancer-preference specified - must be nfs or external";
    return core::ProgramStatus(true, kExitBadValue);
  }
  // The threshold counts consecutive polls without a heartbeat, so it needs at least one. With
  // ticks of 10 seconds, 1 declares a peer offline after about 10 seconds and the default 6 after
  // about 60; 0 and negative numbers are refused.
  if (nfsHeartbeatPollThreshold_ < 1) {
    messages << "Invalid nfs-heartbeat-poll-threshold - must be >= 1";
    return core::ProgramStatus(true, kExitBadValue);
  }

  // Maps the text to the enum by exact match. With the option left out, the text is "last-match"
  // and the third branch is taken; "Min" with a capital matches nothing and is refused.
  if (resourceLimitModeText == "min") {
    resourceLimitMode_ = ResourceLimitMode::Min;
  } else if (resourceLimitModeText == "max") {
    resourceLimitMode_ = ResourceLimitMode::Max;
  } else if (resourceLimitModeText == "last-match") {
    resourceLimitMode_ = ResourceLimitMode::LastMatch;
  } else {
    // Unlike the checks above, this one reports through the log and writes nothing to the messages
    // stream.
    core::log::logErrorMessage("Invalid resource-limit-mode '" + resourceLimitModeText +
                                   "' - must be one of: last-match, min, max",
                               ERROR_LOCATION);
    return core::ProgramStatus(true, kInvalidArgument);
  }
  core::log::logInfoMessage("Using resource-limit-mode: " + resourceLimitModeText, ERROR_LOCATION);

  // The load-balancing code reads the launcher's own settings through the process-wide
  // configuration.
  if (!launcherConfigFile().empty()) {
    // Initializing must succeed before load is called, and one error variable carries the failure
    // of either step to the check below. With no launcher configuration file named, the whole step
    // is skipped and the start goes on.
    core::Error error = job_launcher::initializeFileConfig(launcherConfigFile());
    if (!error)
      error = job_launcher::config().load();
    if (error) {
      core::log::logError(error, ERROR_LOCATION);
      return core::ProgramStatus(true, kExitBadValue);
    }
  }
  return core::ProgramStatus::run();
}

}  // namespace job_launcher::impls::local
