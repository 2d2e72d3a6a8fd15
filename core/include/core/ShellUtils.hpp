// Building command texts for /bin/sh and argument vectors for programs run without a shell.

#ifndef CORE_SHELL_UTILS_HPP
#define CORE_SHELL_UTILS_HPP

#include <concepts>
#include <string>
#include <type_traits>
#include <vector>

#include <shared_core/FilePath.hpp>
#include <shared_core/SafeConvert.hpp>

namespace core::shell_utils {

// How ShellCommand treats text arguments. Any value other than EscapeAll behaves as
// EscapeFilesOnly; paths are quoted in every mode.
enum EscapeMode : int { EscapeAll = 0, EscapeFilesOnly = 1 };

// Plain integers; bool and the character types are left out so that a stray char never
// turns into its code point on a command line.
template <typename T>
concept ShellInteger =
    std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool> &&
    !std::same_as<std::remove_cv_t<T>, char> && !std::same_as<std::remove_cv_t<T>, signed char> &&
    !std::same_as<std::remove_cv_t<T>, unsigned char> &&
    !std::same_as<std::remove_cv_t<T>, wchar_t> && !std::same_as<std::remove_cv_t<T>, char8_t> &&
    !std::same_as<std::remove_cv_t<T>, char16_t> && !std::same_as<std::remove_cv_t<T>, char32_t>;

// The text as one single-quoted word: every ' becomes '"'"'. Nothing else has a meaning
// inside single quotes, so the result is one literal word whatever the text holds.
std::string escape(const std::string& text);
std::string escape(const FilePath& path);

// The path "/dev/null", made before main runs.
const FilePath& devNullPath();

// Joining two commands. The operands are used exactly as given.
std::string sequence(const std::string& first, const std::string& second);
std::string andThen(const std::string& first, const std::string& second);
std::string orElse(const std::string& first, const std::string& second);
std::string pipe(const std::string& first, const std::string& second);

// Redirections; the command is put in parentheses so they apply to all of it.
std::string redirectStderrToStdout(const std::string& command);
std::string discardAllOutput(const std::string& command);
std::string discardStderr(const std::string& command);
std::string stdinFromDevNull(const std::string& command);

// A command text under construction: the program, then one argument per append.
class ShellCommand {
 public:
  // A name of ASCII letters only stays as it is; any other name (a path, "my-tool", the
  // empty name) is quoted.
  explicit ShellCommand(const std::string& program);

  ShellCommand& operator<<(EscapeMode mode);
  ShellCommand& operator<<(const std::string& arg);
  ShellCommand& operator<<(const char* arg) { return *this << std::string(arg ? arg : ""); }
  ShellCommand& operator<<(const FilePath& path);
  ShellCommand& operator<<(const std::vector<std::string>& args);
  ShellCommand& operator<<(const std::vector<FilePath>& paths);
  template <ShellInteger T>
  ShellCommand& operator<<(T number) {
    command_ += ' ';
    command_ += safe_convert::numberToString(number, true);
    return *this;
  }

  // The text handed to the shell.
  const std::string& string() const { return command_; }
  EscapeMode escapeMode() const { return escapeMode_; }

 private:
  std::string command_;
  EscapeMode escapeMode_ = EscapeAll;
};

// An argument vector for a program started directly; nothing is ever quoted.
class ShellArgs {
 public:
  ShellArgs& operator<<(EscapeMode mode);
  ShellArgs& operator<<(const std::string& arg);
  ShellArgs& operator<<(const char* arg) { return *this << std::string(arg ? arg : ""); }
  ShellArgs& operator<<(const FilePath& path);
  ShellArgs& operator<<(const std::vector<std::string>& args);
  ShellArgs& operator<<(const std::vector<FilePath>& paths);
  template <ShellInteger T>
  ShellArgs& operator<<(T number) {
    args_.push_back(safe_convert::numberToString(number, true));
    return *this;
  }

  const std::vector<std::string>& args() const { return args_; }
  EscapeMode escapeMode() const { return escapeMode_; }

 private:
  std::vector<std::string> args_;
  EscapeMode escapeMode_ = EscapeAll;
};

}  // namespace core::shell_utils

#endif  // CORE_SHELL_UTILS_HPP
