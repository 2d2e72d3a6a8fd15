// The output stream of a Slurm job: the SDK's file output stream (the files found and followed
// with `tail` as the job's user) with what the batch script adds taken out again. The first
// line of standard output (the job's metadata record) is dropped, and the end-of-output marker
// line that ends both files is cut off and recorded. When the job ends the stream closes as
// soon as the marker has come on every stream it follows, and otherwise after
// max-output-stream-seconds.
//
// A chunk's end that could be the start of a marker (a line feed, say) is held back until the
// next chunk shows what follows, the stream ends, or a moment passes without more: the batch
// script writes the marker in one piece, so its parts follow each other at once. All state is
// guarded by the stream's marker mutex, which is taken before the base's own and never while
// the base calls back.

#ifndef SLURM_PLUGIN_SLURM_FILE_OUTPUT_STREAM_HPP
#define SLURM_PLUGIN_SLURM_FILE_OUTPUT_STREAM_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <core/ITimer.hpp>

#include <plugin_sdk/FileOutputStream.hpp>

namespace job_launcher::impls::slurm {

class SlurmFileOutputStream : public FileOutputStream {
 public:
  // The base's arguments; equal paths make one stream of both outputs.
  SlurmFileOutputStream(core::system::AsioProcessSupervisor& processSupervisor, bool follow,
                        const std::string& username, const core::FilePath& stdoutFile,
                        const core::FilePath& stderrFile, boost::asio::io_context& ioContext,
                        const DataCallback& onData, const ErrorCallback& onError,
                        std::uint64_t fileFindTimeoutSeconds);
  ~SlurmFileOutputStream() override;

  // Completes at once when every marker has come; otherwise waits for the missing ones at
  // most max-output-stream-seconds (read now). A second call changes nothing.
  void endStream() override;

  // How long a chunk's end that could begin a marker waits for what follows.
  static constexpr std::uint32_t kHoldMilliseconds = 200;

 protected:
  void emitOutput(ProcessOutputType type, const std::string& output) override;
  void onExit(ProcessOutputType type, int exitCode) override;

  // Passes the chunk on without its marker lines (and without a held-back end); true when a
  // marker was found. The marker mutex is held.
  bool emitWithoutEndMarker(ProcessOutputType type, const std::string& chunk);

 private:
  void endStreamCallback();
  void onHoldTimer(std::uint64_t generation);
  // Hands on what `type` holds back (the marker mutex is held).
  void releaseHeld(ProcessOutputType type);
  // Every held-back text, then the base's completion, once (the marker mutex is held).
  void finish();
  std::shared_ptr<SlurmFileOutputStream> self();

  boost::asio::io_context& ioContext_;
  std::mutex markerMutex_;
  core::TimerPtr endStreamTimer_;
  core::TimerPtr holdTimer_;
  std::uint64_t holdGeneration_ = 0;
  bool firstLineSkipped_ = false;
  bool stdoutEnded_ = false;
  bool stderrEnded_ = false;
  // The markers seen in a shared file (the base's Mixed type): one from each output.
  std::size_t sharedMarkers_ = 0;
  // endStream has armed the wait; the stream has completed.
  bool waiting_ = false;
  bool finished_ = false;
  // By output type: the end of the last chunk, while it may still turn out to be a marker.
  std::array<std::string, 3> held_;
};

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_FILE_OUTPUT_STREAM_HPP
