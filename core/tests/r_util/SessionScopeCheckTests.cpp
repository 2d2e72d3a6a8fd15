/*
 * Tests whether a session id and project in a scope fit the stored session, and whether a path
 * counts as shared for a given user. The scope checks use an in-memory session store and a
 * temporary home, and compare the result, message and project file for each scope. They share one
 * project mapping that is changed along the way, so their order matters. The path checks run in
 * forked children that take on real accounts, which is why they need root.
 */
#include <core/r_util/SessionScopeCheck.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

using core::Error;
using core::FilePath;
using core::r_util::ProjectId;
using core::r_util::ScopeCheckResult;
using core::r_util::SessionScope;

namespace {

// Holds the properties given at construction and never changes them: both store methods report
// success and drop what they are given. A check that writes to a session therefore cannot affect
// the checks after it.
class Storage : public core::r_util::ISessionPropertyStorage {
 public:
  explicit Storage(std::map<std::string, std::string> properties)
      : properties_(std::move(properties)) {}
  // Reads never add entries: an empty storage must stay empty.
  Error fetchProperty(const std::string& name, std::string* pValue) override {
    // An unknown name is no error: the value becomes empty and the call succeeds. Session
    // 00000005, which has no project property, relies on this.
    auto it = properties_.find(name);
    *pValue = it != properties_.end() ? it->second : std::string();
    return core::Success();
  }
  Error fetchProperties(const std::set<std::string>& names,
                        std::map<std::string, std::string>* pValues) override {
    // Each requested name gets an entry, with an empty value when the storage lacks it, so the
    // caller cannot tell a missing property from an empty one.
    for (const std::string& name : names) {
      auto it = properties_.find(name);
      (*pValues)[name] = it != properties_.end() ? it->second : std::string();
    }
    return core::Success();
  }
  Error storeProperty(const std::string&, const std::string&) override { return core::Success(); }
  Error storeProperties(const std::map<std::string, std::string>&) override {
    return core::Success();
  }
  Error checkEmpty(bool* pEmpty) override {
    *pEmpty = properties_.empty();
    return core::Success();
  }

 private:
  std::map<std::string, std::string> properties_;
};

// Looks sessions up in a public map that the test fills directly. The id list does not come from
// that map, so code that walks the ids would find none here.
class Sessions : public core::r_util::IActiveSessionsStorage {
 public:
  std::vector<std::string> sessionIds() const override { return {}; }
  std::size_t sessionCount() const override { return sessions.size(); }
  std::shared_ptr<core::r_util::ISessionPropertyStorage> storageFor(
      const std::string& id) const override {
    // An unknown id gives a null pointer; a known one shares ownership with the map.
    auto it = sessions.find(id);
    return it != sessions.end() ? it->second : nullptr;
  }
  Error containsSession(const std::string& id, bool* pHas) const override {
    *pHas = sessions.count(id) != 0;
    return core::Success();
  }
  std::map<std::string, std::shared_ptr<Storage>> sessions;
};

struct Outcome {
  ScopeCheckResult result;
  std::string projectFile;
  std::string message;
};

}  // namespace

TEST(SessionScopeCheck, ResultsAndMessages) {
  testing_support::TempDir home;
  std::string proj = home.file("proj");
  std::filesystem::create_directories(proj);
  std::ofstream(proj + "/proj.hvproj") << "Version: 1\n";
  // This directory exists but has no project file, unlike proj. The path "gone" used below is
  // never created.
  std::filesystem::create_directories(home.file("bare"));

  auto sessions = std::make_shared<Sessions>();
  sessions->sessions["00000001"] =
      std::make_shared<Storage>(std::map<std::string, std::string>{{"project", "none"}});
  sessions->sessions["00000002"] =
      std::make_shared<Storage>(std::map<std::string, std::string>{{"project", proj}});
  sessions->sessions["00000003"] = std::make_shared<Storage>(std::map<std::string, std::string>{});
  sessions->sessions["00000004"] =
      std::make_shared<Storage>(std::map<std::string, std::string>{{"project", home.file("bare")}});
  sessions->sessions["00000005"] =
      std::make_shared<Storage>(std::map<std::string, std::string>{{"running", "0"}});
  sessions->sessions["00000006"] =
      std::make_shared<Storage>(std::map<std::string, std::string>{{"project", home.file("gone")}});

  const ProjectId project("0a1b2c3d", 1000);
  const ProjectId noProject(core::r_util::kProjectNoneId, 1000);
  std::map<std::string, std::string> mapping = {{"0a1b2c3d", "~/proj"}};
  auto check = [&](const SessionScope& scope, bool sharing = true) {
    // The "unset" marks show whether the check wrote to an output at all, which an empty start
    // value could not.
    Outcome outcome{ScopeCheckResult::Valid, "unset", "unset"};
    // The mapping is captured by reference, so the changes made further down take effect in later
    // checks. An id without an entry gives an empty path.
    auto toPath = [&mapping](const ProjectId& id) { return mapping[id.id()]; };
    outcome.result =
        core::r_util::checkSessionScope(sessions, scope, FilePath(home.str()), FilePath("/srv"),
                                        toPath, sharing, &outcome.projectFile, &outcome.message);
    return outcome;
  };

  // No session is stored under this id, whereas 00000003 below exists but has no properties; both
  // are unusable, with different messages.
  Outcome o = check(SessionScope(noProject, "00000009"));
  EXPECT_EQ(ScopeCheckResult::SessionUnusable, o.result);
  EXPECT_EQ("Empty active session with id: 00000009", o.message);

  o = check(SessionScope(noProject, "00000003"));
  EXPECT_EQ(ScopeCheckResult::SessionUnusable, o.result);
  EXPECT_EQ("Session validation failed for: 00000003", o.message);

  o = check(SessionScope(noProject, "00000001"));
  EXPECT_EQ(ScopeCheckResult::Valid, o.result);
  EXPECT_EQ("unset", o.message);
  EXPECT_EQ("unset", o.projectFile);

  o = check(SessionScope(noProject, "00000002"));
  EXPECT_EQ(ScopeCheckResult::ProjectMismatch, o.result);
  EXPECT_EQ("Expected project of 'none' but found: " + proj + " for session: 00000002", o.message);

  // "~/proj" and the spelled-out path are the same directory.
  o = check(SessionScope(project, "00000002"));
  EXPECT_EQ(ScopeCheckResult::Valid, o.result) << o.message;
  EXPECT_EQ(proj + "/proj.hvproj", o.projectFile);
  // Without sharing the user's own project is still fine.
  EXPECT_EQ(ScopeCheckResult::Valid, check(SessionScope(project, "00000002"), false).result);

  // Both directories exist but differ. The message quotes the mapped path as written, with its
  // "~", although the comparison resolves it.
  o = check(SessionScope(project, "00000004"));
  EXPECT_EQ(ScopeCheckResult::ProjectMismatch, o.result);
  EXPECT_EQ("Project paths do not match:~/proj and " + home.file("bare") + " for session: 00000004",
            o.message);

  // The session stores no project, so the message has nothing between "and" and "for".
  o = check(SessionScope(project, "00000005"));
  EXPECT_EQ(ScopeCheckResult::ProjectMismatch, o.result);
  EXPECT_EQ("Project paths do not match:~/proj and  for session: 00000005", o.message);

  mapping["0a1b2c3d"] = "";
  o = check(SessionScope(project, "00000002"));
  EXPECT_EQ(ScopeCheckResult::ProjectUnavailable, o.result);
  EXPECT_EQ("Project with id: 0a1b2c3d - not found in project-id-mappings", o.message);

  // The mapping and session 00000006 now name the same missing directory, so the paths agree and
  // the check gets as far as looking for the directory.
  mapping["0a1b2c3d"] = home.file("gone");
  o = check(SessionScope(project, "00000006"));
  EXPECT_EQ(ScopeCheckResult::ProjectUnavailable, o.result);
  EXPECT_EQ("Project directory does not exist:" + home.file("gone"), o.message);

  // Paths agree and the directory exists, which leaves the missing project file as the reason. The
  // project file output stays untouched.
  mapping["0a1b2c3d"] = home.file("bare");
  o = check(SessionScope(project, "00000004"));
  EXPECT_EQ(ScopeCheckResult::ProjectUnavailable, o.result);
  EXPECT_EQ("Project file does not exist: for session: 00000004", o.message);
  EXPECT_EQ("unset", o.projectFile);
}

namespace {

// Runs isSharedPath in a child that has become `user` with exactly `groups` as its
// supplementary groups; 1 for true, 0 for false, other codes for a failed switch.
int sharedPathAs(const char* user, const std::vector<gid_t>& groups, const std::string& path) {
  struct passwd* account = ::getpwnam(user);
  if (account == nullptr)
    return 90;
  // Copied out before the fork, because getpwnam returns a pointer to storage that later calls may
  // overwrite.
  uid_t uid = account->pw_uid;
  gid_t gid = account->pw_gid;
  std::string home = account->pw_dir;
  pid_t pid = ::fork();
  // The groups and group id are set first, since giving up root with setuid also gives up the
  // right to change them. The child leaves through _exit, so it neither runs the test program's
  // exit handlers nor flushes its copied output buffers.
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(91);
    ::_exit(core::r_util::isSharedPath(path, FilePath(home)) ? 1 : 0);
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1, which matches neither expected answer.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value -1 marks an unknown group. Callers must check for it, as chown takes a group of -1 to
// mean "leave unchanged".
gid_t groupId(const char* name) {
  struct group* entry = ::getgrnam(name);
  return entry != nullptr ? entry->gr_gid : static_cast<gid_t>(-1);
}

}  // namespace

TEST(SessionScopeCheck, IsSharedPath) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  // The mode 0755 set next lets the switched users pass through the directory to the files.
  testing_support::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const gid_t staff = groupId("vx-staff");
  const gid_t other = groupId("vx-other");
  ASSERT_NE(static_cast<gid_t>(-1), staff);
  ASSERT_NE(static_cast<gid_t>(-1), other);
  struct passwd* bob = ::getpwnam("vx-bob");
  ASSERT_NE(nullptr, bob);
  // Copied because sharedPathAs calls getpwnam again.
  const uid_t bobUid = bob->pw_uid;
  const gid_t bobGid = bob->pw_gid;

  // The mode is set by chmod because the one given at creation is subject to the umask.
  auto makeFile = [&dir](const std::string& name, uid_t owner, gid_t group, mode_t mode) {
    std::string path = dir.file(name);
    std::ofstream(path) << "Version: 1\n";
    EXPECT_EQ(0, ::chown(path.c_str(), owner, group));
    EXPECT_EQ(0, ::chmod(path.c_str(), mode));
    return path;
  };
  // Owned by root with nothing for others, so access hangs on group membership: vx-bob without
  // vx-staff sees it as shared, vx-alice with it does not.
  const std::string staffFile = makeFile("staff.hvproj", 0, staff, 0660);
  const std::string readable = makeFile("readable.hvproj", 0, staff, 0664);
  const std::string bobsOwn = makeFile("bob.hvproj", bobUid, staff, 0600);
  // Here the group is vx-bob's primary one, which must count even though his supplementary list is
  // empty.
  const std::string bobsGroup = makeFile("bobgroup.hvproj", 0, bobGid, 0660);

  struct Case {
    const char* name;
    const char* user;
    std::vector<gid_t> groups;
    std::string path;
    int shared;
  };
  const Case cases[] = {
      {"another owner, no other bits, a foreign group", "vx-bob", {}, staffFile, 1},
      {"also with an unrelated supplementary group", "vx-bob", {other}, staffFile, 1},
      {"member of the path's group", "vx-alice", {staff}, staffFile, 0},
      {"bits for others", "vx-bob", {}, readable, 0},
      {"own file", "vx-bob", {}, bobsOwn, 0},
      {"the user's primary group", "vx-bob", {}, bobsGroup, 0},
      {"missing path", "vx-bob", {}, dir.file("missing"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The codes 90, 91 and -1 equal neither 0 nor 1, so a failed switch of user cannot pass as
    // "not shared".
    EXPECT_EQ(c.shared, sharedPathAs(c.user, c.groups, c.path));
  }
  // Root owns its files: never shared for the owner.
  EXPECT_FALSE(core::r_util::isSharedPath(staffFile, FilePath("/root")));
}
