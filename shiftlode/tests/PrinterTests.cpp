/*
 * Checks how log lines look in a log file and on a screen, and that the options line masks
 * passwords. The printing tests write through real file descriptors in a temporary directory and
 * compare the bytes read back, so colour codes, line breaks and cut marks all count. Instants are
 * passed in as fixed values, which keeps the expected prefixes constant.
 */
#include <shiftlode/Printer.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shiftlode/Command.hpp>
#include <testing/TestSupport.hpp>

namespace shiftlode {
namespace {

// A log file and a screen, both files the test reads back.
struct Outputs {
  testing_support::TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above the descriptors, whose
  // paths come from it.
  int logFd = ::open(dir.file("log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  int screenFd = ::open(dir.file("screen").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ~Outputs() {
    ::close(logFd);
    ::close(screenFd);
  }
  std::string log() const { return testing_support::readFile(dir.file("log")); }
  std::string screen() const { return testing_support::readFile(dir.file("screen")); }
};

TEST(LogPrintln, FileGetsWholeTextsWithoutColourScreenGetsColourAndCutTexts) {
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1714557600123456));
  const std::string prefix = "[alice] [2024-05-01T10:00:00.123456Z] ";
  // One byte over what the screen shows of a plain text: 512 bytes stay, then three dots. Wrapped
  // in LogArg::value, the same text is shown whole.
  const std::string long513(513, 'x');
  struct Row {
    std::vector<LogArg> values;
    std::string file;
    std::string screen;
  };
  // In the file, colour codes with digits are removed, while \x1b[xm and \x1b[m stay. Text wrapped
  // in LogArg::value keeps even \x1b[31m there. An empty list still gives a line, with nothing
  // after the prefix.
  const std::vector<Row> rows = {
      {{"plain", "two"}, "plain two", "plain two"},
      {{long513}, long513, std::string(512, 'x') + "..."},
      {{LogArg::value(long513)}, long513, long513},
      {{grey("no rows"), "42"}, "no rows 42", "\x1b[90mno rows\x1b[0m 42"},
      // Leading line breaks go before colours are removed: a colour first keeps its break.
      {{"\n\nchecking table: t"}, "checking table: t", "\n\nchecking table: t"},
      {{green("\n\u2713 done")}, "\n\u2713 done", "\x1b[32m\n\u2713 done\x1b[0m"},
      {{"a", "\nb"}, "a \nb", "a \nb"},
      {{"\x1b[1mbold\x1b[22m \x1b[xm\x1b[m"},
       "bold \x1b[xm\x1b[m",
       "\x1b[1mbold\x1b[22m \x1b[xm\x1b[m"},
      {{LogArg::value("\x1b[31mred")}, "\x1b[31mred", "\x1b[31mred"},
      {{}, "", ""},
  };
  for (const Row& row : rows) {
    Outputs out;
    LogPrintln(out.logFd, "alice", row.values, out.screenFd, at);
    EXPECT_EQ(out.log(), prefix + row.file + "\n") << row.file;
    EXPECT_EQ(out.screen(), row.screen + "\n") << row.file;
  }
}

TEST(LogOutput, ABatchIsWrittenWholeWhenItCloses) {
  Outputs out;
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1714557600000000));
  LogOutput output(out.logFd, "bob", out.screenFd);
  output.println({"first"}, at);
  EXPECT_EQ(out.screen(), "first\n");
  output.batch(true);
  output.println({"row", "1"}, at);
  output.println({grey("row 2")}, at);
  EXPECT_EQ(out.screen(), "first\n");
  output.batch(false);
  const std::string stamp = "[bob] [2024-05-01T10:00:00.000000Z] ";
  EXPECT_EQ(out.log(), stamp + "first\n" + stamp + "row 1\n" + stamp + "row 2\n");
  EXPECT_EQ(out.screen(), "first\nrow 1\n\x1b[90mrow 2\x1b[0m\n");
  // A batch does not hold more than 64 KiB.
  output.batch(true);
  // Each text fits in 64 KiB alone, but two come to over 80000 bytes. The search runs before
  // batch(false), so both lines must reach the log while the batch is still open.
  const std::string big(40000, 'b');
  output.println({big}, at);
  output.println({big}, at);
  EXPECT_NE(out.log().find(big + "\n" + stamp + big), std::string::npos);
  output.batch(false);
}

TEST(LogPrintln, TimeHasSixDigitsOfMicroseconds) {
  using std::chrono::microseconds;
  EXPECT_EQ(logTime(std::chrono::system_clock::time_point(microseconds(0))),
            "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(logTime(std::chrono::system_clock::time_point(microseconds(1714557600000007))),
            "2024-05-01T10:00:00.000007Z");
  EXPECT_EQ(headerText("migrating tables"),
            "\n\u2500\u2500\u2500\u2500\u2500 migrating tables \u2500\u2500\u2500\u2500\u2500");
}

TEST(OptionsLine, NeverShowsAPassword) {
  struct Row {
    std::string connection;
    std::string shown;
  };
  // A quoted value runs to its closing quote, across blanks and escaped quotes. In the fourth row
  // the backslash is itself escaped, so the next quote closes the value and the second password is
  // masked separately. A longer key, or password without an equals sign, is left alone.
  const std::vector<Row> rows = {
      {"host=db dbname=x user=u", "host=db dbname=x user=u"},
      {"host=db password=secret dbname=x", "host=db password=**** dbname=x"},
      {"password = 'it\\'s a b' dbname=x", "password = **** dbname=x"},
      {"password='x\\\\' password=y", "password=**** password=****"},
      {"passwordx=1 password", "passwordx=1 password"},
      {"postgresql://u:secret@db/x", "postgresql://u:****@db/x"},
  };
  for (const Row& row : rows) {
    MigrateOptions options;
    options.Provider = "sqlite";
    options.File = "f.sqlite";
    options.Database = "x";
    options.Username = "u";
    options.ConnectionStr = row.connection;
    options.ReadPass = tools::ReadPassValue::Stdin;
    // The expected line has no Password field; this value contains the word searched for below, so
    // printing it would fail the test.
    options.Password = "stdin-secret";
    options.LogFile = "m.log";
    const std::string line = optionsLine(options);
    EXPECT_EQ(line, "{Provider:sqlite File:f.sqlite Database:x Username:u ConnectionStr:" +
                        row.shown + " ReadPass:1 LogFile:m.log}");
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace shiftlode
