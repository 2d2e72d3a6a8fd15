// The sandbox helper's command line: options, mount values, the closing shell line, and the
// exit codes with which it reports a failure before the shell runs.

#ifndef DRASTEL_OPTIONS_HPP
#define DRASTEL_OPTIONS_HPP

#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace drastel {

// Exit codes of failures before the shell runs. 8 and 13 are left out on purpose: the
// install check reads them as "file format error" and "permission denied" of the exec.
enum ExitCode : int {
  kExitUsage = 2,
  kExitLaunchProfile = 3,
  kExitUser = 4,
  kExitWorkingDir = 5,
  kExitCgroup = 6,
  kExitMount = 7,
  kExitExec = 126
};

// Why the helper stops before the shell runs: the exit code and a one-line message (without
// the "drastel: " prefix).
struct Failure {
  int exitCode = kExitUsage;
  std::string message;
};

template <typename T>
using Outcome = tl::expected<T, Failure>;

struct MountSpec {
  std::string source;
  std::string target;
  bool readOnly = false;
};

struct Options {
  bool help = false;
  std::string username;
  std::string groupname;
  std::string workingDir;
  std::string pamProfile;
  std::vector<MountSpec> mounts;
  bool unprivileged = false;
  std::string cgroup;
  std::string cpuLimit;
  std::string memoryLimit;
  // The text after "/bin/sh" "-c".
  std::string commandLine;
};

// Parses the arguments after the program name. A malformed list is kExitUsage; a mount value
// that cannot be used is kExitMount.
Outcome<Options> parseArguments(const std::vector<std::string>& arguments);

// "source:target" or "source:target:ro"; both paths absolute and free of further colons.
Outcome<MountSpec> parseMountValue(const std::string& value);

// The text "--help" prints.
std::string usageText();

// A value as it may appear inside a one-line message: single-quoted, control and non-ASCII
// bytes as \xNN, cut after 200 bytes.
std::string quoteForMessage(const std::string& value);

}  // namespace drastel

#endif  // DRASTEL_OPTIONS_HPP
