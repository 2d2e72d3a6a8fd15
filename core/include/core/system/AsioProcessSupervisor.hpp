// Starts asynchronous child processes on one I/O context and keeps each until its exit has
// been processed, so a caller may drop its own reference right after the start.

#ifndef CORE_SYSTEM_ASIO_PROCESS_SUPERVISOR_HPP
#define CORE_SYSTEM_ASIO_PROCESS_SUPERVISOR_HPP

#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>

#include <core/system/Process.hpp>

namespace boost::asio {
class io_context;
}

namespace core::system {

class AsioAsyncChildProcess;

// Any thread may call every operation. The caller's callbacks reach the child unchanged,
// except `onExit`: on exit the child is first removed from the supervisor, then the caller's
// `onExit` runs. Destroying the supervisor leaves the children running; exits reported after
// that call nothing.
class AsioProcessSupervisor {
 public:
  // The I/O context must outlive the supervisor.
  explicit AsioProcessSupervisor(boost::asio::io_context& ioContext);
  virtual ~AsioProcessSupervisor();
  AsioProcessSupervisor(const AsioProcessSupervisor&) = delete;
  AsioProcessSupervisor& operator=(const AsioProcessSupervisor&) = delete;

  // `pChild` receives the child before it is started, so also when its start fails; the
  // child's own error is returned unchanged.
  Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                   const ProcessOptions& options, const ProcessCallbacks& callbacks,
                   std::shared_ptr<AsioAsyncChildProcess>* pChild = nullptr);
  Error runCommand(const std::string& command, const ProcessOptions& options,
                   const ProcessCallbacks& callbacks,
                   std::shared_ptr<AsioAsyncChildProcess>* pChild = nullptr);

  bool hasRunningChildren();

  // Asks every child to terminate; with killDescendants its descendants get SIGKILL first.
  // Returns at once: the exits arrive later.
  void terminateAll(bool killDescendants = false);

  // True once no child is left. Positive infinity waits for that; not-a-date-time waits for
  // one notification; negative infinity never waits. Call it from a thread that the I/O
  // context does not need to process the exits.
  bool wait(const boost::posix_time::time_duration& maxWait =
                boost::posix_time::time_duration(boost::posix_time::pos_infin));

  struct Impl;

 private:
  std::shared_ptr<Impl> pImpl_;
};

}  // namespace core::system

#endif  // CORE_SYSTEM_ASIO_PROCESS_SUPERVISOR_HPP
