// Runs of the built shiftlode against the PostgreSQL test server: a SQLite source made with the
// sqlite3 program, a target database of the test's own and the table-creation script, which the
// program reads from its fixed path. Each run happens in a child with a mount namespace of its
// own in which the test's script folder is that path.

#ifndef SHIFTLODE_TESTS_SHIFTLODE_TEST_SUPPORT_HPP
#define SHIFTLODE_TESTS_SHIFTLODE_TEST_SUPPORT_HPP

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shiftlode/Migration.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/ChildProgram.hpp>
#include <testing/PostgresTestServer.hpp>
#include <testing/ProductDatabase.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace shiftlode_test {

struct RunResult {
  int status = -1;
  std::string out;  // standard output: the screen copy of the log
  std::string err;  // standard error: bold, prompts, the flag parser's messages
  std::string log;  // the log file
};

struct RunOptions {
  RunOptions(std::vector<std::string> args = {}, std::string input = {},
             std::map<std::string, std::string> env = {}, uid_t uid = 0)
      : args(std::move(args)), input(std::move(input)), env(std::move(env)), uid(uid) {}

  std::vector<std::string> args;
  std::string input;  // standard input
  // Typed at a terminal, when set: the run gets one (a pseudo-terminal of util-linux's
  // `script`) as its controlling terminal. Without it the run has none.
  std::optional<std::string> typed;
  // Set over the fixture's environment (the target's connection string and password); an
  // empty value removes the variable.
  std::map<std::string, std::string> env;
  // Runs as this user id (and group id) when not 0.
  uid_t uid;
};

class Migration {
 public:
  explicit Migration(const testing_support::PgServer& server) : target_(server) {
    // Reachable by a run under another user id.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::create_directories(dir_.file("db"));
  }

  const testing_support::PgTestDatabase& target() const { return target_; }
  std::string dir() const { return dir_.str(); }
  std::string sqliteFile() const { return dir_.file("source.sqlite"); }
  std::string logFile() const { return dir_.file("migrate.log"); }

  // Runs SQL on the source with the sqlite3 program.
  void source(const std::string& sql) const {
    std::ofstream(dir_.file("source.sql"), std::ios::binary) << sql;
    const auto made = core::testing::runShell("sqlite3 -bail '" + sqliteFile() + "' < '" +
                                              dir_.file("source.sql") + "' 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
  }
  // The product's tables in the source.
  void productSource(const std::string& fixtures) const {
    const std::string failure = testing_support::createProductSQLite(fixtures, sqliteFile());
    ASSERT_EQ(failure, "");
  }
  // The table-creation script the run finds at its fixed path.
  void script(const std::string& text) const {
    std::ofstream(dir_.file("db/CreateTables.postgresql"), std::ios::binary) << text;
  }
  // psql on the target: the output.
  std::string target(const std::string& sql) const { return target_.run(sql); }
  // The target as pg_dump writes it (without the random key of its restrict lines).
  std::string dump() const {
    const testing_support::PgServer& s = target_.server();
    return core::testing::runShell("PGPASSWORD='" + s.password + "' pg_dump -h " + s.host + " -p " +
                                   s.port + " -U " + s.user + " -d " + target_.name() +
                                   " 2>&1 | grep -v '^\\\\\\(un\\)\\?restrict '")
        .output;
  }

  // The target's connection string and password, as an operator gives them.
  std::map<std::string, std::string> environment() const {
    return {{"HALVERY_DB_CONNECTION_STRING", target_.connectionString()},
            {"PGPASSWORD", target_.server().password}};
  }

  RunResult run(const RunOptions& options) const {
    std::map<std::string, std::string> env = environment();
    for (const auto& [name, value] : options.env)
      env[name] = value;
    std::vector<std::string> args = {"--sqlite-file=" + sqliteFile(), "--logfile=" + logFile()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::ofstream(dir_.file("stdin"), std::ios::binary) << options.input;
    // At a terminal, `script` runs the program with the terminal as its controlling one and
    // its three streams on the test's files; what is typed goes to `script`'s standard input.
    std::string program = VX_SHIFTLODE;
    if (options.typed) {
      std::ofstream(dir_.file("typed"), std::ios::binary) << *options.typed;
      std::string command = "exec " + quoted(VX_SHIFTLODE);
      for (const std::string& arg : args)
        command += " " + quoted(arg);
      command += " < " + quoted(dir_.file("stdin")) + " > " + quoted(dir_.file("stdout")) + " 2> " +
                 quoted(dir_.file("stderr"));
      args = {"--quiet", "--return", "--command", command, "/dev/null"};
      program = "/usr/bin/script";
    }
    test_support::ExecArguments exec(program, args, env);
    const std::string scratch = dir_.file("overlay");
    const testing_support::ChildResult child = testing_support::runInChild([&]() -> int {
      if (!testing_support::enterPrivateMountNamespace() ||
          !testing_support::showDirectoryAt(dir_.file("db"), kCreateTablesDir, scratch))
        return 90;
      const int in = ::open(dir_.file(options.typed ? "typed" : "stdin").c_str(), O_RDONLY);
      // At a terminal, what it shows (the typed text's echo) goes to a file of its own.
      const int out = ::open(dir_.file(options.typed ? "terminal" : "stdout").c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // No terminal of the test's (a developer's, say) is ever the run's.
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
          ::chdir(dir_.str().c_str()) != 0 || ::setsid() < 0)
        return 91;
      if (options.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(options.uid) != 0 ||
                               ::setuid(options.uid) != 0))
        return 92;
      ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
      return 93;
    });
    RunResult run;
    run.status = child.exitCode;
    run.err = options.typed ? testing_support::readFile(dir_.file("stderr")) : child.stderrText;
    run.out = testing_support::readFile(dir_.file("stdout"));
    run.log = testing_support::readFile(logFile());
    return run;
  }

  // The run, with the messages of both outputs when its status is not the expected one.
  RunResult expectRun(int status, const RunOptions& options = {}) const {
    RunResult result = run(options);
    EXPECT_EQ(result.status, status) << "standard output:\n"
                                     << result.out << "\nstandard error:\n"
                                     << result.err;
    return result;
  }

  static constexpr const char* kCreateTablesDir = "/usr/lib/vexmoor-server/db";

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  testing_support::TempDir dir_;
  testing_support::PgTestDatabase target_;
};

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace shiftlode_test

// Skips the test, visibly, unless it can run migrations: root (for the mount namespace) and
// the PostgreSQL test server. Declares `pgServer`.
#define VX_REQUIRE_MIGRATION_RUNS(pgServer) \
  VX_REQUIRE_ROOT();                        \
  VX_REQUIRE_PG(pgServer)

#endif  // SHIFTLODE_TESTS_SHIFTLODE_TEST_SUPPORT_HPP
