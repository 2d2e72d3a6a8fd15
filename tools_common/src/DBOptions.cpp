/*
 * Collects the settings for a database connection from command-line flags, an environment variable
 * and, when asked, a password prompt or standard input. AddFlags binds the flags to the fields of
 * a DBOptions, so parsing the command line has to come before ReadOptionsFromEnv, which uses the
 * chosen password mode. ReadOptionsFromEnv then takes the connection string apart with
 * ParseKeyValuePairs to fill in the user and database names, and calls readPassword last. Failures
 * travel back as core::Error values; just the flag callback throws, because CLI11 expects that.
 */
#include <tools_common/DBOptions.hpp>

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include <shared_core/system/PosixSystem.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Quote.hpp>

namespace tools {

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The result is a view into `text`, so it must not outlive the characters behind it. Text of
// blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos)
    return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  // For "  ab " first is 2 and last is 3, so two characters are kept.
  return text.substr(first, last - first + 1);
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to nothing both come back as an empty string; a std::string
  // cannot be built from a null pointer.
  return value != nullptr ? value : "";
}

core::Error errnoError(int code) {
  return core::systemError(code, ERROR_LOCATION);
}

// A line from a terminal with echo off, as a password prompt reads it; the line feed (and a
// carriage return before it) is not part of the result.
core::Result<std::string> readTerminalLine(int fd) {
  termios old{};
  if (tcgetattr(fd, &old) != 0)
    return core::unexpected(errnoError(errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Canonical mode lets the terminal handle erasing and hand over whole lines, and ISIG keeps the
  // interrupt key working during the prompt.
  quiet.c_lflag |= ICANON | ISIG;
  // The Enter key's carriage return arrives as a line feed, which is what ends the loop below.
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0)
    return core::unexpected(errnoError(errno));
  std::string line;
  core::Error failure;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // Kept instead of returned, so that the terminal gets its old settings back first; errno is
      // read before that call can change it.
      failure = errnoError(errno);
      break;
    }
    if (n == 0) {
      // End of input counts as an error only when nothing was typed; after some characters it ends
      // the line.
      if (line.empty())
        failure = newError("EOF", ERROR_LOCATION);
      break;
    }
    if (c == '\n')
      break;
    line += c;
  }
  tcsetattr(fd, TCSANOW, &old);
  if (failure)
    return core::unexpected(failure);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

// Standard input up to and including its first line feed.
core::Result<std::string> readLine(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return core::unexpected(errnoError(errno));
    if (n == 0)
      return core::unexpected(newError("EOF", ERROR_LOCATION));
    data.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = data.find('\n');
    if (end != std::string::npos) {
      // Bytes read beyond the line feed are dropped: "abc\nxyz" gives "abc\n". Input that ends
      // without a line feed is an error instead.
      data.resize(end + 1);
      return data;
    }
  }
}

}  // namespace

// Matches the exact lower-case words; any other text leaves the earlier value in place.
core::Error ReadPassValue::Set(std::string_view text) {
  if (text == "none")
    value_ = None;
  else if (text == "stdin")
    value_ = Stdin;
  else if (text == "interactive")
    value_ = Interactive;
  else
    return newError("invalid value " + quote(text), ERROR_LOCATION);
  return core::Success();
}

std::string ReadPassValue::String() const {
  switch (value_) {
    case None:
      return "none";
    case Stdin:
      return "stdin";
    case Interactive:
      return "interactive";
    default:
      return "unknown";
  }
}

void DBOptions::AddFlags(CLI::App& command) {
  command
      .add_option("--db-provider", Provider,
                  "The database provider, one of \"sqlite\" or \"postgres\"")
      ->capture_default_str();
  command.add_option("--sqlite-file", File, "SQLite database file, if applicable")
      ->capture_default_str();
  command
      .add_option_function<std::string>(
          "--db-password",
          [this](const std::string& text) {
            const core::Error error = ReadPass.Set(text);
            if (error)
              throw CLI::ValidationError("--db-password", errorText(error));
          },
          "How to read the database password, one of \"none\", \"stdin\", or \"interactive\"")
      ->type_name(ReadPassValue::Type())
      ->default_str(ReadPass.String());
}

core::Error DBOptions::ReadOptionsFromEnv() {
  const std::string fromEnv = environment("HALVERY_DB_CONNECTION_STRING");
  // A non-empty environment value replaces the connection string wholly; nothing is merged.
  if (!fromEnv.empty())
    ConnectionStr = fromEnv;
  const auto pairs = ParseKeyValuePairs(ConnectionStr);
  if (auto user = pairs.find("user"); user != pairs.end())
    Username = user->second;
  else
    ConnectionStr += " user=" + Username;
  const auto dbname = pairs.find("dbname");
  if (dbname == pairs.end())
    return newError("Database name not found in connection string", ERROR_LOCATION);
  Database = dbname->second;
  // Reached only once a database name is known, so nobody is asked for a password in vain.
  if (ReadPass.value() != ReadPassValue::None) {
    auto password = readPassword(ReadPass.value() == ReadPassValue::Interactive);
    if (!password)
      return password.error();
    Password = *password;
  }
  return core::Success();
}

// Splits at blanks, then at the first '=' of each field: "user='ann' flag opt=a=b" gives user →
// ann and opt → a=b, while flag is skipped. A repeated key keeps its last value.
std::map<std::string, std::string> ParseKeyValuePairs(std::string_view input) {
  std::map<std::string, std::string> pairs;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t start = input.find_first_not_of(kBlanks, pos);
    if (start == std::string_view::npos)
      break;
    std::size_t end = input.find_first_of(kBlanks, start);
    if (end == std::string_view::npos)
      end = input.size();
    pos = end;
    const std::string_view field = input.substr(start, end - start);
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos)
      continue;
    const std::string_view key = trim(field.substr(0, equals));
    std::string_view value = trim(field.substr(equals + 1));
    while (!value.empty() && (value.front() == '\'' || value.front() == '"'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"'))
      value.remove_suffix(1);
    if (key.empty())
      continue;
    pairs[std::string(key)] = std::string(value);
  }
  return pairs;
}

core::Result<std::string> readPassword(bool interactive, int inFd, int outFd) {
  if (interactive) {
    if (!core::system::posix::writeAll(outFd, "Enter postgresql database password: "))
      return core::unexpected(
          wrapAfter("Failed to read database password: ", errnoError(errno), ERROR_LOCATION));
    auto line = readTerminalLine(inFd);
    if (!line)
      return core::unexpected(
          wrapAfter("Failed to read database password: ", line.error(), ERROR_LOCATION));
    return *line;
  }
  auto line = readLine(inFd);
  if (!line)
    return core::unexpected(
        wrapAfter("Failed to read database password from stdin: ", line.error(), ERROR_LOCATION));
  // Standard input serves for one password only, since the descriptor is closed after a successful
  // read.
  if (::close(inFd) != 0)
    return core::unexpected(
        wrapAfter("Failed to close stdin: ", errnoError(errno), ERROR_LOCATION));
  // Blanks around a piped password are removed along with the line feed; a typed one keeps them.
  return std::string(trim(*line));
}

}  // namespace tools
