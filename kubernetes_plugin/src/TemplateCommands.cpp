/*
 * Runs the three template commands on the process-wide Options, which must have been read before.
 * A failed preparation step is logged and ends the command with a failure status. Generate looks
 * up the scratch path and user first and then changes from root to that user; validate and diff
 * change user first and look up the path afterwards. Diff also writes the built-in texts into a
 * temporary directory and leaves the comparison to the external diff program, run as a child
 * process.
 */
#include "TemplateCommands.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <core/ShellUtils.hpp>
#include <core/system/Environment.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/Process.hpp>

#include <kubernetes_plugin/KubernetesTemplating.hpp>
#include <kubernetes_plugin/Options.hpp>

namespace job_launcher::impls::kubernetes::template_commands {

namespace {

// Used for the command line and for the error texts, so a message names the command that was
// really run.
constexpr char kDiffCommand[] = "diff -c";
constexpr int kFailure = 1;

int fail(const core::Error& error) {
  return core::system::logErrorIfAny(error, ERROR_LOCATION);
}

// As root the command runs as the service user, so the files it writes belong to that user.
core::Error changeToServiceUser(const std::string& user) {
  // Without root there is no user to change to. The command then goes on as whoever started it,
  // and the owner check is what points out a mismatch.
  if (!core::system::realUserIsRoot())
    return core::Success();
  // Only the effective ids change here, which is why diffFiles has to ask for the ids of its child
  // process separately.
  core::Error error = core::system::temporarilyDropPriv(user, true);
  if (error) {
    error.addProperty("description",
                      "Could not change to service user " + user + ". Try re-running as root.");
  }
  return error;
}

// Purely advisory: its own failures become warnings and nothing is returned, because the work may
// still succeed under another user, for instance through group rights.
void warnIfScratchPathOwnerMismatch(const core::FilePath& scratchPath) {
  // A scratch path not made yet will be made by this user inside its nearest existing parent.
  core::FilePath existing = scratchPath;
  // Climbs until something exists: for /a/b/c with only /a present it tries /a/b/c and /a/b and
  // stops at /a. An empty path ends the climb too.
  while (!existing.isEmpty() && !existing.exists())
    existing = existing.getParent();
  if (existing.isEmpty())
    return;

  uid_t owner = 0;
  if (core::Error error = existing.getFileOwner(owner)) {
    core::log::logWarningMessage(
        "Could not check owner of scratch path '" + existing.getPath() + "': " + error.getMessage(),
        ERROR_LOCATION);
    return;
  }
  core::system::User current;
  if (core::Error error = core::system::User::getCurrentUser(&current)) {
    core::log::logWarningMessage(
        "Could not determine current user to check scratch path ownership for '" +
            scratchPath.getPath() + "': " + error.getMessage(),
        ERROR_LOCATION);
    return;
  }
  if (owner == current.getUserId())
    return;

  core::system::User ownerUser;
  std::string ownerText = "uid " + std::to_string(owner);
  // An Error is true on failure, hence the negation. With a known account the text becomes "svc
  // (uid 1001)"; if the lookup fails it stays "uid 1001", so the warning is given either way.
  if (!core::system::User::getUserById(owner, &ownerUser) && ownerUser.exists())
    ownerText = ownerUser.getUsername() + " (" + ownerText + ")";
  core::log::logWarningMessage(
      "Scratch path '" + scratchPath.getPath() + "' is owned by " + ownerText +
          " but the current process is running as " + current.getUsername() + " (uid " +
          std::to_string(current.getUserId()) +
          "). Re-run as the scratch path owner to avoid permission errors.",
      ERROR_LOCATION);
}

// The context diff of the two files; `output` is left as it is when they are equal. Each path
// is quoted for the shell: a scratch path may hold blanks or shell characters.
core::Error diffFiles(const core::FilePath& first, const core::FilePath& second,
                      std::string* output) {
  const std::string command = std::string(kDiffCommand) + " " + core::shell_utils::escape(first) +
                              " " + core::shell_utils::escape(second);
  // The shell drops an effective user that differs from the real one, so the child takes the
  // service user for all its ids first: the diff must not run as root.
  core::system::ProcessOptions options;
  options.threadSafe = true;
  options.effectiveIdsOnly = true;
  core::system::ProcessResult result;
  if (core::Error error = core::system::runCommand(command, options, &result)) {
    error.addOrUpdateProperty("description",
                              std::string("Could not run diff command:") + kDiffCommand);
    return error;
  }
  // diff exits with 0 for equal files, 1 for different ones and a higher number for trouble.
  // Status 1 is therefore a result here, and only what lies above it becomes an error.
  if (result.exitCode == 1) {
    *output = result.stdoutText;
    return core::Success();
  }
  if (result.exitCode > 1) {
    core::Error error =
        core::systemError(EINVAL,
                          std::string("diff command '") + kDiffCommand +
                              "' exited with failure status " + std::to_string(result.exitCode),
                          ERROR_LOCATION);
    error.addProperty("stdErr", result.stderrText);
    return error;
  }
  return core::Success();
}

// A private directory in the system's temporary directory, made in one step with mode 0700 and
// removed with everything in it when the command ends, whichever way it ends.
class TemporaryDirectory {
 public:
  // To be called before path(). Until it succeeds path_ is empty and the destructor has nothing to
  // remove.
  core::Error create() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
      return core::systemError(ec.value(), "Could not find the temporary directory",
                               ERROR_LOCATION);
    // mkdtemp replaces the six X characters in place, so this must be a writable string;
    // afterwards it holds the real name.
    std::string pattern = (base / "vexmoor-templates-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      // Saved first, because building the message allocates memory and may change errno.
      const int code = errno;
      return core::systemError(code, "Could not create a temporary directory in " + base.string(),
                               ERROR_LOCATION);
    }
    path_ = pattern;
    return core::Success();
  }
  // The error_code form of remove_all reports a failure without throwing; an exception leaving a
  // destructor would end the program.
  ~TemporaryDirectory() {
    if (path_.empty())
      return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
      core::log::logWarningMessage(
          "Could not remove the temporary directory " + path_ + ": " + ec.message(),
          ERROR_LOCATION);
    }
  }
  core::FilePath path() const { return core::FilePath(path_); }

 private:
  std::string path_;
};

// Prints "<name> is unchanged", or the name and the context diff from the built-in file.
core::Error printDiff(const core::FilePath& builtIn, const core::FilePath& scratch,
                      const char* name) {
  std::string output;
  if (core::Error error =
          diffFiles(builtIn.completeChildPath(name), scratch.completeChildPath(name), &output))
    return error;
  // diffFiles leaves the string empty for equal files, so emptiness is the sign for "unchanged".
  if (output.empty())
    std::cout << name << " is unchanged" << std::endl;
  else
    std::cout << name << "\n" << output << std::endl;
  return core::Success();
}

// Validate and diff: as the "server-user" value as given, on the scratch path, its owner checked.
core::Error prepareAsServiceUser(const Options& options, core::FilePath* scratchPath) {
  // The user changes before the lookup, so a launcher configuration needed for the scratch path is
  // read with the service user's rights.
  if (core::Error error = changeToServiceUser(options.serverUser()))
    return error;
  if (core::Error error = options.getPluginScratchPath(scratchPath))
    return error;
  warnIfScratchPathOwnerMismatch(*scratchPath);
  return core::Success();
}

}  // namespace

// Both lookups come before the change of user: they may need the launcher's configuration, and the
// user to change to may itself be named there.
int generateTemplates() {
  const Options& options = Options::getInstance();
  core::FilePath scratchPath;
  if (core::Error error = options.getPluginScratchPath(&scratchPath))
    return fail(error);
  std::string serviceUser;
  if (core::Error error = options.getServerUser(&serviceUser))
    return fail(error);
  if (core::Error error = changeToServiceUser(serviceUser))
    return fail(error);
  warnIfScratchPathOwnerMismatch(scratchPath);
  if (core::Error error = templating::ensureTemplateFiles(scratchPath, true, false))
    return fail(error);
  return 0;
}

// One bad template does not hide the other: the loop records the failure and goes on, so a single
// run shows the problems of both. Warnings alone leave the exit status at 0.
int validateTemplates() {
  const Options& options = Options::getInstance();
  core::FilePath scratchPath;
  if (core::Error error = prepareAsServiceUser(options, &scratchPath))
    return fail(error);
  if (core::Error error = templating::init(scratchPath, true))
    return fail(error);

  bool failed = false;
  for (const char* name : {templating::kJobTemplateName, templating::kServiceTemplateName}) {
    std::string yaml;
    std::string warnings;
    if (core::Error error = templating::validateTemplate(scratchPath, name, &yaml, &warnings)) {
      core::log::logError(error, ERROR_LOCATION);
      failed = true;
      continue;
    }
    if (options.getVerbose()) {
      // The std::string makes this a comparison of text, not of pointers. The service template
      // comes second, and the blank line sets its output apart from the job's.
      if (std::string(name) == templating::kServiceTemplateName)
        std::cout << "\n";
      std::cout << name << " produced the following YAML: \n" << yaml << "\n\n";
    }
    if (warnings.empty()) {
      std::cout << name << " validation completed with no errors" << std::endl;
      continue;
    }
    core::log::logWarningMessage(std::string(name) + " validation warnings occurred",
                                 ERROR_LOCATION);
    // Logs the warnings line by line. For "a\n\nb", of size 4, start takes the values 0, 2, 3 and
    // 5: "a" is logged, the empty piece is skipped, "b" is logged, and 5 ends the loop. A final
    // newline gives one more empty piece, skipped the same way.
    std::size_t start = 0;
    while (start <= warnings.size()) {
      std::size_t end = warnings.find('\n', start);
      if (end == std::string::npos)
        end = warnings.size();
      if (end > start)
        core::log::logWarningMessage("  * " + warnings.substr(start, end - start), ERROR_LOCATION);
      start = end + 1;
    }
  }
  // The YAML text ends in plain newlines and the branch with warnings writes no endl, so something
  // may still be buffered here.
  std::cout.flush();
  return failed ? kFailure : 0;
}

int diffTemplates() {
  const Options& options = Options::getInstance();
  core::FilePath scratchPath;
  if (core::Error error = prepareAsServiceUser(options, &scratchPath))
    return fail(error);
  // Tested up front, since diff would answer a missing file with a status above 1 and a less
  // direct message. This command does not create the files in the scratch path.
  if (!scratchPath.completeChildPath(templating::kJobTemplateName).exists() ||
      !scratchPath.completeChildPath(templating::kServiceTemplateName).exists()) {
    core::log::logErrorMessage(
        "Template files not found within scratch path: " + scratchPath.getPath(), ERROR_LOCATION);
    return kFailure;
  }

  // Made after the change of user, so the directory with mode 0700 belongs to the user the diff
  // child runs as. As a local object it is removed on each return below.
  TemporaryDirectory builtIn;
  if (core::Error error = builtIn.create())
    return fail(error);
  if (core::Error error = templating::ensureTemplateFiles(builtIn.path(), false, true))
    return fail(error);
  for (const char* name : {templating::kJobTemplateName, templating::kServiceTemplateName}) {
    // The built-in file is the first operand, so what was added in the scratch path shows as an
    // addition. Unlike in validate, the first error ends the command.
    if (core::Error error = printDiff(builtIn.path(), scratchPath, name))
      return fail(error);
  }
  return 0;
}

}  // namespace job_launcher::impls::kubernetes::template_commands
