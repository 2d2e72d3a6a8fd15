/*
 * Checks how home directories are made from a skeleton, renamed and refused, first through the
 * homedir functions and then through a user store on SQLite. A fixture creates a temporary root
 * and names it in an environment variable that the code under test reads; the store's fixture
 * builds on it and adds tables and a store. The store tests look at both the directories on disk
 * and the stored path, which have to agree after a move that succeeds and after one that fails.
 * Homes are given to other owners, so the tests are skipped unless they run as root.
 */
#include <idcrest/HomeDir.hpp>
#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/UserStore.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <scim/crud/Operations.hpp>
#include <testing/ScopedEnv.hpp>
#include <testing/TestPaths.hpp>
#include <tools_common/Errors.hpp>

#include "StoreTestSupport.hpp"

namespace idcrest {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnvVar;

// The two ids differ, so a call that swaps user and group is noticed.
constexpr uid_t kUid = 54321;
constexpr gid_t kGid = 54322;

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a SetUp or a
// test body, not in a helper whose caller would carry on.
#define REQUIRE_ROOT()  \
  if (::geteuid() != 0) \
  GTEST_SKIP() << "needs root: home directories are handed to another owner"

// The umask belongs to the whole process, so it is put back at the end of the scope and does not
// reach later tests.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// lstat describes a symbolic link itself and not its target, so links that point nowhere can be
// examined too. On failure the test is marked as failed and a zeroed struct is returned.
struct stat lstatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode changes. chmod sets the exact mode, whatever the umask is.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A home root in a temporary directory, with HALVERY_IDCREST_HOME_DIR_ROOT naming it.
class HomeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    root_ = dir_.file("homes");
    fs::create_directory(root_);
    // env_ is the last member, so it is destroyed before the temporary directory that the variable
    // names.
    env_ = std::make_unique<ScopedEnvVar>("HALVERY_IDCREST_HOME_DIR_ROOT", root_.c_str());
  }
  std::string home(const std::string& name) const { return root_ + "/" + name; }

  testing_support::TempDir dir_;
  std::string root_;
  std::unique_ptr<ScopedEnvVar> env_;
};

TEST_F(HomeDirTest, CopiesTheSkeletonToTheUser) {
  // With this umask a plain new directory gets 0755. The home must still come out as 0700, so its
  // mode cannot just be inherited from the defaults or the skeleton.
  ScopedUmask mask(022);
  const std::string skel = dir_.file("skel");
  fs::create_directory(skel);
  writeFile(skel + "/.profile", "profile\n", 0644);
  fs::create_directory(skel + "/sub");
  ::chmod((skel + "/sub").c_str(), 0750);
  writeFile(skel + "/sub/run", "#!/bin/sh\n", 0755);
  // The target does not exist, so a copy that followed the link would fail; only copying the link
  // itself works.
  ASSERT_EQ(::symlink("nowhere", (skel + "/dangling").c_str()), 0);

  bool created = false;
  const std::string target = home("u");
  // An error converts to true, so ASSERT_FALSE means success here and in the tests below.
  ASSERT_FALSE(homedir::CreateHomeDirectoryFromSkeleton(target, kUid, kGid, skel, &created));
  EXPECT_TRUE(created);
  struct Row {
    std::string path;
    mode_t type;
    mode_t mode;
  };
  const std::vector<Row> rows = {
      {target, S_IFDIR, 0700},
      {target + "/.profile", S_IFREG, 0644},
      {target + "/sub", S_IFDIR, 0750},
      {target + "/sub/run", S_IFREG, 0755},
      {target + "/dangling", S_IFLNK, 0777},
  };
  for (const Row& row : rows) {
    const struct stat info = lstatOf(row.path);
    EXPECT_EQ(info.st_mode & S_IFMT, row.type) << row.path;
    EXPECT_EQ(info.st_mode & 07777, row.mode) << row.path;
    EXPECT_EQ(info.st_uid, kUid) << row.path;
    EXPECT_EQ(info.st_gid, kGid) << row.path;
  }
  EXPECT_EQ(fs::read_symlink(target + "/dangling"), "nowhere");
  EXPECT_EQ(testing_support::readFile(target + "/.profile"), "profile\n");
}

TEST_F(HomeDirTest, RefusalsAndExistingHomes) {
  const std::string skel = dir_.file("skel");
  fs::create_directory(skel);
  writeFile(skel + "/file", "x", 0644);
  const std::string own = home("own");
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), kUid, kGid), 0);
  const std::string foreign = home("foreign");
  fs::create_directory(foreign);
  // The user matches and only the group is off by one: a home counts as the user's own only when
  // both ids fit.
  ASSERT_EQ(::chown(foreign.c_str(), kUid, kGid + 1), 0);
  struct Row {
    std::string path;
    std::string error;  // empty: accepted
  };
  // "/../escape" begins with the root as text yet leads out of it, so a plain prefix comparison
  // would not be enough. The root itself is refused as well: a home has to be below it.
  const std::vector<Row> rows = {
      {own, ""},
      {foreign, "home directory path \"" + foreign + "\" seems to be owned by an existing user"},
      {"x", "home directory path \"x\" must be absolute"},
      {"", "home directory path \"\" must be absolute"},
      {home("missing/u"), "home directory parent \"" + home("missing") + "\" must exist: stat " +
                              home("missing") + ": No such file or directory"},
      {dir_.file("elsewhere"),
       "home directory path \"" + dir_.file("elsewhere") + "\" must lie under \"" + root_ + "\""},
      {root_ + "/../escape",
       "home directory path \"" + root_ + "/../escape\" must lie under \"" + root_ + "\""},
      {root_, "home directory path \"" + root_ + "\" must lie under \"" + root_ + "\""},
  };
  for (const Row& row : rows) {
    // Starts as true so that the call must clear it, also for the accepted home, which existed
    // already and was not created.
    bool created = true;
    const core::Error error =
        homedir::CreateHomeDirectoryFromSkeleton(row.path, kUid, kGid, skel, &created);
    // A success has an empty error text, so the accepted row goes through the same comparison as
    // the refusals.
    EXPECT_EQ(tools::errorText(error), row.error) << row.path;
    EXPECT_FALSE(created) << row.path;
  }
  // The accepted home was left as it was; nothing was made for the refused ones.
  EXPECT_FALSE(fs::exists(own + "/file"));
  EXPECT_FALSE(fs::exists(home("missing")));
  EXPECT_FALSE(fs::exists(dir_.file("elsewhere")));
  EXPECT_FALSE(fs::exists(dir_.file("escape")));
}

TEST_F(HomeDirTest, AFailedCopyLeavesNothing) {
  bool created = true;
  const std::string target = home("u");
  const core::Error error =
      homedir::CreateHomeDirectoryFromSkeleton(target, kUid, kGid, dir_.file("no-skel"), &created);
  EXPECT_EQ(tools::errorText(error), "failed to copy the contents of " + dir_.file("no-skel") +
                                         " to home directory: open " + dir_.file("no-skel") +
                                         ": No such file or directory");
  EXPECT_FALSE(created);
  // A later create for the same user is not blocked by a half-made directory.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(HomeDirTest, Renames) {
  const std::string from = home("old");
  fs::create_directory(from);
  writeFile(from + "/keep", "k", 0644);
  ASSERT_FALSE(homedir::RenameHomeDirectory(from, home("new")));
  EXPECT_EQ(testing_support::readFile(home("new") + "/keep"), "k");
  // The first rename has already moved the directory to "new", so that is now the source; the new
  // path is checked as well as the old one.
  EXPECT_EQ(tools::errorText(homedir::RenameHomeDirectory(home("new"), "rel")),
            "home directory path \"rel\" must be absolute");
  // An old path outside the root is not moved, whatever the new one is.
  const std::string outside = dir_.file("outside");
  fs::create_directory(outside);
  EXPECT_EQ(tools::errorText(homedir::RenameHomeDirectory(outside, home("taken"))),
            "home directory path \"" + outside + "\" must lie under \"" + root_ + "\"");
  EXPECT_TRUE(fs::exists(outside));
}

TEST(HomeDir, RenameOntoAnotherFileSystemFails) {
  REQUIRE_ROOT();
  // With "/" as the root, both paths pass the location check, so the failure comes from the rename
  // call itself.
  ScopedEnvVar root("HALVERY_IDCREST_HOME_DIR_ROOT", "/");
  testing_support::TempDir dir;
  const std::string from = dir.file("home");
  fs::create_directory(from);
  // /dev/shm is a file system of its own, which rename cannot cross. The process id keeps parallel
  // runs apart. The source must survive, as there is no fallback that copies and deletes.
  const std::string to = "/dev/shm/vx-home-" + std::to_string(::getpid());
  const core::Error error = homedir::RenameHomeDirectory(from, to);
  EXPECT_EQ(tools::errorText(error), "failed to rename home directory \"" + from + "\" to \"" + to +
                                         "\": rename " + from + " " + to +
                                         ": Invalid cross-device link");
  EXPECT_TRUE(fs::exists(from));
  EXPECT_FALSE(fs::exists(to));
}

// The user store with home directories on (SQLite).
class StoreHomeTest : public HomeDirTest {
 protected:
  void SetUp() override {
    HomeDirTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the rest
    // would run with no root directory set up.
    if (IsSkipped())
      return;
    RegisterSchemas();
    tables_ = std::make_unique<testing::ProductTables>(VX_PRODUCT_DB_FIXTURES, "sqlite");
    ASSERT_TRUE(tables_->ready());
    users_ = std::make_unique<UserStore>(tables_->db(), "sqlite", "vexmoor",
                                         std::make_shared<ResourceCache>(), true);
  }
  // The values go into the JSON text unescaped, so names and paths must not hold quotes or
  // backslashes.
  scim::prop::Resource user(const std::string& name, std::int64_t uid, const std::string& dir) {
    return testing::userFromJson(
        R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":")" + name +
        R"(",")" + std::string(kUserExtensionURN) + R"(":{"posixUserId":)" + std::to_string(uid) +
        R"(,"posixUserName":")" + name + R"(","homeDirectory":")" + dir + R"("}})");
  }
  // Works on a clone, because Replace needs the unchanged stored resource as its reference beside
  // the replacement. The tests call the store without the handlers, so the new version is set here
  // too.
  static scim::prop::Resource movedTo(const scim::prop::Resource& stored, const std::string& dir) {
    scim::prop::Resource next = stored.Clone();
    EXPECT_FALSE(scim::crud::Replace(next, std::string(kUserExtensionURN) + ":homeDirectory",
                                     scim::prop::RawValue(dir)));
    EXPECT_FALSE(scim::crud::Replace(next, "meta.version", scim::prop::RawValue("v-moved")));
    return next;
  }
  // Has no WHERE clause, so it relies on the test having exactly one user in the table.
  std::string storedHome() const { return tables_->scalar("SELECT homedir FROM licensed_users;"); }

  std::unique_ptr<testing::ProductTables> tables_;
  std::unique_ptr<UserStore> users_;
};

TEST_F(StoreHomeTest, InsertMakesTheHomeAndReplaceRenamesIt) {
  const scim::db::Context context;
  scim::prop::Resource made = user("ivy", 4100, home("ivy"));
  ASSERT_FALSE(users_->Insert(context, made));
  const struct stat info = lstatOf(home("ivy"));
  EXPECT_EQ(info.st_uid, 4100u);
  // The document gives only a user id; the group of the home is expected to take the same number.
  EXPECT_EQ(info.st_gid, 4100u);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  for (const auto& entry : fs::directory_iterator(homedir::kSkeletonDirectory)) {
    const std::string copy = home("ivy") + "/" + entry.path().filename().string();
    // symlink_status does not follow links, so a dangling link in the machine's own skeleton still
    // counts as copied.
    EXPECT_TRUE(fs::exists(fs::symlink_status(copy))) << copy;
    EXPECT_EQ(lstatOf(copy).st_uid, 4100u) << copy;
  }

  scim::prop::Resource moved = movedTo(made, home("ivy2"));
  // made was passed to Insert by reference and serves here as the stored state, with the old path
  // the rename starts from.
  ASSERT_FALSE(users_->Replace(context, made, moved));
  EXPECT_FALSE(fs::exists(home("ivy")));
  EXPECT_TRUE(fs::is_directory(home("ivy2")));
  EXPECT_EQ(storedHome(), home("ivy2"));
}

TEST_F(StoreHomeTest, FailedMovesKeepTheStoredPath) {
  const scim::db::Context context;
  // Onto another file system: the rename fails and the row keeps the old path.
  ScopedEnvVar everywhere("HALVERY_IDCREST_HOME_DIR_ROOT", "/");
  // The root is "/" by now, so this home and the later target both pass the location check, and
  // the move gets as far as the rename.
  scim::prop::Resource made = user("jo", 4200, home("jo"));
  ASSERT_FALSE(users_->Insert(context, made));
  const std::string shm = "/dev/shm/vx-jo-" + std::to_string(::getpid());
  scim::prop::Resource moved = movedTo(made, shm);
  const core::Error error = users_->Replace(context, made, moved);
  EXPECT_EQ(tools::errorText(error).rfind("failed to rename home directory \"" + home("jo"), 0), 0u)
      << tools::errorText(error);
  // The row must still name the directory that exists; a new path stored before a failed rename
  // would leave the user without a home.
  EXPECT_EQ(storedHome(), home("jo"));
  EXPECT_TRUE(fs::is_directory(home("jo")));
  EXPECT_FALSE(fs::exists(shm));
}

TEST_F(StoreHomeTest, AHomeOutsideTheRootIsNeverMoved) {
  const scim::db::Context context;
  const std::string outside = dir_.file("etc-x");
  fs::create_directory(outside);
  scim::prop::Resource made = user("kim", 4300, home("kim"));
  ASSERT_FALSE(users_->Insert(context, made));
  // Set behind the service's back, as the product's own tools could.
  tables_->exec("UPDATE licensed_users SET homedir = '" + outside + "';");
  // made still holds the old path, so the reference is read again to carry the one just written to
  // the table.
  auto stored = users_->Get(context, made.IdOrEmpty(), std::nullopt);
  ASSERT_TRUE(stored);
  scim::prop::Resource moved = movedTo(*stored, home("kim2"));
  EXPECT_EQ(tools::errorText(users_->Replace(context, *stored, moved)),
            "home directory path \"" + outside + "\" must lie under \"" + root_ + "\"");
  EXPECT_TRUE(fs::is_directory(outside));
  EXPECT_FALSE(fs::exists(home("kim2")));
  // The target would be allowed, but the old path is not, so neither the directory nor the row may
  // change.
  EXPECT_EQ(storedHome(), outside);
}

TEST_F(StoreHomeTest, ARefusedCreateLeavesNoHome) {
  const scim::db::Context context;
  // A second user whose home is taken by the first: refused, the first home untouched.
  scim::prop::Resource first = user("lee", 4400, home("lee"));
  ASSERT_FALSE(users_->Insert(context, first));
  scim::prop::Resource second = user("mo", 4401, home("lee"));
  // The directory belongs to 4400 and the new user has 4401, so it counts as another user's home.
  // The count of 1 below shows that the refused user left no row either.
  EXPECT_TRUE(users_->Insert(context, second));
  EXPECT_EQ(lstatOf(home("lee")).st_uid, 4400u);
  EXPECT_EQ(tables_->scalar("SELECT count(*) FROM licensed_users;"), "1");
}

}  // namespace
}  // namespace idcrest
