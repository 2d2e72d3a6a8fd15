/*
 * Runs a small child program with chosen command lines, configuration files and environment
 * variables, and checks how its options are read from its exit code, stdout and stderr. The child
 * prints a status line with the parser's verdict and the values it ended up with, so one run shows
 * both the decision and its result. Configuration files lie in a temporary directory that lives as
 * long as the test, which keeps their paths valid for each run. The last test needs no child: it
 * calls the helpers that search argv directly.
 */
#include <core/ProgramOptions.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <testing/ChildProgram.hpp>
#include <testing/TestPaths.hpp>

using test_support::runChild;

namespace {

const std::string kOptionsProgram = VX_OPTIONS_PROGRAM;

std::string writeFile(const testing_support::TempDir& dir, const std::string& name,
                      const std::string& text) {
  std::string path = dir.file(name);
  // The temporary stream closes at the end of the statement, so the child started next finds the
  // complete file.
  std::ofstream(path) << text;
  return path;
}

}  // namespace

// In the status line, exit tells whether the program is to stop and code what it stops with. A
// finished check therefore gives exit=1 in both outcomes, with code=1 for a bad file and code=0
// for a good one.
TEST(ProgramOptions, CheckModeReportsUnknownKeysOnStdout) {
  testing_support::TempDir dir;
  std::string bad = writeFile(dir, "bad.conf", "site-name=x\ncolour=red\nshape=round\n");
  std::string good = writeFile(dir, "good.conf", "site-name=x\n");

  auto failed = runChild(kOptionsProgram, {"--check-config", "--config-file", bad});
  EXPECT_EQ(1, failed.exitCode);
  // The whole output is compared: the unknown keys come in file order, one to a line, and the
  // known site-name is not among them, though its value is still read.
  EXPECT_EQ("[FAIL] Config file " + bad + ": unrecognized option(s):\n  - colour\n  - shape\n" +
                "status exit=1 code=1 help=0 site-name=x verbosity=0\n",
            failed.out);

  auto passed = runChild(kOptionsProgram, {"--check-config", "--config-file=" + good});
  EXPECT_EQ(0, passed.exitCode);
  // A result of 0 from find means that the output begins with this text; the rest of the status
  // line is left open.
  EXPECT_EQ(0u, passed.out.find("[PASS] Config file " + good +
                                ": no unrecognized options found\n"
                                "status exit=1 code=0"));

  // With this variable set the child carries on after a passed check, so the same good file now
  // gives exit=0.
  auto continued =
      runChild(kOptionsProgram, {"--check-config", "--config-file=" + good}, {{"VX_TEST_CONTINUE", "1"}});
  EXPECT_NE(std::string::npos, continued.out.find("status exit=0 code=0"));

  auto missing = runChild(kOptionsProgram, {"--check-config", "--config-file", dir.file("nope.conf")});
  EXPECT_EQ(1, missing.exitCode);
  // A file that cannot be opened is reported on stderr, unlike the verdict of a check, which goes
  // to stdout.
  EXPECT_NE(std::string::npos, missing.err.find("Unable to open config file: "));

  // Having nothing to check counts as a failure, so a script cannot take it for a pass.
  auto noFile = runChild(kOptionsProgram, {"--check-config"});
  EXPECT_EQ(1, noFile.exitCode);
  EXPECT_EQ(0u, noFile.out.find("[FAIL] No configuration file found to validate; specify one "
                                "with --config-file\n"));
}

// The alias gives the same verdict on stdout as --check-config. The warning goes to stderr alone,
// so a reader of stdout sees no difference.
TEST(ProgramOptions, TestConfigIsADeprecatedAliasWithAWarning) {
  testing_support::TempDir dir;
  std::string good = writeFile(dir, "good.conf", "site-name=x\n");
  auto result = runChild(kOptionsProgram, {"--test-config", "--config-file", good});
  EXPECT_EQ(0, result.exitCode);
  EXPECT_EQ(0u, result.out.find("[PASS] Config file " + good));
  EXPECT_EQ(
      "Warning: --test-config is deprecated and will be removed in a future release; use "
      "--check-config instead.\n",
      result.err);
}

TEST(ProgramOptions, HelpAndErrors) {
  testing_support::TempDir dir;
  // This file can be opened but lacks the required site-name, so it separates the two cases: help
  // succeeds with it, and the plain run below fails.
  std::string empty = writeFile(dir, "empty.conf", "");

  // Help comes before the required-option check.
  auto help = runChild(kOptionsProgram, {"--help", "--config-file", empty});
  EXPECT_EQ(0, help.exitCode);
  EXPECT_NE(std::string::npos, help.out.find("--check-config"));
  EXPECT_NE(std::string::npos, help.out.find("--verbosity"));
  EXPECT_NE(std::string::npos, help.out.find("help=1"));

  // Help cannot be given when the named file cannot be opened.
  auto helpNoFile = runChild(kOptionsProgram, {"--help", "--config-file", dir.file("nope")});
  EXPECT_EQ(1, helpNoFile.exitCode);
  EXPECT_EQ(std::string::npos, helpNoFile.out.find("--check-config"));

  auto required = runChild(kOptionsProgram, {"--config-file", empty});
  EXPECT_EQ(1, required.exitCode);
  EXPECT_EQ("Required option site-name not specified in config file " + empty + "\n", required.err);

  auto unknown = runChild(kOptionsProgram, {"--bogus"});
  EXPECT_EQ(1, unknown.exitCode);
  EXPECT_EQ("unrecognised option '--bogus' on command line\n", unknown.err);

  auto badValue = runChild(kOptionsProgram, {"--verbosity", "lots"});
  EXPECT_EQ(1, badValue.exitCode);
  // Only the end of the message is checked, which tells the source of the bad value; the wording
  // before it is left open.
  EXPECT_NE(std::string::npos, badValue.err.find(" on command line\n"));

  // The required key is present here, so the failure can only come from "many", which is no
  // number.
  std::string malformed = writeFile(dir, "malformed.conf", "site-name=x\nverbosity=many\n");
  auto badFile = runChild(kOptionsProgram, {"--config-file", malformed});
  EXPECT_EQ(1, badFile.exitCode);
  EXPECT_EQ(0u, badFile.err.find("Error reading " + malformed + ": "));

  // The same file is used twice: a normal run rejects it and names the key, while a run with
  // --setup-db accepts it.
  std::string unknownKey = writeFile(dir, "unknown.conf", "site-name=x\ncolour=red\n");
  auto badKey = runChild(kOptionsProgram, {"--config-file", unknownKey});
  EXPECT_EQ(1, badKey.exitCode);
  EXPECT_NE(std::string::npos, badKey.err.find("colour"));

  // Set-up mode tolerates keys an older file may hold.
  auto setupDb = runChild(kOptionsProgram, {"--setup-db", "--config-file", unknownKey});
  EXPECT_EQ(0, setupDb.exitCode);
  EXPECT_NE(std::string::npos, setupDb.out.find("status exit=0"));
}

TEST(ProgramOptions, OrderOfSources) {
  testing_support::TempDir dir;
  std::string conf = writeFile(dir, "site.conf", "site-name=north\nverbosity=3\n");

  auto commandLineFirst = runChild(kOptionsProgram, {"--config-file", conf, "--verbosity", "7"});
  EXPECT_EQ(0, commandLineFirst.exitCode) << commandLineFirst.err;
  EXPECT_NE(std::string::npos, commandLineFirst.out.find("site-name=north verbosity=7"));

  auto configFirst = runChild(kOptionsProgram, {"--verbosity", "7"},
                              {{"VX_TEST_CONFIG_FIRST", "1"}, {"VX_TEST_DEFAULT_CONFIG", conf}});
  EXPECT_EQ(0, configFirst.exitCode) << configFirst.err;
  EXPECT_NE(std::string::npos, configFirst.out.find("site-name=north verbosity=3"));

  // "none" reads no file, so the configuration set is not checked either.
  auto none = runChild(kOptionsProgram, {"--config-file=none"}, {{"VX_TEST_DEFAULT_CONFIG", conf}});
  EXPECT_EQ(0, none.exitCode) << none.err;
  // The default file named in the environment would have given north and 3, so the empty name and
  // the 0 show that it was not read.
  EXPECT_NE(std::string::npos, none.out.find("site-name= verbosity=0"));

  // With collecting switched on, unknown options are handed back as typed and in their order,
  // where --bogus alone ended the run in the test above.
  auto collected =
      runChild(kOptionsProgram, {"--config-file", conf, "--bogus=1", "--odd"}, {{"VX_TEST_COLLECT", "1"}});
  EXPECT_EQ(0, collected.exitCode) << collected.err;
  EXPECT_NE(std::string::npos, collected.out.find("unrecognized=--bogus=1 unrecognized=--odd"));
}

TEST(ProgramOptions, ArgvHelpers) {
  struct Case {
    std::vector<const char*> argv;
    std::string value;
    bool contains;
  };
  // The two helpers differ on purpose in the second case: the value is found after the equals
  // sign, but the contains check accepts only the bare option. An option at the end has an empty
  // value, the next argument is taken as the value even if it looks like an option, and a longer
  // name with the same beginning does not match.
  const std::vector<Case> cases = {
      {{"p", "--setup-db-host", "db1"}, "db1", true},
      {{"p", "--setup-db-host=db2"}, "db2", false},
      {{"p", "--other", "--setup-db-host"}, "", true},
      {{"p", "--setup-db-host", "--setup-db-port"}, "--setup-db-port", true},
      {{"p"}, "", false},
      {{"p", "--setup-db-hostname", "x"}, "", false},
  };
  for (const auto& c : cases) {
    // These arrays have no null pointer at the end, so the helpers must stop at argc.
    int argc = static_cast<int>(c.argv.size());
    EXPECT_EQ(c.value,
              core::program_options::argvOptionValue(argc, c.argv.data(), "setup-db-host"));
    EXPECT_EQ(c.contains,
              core::program_options::argvContainsOption(argc, c.argv.data(), "setup-db-host"));
  }
  std::vector<const char*> check{"p", "--x", "--check-config"};
  EXPECT_TRUE(core::program_options::checkConfigRequested(3, check.data()));
  // With a count of 1 only the program name is in range, so the option at index 2 must not be
  // seen.
  EXPECT_FALSE(core::program_options::checkConfigRequested(1, check.data()));
  std::vector<const char*> setup{"p", "--setup-db-port", "5432", "--setup-db"};
  // The port is returned as text, not as a number.
  EXPECT_EQ("5432", core::program_options::setupDbPort(4, setup.data()));
  EXPECT_TRUE(core::program_options::setupDbRequested(4, setup.data()));
}
