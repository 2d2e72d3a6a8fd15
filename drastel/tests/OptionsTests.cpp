#include <drastel/Options.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drastel {
namespace {

using Args = std::vector<std::string>;

Args withShell(Args options, const std::string& line = "echo hi") {
  options.push_back("/bin/sh");
  options.push_back("-c");
  options.push_back(line);
  return options;
}

TEST(Options, EveryOptionIsRead) {
  Outcome<Options> parsed = parseArguments(withShell(
      {"--username", "alice", "--groupname", "staff", "--workingdir", "/home/alice",
       "--pam-profile", "halvery", "--mount", "/data:/mnt/data:ro", "--mount", "/src:/dst",
       "--unprivileged", "--cgroup", "vexmoor/job-1", "--cpuLimit", "2.5", "--memoryLimit", "1024"},
      "(echo 'a b') > '/tmp/out' 2>&1"));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_FALSE(parsed->help);
  EXPECT_EQ(parsed->username, "alice");
  EXPECT_EQ(parsed->groupname, "staff");
  EXPECT_EQ(parsed->workingDir, "/home/alice");
  EXPECT_EQ(parsed->pamProfile, "halvery");
  ASSERT_EQ(parsed->mounts.size(), 2u);
  EXPECT_EQ(parsed->mounts[0].source, "/data");
  EXPECT_EQ(parsed->mounts[0].target, "/mnt/data");
  EXPECT_TRUE(parsed->mounts[0].readOnly);
  EXPECT_EQ(parsed->mounts[1].source, "/src");
  EXPECT_EQ(parsed->mounts[1].target, "/dst");
  EXPECT_FALSE(parsed->mounts[1].readOnly);
  EXPECT_TRUE(parsed->unprivileged);
  EXPECT_EQ(parsed->cgroup, "vexmoor/job-1");
  EXPECT_EQ(parsed->cpuLimit, "2.5");
  EXPECT_EQ(parsed->memoryLimit, "1024");
  EXPECT_EQ(parsed->commandLine, "(echo 'a b') > '/tmp/out' 2>&1");
}

TEST(Options, ShellLineAloneAndHelp) {
  Outcome<Options> bare = parseArguments(withShell({}, "true "));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->commandLine, "true ");
  EXPECT_TRUE(bare->username.empty());
  EXPECT_TRUE(bare->mounts.empty());
  EXPECT_FALSE(bare->unprivileged);

  // A line that looks like an option is still the line.
  Outcome<Options> optionLike = parseArguments(withShell({}, "--help"));
  ASSERT_TRUE(optionLike);
  EXPECT_FALSE(optionLike->help);
  EXPECT_EQ(optionLike->commandLine, "--help");

  Outcome<Options> help = parseArguments({"--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
}

struct MalformedCase {
  const char* name;
  Args arguments;
  int exitCode;
  const char* messagePart;  // must appear in the message, naming what is wrong
};

TEST(Options, MalformedListsAreRefusedWithTheOffendingArgument) {
  const MalformedCase cases[] = {
      {"empty list", {}, kExitUsage, "missing \"/bin/sh\" \"-c\""},
      {"options only", {"--username", "alice"}, kExitUsage, "missing \"/bin/sh\" \"-c\""},
      {"unknown option", withShell({"--bogus", "x"}), kExitUsage, "'--bogus'"},
      {"joined with =", withShell({"--username=alice"}), kExitUsage, "'--username=alice'"},
      {"missing value at the end", {"--cgroup"}, kExitUsage, "missing value for --cgroup"},
      {"value swallows the shell", {"--username", "/bin/sh", "-c", "x"}, kExitUsage, "'-c'"},
      {"empty value", withShell({"--workingdir", ""}), kExitUsage, "empty value for --workingdir"},
      {"option twice", withShell({"--username", "a", "--username", "b"}), kExitUsage,
       "--username given more than once"},
      {"other shell", {"/bin/bash", "-c", "x"}, kExitUsage, "'/bin/bash'"},
      {"no -c", {"/bin/sh", "x", "y"}, kExitUsage, "got 'x'"},
      {"no -c at the end", {"/bin/sh"}, kExitUsage, "expected \"-c\""},
      {"no line", {"/bin/sh", "-c"}, kExitUsage, "missing the command line"},
      {"extra argument", {"/bin/sh", "-c", "x", "extra"}, kExitUsage, "'extra'"},
      {"help with more", withShell({"--help"}), kExitUsage, "--help must be the only argument"},
      {"control characters shown escaped", withShell({"--x\ny"}), kExitUsage, "'--x\\x0ay'"},
      {"mount without colon", withShell({"--mount", "/data"}), kExitMount, "'/data'"},
      {"mount of a non-host source", withShell({"--mount", ":/mnt/x"}), kExitMount, "empty source"},
      {"read-only non-host source", withShell({"--mount", ":/mnt/x:ro"}), kExitMount,
       "empty source"},
      {"mount without target", withShell({"--mount", "/data:"}), kExitMount, "empty target"},
      {"mount with extra colon", withShell({"--mount", "/a:/b:/c"}), kExitMount,
       "more than one ':'"},
      {"unknown mount flag", withShell({"--mount", "/a:/b:rw"}), kExitMount, "more than one ':'"},
      {"relative source", withShell({"--mount", "data:/b"}), kExitMount, "absolute"},
      {"relative target", withShell({"--mount", "/data:b"}), kExitMount, "absolute"},
  };
  for (const MalformedCase& row : cases) {
    SCOPED_TRACE(row.name);
    Outcome<Options> parsed = parseArguments(row.arguments);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().exitCode, row.exitCode);
    EXPECT_NE(parsed.error().message.find(row.messagePart), std::string::npos)
        << parsed.error().message;
    EXPECT_EQ(parsed.error().message.find('\n'), std::string::npos);
  }
}

TEST(Options, QuoteForMessageEscapesAndCuts) {
  EXPECT_EQ(quoteForMessage("plain"), "'plain'");
  EXPECT_EQ(quoteForMessage(std::string("a\0b\x7f\xc3", 5)), "'a\\x00b\\x7f\\xc3'");
  std::string shown = quoteForMessage(std::string(500, 'x'));
  EXPECT_EQ(shown, "'" + std::string(200, 'x') + "...'");
}

TEST(Options, UsageNamesEveryOptionAndExitCode) {
  const std::string usage = usageText();
  for (const char* part :
       {"--username", "--groupname", "--workingdir", "--pam-profile", "--mount", "--unprivileged",
        "--cgroup", "--cpuLimit", "--memoryLimit", "--help", "not applied", "126"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace drastel
