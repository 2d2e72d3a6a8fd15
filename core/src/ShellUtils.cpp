/*
 * Builds command text for a POSIX shell. The free functions quote one word or wrap and join whole
 * commands, and only put strings together; nothing is run here. ShellCommand grows a single
 * command line and quotes arguments as it goes, while ShellArgs collects separate arguments
 * without quotes. In both, an EscapeMode sent through << affects what is added after it.
 */
#include <core/ShellUtils.hpp>

#include <core/StringUtils.hpp>

namespace core::shell_utils {

namespace {

// Accepts ASCII letters only, so "ls" stays bare while "python3", "/bin/ls" and an empty name get
// quoted.
bool isPlainProgramName(const std::string& name) {
  if (name.empty())
    return false;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter)
      return false;
  }
  return true;
}

}  // namespace

std::string escape(const std::string& text) {
  std::string result;
  result.reserve(text.size() + 2);
  result += '\'';
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, a double-quoted ' is
    // added and the quoting reopens: it's becomes 'it'"'"'s'.
    if (c == '\'')
      result += "'\"'\"'";
    else
      result += c;
  }
  result += '\'';
  return result;
}

std::string escape(const FilePath& path) {
  return escape(string_utils::toSystemEncoding(path.getPath()));
}

const FilePath& devNullPath() {
  static const FilePath devNull("/dev/null");
  return devNull;
}

namespace {
// Made while the program loads, so every thread later reads one finished value.
[[maybe_unused]] const FilePath& kDevNullAtLoad = devNullPath();
}  // namespace

std::string sequence(const std::string& first, const std::string& second) {
  return first + "; " + second;
}

std::string andThen(const std::string& first, const std::string& second) {
  return first + " && " + second;
}

// The parentheses make each side one unit even if it is a list itself. They also start subshells,
// so a cd inside does not outlast them.
std::string orElse(const std::string& first, const std::string& second) {
  return "(" + first + ") || (" + second + ")";
}

// Joined without parentheses, and | binds tighter than ; and &&: with "a; b" as first, only b
// feeds the pipe.
std::string pipe(const std::string& first, const std::string& second) {
  return first + " | " + second;
}

std::string redirectStderrToStdout(const std::string& command) {
  return "(" + command + ") 2>&1";
}

std::string discardAllOutput(const std::string& command) {
  // The order matters: 2>&1 copies where stdout points at that moment, so stdout has to go to
  // /dev/null first.
  return "(" + command + ") > /dev/null 2>&1";
}

std::string discardStderr(const std::string& command) {
  return "(" + command + ") 2> /dev/null";
}

std::string stdinFromDevNull(const std::string& command) {
  return "(" + command + ") < /dev/null";
}

// ---- ShellCommand ---------------------------------------------------------------------

ShellCommand::ShellCommand(const std::string& program)
    : command_(isPlainProgramName(program) ? program : escape(program)) {}

ShellCommand& ShellCommand::operator<<(EscapeMode mode) {
  escapeMode_ = mode;
  return *this;
}

ShellCommand& ShellCommand::operator<<(const std::string& arg) {
  command_ += ' ';
  // Outside EscapeAll the text goes in as it is and the shell interprets it, so the caller must
  // have quoted it.
  command_ += escapeMode_ == EscapeAll ? escape(arg) : arg;
  return *this;
}

ShellCommand& ShellCommand::operator<<(const FilePath& path) {
  command_ += ' ';
  // Paths are quoted whatever the current mode is.
  command_ += escape(path);
  return *this;
}

ShellCommand& ShellCommand::operator<<(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    *this << arg;
  return *this;
}

ShellCommand& ShellCommand::operator<<(const std::vector<FilePath>& paths) {
  for (const FilePath& path : paths)
    *this << path;
  return *this;
}

// ---- ShellArgs ------------------------------------------------------------------------

ShellArgs& ShellArgs::operator<<(EscapeMode mode) {
  escapeMode_ = mode;
  return *this;
}

ShellArgs& ShellArgs::operator<<(const std::string& arg) {
  args_.push_back(arg);
  return *this;
}

ShellArgs& ShellArgs::operator<<(const FilePath& path) {
  // The mode only chooses the encoding step here; no quotes are added, as each entry stays a
  // separate argument.
  args_.push_back(escapeMode_ == EscapeAll ? string_utils::toSystemEncoding(path.getPath())
                                           : path.getPath());
  return *this;
}

ShellArgs& ShellArgs::operator<<(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    *this << arg;
  return *this;
}

ShellArgs& ShellArgs::operator<<(const std::vector<FilePath>& paths) {
  for (const FilePath& path : paths)
    *this << path;
  return *this;
}

}  // namespace core::shell_utils
