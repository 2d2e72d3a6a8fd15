/*
 * Checks the shell text built by core::shell_utils both as exact strings and by what a real shell
 * does with them. Literal tables pin the quoting and the ways of joining commands, while
 * expectRoundTrip sends escaped texts through runShell and compares what comes back byte for byte.
 * The ShellCommand cases show that the escape mode is state carried along the << chain, so a
 * change affects what is appended after it and not what came before.
 */
#include <core/ShellUtils.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>

namespace core::shell_utils {
namespace {

using core::testing::runShell;

// A single quote cannot appear inside single quotes, so each one closes the quoted run, adds the
// quote within double quotes and reopens. The input it's therefore becomes 'it', "'" and 's' with
// nothing between them. Empty input gives '' so that it still counts as a word.
TEST(ShellEscape, Table) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"a b $HOME `id` \\ \"q\"\n*", "'a b $HOME `id` \\ \"q\"\n*'"},
      {"''", "''\"'\"''\"'\"''"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escape(c.input), c.expected) << "input: " << c.input;

  EXPECT_EQ(escape(FilePath("/tmp/it's here")), "'/tmp/it'\"'\"'s here'");
  EXPECT_EQ(devNullPath().getPath(), "/dev/null");
}

// Prints every text through the shell, one printf per text with a NUL after it, and checks
// that the shell got back exactly what went in.
void expectRoundTrip(const std::vector<std::string>& texts) {
  std::string script;
  // Passing the text as an argument to %s keeps printf from interpreting it. NUL can mark the end
  // of a text because no shell argument can hold one.
  for (const auto& text : texts)
    script += "printf %s " + escape(text) + "; printf '\\000'\n";
  auto result = runShell(script);
  ASSERT_EQ(result.status, 0);

  std::vector<std::string> printed;
  std::string current;
  // Each NUL closes one entry, so an empty text comes back as an empty entry instead of vanishing.
  for (char c : result.output) {
    if (c == '\0') {
      printed.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The loop below indexes printed by positions in texts, so a different count has to stop the
  // check here.
  ASSERT_EQ(printed.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(printed[i], texts[i]) << "text #" << i << " escaped as " << escape(texts[i]);
}

TEST(ShellEscape, RoundTripThroughShellTable) {
  // Each text would expand, split, redirect or run if its quoting leaked. An unquoted "; exit 3",
  // for example, would end the script with status 3.
  expectRoundTrip(
      {"",           " ",     "it's",    "'",        "\"",       "$(touch /nonexistent-vx)",
       "`id`",       "\\",    "\\\\n",   "\n",       "a\nb",     "*",
       "~",          "$HOME", "${x:-y}", "; exit 3", "a b\tc",   "%s %d",
       "-n",         "--",    "!",       "#comment", "&& false", "| cat",
       "> /dev/null"});
}

TEST(ShellEscape, RoundTripThroughShellRandom) {
  const std::vector<std::string> pieces = {"'", "\"", "$(", ")", "`", "\\", "\n", "*",
                                           " ", "\t", "$",  ";", "&", "|",  "<",  ">"};
  // A fixed seed draws the same texts again when a failure is rerun with the same standard
  // library.
  std::mt19937 random(20240611u);
  std::uniform_int_distribution<int> length(0, 24);
  // One draw in three picks a piece that means something to the shell; the others add an arbitrary
  // byte, often not valid UTF-8.
  std::uniform_int_distribution<int> kind(0, 2);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  // Zero is left out because NUL separates the texts in expectRoundTrip.
  std::uniform_int_distribution<int> byte(0x01, 0xFF);

  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    std::string text;
    int n = length(random);
    for (int j = 0; j < n; ++j) {
      if (kind(random) == 0)
        text += pieces[piece(random)];
      else
        text += static_cast<char>(static_cast<std::uint8_t>(byte(random)));
    }
    texts.push_back(text);
  }
  // One shell per hundred texts keeps the run short and a failure easy to place.
  for (std::size_t start = 0; start < texts.size(); start += 100)
    expectRoundTrip(
        {texts.begin() + static_cast<long>(start), texts.begin() + static_cast<long>(start + 100)});
}

// sequence, andThen and pipe place their operands bare, so the shell's precedence applies inside
// them: "a; b" joined to "c" by andThen reads a; b && c, where c depends on b alone. The
// redirections wrap the command in a subshell and so cover all of it.
TEST(ShellComposition, Forms) {
  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {sequence("a", "b"), "a; b"},
      {andThen("a", "b"), "a && b"},
      {orElse("a", "b"), "(a) || (b)"},
      {pipe("a", "b"), "a | b"},
      {redirectStderrToStdout("a; b"), "(a; b) 2>&1"},
      {discardAllOutput("a"), "(a) > /dev/null 2>&1"},
      {discardStderr("a"), "(a) 2> /dev/null"},
      {stdinFromDevNull("a"), "(a) < /dev/null"},
      // The operands are never quoted.
      {sequence("it's", "$x"), "it's; $x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.actual, c.expected);
}

TEST(ShellComposition, RunsInTheShell) {
  EXPECT_EQ(runShell(orElse("false", "echo fallback")).output, "fallback\n");
  // Without the parentheses, 2>&1 would apply to the second echo only.
  EXPECT_EQ(runShell(redirectStderrToStdout("echo out; echo err >&2")).output, "out\nerr\n");
  EXPECT_EQ(runShell(discardAllOutput("echo out; echo err >&2")).output, "");
  EXPECT_EQ(runShell(pipe("printf 'b\\na\\n'", "sort")).output, "a\nb\n");
  // cat ends at once because /dev/null gives end of file.
  EXPECT_EQ(runShell(stdinFromDevNull("cat")).output, "");
  EXPECT_EQ(runShell(andThen("false", "echo no")).status, 1);
}

TEST(ShellCommand, ProgramName) {
  struct Case {
    std::string program;
    std::string expected;
  } cases[] = {
      {"pgrep", "pgrep"},       {"lsof", "lsof"},     {"/usr/bin/lsof", "'/usr/bin/lsof'"},
      {"my-tool", "'my-tool'"}, {"tool2", "'tool2'"}, {"", "''"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShellCommand(c.program).string(), c.expected) << c.program;
}

TEST(ShellCommand, Appends) {
  ShellCommand command("kill");
  // Numbers go in without quotes even under EscapeAll. The last one is 2^64 - 1, which no signed
  // 64-bit type can hold.
  command << 4711 << -3 << 0L << 18446744073709551615ULL;
  EXPECT_EQ(command.string(), "kill 4711 -3 0 18446744073709551615");

  ShellCommand quoted("ls");
  quoted << "a b" << FilePath("/tmp/x y") << std::vector<std::string>{"c", "d'e"}
         << std::vector<FilePath>{FilePath("/p"), FilePath("/q")};
  EXPECT_EQ(quoted.string(), "ls 'a b' '/tmp/x y' 'c' 'd'\"'\"'e' '/p' '/q'");
  EXPECT_EQ(quoted.escapeMode(), EscapeAll);

  ShellCommand filesOnly("ls");
  // In this mode plain texts stay bare, so the pipe remains shell syntax, while FilePath values
  // are still quoted.
  filesOnly << EscapeFilesOnly << "-l | wc" << FilePath("/tmp/x y")
            << std::vector<std::string>{"*"};
  EXPECT_EQ(filesOnly.string(), "ls -l | wc '/tmp/x y' *");

  // Any mode other than EscapeAll leaves texts alone.
  ShellCommand other("ls");
  other << static_cast<EscapeMode>(7) << "a b" << EscapeAll << "c d";
  EXPECT_EQ(other.string(), "ls a b 'c d'");
}

TEST(ShellCommand, WordsSeenByTheShell) {
  ShellCommand command("printf");
  // printf reuses its format until the arguments run out, so each pair of brackets shows one word
  // as the shell split it. The bare c d arrives as two words.
  command << "[%s]"
          << "a b" << EscapeFilesOnly << "c d" << FilePath("/e f") << 42;
  EXPECT_EQ(runShell(command.string()).output, "[a b][c][d][/e f][42]");
}

TEST(ShellArgs, NeverQuotes) {
  ShellArgs args;
  // Each value becomes one element, vectors add one per entry, and an empty string is kept. The
  // mode is stored but changes no element.
  args << "a b"
       << "it's" << FilePath("/x y") << 4711 << -3 << EscapeFilesOnly << FilePath("/z")
       << std::vector<std::string>{"\"q\"", ""} << std::vector<FilePath>{FilePath("/p")};
  std::vector<std::string> expected = {"a b", "it's",  "/x y", "4711", "-3",
                                       "/z",  "\"q\"", "",     "/p"};
  EXPECT_EQ(args.args(), expected);
  EXPECT_EQ(args.escapeMode(), EscapeFilesOnly);
}

}  // namespace
}  // namespace core::shell_utils
