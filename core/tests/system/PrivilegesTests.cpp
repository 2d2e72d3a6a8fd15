/*
 * Exercises dropping and regaining root, group membership, privileged executables and the identity
 * lookups against the real kernel and file system. Code that changes ids or the environment runs
 * in a forked child, because the change would otherwise stay with the test process and spoil later
 * tests. The child gathers its findings in a ChildReport: the text goes out through the descriptor
 * it was given, the count becomes its exit code, and the parent checks both. After a drop the ids
 * are mostly read back from /proc, so the code under test is not its own witness.
 */
#include <core/system/Privileges.hpp>

#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/FileLogDestination.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/Environment.hpp>
#include <testing/TestSupport.hpp>

#include <core/system/Group.hpp>
#include <core/system/UserCache.hpp>

#include <testing/ChildProcess.hpp>
#include "CacheTestSupport.hpp"

namespace core::system {
namespace {

using core::testing::groupIdOf;
using core::testing::runInChild;
using core::testing::runShell;
using core::testing::statusIds;
using core::testing::userIdOf;
using core::testing::writeText;

// Collects what a forked child found wrong; the child's exit code is the number of findings.
class ChildReport {
 public:
  // The descriptor is only borrowed; nothing in this class closes it.
  explicit ChildReport(int fd) : fd_(fd) {}
  // A gtest expectation in the child would be recorded in the child's copy of the test state and
  // never reach the parent, so findings travel as text. A failed check does not stop the child, so
  // later findings may just be consequences of the first one.
  void expect(bool condition, const std::string& what) {
    if (!condition) {
      writeText(fd_, what + "\n");
      ++failures_;
    }
  }
  // An exit status keeps only eight bits, so 256 findings would read as 0. The number of checks in
  // one child has to stay well below that.
  int exitCode() const { return failures_; }

 private:
  int fd_;
  int failures_ = 0;
};

std::string idsText(const std::vector<unsigned long>& ids) {
  std::ostringstream text;
  for (unsigned long id : ids)
    text << id << ' ';
  return text.str();
}

// Comparing a whole status line with this leaves no id out. A forgotten saved id of 0 would be
// enough to get root back.
std::vector<unsigned long> allIds(unsigned long id) {
  return {id, id, id, id};  // /proc lists real, effective, saved and file-system ids
}

// The argument is named twice, so pass a variable and not a call that forks a child. The child's
// findings are printed only when the code is not 0.
#define EXPECT_CHILD_OK(result) EXPECT_EQ(0, (result).exitCode) << (result).output

class PrivilegesTest : public ::testing::Test {
 protected:
  // The requirements come first because the ids are looked up from the accounts. The tests also
  // count on vx-staff being a supplementary group of vx-alice and on vx-other being a group she is
  // not in.
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    alice_ = userIdOf("vx-alice");
    aliceGroup_ = groupIdOf("vx-alice");
    staff_ = groupIdOf("vx-staff");
  }

  uid_t alice_ = 0;
  gid_t aliceGroup_ = 0;
  gid_t staff_ = 0;
};

// Only the effective ids may move here. The real user id stays 0, and that is what makes the way
// back possible.
TEST_F(PrivilegesTest, TemporaryDropKeepsRealRootAndRestoresIt) {
  auto result = runInChild([&](int out) {
    ChildReport report(out);
    Error error = temporarilyDropPriv("vx-alice");
    report.expect(!error, "drop: " + error.asString());
    std::vector<unsigned long> uids = statusIds("Uid");
    // The order is real, effective, saved, file-system, so index 0 must still be root while index
    // 1 is already the user. The size is tested first so that a short line gives a finding instead
    // of a read past the end.
    report.expect(uids.size() == 4 && uids[0] == 0 && uids[1] == alice_,
                  "uids after drop: " + idsText(uids));
    report.expect(statusIds("Gid").at(1) == aliceGroup_, "gids: " + idsText(statusIds("Gid")));
    report.expect(!effectiveUserIsRoot() && realUserIsRoot(), "root tests after drop");
    report.expect(effectiveUserId() == alice_, "effectiveUserId");

    error = restoreRootPriv();
    report.expect(!error, "restoreRootPriv: " + error.asString());
    uids = statusIds("Uid");
    report.expect(uids.size() == 4 && uids[1] == 0, "uids after restore: " + idsText(uids));

    // Drop again, to a group the user is in, and come back with restorePriv.
    error = temporarilyDropPriv("vx-alice", "vx-staff");
    report.expect(!error, "drop to vx-staff: " + error.asString());
    // Naming a group replaces the user's primary group as the effective one, so this is vx-staff
    // and no longer vx-alice's own group.
    report.expect(statusIds("Gid").at(1) == staff_, "egid: " + idsText(statusIds("Gid")));
    error = restorePriv();
    report.expect(!error, "restorePriv: " + error.asString());
    report.expect(statusIds("Uid").at(1) == 0, "uids after restorePriv");
    return report.exitCode();
  });
  EXPECT_CHILD_OK(result);
}

// A permanent drop must change all four user ids and all four group ids, and must replace the
// supplementary groups inherited from root with the user's own.
TEST_F(PrivilegesTest, PermanentDropSetsEveryIdAndTheUsersGroups) {
  auto result = runInChild([&](int out) {
    ChildReport report(out);
    Error error = permanentlyDropPriv("vx-alice", "vx-staff");
    report.expect(!error, "drop: " + error.asString());
    report.expect(statusIds("Uid") == allIds(alice_), "uids: " + idsText(statusIds("Uid")));
    report.expect(statusIds("Gid") == allIds(staff_), "gids: " + idsText(statusIds("Gid")));
    std::vector<unsigned long> groups = statusIds("Groups");
    // A set makes the comparison independent of the order of the Groups line and of repeated
    // entries. The primary group has to be in it even though vx-staff was chosen as the group id.
    std::set<unsigned long> groupSet(groups.begin(), groups.end());
    report.expect(groupSet == std::set<unsigned long>{aliceGroup_, staff_},
                  "groups: " + idsText(groups));
    // An error is the wanted result here: with no id of 0 left, root cannot be taken back.
    report.expect(static_cast<bool>(restoreRootPriv()), "a permanent drop could be undone");
    return report.exitCode();
  });
  EXPECT_CHILD_OK(result);
}

// All the attempts share one child, which works only because a refused drop changes nothing. If
// one of them went through, the later checks would run as vx-alice.
TEST_F(PrivilegesTest, DropToAGroupTheUserIsNotInIsRefused) {
  auto result = runInChild([&](int out) {
    ChildReport report(out);
    Error error = permanentlyDropPriv("vx-alice", "vx-other");
    report.expect(error && error.getCode() == EACCES, "permanent: " + error.asString());
    error = temporarilyDropPriv("vx-alice", "vx-other");
    report.expect(error && error.getCode() == EACCES, "temporary: " + error.asString());
    // Both refusals are behind us at this point, so a drop that switched the group or user before
    // testing membership would show here.
    report.expect(statusIds("Uid") == allIds(0), "uids: " + idsText(statusIds("Uid")));
    report.expect(statusIds("Gid") == allIds(0), "gids: " + idsText(statusIds("Gid")));

    // A group that does not exist is reported differently from one the user is not in: the error
    // carries the name in its group-value property.
    error = permanentlyDropPriv("vx-alice", "vx-no-such-group");
    report.expect(error && error.getProperty("group-value") == "vx-no-such-group",
                  "unknown group: " + error.asString());
    error = permanentlyDropPriv("vx-no-such-user");
    report.expect(static_cast<bool>(error), "unknown user accepted");
    return report.exitCode();
  });
  EXPECT_CHILD_OK(result);
}

// The first 0 tells the kernel not to create a keyring when there is none, so asking does not
// change what is being measured. A failure gives -1.
long sessionKeyringId() {
  return ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
}

// Drops for good in a child that first joins a session keyring of its own (with real user
// `realUser` and effective root) and reports whether the session keyring changed.
core::testing::ChildResult dropAndCompareKeyrings(uid_t realUser) {
  return runInChild([&](int out) {
    ChildReport report(out);
    // Joining a new keyring gives the child one of its own, so the test runner's session is left
    // alone and both cases start from the same state.
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "vx-test-session", 0, 0, 0) < 0) {
      writeText(out, "skip: cannot join a session keyring");
      // Codes 90 and 91 are returned before any check has run and lie far above the number of
      // checks here, so they cannot be mistaken for a count of findings.
      return 90;
    }
    const std::string before = runShell("keyctl show @s").output;
    const long beforeId = sessionKeyringId();
    // Only the real id changes; effective and saved stay 0, so the process can still drop. The two
    // cases therefore differ in the real user alone.
    if (realUser != 0 && ::setresuid(realUser, 0, 0) != 0)
      return 91;
    Error error = permanentlyDropPriv("vx-alice");
    report.expect(!error, "drop: " + error.asString());
    const std::string after = runShell("keyctl show @s").output;
    // Both the id and the listing must differ for "changed"; a difference in just one of them is
    // reported as "kept". The word follows any findings in the output, so the caller's exact
    // comparison fails as well when the drop failed.
    writeText(out, sessionKeyringId() != beforeId && before != after ? "changed" : "kept");
    return report.exitCode();
  });
}

TEST_F(PrivilegesTest, DropFromRootResetsTheSessionKeyringAndFromNonRootDoesNot) {
  auto fromRoot = dropAndCompareKeyrings(0);
  if (fromRoot.exitCode == 90)
    GTEST_SKIP() << "kernel keyrings are not available here";
  EXPECT_EQ(0, fromRoot.exitCode) << fromRoot.output;
  EXPECT_EQ("changed", fromRoot.output);

  // Only the second half needs this account, so it is required here and not in the fixture.
  VX_REQUIRE_ACCOUNT("vx-bob");
  auto fromUser = dropAndCompareKeyrings(userIdOf("vx-bob"));
  EXPECT_EQ(0, fromUser.exitCode) << fromUser.output;
  EXPECT_EQ("kept", fromUser.output);
}

TEST_F(PrivilegesTest, TemporaryDropHandsTheLogFileToTheUser) {
  testing_support::TempDir directory;
  // The destination is created and added inside the child, so the logger of the test process never
  // gets it.
  auto result = runInChild([&](int out) {
    ChildReport report(out);
    auto destination = std::make_shared<log::FileLogDestination>(
        "vx-priv-test-file", log::LogLevel::INFO, log::LogMessageFormatType::PRETTY, "vx-privtest",
        log::FileLogOptions(FilePath(directory.str()), false), false);
    log::addLogDestination(destination);
    // This line is logged while the effective user is still root; the file that holds it has to
    // change hands below.
    log::logInfoMessage("line written as root");
    const std::string file = destination->getLogFilePath();
    report.expect(!file.empty(), "no log file");

    // The third argument asks for the log file to be handed over together with the drop.
    Error error = temporarilyDropPriv("vx-alice", "", true);
    report.expect(!error, "drop: " + error.asString());
    struct stat info {};
    report.expect(::stat(file.c_str(), &info) == 0 && info.st_uid == alice_,
                  "log file owner " + std::to_string(info.st_uid));
    // The directory has to change owner too, since creating or renaming files in it takes write
    // permission on the directory and not on the file.
    report.expect(::stat(directory.str().c_str(), &info) == 0 && info.st_uid == alice_,
                  "log directory owner " + std::to_string(info.st_uid));
    // If the file is opened again for this line, that happens with vx-alice's rights, which is
    // where a missing handover would lose it.
    log::logInfoMessage("line written as the user");
    report.expect(!restoreRootPriv(), "restore");

    // Root is back by now, so reading the file does not depend on its mode or owner.
    std::ifstream text(file);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string content((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    report.expect(content.find("line written as root") != std::string::npos, "first line lost");
    report.expect(content.find("line written as the user") != std::string::npos,
                  "line after the drop lost: " + content);
    return report.exitCode();
  });
  EXPECT_CHILD_OK(result);
}

TEST_F(PrivilegesTest, UserBelongsToPrimarySupplementaryButNotForeignGroups) {
  User alice;
  ASSERT_FALSE(getUserFromUsername("vx-alice", &alice));
  struct Case {
    std::string group;
    bool belongs;
  };
  // The first row is the user's primary group and the second a supplementary one, so both ways of
  // belonging are covered. The other two are groups that exist but do not include her.
  for (const Case& row : std::vector<Case>{
           {"vx-alice", true}, {"vx-staff", true}, {"vx-other", false}, {"root", false}}) {
    // Starts as the opposite of the expected answer, so a call that succeeds without setting the
    // result fails the check below.
    bool belongs = !row.belongs;
    EXPECT_FALSE(userBelongsToGroup(alice, row.group, &belongs)) << row.group;
    EXPECT_EQ(row.belongs, belongs) << row.group;
  }
  // Starts as true because the failing call must still set it to false.
  bool belongs = true;
  Error error = userBelongsToGroup(alice, "vx-no-such-group", &belongs);
  EXPECT_TRUE(error);
  EXPECT_EQ("vx-no-such-group", error.getProperty("group-value"));
  EXPECT_FALSE(belongs);
}

TEST_F(PrivilegesTest, ProcessBelongsToFileGroupFollowsEffectiveAndSupplementaryGroups) {
  testing_support::TempDir directory;
  // The dropped user must be able to reach the files.
  ASSERT_EQ(0, ::chmod(directory.str().c_str(), 0755));
  const std::string staffFile = directory.file("staff");
  const std::string otherFile = directory.file("other");
  // Both files belong to root and differ only in their group, so the owner cannot explain a
  // different answer.
  for (const auto& [path, group] :
       {std::pair{staffFile, staff_}, std::pair{otherFile, groupIdOf("vx-other")}}) {
    std::ofstream(path) << "x";
    ASSERT_EQ(0, ::chown(path.c_str(), 0, group));
  }

  bool belongs = true;
  Error error = processBelongsToFileGroup(directory.file("missing"), &belongs);
  EXPECT_EQ(ENOENT, error.getCode());
  EXPECT_EQ(directory.file("missing"), error.getProperty("path"));
  EXPECT_FALSE(belongs);

  auto result = runInChild([&](int out) {
    ChildReport report(out);
    bool found = false;
    report.expect(!processBelongsToFileGroup(directory.str(), &found) && found,
                  "root's own directory");
    // Root gets no special treatment: it could read the file, but membership is what is asked.
    report.expect(!processBelongsToFileGroup(staffFile, &found) && !found, "root in vx-staff");
    report.expect(!temporarilyDropPriv("vx-alice"), "drop");
    // The effective group is now vx-alice's own, so vx-staff can match only through the
    // supplementary groups. This also shows that a temporary drop sets those groups.
    report.expect(!processBelongsToFileGroup(staffFile, &found) && found,
                  "supplementary vx-staff missed");
    report.expect(!processBelongsToFileGroup(otherFile, &found) && !found, "vx-other matched");
    return report.exitCode();
  });
  EXPECT_CHILD_OK(result);
}

TEST_F(PrivilegesTest, PrivilegedExecutableBySetuidRootOrCapabilities) {
  testing_support::TempDir directory;
  // The owner is set before the mode because Linux clears the setuid bit of an executable when its
  // owner changes; the other order would turn 04755 into 0755. Each name can be used once, as
  // copy_file throws when the target exists.
  auto copyOfTrue = [&](const std::string& name, uid_t owner, mode_t mode) {
    const std::string path = directory.file(name);
    std::filesystem::copy_file("/bin/true", path);
    EXPECT_EQ(0, ::chown(path.c_str(), owner, 0));
    EXPECT_EQ(0, ::chmod(path.c_str(), mode));
    return FilePath(path);
  };
  const std::vector<FileCapability> setIds{CapSetUid, CapSetGid};

  // A setuid root file counts with no capability asked for, while the same bit on a file owned by
  // vx-alice does not, whatever the list holds.
  EXPECT_TRUE(isPrivilegedExecutable(copyOfTrue("root-suid", 0, 04755), {}));
  EXPECT_FALSE(isPrivilegedExecutable(copyOfTrue("user-suid", alice_, 04755), setIds));
  EXPECT_FALSE(isPrivilegedExecutable(copyOfTrue("plain", 0, 0755), {}));
  // A missing file and an empty path give a plain false; the caller gets no error to handle.
  EXPECT_FALSE(isPrivilegedExecutable(FilePath(directory.file("missing")), setIds));
  EXPECT_FALSE(isPrivilegedExecutable(FilePath(), setIds));

  FilePath both = copyOfTrue("caps-both", 0, 0755);
  FilePath permittedOnly = copyOfTrue("caps-permitted", 0, 0755);
  // These checks come last because the skip ends the test, and the setuid cases above should count
  // even where setcap does not work. The files have mode 0755, so capabilities are all that could
  // make them privileged.
  if (runShell("setcap cap_setuid,cap_setgid+ep " + both.getPath()).status != 0 ||
      runShell("setcap cap_setuid+p " + permittedOnly.getPath()).status != 0)
    GTEST_SKIP() << "setcap cannot set file capabilities here";
  EXPECT_TRUE(isPrivilegedExecutable(both, setIds));
  // Each listed capability must be present: cap_setuid is there, but cap_dac_read_search was not
  // set.
  EXPECT_FALSE(isPrivilegedExecutable(both, {CapSetUid, CapDacReadSearch}));
  // An empty list does not mean that any capability will do. With nothing asked for, only setuid
  // root counts.
  EXPECT_FALSE(isPrivilegedExecutable(both, {}));
  // Permitted without effective is not enough, since the program would start without the
  // capability in force.
  EXPECT_FALSE(isPrivilegedExecutable(permittedOnly, {CapSetUid}));
}

// Uses no fixture because it needs neither root nor the test accounts.
TEST(IdentityTest, UsernameAndHomeComeFromTheEnvironment) {
  testing_support::TempDir home;
  auto result = runInChild([&](int out) {
    ChildReport report(out);
    unsetenv("USER");
    report.expect(username().empty(), "USER unset");
    // This two-argument setenv is not the C library's, which takes three.
    setenv("USER", "vx-someone");
    report.expect(username() == "vx-someone", "USER");
    setenv("HOME", "/home/vx-someone");
    setenv("VX_TEST_HOME", home.str());
    report.expect(userHomePath().getPath() == "/home/vx-someone", "HOME");
    // The names are separated by a bar. VX_UNSET_HOME has no value and is passed over, and
    // VX_TEST_HOME then takes precedence over HOME.
    report.expect(userHomePath("VX_UNSET_HOME|VX_TEST_HOME").getPath() == home.str(),
                  "override: " + userHomePath("VX_UNSET_HOME|VX_TEST_HOME").getPath());
    return report.exitCode();
  });
  EXPECT_CHILD_OK(result);
}

}  // namespace
}  // namespace core::system
