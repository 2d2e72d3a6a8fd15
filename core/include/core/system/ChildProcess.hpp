// Starting one child program on pipes or a pseudo-terminal, and the synchronous child that
// runs it to completion.

#ifndef CORE_SYSTEM_CHILD_PROCESS_HPP
#define CORE_SYSTEM_CHILD_PROCESS_HPP

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <core/system/Process.hpp>

namespace core::system {

// Closes `fd`, retrying while interrupted; a failure is logged.
void safeClose(int fd, const ErrorLocation& location);
void closePipe(int fds[2], const ErrorLocation& location);
void closePipe(int readFd, int writeFd, const ErrorLocation& location);

// Starts one child program and holds the parent's ends of its standard streams. It never
// waits for the child or reads its output; that is for the subclasses, which also close the
// descriptors and reap the child (the destructor does neither). One thread drives a child.
class ChildProcess : public ProcessOperations {
 public:
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() override;

  // Success means a child process exists, not that the program was executed: a failed exec
  // shows as an early exit with the exec's errno as status.
  Error run();

  Error writeToStdin(const std::string& input, bool eof) override;
  Error ptySetSize(int columns, int rows) override;
  Error ptyInterrupt() override;
  Error terminate() override;
  pid_t getPid() override;

  virtual bool hasUnlistedSubprocess();
  virtual bool hasListedSubprocess();
  virtual FilePath currentWorkingDirectory();
  virtual bool producedRecentOutput();

  struct Impl;

 protected:
  ChildProcess();

  // A program and its arguments (the program not among them).
  void init(const std::string& exe, const std::vector<std::string>& args,
            const ProcessOptions& options);
  // A shell command line for "/bin/sh -c", with stdOutFile and stdErrFile as redirections.
  void init(const std::string& command, const ProcessOptions& options);
  // The interactive terminal: terminalShell with terminalShellArgs.
  void init(const ProcessOptions& options);

  Error readAllStdout(std::string* pOutput);
  Error readAllStderr(std::string* pOutput);

  // Appends what `fd` gives to `pOutput`, 512 bytes at a time. End of input (also a terminal
  // whose other side has gone) sets `pEof`; EAGAIN ends the call with `pEof` clear.
  static Error readPipe(int fd, std::string* pOutput, bool* pEof = nullptr);

  Impl& impl() { return *pImpl_; }
  const std::string& exe() const { return exe_; }
  const std::vector<std::string>& args() const { return args_; }
  const ProcessOptions& options() const { return options_; }

 private:
  std::unique_ptr<Impl> pImpl_;
  std::string exe_;
  std::vector<std::string> args_;
  ProcessOptions options_;
};

// Runs a child on pipes to completion on the calling thread.
class SyncChildProcess : public ChildProcess {
 public:
  // stdOutFile and stdErrFile are not used by this form (logged).
  SyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                   const ProcessOptions& options);
  SyncChildProcess(const std::string& command, const ProcessOptions& options);
  ~SyncChildProcess() override;

  // Starts the child, gives it `input` on its stdin (then end of input), collects both
  // output streams and waits for it. A pseudo-terminal is refused with EOPNOTSUPP.
  Error run(const std::string& input, ProcessResult* pResult);

  Error waitForExit(ProcessResult* pResult);

 private:
  struct Readers;
  void startReaders(ProcessResult* pResult, Readers* pReaders);
  Error finishWait(ProcessResult* pResult, Readers* pReaders);
};

}  // namespace core::system

#endif  // CORE_SYSTEM_CHILD_PROCESS_HPP
