#include <plugin_sdk/ProcessSpawning.hpp>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <core/system/AsioAsyncChildProcess.hpp>
#include <core/system/AsioProcessSupervisor.hpp>
#include <core/system/ProcessInfo.hpp>

#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include <testing/Mounts.hpp>

namespace job_launcher::impls::process_spawning {
namespace {

using core::system::Options;
using core::system::ProcessResult;
using testing_support::hostMount;
using testing_support::nfsMount;
using testing_support::readFile;
using testing_support::TempDir;

// Every item has to end in a NUL, as in /proc's environ files: text after the last NUL is dropped,
// and an empty item between two NULs is kept. "a\0\0b" gives "a" and "" but not "b".
std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  for (char c : text) {
    if (c == '\0') {
      items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

// The stream is a temporary, so the file is flushed and closed at the end of its statement. That
// matters on Linux, where executing a file that is still open for writing fails with ETXTBSY.
void writeExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// Puts the settings back after each test: they are process-wide.
class ProcessSpawningTest : public ::testing::Test {
 protected:
  // The plugin programs ignore SIGPIPE from their entry point on, so a helper that exits
  // without reading its input fails the write there; here it would kill the test instead.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Runs after a failed assertion as well, so a test may change both settings and return early
  // without affecting the next one.
  void TearDown() override {
    setDrastelPath(kDefault);
    setUnprivileged(false);
  }
  // Read while the fixture object is being built, before any SetUp runs. It therefore holds the
  // path from before the derived fixtures put their own helper in place.
  const std::string kDefault = drastelPath();
};

// --- The argument list ----------------------------------------------------------------

struct ArgumentsCase {
  const char* name;
  // Asks for parentheses around the command, which are added only when there is a file to redirect
  // to. Without them, "a; b > '/o'" would redirect b alone.
  bool wrap;
  std::string command;
  std::vector<std::string> args;
  // The cases fill this struct by position, so the order of these strings matters: a swapped pair
  // still compiles and merely tests something else.
  std::string user, group, out, err, dir, pam;
  std::vector<Mount> mounts;
  bool unprivileged;
  std::string cgroup, cpu, memory;
  std::vector<std::string> expected;
};

TEST_F(ProcessSpawningTest, BuildsTheArgumentListInItsFixedOrder) {
  // Command and arguments are joined by a space, which stays behind when there are no arguments:
  // "cmd ". Arguments are put in single quotes, and a quote inside one closes the string, adds a
  // double-quoted quote and opens it again, so a'b becomes 'a'"'"'b'. Equal output files become ">
  // '/o' 2>&1", so both streams share one open file; opening it twice would give two write
  // positions that overwrite each other.
  const std::vector<ArgumentsCase> cases = {
      {"no arguments",
       false,
       "cmd",
       {},
       "",
       "",
       "",
       "",
       "",
       "",
       {},
       false,
       "",
       "",
       "",
       {"/bin/sh", "-c", "cmd "}},
      {"quote inside an argument",
       false,
       "cmd",
       {"a'b", "c d"},
       "",
       "",
       "",
       "",
       "",
       "",
       {},
       false,
       "",
       "",
       "",
       {"/bin/sh", "-c", "cmd 'a'\"'\"'b' 'c d'"}},
      {"equal files in a subshell",
       true,
       "cmd",
       {"x"},
       "",
       "",
       "/o",
       "/o",
       "",
       "",
       {},
       false,
       "",
       "",
       "",
       {"/bin/sh", "-c", "(cmd 'x') > '/o' 2>&1"}},
      {"equal files without subshell",
       false,
       "cmd",
       {"x"},
       "",
       "",
       "/o",
       "/o",
       "",
       "",
       {},
       false,
       "",
       "",
       "",
       {"/bin/sh", "-c", "cmd 'x' > '/o' 2>&1"}},
      {"only a stderr file",
       true,
       "cmd",
       {},
       "",
       "",
       "",
       "/e",
       "",
       "",
       {},
       false,
       "",
       "",
       "",
       {"/bin/sh", "-c", "(cmd ) 2> '/e'"}},
      {"only a stdout file",
       false,
       "cmd",
       {},
       "",
       "",
       "/o",
       "",
       "",
       "",
       {},
       false,
       "",
       "",
       "",
       {"/bin/sh", "-c", "cmd  > '/o'"}},
      {"two different files",
       true,
       "a; b",
       {},
       "",
       "",
       "/o",
       "/e",
       "",
       "",
       {},
       false,
       "",
       "",
       "",
       {"/bin/sh", "-c", "(a; b ) > '/o' 2> '/e'"}},
      {"no files: no parentheses",
       true,
       "a; b",
       {},
       "",
       "",
       "",
       "",
       "",
       "",
       {},
       false,
       "",
       "",
       "",
       {"/bin/sh", "-c", "a; b "}},
      {"every option",
       false,
       "cmd",
       {},
       "u",
       "g",
       "",
       "",
       "/w",
       "p",
       {hostMount("/data", "/mnt/data", true), nfsMount("/mnt/x")},
       true,
       "/cg",
       "2",
       "1G",
       {"--username",
        "u",
        "--groupname",
        "g",
        "--workingdir",
        "/w",
        "--pam-profile",
        "p",
        "--mount",
        "/data:/mnt/data:ro",
        "--mount",
        ":/mnt/x",
        "--unprivileged",
        "--cgroup",
        "/cg",
        "--cpuLimit",
        "2",
        "--memoryLimit",
        "1G",
        "/bin/sh",
        "-c",
        "cmd "}},
  };
  for (const ArgumentsCase& c : cases) {
    // The flag is no parameter of the builder but a process-wide setting, so it has to be set anew
    // for each case, also back to false.
    setUnprivileged(c.unprivileged);
    // Helper options come first and the shell command last. Values that are not given leave out
    // their whole option, and the output files go into the shell text, not into options. A mount
    // is written as source:target with ":ro" added when read-only; an nfs mount has no local
    // source, hence ":/mnt/x".
    EXPECT_EQ(buildDrastelArguments(c.wrap, c.command, c.args, c.user, c.group, c.out, c.err, c.dir,
                                    c.pam, c.mounts, c.cgroup, c.cpu, c.memory),
              c.expected)
        << c.name;
  }
}

TEST_F(ProcessSpawningTest, LaunchProfileTextHasTheFixedShape) {
  // The helper reads this text from its standard input, so key order and spacing are pinned. Only
  // the user name, password and input vary here; args stays empty because the command travels on
  // the argument list.
  EXPECT_EQ(createLaunchProfileText("u", "p", "in"),
            "{\"context\":{\"username\":\"u\",\"project\":\"\",\"id\":\"\"},\"password\":\"p\","
            "\"executablePath\":\"\",\"config\":{\"args\":[],\"environment\":{},\"stdInput\":"
            "\"in\",\"stdStreamBehavior\":2,\"priority\":0,\"memoryLimitBytes\":0,"
            "\"stackLimitBytes\":0,\"userProcessesLimit\":0,\"cpuLimit\":0,\"niceLimit\":0,"
            "\"filesLimit\":0,\"cpuAffinity\":[]}}");
}

TEST_F(ProcessSpawningTest, DefaultPathIsAddedOnlyWithoutAPathVariable) {
  // Copied into a string because the pointer from getenv may not be used after the environment is
  // changed further down. The null check is needed because constructing a string from null is
  // undefined.
  const std::string ownPath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  struct Case {
    const char* name;
    Options given;
    Options expected;
  };
  // The variable's name is compared whole but without regard to case: Path counts as a path
  // variable and blocks the default, PATHS does not. The default is appended at the end, after the
  // given entries.
  const std::vector<Case> cases = {
      {"Path present", {{"A", "1"}, {"Path", "/x"}}, {{"A", "1"}, {"Path", "/x"}}},
      {"only PATHS", {{"PATHS", "/x"}}, {{"PATHS", "/x"}, {"PATH", ownPath + ":/bin"}}},
      {"empty", {}, {{"PATH", ownPath + ":/bin"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(withDefaultPath(c.given), c.expected) << c.name;

  ::unsetenv("PATH");
  // With no PATH of its own the process supplies "/bin" alone, without a leading colon; an empty
  // first element would make the shell search the current directory.
  EXPECT_EQ(withDefaultPath({}), (Options{{"PATH", "/bin"}}));
  ::setenv("PATH", ownPath.c_str(), 1);
}

TEST_F(ProcessSpawningTest, LoaderVariablesAreRemovedAndEverythingElseKeptInOrder) {
  struct Case {
    const char* name;
    Options given;
    Options expected;
  };
  // Every occurrence of a listed name goes, not just the first: both TMPDIR entries disappear and
  // TZ between them stays. The remaining entries keep their relative order, which the comparison
  // of whole lists checks.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"nothing to remove",
       {{"A", "1"}, {"PATH", "/bin"}, {"LANG", "C"}},
       {{"A", "1"}, {"PATH", "/bin"}, {"LANG", "C"}}},
      {"among others",
       {{"A", "1"},
        {"LD_PRELOAD", "/x.so"},
        {"B", "2"},
        {"LD_LIBRARY_PATH", "/l"},
        {"LD_AUDIT", "/a.so"},
        {"GCONV_PATH", "/g"},
        {"C", "3"}},
       {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"repeated names", {{"TMPDIR", "/t"}, {"TZ", "UTC"}, {"TMPDIR", "/u"}}, {{"TZ", "UTC"}}},
      // The loader reads exact names; near misses are the job's own variables.
      {"exact names only",
       {{"ld_preload", "x"},
        {"LD_PRELOAD_", "x"},
        {"XLD_PRELOAD", "x"},
        {"LD_BIND_NOW", "1"},
        {"TZ", "UTC"}},
       {{"ld_preload", "x"},
        {"LD_PRELOAD_", "x"},
        {"XLD_PRELOAD", "x"},
        {"LD_BIND_NOW", "1"},
        {"TZ", "UTC"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(withoutUnsecureVariables(c.given), c.expected) << c.name;

  test_support::LogCapture log;
  // The name occurs twice among the variables but is expected in a single log entry. The values
  // end in .so, so searching for that text shows whether one of them got into the log.
  withoutUnsecureVariables({{"LD_PRELOAD", "/secret/a.so"}, {"A", "1"}, {"LD_PRELOAD", "/b.so"}});
  EXPECT_EQ(log.count(core::log::LogLevel::DEBUG, {"LD_PRELOAD"}), 1u);
  for (const auto& line : log.lines())
    EXPECT_EQ(line.second.find(".so"), std::string::npos) << line.second;
  const test_support::LogCapture quiet;
  // With nothing to remove, the filter writes no entry at all.
  withoutUnsecureVariables({{"A", "1"}});
  EXPECT_TRUE(quiet.empty());
}

// The filter against the C library itself: a program it runs in secure-execution mode (real
// and effective user ids differ) must see exactly what the filter keeps.
TEST_F(ProcessSpawningTest, FilterRemovesWhatTheCLibraryRemovesInSecureMode) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  // What this C library drops, then names it keeps (loader switches and ordinary variables).
  std::istringstream names(
      "GCONV_PATH GETCONF_DIR HOSTALIASES LD_AUDIT LD_DEBUG LD_DEBUG_OUTPUT LD_DYNAMIC_WEAK "
      "LD_HWCAP_MASK LD_LIBRARY_PATH LD_ORIGIN_PATH LD_PRELOAD LD_PROFILE LD_SHOW_AUXV "
      "LOCALDOMAIN LOCPATH MALLOC_CHECK_ MALLOC_TRACE NIS_PATH NLSPATH RESOLV_HOST_CONF "
      "RES_OPTIONS TMPDIR TZDIR "
      "LD_BIND_NOW LD_BIND_NOT LD_WARN LD_VERBOSE LD_USE_LOAD_BIAS LD_ASSUME_KERNEL "
      "LD_PROFILE_OUTPUT MALLOC_ARENA_MAX TZ LANG HOME VX_ORDINARY");
  Options candidates;
  for (std::string name; names >> name;)
    candidates.emplace_back(name, "");
  // Looked up before the fork and used without a null check, which is why the account requirement
  // has to come first.
  const uid_t bob = ::getpwnam("vx-bob")->pw_uid;
  const core::testing::ChildResult child = core::testing::runInChild([&](int out) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : candidates)
      entries.push_back(name + "=" + value);
    // The pointers lead into the strings of entries, so that vector has to be complete before the
    // first one is taken: a later push_back could move the strings and leave the pointers
    // dangling.
    std::vector<char*> envp;
    for (std::string& entry : entries)
      envp.push_back(entry.data());
    // execve finds the end of the list by this null pointer.
    envp.push_back(nullptr);
    char program[] = "/usr/bin/env";
    char* argv[] = {program, nullptr};
    // The real id becomes vx-bob's while the effective one stays root, and that difference is what
    // switches on secure execution at the next exec. Standard output is redirected first so that
    // env prints into the pipe the parent reads.
    if (::dup2(out, STDOUT_FILENO) < 0 || ::setresuid(bob, 0, 0) != 0)
      return 90;
    ::execve(program, argv, envp.data());
    // execve returns only when it fails, so 91 means that env was never started, while 90 means
    // that the preparation failed.
    return 91;
  });
  ASSERT_EQ(child.exitCode, 0) << child.output;
  std::vector<std::string> expected;
  for (const auto& [name, value] : withoutUnsecureVariables(candidates))
    expected.push_back(name + "=" + value + "\n");
  std::vector<std::string> seen;
  std::size_t start = 0;
  // Each piece keeps its line break, as the expected entries do. The comparison covers order as
  // well as names, so the filter has to agree with the C library entry by entry.
  for (std::size_t end; (end = child.output.find('\n', start)) != std::string::npos;
       start = end + 1)
    seen.push_back(child.output.substr(start, end + 1 - start));
  EXPECT_EQ(seen, expected);
}

// --- What the helper receives ----------------------------------------------------------

class RecordingHelper : public ProcessSpawningTest {
 protected:
  // Replaces only the set-up: the base class still restores the path afterwards. The script is
  // copied into the test's own directory because it records next to itself, and a shared place
  // would mix the records of different tests.
  void SetUp() override {
    script_ = dir_.file("drastel");
    std::filesystem::copy_file(VX_RECORDING_SCRIPT, script_);
    ::chmod(script_.c_str(), 0755);
    setDrastelPath(script_);
  }
  // Reads the file anew on each call, and each run of the script replaces the earlier record. A
  // test with several runs has to look at one before it starts the next.
  std::vector<std::string> args() const { return splitNul(readFile(dir_.file("args"))); }
  std::vector<std::string> environ() const { return splitNul(readFile(dir_.file("environ"))); }
  TempDir dir_;
  std::string script_;
};

TEST_F(RecordingHelper, SynchronousRunSendsProfileAndExactEnvironment) {
  ::setenv("VX_PLUGIN_ONLY", "1", 1);
  // VX_PLUGIN_ONLY is set in this process just for the run and not passed in the options. It would
  // show up as a third entry below if the child inherited the environment.
  ProcessResult result;
  ASSERT_FALSE(runProcess("cmd", {"x"}, "in", Options{{"A", "1"}}, "u", "", "", "", "", "", "p", {},
                          &result, false));
  ::unsetenv("VX_PLUGIN_ONLY");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.stdoutText, "recorded\n");
  EXPECT_EQ(args(), (std::vector<std::string>{"--username", "u", "/bin/sh", "-c", "cmd 'x'"}));
  EXPECT_EQ(readFile(dir_.file("stdin")), createLaunchProfileText("u", "p", "in"));
  // Exactly the given variables plus PATH: nothing of the plugin's own environment.
  const std::vector<std::string> environment = environ();
  // The size has to be asserted before the two elements are accessed. PATH comes second because it
  // was added as the default, and for the same reason it ends in ":/bin".
  ASSERT_EQ(environment.size(), 2u);
  EXPECT_EQ(environment[0], "A=1");
  EXPECT_EQ(environment[1].rfind("PATH=", 0), 0u);
  EXPECT_EQ(environment[1].substr(environment[1].size() - 5), ":/bin");
}

TEST_F(RecordingHelper, ShortFormsLeaveEverythingElseEmpty) {
  // Without a user there is no --username option, and a command without arguments keeps its
  // trailing space. In the last run the given Path suppresses the default, which leaves a single
  // variable.
  ProcessResult result;
  ASSERT_FALSE(runProcess("ls", {"/tmp"}, "", &result, true));
  EXPECT_EQ(args(), (std::vector<std::string>{"/bin/sh", "-c", "ls '/tmp'"}));
  ASSERT_FALSE(runCommand("id -un", "alice", &result));
  EXPECT_EQ(args(), (std::vector<std::string>{"--username", "alice", "/bin/sh", "-c", "id -un "}));
  EXPECT_EQ(readFile(dir_.file("stdin")), createLaunchProfileText("alice", "", ""));
  ASSERT_FALSE(runProcess("env", {}, "", Options{{"Path", "/x"}}, &result, false));
  EXPECT_EQ(environ(), (std::vector<std::string>{"Path=/x"}));
}

// The standard input may be a batch script with the job's environment: only its length shows.
TEST_F(RecordingHelper, SpawnIsLoggedWithoutThePasswordOrTheInput) {
  {
    test_support::LogCapture log;
    ProcessResult result;
    // The last argument switches the launch entry on; the final block below passes false and
    // expects none. "input TOKEN=x" has 13 characters, which is the number the entry shows in
    // place of the text.
    ASSERT_FALSE(runProcess("cmd", {}, "input TOKEN=x", {}, "u", "", "", "", "", "", "secret", {},
                            &result, true));
    // Without this flag the test would also pass if no launch entry were written, since the checks
    // inside the loop would never run.
    bool found = false;
    for (const auto& [level, line] : log.lines()) {
      if (line.find("Launching drastel") == std::string::npos)
        continue;
      found = true;
      EXPECT_EQ(level, core::log::LogLevel::TRACE);
      EXPECT_NE(line.find("--username u /bin/sh -c cmd "), std::string::npos) << line;
      EXPECT_NE(line.find("launchProfile"), std::string::npos) << line;
      EXPECT_NE(line.find("\"password\":\"\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"stdInput\":13"), std::string::npos) << line;
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
      EXPECT_EQ(line.find("TOKEN"), std::string::npos) << line;
    }
    EXPECT_TRUE(found);
    // The helper still gets the whole input.
    EXPECT_EQ(readFile(dir_.file("stdin")),
              createLaunchProfileText("u", "secret", "input TOKEN=x"));
  }
  {
    // The logger never lowers its ceiling by itself: start from a clean one.
    core::log::resetLoggerForTest();
    // With the ceiling at DEBUG the launch is still logged, now at that level, but the profile is
    // left out altogether and not just stripped of its password.
    test_support::LogCapture log(core::log::LogLevel::DEBUG);
    ProcessResult result;
    ASSERT_FALSE(
        runProcess("cmd", {}, "", {}, "u", "", "", "", "", "", "secret", {}, &result, true));
    ASSERT_TRUE(log.contains(core::log::LogLevel::DEBUG, "Launching drastel"));
    for (const auto& entry : log.lines()) {
      EXPECT_EQ(entry.second.find("launchProfile"), std::string::npos) << entry.second;
      EXPECT_EQ(entry.second.find("secret"), std::string::npos) << entry.second;
    }
  }
  {
    test_support::LogCapture log;
    ProcessResult result;
    // The TRACE capture would accept a launch entry, so its absence comes from the last argument
    // being false.
    ASSERT_FALSE(runProcess("cmd", {}, "u", &result, false));
    EXPECT_FALSE(log.contains(core::log::LogLevel::TRACE, "Launching drastel"));
  }
}

// One I/O thread with a supervisor on it, and what the launched child reports. The recorder
// outlives the I/O threads that call it.
struct LaunchedChild {
  // Members are destroyed in reverse order: first the supervisor, then the I/O thread, then the
  // recorder.
  test_support::Recorder recorder;
  test_support::IoThreads io{1};
  // Its initializer uses io, so it has to be declared after it; the other order would read an
  // object not yet constructed.
  core::system::AsioProcessSupervisor supervisor{io.context()};
};

TEST_F(RecordingHelper, AsynchronousLaunchQueuesTheProfileAndClosesStdin) {
  LaunchedChild launched;
  std::shared_ptr<core::system::AsioAsyncChildProcess> child;
  // After the environment come user, group, stdout file, stderr file and working directory; "pw"
  // is the password that shows up in the profile. The limits follow the callbacks. As no PAM
  // profile is given, no such option is expected.
  ASSERT_FALSE(launchProcess(launched.supervisor, false, "prog", {"a"}, "the input",
                             Options{{"B", "2"}}, "u", "g", "/o", "/e", "/w", "", "pw", {},
                             launched.recorder.callbacks(), "/cg", "1", "2G", &child, true));
  ASSERT_TRUE(child);
  EXPECT_GT(child->getPid(), 0);
  // The recorder reads stdin to its end, so an exit means the input was closed.
  EXPECT_EQ(launched.recorder.waitForExit(), 0);
  {
    // The callbacks fill the recorder on the I/O thread, so its fields are read under its mutex.
    std::lock_guard<std::mutex> lock(launched.recorder.mutex);
    EXPECT_EQ(launched.recorder.stdoutText, "recorded\n");
  }
  // Read only after waitForExit, since the files are written by another process. The output files
  // appear as redirections in the shell text, while the other settings became helper options.
  EXPECT_EQ(args(),
            (std::vector<std::string>{"--username", "u", "--groupname", "g", "--workingdir", "/w",
                                      "--cgroup", "/cg", "--cpuLimit", "1", "--memoryLimit", "2G",
                                      "/bin/sh", "-c", "prog 'a' > '/o' 2> '/e'"}));
  EXPECT_EQ(readFile(dir_.file("stdin")), createLaunchProfileText("u", "pw", "the input"));
  EXPECT_EQ(environ().front(), "B=2");

  LaunchedChild second;
  // The child pointer is optional: null is passed when the caller does not want the process
  // object.
  ASSERT_FALSE(launchCommand(second.supervisor, "a; b", "v", second.recorder.callbacks(), nullptr));
  EXPECT_EQ(second.recorder.waitForExit(), 0);
  EXPECT_EQ(args(), (std::vector<std::string>{"--username", "v", "/bin/sh", "-c", "a; b "}));
}

// A root plugin starts the helper with equal real and effective ids, so the C library would
// leave the loader variables in place; in unprivileged mode nothing runs as another user.
TEST_F(RecordingHelper, RootRunHelperGetsNoLoaderVariablesUnlessUnprivileged) {
  VX_REQUIRE_ROOT();
  // LD_LIBRARY_PATH names a directory that does not exist, so it changes nothing for the script
  // where it is kept. PATH is given, so no default gets into the comparison.
  const Options environment = {
      {"LD_LIBRARY_PATH", dir_.file("none")}, {"A", "1"}, {"TMPDIR", "/tmp"}, {"PATH", "/bin"}};
  ProcessResult result;
  ASSERT_FALSE(runProcess("env", {}, "u", environment, &result, false));
  EXPECT_EQ(environ(), (std::vector<std::string>{"A=1", "PATH=/bin"}));

  // From here on the same four variables have to arrive unfiltered and in their given order. The
  // fixture switches the mode off again.
  setUnprivileged(true);
  ASSERT_FALSE(runProcess("env", {}, "u", environment, &result, false));
  EXPECT_EQ(environ(), (std::vector<std::string>{"LD_LIBRARY_PATH=" + dir_.file("none"), "A=1",
                                                 "TMPDIR=/tmp", "PATH=/bin"}));
}

TEST_F(RecordingHelper, MountPathWithAColonIsRefusedBeforeAnythingStarts) {
  // A mount goes to the helper as one text with colons between its parts, so "/a:b" mounted on
  // "/mnt" would read as /a:b:/mnt, with no way to tell where the source ends. Source and target
  // are both tried.
  for (const Mount& mount : {hostMount("/a:b", "/mnt", false), hostMount("/a", "/mnt:x", true)}) {
    ProcessResult result;
    core::Error error =
        runProcess("cmd", {}, "", {}, "u", "", "", "", "", "", "", {mount}, &result, false);
    EXPECT_EQ(error.getCode(), EINVAL);
    boost::asio::io_context io;
    core::system::AsioProcessSupervisor supervisor(io);
    std::shared_ptr<core::system::AsioAsyncChildProcess> child;
    // The refusal comes from the call itself and not through a callback: the io_context is never
    // run here, and the child pointer has to stay empty.
    error = launchProcess(supervisor, true, "cmd", {}, "", {}, "u", "", "", "", "", "", "", {mount},
                          core::system::ProcessCallbacks(), "", "", "", &child, false);
    EXPECT_EQ(error.getCode(), EINVAL);
    EXPECT_FALSE(child);
  }
  // The script creates this file on every run, so its absence proves that neither form started the
  // helper.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("args")));
}

// --- The start-up check ------------------------------------------------------------------

TEST_F(ProcessSpawningTest, InstallCheckTurnsEveryFailureIntoAMessage) {
  TempDir dir;
  const std::string path = dir.file("drastel");
  // Longer than the 300 characters that a message quotes, so the case gets the truncation mark.
  const std::string longText(500, 'x');
  struct Case {
    const char* name;
    std::optional<std::string> script;  // absent: no file at all
    std::string expected;
  };
  const std::string prefix =
      "Error code 3 occurred while validating functionality of drastel at '" + path +
      "' for user u";
  const std::string capSentence =
      " The launcher may lack the privileges drastel needs to create Linux namespaces. When "
      "running the launcher in a container, ensure the container has the CAP_SYS_ADMIN "
      "capability.";
  // Each case drives validation through another outcome: no file, a file the kernel cannot
  // execute, and scripts with different statuses and outputs. Status 13, which is EACCES on Linux,
  // is reported as a permission problem. Output is trimmed and cut to its first line, so "  first"
  // followed by "second" becomes "first [truncated]"; output of nothing but spaces still gets the
  // heading.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "Slurm plugin requires drastel. Could not find it at " + path},
      {"works", "#!/bin/sh\nexit 0\n", ""},
      {"not an executable format",
       "\x7f"
       "ELF garbage that is no program",
       "Error occurred while validating drastel: could not execute '" + path +
           "' due to file format error. Please verify file is not corrupt and matches this "
           "host's platform and architecture."},
      {"permission", "#!/bin/sh\nexit 13\n",
       "Error occurred while validating drastel: could not execute '" + path +
           "' due to permission issue. Please verify user/group execute permissions for user u. "
           "Also is SELinux in enforcing mode ?"},
      {"no stderr", "#!/bin/sh\nexit 3\n", prefix},
      {"white space only", "#!/bin/sh\necho '   ' >&2\nexit 3\n", prefix + ". drastel output: "},
      {"long line", "#!/bin/sh\necho " + longText + " >&2\nexit 3\n",
       prefix + ". drastel output: " + longText.substr(0, 300) + " [truncated]"},
      {"two lines", "#!/bin/sh\nprintf '  first\\nsecond\\n' >&2\nexit 3\n",
       prefix + ". drastel output: first [truncated]"},
      {"namespaces", "#!/bin/sh\necho 'unshare: Operation not permitted' >&2\nexit 3\n",
       prefix + ". drastel output: unshare: Operation not permitted" + capSentence},
  };
  setDrastelPath(path);
  for (const Case& c : cases) {
    // The previous script has to go first, or a case without a file would find it. Removing a path
    // that does not exist is no error for this function, which the first round relies on.
    std::filesystem::remove(path);
    if (c.script)
      writeExecutable(path, *c.script);
    test_support::LogCapture log;
    EXPECT_EQ(validateDrastelInstall("u"), c.expected) << c.name;
    // What the message cuts off has to be found in full in the log at DEBUG level.
    if (c.expected.find("[truncated]") != std::string::npos) {
      EXPECT_TRUE(
          log.contains(core::log::LogLevel::DEBUG, "Full drastel validation output for user u: "))
          << c.name;
    }
  }
}

TEST_F(ProcessSpawningTest, InstallCheckRunsTheHelperAsTheUserWithHelp) {
  TempDir dir;
  const std::string path = dir.file("drastel");
  std::filesystem::copy_file(VX_RECORDING_SCRIPT, path);
  ::chmod(path.c_str(), 0755);
  setDrastelPath(path);
  setUnprivileged(true);
  // The helper is asked to run itself: its own path with --help is the shell command, so the check
  // covers the user switch as well as the program. The script merely records these arguments and
  // exits.
  EXPECT_EQ(validateDrastelInstall("svc"), "");
  EXPECT_EQ(splitNul(readFile(dir.file("args"))),
            (std::vector<std::string>{"--username", "svc", "--unprivileged", "/bin/sh", "-c",
                                      path + " '--help'"}));
}

TEST_F(ProcessSpawningTest, ValidationContextKeepsTheCause) {
  const core::Error cause = core::systemError(ENOENT, ERROR_LOCATION);
  // The context goes into the message alone. Name and code stay those of the cause, so callers
  // that test for ENOENT still match, and the original error remains attached in full.
  const core::Error error = addDrastelValidationContext(cause, "m");
  EXPECT_EQ(error.getName(), cause.getName());
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getMessage(), cause.getMessage() + " (drastel validation failed at startup: m)");
  ASSERT_TRUE(error.hasCause());
  EXPECT_EQ(error.getCause(), cause);
}

// --- Through the helper stand-in, as a second user ---------------------------------------

class ThroughDrastel : public ProcessSpawningTest {
 protected:
  void SetUp() override { setDrastelPath(VX_DRASTEL); }
};

TEST_F(ThroughDrastel, CommandsRunAsTheUserAndReportTheirStatus) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  ProcessResult result;
  // The returned error tells only whether the command could be run; the command's own status is in
  // the result. That is why "exit 3" below gives no error but an exitCode of 3.
  ASSERT_FALSE(runCommand("id -un", "vx-alice", &result));
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText, "vx-alice\n");

  // A failing command is no failure of the run.
  ASSERT_FALSE(runCommand("echo oops >&2; exit 3", "vx-alice", &result));
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.stderrText, "oops\n");

  EXPECT_EQ(validateDrastelInstall("vx-alice"), "");
}

// A plugin run as root works with its effective user lowered to the server account; the
// helper it starts still runs the command as the job's user.
TEST_F(ThroughDrastel, CommandsRunAsTheUserFromALoweredPlugin) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  // The ids change for the whole process, so this happens in a child and the test runner stays
  // root.
  const core::testing::ChildResult child = core::testing::runInChild([](int out) {
    struct passwd* bob = ::getpwnam("vx-bob");
    // Only the effective id is lowered. Real and saved ids stay 0, which allows the process to
    // take root back later; lowering all three would be final.
    if (bob == nullptr || ::setresuid(0, bob->pw_uid, 0) != 0)
      return 90;
    ProcessResult result;
    if (runCommand("id -un", "vx-alice", &result))
      return 91;
    // Both streams are passed on, so that a failure shows the helper's complaint in the assertion
    // message. On success stderr has to be empty, as the parent compares the whole text.
    core::testing::writeText(out, result.stdoutText + result.stderrText);
    return result.exitCode;
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
  EXPECT_EQ(child.output, "vx-alice\n");
}

TEST_F(ThroughDrastel, LaunchedChildBecomesTheShellUnderTheSamePid) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  LaunchedChild launched;
  std::shared_ptr<core::system::AsioAsyncChildProcess> child;
  // $$ is the shell's own pid, also inside the command substitutions. It equals the launched
  // child's pid only if the helper replaces itself by exec instead of starting the shell as a
  // further process. Signals sent to the known pid depend on that.
  ASSERT_FALSE(launchProcess(launched.supervisor, true, "echo $$ $(cat /proc/$$/comm) $(id -un);",
                             {}, "", {}, "vx-alice", "", "", "", "", "", "", {},
                             launched.recorder.callbacks(), "", "", "", &child, false));
  ASSERT_TRUE(child);
  const pid_t pid = child->getPid();
  EXPECT_EQ(launched.recorder.waitForExit(), 0);
  std::lock_guard<std::mutex> lock(launched.recorder.mutex);
  EXPECT_EQ(launched.recorder.stdoutText, std::to_string(pid) + " sh vx-alice\n");
}

TEST_F(ThroughDrastel, ExitCallbackGetsTheShellsStatus) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  LaunchedChild launched;
  ASSERT_FALSE(launchCommand(launched.supervisor, "exit 5", "vx-alice",
                             launched.recorder.callbacks(), nullptr));
  // The status has to pass from the shell through the helper's process to the callback unchanged.
  EXPECT_EQ(launched.recorder.waitForExit(), 5);
}

// A job's LD_PRELOAD must not load code into the helper while it is still root, whether the
// plugin runs as root or with its effective id lowered (where the C library strips it); the
// job still gets its ordinary variables and may preload the library into its own programs.
TEST_F(ThroughDrastel, JobEnvironmentLoadsNoCodeIntoTheRootRunHelper) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  TempDir dir;
  ::chmod(dir.str().c_str(), 01777);
  const std::string probe = dir.file("probe.so");
  std::filesystem::copy_file(VX_PRELOAD_PROBE, probe);
  ::chmod(probe.c_str(), 0755);
  // The probe library reports here. The directory is writable for everyone so that the job's user
  // can create the file, too.
  const std::string marker = dir.file("marker");
  // The sanitizer runtime of a test build refuses a library loaded ahead of it.
  const Options environment = {{"LD_PRELOAD", probe},
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                               {"VX_PRELOAD_PROBE_MARKER", marker},
                               {"VX_PROBE", probe}};
  // "${LD_PRELOAD-unset}" prints "unset" only if the variable is absent, not if it is merely
  // empty. The library's path travels under the ordinary name VX_PROBE as well, and the job uses
  // it to preload the library into /bin/true.
  const std::string command =
      "printf '%s|%s' \"${LD_PRELOAD-unset}\" \"$VX_PROBE\"; LD_PRELOAD=\"$VX_PROBE\" /bin/true";
  const std::string alice = std::to_string(::getpwnam("vx-alice")->pw_uid);
  const uid_t bob = ::getpwnam("vx-bob")->pw_uid;

  for (const bool lowered : {false, true}) {
    SCOPED_TRACE(lowered ? "plugin with its effective id lowered" : "plugin run as root");
    // Without this, the second round could pass on the marker that the first one left.
    std::filesystem::remove(marker);
    const core::testing::ChildResult child = core::testing::runInChild([&](int out) {
      // The first round keeps equal ids, where only the plugin's own filter can remove the
      // variable. The second lowers the effective id, which brings in the C library's secure mode.
      if (lowered && ::setresuid(0, bob, 0) != 0)
        return 90;
      ProcessResult result;
      if (runProcess(command, {}, "vx-alice", environment, &result, false))
        return 91;
      core::testing::writeText(out, result.stdoutText + result.stderrText);
      return result.exitCode;
    });
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.output, "unset|" + probe);
    // The whole file is compared: one line with vx-alice's id twice, from the preload that the job
    // did itself. A load in the root-run helper that left a line would make the text differ.
    EXPECT_EQ(readFile(marker), alice + " " + alice + "\n");
  }

  // The removal is logged by name, never with the value.
  test_support::LogCapture log(core::log::LogLevel::DEBUG);
  ProcessResult result;
  ASSERT_FALSE(runProcess("true", {}, "vx-alice", environment, &result, false));
  EXPECT_EQ(log.count(core::log::LogLevel::DEBUG, {"LD_PRELOAD"}), 1u);
  for (const auto& line : log.lines())
    EXPECT_EQ(line.second.find(probe), std::string::npos) << line.second;
}

// --- Signals ----------------------------------------------------------------------------

TEST_F(ProcessSpawningTest, KillRefusesPidsThatReachBeyondOneProcessTree) {
  // For kill(), 0 means the caller's own group, -1 every process it may signal and any other
  // negative number a whole group, while 1 is init. Signal 0 delivers nothing, so a pid wrongly
  // let through does no harm to the host.
  for (int pid : {0, 1, -1, -42}) {
    for (bool children : {true, false})
      EXPECT_EQ(killProcess(pid, 0, children).getCode(), EINVAL) << pid << " " << children;
  }
}

TEST_F(ProcessSpawningTest, KillOfAnExitedProcessSucceeds) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit leaves at once, without running the test program's exit handlers or flushing its buffers
  // a second time.
  if (pid == 0)
    ::_exit(0);
  int status = 0;
  // Reaping the child first makes the pid vanish; a zombie could still be signalled. The calls
  // below then meet a process that does not exist, which counts as done, with or without children.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(killProcess(pid, SIGTERM, true));
  EXPECT_FALSE(killProcess(pid, SIGTERM, false));
}

// A tree of another user's processes, signalled by a caller that runs as a lowered server
// user (real uid root, effective uid of the server account): nothing of the tree survives.
TEST_F(ProcessSpawningTest, KillWithChildrenReachesAnotherUsersTreeFromALoweredCaller) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  TempDir dir;
  const std::string pidFile = dir.file("pids");
  ::chmod(dir.str().c_str(), 0777);
  // vx-alice's shell starts two sleepers, one of them under a further shell: three processes
  // below the leader.
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    struct passwd* alice = ::getpwnam("vx-alice");
    // Groups have to be changed before the user: after setuid the process is no longer root and
    // may not change them any more.
    if (alice == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(alice->pw_gid) != 0 ||
        ::setuid(alice->pw_uid) != 0)
      ::_exit(100);
    // The pid file is written under another name and then moved, so it appears complete or not at
    // all. The final wait keeps the leader alive as the parent of its tree.
    const std::string script = "sleep 300 & sh -c 'sleep 300 & wait' & echo $! > '" + pidFile +
                               ".tmp'; mv '" + pidFile + ".tmp' '" + pidFile + "'; wait";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<core::system::ProcessInfo> tree;
  // Waits for up to 200 times 25 ms, about five seconds, until the whole tree exists. The tree is
  // recorded before the kill because its members get another parent once the leader is dead and
  // could not be found through it afterwards.
  for (int i = 0; i < 200; ++i) {
    tree.clear();
    ASSERT_FALSE(core::system::getChildProcesses(leader, &tree));
    if (tree.size() >= 3 && std::filesystem::exists(pidFile))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GE(tree.size(), 3u);

  const int code = core::testing::runInChild([leader](int) {
                     struct passwd* bob = ::getpwnam("vx-bob");
                     if (bob == nullptr || ::setresuid(0, bob->pw_uid, 0) != 0)
                       return 90;
                     // As the server user, a plain kill is refused...
                     if (::kill(leader, 0) == 0 || errno != EPERM)
                       return 91;
                     // ...but the signal sent with root taken back reaches the whole tree.
                     return killProcess(leader, SIGKILL, true) ? 92 : 0;
                   }).exitCode;
  EXPECT_EQ(code, 0);

  // The leader is this process's own child, so it has to be reaped here. Its descendants are not,
  // and can only be observed by polling.
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(WIFSIGNALED(status));
  for (const core::system::ProcessInfo& process : tree) {
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      // ESRCH alone counts as gone. Another errno would mean that the process exists but could not
      // be signalled.
      gone = ::kill(process.pid, 0) != 0 && errno == ESRCH;
      if (!gone) {
        // Reparented to init (or a subreaper) once killed: a zombie is also gone.
        std::ifstream stat("/proc/" + std::to_string(process.pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The program name in parentheses may itself contain spaces or parentheses, so the last
        // ")" is searched for. The state letter stands two characters further: in "42 (sleep) Z 1"
        // the parenthesis is at 9 and the Z at 11.
        const std::size_t close = text.rfind(')');
        gone = close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
      }
      if (!gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone) << process.pid << " " << process.exe;
  }
}

TEST_F(ProcessSpawningTest, TerminateReachesAChildThatHasNotMadeItsGroupYet) {
  // The child waits before making its own group, so the terminate lands in the window
  // between the fork and the new group, which a loaded host can open wide.
  test_support::IoThreads io;
  core::system::ProcessOptions options;
  options.ownProcessGroup = true;
  // Holds the child back for half a second, while the terminate below is sent as soon as run()
  // returns. A signal sent only to the group would find none yet, and the sleeper would live on.
  options.afterFork = [] { ::usleep(500 * 1000); };
  test_support::Recorder recorder;
  auto child = std::make_shared<core::system::AsioAsyncChildProcess>(io.context(), "exec sleep 300",
                                                                     options);
  ASSERT_FALSE(child->run(recorder.callbacks()));
  EXPECT_FALSE(terminateProcess(child));
  // An end by signal is reported as in a shell, as 128 plus the signal number: 143 for SIGTERM.
  // Any other status would mean that the child ended in another way.
  EXPECT_EQ(recorder.waitForExit(), std::optional<int>(128 + SIGTERM));
}

TEST_F(ProcessSpawningTest, KillWithoutChildrenSignalsTheGroupTheProcessLeads) {
  // A group leader with a member; SIGTERM to the group ends both.
  int fds[2];
  // The pipe tells the test when the member exists: the leader writes only after the second fork,
  // and the read below blocks until then.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    ::close(fds[0]);
    // Forked after setpgid, so the member inherits the new group and is reached by a signal to it.
    const pid_t member = ::fork();
    if (member == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string text = std::to_string(member) + "\n";
    core::testing::writeText(fds[1], text);
    ::close(fds[1]);
    // The leader passes on the number of the signal that ended its member, so its exit status can
    // prove that the member was hit too.
    int status = 0;
    ::waitpid(member, &status, 0);
    ::_exit(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  ::close(fds[1]);
  char buffer[32] = {};
  ASSERT_GT(::read(fds[0], buffer, sizeof(buffer) - 1), 0);
  ::close(fds[0]);
  // The leader may not yet have made its group when the read returns: wait for it.
  for (int i = 0; i < 200 && ::getpgid(leader) != leader; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // If the leader still were in the test's own group, a signal to its group could not show what is
  // tested here, so the test stops instead.
  ASSERT_EQ(::getpgid(leader), leader);
  // false leaves out the search for child processes, yet the member has to be hit as well, because
  // the signal goes to the group that the leader heads.
  ASSERT_FALSE(killProcess(leader, SIGTERM, false));
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  // The leader died of the signal, or survived it long enough to see its member die of it.
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM));
}

}  // namespace
}  // namespace job_launcher::impls::process_spawning
