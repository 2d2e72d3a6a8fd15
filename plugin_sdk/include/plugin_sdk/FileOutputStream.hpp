// The output stream of a job whose output goes to files: waits until the files exist for the
// job's user, follows them with `tail` run as that user through the sandbox helper, and turns
// what the tails print into output chunks. One tail per file; one for a file that receives
// both streams.

#ifndef PLUGIN_SDK_FILE_OUTPUT_STREAM_HPP
#define PLUGIN_SDK_FILE_OUTPUT_STREAM_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <plugin_sdk/OutputStream.hpp>

namespace boost::asio {
class io_context;
}

namespace core::system {
class AsioAsyncChildProcess;
class AsioProcessSupervisor;
}  // namespace core::system

namespace job_launcher::impls {

class FileOutputStream : public OutputStream,
                         public std::enable_shared_from_this<FileOutputStream> {
 public:
  // An empty path means that output type is not wanted. The I/O context and the supervisor
  // must outlive the stream. Nothing starts before `init`.
  FileOutputStream(core::system::AsioProcessSupervisor& processSupervisor, bool follow,
                   const std::string& username, const core::FilePath& stdoutFile,
                   const core::FilePath& stderrFile, boost::asio::io_context& ioContext,
                   const DataCallback& onData, const ErrorCallback& onError,
                   std::uint64_t fileFindTimeoutSeconds);
  ~FileOutputStream() override;

  // Queues the first search step on the I/O context; never searches in the caller.
  core::Error init() override;
  // Two seconds from now, stops the tails and delivers the completion chunk: the tails get
  // that long to print what the job wrote last.
  void endStream() override;

  // Search hooks for tests: the clock the timeout is measured with, a look at each back-off
  // delay (returning the delay actually waited), and a failure injected into a tail start.
  struct HooksForTest {
    std::function<boost::posix_time::ptime()> now;
    std::function<std::chrono::microseconds(std::chrono::microseconds)> searchDelay;
    std::function<core::Error(const core::FilePath&)> tailStartFailure;
  };
  // Call before `init`.
  void setHooksForTest(const HooksForTest& hooks);

 protected:
  // Terminates the tails; nothing is delivered afterwards.
  void stop() override;
  // Every piece of text a tail prints, as the process layer reads it.
  virtual void emitOutput(ProcessOutputType type, const std::string& output);

  // Stops the tails and delivers the completion chunk, unless the stream has already ended.
  void completeStream();
  void stopChildProcesses();
  // `lock` must hold `streamMutex_`.
  void stopChildProcesses(std::unique_lock<boost::mutex>& lock);

  // A tail has exited; once all have, the stream completes (or fails when nothing came).
  virtual void onExit(ProcessOutputType type, int exitCode);
  // Whether `username` sees `path`; a failing `ls` counts as "not found", not as an error.
  core::Error fileExistsForUser(const core::FilePath& path, const std::string& username,
                                bool* pFound);
  // One step of the search for the files; reschedules itself while a file is missing.
  void onFileFindTimer();
  core::Error startTail(const core::FilePath& path, ProcessOutputType type,
                        std::shared_ptr<core::system::AsioAsyncChildProcess>* pProcess);
  std::string buildTailCommand(const core::FilePath& path) const;

  // The base's own lock and flag serve its stop-once rule (`stop` runs under that lock);
  // these guard the stream itself.
  boost::mutex streamMutex_;
  bool streamStopped_ = false;

 private:
  struct SearchTimer;

  void stepSearch();
  void scheduleSearchStep(std::unique_lock<boost::mutex>& lock);
  boost::posix_time::ptime now() const;
  // Marks the stream as ended; false when it had already ended (delivered its completion or
  // its error, or was stopped).
  bool finish(std::unique_lock<boost::mutex>& lock);

  boost::asio::io_context& ioContext_;
  core::system::AsioProcessSupervisor& processSupervisor_;
  const bool follow_;
  const std::string username_;
  const core::FilePath stdoutFile_;
  const core::FilePath stderrFile_;
  std::shared_ptr<core::system::AsioAsyncChildProcess> stdoutProcess_;
  std::shared_ptr<core::system::AsioAsyncChildProcess> stderrProcess_;
  bool stdoutExited_ = false;
  bool stderrExited_ = false;
  int exitCodes_ = 0;
  std::uint32_t lsFailureCount_ = 0;
  const std::uint64_t fileFindTimeoutSeconds_;
  boost::posix_time::ptime fileFindStart_;
  std::uint64_t fileFindAttempts_ = 0;
  bool stdoutFound_;
  bool stderrFound_;
  std::shared_ptr<SearchTimer> fileFindTimer_;
  bool outputEmitted_ = false;
  // Set once the completion chunk or the error has been delivered, or the stream was
  // stopped: a stream ends exactly once.
  bool ended_ = false;
  HooksForTest hooks_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_FILE_OUTPUT_STREAM_HPP
