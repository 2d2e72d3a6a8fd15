/*
 * Checks signal blocking, disposition changes, sending and child reaping against what the kernel
 * reports, not just the library's return values. Masks are read back from procfs, dispositions
 * through sigaction, and child state through waitpid or /proc. A mask belongs to a thread and a
 * disposition to the whole process, so tests that alter them hold a guard declared ahead of any
 * SignalBlocker: destruction runs in reverse, the blocker restores first and the guard has the
 * last word. Forked children leave through _exit, which skips the exit handlers inherited from the
 * test program.
 */
#include <core/system/Signals.hpp>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::system {
namespace {

// The calling thread's blocked set as the kernel reports it.
std::uint64_t blockedSignals() {
  // Masks are per thread, so the path names the calling thread's own task entry; /proc/self/status
  // would show the main thread's mask.
  const std::string path = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/status";
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    // The seven characters of the label are skipped and stoull passes over the tab before the hex
    // digits. A line ending in 0000000000000200 gives 0x200, which is signal 10 alone.
    if (line.rfind("SigBlk:", 0) == 0)
      return std::stoull(line.substr(7), nullptr, 16);
  }
  // Zero is also a valid mask, so a failure is recorded to keep a missing line from passing as an
  // empty mask.
  ADD_FAILURE() << "no SigBlk line in " << path;
  return 0;
}

// Signal numbers start at 1 but mask bits at 0, so SIGHUP (1) maps to 0x1 and SIGKILL (9) to
// 0x100. The argument must lie in 1 to 64, or the shift is undefined.
std::uint64_t bit(int signal) {
  return std::uint64_t{1} << (signal - 1);
}

// Restores the thread's mask whatever a test did to it.
class MaskGuard {
 public:
  // With a null new set the call only queries, and its first argument has no effect.
  MaskGuard() { ::pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
  ~MaskGuard() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// Puts a signal's disposition back after a test changed it.
class DispositionGuard {
 public:
  explicit DispositionGuard(int signal) : signal_(signal) { ::sigaction(signal, nullptr, &saved_); }
  ~DispositionGuard() { ::sigaction(signal_, &saved_, nullptr); }

 private:
  int signal_;
  struct sigaction saved_;
};

// A zombie still has its /proc entry, so this stays true until the process has been reaped.
bool processExists(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// The state letter follows the command name, which stands in parentheses and may hold a ')'
// itself, so the search runs from the end. In "42 (a) b) Z 1" the last ')' is at index 8 and the
// state at 10. A process that is gone yields empty text and so '?'.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(Signals, BlockAllKeepsFaultSignalsAndDestructionRestores) {
  MaskGuard guard;
  const std::uint64_t before = blockedSignals();
  {
    SignalBlocker blocker;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call means that
    // it succeeded.
    ASSERT_FALSE(blocker.blockAll());
    const std::uint64_t blocked = blockedSignals();
    for (int signal = 1; signal <= 64; ++signal) {
      const bool fault =
          signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
      // The kernel never blocks SIGKILL and SIGSTOP; the C library keeps its two internal
      // real-time signals out of every mask.
      const bool unblockable =
          signal == SIGKILL || signal == SIGSTOP || signal == 32 || signal == 33;
      if (unblockable)
        continue;
      EXPECT_EQ((blocked & bit(signal)) != 0, !fault) << "signal " << signal;
    }
  }
  EXPECT_EQ(blockedSignals(), before);
}

TEST(Signals, UnusedBlockerLeavesMaskAlone) {
  MaskGuard guard;
  // SIGUSR2 is blocked beforehand so that a blocker which wrote back an empty mask on destruction
  // would be noticed.
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const std::uint64_t before = blockedSignals();
  { SignalBlocker blocker; }
  {
    // A refused block must count as no block at all, or the destructor would write back a mask
    // that was never saved.
    SignalBlocker failed;
    EXPECT_TRUE(failed.block(static_cast<SignalType>(10)));
  }
  EXPECT_EQ(blockedSignals(), before);
}

TEST(Signals, SecondBlockKeepsFirstSignalAfterDestruction) {
  MaskGuard guard;
  // Starting from an empty mask allows whole masks to be compared with exact values below.
  ASSERT_FALSE(clearSignalMask());
  {
    SignalBlocker blocker;
    ASSERT_FALSE(blocker.block(SigUsr1));
    ASSERT_FALSE(blocker.block(SigUsr2));
    EXPECT_EQ(blockedSignals(), bit(SIGUSR1) | bit(SIGUSR2));
  }
  // The second call saved a mask that already held SIGUSR1.
  EXPECT_EQ(blockedSignals(), bit(SIGUSR1));
}

TEST(Signals, ClearSignalMaskUnblocksEverything) {
  MaskGuard guard;
  SignalBlocker blocker;
  ASSERT_FALSE(blocker.blockAll());
  ASSERT_FALSE(clearSignalMask());
  EXPECT_EQ(blockedSignals(), 0u);
  // The mask is already empty here, so this checks only the return value: an int, where 0 is
  // success.
  EXPECT_EQ(unblockAllSignals(), 0);
}

TEST(Signals, UnknownTypeIsRefusedAndChangesNothing) {
  MaskGuard guard;
  const auto unknown = static_cast<SignalType>(10);
  const std::uint64_t maskBefore = blockedSignals();

  // Dispositions of every table signal, to show nothing moved.
  const std::vector<int> table = {SIGINT,  SIGHUP,  SIGABRT, SIGSEGV, SIGILL,
                                  SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGTERM};
  // Takes a snapshot of the handler pointers in table order, so two snapshots can be compared as
  // plain vectors.
  auto dispositions = [&table]() {
    std::vector<void (*)(int)> handlers;
    for (int signal : table) {
      struct sigaction action;
      ::sigaction(signal, nullptr, &action);
      handlers.push_back(action.sa_handler);
    }
    return handlers;
  };
  const auto before = dispositions();

  SignalBlocker blocker;
  struct Case {
    const char* name;
    Error error;
  };
  // The four calls run while this array is initialised, so both snapshots of the earlier state
  // have to be taken above it.
  const Case cases[] = {
      {"block", blocker.block(unknown)},
      {"ignoreSignal", ignoreSignal(unknown)},
      {"useDefaultSignalHandler", useDefaultSignalHandler(unknown)},
      {"handleSignal", handleSignal(unknown, [](int) {})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.getCode(), EINVAL) << c.name;
    EXPECT_EQ(c.error.getName(), "system") << c.name;
  }
  EXPECT_EQ(blockedSignals(), maskBefore);
  EXPECT_EQ(dispositions(), before);

  // Clearing errno first proves that EINVAL comes from this call, which reports through -1 and
  // errno instead of an Error.
  errno = 0;
  EXPECT_EQ(sendSignalToSelf(unknown), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Its address is all that matters: the test looks for it in sa_handler and raises no signal.
void noteSignal(int) {}

TEST(Signals, DispositionsFollowTheTable) {
  struct Case {
    SignalType type;
    int signal;
  };
  const Case cases[] = {{SigInt, SIGINT},   {SigHup, SIGHUP},   {SigAbrt, SIGABRT},
                        {SigSegv, SIGSEGV}, {SigIll, SIGILL},   {SigUsr1, SIGUSR1},
                        {SigUsr2, SIGUSR2}, {SigPipe, SIGPIPE}, {SigChld, SIGCHLD},
                        {SigTerm, SIGTERM}};
  for (const Case& c : cases) {
    // One guard per row puts the disposition back at the end of each pass, and also when an ASSERT
    // returns early.
    DispositionGuard guard(c.signal);
    struct sigaction action;

    ASSERT_FALSE(ignoreSignal(c.type)) << c.signal;
    ::sigaction(c.signal, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_IGN) << c.signal;

    ASSERT_FALSE(handleSignal(c.type, noteSignal)) << c.signal;
    ::sigaction(c.signal, nullptr, &action);
    EXPECT_EQ(action.sa_handler, &noteSignal) << c.signal;

    ASSERT_FALSE(useDefaultSignalHandler(c.type)) << c.signal;
    ::sigaction(c.signal, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << c.signal;
  }
}

TEST(Signals, SendSignalToSelfDelivers) {
  MaskGuard guard;
  DispositionGuard disposition(SIGUSR1);
  SignalBlocker blocker;
  // Blocking keeps the signal pending, where sigpending can see it. Unblocked and with the default
  // action, SIGUSR1 would end the test process.
  ASSERT_FALSE(blocker.block(SigUsr1));
  EXPECT_EQ(sendSignalToSelf(SigUsr1), 0);
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(::sigismember(&pending, SIGUSR1), 1);
  // This has to happen before the blocker is destroyed, since its destructor may unblock SIGUSR1
  // and let a pending one through.
  ASSERT_FALSE(ignoreSignal(SigUsr1));  // discards the pending one
}

TEST(Signals, IgnoreTerminalSignals) {
  DispositionGuard hup(SIGHUP), tstp(SIGTSTP), ttou(SIGTTOU), ttin(SIGTTIN);
  ASSERT_FALSE(ignoreTerminalSignals());
  for (int signal : {SIGHUP, SIGTSTP, SIGTTOU, SIGTTIN}) {
    struct sigaction action;
    ::sigaction(signal, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_IGN) << signal;
  }
}

TEST(Signals, KillAndRunningOnGoneProcess) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    ::_exit(0);
  // Reaping matters here: kill still succeeds on a zombie, so ESRCH appears only after the wait.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

  Error error = killProcess(pid);
  EXPECT_EQ(error.getCode(), ESRCH);
  EXPECT_FALSE(isProcessRunning(pid));
  EXPECT_TRUE(isProcessRunning(::getpid()));
  // Signal 0 delivers nothing and only checks that the process can be signalled.
  EXPECT_FALSE(killProcess(::getpid(), 0));
}

TEST(Signals, KillProcessSendsTheSignal) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  // The child needs no handshake, as the default action of SIGUSR2 ends it whether the signal
  // arrives before or during pause.
  ASSERT_FALSE(killProcess(pid, SIGUSR2));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR2);

  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    ::pause();
    ::_exit(0);
  }
  // Without a second argument the signal is expected to be SIGTERM.
  ASSERT_FALSE(killProcess(second));
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Signals, IgnoreChildExitsLeavesNoZombie) {
  DispositionGuard guard(SIGCHLD);
  ASSERT_FALSE(ignoreChildExits());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    ::_exit(0);
  // With exits ignored, waiting blocks until the child is gone and then finds no child.
  int result = 0;
  while ((result = ::waitpid(pid, nullptr, 0)) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(processExists(pid));
}

TEST(Signals, ReapChildrenReapsAllAndKeepsErrno) {
  DispositionGuard disposition(SIGCHLD);
  MaskGuard mask;
  ASSERT_FALSE(reapChildren());

  // Hold SIGCHLD back until all ten are zombies, so one delivery has to reap them all.
  SignalBlocker blocker;
  ASSERT_FALSE(blocker.block(SigChld));

  // The children inherit both ends. Each closes its copy of the write end, because read reports
  // end of file only once every copy is closed; a child that kept one would hold up itself and its
  // siblings.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 10; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(release[1]);
      char c;
      while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(release[0]);
  ::close(release[1]);  // all ten read end of file and exit together

  for (pid_t pid : children) {
    // Polling the state leaves the zombie in place, whereas waiting for the child would take it
    // away from the handler under test.
    while (processState(pid) != 'Z')
      ::usleep(1000);
  }

  struct sigaction action;
  ::sigaction(SIGCHLD, nullptr, &action);
  // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR in
  // unrelated code.
  EXPECT_EQ(action.sa_flags & SA_RESTART, SA_RESTART);

  // The handler runs as the mask is lifted, in the middle of this code.
  errno = EDOM;
  // POSIX has at least one pending, newly unblocked signal delivered before the call returns, so
  // the checks below need no further wait.
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGCHLD);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // A loop that reaps until no child is left ends with waitpid setting ECHILD, so EDOM survives
  // only if the handler puts errno back.
  EXPECT_EQ(errno, EDOM);

  for (pid_t pid : children)
    EXPECT_FALSE(processExists(pid)) << pid;
}

}  // namespace
}  // namespace core::system
