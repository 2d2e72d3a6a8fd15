/*
 * Pins down how name/value lists, the process environment, path strings, startup logging helpers,
 * UUIDs and encryption version bounds behave. The list tests build an Options value, change it and
 * compare the whole list, so order and duplicates count as well as values. Tests that change the
 * process environment or the bounds touch state shared by the whole test process, so they restore
 * or unset it when done. Log output is checked through a LogCapture that must be alive while the
 * call runs.
 */
#include <core/system/Environment.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/system/Environment.hpp>
#include <shared_core/system/encryption/EncryptionConfiguration.hpp>

#include <testing/LogCapture.hpp>

namespace core::system {
namespace {

using core::log::LogLevel;
using test_support::LogCapture;

// The process id keeps names apart between test processes running at once: stem "OVERLAY" in
// process 123 gives VX_CORE_ENV_OVERLAY_123. Within one process the same stem gives the same name
// again, so stems must differ.
std::string uniqueName(const std::string& stem) {
  return "VX_CORE_ENV_" + stem + "_" + std::to_string(::getpid());
}

TEST(EnvironmentList, DuplicateNamesActOnFirstAndUnsetRemovesAll) {
  Options list{{"A", "1"}, {"DUP", "first"}, {"B", "2"}, {"DUP", "second"}};
  EXPECT_EQ(getenv(list, "DUP"), "first");

  // Lookup and assignment both stop at the first match, index 1 here, so the entry at index 3
  // keeps "second".
  setenv(&list, "DUP", "changed");
  EXPECT_EQ(list, (Options{{"A", "1"}, {"DUP", "changed"}, {"B", "2"}, {"DUP", "second"}}));

  // Removal has to take out both entries. If it dropped just the first, the hidden "second" would
  // become the visible value.
  unsetenv(&list, "DUP");
  EXPECT_EQ(list, (Options{{"A", "1"}, {"B", "2"}}));
  // A missing name reads as an empty string, so getenv alone cannot tell it from a variable set to
  // "".
  EXPECT_EQ(getenv(list, "DUP"), "");
}

TEST(EnvironmentList, SetAppendsNewNamesAtTheEnd) {
  Options list{{"B", "2"}, {"A", "1"}};
  // An empty value still creates an entry; it is not a way to unset a name.
  setenv(&list, "C", "");
  setenv(&list, "a", "lower");  // names are case-sensitive
  EXPECT_EQ(list, (Options{{"B", "2"}, {"A", "1"}, {"C", ""}, {"a", "lower"}}));
  EXPECT_EQ(getenv(list, "A "), "");  // no trimming
}

// The split is at the first '=', so "A=B=C" gives name "A" and value "B=C". An empty name or value
// is accepted, and text without '=' is refused.
TEST(EnvironmentList, ParseEnvironmentEntry) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    const char* value;
  } cases[] = {
      {"A=B=C", true, "A", "B=C"},   {"NAME=", true, "NAME", ""},
      {"=value", true, "", "value"}, {"PATH=/bin:/usr/bin", true, "PATH", "/bin:/usr/bin"},
      {"NOEQUALS", false, "", ""},   {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // The sentinel pair shows that a refused text leaves the output entry as it was.
    Option entry{"untouched", "untouched"};
    EXPECT_EQ(parseEnvironmentEntry(c.text, &entry), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(entry, Option(c.name, c.value)) << c.text;
    else
      EXPECT_EQ(entry, Option("untouched", "untouched")) << c.text;
  }
}

TEST(EnvironmentList, OverlayProcessEnvironment) {
  const std::string name = uniqueName("OVERLAY");
  core::system::setenv(name, "process");
  Options target;
  // The name is set both in the process and in the extra list, and the extra value has to win.
  overlayProcessEnvironment({{name, "extra"}, {"VX_ONLY_EXTRA", "x"}}, &target);
  EXPECT_EQ(getenv(target, name), "extra");
  EXPECT_EQ(getenv(target, "VX_ONLY_EXTRA"), "x");
  // PATH is not in the extra list, so it can reach the target only from the process environment.
  EXPECT_EQ(getenv(target, "PATH"), core::system::getenv("PATH"));
  core::system::unsetenv(name);
}

TEST(EnvironmentList, ForwardEnvVars) {
  const std::string set = uniqueName("FWD_SET");
  const std::string unset = uniqueName("FWD_UNSET");
  const std::string same = uniqueName("FWD_SAME");
  core::system::setenv(set, "from-process");
  core::system::unsetenv(unset);
  core::system::setenv(same, "equal");

  LogCapture capture;
  // One entry for each outcome: a name the process lacks keeps its list value, an equal value
  // changes nothing, and a differing one is overwritten in place.
  Options list{{unset, "kept"}, {same, "equal"}, {set, "old"}};
  forwardEnvVars({unset, same, set}, &list);

  EXPECT_EQ(list, (Options{{unset, "kept"}, {same, "equal"}, {set, "from-process"}}));
  EXPECT_TRUE(
      capture.contains(LogLevel::WARNING, "Overriding " + set + ": 'old' => 'from-process'"));
  EXPECT_EQ(capture.lines().size(), 1u);  // forwarding an equal value is silent

  // A variable missing from the list is appended without a warning.
  Options empty;
  forwardEnvVars({set}, &empty);
  EXPECT_EQ(empty, (Options{{set, "from-process"}}));
  // The capture is still the one from above, so a count that stays at 1 proves the append logged
  // nothing.
  EXPECT_EQ(capture.lines().size(), 1u);

  core::system::unsetenv(set);
  core::system::unsetenv(same);
}

// Pairs are applied in list order, each to the result of the one before: with A=$B then B=b, "$A"
// becomes "$B" and then "b". The bare form needs a boundary after the name, so "$HOME-1" expands
// while "$HOMEDIR", "$HOME_1" and "$HOME1" stay. Unknown names are left as written.
TEST(EnvironmentList, ExpandVariables) {
  const Options home{{"HOME", "/h"}};
  struct Case {
    Options list;
    const char* text;
    const char* expected;
  } cases[] = {
      {home, "$HOMEDIR ${HOME} $HOME.", "$HOMEDIR /h /h."},
      {home, "$HOME/x $HOME", "/h/x /h"},
      {home, "$HOME_1 $HOME1 $HOME-1", "$HOME_1 $HOME1 /h-1"},
      {home, "$USER ${USER} $", "$USER ${USER} $"},
      {home, "", ""},
      // Values are copied literally, never read as replacement formats.
      {{{"HOME", "/h/$1"}}, "$HOME/x ${HOME}", "/h/$1/x /h/$1"},
      {{{"HOME", "$&"}}, "$HOME", "$&"},
      {{{"HOME", "a\\b"}}, "$HOME ${HOME}", "a\\b a\\b"},
      {{{"HOME", "$$"}}, "$HOME", "$$"},
      // Names are matched literally, never read as regular expressions.
      {{{"A.B", "v"}}, "$A.B $AxB ${A.B}", "v $AxB v"},
      {{{"X(", "v"}}, "$X( ${X(}", "v v"},
      {{{"[", "v"}}, "$[ ${[}", "v v"},
      // A later pair expands references an earlier value brought in; not the reverse.
      {{{"A", "$B"}, {"B", "b"}}, "$A", "b"},
      {{{"B", "b"}, {"A", "$B"}}, "$A", "$B"},
      // A pair without a name expands nothing.
      {{{"", "v"}}, "$ ${} $x", "$ ${} $x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expandVariables(c.list, c.text), c.expected) << c.text;
}

TEST(PathEditing, AddToPathList) {
  struct Case {
    const char* path;
    bool prepend;
    const char* expected;
  } cases[] = {
      {"", true, "/x"},
      {"", false, "/x"},
      {"/bin", true, "/x:/bin"},
      {"/bin", false, "/bin:/x"},
      {"/bin:/usr/bin", false, "/bin:/usr/bin:/x"},
  };
  for (const auto& c : cases) {
    // An empty path must yield "/x" alone, without a stray colon. The in-place form below has to
    // agree with this one on every row.
    EXPECT_EQ(addToPathList(c.path, "/x", c.prepend), c.expected) << c.path << c.prepend;
    std::string path = c.path;
    addToPath(&path, "/x", c.prepend);
    EXPECT_EQ(path, c.expected);
  }

  Options list{{"HOME", "/h"}};
  // The list has no PATH yet, so this call creates it as "/x"; the next one puts "/y" in front,
  // giving "/y:/x".
  addToPath(&list, "/x", false);
  addToPath(&list, "/y", true);
  EXPECT_EQ(list, (Options{{"HOME", "/h"}, {"PATH", "/y:/x"}}));
}

TEST(PathEditing, AddToProcessPath) {
  // PATH belongs to the whole test process, and OverlayProcessEnvironment reads it too, so it is
  // saved here and set again at the end.
  const std::string saved = core::system::getenv("PATH");
  core::system::unsetenv("PATH");
  addToProcessPath("/x", true);
  EXPECT_EQ(core::system::getenv("PATH"), "/x");
  addToProcessPath("/y", false);
  EXPECT_EQ(core::system::getenv("PATH"), "/x:/y");
  core::system::setenv("PATH", saved);
}

TEST(StartupHelpers, ExitStatusesAndErrorLogging) {
  LogCapture capture;
  // The return value is the failing exit status 1 even for Success; the error decides only whether
  // a line is logged.
  EXPECT_EQ(logErrorIfAny(Success(), ERROR_LOCATION), 1);
  EXPECT_TRUE(capture.empty());

  Error expected = systemError(2, ERROR_LOCATION);
  // Marking an error as expected silences the log but leaves the status at 1.
  expected.setExpected();
  EXPECT_EQ(logErrorIfAny(expected, ERROR_LOCATION), 1);
  EXPECT_TRUE(capture.empty());

  Error failure = unknownError("plugin failed to start", ERROR_LOCATION);
  EXPECT_EQ(logErrorIfAny(failure, ERROR_LOCATION), 1);
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "plugin failed to start"));

  EXPECT_EQ(logErrorMessageAndFail("cannot continue", ERROR_LOCATION), 1);
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "cannot continue"));
  EXPECT_EQ(successExitCode(), 0);
}

TEST(StartupHelpers, LogAtLevel) {
  LogCapture capture;
  // Levels outside 1 to 4 are dropped without a log line, on both sides of the range.
  logAtLevel(0, "level zero");
  logAtLevel(5, "level five");
  logAtLevel(-1, "negative");
  EXPECT_TRUE(capture.empty());

  // Level n maps to levels[n - 1], so 1 is ERROR and 4 is DEBUG.
  const LogLevel levels[] = {LogLevel::ERROR, LogLevel::WARNING, LogLevel::INFO, LogLevel::DEBUG};
  for (int level = 1; level <= 4; ++level) {
    const std::string message = "message at " + std::to_string(level);
    logAtLevel(level, message.c_str());
    EXPECT_TRUE(capture.contains(levels[level - 1], message)) << level;
  }
  logAtLevel(1, static_cast<const char*>(nullptr));  // no crash
}

TEST(StartupHelpers, GenerateUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string dashed = generateUuid(true);
    // The size is asserted, not just expected, because fixed positions up to 23 are indexed below.
    ASSERT_EQ(dashed.size(), 36u);
    for (std::size_t p = 0; p < dashed.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23)
        EXPECT_EQ(dashed[p], '-') << dashed;
      else
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(dashed[p])) &&
                    !std::isupper(static_cast<unsigned char>(dashed[p])))
            << dashed;
    }
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters.
    EXPECT_EQ(dashed[14], '4') << "version 4: " << dashed;
    seen.insert(dashed);

    const std::string plain = generateUuid(false);
    ASSERT_EQ(plain.size(), 32u);
    EXPECT_EQ(plain.find_first_not_of("0123456789abcdef"), std::string::npos) << plain;
    seen.insert(plain);

    const std::string shortId = generateShortUuid();
    // Short ids use upper-case digits, unlike the lower-case long forms, and are left out of the
    // uniqueness set.
    ASSERT_EQ(shortId.size(), 8u);
    EXPECT_EQ(shortId.find_first_not_of("0123456789ABCDEF"), std::string::npos) << shortId;
  }
  // 50 rounds add one dashed and one plain id each, so 100 distinct entries mean no repeats.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(generateUuid().size(), 36u);  // dashes by default
}

}  // namespace
}  // namespace core::system

namespace core::system {
namespace {

using core::log::LogLevel;
using test_support::LogCapture;

// The bounds are process-wide, so each test starts by saving them and TearDown puts them back,
// even after a fatal assertion. The two variables are unset as well, or a later load would pick
// them up.
class EncryptionBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMinimum_ = crypto::getMinimumEncryptionVersion();
    savedMaximum_ = crypto::getMaximumEncryptionVersion();
  }
  void TearDown() override {
    crypto::setMinimumEncryptionVersion(savedMinimum_);
    crypto::setMaximumEncryptionVersion(savedMaximum_);
    core::system::unsetenv("ZENTH_ENCRYPTION_MINIMUM_VERSION");
    core::system::unsetenv("ZENTH_ENCRYPTION_MAXIMUM_VERSION");
  }
  int savedMinimum_ = 0;
  int savedMaximum_ = 0;
};

TEST_F(EncryptionBounds, ExportedBoundsLoadInAChild) {
  crypto::setMinimumEncryptionVersion(1);
  crypto::setMaximumEncryptionVersion(-2);
  Options list{{"ZENTH_ENCRYPTION_MAXIMUM_VERSION", "old"}};
  exportEncryptionVersionBounds(&list);
  EXPECT_EQ(getenv(list, "ZENTH_ENCRYPTION_MINIMUM_VERSION"), "1");
  EXPECT_EQ(getenv(list, "ZENTH_ENCRYPTION_MAXIMUM_VERSION"), "-2");
  // Two entries, not three: the "old" maximum was replaced rather than shadowed by a second one.
  EXPECT_EQ(list.size(), 2u);

  // The child works on its own copy of the environment and the bounds, so nothing it sets reaches
  // the parent.
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The fork inherits 1 and -2, so without this reset the check would pass even if loading did
    // nothing.
    crypto::setMinimumEncryptionVersion(0);
    crypto::setMaximumEncryptionVersion(0);
    for (const auto& [name, value] : list)
      core::system::setenv(name, value);
    loadEncryptionVersionBoundsFromEnvironment();
    // The verdict travels as the exit status. _exit ends the child at once, so it does not run the
    // remaining tests or the parent's exit handlers.
    bool restored =
        crypto::getMinimumEncryptionVersion() == 1 && crypto::getMaximumEncryptionVersion() == -2;
    ::_exit(restored ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, hence the fatal check first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not read back the exported bounds";
}

TEST_F(EncryptionBounds, LoadReadsANumberPrefixAndIgnoresTheRest) {
  struct Case {
    const char* text;
    int expected;  // the bound afterwards; 7 = unchanged
    bool warns;
  } cases[] = {
      {"2x", 2, false}, {" -1", -1, false},       {"+2", 2, false},         {"abc", 7, true},
      {"-", 7, true},   {"99999999999", 7, true}, {"-2147483649", 7, true}, {"", 7, false},
  };
  for (const auto& c : cases) {
    // Each row starts again from 7, since an earlier one may have left 2 or -1. "2x" loads 2,
    // while "99999999999" does not fit an int, so it warns and leaves 7. An empty value also
    // leaves 7 but stays silent.
    crypto::setMaximumEncryptionVersion(7);
    core::system::setenv("ZENTH_ENCRYPTION_MAXIMUM_VERSION", c.text);
    // A fresh capture per row keeps a warning from an earlier row from satisfying this one.
    LogCapture capture;
    loadEncryptionVersionBoundsFromEnvironment();
    EXPECT_EQ(crypto::getMaximumEncryptionVersion(), c.expected) << "'" << c.text << "'";
    EXPECT_EQ(capture.contains(LogLevel::WARNING, "ZENTH_ENCRYPTION_MAXIMUM_VERSION"), c.warns)
        << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace core::system
