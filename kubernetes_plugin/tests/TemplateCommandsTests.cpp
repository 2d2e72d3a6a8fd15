// The template commands of vexmoor-kubernetes-launcher as an administrator runs them: the real
// program on a scratch folder, as root for the service user vx-alice and as vx-alice itself
// (as the test's own user when not root), with the real diff program.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/KubernetesTemplating.hpp>

#include <testing/PluginProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "TestText.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_text::has;
using testing_support::readFile;

// What one launch by run() left behind. The exit code is optional, and an empty optional never
// equals a number, so the checks against 0 or 1 also fail when no exit code was obtained.
struct CommandResult {
  std::optional<int> exit;
  std::string out;
  std::string err;
};

// Which user starts the program. A test running as root covers both values, dropping to the
// service user for the second; any other test user covers only ServiceUserItself.
enum class Runner { RootForServiceUser, ServiceUserItself };

// googletest finds this by argument-dependent lookup when it prints the parameter, so it has to
// stay in the namespace of Runner.
void PrintTo(Runner runner, std::ostream* out) {
  *out << (runner == Runner::RootForServiceUser ? "root" : "service user");
}

// An unknown account yields 0, which is also root's uid, so the tests require vx-alice before they
// ask for its number.
uid_t uidOf(const std::string& account) {
  passwd* entry = ::getpwnam(account.c_str());
  return entry == nullptr ? 0 : entry->pw_uid;
}

// Gives each test a fresh folder with a scratch path owned by the service user and a separate
// temporary folder. The tests change the template files, launch the program through run() and
// compare its exit code, output and files.
class TemplateCommands : public ::testing::TestWithParam<Runner> {
 protected:
  void SetUp() override {
    if (testing_support::isRoot()) {
      user_ = "vx-alice";
    } else if (GetParam() == Runner::RootForServiceUser) {
      // The skip returns from SetUp at once, so user_ stays empty and no folders are made;
      // googletest then leaves out the test body too.
      GTEST_SKIP() << "running the commands as root needs root";
    } else {
      user_ = testing_support::currentUserName();
    }
    if (testing_support::isRoot()) {
      VX_REQUIRE_ACCOUNT("vx-alice");
    }
    ::chmod(dir_.str().c_str(), 0755);
    fs::create_directories(scratch_);
    // When root runs the test the new folder belongs to root, and the program running as vx-alice
    // could not create templates in it.
    giveToServiceUser(scratch_);
    // Kept apart from the scratch path so that the diff tests can demand it be empty afterwards.
    // Mode 01777 lets root and the service user both create files here.
    fs::create_directories(tmp_);
    ::chmod(tmp_.c_str(), 01777);
  }

  void giveToServiceUser(const fs::path& path) {
    // Without root there is nothing to hand over, since the test's own user is the service user.
    // The uid also serves as the group id. A failed ASSERT leaves only this helper, not the
    // calling test.
    if (testing_support::isRoot()) {
      ASSERT_EQ(::chown(path.c_str(), uidOf(user_), uidOf(user_)), 0) << path;
    }
  }

  // The program with `flags`, the scratch path and the server user, in `workingDirectory`
  // when one is given; its temporary files go to the test's own folder.
  CommandResult run(const std::vector<std::string>& flags,
                    const std::string& scratch = std::string(),
                    const std::string& workingDirectory = std::string()) {
    // The command line grows from the inside out, each wrapper going in front of what is there. As
    // root, with ServiceUserItself and working directory /w, it ends as: setpriv --reuid vx-alice
    // --regid vx-alice --init-groups /usr/bin/env --chdir=/w, then the launcher, the flags,
    // --scratch-path and --server-user. Changing the order of the inserts would hand one program's
    // options to another.
    std::vector<std::string> arguments = flags;
    arguments.insert(arguments.end(), {"--scratch-path", scratch.empty() ? scratch_ : scratch,
                                       "--server-user", user_});
    arguments.insert(arguments.begin(), VX_KUBERNETES_LAUNCHER);
    if (!workingDirectory.empty())
      arguments.insert(arguments.begin(), {"/usr/bin/env", "--chdir=" + workingDirectory});
    // TMPDIR makes the emptiness checks on tmp_ meaningful. Switching leak detection off keeps
    // LeakSanitizer, where it is built in, from altering the exit code and stderr that are
    // compared.
    const std::vector<std::string> environment{"TMPDIR=" + tmp_, "LSAN_OPTIONS=detect_leaks=0"};
    std::unique_ptr<test_support::PluginProcess> program;
    if (GetParam() == Runner::ServiceUserItself && testing_support::isRoot()) {
      arguments.insert(arguments.begin(), {"--reuid", user_, "--regid", user_, "--init-groups"});
      program =
          std::make_unique<test_support::PluginProcess>("/usr/bin/setpriv", arguments, environment);
    } else {
      // With no user to switch to, the first entry is the program itself, either the launcher or
      // env. It is copied before the erase, which would invalidate a reference to it.
      const std::string command = arguments.front();
      arguments.erase(arguments.begin());
      program = std::make_unique<test_support::PluginProcess>(command, arguments, environment);
    }
    CommandResult result;
    // Output is drained before the wait for the exit, so a program that writes more than a pipe
    // holds does not block while the test waits for it. Stderr is taken last, when the program has
    // had its time to finish.
    result.out = program->readRawUntilClosed(60s);
    result.exit = program->waitForExit(60s);
    result.err = program->stderrText();
    return result;
  }

  std::string file(const std::string& name) const { return scratch_ + "/" + name; }
  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the mode and owner are set and before any launch.
    std::ofstream(file(name), std::ios::trunc) << text;
    ::chmod(file(name).c_str(), 0644);
    giveToServiceUser(file(name));
  }

  // Must stay declared before scratch_ and tmp_, whose initialisers call it; members are
  // initialised in declaration order.
  testing_support::TempDir dir_;
  std::string scratch_ = dir_.file("scratch");
  std::string tmp_ = dir_.file("tmp");
  std::string user_;
};

TEST_P(TemplateCommands, GenerateWritesOnlyMissingFilesAndWarnsForEachExistingOne) {
  write("job.tpl", "# Version: 2.5.0\nmine\n");
  CommandResult result = run({"--generate-templates"});
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_EQ(readFile(file("job.tpl")), "# Version: 2.5.0\nmine\n");
  EXPECT_EQ(readFile(file("service.tpl")), templating::builtInServiceTemplate());
  EXPECT_TRUE(has(result.err, "Generating template file " + file("service.tpl"))) << result.err;
  EXPECT_FALSE(has(result.err, "Generating template file " + file("job.tpl"))) << result.err;
  EXPECT_TRUE(has(result.err, "Template file " + file("job.tpl") +
                                  " already exists. You must delete it first to regenerate the "
                                  "template."))
      << result.err;
  // Under the root runner this shows that a generated file goes to the service user and not to
  // root.
  struct stat info {};
  ASSERT_EQ(::stat(file("service.tpl").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uidOf(user_));

  // Now both files exist, so the run warns twice, generates nothing and still succeeds.
  result = run({"--generate-templates"});
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_EQ(testing_support::countOccurrences(result.err, "already exists"), 2u) << result.err;
  EXPECT_FALSE(has(result.err, "Generating template file")) << result.err;
}

TEST_P(TemplateCommands, ValidateReportsEachTemplateItsWarningsAndItsYaml) {
  // No template has been written to the scratch folder yet, and both names are still validated.
  CommandResult result = run({"--validate-templates"});
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_EQ(result.out,
            "job.tpl validation completed with no errors\n"
            "service.tpl validation completed with no errors\n");

  result = run({"--validate-templates", "--verbose"});
  EXPECT_EQ(result.exit, 0) << result.err;
  const std::size_t job = result.out.find("job.tpl produced the following YAML: \n");
  // The leading blank line separates the end of the YAML from the verdict. Together with the
  // position checks below, this fixes the order: job YAML, job verdict, service YAML.
  const std::size_t jobDone = result.out.find("\n\njob.tpl validation completed with no errors\n");
  const std::size_t service = result.out.find(
      "\nservice.tpl produced the following YAML: \n# Version: 2.5.0\napiVersion: v1\n");
  EXPECT_EQ(job, 0u) << result.out;
  EXPECT_NE(jobDone, std::string::npos) << result.out;
  EXPECT_NE(service, std::string::npos) << result.out;
  EXPECT_LT(jobDone, service);
  EXPECT_TRUE(has(result.out, "kind: Job\n")) << result.out;

  // Two annotations the plugin reads back after a restart left out: two warnings, no failure.
  std::string text = templating::builtInJobTemplate();
  for (const char* key : {"\"name\"", "\"service_ports\""}) {
    const std::size_t at = text.find("$annotations = set $annotations " + std::string(key));
    ASSERT_NE(at, std::string::npos);
    const std::size_t start = text.rfind('\n', at);
    // Removes the line with the newline before it and keeps the one after it. In "a\nX\nb" the
    // start is 1 and the next newline is at 3, so two characters go and "a\nb" remains.
    text.erase(start, text.find('\n', at) - start);
  }
  write("job.tpl", text);
  result = run({"--validate-templates"});
  EXPECT_EQ(result.exit, 0) << result.err;
  // A template with warnings gets no "no errors" line on stdout; its report goes to stderr, one
  // bullet for each warning.
  EXPECT_EQ(result.out, "service.tpl validation completed with no errors\n");
  EXPECT_TRUE(has(result.err, "job.tpl validation warnings occurred\n")) << result.err;
  EXPECT_EQ(testing_support::countOccurrences(result.err, "\n  * "), 2u) << result.err;

  // A job.tpl that does not render: its error, service.tpl is still checked, the command fails.
  write("job.tpl", "# Version: 2.5.0\nkind: {{ .Job.id.missing }}\n");
  result = run({"--validate-templates"});
  EXPECT_EQ(result.exit, 1) << result.err;
  EXPECT_EQ(result.out, "service.tpl validation completed with no errors\n");
  EXPECT_TRUE(has(result.err, "Error generating Kubernetes object from template job.tpl: "))
      << result.err;
}

TEST_P(TemplateCommands, DiffShowsEditsFromTheBuiltInTextsAndLeavesNothingBehind) {
  ASSERT_EQ(run({"--generate-templates"}).exit, 0);
  CommandResult result = run({"--diff-templates"});
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_EQ(result.out, "job.tpl is unchanged\nservice.tpl is unchanged\n");

  write("job.tpl", templating::builtInJobTemplate() + "# my own line\n");
  result = run({"--diff-templates"});
  // diff itself exits with 1 when files differ, but the command treats that as a normal result and
  // returns 0.
  EXPECT_EQ(result.exit, 0) << result.err;
  // Searching backwards from position 0 can match only at 0, so this tests that the output starts
  // with the text. The built-in text is the "***" side, which makes the user's extra line appear
  // as an addition.
  EXPECT_EQ(result.out.rfind("job.tpl\n*** ", 0), 0u) << result.out;
  EXPECT_TRUE(has(result.out, "\n--- " + file("job.tpl"))) << result.out;
  EXPECT_TRUE(has(result.out, "+ # my own line\n")) << result.out;
  EXPECT_TRUE(has(result.out, "\nservice.tpl is unchanged\n")) << result.out;

  // A file the diff cannot read: its failure, and still no temporary folder left behind.
  ASSERT_EQ(::chmod(file("service.tpl").c_str(), 0), 0);
  // Mode 0 stops the file's owner but not root, so the failure expected under the root runner also
  // requires diff to run without root's rights.
  result = run({"--diff-templates"});
  EXPECT_EQ(result.exit, 1) << result.err;
  EXPECT_TRUE(has(result.err, "diff command 'diff -c' exited with failure status 2")) << result.err;
  EXPECT_TRUE(fs::is_empty(tmp_));

  // One missing file is enough to fail: job.tpl is still there, yet nothing about it reaches
  // stdout.
  fs::remove(file("service.tpl"));
  result = run({"--diff-templates"});
  EXPECT_EQ(result.exit, 1) << result.err;
  EXPECT_TRUE(has(result.err, "Template files not found within scratch path: " + scratch_))
      << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A scratch path with blanks and shell characters is one path to diff, never shell syntax.
TEST_P(TemplateCommands, DiffQuotesScratchPathsThatHoldShellCharacters) {
  // The quote would end a single-quoted string, the two substitutions would run even inside double
  // quotes, and the semicolon would start a new command. Each would leave a file named pwned in
  // the shell's working directory.
  const std::string odd = dir_.file("it's a $(touch pwned) `touch pwned`; touch pwned");
  fs::create_directories(odd);
  giveToServiceUser(odd);
  ASSERT_EQ(run({"--generate-templates"}, odd).exit, 0);
  const CommandResult result = run({"--diff-templates"}, odd);
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_EQ(result.out, "job.tpl is unchanged\nservice.tpl is unchanged\n");
  EXPECT_FALSE(fs::exists(dir_.file("pwned")));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_P(TemplateCommands, OnlyTheFirstOfGenerateValidateAndDiffRuns) {
  // The order of the flags does not decide: diff comes first here, but validate runs.
  CommandResult result = run({"--diff-templates", "--validate-templates"});
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_TRUE(has(result.out, "validation completed")) << result.out;
  EXPECT_FALSE(has(result.out, "unchanged")) << result.out;

  fs::remove(file("job.tpl"));
  result = run({"--validate-templates", "--diff-templates", "--generate-templates"});
  EXPECT_EQ(result.exit, 0) << result.err;
  // Generate reports on stderr, so an empty stdout shows that neither validate nor diff ran.
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(has(result.err, "Generating template file " + file("job.tpl"))) << result.err;
}

// A relative scratch path is the folder of that name in the working directory, for all three
// commands, and the messages name it in full.
TEST_P(TemplateCommands, RelativeScratchPathsAreFoundInTheWorkingDirectory) {
  CommandResult result = run({"--generate-templates"}, "scratch", dir_.str());
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_EQ(readFile(file("job.tpl")), templating::builtInJobTemplate());
  EXPECT_EQ(readFile(file("service.tpl")), templating::builtInServiceTemplate());
  EXPECT_TRUE(has(result.err, "Generating template file " + file("job.tpl"))) << result.err;

  result = run({"--validate-templates"}, "scratch", dir_.str());
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_EQ(result.out,
            "job.tpl validation completed with no errors\n"
            "service.tpl validation completed with no errors\n");

  // The leading dot and trailing slash must not keep the folder from being found.
  result = run({"--diff-templates"}, "./scratch/", dir_.str());
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_EQ(result.out, "job.tpl is unchanged\nservice.tpl is unchanged\n");

  // A folder that does not exist yet is made there too.
  result = run({"--generate-templates"}, "scratch/new/templates", dir_.str());
  EXPECT_EQ(result.exit, 0) << result.err;
  EXPECT_EQ(readFile(file("new/templates/job.tpl")), templating::builtInJobTemplate());
}

INSTANTIATE_TEST_SUITE_P(Runners, TemplateCommands,
                         ::testing::Values(Runner::RootForServiceUser, Runner::ServiceUserItself));

// The owner of a scratch path that does not exist yet is that of its nearest existing parent;
// an owner without an account is named by its id.
TEST(TemplateCommandOwners, WarnsAboutAScratchPathOfAnotherOwner) {
  // Only root can give a folder to another owner, as the chown below does.
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  testing_support::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string foreign = dir.file("foreign");
  fs::create_directories(foreign);
  // Far above the ids useradd hands out.
  ASSERT_EQ(::chown(foreign.c_str(), 3999999999u, 3999999999u), 0);
  const std::string rootOwned = dir.file("root-owned");
  fs::create_directories(rootOwned);
  ::chmod(rootOwned.c_str(), 0755);

  struct Case {
    std::string scratch;
    std::string owner;
  };
  // The first path does not exist, so its owner is read from the folder "foreign", whose id has no
  // account name. The second exists and its owner has a name, so both name and uid are expected.
  for (const Case& c :
       std::vector<Case>{{foreign + "/not/yet", "uid 3999999999"}, {rootOwned, "root (uid 0)"}}) {
    SCOPED_TRACE(c.scratch);
    // Started directly by root, without setpriv, yet the expected message names vx-alice: the
    // server user flag decides whom the process runs as.
    test_support::PluginProcess program(
        VX_KUBERNETES_LAUNCHER,
        {"--diff-templates", "--scratch-path", c.scratch, "--server-user", "vx-alice"},
        {"LSAN_OPTIONS=detect_leaks=0"});
    program.readRawUntilClosed(60s);
    EXPECT_EQ(program.waitForExit(60s), 1);
    const std::string err = program.stderrText();
    EXPECT_TRUE(has(err, "Scratch path '" + c.scratch + "' is owned by " + c.owner +
                             " but the current process is running as vx-alice (uid " +
                             std::to_string(uidOf("vx-alice")) +
                             "). Re-run as the scratch path owner to avoid permission errors."))
        << err;
    // The ownership message is only a warning. The command goes on to look for the templates, and
    // finding none is what this second message reports.
    EXPECT_TRUE(has(err, "Template files not found within scratch path: " + c.scratch)) << err;
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
