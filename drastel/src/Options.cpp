/*
 * Turns the argument list into an Options value or the first failure found, and supplies the usage
 * text and the quoting that failure messages use. Parsing is one pass from left to right: options
 * are consumed until "/bin/sh" appears, which must begin the last three arguments. Mount values
 * get their own parser and exit code, while other mistakes in the list are usage failures. Whether
 * users, groups or paths exist is not checked here.
 */
#include <drastel/Options.hpp>

#include <cstdio>

namespace drastel {

namespace {

Failure usageFailure(const std::string& message) {
  return Failure{kExitUsage, message};
}

// Takes the value as the user typed it, not the shortened copy without ":ro", so that the message
// matches the command line.
Failure mountFailure(const std::string& value, const std::string& why) {
  return Failure{kExitMount, "--mount " + quoteForMessage(value) + ": " + why};
}

// The options that take a value, with where the value goes.
std::string* valueSlot(Options& options, const std::string& name) {
  // The result points into `options`, so writing through it sets the field. Null means the name is
  // not one of these options, and parseArguments uses that as its test. A new option that takes a
  // single value needs a field and a branch here.
  if (name == "--username")
    return &options.username;
  if (name == "--groupname")
    return &options.groupname;
  if (name == "--workingdir")
    return &options.workingDir;
  if (name == "--pam-profile")
    return &options.pamProfile;
  if (name == "--cgroup")
    return &options.cgroup;
  if (name == "--cpuLimit")
    return &options.cpuLimit;
  if (name == "--memoryLimit")
    return &options.memoryLimit;
  return nullptr;
}

const char* const kShell = "/bin/sh";
const char* const kShellLineUsage = "the last three arguments must be \"/bin/sh\" \"-c\" <line>";

}  // namespace

std::string quoteForMessage(const std::string& value) {
  const std::size_t kMaxShown = 200;
  std::string quoted = "'";
  std::size_t shown = 0;
  for (unsigned char c : value) {
    // The count is compared before it is raised, so exactly 200 bytes are shown whole and the
    // 201st is replaced by "...". Bytes of the value are counted, not characters of the output, so
    // escapes can make the result longer than 200.
    if (shown++ == kMaxShown) {
      quoted += "...";
      break;
    }
    // A line feed becomes \x0a, which keeps the message on one line. The loop variable is unsigned
    // so that bytes from 0x80 up compare as large numbers and print as two hex digits.
    if (c < 0x20 || c >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  quoted += "'";
  return quoted;
}

Outcome<MountSpec> parseMountValue(const std::string& value) {
  std::string paths = value;
  MountSpec spec;
  const std::string readOnlySuffix = ":ro";
  // The suffix goes first, since its colon would otherwise count as a second separator: "/a:/b:ro"
  // becomes "/a:/b" and read-only. As a result "/a:ro" is left as "/a" and fails for lack of a
  // target. A bare ":ro" is not shortened and fails below with an empty source.
  if (paths.size() > readOnlySuffix.size() && paths.ends_with(readOnlySuffix)) {
    spec.readOnly = true;
    paths.resize(paths.size() - readOnlySuffix.size());
  }
  std::size_t colon = paths.find(':');
  if (colon == std::string::npos)
    return tl::unexpected(mountFailure(value, "expected source:target or source:target:ro"));
  // A further colon makes the split ambiguous; host paths with colons are not supported.
  if (paths.find(':', colon + 1) != std::string::npos)
    return tl::unexpected(mountFailure(value, "more than one ':' between source and target"));
  spec.source = paths.substr(0, colon);
  spec.target = paths.substr(colon + 1);
  // Sources of network and cloud file systems arrive empty: this helper mounts host paths only.
  if (spec.source.empty())
    return tl::unexpected(
        mountFailure(value, "empty source (only host directories can be mounted)"));
  // "/a::ro" ends up here: without its suffix it is "/a:", and nothing follows the colon.
  if (spec.target.empty())
    return tl::unexpected(mountFailure(value, "empty target"));
  // Calling front() on an empty string is undefined, so the two checks for empty parts must stay
  // ahead of this one.
  if (spec.source.front() != '/' || spec.target.front() != '/')
    return tl::unexpected(mountFailure(value, "source and target must be absolute paths"));
  return spec;
}

Outcome<Options> parseArguments(const std::vector<std::string>& arguments) {
  Options options;
  if (arguments.size() == 1 && arguments[0] == "--help") {
    options.help = true;
    return options;
  }

  std::size_t i = 0;
  const std::size_t count = arguments.size();
  while (i < count) {
    const std::string& argument = arguments[i];
    // Only an argument in option position is compared with the shell path. A value is skipped
    // together with its option, so "--workingdir" "/bin/sh" does not end the options.
    if (argument == kShell) {
      // Each of these three checks tests the count before an element is read, and together they
      // prove that exactly "-c" and one more argument follow.
      if (i + 1 >= count || arguments[i + 1] != "-c")
        return tl::unexpected(usageFailure(
            "expected \"-c\" after \"/bin/sh\"" +
            (i + 1 < count ? ", got " + quoteForMessage(arguments[i + 1]) : std::string()) + ": " +
            kShellLineUsage));
      if (i + 2 >= count)
        return tl::unexpected(usageFailure("missing the command line after \"/bin/sh\" \"-c\""));
      if (i + 3 < count)
        return tl::unexpected(usageFailure("unexpected argument " +
                                           quoteForMessage(arguments[i + 3]) +
                                           " after the command line: " + kShellLineUsage));
      // The line is taken as it is, even when empty. Apart from a lone "--help", this is the only
      // successful way out of the function.
      options.commandLine = arguments[i + 2];
      return options;
    }
    if (argument == "--unprivileged") {
      options.unprivileged = true;
      ++i;
      continue;
    }
    if (argument == "--mount" || valueSlot(options, argument) != nullptr) {
      if (i + 1 >= count)
        return tl::unexpected(usageFailure("missing value for " + argument));
      // The next argument is the value whatever it looks like: "--username" "--help" sets the user
      // name to "--help".
      const std::string& value = arguments[i + 1];
      // Refusing empty values lets an empty slot mean "not given yet", which the duplicate check
      // below relies on.
      if (value.empty())
        return tl::unexpected(usageFailure("empty value for " + argument));
      if (argument == "--mount") {
        // The mount parser's failure is passed on unchanged, so it keeps kExitMount instead of
        // becoming a usage error.
        Outcome<MountSpec> mount = parseMountValue(value);
        if (!mount)
          return tl::unexpected(mount.error());
        // Mounts may repeat and keep the order of the command line.
        options.mounts.push_back(*mount);
      } else {
        std::string* slot = valueSlot(options, argument);
        if (!slot->empty())
          return tl::unexpected(usageFailure(argument + " given more than once"));
        *slot = value;
      }
      i += 2;
      continue;
    }
    // A lone "--help" has returned above, so here it stands beside other arguments.
    if (argument == "--help")
      return tl::unexpected(usageFailure("--help must be the only argument"));
    return tl::unexpected(usageFailure("unknown argument " + quoteForMessage(argument) + ": " +
                                       kShellLineUsage + " (see --help)"));
  }
  // Reached when the arguments run out before "/bin/sh", an empty list included.
  return tl::unexpected(
      usageFailure("missing \"/bin/sh\" \"-c\" <line>: " + std::string(kShellLineUsage)));
}

// The statuses, options and hook variables are repeated here by hand, so a change to ExitCode, to
// the parser or to the hooks needs the same change in this text.
std::string usageText() {
  return R"(Usage: drastel [options] /bin/sh -c <command line>
       drastel --help

Prepares a session and then replaces itself, in the same process (same pid, same process
group, environment passed on unchanged), by "/bin/sh -c <command line>".

Standard input is read to its end as the launch profile, a JSON object; its "config"
"stdInput" text becomes the shell's standard input.

Options (each option and its value are two separate arguments):
  --username <user>       run as this user: as root initgroups, setgid, setuid
  --groupname <group>     primary group instead of the user's own (applied as root only)
  --workingdir <dir>      change to this directory, as the user
  --mount <src>:<dst>[:ro]
                          bind-mount the host path src on dst in a private mount
                          namespace, always nosuid and nodev, read-only with ":ro"
                          (repeatable; needs root). Both paths are looked up with the
                          user's rights; with any mount the shell runs with
                          no-new-privileges set
  --unprivileged          switch no user: run as the current user, which --username
                          must then name (also the behaviour when not started as root)
  --cgroup <path>         join this cgroup before dropping root (a relative path is
                          taken under /sys/fs/cgroup)
  --pam-profile <name>    accepted but not applied: no PAM session is opened
  --cpuLimit <text>       accepted but not applied (limits come from the cgroup)
  --memoryLimit <text>    accepted but not applied (limits come from the cgroup)
  --help                  print this text and exit 0 (only as the sole argument)

Test hooks, read from the job's environment. They act after the switch to the user, just
before the shell would run, so a user can only delay or fail their own job with them:
  DRASTEL_TEST_HANDOVER_DELAY_MS <ms>
                          wait this many milliseconds just before becoming the shell
  DRASTEL_TEST_FAIL_TEXT <text>
                          instead of becoming the shell, write the text to standard
                          error in two writes 200 ms apart and exit
  DRASTEL_TEST_FAIL_STATUS <status>
                          the exit status of that failure (0 to 255, default 1)
A malformed hook value is a usage error (2) before anything is prepared.

Exit status: once the shell runs, the shell's own status. A failure before that is one
line on standard error starting "drastel: " and one of these statuses:
  2    malformed arguments
  3    launch profile unreadable or not valid, or the shell's input could not be prepared
  4    unknown user or group, refused user, or the user switch failed
  5    the working directory cannot be entered
  6    the cgroup cannot be joined
  7    a mount value is unusable, or the namespace or a mount failed
  126  /bin/sh could not be executed
)";
}

}  // namespace drastel
