// The working directory and the home notation. The working directory belongs to the whole
// process, so every case that changes it runs in a forked child.

#include <shared_core/FilePath.hpp>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/system/Environment.hpp>
#include <testing/TestSupport.hpp>

#include "FilePathTestSupport.hpp"

namespace core {
namespace {

namespace stdfs = std::filesystem;
using core::test::CapturedLog;
using core::test::ChildReport;
using core::test::contains;
using core::test::runInChild;
using testing_support::TempDir;

// Gives the text of getcwd, or an empty string when the call fails, as it does on Linux once the
// working directory has been removed. An empty string equals none of the temporary paths the cases
// compare it with, so a failed lookup turns up as a failed expectation.
std::string currentDirectory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

TEST(FilePathCurrentPath, MakeCurrentPath) {
  TempDir dir;
  // A gtest assertion that fails in a forked child does not reach the parent's results. The body
  // therefore gathers messages in a ChildReport and hands back its text, and an empty string means
  // that every expectation held.
  std::string failures = runInChild([&] {
    ChildReport report;
    // Neither "made" nor "made/here" exists yet, so passing true has to create both levels before
    // the process can enter.
    Error error = FilePath(dir.file("made/here")).makeCurrentPath(true);
    report.expect(!error, "creating and entering failed: " + error.asString());
    report.expect(currentDirectory() == dir.file("made/here"), "not in the new directory");

    // Without the flag nothing is created, so entering fails.
    error = FilePath(dir.file("missing")).makeCurrentPath();
    report.expect(error.getCode() == ENOENT,
                  "entering a missing directory gave " + error.asString());
    report.expect(error.getProperty("path") == dir.file("missing"), "no path property");

    error = FilePath::makeCurrentPath(dir.str());
    report.expect(!error && currentDirectory() == dir.str(), "the text form did not enter");
    return report.text();
  });
  EXPECT_EQ(failures, "");
}

TEST(FilePathCurrentPath, SafeCurrentPathAfterTheDirectoryWasRemoved) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "fallback");
  stdfs::create_directory(dir.path() / "home");
  std::string failures = runInChild([&] {
    ChildReport report;
    CapturedLog log;
    // HOME has to name an existing directory here, because the last step expects it as the second
    // choice after an unusable fallback.
    system::setenv("HOME", dir.file("home"));

    report.expect(FilePath::safeCurrentPath(FilePath("/unused")).getPath() == currentDirectory(),
                  "a readable working directory is not answered as it is");

    // The order create, enter, remove leaves the process in a directory that no longer has a name.
    // getcwd then fails, which makes safeCurrentPath turn to its argument.
    stdfs::create_directory(dir.path() / "doomed");
    ::chdir(dir.file("doomed").c_str());
    ::rmdir(dir.file("doomed").c_str());
    FilePath answer = FilePath::safeCurrentPath(FilePath(dir.file("fallback")));
    report.expect(answer.getPath() == dir.file("fallback"), "answer " + answer.getPath());
    report.expect(currentDirectory() == dir.file("fallback"), "did not change into it");
    report.expect(log.size() == 0, "a removed working directory was logged");

    // The call above moved the process into "fallback", so the removed state has to be built
    // again; the name is free because rmdir took it away.
    stdfs::create_directory(dir.path() / "doomed");
    ::chdir(dir.file("doomed").c_str());
    ::rmdir(dir.file("doomed").c_str());
    // Now the argument does not exist either, so the answer has to come from HOME, and the process
    // has to end up there too.
    answer = FilePath::safeCurrentPath(FilePath(dir.file("no-fallback")));
    report.expect(answer.getPath() == dir.file("home"), "answer " + answer.getPath());
    report.expect(currentDirectory() == dir.file("home"), "did not change into HOME");
    return report.text();
  });
  EXPECT_EQ(failures, "");
}

TEST(FilePathCurrentPath, RestoreCurrentPathScope) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "start");
  stdfs::create_directory(dir.path() / "away");
  std::string failures = runInChild([&] {
    ChildReport report;
    CapturedLog log;
    ::chdir(dir.file("start").c_str());
    {
      // The argument of safeCurrentPath is not used here, since "start" is still readable: the
      // scope holds "start", not the temporary root. Leaving the block runs the destructor, which
      // undoes the change to "away".
      RestoreCurrentPathScope scope(FilePath::safeCurrentPath(FilePath(dir.str())), ERROR_LOCATION);
      ::chdir(dir.file("away").c_str());
    }
    report.expect(currentDirectory() == dir.file("start"), "not back in the start directory");
    report.expect(log.size() == 0, "a good restore logged");

    stdfs::create_directory(dir.path() / "gone");
    {
      // The directory exists while the scope is built and is gone before its destructor runs, so
      // the restore itself fails. A destructor cannot return an Error, which leaves the log as the
      // place to see it.
      RestoreCurrentPathScope scope(FilePath(dir.file("gone")), ERROR_LOCATION);
      stdfs::remove(dir.path() / "gone");
    }
    auto errors = log.lines(log::LogLevel::ERROR);
    // The total is checked beside the ERROR count so that an additional line at another level also
    // fails.
    report.expect(log.size() == 1 && errors.size() == 1, "not exactly one ERROR line");
    // The empty check keeps errors[0] valid when nothing was logged.
    report.expect(!errors.empty() && contains(errors[0], dir.file("gone")),
                  "the line does not name the directory");
    report.expect(!errors.empty() && contains(errors[0], "FilePathCurrentPathTests.cpp"),
                  "the line does not carry the scope's location");
    report.expect(currentDirectory() == dir.file("start"), "a failed restore moved elsewhere");
    return report.text();
  });
  EXPECT_EQ(failures, "");
}

// ---- home notation ------------------------------------------------------------------------

TEST(FilePathHome, IsHomeAliasText) {
  struct Row {
    const char* text;
    bool alias;
  } rows[] = {{"~", true},    {"~/x", true}, {"~/", true}, {"~x", false},
              {"x/~", false}, {"", false},   {"/~", false}};
  for (const Row& row : rows)
    EXPECT_EQ(FilePath::isHomeAliasText(row.text), row.alias) << row.text;
}

// Home itself becomes "~" and a path below it keeps its remainder: "/home/alice/src/a.R" loses the
// 11 characters of home and gains "~". Paths outside home come back unchanged.
TEST(FilePathHome, ToHomeAliasedPath) {
  FilePath home("/home/alice");
  struct Row {
    const char* path;
    const char* aliased;
  } rows[] = {
      {"/home/alice", "~"},
      {"/home/alice/src/a.R", "~/src/a.R"},
      {"/home/alicia", "/home/alicia"},
      {"/etc/x", "/etc/x"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(FilePath(row.path).toHomeAliasedPath(home), row.aliased) << row.path;
}

TEST(FilePathHome, ResolveHomeAliasAndExpandUserVariables) {
  TempDir dir;
  std::string failures = runInChild([&] {
    ChildReport report;
    ::chdir(dir.str().c_str());
    FilePath home("/home/alice");
    // Relative rows resolve against the working directory, hence the chdir above. "~user/x" is
    // such a row, because "~" counts as home just when it stands alone or a slash follows. Empty
    // text also gives home, although isHomeAliasText answers false for it.
    struct Row {
      std::string text;
      std::string resolved;
    } resolveRows[] = {
        {"~", "/home/alice"}, {"", "/home/alice"},      {"~/x/y", "/home/alice/x/y"},
        {"/etc/x", "/etc/x"}, {"x/y", dir.file("x/y")}, {"~user/x", dir.file("~user/x")},
    };
    for (const Row& row : resolveRows) {
      std::string got = FilePath::resolveHomeAlias(row.text, home).getPath();
      report.expect(got == row.resolved, "resolveHomeAlias(" + row.text + ") = " + got);
    }
    report.expect(
        FilePath::resolveHomeAlias("~/x", FilePath("/home/alice/")).getPath() == "/home/alice/x",
        "a home path with a trailing slash doubles the separator");

    // Each spelling is replaced once, so "/x/$USER-$USER" keeps its second "$USER", while
    // "/x/${USER}/$USER" uses two spellings and has both replaced. No word boundary is needed
    // after the name: "$HOMEDIR" is read as "$HOME" followed by "DIR".
    Row expandRows[] = {
        {"/data/$USER/out", "/data/alice/out"},
        {"${HOME}/x", "/home/alice/x"},
        {"/x/$USER-$USER", "/x/alice-$USER"},
        {"/x/${USER}/$USER", "/x/alice/alice"},
        {"$HOMEDIR", "/home/aliceDIR"},
        {"~/$USER", "/home/alice/alice"},
        {"/plain", "/plain"},
        {"rel", dir.file("rel")},
    };
    for (const Row& row : expandRows) {
      // Home and user name are passed in, so the rows do not depend on the account that runs the
      // tests.
      std::string got = FilePath::expandUserVariables(row.text, home, "alice").getPath();
      report.expect(got == row.resolved, "expandUserVariables(" + row.text + ") = " + got);
    }
    return report.text();
  });
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace core
