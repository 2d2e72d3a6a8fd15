#include <core/system/Subprocesses.hpp>

#include <cctype>

#include <boost/regex.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/FileSerializer.hpp>
#include <core/RegexUtils.hpp>
#include <core/ShellUtils.hpp>
#include <core/StringUtils.hpp>
#include <core/system/Process.hpp>

namespace core::system {

namespace {

bool isDigits(const std::string& text) {
  if (text.empty())
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

bool isBlank(const std::string& text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

bool procFsExists() {
  return FilePath("/proc").exists();
}

// The parent pid of one stat line, or -1 after logging why the line is unusable.
int parentPidOf(const std::string& stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    log::logErrorMessage("no closing parenthesis", ERROR_LOCATION);
    return -1;
  }
  const std::size_t digits = stat.find_first_of("0123456789", close);
  if (digits == std::string::npos) {
    log::logErrorMessage("no integer after closing parenthesis", ERROR_LOCATION);
    return -1;
  }
  const std::size_t end = stat.find_first_not_of("0123456789", digits);
  if (end == std::string::npos) {
    log::logErrorMessage("no non-int after first int", ERROR_LOCATION);
    return -1;
  }
  const int ppid = safe_convert::stringToInt(stat.substr(digits, end - digits), -1);
  if (ppid == -1)
    log::logErrorMessage("unrecognized parent process id", ERROR_LOCATION);
  return ppid;
}

}  // namespace

std::vector<SubprocInfo> getSubprocesses(PidType pid) {
  return getSubprocessesViaProcFs(pid);
}

std::vector<SubprocInfo> getSubprocessesViaProcFs(PidType pid) {
  if (!procFsExists())
    return getSubprocessesViaPgrep(pid);

  std::vector<SubprocInfo> children;
  std::vector<FilePath> entries;
  Error error = FilePath("/proc").getChildren(entries);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return children;
  }

  for (const FilePath& entry : entries) {
    if (!isDigits(entry.getFilename()))
      continue;

    std::string stat;
    if (readStringFromFile(entry.completeChildPath("stat"), &stat))
      continue;

    const int ppid = parentPidOf(stat);
    if (ppid == -1 || ppid != pid)
      continue;

    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos) {
      log::logErrorMessage("no opening parenthesis", ERROR_LOCATION);
      continue;
    }
    if (open < 2) {
      log::logErrorMessage("no pid before exe name", ERROR_LOCATION);
      continue;
    }
    if (close < open) {
      log::logErrorMessage("closing paren before open paren", ERROR_LOCATION);
      continue;
    }

    // The character before "(" is the separating space.
    const int childPid = safe_convert::stringToInt(stat.substr(0, open - 1), -1);
    if (childPid == -1) {
      log::logErrorMessage("unrecognized child process id", ERROR_LOCATION);
      continue;
    }
    children.push_back(SubprocInfo{childPid, stat.substr(open + 1, close - open - 1)});
  }
  return children;
}

std::vector<SubprocInfo> getSubprocessesViaPgrep(PidType pid) {
  std::vector<SubprocInfo> children;

  shell_utils::ShellCommand command("pgrep");
  command << "-P" << pid << "-l";
  ProcessResult result;
  result.exitCode = -1;
  Error error =
      runCommand(shell_utils::redirectStderrToStdout(command.string()), ProcessOptions(), &result);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return children;
  }
  // pgrep exits 1 when there is no child: an empty answer, not a failure.
  if (result.exitCode != 0)
    return children;

  static const boost::regex kLine("^(\\d+)\\s+(.+)");
  for (const std::string& line : string_utils::split(result.stdoutText, "\n")) {
    if (line.empty() || isBlank(line))
      continue;
    boost::smatch match;
    if (!regex_utils::match(line.begin(), line.end(), match, kLine)) {
      log::logErrorMessage("Unrecognized output from pgrep -l: '" + line + "'", ERROR_LOCATION);
      continue;
    }
    const int childPid = safe_convert::stringToInt(match[1].str(), -1);
    if (childPid == -1)
      continue;
    children.push_back(SubprocInfo{childPid, match[2].str()});
  }
  return children;
}

FilePath currentWorkingDir(PidType pid) {
  return currentWorkingDirViaProcFs(pid);
}

FilePath currentWorkingDirViaProcFs(PidType pid) {
  if (!procFsExists())
    return currentWorkingDirViaLsof(pid);

  const FilePath cwd = FilePath("/proc").completePath(std::to_string(pid)).completePath("cwd");
  if (!cwd.isSymlink() || !cwd.exists())
    return FilePath();
  // The kernel's link still reaches a removed directory, but its text then names a path
  // that is gone ("<path> (deleted)"): only a target that exists under that name counts.
  const FilePath target = cwd.resolveSymlink();
  if (!target.exists())
    return FilePath();
  return target;
}

Error currentWorkingDirViaLsof(PidType pid, FilePath* pCwd) {
  *pCwd = FilePath();

  shell_utils::ShellCommand command("lsof");
  command << shell_utils::EscapeFilesOnly << "-a"
          << "-p" << pid << "-d cwd"
          << "-Fn";
  ProcessResult result;
  result.exitCode = -1;
  Error error = runCommand(command.string(), ProcessOptions(), &result);
  if (error)
    return error;

  if (result.exitCode != 0) {
    std::string message =
        "Failed to run lsof - exited with code " + safe_convert::numberToString(result.exitCode);
    if (!result.stderrText.empty())
      message += " (" + result.stderrText + ")";
    return unknownError(message, ERROR_LOCATION);
  }

  const std::string& output = result.stdoutText;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos)
      end = output.size();
    if (output[start] == 'n') {
      *pCwd = FilePath(output.substr(start + 1, end - start - 1));
      return Success();
    }
    start = end + 1;
  }
  return Success();
}

FilePath currentWorkingDirViaLsof(PidType pid) {
  FilePath cwd;
  Error error = currentWorkingDirViaLsof(pid, &cwd);
  if (error)
    log::logError(error, ERROR_LOCATION);
  return cwd;
}

}  // namespace core::system
