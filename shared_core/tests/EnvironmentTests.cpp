#include <shared_core/system/Environment.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace core::system {
namespace {

// Variable names unique to this test program, so parallel test processes do not collide.
std::string uniqueName(const std::string& stem) {
  return "VX_ENV_TEST_" + stem + "_" + std::to_string(::getpid());
}

TEST(Environment, UnsetAndEmptyReadAlike) {
  const std::string name = uniqueName("EMPTY");
  unsetenv(name);
  EXPECT_EQ(getenv(name), "");
  setenv(name, "");
  EXPECT_NE(::getenv(name.c_str()), nullptr);  // really set, to the empty text
  EXPECT_EQ(getenv(name), "");
  setenv(name, "value=with=equals");
  EXPECT_EQ(getenv(name), "value=with=equals");
  setenv(name, "replaced");
  EXPECT_EQ(getenv(name), "replaced");
  unsetenv(name);
  EXPECT_EQ(::getenv(name.c_str()), nullptr);
  unsetenv(name);  // removing twice is harmless
}

TEST(Environment, NamesTheLibraryRefusesChangeNothing) {
  Options before;
  environment(&before);
  setenv("", "x");
  setenv("A=B", "x");
  unsetenv("");
  unsetenv("A=B");
  Options after;
  environment(&after);
  EXPECT_EQ(before, after);
}

TEST(Environment, CopyAppendsAndSkipsEntriesWithoutEquals) {
  // A process can hold an entry without "=" (execve does not check); it has no name/value.
  char entryA[] = "VX_A=1";
  char broken[] = "VX_NO_EQUALS";
  char entryB[] = "VX_B=x=y";
  char entryC[] = "VX_C=";
  char* custom[] = {entryA, broken, entryB, entryC, nullptr};
  char** saved = environ;
  environ = custom;
  Options list{{"KEPT", "first"}};
  environment(&list);
  environ = saved;

  const Options expected{{"KEPT", "first"}, {"VX_A", "1"}, {"VX_B", "x=y"}, {"VX_C", ""}};
  EXPECT_EQ(list, expected);
  environment(nullptr);  // no list, nothing to do
}

TEST(Environment, CopyMatchesTheProcessEnvironment) {
  const std::string name = uniqueName("COPY");
  setenv(name, "copied");
  Options list;
  environment(&list);
  auto found = std::find(list.begin(), list.end(), Option(name, "copied"));
  EXPECT_NE(found, list.end());
  unsetenv(name);
}

TEST(Environment, ChildStartsWithTheLockFree) {
  // The fork takes the lock first; its handlers must release it in the child and the parent.
  const std::string name = uniqueName("CHILD");
  setenv(name, "inherited");
  pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(getenv(name) == "inherited" ? 0 : 1);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // And the parent's lock is free again too.
  EXPECT_EQ(getenv(name), "inherited");
  unsetenv(name);
}

}  // namespace
}  // namespace core::system
