// A child process driven by polling from its owner's loop: each poll reads what the child has
// written so far, notices its end and reports both through the process callbacks. It can also
// watch, on a slower timetable of its own, which subprocesses the child has and where its
// working directory is.

#ifndef CORE_SYSTEM_ASYNC_CHILD_PROCESS_HPP
#define CORE_SYSTEM_ASYNC_CHILD_PROCESS_HPP

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <core/system/ChildProcess.hpp>
#include <core/system/Process.hpp>

namespace core::system {

// Polled from one thread at a time; every callback runs inside `poll` on that thread. The
// owner stores the callbacks after `run` has succeeded and stops polling once `exited` is
// true. The destructor neither signals nor reaps the child.
class AsyncChildProcess : public ChildProcess {
 public:
  // stdOutFile and stdErrFile are not used by this form (logged at WARNING).
  AsyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                    const ProcessOptions& options);
  // A shell command line; stdOutFile and stdErrFile become redirections.
  AsyncChildProcess(const std::string& command, const ProcessOptions& options);
  // The interactive terminal: terminalShell with terminalShellArgs.
  explicit AsyncChildProcess(const ProcessOptions& options);
  ~AsyncChildProcess() override;

  // One non-blocking step: reads both streams, checks for the exit, runs the subprocess
  // checks that are due. Only after a successful `run`, and never after `exited`.
  void poll();

  Error terminate() override;

  // Until the first poll: true, false, the empty path and true.
  bool hasUnlistedSubprocess() override;
  bool hasListedSubprocess() override;
  FilePath currentWorkingDirectory() override;
  bool producedRecentOutput() override;

  virtual bool exited();

  ProcessCallbacks callbacks;

 protected:
  // To onError when set; otherwise logged and the child terminated.
  void reportError(const Error& error);

 private:
  // Reads the child's excludeFromActivity option.
  friend class ProcessSupervisor;

  struct AsyncImpl;

  // Reads one stream; true when a non-empty chunk went to its callback.
  bool readStream(bool isStdout);

  std::unique_ptr<AsyncImpl> pAsyncImpl_;
};

}  // namespace core::system

#endif  // CORE_SYSTEM_ASYNC_CHILD_PROCESS_HPP
