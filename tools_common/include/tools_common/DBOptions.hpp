// The database options the tools share: the provider, the SQLite file, the PostgreSQL
// connection string (libpq's key=value form) and how the PostgreSQL password is read.

#ifndef TOOLS_COMMON_DB_OPTIONS_HPP
#define TOOLS_COMMON_DB_OPTIONS_HPP

#include <map>
#include <string>
#include <string_view>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

namespace CLI {
class App;
}

namespace tools {

// How the PostgreSQL password is obtained.
class ReadPassValue {
 public:
  enum Mode : int { None = 0, Stdin = 1, Interactive = 2 };

  ReadPassValue() = default;
  ReadPassValue(int value) : value_(value) {}  // NOLINT: used like the integer it is

  int value() const { return value_; }
  bool operator==(const ReadPassValue& other) const = default;

  // Accepts exactly "none", "stdin" or "interactive"; anything else fails with
  // "invalid value %q" and leaves the value as it was.
  core::Error Set(std::string_view text);
  // "none", "stdin", "interactive", or "unknown" for any other value.
  std::string String() const;
  // The type name shown in help.
  static std::string Type() { return "int"; }

 private:
  int value_ = None;
};

struct DBOptions {
  // "sqlite", "postgresql" or "memory".
  std::string Provider;
  std::string File;
  std::string Database;
  std::string Username;
  std::string ConnectionStr;
  ReadPassValue ReadPass;
  // Read according to ReadPass; empty when none was read.
  std::string Password;

  // Registers "db-provider", "sqlite-file" and "db-password" on the command, each writing
  // straight into its field, each defaulting to what the field holds now.
  void AddFlags(CLI::App& command);

  // HALVERY_DB_CONNECTION_STRING replaces the connection string when set; "user" and
  // "dbname" are taken from it (" user=<Username>" is appended when it has no user); then the
  // password is read unless ReadPass is none. Without "dbname": "Database name not found in
  // connection string", and no password is read.
  core::Error ReadOptionsFromEnv();
};

// Blank-separated key=value pairs: each field split at its first "=", key and value trimmed,
// quote characters stripped from both ends of the value; fields without "=" or with an empty
// key are skipped; a later key replaces an earlier one. Quotes do not group.
std::map<std::string, std::string> ParseKeyValuePairs(std::string_view input);

// Reads the password: interactive prompts "Enter postgresql database password: " on
// `outFd` and reads a line from the terminal `inFd` with echo off; otherwise one line is read
// from `inFd` up to its first line feed, `inFd` is closed and the line is returned trimmed of
// white space at both ends.
core::Result<std::string> readPassword(bool interactive, int inFd = 0, int outFd = 1);

}  // namespace tools

#endif  // TOOLS_COMMON_DB_OPTIONS_HPP
