/*
 * Feeds argument lists to a FlagSet and checks the outcome, the bound variables, the leftover
 * words and the text written. Fixture binds its own fields to four flags and directs messages into
 * a temporary file, so a test can compare both after Parse returns. Parse changes those fields,
 * which is why the loops build a new Fixture for each argument list. ParseOrExit can end the
 * process, so it runs in a child whose exit status and stderr are examined.
 */
#include <tools_common/Flags.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/DBOptions.hpp>

namespace tools::flags {
namespace {

// A flag set like the tools' own, writing its messages into a file the test reads back.
struct Fixture {
  // Declared before fd because members are initialised in declaration order and the path of the
  // file comes from dir.
  testing_support::TempDir dir;
  int fd = ::open(dir.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // The starting values of file and log double as the defaults shown in the usage text, and stay
  // in place when the flag is absent.
  std::string file = "/var/lib/x.sqlite";
  std::string log = "./migrate.log";
  bool check = false;
  ReadPassValue pass;
  FlagSet set{"tool", fd};

  // The set keeps the addresses of these fields, so a Fixture must stay where it was built: flags
  // in a copy would still write to the original.
  Fixture() {
    set.String("sqlite-file", &file, "SQlite source file");
    set.String("logfile", &log, "Path to log file");
    set.Bool("check", &check, "exit after validating schema");
    set.Var("db-password", &pass, "How to read the database password");
  }
  ~Fixture() { ::close(fd); }
  // Reads by path through a separate open, so the write position of fd does not matter. The text
  // must already have reached the file while the set is still alive.
  std::string output() const { return testing_support::readFile(dir.file("out")); }
};

// One dash or two mean the same, and a value follows "=" or is the next word. A boolean takes its
// value only after "=", so in "-check extra" the word extra is a leftover. Parsing stops at the
// first word that is not a flag: "--" is dropped, while a lone "-" stays among the leftovers.
TEST(FlagSet, ReadsEveryForm) {
  struct Row {
    std::vector<std::string> args;
    std::string file;
    bool check;
    // 0 when the flag is not given, 1 for stdin and 2 for interactive.
    int pass;
    std::vector<std::string> rest;
  };
  const std::vector<Row> rows = {
      {{}, "/var/lib/x.sqlite", false, 0, {}},
      {{"-sqlite-file=a"}, "a", false, 0, {}},
      {{"--sqlite-file=a"}, "a", false, 0, {}},
      {{"-sqlite-file", "b"}, "b", false, 0, {}},
      {{"--sqlite-file", "b", "--check"}, "b", true, 0, {}},
      {{"-sqlite-file="}, "", false, 0, {}},
      {{"-check=false", "-db-password", "stdin"}, "/var/lib/x.sqlite", false, 1, {}},
      {{"-check", "extra", "-sqlite-file=ignored"},
       "/var/lib/x.sqlite",
       true,
       0,
       {"extra", "-sqlite-file=ignored"}},
      {{"--", "-check"}, "/var/lib/x.sqlite", false, 0, {"-check"}},
      {{"-", "-check"}, "/var/lib/x.sqlite", false, 0, {"-", "-check"}},
      {{"-check=T", "--db-password=interactive"}, "/var/lib/x.sqlite", true, 2, {}},
      // A value that looks like a flag is still the value.
      {{"-sqlite-file", "-check"}, "-check", false, 0, {}},
  };
  for (const Row& row : rows) {
    Fixture f;
    EXPECT_EQ(f.set.Parse(row.args), Outcome::Parsed) << f.output();
    EXPECT_EQ(f.file, row.file);
    EXPECT_EQ(f.check, row.check);
    EXPECT_EQ(f.pass.value(), row.pass);
    EXPECT_EQ(f.set.Args(), row.rest);
    // A successful parse must write nothing.
    EXPECT_EQ(f.output(), "");
  }
}

// Help ends parsing at once, so the unknown flag after "--help" is not reported. Messages about a
// named flag show it with one dash and without its value, as "--nosuch=1" gives "-nosuch", whereas
// a syntax error repeats the word as typed.
TEST(FlagSet, RefusalsAndHelpWriteTheUsage) {
  struct Row {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"-h"}, Outcome::Help, ""},
      {{"-help"}, Outcome::Help, ""},
      {{"--help", "-nosuch"}, Outcome::Help, ""},
      {{"-nosuch"}, Outcome::Failed, "flag provided but not defined: -nosuch"},
      {{"-check", "--nosuch=1"}, Outcome::Failed, "flag provided but not defined: -nosuch"},
      {{"---check"}, Outcome::Failed, "bad flag syntax: ---check"},
      {{"-=x"}, Outcome::Failed, "bad flag syntax: -=x"},
      {{"-logfile"}, Outcome::Failed, "flag needs an argument: -logfile"},
      {{"-check=maybe"},
       Outcome::Failed,
       "invalid boolean value \"maybe\" for -check: parse error"},
      {{"--db-password=stdin-interactive"},
       Outcome::Failed,
       "invalid value \"stdin-interactive\" for flag -db-password: invalid value "
       "\"stdin-interactive\""},
  };
  for (const Row& row : rows) {
    Fixture f;
    EXPECT_EQ(f.set.Parse(row.args), row.outcome) << row.args.front();
    EXPECT_EQ(f.set.LastError(), row.message);
    // Help has no message, so the output is the usage alone; a failure puts its message on a line
    // before it.
    const std::string expected = (row.message.empty() ? "" : row.message + "\n") + f.set.Usage();
    EXPECT_EQ(f.output(), expected);
  }
}

// The order is by name, although sqlite-file is registered first. A boolean that starts as false
// shows neither a type word nor a default, and a flag added through Var shows "value" as its type.
TEST(FlagSet, UsageListsFlagsByNameWithTheirDefaults) {
  Fixture f;
  EXPECT_EQ(f.set.Usage(),
            "Usage of tool:\n"
            "  -check\n"
            "    \texit after validating schema\n"
            "  -db-password value\n"
            "    \tHow to read the database password (default \"none\")\n"
            "  -logfile string\n"
            "    \tPath to log file (default \"./migrate.log\")\n"
            "  -sqlite-file string\n"
            "    \tSQlite source file (default \"/var/lib/x.sqlite\")\n");
}

TEST(FlagSet, ParseOrExitEndsWithTheStatusOfTheOutcome) {
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  // Help exits with 0 and a bad flag with 2. Status 7 proves that ParseOrExit returned with check
  // set; 3 would mean that it returned without setting it.
  for (const Row& row : std::vector<Row>{{{"-h"}, 0}, {{"-x"}, 2}, {{"-check"}, 7}}) {
    const testing_support::ChildResult child = testing_support::runInChild([&] {
      bool check = false;
      FlagSet set("tool");
      set.Bool("check", &check, "help");
      // The first word stands for the program name, which ParseOrExit has to skip: taken as an
      // argument, it would stop parsing before the flag.
      std::vector<std::string> words{"tool"};
      words.insert(words.end(), row.args.begin(), row.args.end());
      // The pointers refer into the strings of words, so they are collected after the last
      // insertion; a later growth of that vector could move the text.
      std::vector<char*> argv;
      for (std::string& word : words)
        argv.push_back(word.data());
      set.ParseOrExit(static_cast<int>(argv.size()), argv.data());
      return check ? 7 : 3;
    });
    EXPECT_EQ(child.exitCode, row.status) << row.args.front();
    // No descriptor is passed to this set, so its usage text is expected on stderr, except when
    // parsing succeeds.
    EXPECT_EQ(child.stderrText.find("Usage of tool:") != std::string::npos, row.status != 7)
        << row.args.front();
  }
}

// Mixes mutated flags with random bytes, so no exact result is known and just the relations below
// are checked.
TEST(FlagSet, SurvivesRandomCommandLines) {
  const std::vector<std::string> seeds = {
      "-sqlite-file=a", "--check", "-db-password", "stdin", "--", "-h", "x", "-logfile"};
  testing_support::forEachRandomInput(0xf1a65, [&](testing_support::RandomInput& input) {
    std::vector<std::string> args;
    const std::size_t count = input.below(6);
    for (std::size_t i = 0; i < count; ++i)
      args.push_back(input.oneIn(4) ? input.bytes(12)
                                    : input.mutate(input.pick(seeds), {"-", "="}));
    Fixture f;
    const Outcome outcome = f.set.Parse(args);
    // An error text exists exactly when parsing failed; both Parsed and Help leave it empty.
    EXPECT_EQ(outcome == Outcome::Failed, !f.set.LastError().empty());
    EXPECT_LE(f.set.Args().size(), args.size());
  });
}

}  // namespace
}  // namespace tools::flags
