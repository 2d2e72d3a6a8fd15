// The sbatch command and batch script of a launcher job: exact argument lists for tables of
// jobs and options, the script byte for byte, and the script run by the real bash.

#include <slurm_plugin/BatchCommand.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/FilePath.hpp>

#include <core/system/UserCache.hpp>

#include <testing/LogCapture.hpp>
#include <testing/Mounts.hpp>
#include <testing/TestSupport.hpp>

#include <slurm_plugin/JobMetadata.hpp>
#include <slurm_plugin/SlurmCommand.hpp>

#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;

// The arguments that come first in the expected lists, in this order. Several tests count
// positions from here: index 3 is "--no-requeue" when requeueing is not allowed, and index 4 is
// the argument after it, so a new argument in the base shifts the fixed offsets 4 and 5 used
// further down.
const std::vector<std::string> kBase = {"--ntasks=1", "--nodes=1", "--parsable"};
// Line five of the script. The bare echo first ends an output line the command left open, then the
// marker follows on a line of its own; tee copies both to standard error, so the two output files
// each end in the marker.
const std::string kEndMarkerLine =
    "'/bin/sh' '-c' '(echo && echo e399a6ff3ea14ea7ae66575725135b42) | tee -a /dev/stderr'";

// A new job on each call, so a case may edit its job without changing the next one. It has an
// executable and one argument, which gives "'/bin/echo' 'hi'" as the script's command line.
JobPtr echoJob() {
  auto job = std::make_shared<Job>();
  job->name = "job";
  job->user = "vx-alice";
  job->exe = "/bin/echo";
  job->args = {"hi"};
  return job;
}

// The value stays text such as "1.5" or "2048.0"; reading and rounding it is left to the code
// under test.
ResourceLimit limit(const std::string& type, const std::string& value) {
  ResourceLimit result;
  result.type = type;
  result.value = value;
  return result;
}

PlacementConstraint constraint(const std::string& name, const std::string& value) {
  PlacementConstraint result;
  result.name = name;
  result.value = value;
  return result;
}

// Takes the first list by value, so the caller's list (kBase, a case's options) stays as it was,
// and calls can be nested to join more than two lists in order.
template <typename T>
std::vector<T> concat(std::vector<T> first, const std::vector<T>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// What one call of jobToSlurmCommand returned and wrote. The command and name are worth reading
// only after the error was checked, which is why most tests assert on the error first.
struct Built {
  core::Error error;
  SlurmCommand command{""};
  std::string name;
};

// The output directory is "/out" in every call, so default and relative output files are expected
// below it. The job is shared, not copied: for a container job the call also adds variables to the
// environment of the caller's job.
Built build(const JobPtr& job, bool setUser = false,
            ContainerProgram program = ContainerProgram::Singularity) {
  Built built;
  built.error = jobToSlurmCommand(job, setUser, "/out", program, &built.name, &built.command);
  return built;
}

// The script's lines (without their line feeds).
std::vector<std::string> scriptLines(const std::string& script) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < script.size();) {
    // Without a further line feed, find gives npos and the minimum makes the text's end the line's
    // end. "a\n\nb" gives "a", "" and "b"; a line feed at the very end adds no empty line, and an
    // empty script gives no lines.
    const std::size_t end = std::min(script.find('\n', start), script.size());
    lines.push_back(script.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Compares whole lists, so an extra, missing or moved argument fails as well as a wrong value.
TEST(BatchCommand, ArgumentsFollowTheJobAndTheOptions) {
  const std::string tail = "--job-name=[Vexmoor Launcher] cluster[c1]job";
  const std::vector<std::string> outputs = {"--output=/out/job-%j.out", "--error=/out/job-%j.err"};
  // Limits with and without an effect, mixed. A cpuCount of 1.5 becomes 1 and memory 2048.0
  // becomes 2048M. Half a GPU, zero "small" GPUs, the type "unknown", which --gpu-types does not
  // list, and "disk" must leave no argument at all.
  const std::vector<ResourceLimit> limits = {
      limit("cpuCount", "1.5"),     limit("memory", "2048.0"), limit("GPUs", "1"),
      limit("GPUs (big)", "2"),     limit("GPUs", "0.5"),      limit("GPUs (small)", "0"),
      limit("GPUs (unknown)", "3"), limit("disk", "9")};
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::function<void(Job&)> edit;
    std::vector<std::string> middle;  // between the base and the job name
    std::vector<std::string> end;     // between the job name and the output files
  } cases[] = {
      {"defaults", {}, [](Job&) {}, {"--no-requeue"}, {}},
      {"requeue allowed", {"--allow-requeue=1"}, [](Job&) {}, {}, {}},
      {"limits",
       {"--enable-gpus=1", "--gpu-types=big,small"},
       [&](Job& job) { job.resourceLimits = limits; },
       {"--no-requeue", "--cpus-per-task=1", "--mem=2048M", "--gpus=1", "--gpus=big:2"},
       {}},
      {"GPU limits without enable-gpus",
       {"--gpu-types=big"},
       [&](Job& job) { job.resourceLimits = limits; },
       {"--no-requeue", "--cpus-per-task=1", "--mem=2048M"},
       {}},
      {"constraints",
       {"--enable-gres=1", "--constraints=Feature=constraint"},
       [](Job& job) {
         // GRES passes because of --enable-gres, Feature because --constraints maps it to Slurm's
         // option "constraint". Other has no mapping and is dropped without an error.
         job.placementConstraints = {constraint("GRES", "gpu:1"), constraint("Feature", "fast"),
                                     constraint("Other", "x")};
       },
       {"--no-requeue", "--gres=gpu:1", "--constraint=fast"},
       {}},
      {"GRES without enable-gres",
       {"--constraints=Feature=constraint"},
       [](Job& job) { job.placementConstraints = {constraint("GRES", "gpu:1")}; },
       {"--no-requeue"},
       {}},
      {"placement",
       {},
       [](Job& job) {
         // Several queues become one --partition value joined by commas. Both placement arguments
         // come after the job name, unlike the limits and constraints, which come before it.
         job.queues = {"debug", "gpu"};
         job.workingDirectory = "/tmp";
       },
       {"--no-requeue"},
       {"--partition=debug,gpu", "--chdir=/tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options outlive a single build, so they are set anew for each case. The wrapper is
    // needed because a fatal failure inside the helper would only return from the helper, and the
    // case would go on with the wrong options.
    ASSERT_NO_FATAL_FAILURE(
        test::setTestOptions(concat<std::string>({"--plugin-name=c1"}, c.options)));
    const JobPtr job = echoJob();
    c.edit(*job);
    const Built built = build(job);
    ASSERT_FALSE(built.error) << built.error.asString();
    EXPECT_EQ(built.command.tool(), "sbatch");
    // The order under test: base, requeue with limits and constraints, job name, partition and
    // directory, then the two output files.
    EXPECT_EQ(built.command.arguments(),
              concat(concat(concat(concat<std::string>(kBase, c.middle), {tail}), c.end), outputs));
    // The name handed back has the cluster prefix but not the "[Vexmoor Launcher] " tag that
    // --job-name carries.
    EXPECT_EQ(built.name, "cluster[c1]job");
  }
}

// Slurm reads --mem=0M as "all of the node's memory", so a part of a megabyte must not become 0.
TEST(BatchCommand, MemoryWithAFractionIsRoundedUp) {
  // A whole number stays as it is, with or without ".0"; any fraction goes up to the next
  // megabyte, so 2048.25 gives 2049 and 0.001 gives 1. CPU counts go the other way: the table
  // above expects 1.5 to become 1.
  const struct {
    const char* value;
    const char* argument;
  } cases[] = {
      {"0.5", "--mem=1M"}, {"0.001", "--mem=1M"},      {"1.2", "--mem=2M"},     {"3", "--mem=3M"},
      {"3.0", "--mem=3M"}, {"2048.25", "--mem=2049M"}, {"2048", "--mem=2048M"},
  };
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--plugin-name=c1"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const JobPtr job = echoJob();
    job->resourceLimits = {limit("memory", c.value)};
    const Built built = build(job);
    ASSERT_FALSE(built.error) << built.error.asString();
    const std::vector<std::string>& arguments = built.command.arguments();
    // Guards the index below: with the base and "--no-requeue" alone the list has four entries,
    // and reading entry 4 would run past its end.
    ASSERT_GT(arguments.size(), kBase.size() + 1);
    EXPECT_EQ(arguments[kBase.size() + 1], c.argument);  // after the base and --no-requeue
  }
}

// The job name goes to --job-name unchanged, while "/", "$" and "`" in it become blanks in the
// default files' names: "a/b$c`d" gives "a b c d-%j.out", without the cluster prefix. In a user's
// absolute path the slashes stay and "$" becomes a blank. A relative path is treated as a single
// file name below the output directory, so "rel/err.txt" gives "/out/rel err.txt".
TEST(BatchCommand, OutputFilesAndJobNameForms) {
  const struct {
    const char* name;
    std::string pluginName;
    std::string jobName;
    std::string stdoutFile;
    std::string stderrFile;
    std::vector<std::string> expected;  // from the job name on
  } cases[] = {
      {"no plugin name",
       "",
       "job",
       "",
       "",
       {"--job-name=[Vexmoor Launcher] job", "--output=/out/job-%j.out",
        "--error=/out/job-%j.err"}},
      {"name cleaned for the default files",
       "c1",
       "a/b$c`d",
       "",
       "",
       {"--job-name=[Vexmoor Launcher] cluster[c1]a/b$c`d", "--output=/out/a b c d-%j.out",
        "--error=/out/a b c d-%j.err"}},
      {"files of the user",
       "c1",
       "job",
       "/home/x/my$out.txt",
       "rel/err.txt",
       {"--job-name=[Vexmoor Launcher] cluster[c1]job", "--output=/home/x/my out.txt",
        "--error=/out/rel err.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty plugin name is the default (the command line refuses an empty value).
    std::vector<std::string> options;
    if (!c.pluginName.empty())
      options.push_back("--plugin-name=" + c.pluginName);
    ASSERT_NO_FATAL_FAILURE(test::setTestOptions(options));
    const JobPtr job = echoJob();
    job->name = c.jobName;
    // An empty file name asks for the default file.
    job->stdoutFile = c.stdoutFile;
    job->stderrFile = c.stderrFile;
    const Built built = build(job);
    ASSERT_FALSE(built.error) << built.error.asString();
    EXPECT_EQ(built.command.arguments(),
              concat(concat<std::string>(kBase, {"--no-requeue"}), c.expected));
  }
}

// Each text is refused exactly when scontrol's record of the job, which prints it as Slurm
// keeps it (output files expanded), would hold a line break or the start of a field in it: a
// blank, a capital letter, at least one more letter, ":", "/" or "_", and "=".
TEST(BatchCommand, TextsAreRefusedWhereTheRecordReaderWouldCutThem) {
  // GRES is enabled so that a constraint value reaches Slurm and its text is checked; the
  // constraint "Other" is never passed on, so the same kind of text in it is accepted.
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--plugin-name=c1", "--enable-gres=1"}));
  // The tag and cluster prefix are 30 characters, so this is 993 and the two together fill 1023 of
  // the 1024 that fit in --job-name. With " Foo=bar" appended, the blank is the last character of
  // the name and the comment starts with "Foo", so no blank precedes the word in either value.
  // With "x Foo=bar" the "x" takes that last place and the comment starts with " Foo=".
  const std::string padded(1024 - std::string("[Vexmoor Launcher] cluster[c1]").size() - 1, 'p');
  const struct {
    const char* what;
    std::function<void(Job&)> edit;
    std::string refused;  // the piece named in the refusal; empty: accepted
  } cases[] = {
      {"a field in the name", [](Job& job) { job.name = "a Foo=bar"; }, " Foo="},
      {"a key with ':' in the name", [](Job& job) { job.name = "a Zz:y=1"; }, " Zz:y="},
      {"a field name of the plugin's", [](Job& job) { job.name = "a JobState=COMPLETED"; },
       " JobState="},
      {"a line break in the name", [](Job& job) { job.name = "a\rb"; }, "\r"},
      {"a field at the name's start, after the tag", [](Job& job) { job.name = "Foo=bar"; }, ""},
      {"one capital letter", [](Job& job) { job.name = "a F=1"; }, ""},
      {"a lower-case word", [](Job& job) { job.name = "a foo=1"; }, ""},
      {"a digit in the word", [](Job& job) { job.name = "a Foo1=x"; }, ""},
      {"a blank before the \"=\"", [](Job& job) { job.name = "a Foo =x"; }, ""},
      {"no blank before the word", [](Job& job) { job.name = "a,Foo=x=Bar=y"; }, ""},
      // The part Slurm keeps as the name ends in a blank, the comment starts with the word:
      // each is a value of its own.
      {"a word where the comment starts", [&](Job& job) { job.name = padded + " Foo=bar"; }, ""},
      {"a field in the comment", [&](Job& job) { job.name = padded + "x Foo=bar"; }, " Foo="},
      {"a field in the working directory", [](Job& job) { job.workingDirectory = "/d Zz:y=1"; },
       " Zz:y="},
      {"a working directory with \"=\" only", [](Job& job) { job.workingDirectory = "/d/Foo=1"; },
       ""},
      {"a field in an output file", [](Job& job) { job.stdoutFile = "o Foo=bar"; }, " Foo="},
      {"a field in an error file", [](Job& job) { job.stderrFile = "/e/x UserId=y"; }, " UserId="},
      // "/" in the name becomes a blank in the default files' names.
      {"a field the default files would make",
       [](Job& job) {
         // Only standard output gets its own file. The error file is still made from the name,
         // giving "/out/a Foo=bar-%j.err", and that is what causes the refusal.
         job.name = "a/Foo=bar";
         job.stdoutFile = "/o";
       },
       " Foo="},
      {"a slash before the word, own files",
       [](Job& job) {
         // The same name passes once neither file is derived from it: in the name itself the word
         // follows a slash, not a blank.
         job.name = "a/Foo=bar";
         job.stdoutFile = "/o";
         job.stderrFile = "/e";
       },
       ""},
      // Patterns expand before scontrol prints the file: the job's name, the node.
      {"a name that ends a field's key",
       [](Job& job) {
         // Neither text is a problem alone. "%x" stands for the job's name, so the file expands to
         // one ending in "a Zz=1", which holds " Zz=".
         job.name = "a Zz";
         job.stdoutFile = "/o/%x=1";
       },
       " Zz="},
      {"a node name that may start a field", [](Job& job) { job.stdoutFile = "/o/ %N=1"; }, " Xx="},
      {"a backslash ends the patterns", [](Job& job) { job.stdoutFile = "/o/x \\Foo=1"; }, " Foo="},
      {"a field in a constraint value",
       [](Job& job) { job.placementConstraints = {constraint("GRES", "gpu Foo=1")}; }, " Foo="},
      {"a constraint Slurm is not given",
       [](Job& job) { job.placementConstraints = {constraint("Other", "x Foo=1")}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const JobPtr job = echoJob();
    c.edit(*job);
    const Built built = build(job);
    // For accepted texts the absence of an error is the whole check; what the arguments look like
    // is covered by the tests above.
    if (c.refused.empty()) {
      EXPECT_FALSE(built.error) << built.error.asString();
      continue;
    }
    EXPECT_TRUE(test::isSlurmError(built.error, SlurmErrorCode::InvalidRequest))
        << built.error.asString();
    const std::string message = built.error.getMessage();
    // A refusal quotes the offending piece, with its leading blank and its "=", as in: holds "
    // Foo=". A line break is described in words instead.
    EXPECT_NE(message.find(c.refused == "\r" ? std::string("holds a line break")
                                             : "holds \"" + c.refused + "\""),
              std::string::npos)
        << message;
  }
}

// Up to 1024 characters go into --job-name and the next 1024 into --comment; beyond 2048 the job
// is refused. The tag and the cluster prefix count towards these lengths.
TEST(BatchCommand, LongNamesAreSplitIntoTheCommentUpToTheLimit) {
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--plugin-name=c1"}));
  const std::string fixed = "[Vexmoor Launcher] cluster[c1]";
  // Both sides of each limit: 1024 still needs no comment, 1025 puts a single character there,
  // 2048 fills both, and 2049 is one too many.
  const struct {
    std::size_t length;
    std::size_t nameLength;     // of "--job-name"; 0 for a failure
    std::size_t commentLength;  // 0: no "--comment"
  } cases[] = {{1024, 1024, 0}, {1025, 1024, 1}, {2048, 1024, 1024}, {2049, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const JobPtr job = echoJob();
    // Makes the full name, prefix included, exactly as long as the case says: for 1025 the job's
    // own name is 995 characters.
    job->name = std::string(c.length - fixed.size(), 'n');
    const std::string full = fixed + job->name;
    test_support::LogCapture log(LogLevel::ERROR);
    const Built built = build(job);
    // The log must hold the refusal exactly once, with the actual length in it.
    if (c.nameLength == 0) {
      EXPECT_TRUE(test::isSlurmError(built.error, SlurmErrorCode::InvalidRequest))
          << built.error.asString();
      EXPECT_EQ(
          log.count(LogLevel::ERROR,
                    {"Job cannot be submitted. Job name is longer than 2048 characters: 2049"}),
          1u);
      continue;
    }
    ASSERT_FALSE(built.error) << built.error.asString();
    const std::vector<std::string>& args = built.command.arguments();
    std::vector<std::string> expected = {"--job-name=" + full.substr(0, c.nameLength)};
    if (c.commentLength != 0)
      expected.push_back("--comment=" + full.substr(c.nameLength));
    // Skips the base and "--no-requeue" in front and the two output files behind. What is left is
    // the job name, followed by the comment if there is one, so an unexpected comment at 1024
    // fails here too.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end() - 2), expected);
    // Checks the table against itself: the two parts must add up to the whole name.
    EXPECT_EQ(c.commentLength, c.length - c.nameLength);
    // The tag with its blank is 19 characters. The name handed back is the rest in full, not cut
    // at 1024.
    EXPECT_EQ(built.name, full.substr(19));
  }
}

// With the flag set, the account goes into --uid and a group into --gid.
TEST(BatchCommand, SetUserAddsTheAccountAndItsGroup) {
  VX_REQUIRE_FIXTURE_ACCOUNTS();
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions());
  core::system::User alice;
  // The expected group of the first case is read from the system, since the number of the
  // account's primary group may differ between machines.
  ASSERT_FALSE(core::system::getUserFromUsername("vx-alice", &alice));
  // Without a group in the job the account's own group id is used; a named group is passed as it
  // is. For an account that cannot be found, --uid is still passed, but --gid is left out even
  // though a group was named, and a warning names the account. The build succeeds in all three
  // cases.
  const struct {
    const char* user;
    const char* group;
    std::vector<std::string> expected;
    bool warning;
  } cases[] = {
      {"vx-alice", "", {"--uid=vx-alice", "--gid=" + std::to_string(alice.getGroupId())}, false},
      {"vx-alice", "staff", {"--uid=vx-alice", "--gid=staff"}, false},
      {"vx-nobody-here", "staff", {"--uid=vx-nobody-here"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + std::string("/") + c.group);
    const JobPtr job = echoJob();
    job->user = c.user;
    job->group = c.group;
    test_support::LogCapture log(LogLevel::WARNING);
    const Built built = build(job, true);
    ASSERT_FALSE(built.error) << built.error.asString();
    const std::vector<std::string>& args = built.command.arguments();
    // The five skipped arguments are the base, "--no-requeue" and the job name; the last two are
    // the output files. The account's arguments must stand exactly between them.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end() - 2), c.expected);
    EXPECT_EQ(log.contains(LogLevel::WARNING, c.user), c.warning);
  }
  // Without the flag neither is added.
  const Built plain = build(echoJob(), false);
  for (const std::string& argument : plain.command.arguments()) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The job does have a user, so it is the flag alone that keeps these arguments out.
    EXPECT_NE(argument.rfind("--uid", 0), 0u) << argument;
    EXPECT_NE(argument.rfind("--gid", 0), 0u) << argument;
  }
}

// The exit code is saved right after the command because the marker line would overwrite "$?"; the
// last line then hands it to Slurm as the script's own.
TEST(BatchCommand, ScriptIsSixLinesWithTheCommandQuoted) {
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions());
  const JobPtr job = echoJob();
  // Three arguments that bare text would break. The quote in "it's" is closed, written as "'" in
  // double quotes, and opened again. A backslash before a line feed comes out as a backslash and
  // the letter n, which keeps the command on one line. "$HOME" stays literal within single quotes.
  job->args = {"it's", "a\\\nb", "$HOME"};
  const Built built = build(job);
  ASSERT_FALSE(built.error);
  const std::string expected = "#!/bin/bash\n'echo' '-E' '" + marshalJobMetadata(job) +
                               "'\n'/bin/echo' 'it'\"'\"'s' 'a\\nb' '$HOME'\nVEXMOOR_JOB_EC=$?\n" +
                               kEndMarkerLine + "\nexit ${VEXMOOR_JOB_EC}\n";
  EXPECT_EQ(built.command.input(), expected);

  // The command of a job without an executable is shell code, its arguments quoted after it.
  job->exe.clear();
  job->command = "echo out; exit 3";
  job->args = {"a b"};
  EXPECT_EQ(scriptLines(build(job).command.input()).at(2),
            "'/bin/sh' '-c' 'echo out; exit 3 '\"'\"'a b'\"'\"''");
}

TEST(BatchCommand, StandardInputIsAHereDocumentNoLineCanEnd) {
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions());
  const JobPtr job = echoJob();
  // The middle line is the bare word the delimiter starts with. A document ended by that word
  // alone would stop there, and "two" would be run as a command.
  job->stdin = "one\nVxStdInEnd\ntwo";
  const std::vector<std::string> lines = scriptLines(build(job).command.input());
  // The six usual lines, three of input and the closing delimiter. The count is asserted first
  // because the lines are then read by index.
  ASSERT_EQ(lines.size(), 10u);
  const std::string opening = "'/bin/echo' 'hi' <<\"";
  ASSERT_EQ(lines[2].rfind(opening, 0), 0u) << lines[2];
  // Cuts out what stands between the double quotes; the 1 taken off is the closing quote. The
  // quotes matter to bash: with a quoted delimiter it expands nothing in the document.
  const std::string delimiter =
      lines[2].substr(opening.size(), lines[2].size() - opening.size() - 1);
  EXPECT_EQ(lines[2].back(), '"');
  EXPECT_EQ(delimiter.rfind("VxStdInEnd", 0), 0u);
  // The delimiter must be longer than its fixed start, or the input line "VxStdInEnd" would equal
  // it.
  EXPECT_GT(delimiter.size(), std::string("VxStdInEnd").size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 7),
            (std::vector<std::string>{"one", "VxStdInEnd", "two", delimiter}));
  EXPECT_EQ(lines[7], "VEXMOOR_JOB_EC=$?");
  // Each script draws its own.
  EXPECT_NE(scriptLines(build(job).command.input())[2], lines[2]);
}

// The script run by bash as Slurm would run it, with its output files.
struct ScriptRun {
  // Stays -1 when the shell did not exit normally, for instance when a signal ended it, so it
  // cannot be mistaken for an exit code of the script.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Works in a directory of its own and reads both output files back before that directory's object
// goes out of scope.
ScriptRun runScript(const std::string& script) {
  testing_support::TempDir dir;
  // The stream is a temporary that closes at the end of this statement, so the script is
  // completely written before bash opens it.
  std::ofstream(dir.file("script")) << script;
  ScriptRun run;
  // The script's two streams go to separate files so that each can be compared alone. With "&&",
  // bash is not started if the directory cannot be entered.
  const int status = std::system(("cd '" + dir.str() + "' && bash script >out 2>err").c_str());
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = testing_support::readFile(dir.file("out"));
  run.err = testing_support::readFile(dir.file("err"));
  return run;
}

TEST(BatchCommand, BashRunsTheScriptAsWritten) {
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions());
  testing_support::TempDir dir;
  // A file that must never appear. One case's input holds "touch" with this path after the old
  // delimiter; if the here-document ended early, bash would run that line and create the file.
  const std::string planted = dir.file("planted");
  // Starts with a line feed because of the bare echo in the marker line: output "x\n" is followed
  // by an empty line, while output without a final line feed is merely ended.
  const std::string marker = "\ne399a6ff3ea14ea7ae66575725135b42\n";
  const struct {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::string stdin;
    int exitCode;
    std::string output;  // after the metadata line, before the marker
    // This and the next field have defaults so that the cases with an executable and no error
    // output can leave them out.
    std::string command = std::string();
    std::string errOutput = std::string();  // before the marker
  } cases[] = {
      {"stdin with the old delimiter reaches the command whole",
       "/bin/cat",
       {},
       "VxStdInEnd\ntouch " + planted,
       0,
       "VxStdInEnd\ntouch " + planted + "\n"},
      {"quotes and a line continuation stay words",
       "/bin/printf",
       {"[%s]", "it's", "a\\\nb"},
       "",
       0,
       "[it's][a\\nb]"},
      {"the command's exit code is the script's",
       "/bin/sh",
       {"-c", "echo x; exit 3"},
       "",
       3,
       "x\n"},
      {"a command is shell code, its arguments quoted after it",
       "",
       {"it's", "$HOME"},
       "in",
       0,
       "out\nin\n[it's][$HOME]",
       "echo out; echo err >&2; cat; printf '[%s]'",
       "err\n"},
      {"a command's exit code is the script's", "", {}, "", 3, "x\n", "echo x; exit 3"},
  };
  // The here-document ends its last line, so input "in" reaches the command as "in\n". In the
  // shell code case the quoted arguments land behind the final printf, which repeats its format
  // for each: "[it's][$HOME]". An "exit 3" in such code ends only the inner sh, so the marker is
  // still written before the script exits with 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobPtr job = echoJob();
    job->exe = c.exe;
    job->command = c.command;
    job->args = c.args;
    job->stdin = c.stdin;
    const ScriptRun run = runScript(build(job).command.input());
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, marshalJobMetadata(job) + "\n" + c.output + marker);
    // Standard error holds the marker even when the command wrote nothing there, and never the
    // metadata line.
    EXPECT_EQ(run.err, c.errOutput + marker);
  }
  EXPECT_FALSE(core::FilePath(planted).exists());
}

// The runtime, its flags, the binds and the image are put in front of the job's command, and two
// variables tell the job its binds and its image.
TEST(BatchCommand, ContainerJobsRunThroughTheRuntime) {
  const std::string image = "/images/x.sif";
  const struct {
    // The user's SINGULARITY_BIND shows up in the variable after the mounts but not in -B.
    // Variables the job already has are left alone, so nothing is added in the second case. In the
    // third, "big" is an amd type and the untyped limit takes the default brand nvidia; although
    // big comes first in the limits, "--nv" precedes "--rocm". An unknown runtime gets the
    // SINGULARITYENV_ prefix and a warning.
    const char* name;
    ContainerProgram program;
    std::vector<std::string> extraOptions;
    std::vector<ResourceLimit> limits;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string prefix;  // of line 3, before the job's command
    std::vector<std::pair<std::string, std::string>> addedEnvironment;
    bool unknownWarning;
  } cases[] = {
      {"binds, user binds only in the variable",
       ContainerProgram::Apptainer,
       {},
       {},
       {{"SINGULARITY_BIND", "/x:/y"}},
       "'/opt/rt' 'exec' '-B' '/data:/mnt:ro,/home:/home' '/images/x.sif' ",
       {{"APPTAINERENV_SLURM_SINGULARITY_BIND", "/data:/mnt:ro,/home:/home,/x:/y"},
        {"APPTAINERENV_SLURM_SINGULARITY_CONTAINER", image}},
       false},
      {"own variables stay",
       ContainerProgram::Singularity,
       {},
       {},
       {{"SINGULARITYENV_SLURM_SINGULARITY_BIND", "mine"},
        {"SINGULARITYENV_SLURM_SINGULARITY_CONTAINER", "mine.sif"}},
       "'/opt/rt' 'exec' '-B' '/data:/mnt:ro,/home:/home' '/images/x.sif' ",
       {},
       false},
      {"GPU flags in brand order, unknown runtime",
       ContainerProgram::Unknown,
       {"--default-gpu-brand=nvidia"},
       {limit("GPUs (big)", "1"), limit("GPUs", "1"), limit("GPUs (plain)", "1")},
       {},
       "'/opt/rt' 'exec' '--nv' '--rocm' '-B' '/data:/mnt:ro,/home:/home' '/images/x.sif' ",
       {{"SINGULARITYENV_SLURM_SINGULARITY_BIND", "/data:/mnt:ro,/home:/home"},
        {"SINGULARITYENV_SLURM_SINGULARITY_CONTAINER", image}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(test::setTestOptions(concat<std::string>(
        {"--singularity-exe=/opt/rt", "--enable-gpus=1", "--gpu-types=big:amd"}, c.extraOptions)));
    const JobPtr job = echoJob();
    // This entry is what makes the job a container job. The value has to be a FilePath; the next
    // test shows that a plain string is refused.
    job->pluginData[kContainerImageNamePathKey] = core::FilePath(image);
    // The last argument marks the first mount read-only, which gives ":ro" in its bind.
    job->mounts = {testing_support::hostMount("/data", "/mnt", true),
                   testing_support::hostMount("/home", "/home", false)};
    job->resourceLimits = c.limits;
    job->environment = c.environment;
    test_support::LogCapture log(LogLevel::WARNING);
    const Built built = build(job, false, c.program);
    ASSERT_FALSE(built.error) << built.error.asString();
    const std::vector<std::string> lines = scriptLines(built.command.input());
    EXPECT_EQ(lines.at(2), c.prefix + "'/bin/echo' 'hi'");
    // The build changed the job itself: the new variables stand behind the user's, in this order.
    EXPECT_EQ(job->environment, concat(c.environment, c.addedEnvironment));
    EXPECT_EQ(log.contains(LogLevel::WARNING,
                           "Unknown container program when setting container environment "
                           "variables. Defaulting to SINGULARITY."),
              c.unknownWarning);
    // The metadata line is written after the variables were added.
    EXPECT_EQ(lines.at(1), "'echo' '-E' '" + marshalJobMetadata(job) + "'");
  }
}

// Each case fails while the command is built, with an error code and a logged reason.
TEST(BatchCommand, ContainerJobsThatCannotRunFail) {
  const struct {
    const char* name;
    std::function<void(Job&)> edit;
    SlurmErrorCode code;
    // Searched for within the logged text, so it may be just its beginning: the mount message goes
    // on with details, and the type's name after "std::" depends on the standard library.
    std::string logged;
  } cases[] = {
      {"a GPU without a default brand", [](Job& job) { job.resourceLimits = {limit("GPUs", "1")}; },
       SlurmErrorCode::InvalidRequest,
       "GPU brand missing when requesting a GPU resource with a Singularity container."},
      {"a mount without a host path",
       [](Job& job) { job.mounts = {testing_support::nfsMount("/mnt")}; },
       SlurmErrorCode::InvalidRequest, "Error occurred while processing launcher mounts: "},
      {"an image that is no path",
       [](Job& job) { job.pluginData[kContainerImageNamePathKey] = std::string("/x.sif"); },
       SlurmErrorCode::CommandFailed,
       "Unexpected type when retrieving container image name and path from miscData. Got "
       "std::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GPUs are enabled but no default brand is set, so a limit without a type leaves the brand
    // open.
    ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--enable-gpus=1"}));
    const JobPtr job = echoJob();
    job->pluginData[kContainerImageNamePathKey] = core::FilePath("/x.sif");
    // Runs after the image was set, so that the last case can replace the path with a value of the
    // wrong type.
    c.edit(*job);
    test_support::LogCapture log(LogLevel::ERROR);
    const Built built = build(job);
    EXPECT_TRUE(test::isSlurmError(built.error, c.code)) << built.error.asString();
    EXPECT_TRUE(log.contains(LogLevel::ERROR, c.logged));
    // The full message is compared for the GPU case alone, as it is the one whose expected log
    // text is a complete message.
    if (c.code == SlurmErrorCode::InvalidRequest && c.logged.rfind("GPU", 0) == 0) {
      EXPECT_EQ(built.error.getMessage(), c.logged);
    }
  }
}

}  // namespace
}  // namespace job_launcher::impls::slurm
