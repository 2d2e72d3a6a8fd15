// A child process whose standard streams are served on an I/O context: output is read as it
// comes and handed to the callbacks, stdin text is queued and written in order, and the exit
// is reported once both output streams have ended (or after terminate; or, for a child whose
// exit is watched, within 5 s of its exit).

#ifndef CORE_SYSTEM_ASIO_ASYNC_CHILD_PROCESS_HPP
#define CORE_SYSTEM_ASIO_ASYNC_CHILD_PROCESS_HPP

#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <core/system/AsyncChildProcess.hpp>
#include <core/system/Process.hpp>

namespace boost::asio {
class io_context;
}

namespace core::system {

class IAsioAsyncChildProcess {
 public:
  // Starts the child and the reading of its output. Called once.
  virtual Error run(const ProcessCallbacks& callbacks) = 0;
  // Queues `input` for the child's stdin; eof closes stdin once it has been written. Any
  // thread may call it, also from a callback.
  virtual void asyncWriteToStdin(const std::string& input, bool eof) = 0;
  // True from the moment the child's end was detected (or it was killed).
  virtual bool exited() = 0;
  // Sends the child the terminate signal and makes sure its exit is reported: SIGKILL and
  // exit code 137 when it is still alive after the options' terminate grace (30 s unless set;
  // without one the exit is awaited however long it takes).
  virtual Error terminate() = 0;
  // Collects the ended child without the I/O context and reports nothing: for an owner whose
  // context no longer runs, so that no child is left a zombie. True once it is collected.
  virtual bool reap() = 0;

 protected:
  // Objects are owned as the concrete class; never deleted through this interface.
  ~IAsioAsyncChildProcess() = default;
};

// Threads: `onStdout` and `onStderr` run on the I/O thread that completed the read, holding no
// lock, one chunk (1 to 1024 bytes) at a time per stream; `onError` and `onExit` are queued on
// the I/O context. Without terminate, every output chunk has been delivered before `onExit`
// runs. Other members of the callbacks are not used.
//
// Own it through a shared pointer: completions keep the object alive while they call a
// callback and do nothing once it is gone. Destroying it while the child runs calls nothing
// afterwards (except an `onExit` already queued) and leaves the child alone.
class AsioAsyncChildProcess : public IAsioAsyncChildProcess, public AsyncChildProcess {
 public:
  // The I/O context must outlive the object. Nothing is started here.
  AsioAsyncChildProcess(boost::asio::io_context& ioContext, const std::string& exe,
                        const std::vector<std::string>& args, const ProcessOptions& options);
  AsioAsyncChildProcess(boost::asio::io_context& ioContext, const std::string& command,
                        const ProcessOptions& options);
  ~AsioAsyncChildProcess() override;

  // A child on a pseudo-terminal has no stderr stream and is refused with the bad-descriptor
  // error (the child is then sent the terminate signal).
  Error run(const ProcessCallbacks& callbacks) override;
  void asyncWriteToStdin(const std::string& input, bool eof) override;
  bool exited() override;
  Error terminate() override;
  bool reap() override;
  // Paused, the child's output is left unread once the reads under way have ended: it waits
  // in the pipes, and a child that writes more blocks once they are full (its exit is then
  // reported only after the output has been resumed and read, or after terminate). Any thread,
  // also from a callback.
  void pauseOutput(bool paused);

  // This class watches no subprocesses: true, false, the empty path and false.
  bool hasUnlistedSubprocess() override;
  bool hasListedSubprocess() override;
  FilePath currentWorkingDirectory() override;
  bool producedRecentOutput() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> pImpl_;
};

}  // namespace core::system

#endif  // CORE_SYSTEM_ASIO_ASYNC_CHILD_PROCESS_HPP
