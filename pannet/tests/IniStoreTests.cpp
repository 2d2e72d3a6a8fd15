/*
 * Exercises the path from INI files on disk to the in-memory configuration tree and back. A
 * typical test writes files into a ConfigDir, loads the tree, finds a section with sectionAt,
 * edits it through setField and saves, then compares file text, permissions or a fresh load with
 * what it expects. Saving also updates the tree that was passed in: the Version of sections and
 * fields becomes the SHA-256 digest of the file written. Errors convert to true, so ASSERT_FALSE
 * around a save means that it succeeded. Several tests need root because they change owners, check
 * group ownership or mount a file system.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <core/ConfigProfile.hpp>
#include <plugin_sdk/ResourceProfiles.hpp>
#include <shared_core/FilePath.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/TestPaths.hpp>

#include "PannetTestSupport.hpp"

namespace {

using namespace pannet_test;
using pannet::values::DefaultPathResolver;
using pannet::values::Field;
using testing_support::ScopedEnvVar;
using testing_support::TempDir;

// Names relative to the configuration directory, in the form dir.path(name) takes.
const std::vector<std::string>& kAllFiles = pannet::values::configurationFiles();

// Sets the key and value and leaves Version as constructed; a later save is what gives a new field
// its digest.
FieldPtr newField(const std::string& key, pannet::schema::ValuePtr value) {
  auto field = std::make_shared<Field>();
  field->Key = key;
  field->FieldValue = std::move(value);
  return field;
}

pannet::schema::ValuePtr text(const std::string& value) {
  return std::make_shared<pannet::schema::StringValue>(value);
}

// Whole numbers go through FloatValue too, so 4 and 0.5 take the same route into a file.
pannet::schema::ValuePtr number(double value) {
  return std::make_shared<pannet::schema::FloatValue>(value);
}

// Replaces the value inside the existing Field, so the field keeps its place in the section and
// its other members; an unknown key is appended at the end. The section must not be null, since
// the append dereferences it.
void setField(const SectionPtr& section, const std::string& key, pannet::schema::ValuePtr value) {
  if (FieldPtr field = fieldOf(section, key))
    field->FieldValue = std::move(value);
  else
    section->Fields.push_back(newField(key, std::move(value)));
}

SectionPtr newSection(const std::string& key) {
  auto section = std::make_shared<Section>();
  section->Key = key;
  return section;
}

TEST(ConfigPaths, ConfigDirWinsThenXdgEntriesThenEtc) {
  TempDir first;
  TempDir second;
  std::filesystem::create_directories(second.path() / "vexmoor");
  // The temporary stream is closed at the end of the statement, which leaves an empty file; the
  // lookup needs it to exist, not to have content.
  std::ofstream(second.file("vexmoor/x.conf")) << "";
  // An unlikely name, so that a real file in a system directory of the test machine cannot change
  // the fallback rows.
  const std::string unusual = "pannet-test-no-such-file.conf";
  struct Row {
    const char* name;
    // nullopt is passed on as a null pointer and an empty string as "", two cases that must stay
    // apart: the second row checks that a variable set to nothing counts as unset.
    std::optional<std::string> configDir;
    std::optional<std::string> xdg;
    std::string file;
    std::string expected;
  };
  // The second row's list ":first::second" has empty entries before and between the directories.
  // They are skipped, first holds no vexmoor/x.conf, and so the file under second is found. The
  // first row's trailing slash must not be doubled in the result.
  const Row rows[] = {
      {"config dir without the file", first.str() + "/", second.str(), "x.conf",
       first.str() + "/x.conf"},
      {"empty config dir is unset", std::string(), ":" + first.str() + "::" + second.str(),
       "x.conf", second.str() + "/vexmoor/x.conf"},
      {"first existing entry", std::nullopt, second.str() + ":" + first.str(), "x.conf",
       second.str() + "/vexmoor/x.conf"},
      {"nothing exists", std::nullopt, first.str(), unusual, "/etc/vexmoor/" + unusual},
      {"no entries", std::nullopt, std::nullopt, unusual, "/etc/vexmoor/" + unusual},
  };
  for (const Row& row : rows) {
    // Both guards have to be alive while ResolvePath reads the environment, and they end with the
    // iteration.
    ScopedEnvVar dir("VEXMOOR_CONFIG_DIR", row.configDir ? row.configDir->c_str() : nullptr);
    ScopedEnvVar xdg("XDG_CONFIG_DIRS", row.xdg ? row.xdg->c_str() : nullptr);
    EXPECT_EQ(row.expected, DefaultPathResolver().ResolvePath(row.file)) << row.name;
  }
}

// Missing files are not an error: the load still builds the sections that belong to them.
// fillEveryFile depends on this when it looks up its paths in an empty tree.
TEST(IniStoreLoad, WithoutFilesTheTreeReachesEveryFileSection) {
  ConfigDir dir;
  SectionPtr root = dir.load();
  ASSERT_TRUE(root);
  expectGolden(VX_PANNET_GOLDEN, "load_empty.json",
               prettyJson(pannet::values::sectionToJson(*root)));
}

// Bad values and unknown keys are logged and the load goes on, unlike a syntax error, which fails
// it.
TEST(IniStoreLoad, ValuesTypesRepeatsAndVersions) {
  ConfigDir dir;
  // Holds a repeated key, a repeated section, an empty value, a hexadecimal number and a key
  // outside the schema. The boolean true is rejected with an ERROR line, as is the word lots for a
  // number.
  dir.write("launcher.slurm.profiles.conf",
            "# everyone\n"
            "[*]\n"
            "allow-custom-resources = true\n"
            "max-cpus = 2\n"
            "max-cpus = 4\n"
            "resource-profiles = small, large\n"
            "default-cpus =\n"
            "[alice]\n"
            "allow-custom-resources = 1\n"
            "max-gpus = 0x10\n"
            "[alice]\n"
            "default-gpus = lots\n"
            "[@staff]\n"
            "unknown-key = x\n");
  dir.write("launcher.slurm.resources.conf",
            "[small]\nname = Small\ncpus = 1\nmem-mb = 1024\n"
            "[large]\ncpus = 8\nmem-mb = 1048576\n");
  dir.write("database.conf", "provider = postgresql\nport = 5432\n[extra]\na = b\n");
  // Created before the load because the messages checked below are logged during it.
  LogLines logs;
  SectionPtr root = dir.load();
  ASSERT_TRUE(root);
  EXPECT_TRUE(logs.has("ERROR", "Error parsing value true for field allow-custom-resources"));
  EXPECT_TRUE(logs.has("ERROR", "Error parsing value lots for field default-gpus"));
  EXPECT_TRUE(logs.has("DEBUG", "Field unknown-key not found in schema"));
  EXPECT_TRUE(logs.has("DEBUG", "File " + dir.path("snowflake.conf") + " does not exist"));

  SectionPtr profiles = sectionAt(root, {"distributedWorkloads", "slurm", "userGroupProfiles"});
  ASSERT_TRUE(profiles);
  const std::string digest = sha256sum(dir.path("launcher.slurm.profiles.conf"));
  // A SHA-256 digest has 64 hexadecimal digits. Checking the length first keeps an empty digest
  // from matching empty versions in the loop below.
  ASSERT_EQ(64u, digest.size());
  for (const SectionPtr& profile : profiles->Sections) {
    EXPECT_EQ(digest, profile->Version) << profile->Key;
    for (const FieldPtr& field : profile->Fields)
      EXPECT_EQ(digest, field->Version) << profile->Key << " " << field->Key;
  }
  expectGolden(VX_PANNET_GOLDEN, "load_files.json",
               withDigestNames(prettyJson(pannet::values::sectionToJson(*root)), dir, kAllFiles));
}

// Calls NewConfig directly because the error itself is under test, which dir.load() does not hand
// back. The message is the file's path followed by the parser's own text, and the output pointer
// stays null, so a caller gets no half-built configuration.
TEST(IniStoreLoad, UnreadableFileFailsTheLoad) {
  ConfigDir dir;
  dir.write("snowflake.conf", "[open\n");
  std::unique_ptr<pannet::values::Config> config;
  core::Error error = pannet::values::Config::NewConfig(
      pannet::schema::GetConfigSchema(), std::make_shared<pannet::values::DefaultStoreFactory>(),
      &config);
  ASSERT_TRUE(error);
  EXPECT_EQ(dir.path("snowflake.conf") + ": INI line 1: unclosed section: [open",
            error.getMessage());
  EXPECT_FALSE(config);
}

// Starting file for the next test: [small] is edited, [old] renamed and [gone] removed. The key
// above the first header adds no section, so the load yields three.
const char kResourcesBefore[] =
    "top = dropped\n"
    "# the small one\n"
    "[small]\n"
    "; shown to users\n"
    "name   = Small\n"
    "cpus   = 1\n"
    "extra  = %(name)s box\n"
    "mem-mb =\n"
    "[old]\n"
    "# kept with the new name\n"
    "cpus = 2\n"
    "custom = kept\n"
    "[gone]\n"
    "cpus = 3\n";

TEST(IniStoreSave, KeepsCommentsOrderAndUnknownKeys) {
  ConfigDir dir;
  dir.write("launcher.local.resources.conf", kResourcesBefore);
  SectionPtr root = dir.load();
  ASSERT_TRUE(root);
  SectionPtr file = sectionAt(root, {"distributedWorkloads", "local", "resourceProfiles"});
  ASSERT_TRUE(file);
  ASSERT_EQ(3u, file->Sections.size());
  SectionPtr small = file->Sections[0];
  // Both ; and # can begin a comment in INI files, so this value and "a # b" below check that
  // neither is cut short when read back.
  setField(small, "name", text("a;b"));
  setField(small, "cpus", number(1048576));
  setField(small, "mem-mb", number(0.5));
  SectionPtr renamed = file->Sections[1];
  // A rename needs both members: oldKey is the name the file still has, Key the name to write.
  renamed->oldKey = "old";
  renamed->Key = "renamed";
  setField(renamed, "name", text("a # b"));
  // A child of a profile gets no section of its own here: the reload finds the added profile at
  // index 2, directly after the renamed one.
  renamed->Sections.push_back(newSection("ignored-child"));
  auto added = newSection("added");
  added->Fields.push_back(newField("name", text("say \"hi\"")));
  added->Fields.push_back(newField("cpus", number(4)));
  // The list is replaced as a whole. Leaving a section out is how it is deleted, and the order
  // given here is the order found after loading again.
  file->Sections = {small, renamed, added};

  ASSERT_FALSE(dir.save(root));
  const std::string written = dir.read("launcher.local.resources.conf");
  expectGolden(VX_PANNET_GOLDEN, "save_local_resources.conf", written);
  // Files that do not exist and hold nothing in the tree stay absent.
  for (const std::string& name : kAllFiles) {
    // Only the file that was edited may exist; a save that created the others empty would fail
    // here.
    if (name != "launcher.local.resources.conf") {
      EXPECT_FALSE(std::filesystem::exists(dir.path(name))) << name;
    }
  }
  // Every value and every profile now carries the digest of the written file.
  const std::string digest = sha256sum(dir.path("launcher.local.resources.conf"));
  // Walks the sections of the tree that was saved, not a reloaded one, so the save has to replace
  // the versions from the load and fill those of new fields.
  for (const SectionPtr& profile : file->Sections) {
    EXPECT_EQ(digest, profile->Version) << profile->Key;
    for (const FieldPtr& field : profile->Fields)
      EXPECT_EQ(digest, field->Version) << profile->Key << " " << field->Key;
  }
  // Loading again gives the saved values.
  SectionPtr again = sectionAt(dir.load(), {"distributedWorkloads", "local", "resourceProfiles"});
  ASSERT_TRUE(again);
  EXPECT_EQ("a;b", fieldOf(again->Sections[0], "name")->FieldValue->String());
  // The text form of a FloatValue switches to an exponent for large numbers: 1048576 is 1.048576
  // times ten to the sixth. No digit is lost.
  EXPECT_EQ("1.048576e+06", fieldOf(again->Sections[0], "cpus")->FieldValue->String());
  EXPECT_EQ("a # b", fieldOf(again->Sections[1], "name")->FieldValue->String());
  EXPECT_EQ("say \"hi\"", fieldOf(again->Sections[2], "name")->FieldValue->String());
}

// Checks how typed values are spelled in a file: a boolean true becomes 1 and a list is joined
// with plain commas. The untouched resource-profiles keeps its own "small, large" with the space.
TEST(IniStoreSave, BooleansListsAndTopLevelFields) {
  ConfigDir dir;
  dir.write("launcher.slurm.profiles.conf",
            "[*]\nallow-custom-resources = true\nresource-profiles = small, large\n");
  dir.write("database.conf", "# the database\nprovider = sqlite\nport = 5432\nlegacy = 1\n");
  SectionPtr root = dir.load();
  ASSERT_TRUE(root);
  SectionPtr everyone =
      sectionAt(root, {"distributedWorkloads", "slurm", "userGroupProfiles", "*"});
  ASSERT_TRUE(everyone);
  // Set explicitly because the loader does not accept the word true that stands in the file.
  setField(everyone, "allow-custom-resources", std::make_shared<pannet::schema::BoolValue>(true));
  setField(everyone, "allowed-partitions",
           std::make_shared<pannet::schema::StringListValue>(std::vector<std::string>{"a", "b"}));
  SectionPtr database = sectionAt(root, {"halvery", "database", "internalDatabase"});
  ASSERT_TRUE(database);
  setField(database, "provider", text("postgresql"));
  // Index 1 is port because the fields follow the order of the file, where provider comes first.
  // Adding a key before port in the text above would make this erase another field.
  database->Fields.erase(database->Fields.begin() + 1);  // port goes
  ASSERT_FALSE(dir.save(root));
  EXPECT_EQ(
      "[*]\n"
      "allow-custom-resources = 1\n"
      "resource-profiles      = small, large\n"
      "allowed-partitions     = a,b\n",
      dir.read("launcher.slurm.profiles.conf"));
  // The removed field loses its line while legacy stays. The equals signs are lined up on the
  // longest remaining key, so legacy is padded to the eight characters of provider.
  EXPECT_EQ("# the database\nprovider = postgresql\nlegacy   = 1\n", dir.read("database.conf"));
}

// The file is given to another user and group first, so a save that simply created a new file as
// root would be noticed.
TEST(IniStoreSave, ExistingFileKeepsOwnerGroupAndMode) {
  VX_REQUIRE_ROOT();
  const passwd* alice = ::getpwnam("vx-alice");
  const group* staff = ::getgrnam("vx-staff");
  if (alice == nullptr || staff == nullptr)
    GTEST_SKIP() << "needs the test accounts vx-alice and vx-staff (scripts/test-fixtures)";
  ConfigDir dir;
  dir.write("database.conf", "port = 5432\n");
  ASSERT_EQ(0, ::chown(dir.path("database.conf").c_str(), alice->pw_uid, staff->gr_gid));
  // An unusual mode that a common umask would not produce, so finding it again shows that it was
  // carried over.
  ASSERT_EQ(0, ::chmod(dir.path("database.conf").c_str(), 0604));
  SectionPtr root = dir.load();
  ASSERT_TRUE(root);
  setField(sectionAt(root, {"halvery", "database", "internalDatabase"}), "port", number(1));
  ASSERT_FALSE(dir.save(root));
  struct stat info {};
  ASSERT_EQ(0, ::stat(dir.path("database.conf").c_str(), &info));
  EXPECT_EQ(alice->pw_uid, info.st_uid);
  EXPECT_EQ(staff->gr_gid, info.st_gid);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(0604u, info.st_mode & 07777);
  EXPECT_EQ("port = 1\n", dir.read("database.conf"));
}

// Fills every file section of an empty tree with one value so that a save creates each file.
void fillEveryFile(const SectionPtr& root) {
  // These two files hold their values directly, before any header, so a field in the section
  // itself is enough.
  for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{
           {"halvery", "database", "internalDatabase"}, {"halvery", "database", "auditDatabase"}})
    setField(sectionAt(root, path), "username", text("svc"));
  // These four hold named sections, so the value goes into a new section [one]. With the two above
  // this makes six files, the number counted in the next test.
  for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{
           {"halvery", "oauthIntegrations", "databricksIntegration"},
           {"halvery", "oauthIntegrations", "snowflakeIntegrations"},
           {"halvery", "oauthIntegrations", "customOauth"},
           {"distributedWorkloads", "local", "userGroupProfiles"}}) {
    auto section = newSection("one");
    section->Fields.push_back(newField("name", text("One")));
    sectionAt(root, path)->Sections.push_back(section);
  }
}

// A new file with secrets is readable by its owner, plus the service user's group when that
// account exists. Without a usable account it falls back to 0600 and the group of the process.
TEST(IniStoreSave, NewFilesWithSecretsAreNotWorldReadable) {
  VX_REQUIRE_ROOT();
  const passwd* alice = ::getpwnam("vx-alice");
  if (alice == nullptr)
    GTEST_SKIP() << "needs the test account vx-alice (scripts/test-fixtures)";
  // Copied at once because getpwnam returns static storage that a later lookup may overwrite.
  const gid_t aliceGroup = alice->pw_gid;
  const char* secretFiles[] = {"database.conf", "audit-database.conf", "databricks.conf",
                               "snowflake.conf", "oauth-clients.conf"};
  struct Row {
    const char* serviceUser;
    mode_t mask;
    mode_t secretMode;
    gid_t secretGroup;
    mode_t otherMode;
  };
  // The last column is the ordinary mode under the row's mask: 0666 without 022 is 0644, and
  // without 027 it is 0640. The secret modes do not follow that sum; an unknown account gives the
  // same 0600 as no account.
  const Row rows[] = {
      {"vx-alice", 022, 0640, aliceGroup, 0644},
      {nullptr, 027, 0600, ::getegid(), 0640},
      {"vx-no-such-account", 022, 0600, ::getegid(), 0644},
  };
  for (const Row& row : rows) {
    ConfigDir dir;
    ScopedEnvVar user("HALVERY_SERVICE_USER", row.serviceUser);
    const mode_t previousMask = ::umask(row.mask);
    SectionPtr root = dir.load();
    ASSERT_TRUE(root);
    fillEveryFile(root);
    // The result is kept and asserted after the old mask is back, because a failing ASSERT returns
    // from the test and the mask belongs to the whole process.
    core::Error error = dir.save(root);
    ::umask(previousMask);
    ASSERT_FALSE(error) << error.getMessage();
    for (const char* name : secretFiles) {
      struct stat info {};
      ASSERT_EQ(0, ::stat(dir.path(name).c_str(), &info)) << name;
      EXPECT_EQ(row.secretMode, info.st_mode & 07777) << name;
      // Root stays the owner even when a service user is set; that user gets access through the
      // group alone.
      EXPECT_EQ(0u, info.st_uid) << name;
      EXPECT_EQ(row.secretGroup, info.st_gid) << name;
    }
    struct stat profiles {};
    ASSERT_EQ(0, ::stat(dir.path("launcher.local.profiles.conf").c_str(), &profiles));
    EXPECT_EQ(row.otherMode, profiles.st_mode & 07777);
    // No temporary file is left beside them.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path("")))
      ++entries;
    // Five secret files and launcher.local.profiles.conf. A leftover temporary file would raise
    // the count.
    EXPECT_EQ(6u, entries);
  }
}

TEST(IniStoreSave, FailedWriteOnAFullFileSystemLeavesTheOldFile) {
  VX_REQUIRE_ROOT();
  TempDir mountPoint;
  const std::string original = "# keep me\nprovider = sqlite\nport = 5432\n";
  // Runs in a child process so that the mount and the changed environment end with it. Exit code 2
  // means the setup failed, 3 the load, 4 to 6 a broken expectation, and 0 that the save failed as
  // it should.
  core::testing::ChildResult child = core::testing::runInChild([&](int out) {
    // Sends the message to the parent through the descriptor and returns the code, so a caller can
    // report and leave in one statement. The negation before the cast keeps compilers quiet about
    // the ignored result of write.
    auto report = [&](const std::string& message, int code) {
      (void)!::write(out, message.data(), message.size());
      return code;
    };
    // Must come before the mount, which would otherwise be visible to the rest of the system.
    if (!testing_support::enterPrivateMountNamespace())
      return report("no private mount namespace", 2);
    if (::mount("tmpfs", mountPoint.str().c_str(), "tmpfs", 0, "size=64k") != 0)
      return report(std::string("mount: ") + std::strerror(errno), 2);
    // Written before the filler, while there is still room for it.
    const std::string config = mountPoint.file("database.conf");
    std::ofstream(config) << original;
    // Fill what is left of the file system.
    {
      std::ofstream filler(mountPoint.file("filler"), std::ios::binary);
      // Up to 64 blocks of 4096 bytes make 256 KiB, four times the 64 KiB mount, so the space runs
      // out before the loop does. Flushing after each block makes the stream fail as soon as that
      // happens.
      const std::string block(4096, 'x');
      for (int i = 0; i < 64 && filler; ++i)
        filler << block << std::flush;
    }
    ::setenv("VEXMOOR_CONFIG_DIR", mountPoint.str().c_str(), 1);
    std::unique_ptr<pannet::values::Config> loaded;
    if (core::Error error = pannet::values::Config::NewConfig(
            pannet::schema::GetConfigSchema(),
            std::make_shared<pannet::values::DefaultStoreFactory>(), &loaded))
      return report("load: " + error.getMessage(), 3);
    // The value of 100000 bytes is larger than the whole 65536-byte file system, so the save could
    // not succeed even if the filler had left some room.
    setField(sectionAt(loaded->RootSection, {"halvery", "database", "internalDatabase"}),
             "connection-uri", text(std::string(100000, 'u')));
    core::Error error = loaded->SaveSections(pannet::schema::GetConfigSchema());
    if (!error)
      return report("the save succeeded on a full file system", 4);
    // Comparing the complete text also catches a file that was truncated or partly overwritten
    // before the write failed.
    if (testing_support::readFile(config) != original)
      return report("the old file changed", 5);
    for (const auto& entry : std::filesystem::directory_iterator(mountPoint.path())) {
      const std::string name = entry.path().filename().string();
      if (name != "database.conf" && name != "filler")
        return report("left behind: " + name, 6);
    }
    return report(error.getMessage(), 0);
  });
  EXPECT_EQ(0, child.exitCode) << child.output;
  // The text for ENOSPC. It proves that the save failed for lack of space and not for some
  // unrelated reason.
  EXPECT_NE(std::string::npos, child.output.find("No space left on device")) << child.output;
}

// A value the file cannot hold as it is fails the save, names the file, the key and what the
// file cannot hold, and leaves the file as it was; any other value loads back unchanged.
TEST(IniStoreSave, ValuesThatWouldNotReadBackFailTheSaveAndLeaveTheFile) {
  const std::string before = "provider = sqlite\nport = 5432\n";
  // The third value would add a section [evil] if its line break reached the file. The fourth has
  // a blank just before the break, which must be reported as a line break and not as a blank at
  // the end. The last may be saved: its comment characters and backquotes do not enclose the
  // value.
  const std::pair<std::string, const char*> rows[] = {
      {"\"quoted\"", "starts and ends with the same quote character"},
      {"\"\"\"abc", "starts with three double quotes"},
      {"db\"\"\"\n[evil]\nprovider = x", "holds a line break"},
      {"first line ends in a blank \nsecond", "holds a line break"},
      {" db", "starts or ends with a blank"},
      {"db ; # `x`", nullptr},
  };
  for (const auto& [host, reason] : rows) {
    ConfigDir dir;
    dir.write("database.conf", before);
    SectionPtr root = dir.load();
    ASSERT_TRUE(root);
    setField(sectionAt(root, {"halvery", "database", "internalDatabase"}), "host", text(host));
    core::Error error = dir.save(root);
    EXPECT_EQ(reason != nullptr, static_cast<bool>(error))
        << host << " " << dir.read("database.conf");
    if (error) {
      EXPECT_EQ(before, dir.read("database.conf")) << host;
      // For a value with a line break the message reads: Cannot save database.conf: the value of
      // host before the first section holds a line break; this file cannot hold, followed by the
      // list in kUnwritableValues.
      EXPECT_EQ(std::string("Cannot save database.conf: the value of host before the first "
                            "section ") +
                    reason + "; this file cannot hold " + pannet::ini::kUnwritableValues,
                error.getMessage());
      continue;
    }
    SectionPtr database = sectionAt(dir.load(), {"halvery", "database", "internalDatabase"});
    ASSERT_TRUE(database) << dir.read("database.conf");
    EXPECT_EQ(host, fieldOf(database, "host")->FieldValue->String()) << dir.read("database.conf");
    // A neighbouring key is checked as well, since a badly written value could damage the lines
    // around it.
    EXPECT_EQ("sqlite", fieldOf(database, "provider")->FieldValue->String());
  }
}

// A configuration file that is a symbolic link (to another link, here) is saved into the file
// at the end of the links, which keeps its mode; the links stay and nothing is left behind.
TEST(IniStoreSave, SymlinkedFileIsSavedIntoItsTarget) {
  ConfigDir dir;
  TempDir elsewhere;
  const std::string real = elsewhere.file("real.conf");
  std::ofstream(real) << "# kept\nprovider = sqlite\nport = 5432\n";
  ASSERT_EQ(0, ::chmod(real.c_str(), 0640));
  ASSERT_EQ(0, ::symlink(real.c_str(), dir.path("chain.conf").c_str()));
  // A relative target, resolved against the directory of the link, whereas chain.conf points to an
  // absolute path. Both kinds have to be followed.
  ASSERT_EQ(0, ::symlink("chain.conf", dir.path("database.conf").c_str()));
  SectionPtr root = dir.load();
  ASSERT_TRUE(root);
  setField(sectionAt(root, {"halvery", "database", "internalDatabase"}), "port", number(6000));
  core::Error error = dir.save(root);
  ASSERT_FALSE(error) << error.getMessage();

  std::error_code code;
  // is_symlink looks at the link itself. Renaming a new file over database.conf would have
  // replaced the link by a regular file, and the target would have kept the old port.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("database.conf")));
  EXPECT_EQ("chain.conf", std::filesystem::read_symlink(dir.path("database.conf"), code).string());
  EXPECT_EQ(real, std::filesystem::read_symlink(dir.path("chain.conf"), code).string());
  const std::string saved = testing_support::readFile(real);
  // port is padded to the width of provider, hence the five spaces.
  EXPECT_NE(std::string::npos, saved.find("port     = 6000")) << saved;
  EXPECT_NE(std::string::npos, saved.find("# kept")) << saved;
  struct stat info {};
  ASSERT_EQ(0, ::stat(real.c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);
  // Counts the regular files beside the target, where a leftover temporary file would show up.
  std::size_t besideTarget = 0;
  for (const auto& entry : std::filesystem::directory_iterator(elsewhere.path()))
    besideTarget += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(1u, besideTarget);
  // The versions are the digest of the file written.
  SectionPtr database = sectionAt(root, {"halvery", "database", "internalDatabase"});
  EXPECT_EQ(sha256sum(real), fieldOf(database, "port")->Version);
}

// The files are also read by other parsers, ConfigProfile and ResourceProfiles, so the store's
// spelling of numbers, booleans and lists must be one they understand.
TEST(IniStoreSave, PluginReadersSeeTheSavedValues) {
  ConfigDir dir;
  dir.write("launcher.local.profiles.conf", "[*]\nmax-cpus = 2\n");
  SectionPtr root = dir.load();
  ASSERT_TRUE(root);
  SectionPtr profiles = sectionAt(root, {"distributedWorkloads", "local", "userGroupProfiles"});
  SectionPtr everyone = sectionAt(profiles, {"*"});
  setField(everyone, "max-mem-mb", number(1048576));
  setField(everyone, "allow-custom-resources", std::make_shared<pannet::schema::BoolValue>(false));
  auto alice = newSection("alice");
  alice->Fields.push_back(newField("max-cpus", number(0.5)));
  alice->Fields.push_back(newField(
      "resource-profiles",
      std::make_shared<pannet::schema::StringListValue>(std::vector<std::string>{"small"})));
  profiles->Sections.push_back(alice);
  SectionPtr resources = sectionAt(root, {"distributedWorkloads", "local", "resourceProfiles"});
  auto small = newSection("small");
  small->Fields = {newField("name", text("Small and fast")), newField("cpus", number(1.5)),
                   newField("mem-mb", number(1048576))};
  resources->Sections.push_back(small);
  ASSERT_FALSE(dir.save(root));

  core::ConfigProfile profile;
  profile.addSections({{0, "*"}, {1, "@"}, {2, ""}});
  // The defaults differ from the saved values, so a parameter the reader failed to find would show
  // up as 0, true or an empty string.
  profile.addParams("max-cpus", 0.0, "max-mem-mb", 0.0, "allow-custom-resources", true,
                    "resource-profiles", std::string());
  core::Error error = profile.parseFile(core::FilePath(dir.path("launcher.local.profiles.conf")));
  ASSERT_FALSE(error) << error.asString();
  // A level's section name is what follows its prefix: "" for "*".
  const core::ConfigProfile::LevelList levels = {{0, ""}, {2, "alice"}};
  double maxMem = 0;
  double maxCpus = 0;
  bool allowCustom = true;
  std::string names;
  ASSERT_FALSE(profile.getParam("max-mem-mb", &maxMem, levels));
  ASSERT_FALSE(profile.getParam("max-cpus", &maxCpus, levels));
  ASSERT_FALSE(profile.getParam("allow-custom-resources", &allowCustom, levels));
  ASSERT_FALSE(profile.getParam("resource-profiles", &names, levels));
  EXPECT_EQ(1048576.0, maxMem);
  EXPECT_EQ(0.5, maxCpus);
  EXPECT_FALSE(allowCustom);
  EXPECT_EQ("small", names);

  job_launcher::impls::ResourceProfiles readBack;
  error = readBack.load(core::FilePath(dir.path("launcher.local.resources.conf")));
  ASSERT_FALSE(error) << error.asString();
  // Checked before the lookups below, because operator[] on a map would insert an empty profile
  // for a missing name.
  ASSERT_EQ(1u, readBack.profiles.count("small"));
  EXPECT_EQ("Small and fast", readBack.profiles["small"].displayName);
  EXPECT_EQ(1.5, readBack.profiles["small"].cpus);
  EXPECT_EQ(1048576.0, readBack.profiles["small"].memMb);
}

}  // namespace
