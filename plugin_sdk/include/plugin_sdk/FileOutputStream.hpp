// The output stream of a job whose output goes to files: waits until the files exist for the
// job's user, follows them with `tail` run as that user through the sandbox helper, and turns
// what the tails print into output chunks. One tail per file; one for a file that receives
// both streams. While the launcher pauses the stream, or the plugin's backlog of responses is
// high, the tails' output is left unread: they stop reading the files once their pipes are
// full, and go on from there when the pause ends.

#ifndef PLUGIN_SDK_FILE_OUTPUT_STREAM_HPP
#define PLUGIN_SDK_FILE_OUTPUT_STREAM_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // The job has ended: the stream relays the rest of its files, however much is left, and then
  // completes. Following tails are replaced by ones that print the file from the last byte
  // relayed to its end and exit. A search still under way gets two more seconds to find the
  // files (which are then printed whole); without them the stream completes as it is. A tail
  // that relays nothing for 30 seconds while the file is not yet at its end (a pipe, say) ends
  // the stream with the error callback: it is never reported complete when it is not.
  void endStream() override;

  // Search hooks for tests: the clock the timeout is measured with, a look at each back-off
  // delay (returning the delay actually waited), a failure injected into a tail start, and the
  // time a tail may relay nothing once the job has ended.
  struct HooksForTest {
    std::function<boost::posix_time::ptime()> now;
    std::function<std::chrono::microseconds(std::chrono::microseconds)> searchDelay;
    std::function<core::Error(const core::FilePath&)> tailStartFailure;
    std::optional<std::chrono::milliseconds> drainStallLimit;
  };
  // Call before `init`.
  void setHooksForTest(const HooksForTest& hooks);

 protected:
  // Terminates the tails; nothing is delivered afterwards.
  void stop() override;
  void pauseSource(bool paused) override;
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
  // What the stream knows of the tail of one file (standard output or the shared file, or
  // standard error): its start, so that an exit of a replaced tail is told from the current
  // one's, and the bytes of the file relayed, from which a replacing tail goes on.
  struct TailState {
    std::uint64_t generation = 0;
    std::uint64_t relayed = 0;
    // Terminated to be replaced by a tail that reads to the end: its exit starts that one.
    bool replacing = false;
  };

  // Whether the tails' output is left unread: the launcher's pause, or a wait for the backlog.
  // Under streamMutex_, as is every change to the tails.
  bool sourcePaused() const { return launcherPaused_ || backlogWaiting_; }
  void applySourcePause(std::unique_lock<boost::mutex>& lock);
  // After a piece was relayed while the backlog is high: waits for it to open.
  void waitForBacklog();
  void onBacklogOpen();

  TailState& tailState(ProcessOutputType type);
  std::shared_ptr<core::system::AsioAsyncChildProcess>& tailProcess(ProcessOutputType type);
  const core::FilePath& tailPath(ProcessOutputType type) const;
  void onTailOutput(ProcessOutputType type, std::uint64_t generation, const std::string& output);
  void onTailExit(ProcessOutputType type, std::uint64_t generation, int exitCode);
  core::Error startTailFrom(const core::FilePath& path, ProcessOutputType type,
                            std::uint64_t offset, bool follow);
  // Once the job has ended: replaces the following tails, or waits for the search.
  void beginDrain();
  void onDrainGraceOver();
  void scheduleDrainCheck();
  void onDrainCheck();
  // The self-reference that keeps a draining stream alive, handed to the caller to drop
  // once no lock of the stream is held.
  std::shared_ptr<FileOutputStream> releaseSelf(std::unique_lock<boost::mutex>& lock);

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
  TailState stdoutTail_;
  TailState stderrTail_;
  // The tails have been started (the search found the files).
  bool tailsStarted_ = false;
  // The job has ended: tails started from now on read to the end of their file and exit.
  bool draining_ = false;
  // Held from the job's end until the stream has ended: the owner lets go of it then, and the
  // tails' callbacks only hold weak references.
  std::shared_ptr<FileOutputStream> self_;
  std::shared_ptr<SearchTimer> drainTimer_;
  std::uint64_t drainCheckedBytes_ = 0;
  std::chrono::steady_clock::time_point drainProgressTime_;
  bool launcherPaused_ = false;
  bool backlogWaiting_ = false;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_FILE_OUTPUT_STREAM_HPP
