/*
 * Exercises reading, plain and atomic writing, disk-full detection, byte order marks, and map and
 * line files against real files in temporary directories. Small helpers use standard streams and
 * stat to prepare files and inspect results, so a check does not rest on the function it tests.
 * Scoped objects hold process-wide state, the umask and the log destinations, and undo it when
 * they go out of scope. Tests that need mounts or a read-only directory run their body in a child
 * process, which reports the failing step through its exit code.
 */
#include <core/FileSerializer.hpp>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include <shared_core/Logger.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/TestSupport.hpp>

namespace core {
namespace {

namespace fs = std::filesystem;
using string_utils::LineEnding;
using string_utils::LineEndingNative;
using string_utils::LineEndingPassthrough;
using string_utils::LineEndingPosix;
using string_utils::LineEndingWindows;
using testing_support::runInChild;
using testing_support::TempDir;

// Binary mode keeps the bytes as stored, so "\r\n" can be compared. A missing file also reads as
// "", so existence needs a check of its own.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type bits but keeps set-user-id, set-group-id and sticky, which the
  // 02750 row needs. If stat fails, the zeroed struct makes the result 0.
  return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the ERROR lines logged while it is registered.
class ErrorCapture : public log::ILogDestination {
 public:
  ErrorCapture()
      : ILogDestination("file-serializer-capture", log::LogLevel::ERROR,
                        log::LogMessageFormatType::PRETTY, false) {}
  void refresh(const log::RefreshParams&) override {}
  void writeLog(log::LogLevel level, const std::string& message) override {
    // The level is checked again here, so a line of another severity never counts towards the
    // totals the tests compare.
    if (level != log::LogLevel::ERROR)
      return;
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(message);
  }
  // Returns a copy made under the lock, so the caller can walk it while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  // Mutable because the const lines() has to lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Registers a capture for the length of a scope and removes it by id at the end. Lines logged
// before or after that scope are not seen, so the call under test must run inside it.
class ScopedErrorCapture {
 public:
  ScopedErrorCapture() : capture_(std::make_shared<ErrorCapture>()) {
    log::addLogDestination(capture_);
  }
  ~ScopedErrorCapture() { log::removeLogDestination(capture_->getId()); }
  std::vector<std::string> lines() const { return capture_->lines(); }

 private:
  std::shared_ptr<ErrorCapture> capture_;
};

// umask() sets the new mask and returns the old one, which the destructor puts back. The mask is
// process-wide. With 022, a file created with 0666 ends up as 0644.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// The native row expects the POSIX result. The row with a NUL byte passes its length, 9, because
// building a string from a plain literal would stop at the NUL.
TEST(ReadStringFromFileTest, LineEndingsAreConvertedAsAsked) {
  struct Case {
    std::string file;
    LineEnding ending;
    std::string expected;
  } cases[] = {
      {"a\r\nb", LineEndingPosix, "a\nb"},
      {"a\r\nb", LineEndingPassthrough, "a\r\nb"},
      {"a\r\nb", LineEndingNative, "a\nb"},
      {"a\nb\n", LineEndingWindows, "a\r\nb\r\n"},
      {"no final break", LineEndingPosix, "no final break"},
      {std::string("nul\0byte\r", 9), LineEndingPassthrough, std::string("nul\0byte\r", 9)},
      {"", LineEndingPosix, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ending " + std::to_string(c.ending));
    TempDir dir;
    writeFile(dir.file("f"), c.file);
    // Old text in the output shows that the contents are replaced, not appended to, even when the
    // file is empty.
    std::string contents = "stale";
    ASSERT_FALSE(readStringFromFile(FilePath(dir.file("f")), &contents, c.ending));
    EXPECT_EQ(contents, c.expected);
  }
}

TEST(ReadStringFromFileTest, MissingFileGivesNotFoundWithPathAndLeavesOutput) {
  TempDir dir;
  std::string contents = "untouched";
  Error error = readStringFromFile(FilePath(dir.file("missing")), &contents);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ENOENT);
  // The path travels as a property of the error, so a caller can say which file was meant.
  EXPECT_EQ(error.getProperty("path"), dir.file("missing"));
  EXPECT_EQ(contents, "untouched");
}

TEST(ReadStringFromFileTest, LineRanges) {
  struct Case {
    int startLine, endLine, startChar, endChar;
    std::string expected;
  } cases[] = {
      {2, 3, 2, 1, "d\ne"},
      {1, 2, 0, 5, "ab\ncd"},
      {2, 5, 1, 9, "cd\nef\n"},
      {1, 3, 9, 0, "\ncd\n"},
  };
  TempDir dir;
  writeFile(dir.file("f"), "ab\ncd\nef\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.startLine) + "-" + std::to_string(c.endLine));
    std::string contents;
    ASSERT_FALSE(readStringFromFile(FilePath(dir.file("f")), &contents, LineEndingPassthrough,
                                    c.startLine, c.endLine, c.startChar, c.endChar));
    EXPECT_EQ(contents, c.expected);
  }
}

TEST(WriteStringToFileTest, TruncatingAppendingAndEmptyWrites) {
  TempDir dir;
  UmaskScope umask(022);
  FilePath file(dir.file("f"));
  ASSERT_FALSE(writeStringToFile(file, "one\n"));
  EXPECT_EQ(modeOf(file.getPath()), 0644u);
  // With the fourth argument false the text is appended; the first call shows that truncating is
  // the default where no earlier contents exist to lose.
  ASSERT_FALSE(writeStringToFile(file, "two\n", LineEndingPassthrough, false));
  EXPECT_EQ(readFile(file.getPath()), "one\ntwo\n");
  ASSERT_FALSE(writeStringToFile(file, "three\n", LineEndingPassthrough, true));
  EXPECT_EQ(readFile(file.getPath()), "three\n");
  // Appending nothing leaves the file alone, while truncating with nothing empties it and still
  // leaves a file in place.
  ASSERT_FALSE(writeStringToFile(file, "", LineEndingPassthrough, false));
  EXPECT_EQ(readFile(file.getPath()), "three\n");
  ASSERT_FALSE(writeStringToFile(file, "", LineEndingPassthrough, true));
  // Needed because readFile gives "" for a missing file too.
  EXPECT_TRUE(fs::exists(file.getPath()));
  EXPECT_EQ(readFile(file.getPath()), "");
  ASSERT_FALSE(writeStringToFile(file, "a\nb", LineEndingWindows, true, 0, true, true));
  EXPECT_EQ(readFile(file.getPath()), "a\r\nb");
}

TEST(WriteStringToFileTest, FailureNamesThePathAndIsLoggedWhenAsked) {
  TempDir dir;
  // The parent directory does not exist and the write does not create it, which gives ENOENT.
  FilePath file(dir.file("no-such-dir/f"));
  {
    ScopedErrorCapture capture;
    // The sixth argument turns logging on; the second block passes false and must still get the
    // error back, but with no log line.
    Error error = writeStringToFile(file, "x", LineEndingPassthrough, true, 0, true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getCode(), ENOENT);
    EXPECT_EQ(error.getProperty("path"), file.getPath());
    // Fatal on purpose, since the next line indexes the first entry.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find(file.getPath()), std::string::npos);
  }
  {
    ScopedErrorCapture capture;
    EXPECT_TRUE(writeStringToFile(file, "x", LineEndingPassthrough, true, 0, false));
    EXPECT_TRUE(capture.lines().empty());
  }
}

// A kept mode comes from the file being replaced, including its set-group-id bit. When it is not
// kept, or there is no file to take it from, the umask decides: 0666 without 022 is 0644.
TEST(WriteStringToFileAtomicTest, ModeIsKeptOrTakenFromTheUmask) {
  struct Case {
    std::string name;
    bool exists;
    mode_t before;
    bool keep;
    mode_t expected;
  } cases[] = {
      {"kept 0640", true, 0640, true, 0640},           {"kept 0600", true, 0600, true, 0600},
      {"kept set-group-id", true, 02750, true, 02750}, {"not kept", true, 0640, false, 0644},
      {"new file, keep set", false, 0, true, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    UmaskScope umask(022);
    std::string target = dir.file("target");
    // The explicit chmod is what sets the starting mode, because writeFile alone would create the
    // file as 0644 under this umask.
    if (c.exists) {
      writeFile(target, "old contents");
      ::chmod(target.c_str(), c.before);
    }
    ASSERT_FALSE(writeStringToFileAtomic(FilePath(target), "new\r\n", LineEndingPosix, c.keep));
    EXPECT_EQ(readFile(target), "new\n");
    EXPECT_EQ(modeOf(target), c.expected);
    // Listing the whole directory catches a leftover under whatever name it has.
    EXPECT_EQ(namesIn(dir.str()), std::vector<std::string>{"target"}) << "no temporary left";
  }
}

TEST(WriteStringToFileAtomicTest, ReadOnlyDirectoryFailsWithOneErrorLineAndNoTemporary) {
  TempDir dir;
  std::string target = dir.file("target");
  writeFile(target, "old");
  // Mounts and namespaces changed in the child do not touch the test process. Each failing step
  // returns its own number, and the text on stderr is shown if the exit code is not 0.
  auto result = runInChild([&] {
    if (testing_support::isRoot()) {
      // Root ignores write bits, so the directory is made read-only by a mount.
      if (!testing_support::enterPrivateMountNamespace())
        return 2;
      // Two calls are needed: a bind mount ignores MS_RDONLY when it is created, so the directory
      // is first bound onto itself and then remounted read-only.
      if (::mount(dir.str().c_str(), dir.str().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir.str().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
              0) {
        std::perror("read-only bind mount");
        return 3;
      }
    } else {
      ::chmod(dir.str().c_str(), 0555);
    }
    ScopedErrorCapture capture;
    Error error = writeStringToFileAtomic(FilePath(target), "new");
    std::vector<std::string> names = namesIn(dir.str());
    // EROFS comes from the read-only mount used for root, EACCES from the 0555 mode used
    // otherwise.
    if (!error || (error.getCode() != EROFS && error.getCode() != EACCES)) {
      std::fprintf(stderr, "unexpected result: %s\n", error.asString().c_str());
      return 4;
    }
    if (capture.lines().size() != 1) {
      std::fprintf(stderr, "%zu ERROR lines\n", capture.lines().size());
      return 5;
    }
    if (names != std::vector<std::string>{"target"}) {
      std::fprintf(stderr, "left behind: %zu names\n", names.size());
      return 6;
    }
    ::chmod(dir.str().c_str(), 0755);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  // Read again in the parent: the failed replacement must leave the old contents whole.
  EXPECT_EQ(readFile(target), "old");
}

TEST(IsDiskFullErrorTest, RealErrorFromAFullTmpfs) {
  VX_REQUIRE_ROOT();
  TempDir dir;
  std::string mountPoint = dir.file("small");
  // Created before the child starts, because a mount needs an existing directory.
  fs::create_directory(mountPoint);
  auto result = runInChild([&] {
    if (!testing_support::enterPrivateMountNamespace())
      return 2;
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k") != 0) {
      std::perror("mount 16k tmpfs");
      return 3;
    }
    // 64 KiB cannot fit into a 16 KiB file system, so the kernel itself produces the error and the
    // test does not have to build one.
    Error error = writeStringToFile(FilePath(mountPoint + "/big"), std::string(64 * 1024, 'x'),
                                    LineEndingPassthrough, true, 0, false);
    if (!error) {
      std::fprintf(stderr, "the write into a full file system succeeded\n");
      return 4;
    }
    if (!isDiskFullError(error)) {
      std::fprintf(stderr, "not a disk-full error: %s\n", error.asString().c_str());
      return 5;
    }
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
}

TEST(IsDiskFullErrorTest, OnlySystemErrorsOfAFullDiskOrQuota) {
  EXPECT_FALSE(isDiskFullError(Success()));
  EXPECT_TRUE(isDiskFullError(systemError(ENOSPC, ERROR_LOCATION)));
  EXPECT_TRUE(isDiskFullError(systemError(EDQUOT, ERROR_LOCATION)));
  EXPECT_FALSE(isDiskFullError(systemError(ENOENT, ERROR_LOCATION)));
  // Same number, different category: the code means a full disk only for system errors, so both
  // parts must be compared.
  EXPECT_FALSE(isDiskFullError(Error("other", ENOSPC, ERROR_LOCATION)));
}

TEST(StripByteOrderMarkTest, Table) {
  struct Case {
    // A hex escape swallows every hex digit that follows it, so text placed right after a mark
    // must not begin with 0-9 or a-f in the same literal; "x" and "text" are fine.
    std::string text;
    bool stripped;
    std::string after;
  } cases[] = {
      {"", false, ""},
      {"\xEF\xBB\xBFx", true, "x"},
      {"\xEF\xBB\xBF", true, ""},
      {"\xEF\xBB", false, "\xEF\xBB"},
      {"\xFE\xFFtext", true, "text"},
      {"\xFF\xFEtext", true, "text"},
      {"\xFF", false, "\xFF"},
      {"plain", false, "plain"},
      {"x\xEF\xBB\xBF", false, "x\xEF\xBB\xBF"},
  };
  // A mark counts only when complete and at the very start. The two-byte prefix of the three-byte
  // mark stays, and so does a mark after "x".
  for (const Case& c : cases) {
    std::string text = c.text;
    // c is a reference into the array, so the pointer difference is the row number.
    EXPECT_EQ(stripByteOrderMark(&text), c.stripped) << "row " << &c - cases;
    EXPECT_EQ(text, c.after) << "row " << &c - cases;
  }
}

TEST(MapFileTest, ReadingTrimsUnquotesAndKeepsTheFirstOfRepeatedKeys) {
  TempDir dir;
  writeFile(dir.file("map"),
            "  name = \"say \\\"hi\\\"\"\n"
            "no equals sign here\n"
            "\n"
            "name=second\n"
            "plain = value with = inside \n"
            "quote=\"\n"
            "empty=\n");
  // Keys already in the map win over the file, so "plain" stays "kept", just as the first "name"
  // line wins over the second. The line without '=' is skipped, a lone quote is kept as it is, and
  // "empty=" still makes an entry.
  std::map<std::string, std::string> map{{"already", "there"}, {"plain", "kept"}};
  ASSERT_FALSE(readMapFromFile(FilePath(dir.file("map")), &map));
  std::map<std::string, std::string> expected{{"already", "there"},
                                              {"name", "say \"hi\""},
                                              {"plain", "kept"},
                                              {"quote", "\""},
                                              {"empty", ""}};
  EXPECT_EQ(map, expected);
}

TEST(MapFileTest, WritesSortedEscapedLinesThatReadBack) {
  TempDir dir;
  FilePath file(dir.file("map"));
  std::map<std::string, std::string> map{
      {"b", "two"}, {"a", "quote \" back\\slash"}, {"c", "line\nbreak\r"}};
  ASSERT_FALSE(writeMapToFile(file, map));
  // The order comes from std::map. Line breaks in values are escaped, so an entry always stays on
  // one line and the reader can split the file by lines.
  EXPECT_EQ(readFile(file.getPath()),
            "a=\"quote \\\" back\\\\slash\"\n"
            "b=\"two\"\n"
            "c=\"line\\nbreak\\r\"\n");
  std::map<std::string, std::string> read;
  ASSERT_FALSE(readMapFromFile(file, &read));
  EXPECT_EQ(read, map);
}

TEST(LineFileTest, LinesAreAppendedAfterWhatTheListHeld) {
  TempDir dir;
  FilePath file(dir.file("lines"));
  ASSERT_FALSE(writeLinesToFile(file, {"  one ", "", "two"}));
  EXPECT_EQ(readFile(file.getPath()), "  one \n\ntwo\n");

  std::vector<std::string> lines{"before"};
  // With true, lines are trimmed and blank ones dropped: "  one " becomes "one" and the empty line
  // vanishes. With false they come back exactly as written.
  ASSERT_FALSE(readLinesFromFile(file, &lines, true));
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "one", "two"}));

  lines = {"before"};
  ASSERT_FALSE(readLinesFromFile(file, &lines, false));
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "  one ", "", "two"}));

  Error error = readLinesFromFile(FilePath(dir.file("missing")), &lines, true);
  EXPECT_EQ(error.getCode(), ENOENT);
  // The four entries are those of the previous read; a failed read neither clears nor extends the
  // list.
  EXPECT_EQ(lines.size(), 4u);
}

}  // namespace
}  // namespace core
