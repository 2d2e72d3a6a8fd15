/*
 * Checks how a complete log line is reduced to the text shown to a person on a command line.
 */
#include <plugin_sdk/CommandLineLogDestination.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using job_launcher::impls::CommandLineLogDestination;

TEST(CommandLineLogDestinationTest, KeepsOnlyWhatAPersonNeeds) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::string prefix = "2026-01-02T03:04:05.123456Z [sdk-test-plugin] INFO ";
  // The text ends at the first semicolon, so "cut here; and here" keeps "cut here", and "|||"
  // becomes a line break. Bracketed properties stay, unless they hold a description: then only the
  // description is shown, up to the closing bracket or, without one, to the end of the line.
  const std::vector<Case> cases{
      {prefix + "Bare message; LOGGED FROM: f() a.cpp:1\n", "Bare message"},
      {prefix + "Bare message\n", "Bare message"},
      {prefix + "cut here; and here; LOGGED FROM: f() a.cpp:1\n", "cut here"},
      {prefix + "first|||second|||third\n", "first\nsecond\nthird"},
      {prefix + "text [user: bob, code: 3]; LOGGED FROM: f() a.cpp:1\n",
       "text [user: bob, code: 3]"},
      {prefix + "system error 2 (No such file) [description: the file is gone, path: /x]; "
                "OCCURRED AT f() a.cpp:1\n",
       "the file is gone, path: /x"},
      {prefix + "system error 2 [description: no closing bracket\n", "no closing bracket"},
      {prefix + "trailing blanks   \t; LOGGED FROM: f() a.cpp:1\n", "trailing blanks"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CommandLineLogDestination::toDisplayText(c.line), c.expected) << c.line;
}

}  // namespace
