/*
 * Starts real child processes and checks what they inherit, how their input, output and exit codes
 * travel, and what can be done to them while they run. Many tests launch a probe program that
 * prints key=value lines about itself, parse that report and compare it with the parent's own ids,
 * environment or descriptors. Tests that need a live child use a small subclass of the base class
 * and must run, read, reap and close it themselves. Work that would leave a lasting mark on the
 * test process, such as a system call filter, is done in a forked child that reports back as text.
 * Several checks are repeated for the forking and the thread-safe launch, which have to agree.
 */
#include <core/system/ChildProcess.hpp>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/system/Environment.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <core/system/PosixCall.hpp>
#include <core/system/Process.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include "../../src/system/ChildProcessImpl.hpp"

namespace core::system {
namespace {

using core::log::LogLevel;
using test_support::LogCapture;
using testing_support::TempDir;

const std::string kProbe = VX_PROCESS_PROBE_PROGRAM;

// What the probe program reported: its "key=value" lines, the environment kept in order.
struct Probe {
  // The env lines are kept out of this map; for other keys that repeat, the last value wins.
  std::map<std::string, std::string> values;
  std::vector<std::string> environment;

  // A missing key yields a visible marker, so a comparison against a probe that printed nothing
  // fails with a readable message.
  std::string operator[](const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string("<missing>") : it->second;
  }
};

Probe parseProbe(const std::string& text) {
  Probe probe;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first equals sign splits the line, so "env=B=x=y" gives the key "env" and the entry
    // "B=x=y".
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string key = line.substr(0, eq);
    if (key == "env")
      probe.environment.push_back(line.substr(eq + 1));
    else
      probe.values[key] = line.substr(eq + 1);
  }
  return probe;
}

// Failures are recorded with EXPECT because gtest's ASSERT macros cannot return from a function
// that yields a value. After a failed launch the caller gets whatever could be parsed, possibly an
// empty report.
Probe runProbe(const ProcessOptions& options) {
  ProcessResult result;
  Error error = runProgram(kProbe, {}, options, &result);
  EXPECT_FALSE(error) << error.asString();
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  return parseProbe(result.stdoutText);
}

// A file that cannot be opened reads as an empty string, so callers should compare with non-empty
// text to prove that it exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The list includes the descriptor that the directory iterator itself holds open. It takes the
// lowest free number, so a list made before and one made after are equal when nothing was leaked
// in between.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.push_back(std::stoi(entry.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The ids and sorted group list an account's process has, in the probe's notation.
struct AccountIds {
  std::string uid, gid, groups;
};

AccountIds idsOf(const char* name) {
  struct passwd* account = ::getpwnam(name);
  AccountIds ids;
  // An unknown account leaves all three strings empty.
  if (account == nullptr)
    return ids;
  ids.uid = std::to_string(account->pw_uid);
  ids.gid = std::to_string(account->pw_gid);
  std::vector<gid_t> groups(256);
  // Goes in as the capacity of the array and comes back as the number of groups found, which the
  // resize below relies on.
  int count = static_cast<int>(groups.size());
  ::getgrouplist(name, account->pw_gid, groups.data(), &count);
  groups.resize(static_cast<std::size_t>(count));
  std::sort(groups.begin(), groups.end());
  // unique removes only neighbouring duplicates, so the sort has to come first. The sort is by
  // number, not by text: 20 comes before 100.
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  for (std::size_t i = 0; i < groups.size(); ++i)
    ids.groups += (i > 0 ? "," : "") + std::to_string(groups[i]);
  return ids;
}

// Drives the base class directly, as the asynchronous children do.
class TestChild : public ChildProcess {
 public:
  // The constructors only prepare the child; nothing is started until run is called, so a test can
  // inspect exe and args or provoke a launch error first.
  TestChild(const std::string& exe, const std::vector<std::string>& args,
            const ProcessOptions& options) {
    init(exe, args, options);
  }
  TestChild(const std::string& command, const ProcessOptions& options) { init(command, options); }
  // The form without a program or command is the interactive terminal, which takes its shell and
  // arguments from the options.
  explicit TestChild(const ProcessOptions& options) { init(options); }

  using ChildProcess::args;
  using ChildProcess::exe;

  // Reads the terminal or stdout until `text` has arrived (or the stream ends).
  std::string readUntil(const std::string& text) {
    std::string output;
    char buffer[256];
    // The whole output is searched each time because the text may arrive split over two reads.
    // Anything that came in the same read after the text is returned too, and a later readRest
    // will not see it again.
    while (output.find(text) == std::string::npos) {
      const ssize_t n = ::read(impl().stdoutFd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR)
        continue;
      // Zero is the end of a pipe, while a terminal reports an error once its other side is
      // closed; both end the loop. The caller then gets what has arrived so far.
      if (n <= 0)
        break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    return output;
  }

  // Returns only at the end of the stream, so it waits as long as any process still holds the
  // write end open.
  std::string readRest() {
    std::string output;
    Error error = readPipe(impl().stdoutFd, &output);
    EXPECT_FALSE(error) << error.asString();
    return output;
  }

  // Waits for the child without forgetting its pid, so that terminate still aims at it.
  int reap() {
    int status = 0;
    while (::waitpid(getPid(), &status, 0) < 0 && errno == EINTR) {
    }
    // This is the raw wait status, to be taken apart with WIFEXITED, WTERMSIG and the like, not an
    // exit code.
    return status;
  }

  // Has to come last in a test, since readUntil and readRest read from a descriptor that this
  // closes.
  void close() { impl().closeAllDescriptors(ERROR_LOCATION); }
};

// ----- Running to completion -----

TEST(SyncChildProcess, ExitCodesFollowTheExitValueOrTheSignal) {
  // A child ended by a signal is reported as 128 plus the signal number: SIGTERM is 15 and gives
  // 143, SIGKILL is 9 and gives 137. In the commands, $$ is the shell's own pid, so the shell
  // kills itself.
  struct Row {
    const char* command;
    int exitCode;
  } rows[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 143},
      {"kill -KILL $$", 137},
  };
  for (const Row& row : rows) {
    ProcessResult result;
    Error error = runCommand(row.command, ProcessOptions(), &result);
    EXPECT_FALSE(error) << row.command << ": " << error.asString();
    EXPECT_EQ(result.exitCode, row.exitCode) << row.command;
  }
}

// The returned error speaks only of launching and talking to the child. A non-zero exit code
// belongs to the result, and the output must be there along with it.
TEST(SyncChildProcess, FailingCommandIsASuccessfulCallWithItsOutput) {
  ProcessResult result;
  Error error = runCommand("echo out; echo err >&2; exit 1", ProcessOptions(), &result);
  EXPECT_FALSE(error);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.stdoutText, "out\n");
  EXPECT_EQ(result.stderrText, "err\n");
}

// Both streams carry far more than a pipe holds by default, so a parent that read one to its end
// before turning to the other would leave the child blocked for good.
TEST(SyncChildProcess, LargeOutputOnBothStreamsArrivesWholeAndInOrder) {
  // Each line is 8 digits, 91 letters and a newline, 100 bytes in all; 11000 lines make 1,100,000
  // bytes, just above the 1,048,576 checked below.
  const long lines = 11000;  // 1.1 MB on each stream
  std::string expected;
  for (long i = 0; i < lines; ++i) {
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), "%08ld", i);
    expected += std::string(prefix) + std::string(91, 'x') + "\n";
  }
  ProcessResult result;
  Error error = runProgram(kProbe, {"spew", std::to_string(lines)}, ProcessOptions(), &result);
  ASSERT_FALSE(error) << error.asString();
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_GT(result.stdoutText.size(), 1024u * 1024u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(result.stdoutText == expected) << "stdout differs";
  EXPECT_TRUE(result.stderrText == expected) << "stderr differs";
}

// cat writes back while it is still being fed. A parent that wrote all the input before reading
// anything would block on cat's full stdin while cat blocked on its own full stdout.
TEST(SyncChildProcess, InputLargerThanThePipeComesBackFromCat) {
  std::string input;
  for (int i = 0; input.size() < 1024 * 1024; ++i)
    input += "line " + std::to_string(i) + "\n";
  ProcessResult result;
  Error error = runProgram("/bin/cat", {}, input, ProcessOptions(), &result);
  ASSERT_FALSE(error) << error.asString();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(result.stdoutText == input) << "got " << result.stdoutText.size() << " bytes";
}

// cat and wc read until end of input, so with stdin left open these calls would never return.
TEST(SyncChildProcess, EmptyInputStillClosesTheChildsStdin) {
  ProcessResult viaProgram;
  ASSERT_FALSE(runProgram("/bin/cat", {}, "", ProcessOptions(), &viaProgram));
  EXPECT_EQ(viaProgram.exitCode, 0);
  EXPECT_EQ(viaProgram.stdoutText, "");

  ProcessResult viaCommand;
  ASSERT_FALSE(runCommand("wc -c", ProcessOptions(), &viaCommand));
  EXPECT_EQ(viaCommand.stdoutText, "0\n");
}

TEST(SyncChildProcess, InputThatCannotBeWrittenIsReported) {
  // The child closes its stdin at once, so writing 1 MiB cannot complete. SIGPIPE is
  // ignored in a child of the test so that the write fails instead of killing the writer.
  const auto outcome = core::testing::runInChild([](int out) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string input(1024 * 1024, 'x');
    ProcessResult result;
    // The write error has to be returned whether or not the caller asks for a result record, so
    // the same command is run both ways.
    Error withRecord = runCommand("exec 0<&-; exit 4", input, ProcessOptions(), &result);
    Error withoutRecord = runCommand("exec 0<&-; exit 4", input, ProcessOptions(), nullptr);
    // A failed expectation inside the forked child would not reach this test's result, so the
    // numbers are sent back as text and judged by the parent.
    core::testing::writeText(out, std::to_string(withRecord.getCode()) + " " +
                                      std::to_string(withoutRecord.getCode()) + " " +
                                      std::to_string(result.exitCode));
    return 0;
  });
  ASSERT_EQ(outcome.exitCode, 0);
  std::istringstream fields(outcome.output);
  int withRecord = 0, withoutRecord = 0, exitCode = 0;
  fields >> withRecord >> withoutRecord >> exitCode;
  // Which of the two codes is seen may differ from run to run, so either is accepted.
  EXPECT_TRUE(withRecord == EPIPE || withRecord == EIO) << withRecord;
  EXPECT_TRUE(withoutRecord == EPIPE || withoutRecord == EIO) << withoutRecord;
  // The child was still waited for: it exited on its own, or from the SIGTERM sent after the
  // failed write.
  EXPECT_TRUE(exitCode == 4 || exitCode == 143) << exitCode;
}

TEST(SyncChildProcess, PseudoterminalIsRefused) {
  ProcessOptions options;
  options.pseudoterminal = TerminalSize{80, 24};
  ProcessResult result;
  Error error = runCommand("touch never", options, &result);
  EXPECT_EQ(error.getCode(), EOPNOTSUPP);
}

// ----- Options seen by the child -----

TEST(ChildProcessOptions, DefaultsAndCopies) {
  ProcessOptions options;
  EXPECT_TRUE(options.callbacksOnMainThread);
  EXPECT_FALSE(options.environment || options.pseudoterminal);
  EXPECT_FALSE(options.ownProcessGroup || options.dieWithParent || options.cookedTerminal ||
               options.newSession || options.stderrToStdout || options.reportSubprocesses ||
               options.trackWorkingDirectory || options.threadSafe || options.excludeFromActivity);
  EXPECT_EQ(options.terminalColumns, 80);
  EXPECT_EQ(options.terminalRows, 25);

  // Assigning options that have no environment must clear the one already set, or a reused options
  // object would pass on stale variables.
  ProcessOptions withEnvironment;
  withEnvironment.environment = Options{{"A", "1"}};
  withEnvironment = options;
  EXPECT_FALSE(withEnvironment.environment);
}

TEST(ChildProcessOptions, DefaultChildSharesTheParentsEnvironmentGroupSessionAndDirectory) {
  // The pid in the name keeps it from matching a variable the test was itself started with.
  const std::string name = "VX_CHILD_PROBE_" + std::to_string(::getpid());
  core::system::setenv(name, "inherited");
  Probe probe = runProbe(ProcessOptions());
  // Can be removed at once, since the child has finished and its report is already parsed.
  core::system::unsetenv(name);

  EXPECT_NE(std::find(probe.environment.begin(), probe.environment.end(), name + "=inherited"),
            probe.environment.end());
  EXPECT_EQ(probe["pgid"], std::to_string(::getpgid(0)));
  EXPECT_EQ(probe["sid"], std::to_string(::getsid(0)));
  EXPECT_EQ(probe["uid"], std::to_string(::getuid()));
  EXPECT_EQ(probe["cwd"], std::filesystem::current_path().string());
  EXPECT_EQ(probe["fds"], "0,1,2");
}

TEST(ChildProcessOptions, EnvironmentGivenIsExactlyWhatTheChildSees) {
  // An environment that is set but empty differs from one that is not set: the first gives the
  // child no variables at all, the second lets it inherit the parent's.
  ProcessOptions empty;
  empty.environment = Options();
  EXPECT_TRUE(runProbe(empty).environment.empty());

  ProcessOptions two;
  two.environment = Options{{"B", "x=y"}, {"A", "1"}};
  // The given order is kept, B before A, and an equals sign inside a value survives.
  EXPECT_EQ(runProbe(two).environment, (std::vector<std::string>{"B=x=y", "A=1"}));
}

TEST(ChildProcessOptions, WorkingDirectory) {
  TempDir dir;
  ProcessOptions options;
  options.workingDirectory = FilePath(dir.str());
  // The temporary path may lead through a symbolic link, while a process's current directory is
  // reported resolved, so the expected path is resolved as well.
  EXPECT_EQ(runProbe(options)["cwd"], std::filesystem::canonical(dir.path()).string());
}

TEST(ChildProcessOptions, SessionAndProcessGroup) {
  ProcessOptions session;
  // A new session already makes the child the leader of its own group, and setpgid fails for a
  // session leader. Asking for both must therefore still work.
  session.newSession = true;
  session.ownProcessGroup = true;
  Probe probe = runProbe(session);
  EXPECT_EQ(probe["sid"], probe["pid"]);
  EXPECT_EQ(probe["pgid"], probe["pid"]);

  ProcessOptions group;
  group.ownProcessGroup = true;
  probe = runProbe(group);
  EXPECT_EQ(probe["pgid"], probe["pid"]);
  // A group of its own does not take the child out of the parent's session.
  EXPECT_EQ(probe["sid"], std::to_string(::getsid(0)));

  group.threadSafe = true;
  probe = runProbe(group);
  EXPECT_EQ(probe["pgid"], probe["pid"]);
}

// The order can be checked only because both streams end in one pipe; with two pipes, nothing
// would tell which write came first.
TEST(ChildProcessOptions, StderrToStdoutKeepsTheWriteOrder) {
  ProcessOptions options;
  options.stderrToStdout = true;
  ProcessResult result;
  ASSERT_FALSE(runCommand("echo a; echo b >&2; echo c; echo d >&2", options, &result));
  EXPECT_EQ(result.stdoutText, "a\nb\nc\nd\n");
  EXPECT_EQ(result.stderrText, "");
}

TEST(ChildProcessOptions, DieWithParentSendsSigtermWhenTheParentEnds) {
  // A subreaper child of the test starts an intermediate process, which launches `sleep`
  // and ends; the subreaper then reaps the orphaned sleep and reports how it ended.
  const auto outcome = core::testing::runInChild([](int out) {
    // Makes this process the new parent of orphaned descendants, so that it, and not init, can
    // wait for the sleep.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
      return 10;
    int fds[2];
    if (::pipe(fds) != 0)
      return 11;
    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
      ProcessOptions options;
      options.dieWithParent = true;
      TestChild child("/bin/sleep", {"1000"}, options);
      // The intermediate process leaves with _exit on every path, so neither destructors nor exit
      // handlers copied from the test process run in it.
      if (child.run())
        ::_exit(12);
      const pid_t pid = child.getPid();
      // Only the intermediate process knows the pid of the sleep, so it passes the raw bytes
      // through the pipe. So few bytes are written in one piece, and a single read gets them all.
      core::testing::writeText(fds[1],
                               std::string(reinterpret_cast<const char*>(&pid), sizeof(pid)));
      ::_exit(0);
    }
    ::close(fds[1]);
    pid_t sleeper = -1;
    // The write end was closed here first, so if the launch failed and nothing was sent, this read
    // meets end of file and does not hang.
    if (::read(fds[0], &sleeper, sizeof(sleeper)) != sizeof(sleeper))
      return 13;
    int status = 0;
    ::waitpid(intermediate, &status, 0);
    // This can succeed only after the intermediate process has ended and the sleep has been handed
    // over, hence the wait for that process just before.
    while (::waitpid(sleeper, &status, 0) < 0 && errno == EINTR) {
    }
    core::testing::writeText(out, WIFSIGNALED(status) ? std::to_string(WTERMSIG(status))
                                                      : "exit " + std::to_string(status));
    return 0;
  });
  ASSERT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, std::to_string(SIGTERM));
}

// The descriptors would all survive exec, so the probe sees just the standard three only if the
// launch itself closed the rest.
TEST(ChildProcessOptions, ChildSeesOnlyTheStandardDescriptors) {
  std::vector<int> extra;
  for (int i = 0; i < 300; ++i)
    extra.push_back(::open("/dev/null", O_RDONLY));  // without O_CLOEXEC on purpose
  for (bool threadSafe : {false, true}) {
    ProcessOptions options;
    options.threadSafe = threadSafe;
    EXPECT_EQ(runProbe(options)["fds"], "0,1,2") << "threadSafe " << threadSafe;
  }
  for (int fd : extra)
    ::close(fd);
}

// The probe's report with what depends on the pid made comparable between two children.
std::map<std::string, std::string> comparableReport(const ProcessResult& result) {
  Probe probe = parseProbe(result.stdoutText);
  std::map<std::string, std::string> values = probe.values;
  // A group or session id equal to the child's pid becomes "own". If the pid is 4321 and pgid is
  // 4321 the value is "own"; an inherited 900 stays 900 and is the same in both children.
  for (const char* key : {"pgid", "sid"})
    values[key] = values[key] == probe["pid"] ? "own" : values[key];
  // Removed only after the loop above has used it, as the pid differs between any two children.
  values.erase("pid");
  // The index in the key makes the order of the variables part of the comparison.
  for (std::size_t i = 0; i < probe.environment.size(); ++i)
    values["env" + std::to_string(i)] = probe.environment[i];
  values["exit"] = std::to_string(result.exitCode);
  values["stderr"] = result.stderrText;
  return values;
}

// Does nothing, but having a handler matters: exec resets a caught signal to its default, while an
// ignored one stays ignored.
void ignoreSignal(int) {}

// The thread-safe launch builds its child out of raw system calls of its own: for every option
// both launches take, its child must start exactly as the forking launch's child does, with
// the caller's blocked signals unblocked and its ignored ones still ignored.
TEST(ChildProcessLaunch, ThreadSafeChildStartsAsTheForkingOneDoes) {
  TempDir dir;
  // The file is executable but names an interpreter that does not exist, so it gets past a
  // permission check and fails only at exec, inside the child.
  const std::string brokenScript = dir.file("script");
  std::ofstream(brokenScript) << "#!/no/such/interpreter\n";
  ::chmod(brokenScript.c_str(), 0755);

  struct Row {
    const char* name;
    std::function<void(ProcessOptions&)> set;
    std::vector<std::string> args;
    std::string program = kProbe;
  };
  const std::vector<Row> rows = {
      {"defaults", [](ProcessOptions&) {}, {}},
      {"newSession", [](ProcessOptions& o) { o.newSession = true; }, {}},
      {"ownProcessGroup", [](ProcessOptions& o) { o.ownProcessGroup = true; }, {}},
      {"environment",
       [](ProcessOptions& o) {
         o.environment = Options{{"A", "1"}, {"B", ""}};
       },
       {}},
      {"effectiveIdsOnly", [](ProcessOptions& o) { o.effectiveIdsOnly = true; }, {}},
      {"dieWithParent", [](ProcessOptions& o) { o.dieWithParent = true; }, {}},
      {"both streams", [](ProcessOptions&) {}, {"spew", "3"}},
      {"stderrToStdout", [](ProcessOptions& o) { o.stderrToStdout = true; }, {"spew", "3"}},
      {"exec fails", [](ProcessOptions&) {}, {}, brokenScript},
  };

  struct sigaction caught {};
  caught.sa_handler = ignoreSignal;
  struct sigaction oldUsr1 {};
  struct sigaction oldUsr2 {};
  ::sigaction(SIGUSR1, &caught, &oldUsr1);
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignored, &oldUsr2);
  // A blocked signal stays blocked across fork and exec unless the child unblocks it, so SIGHUP is
  // blocked here to show that the launch clears the mask.
  sigset_t blocked;
  sigset_t oldMask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

  for (const Row& row : rows) {
    // Indexed by the threadSafe flag: 0 holds the forking launch's report, 1 the thread-safe
    // one's.
    std::map<std::string, std::string> reports[2];
    for (bool threadSafe : {false, true}) {
      ProcessOptions options;
      row.set(options);
      options.threadSafe = threadSafe;
      ProcessResult result;
      Error error = runProgram(row.program, row.args, options, &result);
      EXPECT_FALSE(error) << row.name << " threadSafe " << threadSafe << ": " << error.asString();
      reports[threadSafe] = comparableReport(result);
    }
    // The union of both key sets is walked, so a value reported by only one child is compared with
    // an empty string and found.
    std::map<std::string, std::string> keys = reports[0];
    keys.insert(reports[1].begin(), reports[1].end());
    for (const auto& key : keys)
      EXPECT_EQ(reports[1][key.first], reports[0][key.first]) << row.name << ": " << key.first;
    // Only the probe run without arguments prints its signal masks; the spew rows and the broken
    // script have none to parse.
    if (row.program == kProbe && row.args.empty()) {
      EXPECT_EQ(reports[1]["exit"], "0") << row.name;
      EXPECT_EQ(std::stoull(reports[1]["sigblk"], nullptr, 16), 0u) << row.name;
      // The masks are hexadecimal with signal n at bit n - 1. Where SIGUSR2 is 12, its bit is
      // 0x800.
      const unsigned long long ignoredSet = std::stoull(reports[1]["sigign"], nullptr, 16);
      EXPECT_TRUE(ignoredSet & (1ull << (SIGUSR2 - 1))) << row.name;
      EXPECT_FALSE(ignoredSet & (1ull << (SIGUSR1 - 1))) << row.name;
    }
  }

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
}

// Where close_range is refused (an older kernel, a filter), the thread-safe child closes what
// its descriptor directory lists instead.
TEST(ChildProcessLaunch, ThreadSafeChildClosesDescriptorsWithoutCloseRange) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  GTEST_SKIP() << "no system call filter for this architecture";
  // Never used at run time, as the skip has already returned; it only lets the code below compile.
  constexpr std::uint32_t kArch = 0;
#endif
  const auto outcome = core::testing::runInChild([](int out) {
    // The first test skips over one ALLOW when the architecture matches, so calls from another one
    // pass unfiltered. The second falls through to the ENOSYS answer for close_range and jumps
    // past it to the last ALLOW for every other call. The filter cannot be taken off again and is
    // inherited by children, which is why it is installed in a forked process.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0]));
    program.filter = filter;
    // Without this flag an unprivileged process may not install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      return 10;
    // Proves that the filter is active before anything is concluded from the launch.
    if (::syscall(__NR_close_range, 3U, 3U, 0U) == 0 || errno != ENOSYS)
      return 11;
    // Without O_CLOEXEC on purpose, and one far above the rest.
    int last = -1;
    for (int i = 0; i < 300; ++i)
      last = ::open("/dev/null", O_RDONLY);
    // A descriptor far beyond the others would be missed by a loop that stops at the first gap or
    // at a low bound. The process's descriptor limit must be above 5000, or this step ends the
    // child with 12.
    if (last < 0 || ::dup2(last, 5000) != 5000)
      return 12;
    ProcessOptions options;
    options.threadSafe = true;
    ProcessResult result;
    // The distinct return values, 10 to 13, tell from the exit code alone which step failed.
    if (runProgram(kProbe, {}, options, &result) || result.exitCode != 0)
      return 13;
    core::testing::writeText(out, parseProbe(result.stdoutText)["fds"]);
    return 0;
  });
  ASSERT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, "0,1,2");
}

// ----- Launch failures and command forms -----

TEST(ChildProcessLaunch, ThreadSafeWithPseudoterminalIsRefusedBeforeForking) {
  ProcessOptions options;
  options.threadSafe = true;
  options.pseudoterminal = TerminalSize{80, 24};
  TestChild child("/bin/true", {}, options);
  Error error = child.run();
  EXPECT_EQ(error.getCode(), EOPNOTSUPP);
  EXPECT_EQ(error.getProperty("description"),
            "Usage of threadSafe and pseudoterminal options together is not supported");
  // The pid is still unset, which shows that the options were refused before a child existed.
  EXPECT_EQ(child.getPid(), -1);
}

TEST(ChildProcessLaunch, ProgramWithoutExecutePermissionFailsBeforeAnyPipe) {
  TempDir dir;
  const std::string script = dir.file("not-executable");
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  ::chmod(script.c_str(), 0644);

  // Taken before the child object exists, so that the comparison at the end also covers anything
  // the constructor might open.
  const std::vector<int> before = openDescriptors();
  TestChild child(script, {}, ProcessOptions());
  Error error = child.run();
  if (::access(script.c_str(), X_OK) == 0)
    GTEST_SKIP() << "this user may execute any file";
  EXPECT_EQ(error.getCode(), EACCES);
  EXPECT_EQ(error.getProperty("exe"), script);
  EXPECT_EQ(child.getPid(), -1);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(ChildProcessLaunch, ScriptWithMissingInterpreterStartsAndExitsWithEnoent) {
  TempDir dir;
  const std::string script = dir.file("script");
  std::ofstream(script) << "#!/no/such/interpreter\n";
  ::chmod(script.c_str(), 0755);
  ProcessResult result;
  Error error = runProgram(script, {}, ProcessOptions(), &result);
  EXPECT_FALSE(error) << error.asString();
  // By the time exec fails the launch has already succeeded, so the child can report the cause
  // only through its exit code, which is the errno value.
  EXPECT_EQ(result.exitCode, ENOENT);
}

TEST(ChildProcessLaunch, ShellFormRedirectsToQuotedFiles) {
  TempDir dir;
  ProcessOptions options;
  options.stdOutFile = FilePath(dir.file("out file"));
  // The apostrophe and the spaces in these names check the quoting of the redirections.
  options.stdErrFile = FilePath(dir.file("it's err"));

  TestChild child("echo hi", options);
  EXPECT_EQ(child.exe(), "/bin/sh");
  // An apostrophe cannot stand inside single quotes, so the quotes are closed, the apostrophe is
  // added in double quotes, and the single quotes are opened again.
  EXPECT_EQ(child.args(),
            (std::vector<std::string>{"-c", "echo hi > '" + dir.file("out file") + "' 2> '" +
                                                dir.file("it'\"'\"'s err") + "'"}));

  ProcessResult result;
  // The redirections apply to the command line's last command, hence the braces.
  ASSERT_FALSE(runCommand("{ echo hi; echo oops >&2; }", options, &result));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.stdoutText, "");
  EXPECT_EQ(result.stderrText, "");
  EXPECT_EQ(readFile(dir.file("out file")), "hi\n");
  EXPECT_EQ(readFile(dir.file("it's err")), "oops\n");
}

TEST(ChildProcessLaunch, OutputFilesAreRefusedByTheProgramAndTerminalForms) {
  TempDir dir;
  ProcessOptions options;
  options.stdOutFile = FilePath(dir.file("out"));
  {
    LogCapture log;
    ProcessResult result;
    // The option is reported in the log and otherwise ignored: the program still runs and its
    // output arrives in the result.
    ASSERT_FALSE(runProgram("/bin/echo", {"hi"}, options, &result));
    EXPECT_EQ(result.stdoutText, "hi\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
    EXPECT_TRUE(log.contains(LogLevel::ERROR,
                             "stdOutFile/stdErrFile options cannot be used with runProgram"));
  }
  {
    LogCapture log;
    options.terminalShell = FilePath("/bin/sh");
    options.terminalShellArgs = {"-i"};
    // The message is logged on construction, so this terminal is never started.
    TestChild terminal(options);
    EXPECT_EQ(terminal.exe(), "/bin/sh");
    EXPECT_EQ(terminal.args(), (std::vector<std::string>{"-i"}));
    EXPECT_TRUE(log.contains(
        LogLevel::ERROR, "stdOutFile/stdErrFile options cannot be used with interactive terminal"));
  }
}

// ----- Operations on a running child -----

TEST(ChildProcessOperations, PseudoterminalInterruptAndResize) {
  ProcessOptions options;
  // Columns come first here, whereas stty prints rows first, so 90 by 30 shows up as "30 90".
  options.pseudoterminal = TerminalSize{90, 30};

  // The shell waits in `read x` until the test has resized the terminal, so the second stty is
  // sure to see the new size.
  TestChild resized("/bin/sh", {"-c", "stty size; echo ready; read x; stty size"}, options);
  ASSERT_FALSE(resized.run());
  EXPECT_NE(resized.readUntil("ready").find("30 90"), std::string::npos);
  ASSERT_FALSE(resized.ptySetSize(100, 40));
  ASSERT_FALSE(resized.writeToStdin("go\n", false));
  EXPECT_NE(resized.readRest().find("40 100"), std::string::npos);
  const int resizedStatus = resized.reap();
  EXPECT_TRUE(WIFEXITED(resizedStatus) && WEXITSTATUS(resizedStatus) == 0);
  resized.close();

  // exec puts sleep in the shell's place under the same pid, so the process reaped below is the
  // one the interrupt kills.
  TestChild interrupted("/bin/sh", {"-c", "echo ready; exec sleep 1000"}, options);
  ASSERT_FALSE(interrupted.run());
  interrupted.readUntil("ready");
  ASSERT_FALSE(interrupted.ptyInterrupt());
  const int status = interrupted.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  interrupted.close();
}

TEST(ChildProcessOperations, TerminalOperationsOnPipesAreNotSupported) {
  // A child on pipes has no terminal, so both operations must answer with an error code even
  // though the child was started properly.
  TestChild child("/bin/true", {}, ProcessOptions());
  ASSERT_FALSE(child.run());
  EXPECT_EQ(child.ptyInterrupt().getCode(), EOPNOTSUPP);
  EXPECT_EQ(child.ptySetSize(80, 24).getCode(), EOPNOTSUPP);
  child.reap();
  child.close();
}

TEST(ChildProcessOperations, Terminate) {
  TestChild notStarted("/bin/true", {}, ProcessOptions());
  // No process has been started yet, so there is nothing to signal and the answer is ESRCH.
  EXPECT_EQ(notStarted.terminate().getCode(), ESRCH);

  ProcessOptions group;
  group.ownProcessGroup = true;
  // The shell stays alive in `wait` with the sleep in the same process group. Waiting for "ready"
  // makes sure the shell is running its script before it is terminated.
  TestChild running("/bin/sh", {"-c", "echo ready; sleep 1000 & wait"}, group);
  ASSERT_FALSE(running.run());
  running.readUntil("ready");
  ASSERT_FALSE(running.terminate());
  const int status = running.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // The whole group got the signal: the background sleep has closed the pipe as well.
  EXPECT_EQ(running.readRest(), "");
  // The group is gone now; terminating it again is no failure.
  EXPECT_FALSE(running.terminate());
  running.close();
}

TEST(ChildProcessOperations, WriteToStdinWithEofAndEmptyText) {
  TestChild child("/bin/cat", {}, ProcessOptions());
  ASSERT_FALSE(child.run());
  ASSERT_FALSE(child.writeToStdin("abc", false));
  // The empty text writes nothing; the flag ends the input. cat finishes only then, and readRest
  // below would otherwise never return.
  ASSERT_FALSE(child.writeToStdin("", true));
  EXPECT_EQ(child.readRest(), "abc");
  const int status = child.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  child.close();
}

// ----- Running as another account -----

TEST(ChildProcessUser, UnswitchableUserNeverRunsTheProgram) {
  TempDir dir;
  ProcessOptions options;
  options.switchToUser = "vx-no-such-account";
  ProcessResult result;
  // On this launch the failed switch shows up in the child's exit code, not as an error of the
  // call. The missing file proves that the command did not run under the caller's own account.
  ASSERT_FALSE(runCommand("touch '" + dir.file("ran") + "'", options, &result));
  EXPECT_NE(result.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

TEST(ChildProcessUser, ChildTakesTheAccountsIdsAndGroups) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  const AccountIds alice = idsOf("vx-alice");
  // The two launches switch accounts in code of their own, so ids and supplementary groups are
  // checked for each.
  for (bool threadSafe : {false, true}) {
    ProcessOptions options;
    options.threadSafe = threadSafe;
    options.switchToUser = "vx-alice";
    Probe probe = runProbe(options);
    EXPECT_EQ(probe["uid"], alice.uid) << "threadSafe " << threadSafe;
    EXPECT_EQ(probe["gid"], alice.gid) << "threadSafe " << threadSafe;
    EXPECT_EQ(probe["groups"], alice.groups) << "threadSafe " << threadSafe;

    options.switchToUser = "root";
    EXPECT_EQ(runProbe(options)["uid"], "0") << "threadSafe " << threadSafe;
  }
}

// Unlike the forking launch, the thread-safe one returns an error from run for an unknown account,
// and no pid is set.
TEST(ChildProcessUser, UnknownAccountInThreadSafeModeFailsTheRun) {
  ProcessOptions options;
  options.threadSafe = true;
  options.switchToUser = "vx-no-such-account";
  TestChild child("/bin/true", {}, options);
  EXPECT_TRUE(child.run());
  EXPECT_EQ(child.getPid(), -1);
}

// ----- Helpers -----

TEST(ProcessHelpers, PollOnlyOnMainThreadSwitch) {
  EXPECT_FALSE(pollOnlyOnMainThread());
  setPollOnlyOnMainThread(true);
  EXPECT_TRUE(pollOnlyOnMainThread());
  // The switch is shared by the whole process, so it is put back for the tests that follow.
  setPollOnlyOnMainThread(false);
  EXPECT_FALSE(pollOnlyOnMainThread());
}

TEST(ProcessHelpers, PosixCallRetriesInterruptedCalls) {
  int calls = 0;
  int result = 0;
  // The call fails twice with EINTR and returns 7 on the third try, so three calls are counted and
  // the caller sees neither failure.
  Error error = posixCall(
      [&calls]() {
        if (++calls < 3) {
          errno = EINTR;
          return -1;
        }
        return 7;
      },
      ERROR_LOCATION, &result);
  EXPECT_FALSE(error);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(result, 7);

  error = posixCall(
      []() {
        errno = EACCES;
        // Any other error ends the call at once: the code goes into the error and the raw -1 into
        // the result.
        return -1;
      },
      ERROR_LOCATION, &result);
  EXPECT_EQ(error.getCode(), EACCES);
  EXPECT_EQ(result, -1);

  LogCapture log;
  // Closing -1 must fail. This variant hands no error back, so the single log line is the only
  // trace of it.
  safePosixCall([]() { return ::close(-1); }, ERROR_LOCATION);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines().at(0).first, LogLevel::ERROR);
}

}  // namespace
}  // namespace core::system
