// Runs several polled child processes for a program that drives them from its own loop.

#ifndef CORE_SYSTEM_PROCESS_SUPERVISOR_HPP
#define CORE_SYSTEM_PROCESS_SUPERVISOR_HPP

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <shared_core/Error.hpp>

#include <core/system/Process.hpp>

namespace core::system {

// Callbacks that collect a child's output and hand a ProcessResult to `onCompleted` at its
// exit; `input`, when not empty, is written to the child's stdin (then end of input) when it
// starts. An empty `onErrored` leaves onError empty, so that a read error is logged and the
// child terminated, and `onCompleted` still runs with the exit code.
ProcessCallbacks createProcessCallbacks(
    const std::string& input, const std::function<void(const ProcessResult&)>& onCompleted,
    const std::function<void(const Error&)>& onErrored = {});

// The children's callbacks run inside `poll`, on the polling thread, under the supervisor's
// recursive lock, so a callback may start further children. `terminateAll`,
// `hasRunningChildren` and `hasBusyChildren` belong to the polling thread too.
class ProcessSupervisor {
 public:
  using CompletionHandler = std::function<void(const ProcessResult&)>;

  ProcessSupervisor();
  virtual ~ProcessSupervisor();
  ProcessSupervisor(const ProcessSupervisor&) = delete;
  ProcessSupervisor& operator=(const ProcessSupervisor&) = delete;

  Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                   const ProcessOptions& options, const ProcessCallbacks& callbacks);
  Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                   const std::string& input, const ProcessOptions& options,
                   const CompletionHandler& onCompleted);
  Error runCommand(const std::string& command, const ProcessOptions& options,
                   const ProcessCallbacks& callbacks);
  Error runCommand(const std::string& command, const std::string& input,
                   const ProcessOptions& options, const CompletionHandler& onCompleted);
  Error runCommand(const std::string& command, const ProcessOptions& options,
                   const CompletionHandler& onCompleted);
  Error runTerminalShell(const ProcessOptions& options, const ProcessCallbacks& callbacks);

  // Polls every child once; true while children remain. A call from inside a callback of
  // this very poll returns true at once.
  bool poll();

  // Polls every pollingInterval until no child is left (true) or maxWait has passed (false;
  // not-a-date-time means no limit).
  bool wait(const boost::posix_time::time_duration& pollingInterval,
            const boost::posix_time::time_duration& maxWait);

  // Asks each child to terminate; they leave through later polls once they have exited.
  void terminateAll();

  bool hasRunningChildren();

  // Whether a child not excluded from activity has subprocesses or recent output.
  bool hasBusyChildren();

  struct Impl;

 private:
  std::unique_ptr<Impl> pImpl_;
  std::recursive_mutex mutex_;
};

}  // namespace core::system

#endif  // CORE_SYSTEM_PROCESS_SUPERVISOR_HPP
