/*
 * Tests how database options are gathered from a connection string, the environment and
 * command-line flags, and how a password is read. The option tests are tables of rows, each run
 * against a fresh DBOptions. The password tests use real descriptors: a forked child with a pipe
 * as standard input, a pseudo-terminal driven from its master side while a thread reads, and a
 * plain pipe where a terminal is required.
 */
#include <tools_common/DBOptions.hpp>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/ScopedEnv.hpp>
#include <tools_common/Errors.hpp>

namespace tools {
namespace {

using EnvVar = testing_support::ScopedEnvVar;

TEST(ParseKeyValuePairs, EdgeRows) {
  using Map = std::map<std::string, std::string>;
  // The rows fix the edge cases: the first equals sign splits key from value, words without a key
  // or an equals sign are dropped, and the last duplicate wins. Splitting at whitespace comes
  // before quotes are removed, so a quoted value with a space keeps only its first part, as in the
  // last row.
  const std::vector<std::pair<std::string, Map>> rows = {
      {"host=db port=5432 dbname='prod'", {{"host", "db"}, {"port", "5432"}, {"dbname", "prod"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=x flag", {}},
      {"", {}},
      {"  \t k=\"v\"  ", {{"k", "v"}}},
      {"k='' k2=\"'x'\"", {{"k", ""}, {"k2", "x"}}},
      {"k=1 k=2", {{"k", "2"}}},
      {"password='a b'", {{"password", "a"}}},
  };
  for (const auto& [input, expected] : rows)
    EXPECT_EQ(ParseKeyValuePairs(input), expected) << input;
}

TEST(DBOptions, ReadOptionsFromEnv) {
  struct Row {
    const char* env;
    std::string preset;
    std::string connection;
    std::string username;
    std::string database;
    std::string error;
  };
  // An empty variable counts as absent and leaves the preset in place, while a non-empty one
  // replaces the preset completely: with "host=db" the preset's dbname is gone, hence the error. A
  // string without a user gets the Username field appended, and a user in the string overwrites
  // that field. The connection string and username are expected to be filled in even when the
  // database name is missing.
  const std::vector<Row> rows = {
      {nullptr, "host=localhost port=5432 dbname=vexmoor",
       "host=localhost port=5432 dbname=vexmoor user=vexmoor", "vexmoor", "vexmoor", ""},
      {"host=db dbname=prod user=alice", "dbname=x", "host=db dbname=prod user=alice", "alice",
       "prod", ""},
      {"", "host=db user=bob", "host=db user=bob", "bob", "",
       "Database name not found in connection string"},
      {"host=db", "dbname=x", "host=db user=vexmoor", "vexmoor", "",
       "Database name not found in connection string"},
  };
  for (const Row& row : rows) {
    EnvVar env("HALVERY_DB_CONNECTION_STRING", row.env);
    DBOptions options;
    options.Username = "vexmoor";
    options.ConnectionStr = row.preset;
    const core::Error error = options.ReadOptionsFromEnv();
    EXPECT_EQ(error ? errorText(error) : "", row.error) << row.preset;
    EXPECT_EQ(options.ConnectionStr, row.connection);
    EXPECT_EQ(options.Username, row.username);
    EXPECT_EQ(options.Database, row.database);
    EXPECT_EQ(options.Password, "");
  }
}

TEST(DBOptions, FlagsWriteTheFieldsAndCheckThePasswordMode) {
  struct Row {
    std::vector<std::string> args;
    std::string provider;
    std::string file;
    // Numeric form of the password mode: 0 is none, 1 is stdin and 2 is interactive.
    int readPass;
    std::string error;
  };
  // The last row shows that mode names are case-sensitive and that a rejected one leaves the mode
  // at 0. The rows also cover both ways of passing a value, as a separate argument and after an
  // equals sign.
  const std::vector<Row> rows = {
      {{}, "sqlite", "/var/lib/x.sqlite", 0, ""},
      {{"--db-provider", "postgresql", "--db-password", "stdin"},
       "postgresql",
       "/var/lib/x.sqlite",
       1,
       ""},
      {{"--sqlite-file=/tmp/f", "--db-password=interactive"}, "sqlite", "/tmp/f", 2, ""},
      {{"--db-password", "Interactive"},
       "sqlite",
       "/var/lib/x.sqlite",
       0,
       "invalid value \"Interactive\""},
  };
  for (const Row& row : rows) {
    DBOptions options;
    options.Provider = "sqlite";
    options.File = "/var/lib/x.sqlite";
    CLI::App app("test");
    options.AddFlags(app);
    // CLI11 takes a vector of arguments in reverse order, consuming it from the back, so the row
    // is copied backwards.
    std::vector<std::string> args(row.args.rbegin(), row.args.rend());
    std::string error;
    try {
      app.parse(args);
    } catch (const CLI::ParseError& e) {
      error = e.what();
    }
    // The message is only searched for the expected part, because the parser may put its own words
    // around it.
    if (row.error.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_EQ(options.Provider, row.provider);
    EXPECT_EQ(options.File, row.file);
    EXPECT_EQ(options.ReadPass.value(), row.readPass);
  }
  DBOptions options;
  CLI::App app("test");
  options.AddFlags(app);
  const std::string help = app.help();
  EXPECT_NE(help.find("The database provider, one of \"sqlite\" or \"postgres\""),
            std::string::npos)
      << help;
  // The word after the flag is the type name shown to users; it matches what ReadPassValue::Type()
  // returns.
  EXPECT_NE(help.find("--db-password int"), std::string::npos) << help;
}

TEST(ReadPassValue, TextForms) {
  EXPECT_EQ(ReadPassValue(0).String(), "none");
  EXPECT_EQ(ReadPassValue(1).String(), "stdin");
  EXPECT_EQ(ReadPassValue(2).String(), "interactive");
  // A number outside the known modes still has a text form.
  EXPECT_EQ(ReadPassValue(7).String(), "unknown");
  EXPECT_EQ(ReadPassValue::Type(), "int");
  ReadPassValue value(1);
  // The trailing space makes the name invalid, since Set does not trim, and the failed call must
  // leave the earlier mode 1 untouched.
  EXPECT_EQ(errorText(value.Set("none ")), "invalid value \"none \"");
  EXPECT_EQ(value.value(), 1);
}

// Reads the password in a child whose standard input is a pipe fed with `input`; the child
// reports the result and whether its standard input was closed afterwards.
std::string passwordFromStdin(const std::string& input) {
  int fds[2];
  if (::pipe(fds) != 0)
    return "pipe failed";
  // Nothing reads the pipe yet, so the whole input has to fit in its buffer or this write would
  // block. The write end is closed before the fork so that the child meets end of file after the
  // input.
  core::testing::writeText(fds[1], input);
  ::close(fds[1]);
  auto child = testing_support::detail::forkWithPipe([&](int out) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    auto password = readPassword(false);
    std::string report = password ? "ok:" + *password : "error:" + errorText(password.error());
    // F_GETFD fails on a descriptor that is not open, which tells whether readPassword closed
    // standard input.
    report += ::fcntl(0, F_GETFD) == -1 ? " (closed)" : " (open)";
    core::testing::writeText(out, report);
    return 0;
  });
  ::close(fds[0]);
  const std::string report = child.written;
  return report;
}

// Only the first line counts; whitespace around it is trimmed and inner spaces stay. A line must
// end in a newline: "secret" without one is an EOF error, not a password. Standard input is closed
// after a success and left open after these failures.
TEST(ReadPassword, FromStandardInput) {
  EXPECT_EQ(passwordFromStdin("secret\n"), "ok:secret (closed)");
  EXPECT_EQ(passwordFromStdin("  s p \t\nrest\n"), "ok:s p (closed)");
  EXPECT_EQ(passwordFromStdin(std::string(10000, 'x') + "\n"),
            "ok:" + std::string(10000, 'x') + " (closed)");
  EXPECT_EQ(passwordFromStdin("secret"),
            "error:Failed to read database password from stdin: EOF (open)");
  EXPECT_EQ(passwordFromStdin(""), "error:Failed to read database password from stdin: EOF (open)");
}

TEST(ReadPassword, InteractivePromptsOnATerminalWithoutEcho) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Starts as a successful empty string and is assigned by the reader thread, so it may be looked
  // at only after the join.
  core::Result<std::string> password = std::string();
  std::thread reader([&] { password = readPassword(true, slave, out[1]); });
  // The prompt comes first; only then is the terminal switched to no echo and read.
  std::string prompt;
  const std::string expected = "Enter postgresql database password: ";
  // A read from a pipe may return just part of the prompt, so pieces are collected until the
  // expected length is reached.
  while (prompt.size() < expected.size()) {
    char buffer[64];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    prompt.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(prompt, expected);
  // Wait until echo is off, then type.
  termios mode{};
  // Typing before echo is off would put the characters on the master side and make the echo check
  // below fail.
  do {
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
  } while ((mode.c_lflag & ECHO) != 0);
  core::testing::writeText(master, "pa ss\n");
  reader.join();
  ASSERT_TRUE(password) << errorText(password.error());
  EXPECT_EQ(*password, "pa ss");
  // Nothing was echoed on the terminal, and echo is back on.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[64];
  // The slave is still open, so a blocking read would wait here; in non-blocking mode a result of
  // zero or less means that nothing was echoed.
  EXPECT_LE(::read(master, echoed, sizeof echoed), 0);
  ASSERT_EQ(::tcgetattr(slave, &mode), 0);
  EXPECT_NE(mode.c_lflag & ECHO, 0u);
  ::close(master);
  ::close(slave);
  ::close(out[0]);
  ::close(out[1]);
}

TEST(ReadPassword, InteractiveNeedsATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int sink = ::open("/dev/null", O_WRONLY);
  // The pipe stays empty with its write end open, so the call must fail on the missing terminal
  // rather than wait for a line.
  auto password = readPassword(true, fds[0], sink);
  ASSERT_FALSE(password);
  // rfind from position 0 tests for a prefix; the reason after it is left open and printed on
  // failure.
  EXPECT_EQ(errorText(password.error()).rfind("Failed to read database password: ", 0), 0u)
      << errorText(password.error());
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(sink);
}

}  // namespace
}  // namespace tools
