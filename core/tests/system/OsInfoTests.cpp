/*
 * Checks how a host's distribution id, version and codename are worked out, in three steps of
 * growing reach: the parser on literal text, the whole lookup on throwaway directory trees, and
 * the lookup on the running host. The tree tests pass the fixture's root to detail::getOsInfo, so
 * the etc/ paths are looked up below it. A log capture tells whether the lookup had to go past
 * os-release to the distribution-specific files. A failed lookup must leave the caller's struct as
 * it was, while a successful one overwrites all three fields.
 */
#include <core/system/OsInfo.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include "HostFixture.hpp"

using core::log::LogLevel;
using core::system::OSInfo;

namespace {

struct ReleaseFile {
  std::string name;  // under etc/
  std::string text;
};

// One fixture tree and its outcome. An empty string in expected means that the field must come
// back cleared, since each lookup starts from a struct filled with "old".
struct OsCase {
  const char* name;
  std::vector<ReleaseFile> files;
  OSInfo expected;
  bool fallback;  // the os-release warning is expected
};

}  // namespace

TEST(OsInfoTest, ParseOsReleaseTakesFirstValueOfEachKey) {
  struct Row {
    const char* name;
    const char* text;
    OSInfo expected;
  };
  // The first non-empty value wins: ID=first beats ID=second, but a bare ID= leaves the field
  // open, so ID=later still fills it. Only the outer pair of quotes is removed, which is why "a"b"
  // comes back as a"b.
  const std::vector<Row> rows = {
      {"quoted values, no codename",
       "NAME=\"Ubuntu\"\nID=\"ubuntu\"\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n",
       {"ubuntu", "22.04", ""}},
      {"first of two ID lines", "ID=first\nID=second\n", {"first", "", ""}},
      {"inner quotes stay", "ID=\"a\"b\"\n", {"a\"b", "", ""}},
      {"an empty value gives way to a later one", "ID=\nID=later\n", {"later", "", ""}},
      {"keys start the line and are case-sensitive", " ID=x\nid=y\n#ID=z\n", {"", "", ""}},
      {"all three, last line unterminated",
       "VERSION_CODENAME=bookworm\nID=debian\nVERSION_ID=\"12\"",
       {"debian", "12", "bookworm"}},
      {"empty text", "", {"", "", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const OSInfo info = core::system::parseOsRelease(row.text);
    EXPECT_EQ(info.id, row.expected.id);
    EXPECT_EQ(info.versionId, row.expected.versionId);
    EXPECT_EQ(info.versionCodename, row.expected.versionCodename);
  }
}

TEST(OsInfoTest, ReleaseFilesOnFixtureRoots) {
  // An os-release that exists but has none of the keys still ends the lookup, with empty fields
  // and no warning. In the CentOS row 7.9.2009 is cut to 7.9, and the 8.1 on the second line must
  // not be picked up. The SuSE rows prefer a VERSION key and take the number from the first line
  // when there is none.
  const std::vector<OsCase> cases = {
      {"os-release",
       {{"os-release", "ID=\"ubuntu\"\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n"}},
       {"ubuntu", "22.04", "jammy"},
       false},
      {"os-release with none of the keys", {{"os-release", "NAME=x\n"}}, {"", "", ""}, false},
      {"debian_version (not read)", {{"debian_version", "12.4\n"}}, {"debian", "", ""}, true},
      {"debian_version before redhat-release",
       {{"debian_version", ""}, {"redhat-release", "Fedora release 38\n"}},
       {"debian", "", ""},
       true},
      {"CentOS",
       {{"redhat-release", "  CentOS Linux release 7.9.2009 (Core)  \nsecond line 8.1\n"}},
       {"centos", "7.9", ""},
       true},
      {"Red Hat",
       {{"redhat-release", "Red Hat Enterprise Linux release 8.4 (Ootpa)\n"}},
       {"rhel", "8.4", ""},
       true},
      {"Fedora",
       {{"redhat-release", "Fedora release 38 (Thirty Eight)\n"}},
       {"fedora", "38", ""},
       true},
      {"redhat-release without a version",
       {{"redhat-release", "Fedora\n"}},
       {"fedora", "", ""},
       true},
      {"SuSE-release VERSION = 12 after other lines",
       {{"SuSE-release",
         "SUSE Linux Enterprise Server 12 (x86_64)\nVERSIONLESS line\nVERSION = 12\n"
         "PATCHLEVEL = 5\n"}},
       {"suse", "12", ""},
       true},
      {"SuSE-release quoted", {{"SuSE-release", "VERSION=\"15.1\"\n"}}, {"suse", "15.1", ""}, true},
      {"SuSE-release version from the first line",
       {{"SuSE-release", "SUSE Linux Enterprise Server 11 (x86_64)\nPATCHLEVEL = 4\n"}},
       {"suse", "11", ""},
       true},
      {"SUSE-brand", {{"SUSE-brand", "SLE\nVERSION = 15\n"}}, {"suse", "15", ""}, true},
  };
  for (const OsCase& row : cases) {
    SCOPED_TRACE(row.name);
    test_support::HostTree tree;
    tree.mkdir("etc");
    for (const ReleaseFile& file : row.files)
      tree.write("etc/" + file.name, file.text);
    // A new capture for each row, started just before the lookup, so a warning from an earlier row
    // cannot satisfy the check below.
    test_support::LogCapture capture;
    OSInfo info{"old", "old", "old"};
    core::Error error = core::system::detail::getOsInfo(core::FilePath(tree.root()), &info);
    // A failure here ends the whole test, so the rows after it are not run.
    ASSERT_FALSE(error) << error;
    EXPECT_EQ(info.id, row.expected.id);
    EXPECT_EQ(info.versionId, row.expected.versionId);
    EXPECT_EQ(info.versionCodename, row.expected.versionCodename);
    // Comparing with the flag checks both directions: the warning must appear when os-release is
    // absent and must not appear when it was read.
    EXPECT_EQ(capture.contains(LogLevel::WARNING,
                               "Failed to read /etc/os-release, falling back "
                               "to distribution-specific files"),
              row.fallback);
  }
}

// A redhat-release line that names no known distribution still counts as success. The id becomes
// rhel, the version is read as usual, and the debug line quotes the text without its newline.
TEST(OsInfoTest, UnknownRedHatLineIsCoercedWithDebugLine) {
  test_support::HostTree tree;
  tree.write("etc/redhat-release", "Rocky Linux release 9.2 (Blue Onyx)\n");
  test_support::LogCapture capture;
  OSInfo info;
  ASSERT_FALSE(core::system::detail::getOsInfo(core::FilePath(tree.root()), &info));
  EXPECT_EQ(info.id, "rhel");
  EXPECT_EQ(info.versionId, "9.2");
  EXPECT_TRUE(capture.contains(LogLevel::DEBUG,
                               "Unknown RHEL-based distribution: Rocky Linux release 9.2 "
                               "(Blue Onyx). Coerced to 'rhel'."));
}

TEST(OsInfoTest, NoReleaseFileFailsAndLeavesDestination) {
  test_support::HostTree tree;
  tree.mkdir("etc");
  // These values must survive the failing call, so a lookup that clears the struct before it has
  // found a file is caught.
  OSInfo info{"keep-id", "keep-version", "keep-codename"};
  core::Error error = core::system::detail::getOsInfo(core::FilePath(tree.root()), &info);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ENOENT);
  // The text is compared whole, so adding a candidate file to the lookup means changing this
  // string too.
  EXPECT_EQ(error.getProperty("description"),
            "Unable to determine OS information: /etc/os-release, /etc/debian_version, "
            "/etc/redhat-release, /etc/SuSE-release, and /etc/SUSE-brand files not found.");
  EXPECT_EQ(info.id, "keep-id");
  EXPECT_EQ(info.versionId, "keep-version");
  EXPECT_EQ(info.versionCodename, "keep-codename");
}

// The shell sources the file the way distribution scripts do, an independent reading.
TEST(OsInfoTest, ThisHostGivesItsOsReleaseValues) {
  if (!core::FilePath::exists("/etc/os-release"))
    GTEST_SKIP() << "this host has no /etc/os-release";
  // The bars join the three values into one string, such as ubuntu|22.04|jammy, so a value that
  // lands in the wrong field also shows up as a difference.
  const auto shell = core::testing::runShell(
      ". /etc/os-release && printf '%s|%s|%s' \"$ID\" \"$VERSION_ID\" \"$VERSION_CODENAME\"");
  ASSERT_EQ(shell.status, 0);
  OSInfo info;
  ASSERT_FALSE(core::system::getOsInfo(&info));
  EXPECT_EQ(info.id + "|" + info.versionId + "|" + info.versionCodename, shell.output);
  // Two empty readings would agree with each other, so the id is checked on its own as well.
  EXPECT_FALSE(info.id.empty());
}
