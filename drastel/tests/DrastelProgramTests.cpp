// The drastel program run as its callers run it: a real child with an argument list, a
// launch profile on its standard input and its output read back.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace {

using testing_support::TempDir;

struct RunResult {
  pid_t pid = -1;
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  // The child's whole environment; the test's own when unset.
  std::optional<std::vector<std::string>> environment;
  // Drop to this account in the child before drastel starts (for runs without root).
  std::optional<std::string> runAs;
  // Called with the child's pid before any input is written.
  std::function<void(pid_t)> beforeInput;
};

// A JSON string literal: quotes, backslashes and control bytes escaped, NUL included.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// The launch profile in the shape the plugin SDK writes.
std::string launchProfile(const std::string& username, const std::string& stdInput,
                          const std::string& password = "pw-secret") {
  return R"({"context":{"username":)" + jsonString(username) +
         R"(,"project":"","id":""},"password":)" + jsonString(password) +
         R"(,"executablePath":"","config":{"args":[],"environment":{},"stdInput":)" +
         jsonString(stdInput) +
         R"(,"stdStreamBehavior":2,"priority":0,"memoryLimitBytes":0,"stackLimitBytes":0,)"
         R"("userProcessesLimit":0,"cpuLimit":0,"niceLimit":0,"filesLimit":0,"cpuAffinity":[]}})";
}

std::vector<std::string> withShell(std::vector<std::string> options, const std::string& line) {
  options.push_back("/bin/sh");
  options.push_back("-c");
  options.push_back(line);
  return options;
}

// Runs drastel in a process group of its own (as the SDK starts it), writes `input` while
// reading both outputs, and waits for it.
RunResult runDrastel(const std::vector<std::string>& arguments, const std::string& input,
                     const RunOptions& options = {}) {
  RunResult result;
  std::vector<std::string> argumentStrings{VX_DRASTEL};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argumentStrings)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentStrings;
  if (options.environment) {
    environmentStrings = *options.environment;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry)
      environmentStrings.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : environmentStrings)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::optional<std::pair<uid_t, gid_t>> account;
  if (options.runAs) {
    const struct passwd* entry = ::getpwnam(options.runAs->c_str());
    if (entry == nullptr)
      return result;
    account = std::make_pair(entry->pw_uid, entry->pw_gid);
  }

  int in[2], out[2], err[2], execed[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(execed, O_CLOEXEC) != 0)
    return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (account && (::setgroups(0, nullptr) != 0 || ::setgid(account->second) != 0 ||
                    ::setuid(account->first) != 0))
      ::_exit(111);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(112);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The exec closes the write end of `execed`: end of file means drastel is running.
  ::close(execed[1]);
  char ignored;
  while (::read(execed[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  ::close(execed[0]);
  result.pid = pid;
  if (options.beforeInput)
    options.beforeInput(pid);

  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  int outFd = out[0];
  int errFd = err[0];
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[65536];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? outFd : errFd) = -1;
      }
    }
    if (inFd >= 0 && fds[2].revents != 0) {
      ssize_t sent = (fds[2].revents & POLLOUT)
                         ? ::write(inFd, input.data() + written, input.size() - written)
                         : -1;
      if (sent > 0)
        written += static_cast<std::size_t>(sent);
      // The program may stop reading early (a refused argument list): stop writing then.
      if (written == input.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  return result;
}

RunResult runLine(const std::vector<std::string>& options, const std::string& line,
                  const std::string& stdInput = "", const RunOptions& runOptions = {}) {
  std::string user;
  if (const struct passwd* entry = ::getpwuid(::geteuid()))
    user = entry->pw_name;
  return runDrastel(withShell(options, line), launchProfile(user, stdInput), runOptions);
}

// A failure before the shell: one "drastel: " line naming `part`, the code, no shell run.
void expectFailure(const RunResult& result, int exitCode, const std::string& part) {
  EXPECT_EQ(result.exitCode, exitCode) << result.err;
  EXPECT_EQ(result.err.rfind("drastel: ", 0), 0u) << result.err;
  EXPECT_EQ(testing_support::countOccurrences(result.err, "\n"), 1u) << result.err;
  EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.find("pw-secret"), std::string::npos);
}

class DrastelProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(DrastelProgram, HelpPrintsUsageAndExitsZero) {
  RunResult result = runDrastel({"--help"}, "");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out.rfind("Usage: drastel", 0), 0u) << result.out;
  EXPECT_EQ(result.err, "");
}

TEST_F(DrastelProgram, UsageListsTheTestHooks) {
  const std::string usage = runDrastel({"--help"}, "").out;
  for (const char* part : {"DRASTEL_TEST_HANDOVER_DELAY_MS", "DRASTEL_TEST_FAIL_TEXT",
                           "DRASTEL_TEST_FAIL_STATUS", "can only delay or fail their own job"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

// The failure hook replaces the hand-over: its text, as is, and its status; no shell runs.
TEST_F(DrastelProgram, FailureHookEndsBeforeTheShell) {
  TempDir dir;
  const std::string marker = dir.file("ran");
  RunOptions options;
  options.environment = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "DRASTEL_TEST_FAIL_TEXT=could not open the session\n",
      "DRASTEL_TEST_FAIL_STATUS=42"};
  RunResult result = runLine({"--workingdir", dir.str()}, "touch '" + marker + "'", "", options);
  EXPECT_EQ(result.exitCode, 42);
  EXPECT_EQ(result.err, "could not open the session\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The steps before the hand-over still run first and report their own failures.
  RunResult earlier =
      runLine({"--workingdir", dir.file("missing")}, "touch '" + marker + "'", "", options);
  expectFailure(earlier, 5, dir.file("missing"));

  // A malformed hook value runs nothing.
  options.environment =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "DRASTEL_TEST_HANDOVER_DELAY_MS=soon"};
  expectFailure(runLine({}, "touch '" + marker + "'", "", options), 2,
                "DRASTEL_TEST_HANDOVER_DELAY_MS");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(DrastelProgram, MalformedArgumentsRunNothing) {
  TempDir dir;
  const std::string marker = dir.file("ran");
  const std::string line = "touch '" + marker + "'";
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* part;
  } cases[] = {
      {{"--bogus", "x", "/bin/sh", "-c", line}, 2, "'--bogus'"},
      {{"/bin/sh", "-c", line, "extra"}, 2, "'extra'"},
      {{"/bin/sh", line}, 2, "expected \"-c\""},
      {{"--username"}, 2, "--username"},
      {{"--mount", ":/mnt/x", "/bin/sh", "-c", line}, 7, "empty source"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.part);
    RunResult result = runDrastel(row.arguments, launchProfile("", ""));
    expectFailure(result, row.exitCode, row.part);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST_F(DrastelProgram, BadLaunchProfileRunsNothing) {
  TempDir dir;
  const std::string marker = dir.file("ran");
  const std::vector<std::string> arguments = withShell({}, "touch '" + marker + "'");
  for (const std::string& profile :
       {std::string(R"({"password":"pw-secret","config":{"stdInput":)"), std::string(),
        std::string(R"({"password":"pw-secret","config":{"stdInput":7}})")}) {
    SCOPED_TRACE(profile);
    RunResult result = runDrastel(arguments, profile);
    expectFailure(result, 3, "launch profile");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST_F(DrastelProgram, StdInputIsTheShellsInput) {
  using namespace std::string_literals;
  const std::string text = "first line\n\ttabbed 'quoted' \"double\"\n\0nul\xc3\xa9"s;
  RunResult result = runLine({}, "cat", text);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, text);

  // No input: the shell reads end of file at once, not the caller's pipe.
  RunResult empty = runLine({}, "cat; echo end");
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "end\n");
}

TEST_F(DrastelProgram, LargeStdInputArrivesWhole) {
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i)
    text += "line " + std::to_string(i) + " of the job's standard input\n";
  // Far beyond a pipe's buffer: the input must be all there before the shell reads any of it.
  RunResult result = runLine({}, "cat", text);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.size(), text.size());
  EXPECT_TRUE(result.out == text);
}

TEST_F(DrastelProgram, ExitStatusAndEnvironmentPassThrough) {
  for (int status : {0, 1, 42, 255}) {
    RunResult result = runLine({}, "exit " + std::to_string(status));
    EXPECT_EQ(result.exitCode, status) << result.err;
  }

  RunOptions options;
  options.environment =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "VX_KEPT=a b'c\"d", "LC_ALL=C"};
  RunResult result = runLine(
      {}, "printf '%s|%s|%s|%s' \"$VX_KEPT\" \"$PATH\" \"$LC_ALL\" \"${HOME-unset}\"", "", options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "a b'c\"d|/usr/bin:/bin|C|unset");
}

TEST_F(DrastelProgram, BecomesTheShellInTheSameProcess) {
  std::string commBefore;
  RunOptions options;
  // It reads its whole input before the hand-over, so until then it is still drastel.
  options.beforeInput = [&](pid_t pid) {
    commBefore = testing_support::readFile("/proc/" + std::to_string(pid) + "/comm");
  };
  RunResult result =
      runLine({}, "echo $$; cat /proc/$$/comm; cut -d' ' -f5 /proc/$$/stat", "", options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(commBefore, "drastel\n");
  const std::string pid = std::to_string(result.pid);
  // Pid, then comm, then the process group, which the caller made the child lead.
  EXPECT_EQ(result.out, pid + "\nsh\n" + pid + "\n");
}

TEST_F(DrastelProgram, WorkingDirectory) {
  TempDir dir;
  RunResult result = runLine({"--workingdir", dir.str()}, "pwd");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, dir.str() + "\n");

  expectFailure(runLine({"--workingdir", dir.file("missing")}, "pwd"), 5, dir.file("missing"));
}

TEST_F(DrastelProgram, RunsAsTheUserWhenRoot) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  RunResult result = runLine({"--username", "vx-alice"}, "id -un; id -run; id -gn; id -Gn");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.rfind("vx-alice\nvx-alice\nvx-alice\n", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("vx-staff"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("root"), std::string::npos) << result.out;

  RunResult grouped =
      runLine({"--username", "vx-alice", "--groupname", "vx-staff"}, "id -gn; id -rgn");
  EXPECT_EQ(grouped.exitCode, 0) << grouped.err;
  EXPECT_EQ(grouped.out, "vx-staff\nvx-staff\n");

  // A group without a user applies to root.
  RunResult rootGrouped = runLine({"--groupname", "vx-other"}, "id -un; id -gn");
  EXPECT_EQ(rootGrouped.exitCode, 0) << rootGrouped.err;
  EXPECT_EQ(rootGrouped.out, "root\nvx-other\n");

  expectFailure(runLine({"--username", "vx-no-such-user"}, "id"), 4, "'vx-no-such-user'");
  expectFailure(runLine({"--username", "vx-alice", "--groupname", "vx-no-such-group"}, "id"), 4,
                "'vx-no-such-group'");
}

// The install check of the plugins: drastel as the user runs "drastel --help" through the shell.
TEST_F(DrastelProgram, InstallCheckRunsHelpAsTheUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  RunResult result = runDrastel(withShell({"--username", "vx-alice"}, std::string(VX_DRASTEL) + " '--help'"),
                                launchProfile("vx-alice", ""));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.rfind("Usage: drastel", 0), 0u) << result.out;
  EXPECT_EQ(result.err, "");
}

TEST_F(DrastelProgram, UnprivilegedRunsOnlyAsTheCurrentUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  // Root with --unprivileged switches no user.
  expectFailure(runLine({"--username", "vx-bob", "--unprivileged"}, "id -un"), 4, "'vx-bob'");
  RunResult asRoot = runLine({"--username", "root", "--unprivileged"}, "id -un");
  EXPECT_EQ(asRoot.exitCode, 0) << asRoot.err;
  EXPECT_EQ(asRoot.out, "root\n");

  // Not root: the same, without the flag.
  RunOptions asAlice;
  asAlice.runAs = "vx-alice";
  RunResult refused = runDrastel(withShell({"--username", "vx-bob"}, "id -un"),
                                 launchProfile("vx-bob", ""), asAlice);
  expectFailure(refused, 4, "'vx-bob'");
  RunResult own = runDrastel(withShell({"--username", "vx-alice"}, "id -un"),
                             launchProfile("vx-alice", ""), asAlice);
  EXPECT_EQ(own.exitCode, 0) << own.err;
  EXPECT_EQ(own.out, "vx-alice\n");
}

TEST_F(DrastelProgram, WorkingDirectoryIsEnteredAsTheUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  TempDir dir;  // mode 0700, owned by root
  expectFailure(runLine({"--username", "vx-alice", "--workingdir", dir.str()}, "pwd"), 5,
                dir.str());
  RunResult asRoot = runLine({"--workingdir", dir.str()}, "pwd");
  EXPECT_EQ(asRoot.exitCode, 0) << asRoot.err;
}

// A temporary directory with an empty "source" and "target" below it.
struct MountDirectories {
  MountDirectories() {
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(target);
  }
  TempDir dir;
  const std::filesystem::path source = dir.path() / "source";
  const std::filesystem::path target = dir.path() / "target";
};

TEST_F(DrastelProgram, BindMountsInAPrivateNamespace) {
  VX_REQUIRE_ROOT();
  MountDirectories dirs;
  const std::filesystem::path& source = dirs.source;
  const std::filesystem::path& target = dirs.target;
  TempDir& dir = dirs.dir;
  std::ofstream(source / "file") << "hello";
  const std::string readOnly = source.string() + ":" + target.string() + ":ro";
  const std::string readWrite = source.string() + ":" + target.string();
  const std::string t = "'" + target.string() + "'";

  RunResult ro = runLine({"--mount", readOnly},
                         "cat " + t + "/file; echo; touch " + t + "/new 2>/dev/null; echo $?");
  EXPECT_EQ(ro.exitCode, 0) << ro.err;
  EXPECT_EQ(ro.out, "hello\n1\n");

  RunResult rw = runLine({"--mount", readWrite}, "touch " + t + "/new; echo $?");
  EXPECT_EQ(rw.exitCode, 0) << rw.err;
  EXPECT_EQ(rw.out, "0\n");
  EXPECT_TRUE(std::filesystem::exists(source / "new"));
  // Nothing stays mounted outside the helper's namespace.
  EXPECT_FALSE(std::filesystem::exists(target / "file"));

  // The mounts are in place before the user's working directory is entered.
  RunResult inside = runLine({"--mount", readOnly, "--workingdir", target.string()}, "cat file");
  EXPECT_EQ(inside.out, "hello");

  // Set-user-id programs gain nothing inside a job with mounts; without mounts they do.
  RunResult noNewPrivs = runLine({"--mount", readOnly}, "grep NoNewPrivs /proc/$$/status");
  EXPECT_EQ(noNewPrivs.out, "NoNewPrivs:\t1\n");
  RunResult plain = runLine({}, "grep NoNewPrivs /proc/$$/status");
  EXPECT_EQ(plain.out, "NoNewPrivs:\t0\n");

  expectFailure(runLine({"--mount", source.string() + ":" + dir.file("missing")}, "true"), 7,
                dir.file("missing"));
  expectFailure(runLine({"--mount", dir.file("missing") + ":" + target.string()}, "true"), 7,
                dir.file("missing"));
}

// The per-mount options field of /proc/self/mountinfo for the mount on `target`, as the
// job's shell sees it.
std::string mountOptionsInJob(const std::vector<std::string>& options, const std::string& target) {
  RunResult result =
      runLine(options, "awk '$5 == \"" + target + "\" { print $6 }' /proc/self/mountinfo");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string text = result.out;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

bool hasOption(const std::string& options, const std::string& option) {
  return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

// A mounted host directory never carries set-user-id programs or device files into a job.
TEST_F(DrastelProgram, BindMountsAreNosuidAndNodev) {
  VX_REQUIRE_ROOT();
  MountDirectories dirs;
  const std::filesystem::path& source = dirs.source;
  const std::filesystem::path& target = dirs.target;

  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read-write");
    const std::string options = mountOptionsInJob(
        {"--mount", source.string() + ":" + target.string() + (readOnly ? ":ro" : "")},
        target.string());
    EXPECT_TRUE(hasOption(options, "nosuid")) << options;
    EXPECT_TRUE(hasOption(options, "nodev")) << options;
    EXPECT_TRUE(hasOption(options, readOnly ? "ro" : "rw")) << options;
  }
}

// The remount that adds nosuid and nodev must not lift what the source's own mount has:
// a directory mounted read-only on the host stays read-only in the job without ":ro".
TEST_F(DrastelProgram, BindMountKeepsAReadOnlySourceReadOnly) {
  VX_REQUIRE_ROOT();
  MountDirectories dirs;
  const std::filesystem::path& source = dirs.source;
  const std::filesystem::path& target = dirs.target;
  const testing_support::ChildResult child = testing_support::runInChild([&]() {
    if (!testing_support::enterPrivateMountNamespace())
      return 90;
    if (::mount(source.c_str(), source.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, source.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return 91;
    const std::string t = "'" + target.string() + "'";
    RunResult result = runLine({"--mount", source.string() + ":" + target.string()},
                               "touch " + t + "/new 2>/dev/null; echo $?");
    std::fprintf(stderr, "%s%s", result.out.c_str(), result.err.c_str());
    return result.exitCode;
  });
  EXPECT_EQ(child.exitCode, 0) << child.stderrText;
  EXPECT_EQ(child.stderrText, "1\n");
  EXPECT_FALSE(std::filesystem::exists(source / "new"));
}

// A writable cgroup v2 hierarchy: /sys/fs/cgroup itself, or the unified one of a hybrid set-up.
std::optional<std::string> cgroupV2Prefix() {
  const char* const candidates[][2] = {{"/sys/fs/cgroup", ""},
                                       {"/sys/fs/cgroup/unified", "unified/"}};
  for (const auto& candidate : candidates) {
    struct statfs info;
    if (::statfs(candidate[0], &info) == 0 && info.f_type == 0x63677270 /* CGROUP2_SUPER_MAGIC */ &&
        ::access(candidate[0], W_OK) == 0)
      return std::string(candidate[1]);
  }
  return std::nullopt;
}

TEST_F(DrastelProgram, JoinsTheCgroupBeforeDroppingRoot) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  std::optional<std::string> prefix = cgroupV2Prefix();
  if (!prefix)
    GTEST_SKIP() << "needs a writable cgroup v2 hierarchy under /sys/fs/cgroup";
  static std::atomic<int> counter{0};
  const std::string name =
      "vx-drastel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const std::string directory = "/sys/fs/cgroup/" + *prefix + name;
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0) << std::strerror(errno);

  RunResult result = runLine({"--username", "vx-alice", "--cgroup", *prefix + name},
                             "grep '^0::' /proc/$$/cgroup");
  ::rmdir(directory.c_str());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "0::/" + name + "\n");
}

// Without root the namespace cannot be made, and the job does not run without its mount. The
// plugins' install check looks for "Operation not permitted" to explain this.
TEST_F(DrastelProgram, MountsWithoutRootAreRefused) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  TempDir dir;
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
  RunOptions asAlice;
  asAlice.runAs = "vx-alice";
  RunResult result = runDrastel(withShell({"--mount", dir.str() + ":" + dir.str()}, "echo ran"),
                                launchProfile("", ""), asAlice);
  expectFailure(result, 7, "Operation not permitted");
}

// Mount paths are looked up with the user's rights: a bind mount never opens a way into a
// directory the user cannot pass through.
TEST_F(DrastelProgram, MountPathsAreLookedUpAsTheUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  const struct passwd* alice = ::getpwnam("vx-alice");
  ASSERT_NE(alice, nullptr);
  TempDir dir;
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
  const std::filesystem::path closed = dir.path() / "closed";
  const std::filesystem::path inside = closed / "inside";  // world-readable, behind `closed`
  const std::filesystem::path target = dir.path() / "target";
  std::filesystem::create_directories(inside);
  std::filesystem::create_directories(target);
  std::ofstream(inside / "secret") << "root only";
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(inside.c_str(), 0755), 0);
  ASSERT_EQ(::chown(target.c_str(), alice->pw_uid, alice->pw_gid), 0);

  expectFailure(runLine({"--username", "vx-alice", "--mount",
                         inside.string() + ":" + target.string() + ":ro"},
                        "cat '" + target.string() + "/secret'"),
                7, "Permission denied");
  // Root may.
  RunResult asRoot = runLine({"--mount", inside.string() + ":" + target.string() + ":ro"},
                             "cat '" + target.string() + "/secret'");
  EXPECT_EQ(asRoot.exitCode, 0) << asRoot.err;
  EXPECT_EQ(asRoot.out, "root only");
}

TEST_F(DrastelProgram, MissingCgroupIsRefused) {
  TempDir dir;
  expectFailure(runLine({"--cgroup", dir.file("no-such-cgroup")}, "true"), 6, "no-such-cgroup");
  // Never a stray file where the cgroup should have been.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-cgroup"));
}

}  // namespace
