/*
 * Tests the log destination that writes to a file, using real files: the file's mode and place,
 * rotation by size and age, and following the name when it is changed from outside. A typical test
 * lays out files in a TempDir, builds a destination with options() and destination(), writes a
 * line and reads the directory back. Where stderr, mounts or a second process matter, the work
 * runs in runInChild(), and the parent checks its exit code and stderr. The query tests at the end
 * go through the process-wide logger instead.
 */
#include <shared_core/FileLogDestination.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/RefreshParams.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/system/User.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/TestSupport.hpp>
#include "LogCapture.hpp"

namespace core::log {
namespace {

namespace fs = std::filesystem;
using testing_support::runInChild;
using testing_support::TempDir;

// The fallback tests put the log file's path between these two and compare the whole of stderr, so
// a repeated warning or a stray line makes them fail.
const std::string kWarningStart = "Unable to write to log file ";
const std::string kWarningEnd =
    "; falling back to stderr. Check this location for missing or misconfigured directory "
    "permissions.\n";

// A file that cannot be opened reads as empty text. Where absence is the point, the tests ask
// fs::exists() instead.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rewrites an existing file in place, so a destination that has it open still finds the same file
// at the name. Tests that need a different file there use rename.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A missing file gives 0, which is none of the modes the tests expect. lstat reports on a link
// itself and not on its target, and the mask drops the file type bits.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return 0;
  return info.st_mode & 07777;
}

// lstat keeps the owner of a link apart from the owner of its target, which
// RefreshOwnerReownsAPlantedLinkNotItsTarget depends on. Meant for paths that exist: the result of
// the call is not looked at.
struct stat statOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

// Sets the modification time through the shell, with the path in single quotes, so the path must
// not contain one. A failed ASSERT leaves this function but not the test that called it.
void touchDaysAgo(const std::string& path, int days) {
  std::string command = "touch -d '" + std::to_string(days) + " days ago' '" + path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Options with every field spelled out; warn-syslog off unless a test is about it.
FileLogOptions options(const std::string& directory, int rotateDays = 1, int maxRotations = 100,
                       int deleteDays = 30, double maxSizeMb = 2.0, bool rotate = true,
                       const std::string& fileMode = "600") {
  // The last three flags are include-pid, warn-syslog and force-log-directory, in the order that
  // DefaultsAndFullConstructorOrder checks.
  return FileLogOptions(FilePath(directory), fileMode, rotateDays, maxRotations, deleteDays,
                        maxSizeMb, rotate, false, false, false);
}

// Shared ownership, because some tests hand the destination to the logger and go on using it
// themselves.
std::shared_ptr<FileLogDestination> destination(const std::string& programId, FileLogOptions opts) {
  return std::make_shared<FileLogDestination>("file", LogLevel::INFO, LogMessageFormatType::PRETTY,
                                              programId, std::move(opts), false);
}

// Far below any real line: every write rotates first.
constexpr double kTinySizeMb = 1e-9;

TEST(FileLogOptionsTest, DefaultsAndFullConstructorOrder) {
  FileLogOptions defaults(FilePath("/tmp/logs"));
  EXPECT_EQ(defaults.getDirectory().getPath(), "/tmp/logs");
  EXPECT_EQ(defaults.getFileMode(), "600");
  EXPECT_DOUBLE_EQ(defaults.getMaxSizeMb(), 2.0);
  EXPECT_EQ(defaults.getRotateDays(), 1);
  EXPECT_EQ(defaults.getMaxRotations(), 100);
  EXPECT_EQ(defaults.getDeleteDays(), 30);
  EXPECT_TRUE(defaults.doRotation());
  EXPECT_FALSE(defaults.includePid());
  EXPECT_TRUE(defaults.getWarnSyslog());
  EXPECT_FALSE(defaults.getForceLogDirectory());

  // The short form takes warn-syslog as its second argument.
  EXPECT_FALSE(FileLogOptions(FilePath("/tmp/logs"), false).getWarnSyslog());

  // Each value differs from its default, the three counts differ from one another and the flags
  // alternate, so exchanging two neighbouring arguments shows up below.
  FileLogOptions full(FilePath("/d"), "640", 2, 3, 4, 5.5, false, true, false, true);
  EXPECT_EQ(full.getFileMode(), "640");
  EXPECT_EQ(full.getRotateDays(), 2);
  EXPECT_EQ(full.getMaxRotations(), 3);
  EXPECT_EQ(full.getDeleteDays(), 4);
  EXPECT_DOUBLE_EQ(full.getMaxSizeMb(), 5.5);
  EXPECT_FALSE(full.doRotation());
  EXPECT_TRUE(full.includePid());
  EXPECT_FALSE(full.getWarnSyslog());
  EXPECT_TRUE(full.getForceLogDirectory());
}

TEST(FileLogDestinationTest, FirstLineCreatesFileWithMode600UnderAnyUmask) {
  // An ordinary creation with 0666 would give 0644, 0600 and 0666 under these masks. Getting 0600
  // each time means the mode does not depend on the umask.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir dir;
    // The umask belongs to the whole process, so it is put back right after the first line. The
    // span covers construction and first write, whichever of them creates the file.
    mode_t old = ::umask(mask);
    auto dest = destination("prog", options(dir.str()));
    dest->writeLog(LogLevel::INFO, "first\n");
    ::umask(old);
    std::string file = dir.file("prog.log");
    EXPECT_EQ(dest->getLogFilePath(), file);
    EXPECT_EQ(readFile(file), "first\n");
    EXPECT_EQ(modeOf(file), 0600u);
    dest->writeLog(LogLevel::INFO, "second\n");
    EXPECT_EQ(readFile(file), "first\nsecond\n");
  }
}

TEST(FileLogDestinationTest, ConfiguredModeIsAppliedAndUnreadableModeGives600) {
  // The text is read as octal, with or without a leading zero or blank: "640" and "0644" are taken
  // as they look. Letters, an empty text, the digit 9 and a minus sign all end in 0600, the narrow
  // choice.
  struct Case {
    std::string text;
    mode_t expected;
  } cases[] = {{"600", 0600},       {"640", 0640}, {"0644", 0644}, {" 660", 0660},
               {"rw-r--r--", 0600}, {"", 0600},    {"9", 0600},    {"-644", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode text '" + c.text + "'");
    TempDir dir;
    std::string file = dir.file("prog.log");
    // An existing, wider file is narrowed too: the mode holds after every open.
    writeFile(file, "");
    ::chmod(file.c_str(), 0666);
    auto dest = destination("prog", options(dir.str(), 1, 100, 30, 2.0, true, c.text));
    dest->writeLog(LogLevel::INFO, "line\n");
    EXPECT_EQ(modeOf(file), c.expected);
  }
}

// Above means more verbose: with the level at WARNING, errors and warnings pass and info is
// dropped.
TEST(FileLogDestinationTest, LinesAboveTheLevelAreNotWritten) {
  TempDir dir;
  auto dest = std::make_shared<FileLogDestination>(
      "file", LogLevel::WARNING, LogMessageFormatType::PRETTY, "prog", options(dir.str()), false);
  dest->writeLog(LogLevel::INFO, "info\n");
  dest->writeLog(LogLevel::ERROR, "error\n");
  dest->writeLog(LogLevel::WARNING, "warning\n");
  EXPECT_EQ(readFile(dir.file("prog.log")), "error\nwarning\n");
}

TEST(FileLogDestinationTest, MissingDirectoryIsCreatedWithMode775) {
  TempDir dir;
  // Under this mask a plain mkdir with 0777 would give 0755, so 0775 on each level shows that the
  // mode is set explicitly.
  mode_t old = ::umask(022);
  std::string nested = dir.file("a/b/c");
  auto dest = destination("prog", options(nested));
  ::umask(old);
  EXPECT_EQ(dest->getLogFilePath(), nested + "/prog.log");
  // Checked before the first line is written: making the directories is the constructor's job.
  for (const char* sub : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(modeOf(dir.file(sub)), 0775u) << sub;
  dest->writeLog(LogLevel::INFO, "x\n");
  EXPECT_EQ(readFile(nested + "/prog.log"), "x\n");
}

TEST(FileLogDestinationTest, RotatesAtTheMaximumSize) {
  // The default of 2.0 MB is 2 * 1024 * 1024 = 2097152 bytes, and reaching it is enough to rotate;
  // one byte less is not.
  struct Case {
    off_t size;
    bool rotates;
  } cases[] = {{2097152, true}, {2097151, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    TempDir dir;
    std::string file = dir.file("prog.log");
    writeFile(file, "");
    // Gives the file its exact size without writing two megabytes. Rotate days is 0 below, so age
    // plays no part.
    ASSERT_EQ(::truncate(file.c_str(), c.size), 0);
    auto dest = destination("prog", options(dir.str(), 0));
    dest->writeLog(LogLevel::INFO, "line\n");
    if (c.rotates) {
      EXPECT_EQ(readFile(file), "line\n");
      EXPECT_EQ(fs::file_size(dir.file("prog.1.log")), static_cast<std::uintmax_t>(c.size));
    } else {
      // The size is checked before the line is added: 2097151 plus the 5 bytes of "line\n" passes
      // the limit, yet the line still goes to the old file. Only the next one would rotate.
      EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(c.size) + 5);
      EXPECT_FALSE(fs::exists(dir.file("prog.1.log")));
    }
  }
}

TEST(FileLogDestinationTest, FirstLineTimeDecidesRotationByAge) {
  using boost::posix_time::hours;
  auto old = boost::posix_time::microsec_clock::universal_time() - hours(48);
  auto recent = boost::posix_time::microsec_clock::universal_time() - hours(1);
  // The file itself is brand new in each case, so just the time written in its first line can make
  // it old. Three layouts are understood: this one, the JSON "time" field, and the day-month-year
  // form further down.
  auto pretty = [](auto t) {
    return date_time::formatTime(t, "%Y-%m-%dT%H:%M:%S%FZ") + " [prog] INFO first\n";
  };
  auto json = [](auto t) {
    return "{\"time\":\"" + date_time::formatTime(t, "%Y-%m-%dT%H:%M:%S%FZ") +
           "\",\"level\":\"INFO\"}\n";
  };
  auto older = [](auto t) {
    return date_time::formatTime(t, "%d %b %Y %H:%M:%S") + " [prog] INFO first\n";
  };
  // With one day allowed, 48 hours rotates and one hour does not; rotate days 0 turns the check
  // off. A first line without a readable time does not rotate, and a JSON time lacking its closing
  // quote is treated that way although its year is 2001.
  struct Case {
    std::string name;
    std::string firstLine;
    int rotateDays;
    bool rotates;
  } cases[] = {
      {"pretty, two days old", pretty(old), 1, true},
      {"json, two days old", json(old), 1, true},
      {"older pretty, two days old", older(old), 1, true},
      {"pretty, an hour old", pretty(recent), 1, false},
      {"json, an hour old", json(recent), 1, false},
      {"older pretty, an hour old", older(recent), 1, false},
      {"pretty, rotate days 0", pretty(old), 0, false},
      {"json, rotate days 0", json(old), 0, false},
      {"older pretty, rotate days 0", older(old), 0, false},
      {"no time at all", "no time here\n", 1, false},
      {"json without closing quote", "{\"time\":\"2001-01-01T00:00:00Z\n", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = dir.file("prog.log");
    writeFile(file, c.firstLine);
    auto dest = destination("prog", options(dir.str(), c.rotateDays));
    dest->writeLog(LogLevel::INFO, "new\n");
    if (c.rotates) {
      // The old file moves as a whole, and the new line starts a fresh one.
      EXPECT_EQ(readFile(dir.file("prog.1.log")), c.firstLine);
      EXPECT_EQ(readFile(file), "new\n");
    } else {
      EXPECT_EQ(readFile(file), c.firstLine + "new\n");
      EXPECT_FALSE(fs::exists(dir.file("prog.1.log")));
    }
  }
}

TEST(FileLogDestinationTest, CreationTimeIsReadOnceWhileTheFileIsYoung) {
  TempDir dir;
  std::string file = dir.file("prog.log");
  auto dest = destination("prog", options(dir.str(), 1));
  dest->writeLog(LogLevel::INFO, "first\n");
  // A first line that now claims to be old is not looked at again: the cached time of the
  // first read (no time in the file, so now) is still less than a day old.
  std::string oldLine = date_time::formatTime(boost::posix_time::microsec_clock::universal_time() -
                                                  boost::posix_time::hours(72),
                                              "%Y-%m-%dT%H:%M:%S%FZ") +
                        " [prog] INFO old\n";
  // Written in place, so the destination's file is still the one at the name. Read again, a time
  // 72 hours back would cause a rotation with rotate days at 1.
  writeFile(file, oldLine);
  dest->writeLog(LogLevel::INFO, "second\n");
  EXPECT_EQ(readFile(file), oldLine + "second\n");
  EXPECT_FALSE(fs::exists(dir.file("prog.1.log")));
}

TEST(FileLogDestinationTest, MaxRotationsRemovesTheOldestAndShiftsTheOthers) {
  TempDir dir;
  // The contents name the starting place of each file, so the moves can be read off. With a limit
  // of 3, "3" is dropped, "2" and "1" move up one, and "L" becomes prog.1.log.
  writeFile(dir.file("prog.log"), "L");
  writeFile(dir.file("prog.1.log"), "1");
  writeFile(dir.file("prog.2.log"), "2");
  writeFile(dir.file("prog.3.log"), "3");
  auto dest = destination("prog", options(dir.str(), 0, 3, 0, kTinySizeMb));
  dest->writeLog(LogLevel::INFO, "new\n");
  EXPECT_EQ(readFile(dir.file("prog.log")), "new\n");
  EXPECT_EQ(readFile(dir.file("prog.1.log")), "L");
  EXPECT_EQ(readFile(dir.file("prog.2.log")), "1");
  EXPECT_EQ(readFile(dir.file("prog.3.log")), "2");
  EXPECT_FALSE(fs::exists(dir.file("prog.4.log")));
}

TEST(FileLogDestinationTest, DeleteDaysRemovesOldFilesInsteadOfShifting) {
  {
    // With 30 days allowed, prog.1.log at 31 days is deleted and prog.2.log at 29 days moves to 3.
    // "L" takes number 1, so number 2 stays empty: the gap is not closed.
    SCOPED_TRACE("an old rotated file");
    TempDir dir;
    writeFile(dir.file("prog.log"), "L");
    writeFile(dir.file("prog.1.log"), "1");
    touchDaysAgo(dir.file("prog.1.log"), 31);
    writeFile(dir.file("prog.2.log"), "2");
    touchDaysAgo(dir.file("prog.2.log"), 29);
    auto dest = destination("prog", options(dir.str(), 0, 100, 30, kTinySizeMb));
    dest->writeLog(LogLevel::INFO, "new\n");
    EXPECT_EQ(readFile(dir.file("prog.log")), "new\n");
    EXPECT_EQ(readFile(dir.file("prog.1.log")), "L");
    EXPECT_FALSE(fs::exists(dir.file("prog.2.log")));
    EXPECT_EQ(readFile(dir.file("prog.3.log")), "2");
  }
  {
    // The age limit holds for the current file too. At 31 days it is deleted where it would
    // otherwise have become prog.1.log.
    SCOPED_TRACE("an old log file");
    TempDir dir;
    writeFile(dir.file("prog.log"), "L");
    touchDaysAgo(dir.file("prog.log"), 31);
    auto dest = destination("prog", options(dir.str(), 0, 100, 30, kTinySizeMb));
    dest->writeLog(LogLevel::INFO, "new\n");
    EXPECT_EQ(readFile(dir.file("prog.log")), "new\n");
    EXPECT_FALSE(fs::exists(dir.file("prog.1.log")));
  }
}

// The log file keeps the full id, while the rotated names use "a" alone. The existing a.1.log is
// therefore part of the series and moves to a.2.log.
TEST(FileLogDestinationTest, ProgramIdWithADotRotatesIntoThePartBeforeIt) {
  TempDir dir;
  writeFile(dir.file("a.b.log"), "old\n");
  writeFile(dir.file("a.1.log"), "older\n");
  auto dest = destination("a.b", options(dir.str(), 0, 100, 0, kTinySizeMb));
  EXPECT_EQ(dest->getLogFilePath(), dir.file("a.b.log"));
  dest->writeLog(LogLevel::INFO, "new\n");
  EXPECT_EQ(readFile(dir.file("a.b.log")), "new\n");
  EXPECT_EQ(readFile(dir.file("a.1.log")), "old\n");
  EXPECT_EQ(readFile(dir.file("a.2.log")), "older\n");
}

TEST(FileLogDestinationFallbackTest, UnwritableDirectoryWarnsOnceThenWritesLinesToStderr) {
  TempDir dir;
  // Not even root can make a directory below a regular file.
  writeFile(dir.file("plain"), "");
  std::string directory = dir.file("plain/logs");
  // Runs in a child so that its stderr can be captured whole. The warning comes once, ahead of the
  // first line that could not be written, and both lines follow unchanged.
  auto result = runInChild([&] {
    auto dest = destination("prog", options(directory));
    dest->writeLog(LogLevel::INFO, "one\n");
    dest->writeLog(LogLevel::ERROR, "two\n");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_EQ(result.stderrText,
            kWarningStart + directory + "/prog.log" + kWarningEnd + "one\ntwo\n");
}

TEST(FileLogDestinationFallbackTest, MaxRotationsZeroWith1000RotatedFilesFallsBack) {
  TempDir dir;
  writeFile(dir.file("prog.log"), "L");
  for (int i = 1; i <= 1000; ++i)
    writeFile(dir.file("prog." + std::to_string(i) + ".log"), std::to_string(i));
  // With max rotations 0 no old file is removed to make room, and with 1000 present the rotation
  // does not take place. Nothing is lost: the line goes to stderr, prog.log keeps "L", and
  // prog.1000.log still reads "1000", not the "999" a shift would have left.
  auto result = runInChild([&] {
    auto dest = destination("prog", options(dir.str(), 0, 0, 0, kTinySizeMb));
    dest->writeLog(LogLevel::INFO, "line\n");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_EQ(result.stderrText, kWarningStart + dir.file("prog.log") + kWarningEnd + "line\n");
  EXPECT_EQ(readFile(dir.file("prog.log")), "L");
  EXPECT_EQ(readFile(dir.file("prog.1000.log")), "1000");
}

TEST(FileLogDestinationFallbackTest, MaxSizeZeroWithoutALogFileFallsBack) {
  TempDir dir;
  auto result = runInChild([&] {
    // A maximum of 0 does not mean unlimited. The directory is writable and empty, yet the very
    // first line goes to stderr.
    auto dest = destination("prog", options(dir.str(), 0, 100, 0, 0.0));
    dest->writeLog(LogLevel::INFO, "line\n");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_EQ(result.stderrText, kWarningStart + dir.file("prog.log") + kWarningEnd + "line\n");
}

// The file stays open between lines; what happens to its name from outside must still decide
// where the next line goes, with and without rotation.
TEST(FileLogDestinationTest, NextLineFollowsWhatTheNameLeadsTo) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything and get the paths as
    // arguments.
    void (*change)(const std::string& file, const std::string& dir);
    const char* inFile;   // the log file's text after the second line
    const char* inMoved;  // "moved.log" after it, or null when there is none
  } cases[] = {
      {"moved away",
       [](const std::string& file, const std::string& dir) {
         ASSERT_EQ(::rename(file.c_str(), (dir + "/moved.log").c_str()), 0);
       },
       "two\n", "one\n"},
      {"removed", [](const std::string& file, const std::string&) { ::unlink(file.c_str()); },
       "two\n", nullptr},
      {"replaced by another file",
       [](const std::string& file, const std::string& dir) {
         // The rename puts another file at the name, and the one holding "one" no longer has any
         // name. The next line must be appended after what the new file already contains.
         writeFile(dir + "/other", "other\n");
         ASSERT_EQ(::rename((dir + "/other").c_str(), file.c_str()), 0);
       },
       "other\ntwo\n", nullptr},
      {"truncated in place",
       [](const std::string& file, const std::string&) {
         // The file stays the same but is empty now. The next line has to land at its new end;
         // writing at the old offset would leave four zero bytes in front of it.
         ASSERT_EQ(::truncate(file.c_str(), 0), 0);
       },
       "two\n", nullptr},
  };
  // Following the name must not hang on the rotation checks, so the cases run with rotation off as
  // well.
  for (bool rotate : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (rotate ? ", rotating" : ", not rotating"));
      TempDir dir;
      std::string file = dir.file("prog.log");
      auto dest = destination("prog", options(dir.str(), 1, 100, 30, 2.0, rotate));
      dest->writeLog(LogLevel::INFO, "one\n");
      c.change(file, dir.str());
      dest->writeLog(LogLevel::INFO, "two\n");
      EXPECT_EQ(readFile(file), c.inFile);
      if (c.inMoved != nullptr) {
        EXPECT_EQ(readFile(dir.file("moved.log")), c.inMoved);
      }
      // Holds for the file put there by someone else too: the mode is applied when it is opened.
      EXPECT_EQ(modeOf(file), 0600u);
    }
  }
}

// What happens above the file counts as well: a directory on the way moved, or a linked
// directory pointed elsewhere (a link on the way means every line looks the name up).
TEST(FileLogDestinationTest, NextLineFollowsChangesAboveTheFile) {
  struct Case {
    const char* name;
    bool linked;  // the log directory "logs" is a link to "a"
    void (*change)(const std::string& dir);
    const char* oldFile;  // where the first line stays
    const char* newFile;  // where the second line goes
  } cases[] = {
      {"its directory moved away and made anew", false,
       [](const std::string& dir) {
         // The log file goes along with its directory and nobody touches it directly, so a check
         // limited to the file itself would not notice.
         ASSERT_EQ(::rename((dir + "/logs").c_str(), (dir + "/old").c_str()), 0);
         ASSERT_EQ(::mkdir((dir + "/logs").c_str(), 0755), 0);
       },
       "old/prog.log", "logs/prog.log"},
      {"its linked directory pointed elsewhere", true,
       [](const std::string& dir) {
         // Renaming a new link over the old one switches "logs" from a to b in one step, without a
         // moment when the name is gone. The link targets are relative and so resolve inside the
         // temporary directory.
         ASSERT_EQ(::symlink("b", (dir + "/next").c_str()), 0);
         ASSERT_EQ(::rename((dir + "/next").c_str(), (dir + "/logs").c_str()), 0);
       },
       "a/prog.log", "b/prog.log"},
      {"moved away behind a linked directory", true,
       [](const std::string& dir) {
         // The file is moved by its real path, not through the link the destination was given.
         ASSERT_EQ(::rename((dir + "/a/prog.log").c_str(), (dir + "/a/moved.log").c_str()), 0);
       },
       "a/moved.log", "a/prog.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* sub : {"a", "b"})
      ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0755), 0);
    if (c.linked)
      ASSERT_EQ(::symlink("a", dir.file("logs").c_str()), 0);
    else
      ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0755), 0);
    auto dest = destination("prog", options(dir.file("logs")));
    dest->writeLog(LogLevel::INFO, "one\n");
    c.change(dir.str());
    dest->writeLog(LogLevel::INFO, "two\n");
    EXPECT_EQ(readFile(dir.file(c.oldFile)), "one\n");
    EXPECT_EQ(readFile(dir.file(c.newFile)), "two\n");
  }
}

// A forked child writing through the destination it inherited must not use up what its parent
// needs to hear of: both follow a move that the child made after writing to the file they
// share.
TEST(FileLogDestinationTest, ForkedChildAndParentBothFollowTheName) {
  TempDir dir;
  std::string file = dir.file("prog.log");
  auto dest = destination("prog", options(dir.str()));
  dest->writeLog(LogLevel::INFO, "one\n");
  // The child uses the destination it inherited, with the file the parent opened. The parent
  // writes again only once the child has ended, so the order is fixed: "two" goes to the shared
  // file, the child moves it, "three" starts a new file, and "four" must find that one.
  auto result = runInChild([&] {
    dest->writeLog(LogLevel::INFO, "two\n");
    if (::rename(file.c_str(), dir.file("moved.log").c_str()) != 0)
      return 2;
    dest->writeLog(LogLevel::INFO, "three\n");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  dest->writeLog(LogLevel::INFO, "four\n");
  EXPECT_EQ(readFile(dir.file("moved.log")), "one\ntwo\n");
  EXPECT_EQ(readFile(file), "three\nfour\n");
}

// The size that decides rotation includes what others append to the open file, read again
// at the latest a moment after they did.
TEST(FileLogDestinationTest, WhatOthersAppendCountsTowardsTheMaximumSize) {
  TempDir dir;
  std::string file = dir.file("prog.log");
  auto dest = destination("prog", options(dir.str(), 0));
  dest->writeLog(LogLevel::INFO, "one\n");
  // Stands in for another writer: the file grows from 4 bytes to exactly the limit without the
  // destination being told. Relying on its own count, the destination would see no reason to
  // rotate.
  ASSERT_EQ(::truncate(file.c_str(), 2097152), 0);
  // Past the time for which a line trusts the size it knows.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  dest->writeLog(LogLevel::INFO, "two\n");
  EXPECT_EQ(readFile(file), "two\n");
  EXPECT_EQ(fs::file_size(dir.file("prog.1.log")), 2097152u);
}

// A link planted at the name while the file is open is refused like one found at the first
// line: the line goes to stderr and the link's target is untouched.
TEST(FileLogDestinationFallbackTest, LinkPlantedAfterTheFirstLineIsNeverFollowed) {
  TempDir dir;
  TempDir elsewhere;
  std::string target = elsewhere.file("precious");
  writeFile(target, "keep me\n");
  std::string link = dir.file("prog.log");

  auto result = runInChild([&] {
    auto dest = destination("prog", options(dir.str()));
    dest->writeLog(LogLevel::INFO, "one\n");
    // The first line has already opened the file, so the link turns up behind a destination that
    // is working normally. Exit code 2 tells a failed setup from a wrong result.
    if (::rename(link.c_str(), dir.file("moved.log").c_str()) != 0 ||
        ::symlink(target.c_str(), link.c_str()) != 0)
      return 2;
    dest->writeLog(LogLevel::INFO, "two\n");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_EQ(result.stderrText, kWarningStart + link + kWarningEnd + "two\n");
  EXPECT_EQ(readFile(target), "keep me\n");
  // The second line must not go to the file still open under its new name either.
  EXPECT_EQ(readFile(dir.file("moved.log")), "one\n");
}

TEST(FileLogDestinationFallbackTest, LinkAtTheLogFileNameIsNeverFollowed) {
  TempDir dir;
  TempDir elsewhere;
  std::string target = elsewhere.file("precious");
  writeFile(target, "keep me\n");
  ::chmod(target.c_str(), 0640);
  struct stat before = statOf(target);
  std::string link = dir.file("prog.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  auto result = runInChild([&] {
    // Mode 666 is wider than the target's 0640, so a mode change that went through the link would
    // show in the target.
    auto dest = destination("prog", options(dir.str(), 1, 100, 30, 2.0, true, "666"));
    dest->writeLog(LogLevel::INFO, "line\n");
    // Handing the files to another account must not re-own the link's target either.
    dest->refreshOwner(before.st_uid + 1, before.st_gid + 1, false);
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_EQ(result.stderrText, kWarningStart + link + kWarningEnd + "line\n");
  struct stat after = statOf(target);
  EXPECT_EQ(readFile(target), "keep me\n");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // This says most when run as root, since other users normally cannot give files away at all.
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST(FileLogDestinationRootTest, RefreshGivesFilesAndDirectoryToTheNewUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  system::User bob;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the lookup worked.
  ASSERT_FALSE(system::User::getUserByName("vx-bob", &bob));
  TempDir dir;
  writeFile(dir.file("prog.1.log"), "1");
  writeFile(dir.file("prog.2.log"), "2");
  auto dest = destination("prog", options(dir.str()));
  dest->writeLog(LogLevel::INFO, "line\n");

  // Without a new user in the parameters, a refresh leaves the owner alone.
  dest->refresh(RefreshParams());
  EXPECT_EQ(statOf(dir.file("prog.log")).st_uid, 0u) << "no user, no change";

  RefreshParams params;
  params.newUser = bob;
  dest->refresh(params);
  // Rotated files must follow as well as the current one, or the new user could not shift them in
  // later rotations on equal terms.
  for (const char* name : {"prog.log", "prog.1.log", "prog.2.log"}) {
    EXPECT_EQ(statOf(dir.file(name)).st_uid, bob.getUserId()) << name;
    EXPECT_EQ(statOf(dir.file(name)).st_gid, bob.getGroupId()) << name;
  }
  EXPECT_EQ(statOf(dir.str()).st_uid, 0u) << "the directory follows only with chownLogDir";

  params.chownLogDir = true;
  // Through the logger, as the privilege operations do it.
  addLogDestination(dest);
  refreshAllLogDestinations(params);
  // The logger outlives this test, while the temporary directory does not, so the destination must
  // be taken out again.
  removeLogDestination(dest->getId());
  EXPECT_EQ(statOf(dir.str()).st_uid, bob.getUserId());
  EXPECT_EQ(statOf(dir.str()).st_gid, bob.getGroupId());
}

TEST(FileLogDestinationRootTest, RefreshOwnerReownsAPlantedLinkNotItsTarget) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  const passwd* bob = ::getpwnam("vx-bob");
  ASSERT_NE(bob, nullptr);
  TempDir dir;
  TempDir elsewhere;
  std::string target = elsewhere.file("root-owned");
  writeFile(target, "x");
  // The link has the name of a rotated file, so the refresh comes across it while handing over the
  // series. Its target lies in another directory and belongs to root; the link alone may change
  // owner.
  ASSERT_EQ(::symlink(target.c_str(), dir.file("prog.1.log").c_str()), 0);
  auto dest = destination("prog", options(dir.str()));
  dest->writeLog(LogLevel::INFO, "line\n");
  dest->refreshOwner(bob->pw_uid, bob->pw_gid, true);
  EXPECT_EQ(statOf(target).st_uid, 0u);
  EXPECT_EQ(statOf(dir.file("prog.1.log")).st_uid, bob->pw_uid);
  EXPECT_EQ(statOf(dir.file("prog.log")).st_uid, bob->pw_uid);
}

TEST(FileLogDestinationRootTest, DefaultDirectoriesOpenToEveryoneBecome775) {
  VX_REQUIRE_ROOT();
  struct Case {
    // Parent and log directory are judged separately. 0777 loses write access for others and
    // becomes 0775, while 0700 and 0755 stay as they are.
    mode_t parent, dir, parentAfter, dirAfter;
  } cases[] = {{0777, 0777, 0775, 0775}, {0777, 0700, 0775, 0700}, {0755, 0777, 0755, 0775}};
  for (const Case& c : cases) {
    auto result = runInChild([&] {
      // The tmpfs mounted next hides the machine's real /var/log from this child alone. Without a
      // namespace of its own the mount would be visible to the whole system. Exit codes 2 and 3
      // mark setup failures, 1 a wrong mode.
      if (!testing_support::enterPrivateMountNamespace())
        return 2;
      if (::mount("tmpfs", "/var/log", "tmpfs", 0, "size=1m") != 0) {
        std::perror("mount tmpfs on /var/log");
        return 3;
      }
      fs::create_directories("/var/log/vexmoor/launcher");
      ::chmod("/var/log/vexmoor", c.parent);
      ::chmod("/var/log/vexmoor/launcher", c.dir);
      // No line is written: the constructor already narrows the modes.
      auto dest = destination("prog", options("/var/log/vexmoor/launcher"));
      mode_t parent = modeOf("/var/log/vexmoor");
      mode_t dir = modeOf("/var/log/vexmoor/launcher");
      if (parent != c.parentAfter || dir != c.dirAfter) {
        std::fprintf(stderr, "modes after: %o %o\n", parent, dir);
        return 1;
      }
      return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << "modes " << std::oct << c.parent << " " << c.dir << ": "
                                  << result.stderrText;
  }
}

TEST(FileLogDestinationTest, OtherDirectoriesKeepTheirMode) {
  TempDir dir;
  ::chmod(dir.str().c_str(), 0777);
  // The same 0777 as in the test before, but outside the default location, where the choice is
  // left to whoever made the directory.
  auto dest = destination("prog", options(dir.str()));
  EXPECT_EQ(modeOf(dir.str()), 0777u);
}

// In a child that entered a private mount namespace: a datagram socket at /dev/log on a
// tmpfs of its own, so the machine's /dev is never touched.
int listenOnPrivateDevLog() {
  // Hides everything in /dev for this process, so the caller must already be in its private
  // namespace. On failure errno is left for the caller's perror.
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return -1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // Zeroed first, so the rest of sun_path is filled with zeros when the full size of the struct is
  // passed to bind.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    return -1;
  return fd;
}

TEST(FileLogDestinationRootTest, WarnSyslogMirrorsWarningsButNotInfo) {
  VX_REQUIRE_ROOT();
  TempDir dir;
  auto result = runInChild([&] {
    if (!testing_support::enterPrivateMountNamespace())
      return 2;
    // The socket has to be bound before the first warning is sent, as syslog looks for it at
    // /dev/log.
    int fd = listenOnPrivateDevLog();
    if (fd < 0) {
      std::perror("private /dev/log");
      return 3;
    }
    // Built directly, because options() turns warn-syslog off.
    FileLogOptions opts(FilePath(dir.str()), true);
    auto dest = std::make_shared<FileLogDestination>(
        "file", LogLevel::INFO, LogMessageFormatType::PRETTY, "vx-prog", std::move(opts), false);
    dest->writeLog(LogLevel::WARNING, "2024-05-01T10:00:00Z [vx-prog] WARNING careful\n");
    dest->writeLog(LogLevel::INFO, "2024-05-01T10:00:00Z [vx-prog] INFO routine\n");
    dest->writeLog(LogLevel::ERROR, "2024-05-01T10:00:00Z [vx-prog] ERROR broken\n");
    // The datagrams are queued by the time syslog returns.
    char buffer[65536];
    ssize_t n;
    // MSG_DONTWAIT ends the loop when the queue is empty, where a blocking read would hang. The
    // datagrams carry no terminator that can be relied on, so the length is given to the format;
    // printing to stderr is how they reach the parent.
    while ((n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
      std::fprintf(stderr, "DGRAM %.*s\n", static_cast<int>(n), buffer);
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_NE(result.stderrText.find("vx-prog"), std::string::npos) << result.stderrText;
  EXPECT_NE(result.stderrText.find("WARNING careful"), std::string::npos) << result.stderrText;
  EXPECT_NE(result.stderrText.find("ERROR broken"), std::string::npos) << result.stderrText;
  EXPECT_EQ(result.stderrText.find("routine"), std::string::npos) << result.stderrText;
  // Every line still reaches the file.
  EXPECT_EQ(readFile(dir.file("vx-prog.log")),
            "2024-05-01T10:00:00Z [vx-prog] WARNING careful\n"
            "2024-05-01T10:00:00Z [vx-prog] INFO routine\n"
            "2024-05-01T10:00:00Z [vx-prog] ERROR broken\n");
}

class FileLogQueriesTest : public test_log::LoggerTest {};

TEST_F(FileLogQueriesTest, QueriesSeeOnlyDefaultFileDestinations) {
  TempDir dir;
  // With no destination that counts, the level reads as OFF.
  EXPECT_FALSE(hasFileLogDestination());
  EXPECT_EQ(getFileLogLevel(), LogLevel::OFF);

  // Neither a file destination under a section nor another type of destination counts.
  addLogDestination(std::make_shared<FileLogDestination>("sectioned", LogLevel::TRACE,
                                                         LogMessageFormatType::PRETTY, "prog",
                                                         options(dir.str()), false),
                    "sec");
  addLogDestination(std::make_shared<StderrLogDestination>("a-stderr", LogLevel::ERROR,
                                                           LogMessageFormatType::PRETTY, false));
  EXPECT_FALSE(hasFileLogDestination());
  EXPECT_EQ(getFileLogLevel(), LogLevel::OFF);

  auto second = std::make_shared<FileLogDestination>(
      "z-file", LogLevel::ERROR, LogMessageFormatType::PRETTY, "prog", options(dir.str()), false);
  auto first = std::make_shared<FileLogDestination>(
      "b-file", LogLevel::INFO, LogMessageFormatType::PRETTY, "prog", options(dir.str()), false);
  // Added in the reverse of their id order: "b-file" at INFO must be the one reported, although
  // "z-file" at ERROR came first.
  addLogDestination(second);
  addLogDestination(first);
  EXPECT_TRUE(hasFileLogDestination());
  EXPECT_EQ(getFileLogLevel(), LogLevel::INFO) << "the first in id order";

  // Setting reaches both file destinations, unlike the query, which reads the first. The stderr
  // destination keeps its ERROR.
  setFileLogLevel(LogLevel::DEBUG);
  EXPECT_EQ(first->getLogLevel(), LogLevel::DEBUG);
  EXPECT_EQ(second->getLogLevel(), LogLevel::DEBUG);
  EXPECT_EQ(getStderrLogLevel(), LogLevel::ERROR);
  EXPECT_TRUE(isLogLevel(LogLevel::DEBUG));

  // Lowering stores the level but keeps the logger's maximum.
  setFileLogLevel(LogLevel::WARNING);
  EXPECT_EQ(first->getLogLevel(), LogLevel::WARNING);
  EXPECT_TRUE(isLogLevel(LogLevel::DEBUG));
}

TEST_F(FileLogQueriesTest, LinesLoggedThroughTheLoggerReachTheFile) {
  TempDir dir;
  // This id appears inside the line as [prog]; the one given to the destination names the file.
  setProgramId("prog");
  addLogDestination(std::make_shared<FileLogDestination>(
      "file", LogLevel::INFO, LogMessageFormatType::PRETTY, "prog", options(dir.str()), false));
  logInfoMessage("hello file");
  logDebugMessage("not wanted");
  // Read with the destination still open and no flush asked for, so a line must be in the file by
  // the time the log call returns.
  std::string text = readFile(dir.file("prog.log"));
  EXPECT_NE(text.find("[prog] INFO hello file"), std::string::npos) << text;
  EXPECT_EQ(text.find("not wanted"), std::string::npos) << text;
}

}  // namespace
}  // namespace core::log
