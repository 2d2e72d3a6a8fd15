// Path operations against a real tree in a per-test temporary directory.

#include <shared_core/FilePath.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include "FilePathTestSupport.hpp"

namespace core {
namespace {

using test::CapturedLog;
using test::ChildReport;
using test::contains;
using test::runInChild;

// The permission cases hand this name to runInChild, because root bypasses the mode bits they rely
// on.
constexpr const char* kOtherAccount = "vx-bob";

// gtest builds a fresh fixture for each test, so names such as "file" can be reused without
// clashes, and log_ captures from before the test body starts. A closing check that log_ is empty
// therefore covers the whole body, setup included.
class FilePathFiles : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_.file(name); }
  FilePath path(const std::string& name) const { return FilePath(at(name)); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next line runs. An existing file is truncated. A missing parent directory
  // fails silently, so create it first.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(at(name), std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, so comparing the result with "" would
  // not prove that the file exists.
  std::string read(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The mask drops the file type and keeps the setuid, setgid and sticky bits beside the
  // permissions: 0100644 becomes 0644 and 0101644 becomes 01644. stat follows links, so a link
  // gives the mode of its target.
  mode_t modeOf(const std::string& name) const {
    struct stat info {};
    EXPECT_EQ(::stat(at(name).c_str(), &info), 0) << name;
    return info.st_mode & 07777;
  }
  // A failing ASSERT returns from this helper but not from the calling test, which carries on with
  // the old mode.
  void chmodTo(const std::string& name, mode_t mode) const {
    ASSERT_EQ(::chmod(at(name).c_str(), mode), 0) << name;
  }

  // Exactly one ERROR line that names the path, and nothing else logged.
  void expectOneErrorNaming(const std::string& text) const {
    auto errors = log_.lines(log::LogLevel::ERROR);
    // This has to be an ASSERT, since the lines below index errors[0]. The count covers everything
    // since the fixture was built or log_ was last cleared, so a caller must start from an empty
    // log.
    ASSERT_EQ(errors.size(), 1u) << text;
    EXPECT_TRUE(contains(errors[0], "path")) << errors[0];
    EXPECT_TRUE(contains(errors[0], text)) << errors[0];
    EXPECT_EQ(log_.size(), 1u);
  }

  testing_support::TempDir dir_;
  CapturedLog log_;
};

// ---- queries ------------------------------------------------------------------------------

TEST_F(FilePathFiles, ExistenceAndKinds) {
  write("file", "hello");
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  // The target "missing" is never created, which gives a link that exists while what it points to
  // does not.
  ASSERT_EQ(::symlink(at("missing").c_str(), at("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(at("file").c_str(), at("link").c_str()), 0);

  EXPECT_FALSE(FilePath().exists());
  EXPECT_FALSE(FilePath::exists(""));
  EXPECT_TRUE(path("file").exists());
  EXPECT_TRUE(FilePath::exists(at("file")));
  EXPECT_FALSE(path("missing").exists());

  // exists follows the link and finds nothing, whereas isSymlink looks at the link itself. A false
  // from exists thus does not mean that the name is free.
  EXPECT_FALSE(path("dangling").exists());
  EXPECT_TRUE(path("dangling").isSymlink());
  EXPECT_FALSE(path("file").isSymlink());
  EXPECT_FALSE(FilePath().isSymlink());

  EXPECT_TRUE(path("dir").isDirectory());
  EXPECT_FALSE(path("missing").isDirectory());
  EXPECT_FALSE(FilePath().isDirectory());
  EXPECT_TRUE(path("file").isRegularFile());
  EXPECT_TRUE(path("link").isRegularFile());
  EXPECT_FALSE(path("dir").isRegularFile());

  // A missing entry or an empty path is an ordinary negative answer, not a failure, so none of the
  // queries above may log.
  EXPECT_EQ(log_.size(), 0u);
}

TEST_F(FilePathFiles, Sizes) {
  write("file", "0123456789");
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(at("file").c_str(), at("link").c_str()), 0);
  EXPECT_EQ(path("file").getSize(), 10u);
  EXPECT_EQ(path("link").getSize(), 10u);
  // A directory answers 0 instead of the size stat would report, and a missing file answers 0 as
  // well. A result of 0 therefore does not tell an empty file from either of them.
  EXPECT_EQ(path("dir").getSize(), 0u);
  EXPECT_EQ(path("missing").getSize(), 0u);
  EXPECT_EQ(log_.size(), 0u);
}

TEST_F(FilePathFiles, WriteTimes) {
  write("file", "x");
  path("file").setLastWriteTime(1000000000);
  EXPECT_EQ(path("file").getLastWriteTime(), 1000000000);
  std::time_t time = 0;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE around a call means that
  // the call succeeded. This overload reports through the Error and puts the time in its argument.
  EXPECT_FALSE(path("file").getLastWriteTime(time));
  EXPECT_EQ(time, 1000000000);
  // The status change time is set by the system and cannot be chosen, so the test can ask for no
  // more than a positive value.
  EXPECT_GT(path("file").getStatusChangeTime(), 0);

  // The 7 is a marker: both failing calls below have to leave it in place.
  time = 7;
  Error missing = path("missing").getLastWriteTime(time);
  EXPECT_EQ(missing.getCode(), ENOENT);
  EXPECT_EQ(missing.getProperty("path"), at("missing"));
  EXPECT_EQ(time, 7);
  // An empty path gives the same code as a missing file but carries no path property.
  Error empty = FilePath().getLastWriteTime(time);
  EXPECT_EQ(empty.getCode(), ENOENT);
  EXPECT_TRUE(empty.getProperties().empty());

  EXPECT_EQ(path("missing").getLastWriteTime(), 0);
  // Setting the time of a missing file must neither create it nor log.
  path("missing").setLastWriteTime(5);
  EXPECT_FALSE(path("missing").exists());
  EXPECT_EQ(path("missing").getStatusChangeTime(), 0);
  EXPECT_EQ(log_.size(), 0u);
}

TEST_F(FilePathFiles, FileModes) {
  // The special bits are dropped before the match, so 04755 gives Mode755 and 01777 gives Mode777.
  struct Row {
    mode_t bits;
    FileMode mode;
  } rows[] = {
      {0600, Mode600}, {04755, Mode755}, {0640, Mode640}, {01777, Mode777}, {0444, Mode444},
  };
  write("file", "x");
  for (const Row& row : rows) {
    chmodTo("file", row.bits);
    // Mode666 appears in no row, so a call that succeeds without filling in the mode is caught.
    FileMode mode = Mode666;
    EXPECT_FALSE(path("file").getFileMode(mode)) << std::oct << row.bits;
    EXPECT_EQ(mode, row.mode) << std::oct << row.bits;
  }

  // 0750 matches no supported FileMode. The call has to fail and leave the output alone, and this
  // error, unlike the one for a missing file, has no path property.
  chmodTo("file", 0750);
  FileMode mode = Mode666;
  Error error = path("file").getFileMode(mode);
  EXPECT_EQ(error.getCode(), EOPNOTSUPP);
  EXPECT_TRUE(error.getProperties().empty());
  EXPECT_EQ(mode, Mode666);

  Error missing = path("missing").getFileMode(mode);
  EXPECT_EQ(missing.getCode(), ENOENT);
  EXPECT_EQ(missing.getProperty("path"), at("missing"));
}

TEST_F(FilePathFiles, ChangeFileMode) {
  write("file", "x");
  // The second argument adds the sticky bit: 0644 with 01000 gives 01644. The next call omits it
  // and ends at 0700, so the bit is cleared, not carried over.
  EXPECT_FALSE(path("file").changeFileMode(Mode644, true));
  EXPECT_EQ(modeOf("file"), 01644u);
  EXPECT_FALSE(path("file").changeFileMode(Mode700));
  EXPECT_EQ(modeOf("file"), 0700u);

  // The cast makes a value that matches no mode; it has to be refused before the file is touched,
  // which therefore stays at 0700.
  Error outside = path("file").changeFileMode(static_cast<FileMode>(9));
  EXPECT_EQ(outside.getCode(), EOPNOTSUPP);
  EXPECT_EQ(modeOf("file"), 0700u);

  Error missing = path("missing").changeFileMode(Mode600);
  EXPECT_EQ(missing.getCode(), ENOENT);
  EXPECT_EQ(missing.getProperty("path"), at("missing"));
}

TEST_F(FilePathFiles, ChangeFileModeFromOctalText) {
  write("file", "x");
  // The text is read as octal with lenient edges: a leading space is skipped, and reading stops at
  // the first character that does not fit, so "644x" gives 0644. Four digits can set the sticky
  // bit, as "1777" does.
  struct Row {
    const char* text;
    mode_t bits;
  } rows[] = {{"640", 0640}, {"0600", 0600}, {" 755", 0755}, {"1777", 01777}, {"644x", 0644}};
  for (const Row& row : rows) {
    EXPECT_FALSE(path("file").changeFileMode(std::string(row.text))) << row.text;
    EXPECT_EQ(modeOf("file"), row.bits) << row.text;
  }

  chmodTo("file", 0600);
  // These texts have no usable octal number: "9" is not an octal digit and "-644" is negative. The
  // mode set just above shows that a refused text changes nothing.
  for (const char* text : {"rw", "", "9", "-644"}) {
    Error error = path("file").changeFileMode(std::string(text));
    EXPECT_EQ(error.getCode(), EINVAL) << text;
    EXPECT_EQ(error.getProperty("path"), at("file")) << text;
    EXPECT_EQ(modeOf("file"), 0600u) << text;
  }
}

TEST_F(FilePathFiles, EquivalenceAndLinks) {
  write("file", "x");
  ASSERT_EQ(::link(at("file").c_str(), at("hard").c_str()), 0);
  // The link stores the bare text "file", which the system resolves against the directory of the
  // link. The checks below need this relative form.
  ASSERT_EQ(::symlink("file", at("relative-link").c_str()), 0);
  write("other", "x");

  // Equivalence is about identity, not content: a hard link and a symlink lead to the same file,
  // while "other" holds the same "x" and still differs. A missing side gives false without a log
  // line.
  EXPECT_TRUE(path("file").isEquivalentTo(path("hard")));
  EXPECT_TRUE(path("file").isEquivalentTo(path("relative-link")));
  EXPECT_FALSE(path("file").isEquivalentTo(path("other")));
  EXPECT_FALSE(path("file").isEquivalentTo(path("missing")));
  EXPECT_EQ(log_.size(), 0u);

  std::string target = "unchanged";
  EXPECT_FALSE(path("relative-link").readSymlink(target));
  EXPECT_EQ(target, "file");
  // The stored target comes back as it is, not joined to the directory of the link, so a relative
  // result cannot be opened from just any working directory. A path that is no link resolves to
  // itself.
  EXPECT_EQ(path("relative-link").resolveSymlink().getPath(), "file");
  EXPECT_EQ(path("file").resolveSymlink(), path("file"));

  target = "unchanged";
  Error notLink = path("file").readSymlink(target);
  EXPECT_TRUE(notLink);
  EXPECT_EQ(notLink.getProperty("path"), at("file"));
  EXPECT_EQ(target, "unchanged");
}

TEST_F(FilePathFiles, CanonicalForms) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(at("dir").c_str(), at("link").c_str()), 0);
  // The temporary directory may itself be reached through a link, so the expected paths are built
  // on its canonical form and not on dir_.str().
  std::string real = FilePath(dir_.str()).getCanonicalPath();

  EXPECT_EQ(path("link").getCanonicalPath(), real + "/dir");
  EXPECT_EQ(FilePath(at("dir") + "/../dir/.").getWeaklyCanonicalPath(), real + "/dir");
  EXPECT_EQ(FilePath().getCanonicalPath(), "");
  EXPECT_EQ(log_.size(), 0u);

  // A missing path logs once and falls back to the weakly canonical form.
  EXPECT_EQ(FilePath(at("link") + "/missing/x").getCanonicalPath(), real + "/dir/missing/x");
  expectOneErrorNaming(at("link") + "/missing/x");
}

TEST_F(FilePathFiles, Owners) {
  write("file", "x");
  // The starting id is only a marker, to show that the call really stores the owner.
  uid_t owner = 12345;
  EXPECT_FALSE(path("file").getFileOwner(owner));
  EXPECT_EQ(owner, ::geteuid());

  std::string name = "unchanged";
  EXPECT_FALSE(path("file").getFileOwner(&name));
  // getpwuid returns shared static storage that a later lookup may overwrite, so it is called
  // after getFileOwner and its result is read at once.
  struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(name, me->pw_name);

  Error missing = path("missing").getFileOwner(owner);
  EXPECT_EQ(missing.getCode(), ENOENT);
  EXPECT_EQ(missing.getProperty("path"), at("missing"));
  EXPECT_EQ(path("missing").getFileOwner(&name).getProperty("path"), at("missing"));
}

TEST_F(FilePathFiles, OwnerWithoutAccount) {
  // Giving a file to an arbitrary id needs root.
  VX_REQUIRE_ROOT();
  write("file", "x");
  // An id far above the accounts any test machine has.
  uid_t nobodyHasIt = 3987654;
  // The case means something only while the id has no account, so this is checked before the file
  // changes hands.
  ASSERT_EQ(::getpwuid(nobodyHasIt), nullptr);
  ASSERT_EQ(::chown(at("file").c_str(), nobodyHasIt, 0), 0);
  std::string name = "unchanged";
  Error error = path("file").getFileOwner(&name);
  // The file exists here; ENOENT stands for the missing account. Callers of the name overload can
  // thus get this code for a file that is present.
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getProperty("path"), at("file"));
  EXPECT_EQ(name, "unchanged");
}

TEST_F(FilePathFiles, AccessChecks) {
  write("file", "x");
  bool flag = false;
  // The returned Error tells whether the check could be made and the flag holds the answer, so
  // both need testing. The flag is set to the opposite value before each call to prove that it is
  // written.
  EXPECT_FALSE(path("file").isReadable(flag));
  EXPECT_TRUE(flag);
  flag = false;
  EXPECT_FALSE(path("file").isWriteable(flag));
  EXPECT_TRUE(flag);

  // For a missing file the flag keeps its old value, so it must not be read after an error. This
  // error has no path property.
  flag = true;
  Error missing = path("missing").isReadable(flag);
  EXPECT_EQ(missing.getCode(), ENOENT);
  EXPECT_TRUE(missing.getProperties().empty());
  EXPECT_TRUE(flag);
}

// Failures of members that answer a plain value: one ERROR line naming the path.
TEST_F(FilePathFiles, PlainAnswersLogOneErrorOnFailure) {
  // A name of 300 characters exceeds the usual limit of 255 bytes, so lookups fail with something
  // other than "not found". Unlike a permission failure, this also works when the tests run as
  // root.
  std::string tooLong = at(std::string(300, 'n'));
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"exists", [&] { EXPECT_FALSE(FilePath(tooLong).exists()); }},
      {"static exists", [&] { EXPECT_FALSE(FilePath::exists(tooLong)); }},
      {"isSymlink", [&] { EXPECT_FALSE(FilePath(tooLong).isSymlink()); }},
      {"isRegularFile", [&] { EXPECT_FALSE(FilePath(tooLong).isRegularFile()); }},
      {"getSize", [&] { EXPECT_EQ(FilePath(tooLong).getSize(), 0u); }},
      {"getLastWriteTime", [&] { EXPECT_EQ(FilePath(tooLong).getLastWriteTime(), 0); }},
      {"resolveSymlink", [&] { EXPECT_EQ(FilePath(tooLong).resolveSymlink().getPath(), tooLong); }},
  };
  for (const Case& c : cases) {
    // The rows share one helper, so the trace is what tells which call a failure belongs to.
    SCOPED_TRACE(c.name);
    // Without clearing, the line of the previous row would break the count of exactly one.
    log_.clear();
    c.call();
    expectOneErrorNaming(tooLong);
  }

  // isDirectory never logs.
  log_.clear();
  EXPECT_FALSE(FilePath(tooLong).isDirectory());
  EXPECT_EQ(log_.size(), 0u);
}

// ---- permissions as an account the mode bits apply to ------------------------------------

class FilePathPermissions : public FilePathFiles {
 protected:
  // gtest runs this before the body of each permission case, and a fatal failure here keeps that
  // body from running. Root is needed to start a child under another account.
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT(kOtherAccount);
    // The temporary directory itself must be searchable by the other account.
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  }
};

TEST_F(FilePathPermissions, UnsearchableDirectoryHidesItsEntries) {
  // Mode 0700 gives other accounts no search permission, so looking up "locked/file" fails with
  // EACCES although the file is there.
  ASSERT_EQ(::mkdir(at("locked").c_str(), 0700), 0);
  write("locked/file", "x");
  std::string inside = at("locked/file");

  std::string report = runInChild(
      [&] {
        ChildReport r;
        CapturedLog log;
        // The two forms differ here: the member answers false without a word, while the static one
        // also answers false but logs an error.
        r.expect(!FilePath(inside).exists(), "member exists answered true");
        r.expect(log.size() == 0, "member exists logged");
        r.expect(!FilePath::exists(inside), "static exists answered true");
        // Read after both calls, yet the check of an empty log in between proves that the line
        // comes from the static form.
        auto errors = log.lines(log::LogLevel::ERROR);
        r.expect(errors.size() == 1 && contains(errors[0], inside),
                 "static exists did not log one error naming the path");
        return r.text();
      },
      kOtherAccount);
  EXPECT_EQ(report, "");
}

TEST_F(FilePathPermissions, UnreadableAndReadOnlyFiles) {
  write("secret", "x");
  chmodTo("secret", 0600);
  write("readonly", "keep");
  chmodTo("readonly", 0444);
  std::string secret = at("secret");
  std::string readonly = at("readonly");

  std::string report = runInChild(
      [&] {
        ChildReport r;
        bool readable = true;
        // A refusal is a valid answer, so isReadable succeeds and sets the flag to false.
        // openForRead below returns EACCES for the same file.
        Error error = FilePath(secret).isReadable(readable);
        r.expect(!error, "isReadable failed: " + error.getSummary());
        r.expect(!readable, "isReadable said readable");

        bool writeable = true;
        r.expect(!FilePath(readonly).isWriteable(writeable) && !writeable,
                 "isWriteable on a read-only file");

        std::shared_ptr<std::istream> stream;
        error = FilePath(secret).openForRead(stream);
        r.expect(error.getCode() == EACCES, "openForRead gave " + error.getSummary());
        r.expect(error.getProperty("path") == secret, "openForRead without the path");
        r.expect(stream == nullptr, "openForRead left a stream");

        // A file that exists but may not be written gives ENOENT, the same code as a missing one,
        // so the code alone cannot tell the two apart.
        error = FilePath(readonly).testWritePermissions();
        r.expect(error.getCode() == ENOENT, "testWritePermissions gave " + error.getSummary());
        r.expect(error.getProperty("path") == readonly, "testWritePermissions without the path");
        return r.text();
      },
      kOtherAccount);
  EXPECT_EQ(report, "");
  // Read back by the parent, to show that the probe in the child left the content alone.
  EXPECT_EQ(read("readonly"), "keep");
}

// ---- creation, removal, copying -----------------------------------------------------------

TEST_F(FilePathFiles, Remove) {
  ASSERT_EQ(::mkdir(at("target").c_str(), 0755), 0);
  write("target/kept", "x");
  ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
  // Removing a link to a directory takes away the link and must not descend into the target, so
  // "target/kept" has to survive.
  EXPECT_FALSE(path("link").remove());
  EXPECT_FALSE(path("link").isSymlink());
  EXPECT_EQ(read("target/kept"), "x");

  ASSERT_EQ(::mkdir(at("target/sub").c_str(), 0755), 0);
  write("target/sub/deep", "y");
  // A real directory goes together with everything below it, here one nested level.
  EXPECT_FALSE(path("target").remove());
  EXPECT_FALSE(path("target").exists());

  // A missing path counts as success, so callers need not check for existence first.
  EXPECT_FALSE(path("missing").remove());
  EXPECT_FALSE(path("missing").removeIfExists());

  write("file", "x");
  EXPECT_FALSE(path("file").removeIfExists());
  EXPECT_FALSE(path("file").exists());
}

TEST_F(FilePathFiles, ResetDirectory) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  write("dir/old", "x");
  // The directory is emptied but still there afterwards, and a missing one, as with "new" below,
  // is simply created.
  EXPECT_FALSE(path("dir").resetDirectory());
  EXPECT_TRUE(path("dir").isDirectory());
  EXPECT_FALSE(path("dir/old").exists());
  EXPECT_FALSE(path("new").resetDirectory());
  EXPECT_TRUE(path("new").isDirectory());
}

TEST_F(FilePathFiles, Copy) {
  write("from", "new");
  write("to", "old");
  // With overwriting off, an existing target makes the copy fail and keeps its content. The error
  // names both ends, the source as "path" and the target as "target-path".
  Error error = path("from").copy(path("to"), false);
  EXPECT_EQ(error.getCode(), EEXIST);
  EXPECT_EQ(error.getProperty("path"), at("from"));
  EXPECT_EQ(error.getProperty("target-path"), at("to"));
  EXPECT_EQ(read("to"), "old");

  EXPECT_FALSE(path("from").copy(path("to"), true));
  EXPECT_EQ(read("to"), "new");
  EXPECT_FALSE(path("from").copy(path("fresh")));
  EXPECT_EQ(read("fresh"), "new");

  Error missing = path("missing").copy(path("x"));
  EXPECT_EQ(missing.getCode(), ENOENT);
  EXPECT_EQ(missing.getProperty("target-path"), at("x"));
}

TEST_F(FilePathFiles, CreateDirectory) {
  FilePath base(dir_.str());
  // The argument is taken relative to the path, missing parents are created on the way, and
  // repeating the call for an existing directory succeeds.
  EXPECT_FALSE(base.createDirectory("x/y"));
  EXPECT_TRUE(path("x").isDirectory());
  EXPECT_TRUE(path("x/y").isDirectory());
  EXPECT_FALSE(base.createDirectory("x/y"));

  // An absolute argument replaces the base entirely, which is why "ignored" must not appear.
  EXPECT_FALSE(path("ignored").createDirectory(at("abs/a")));
  EXPECT_TRUE(path("abs/a").isDirectory());
  EXPECT_FALSE(path("ignored").exists());

  EXPECT_FALSE(path("p/q").createDirectory());
  EXPECT_TRUE(path("p/q").isDirectory());
  EXPECT_FALSE(path("p/q").ensureDirectory());

  write("file", "x");
  // An existing regular file also satisfies ensureDirectory and is left as it is. Success
  // therefore does not prove that the path is a directory.
  EXPECT_FALSE(path("file").ensureDirectory());
  EXPECT_TRUE(path("file").isRegularFile());

  // A regular file cannot hold a subdirectory. The error keeps "target-dir" as the text passed in,
  // not as a joined path.
  Error error = path("file").createDirectory("sub");
  EXPECT_TRUE(error);
  EXPECT_EQ(error.getProperty("path"), at("file"));
  EXPECT_EQ(error.getProperty("target-dir"), "sub");
}

TEST_F(FilePathFiles, EnsureFile) {
  // Passing true creates the missing parents "new" and "new/dir" before the empty file.
  EXPECT_FALSE(path("new/dir/file").ensureFile(true));
  EXPECT_TRUE(path("new/dir").isDirectory());
  EXPECT_TRUE(path("new/dir/file").isRegularFile());
  EXPECT_EQ(path("new/dir/file").getSize(), 0u);

  write("kept", "content");
  // An existing file must not be truncated.
  EXPECT_FALSE(path("kept").ensureFile());
  EXPECT_EQ(read("kept"), "content");

  Error error = path("absent/file").ensureFile(false);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("path"), at("absent/file"));
  EXPECT_FALSE(path("absent").exists());
}

// ---- streams ------------------------------------------------------------------------------

TEST_F(FilePathFiles, OpenForRead) {
  write("file", "line one\nline two");
  std::shared_ptr<std::istream> stream;
  ASSERT_FALSE(path("file").openForRead(stream));
  ASSERT_NE(stream, nullptr);
  // The additional parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "line one\nline two");

  // The stream still holds the file opened above, so the null check below shows that a failed open
  // drops the old stream.
  Error error = path("missing").openForRead(stream);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("path"), at("missing"));
  EXPECT_EQ(stream, nullptr);
}

TEST_F(FilePathFiles, OpenForWrite) {
  std::shared_ptr<std::ostream> stream;
  ASSERT_FALSE(path("file").openForWrite(stream));
  *stream << "first";
  // Letting go of the stream closes it, so its buffered text is in the file before the next open
  // or read.
  stream.reset();
  // Passing false appends, which gives "first+second"; passing true further down starts again from
  // an empty file.
  ASSERT_FALSE(path("file").openForWrite(stream, false));
  *stream << "+second";
  stream.reset();
  EXPECT_EQ(read("file"), "first+second");

  ASSERT_FALSE(path("file").openForWrite(stream, true));
  *stream << "over";
  stream.reset();
  EXPECT_EQ(read("file"), "over");

  Error error = path("absent/file").openForWrite(stream);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("path"), at("absent/file"));
  EXPECT_EQ(stream, nullptr);
}

TEST_F(FilePathFiles, TestWritePermissions) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  // The code tells a directory apart from a missing file, which gives ENOENT below and must not be
  // created by the probe.
  Error onDirectory = path("dir").testWritePermissions();
  EXPECT_EQ(onDirectory.getCode(), EISDIR);
  EXPECT_EQ(onDirectory.getProperty("path"), at("dir"));

  Error missing = path("missing").testWritePermissions();
  EXPECT_EQ(missing.getCode(), ENOENT);
  EXPECT_EQ(missing.getProperty("path"), at("missing"));
  EXPECT_FALSE(path("missing").exists());

  write("file", "content");
  // A fixed time in the past makes a stray write visible: the probe has to leave both the content
  // and this time as they were.
  path("file").setLastWriteTime(1000000000);
  EXPECT_FALSE(path("file").testWritePermissions());
  EXPECT_EQ(read("file"), "content");
  EXPECT_EQ(path("file").getLastWriteTime(), 1000000000);
}

// ---- names ---------------------------------------------------------------------------------

TEST_F(FilePathFiles, UniqueFilePaths) {
  // Four groups of four lowercase hex digits joined by dashes, for example
  // "/tmp/0a1b-2c3d-4e5f-6789.txt". The extension is appended as given, so "txt" without a dot
  // runs straight on from the last group.
  const std::regex withDot("/tmp/[0-9a-f]{4}(-[0-9a-f]{4}){3}\\.txt");
  const std::regex withoutDot("/tmp/[0-9a-f]{4}(-[0-9a-f]{4}){3}txt");
  FilePath first;
  FilePath second;
  ASSERT_FALSE(FilePath::uniqueFilePath("/tmp", ".txt", first));
  ASSERT_FALSE(FilePath::uniqueFilePath("/tmp", ".txt", second));
  EXPECT_TRUE(std::regex_match(first.getPath(), withDot)) << first;
  EXPECT_NE(first, second);
  // The trailing slash of the parent must not be doubled in the result.
  ASSERT_FALSE(FilePath::uniqueFilePath("/tmp/", "txt", first));
  EXPECT_TRUE(std::regex_match(first.getPath(), withoutDot)) << first;
  // Only a name is produced; creating the file is left to the caller.
  EXPECT_FALSE(first.exists());

  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof(buffer)), nullptr);
  // An empty parent stands for the working directory, and a relative one is resolved against it,
  // so the result is absolute in both cases.
  ASSERT_FALSE(FilePath::uniqueFilePath("", first));
  EXPECT_EQ(first.getParent().getPath(), buffer);
  ASSERT_FALSE(FilePath::uniqueFilePath("rel", first));
  EXPECT_EQ(first.getParent().getPath(), std::string(buffer) + "/rel");
}

TEST_F(FilePathFiles, TempFilePathsFollowTheEnvironment) {
  write("plain", "x");
  std::string directory = dir_.str();
  std::string plain = at("plain");

  // The environment is changed only in children, so the test process stays clean.
  std::string report = runInChild([&] {
    ChildReport r;
    // Other variables can also choose the directory, so they are cleared first and TMPDIR alone
    // decides.
    for (const char* name : {"TMP", "TEMP", "TEMPDIR"})
      ::unsetenv(name);
    ::setenv("TMPDIR", directory.c_str(), 1);
    FilePath made;
    Error error = FilePath::tempFilePath(".log", made);
    r.expect(!error, "tempFilePath failed: " + error.getSummary());
    r.expect(made.getParent().getPath() == directory, "not in TMPDIR: " + made.getPath());
    r.expect(made.hasExtension(".log"), "no extension: " + made.getPath());

    ::setenv("TMPDIR", plain.c_str(), 1);
    FilePath untouched("/unchanged");
    // The path exists but is no directory, so the call has to report an error and not build a name
    // below a regular file.
    r.expect(static_cast<bool>(FilePath::tempFilePath(untouched)),
             "a regular file served as TMPDIR");

    ::unsetenv("TMPDIR");
    ::setenv("TEMP", directory.c_str(), 1);
    // With TMPDIR gone, TEMP is the one variable of the four still set, and it has to be honoured.
    error = FilePath::tempFilePath(made);
    r.expect(!error && made.getParent().getPath() == directory, "TEMP not used");
    return r.text();
  });
  EXPECT_EQ(report, "");
}

TEST_F(FilePathFiles, RemoveOnExitScope) {
  write("file", "x");
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  write("dir/inner", "y");
  {
    // The scopes end in reverse order at the closing brace. The directory is not empty, so its
    // removal has to be recursive, and the missing path has to pass without a log line.
    RemoveOnExitScope file(path("file"), ERROR_LOCATION);
    RemoveOnExitScope directory(path("dir"), ERROR_LOCATION);
    RemoveOnExitScope missing(path("missing"), ERROR_LOCATION);
  }
  EXPECT_FALSE(path("file").exists());
  EXPECT_FALSE(path("dir").exists());
  EXPECT_EQ(log_.size(), 0u);
}

}  // namespace
}  // namespace core
