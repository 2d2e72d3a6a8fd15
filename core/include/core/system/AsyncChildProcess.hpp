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
#include <core/system/Subprocesses.hpp>

namespace core::system {

// Decides when to look at a child's subprocesses and working directory, so that polling the
// child often does not turn into scanning /proc often. Checks of the subprocesses run every
// `subprocessInterval` while the child produces output and four times as seldom once it has
// been quiet for `recentOutputDelay`; the working directory is read every `directoryInterval`.
class ChildProcessSubprocPoll {
 public:
  using SubprocessLister = std::function<std::vector<SubprocInfo>(pid_t)>;
  using DirectoryLister = std::function<FilePath(pid_t)>;

  // An empty lister switches that check off.
  ChildProcessSubprocPoll(pid_t pid, boost::posix_time::time_duration recentOutputDelay,
                          boost::posix_time::time_duration subprocessInterval,
                          boost::posix_time::time_duration directoryInterval,
                          SubprocessLister subprocessLister, std::vector<std::string> listedNames,
                          DirectoryLister directoryLister);
  virtual ~ChildProcessSubprocPoll();
  ChildProcessSubprocPoll(const ChildProcessSubprocPoll&) = delete;
  ChildProcessSubprocPoll& operator=(const ChildProcessSubprocPoll&) = delete;

  // One step; `hadOutput` says whether the child delivered output since the last step. True
  // when a subprocess or working-directory check ran in this step.
  bool poll(bool hadOutput);
  void stop();

  bool hasUnlistedSubprocess() const { return unlistedSubprocess_; }
  bool hasListedSubprocess() const { return listedSubprocess_; }
  bool hasRecentOutput() const { return recentOutput_; }
  FilePath getCwd() const { return workingDirectory_; }

 private:
  bool pollSubprocesses(const boost::posix_time::ptime& now);
  bool pollWorkingDirectory(const boost::posix_time::ptime& now);

  pid_t pid_;
  boost::posix_time::ptime nextSubprocessCheck_;
  boost::posix_time::ptime recentOutputUntil_;
  boost::posix_time::ptime nextDirectoryCheck_;
  bool unlistedSubprocess_ = true;
  bool listedSubprocess_ = false;
  bool recentOutput_ = true;
  FilePath workingDirectory_;
  bool quietCheckScheduled_ = false;
  bool stopped_ = false;
  boost::posix_time::time_duration recentOutputDelay_;
  boost::posix_time::time_duration subprocessInterval_;
  boost::posix_time::time_duration directoryInterval_;
  SubprocessLister subprocessLister_;
  std::vector<std::string> listedNames_;
  DirectoryLister directoryLister_;
};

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
