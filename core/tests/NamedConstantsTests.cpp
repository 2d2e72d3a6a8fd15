// The names and tables other components share: their exact texts are what files, peers and
// the kernel see, so each is checked against its literal value.

#include <core/http/HttpConstants.hpp>
#include <core/r_util/SessionNames.hpp>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The date format ends in a literal GMT, so the time put through it has to be in UTC already: the
// start of the epoch gives "Thu, 01 Jan 1970 00:00:00 GMT". The pattern has word edges on both
// sides, so it is meant to find Upgrade in a list such as "keep-alive, Upgrade" but not inside
// "Upgrades".
TEST(NamedConstants, ExactTexts) {
  struct Case {
    const char* constant;
    const char* expected;
  } cases[] = {
      {core::http::kHttpDateFormat, "%a, %d %b %Y %H:%M:%S GMT"},
      {core::http::kUpgradeConnectionPattern, R"(\<Upgrade\>)"},
  };
  // Both sides are C strings, so the texts have to be compared by content; == would compare their
  // addresses.
  for (const Case& c : cases)
    EXPECT_STREQ(c.constant, c.expected);
}

// Checks both tables entry by entry, including their order, and then the one word that they share.
TEST(SessionNames, SessionStatesAndActiveSessionNames) {
  using core::r_util::kActiveSessionNames;
  using core::r_util::kSessionStates;
  // Copied into a vector so that the comparison covers count and order whatever container the
  // table uses. A new entry has to be added here at the same position.
  const std::vector<std::string> states(kSessionStates.begin(), kSessionStates.end());
  // The spelling is part of the check: "canceled" has one l, and the states of two words are
  // joined by an underscore. A state renamed in the table alone fails here.
  EXPECT_EQ(states,
            (std::vector<std::string>{"resuming", "suspending", "shutting_down", "quitting",
                                      "launching", "pending", "starting", "running", "saved",
                                      "ended", "destroy_pending", "suspended", "failed", "canceled",
                                      "finished", "killed", "no_session", "db_error"}));
  const std::vector<std::string> names(kActiveSessionNames.begin(), kActiveSessionNames.end());
  // These are names of properties, not states, although "running" is found in both tables. As
  // above, an entry that is added, dropped or moved makes the comparison fail.
  EXPECT_EQ(names, (std::vector<std::string>{"created",
                                             "executing",
                                             "initial",
                                             "last_used",
                                             "label",
                                             "project",
                                             "project_id",
                                             "save_prompt_required",
                                             "running",
                                             "r_version",
                                             "r_version_home",
                                             "r_version_label",
                                             "working_directory",
                                             "activity_state",
                                             "last_state_updated",
                                             "editor",
                                             "last_resumed",
                                             "suspend_timestamp",
                                             "blocking_suspend",
                                             "launch_parameters",
                                             "suspend_size",
                                             "halvery",
                                             "id",
                                             "display_name"}));
  // The same word has one constant as a state and another as a property name. Their texts must
  // stay equal, so a change to one needs the same change to the other.
  EXPECT_STREQ(core::r_util::kSessionStateRunning, core::r_util::kActiveSessionRunning);
}

// The keys are compared as sets, so unlike the tables above their order does not matter, but a key
// missing on either side fails.
TEST(SessionNames, KnownProjectFileKeys) {
  const std::set<std::string> expected{"Version",
                                       "ProjectId",
                                       "RVersion",
                                       "RestoreWorkspace",
                                       "SaveWorkspace",
                                       "AlwaysSaveHistory",
                                       "EnableCodeIndexing",
                                       "UseSpacesForTab",
                                       "NumSpacesForTab",
                                       "Encoding",
                                       "RnwWeave",
                                       "LaTeX",
                                       "RootDocument",
                                       "AutoAppendNewline",
                                       "StripTrailingWhitespace",
                                       "LineEndingConversion",
                                       "BuildType",
                                       "PackageUseDevtools",
                                       "PackageCleanBeforeInstall",
                                       "PackagePath",
                                       "PackageInstallArgs",
                                       "PackageBuildArgs",
                                       "PackageBuildBinaryArgs",
                                       "PackageCheckArgs",
                                       "PackageRoxygenize",
                                       "MakefilePath",
                                       "WebsitePath",
                                       "CustomScriptPath",
                                       "Tutorial",
                                       "UseNativePipeOperator",
                                       "QuitChildProcessesOnExit",
                                       "DisableExecuteRprofile",
                                       "DefaultOpenDocs",
                                       "DefaultTutorial",
                                       "MarkdownWrap",
                                       "MarkdownWrapAtColumn",
                                       "MarkdownReferences",
                                       "MarkdownCanonical",
                                       "ZoteroLibraries",
                                       "PythonType",
                                       "PythonVersion",
                                       "PythonPath",
                                       "SpellingDictionary",
                                       "ProjectName"};
  // Guards the list above rather than the code under test. A set silently merges duplicates, so a
  // key typed twice in place of another would leave 43 entries and stop the test here, before the
  // less obvious mismatch below.
  ASSERT_EQ(expected.size(), 44u);
  EXPECT_EQ(core::r_util::knownProjectFileKeys(), expected);

  // The lookup function is checked apart from the set, since equal sets alone do not show that it
  // answers from the same keys.
  for (const char* key : {"RVersion", "Encoding"})
    EXPECT_TRUE(core::r_util::isKnownProjectFileKey(key)) << key;
  // Unknown fields are kept aside: other names, other letter cases, and EditorTheme, which
  // the reader reads but also keeps among the unknown fields.
  for (const char* key : {"Foo", "version", "rversion", "EditorTheme", "", " Version"})
    EXPECT_FALSE(core::r_util::isKnownProjectFileKey(key)) << key;
}

}  // namespace
