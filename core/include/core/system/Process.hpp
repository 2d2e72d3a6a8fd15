// How a child program is started (options), what a run to completion hands back (result),
// how an asynchronous child reports its life (callbacks and the handle they receive), and
// the one-call runners: shell commands and programs to completion, and functions run in a
// forked child under another identity.

#ifndef CORE_SYSTEM_PROCESS_HPP
#define CORE_SYSTEM_PROCESS_HPP

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/system/Environment.hpp>

namespace core::system {

struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

struct ProcessOptions {
  // Present: exactly these variables, in list order (an empty list gives none at all).
  // Absent: the child inherits this process's environment.
  std::optional<Options> environment;
  bool ownProcessGroup = false;
  // The kernel sends the child SIGTERM when the thread that started it ends.
  bool dieWithParent = false;
  // On a pseudo-terminal, keep output processing and echo instead of raw mode.
  bool cookedTerminal = false;
  // Takes precedence over ownProcessGroup.
  bool newSession = false;
  // Present: the child runs on a new pseudo-terminal of this size instead of three pipes.
  std::optional<TerminalSize> pseudoterminal;
  int terminalColumns = 80;
  int terminalRows = 25;
  FilePath terminalShell;
  std::vector<std::string> terminalShellArgs;
  bool stderrToStdout = false;
  bool reportSubprocesses = false;
  std::vector<std::string> listedSubprocesses;
  bool trackWorkingDirectory = false;
  // The child makes only calls that are safe after a fork in a multi-threaded process.
  bool threadSafe = false;
  // threadSafe mode: before the program starts, the child makes this process's effective user
  // and group its real, effective and saved ones, so that a program started by a process that
  // lowered only its effective user cannot take the real (root) user back.
  bool effectiveIdsOnly = false;
  bool callbacksOnMainThread = true;
  // The child on an I/O context (AsioAsyncChildProcess) only: how long terminate waits for
  // the exit before it sends SIGKILL; empty: never, the owner kills a child that stays.
  std::optional<std::chrono::milliseconds> terminateGrace = std::chrono::seconds(30);
  // The child on an I/O context only, with ownProcessGroup or newSession: its own exit is
  // watched, not only the end of its output; once it has exited, what is left of its group
  // is sent SIGTERM, and its exit is reported when its output has ended, or 5 s later when a
  // descendant still holds the output open.
  bool endGroupAtExit = false;
  // The asynchronous child's output reads: at most this many bytes a chunk. Above 1024 they
  // start at 1024 and grow while they come back full, so a quiet child holds little and one
  // that writes much (a plugin's long answer) is read in few large pieces.
  std::size_t maxReadSize = 1024;
  // The child on an I/O context only, on pipes (ignored on a pseudo-terminal): the child's
  // whole standard input, which is closed after it. What the pipe takes at once is written before
  // the child starts, and the pipe is closed then when that is all of it, so a child that reads its
  // input to the end needs nothing more from this process; the rest is written as asyncWriteToStdin
  // does.
  std::optional<std::string> initialStdin;
  // Only the shell-command form honours these two: they become redirections.
  FilePath stdOutFile;
  FilePath stdErrFile;
  // Runs in the child after the user switch (not in threadSafe mode).
  std::function<void()> afterFork;
  // Not applied in threadSafe mode.
  FilePath workingDirectory;
  // Empty: no switch; "root": root.
  std::string switchToUser;
  bool excludeFromActivity = false;
};

struct ProcessResult {
  std::string stdoutText;
  std::string stderrText;
  // The exit value; 128 plus the signal number for a child killed by a signal; the raw wait
  // status for any other ending; -1 when the wait failed.
  int exitCode = -1;
  // The signal that ended the child; 0 when it exited (or was not waited for).
  int signal = 0;
};

// The handle an asynchronous child hands to each of its callbacks.
class ProcessOperations : public std::enable_shared_from_this<ProcessOperations> {
 public:
  virtual ~ProcessOperations() = default;

  virtual Error writeToStdin(const std::string& input, bool eof) = 0;
  virtual Error ptySetSize(int columns, int rows) = 0;
  virtual Error ptyInterrupt() = 0;
  virtual Error terminate() = 0;
  virtual pid_t getPid() = 0;
};

struct ProcessCallbacks {
  std::function<void(ProcessOperations&)> onStarted;
  // False makes the child terminate itself.
  std::function<bool(ProcessOperations&)> onPoll;
  std::function<void(ProcessOperations&, const std::string&)> onStdout;
  std::function<void(ProcessOperations&, const std::string&)> onStderr;
  std::function<void(ProcessOperations&, const std::vector<unsigned char>&)> onRawOutput;
  // Without it the child logs the error and terminates itself.
  std::function<void(ProcessOperations&, const Error&)> onError;
  std::function<void(int)> onExit;
  // (an unlisted subprocess was seen, a listed subprocess was seen)
  std::function<void(bool, bool)> onSubprocessState;
  std::function<void(const FilePath&)> onWorkingDirectory;
};

// Runs `command` with "/bin/sh -c" to completion. A command that runs and exits non-zero is
// no error: its status is in the result. Without a result record the call returns once the
// child is started and its input written, without waiting for it.
Error runCommand(const std::string& command, const std::string& input,
                 const ProcessOptions& options, ProcessResult* pResult);
Error runCommand(const std::string& command, const ProcessOptions& options, ProcessResult* pResult);

// The same for a program and its arguments (the program itself not among them).
Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                 const std::string& input, const ProcessOptions& options, ProcessResult* pResult);
Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                 const ProcessOptions& options, ProcessResult* pResult);

// While on, polled children whose options ask for it are polled on the main thread only.
// Set it at start-up, before any child is polled. Off at start.
void setPollOnlyOnMainThread(bool onlyOnMainThread);
bool pollOnlyOnMainThread();

// Runs `function` in a forked child and waits for it. The child's exit status is the
// function's result: 0 is success, n the system error n, death by a signal the system error
// 128 plus the signal. With a user name the child first becomes that user (its uid, primary
// group and group list); an empty name keeps the caller's identity.
Error forkAndRun(const std::function<int()>& function, const std::string& username);

// The same with the child taking root back (possible when the real user is root).
Error forkAndRunAsRoot(const std::function<int()>& function);

// Sends `signal` to each process, from a child that has taken root back. A process that is
// gone is no failure; the result carries the errno of the last other failure.
Error sendSignalToSpecifiedChildProcesses(const std::vector<pid_t>& pids, int signal);

// The same for every process below this one whose executable name is one of `names`
// exactly. A failed listing is returned and nothing is signalled.
Error signalProcessesByExecutable(const std::set<std::string>& names, int signal);

}  // namespace core::system

#endif  // CORE_SYSTEM_PROCESS_HPP
