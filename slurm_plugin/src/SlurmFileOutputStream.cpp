#include <slurm_plugin/SlurmFileOutputStream.hpp>

#include <exception>
#include <utility>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <core/Timer.hpp>

#include <slurm_plugin/BatchCommand.hpp>
#include <slurm_plugin/Options.hpp>

namespace job_launcher::impls::slurm {

namespace {

// The batch script's marker as it lands in a file: the line feed of its empty line, the marker
// and its own line feed. A shared file gets it twice, once from each output.
const std::string& markerText() {
  static const std::string text = std::string("\n") + kEndOfOutputMarker + "\n";
  return text;
}

// The length of the longest end of `text` that is a beginning of the marker, shorter than it.
std::size_t markerStartAtEnd(const std::string& text) {
  const std::string& marker = markerText();
  for (std::size_t length = std::min(text.size(), marker.size() - 1); length > 0; --length) {
    if (text.compare(text.size() - length, length, marker, 0, length) == 0)
      return length;
  }
  return 0;
}

// Runs `step` under `mutex`; a failure to lock, or anything thrown, is logged and the step
// left undone.
template <typename Step>
void underLock(std::mutex& mutex, const Step& step) {
  try {
    std::lock_guard<std::mutex> lock(mutex);
    step();
  } catch (const std::system_error& e) {
    core::log::logError(core::Error("thread", e.code().value(), e.what(), ERROR_LOCATION),
                        ERROR_LOCATION);
  } catch (...) {
    core::log::logCurrentException(ERROR_LOCATION);
  }
}

}  // namespace

SlurmFileOutputStream::SlurmFileOutputStream(
    core::system::AsioProcessSupervisor& processSupervisor, bool follow,
    const std::string& username, const core::FilePath& stdoutFile, const core::FilePath& stderrFile,
    boost::asio::io_context& ioContext, const DataCallback& onData, const ErrorCallback& onError,
    std::uint64_t fileFindTimeoutSeconds)
    : FileOutputStream(processSupervisor, follow, username, stdoutFile, stderrFile, ioContext,
                       onData, onError, fileFindTimeoutSeconds),
      ioContext_(ioContext) {}

SlurmFileOutputStream::~SlurmFileOutputStream() = default;

std::shared_ptr<SlurmFileOutputStream> SlurmFileOutputStream::self() {
  return std::static_pointer_cast<SlurmFileOutputStream>(shared_from_this());
}

void SlurmFileOutputStream::emitOutput(ProcessOutputType type, const std::string& output) {
  underLock(markerMutex_, [&] {
    std::string chunk = output;
    if (type != StandardError && !firstLineSkipped_) {
      // The metadata record, however it was cut into chunks.
      const std::size_t end = chunk.find('\n');
      if (end == std::string::npos)
        return;
      firstLineSkipped_ = true;
      chunk.erase(0, end + 1);
    }
    if (!emitWithoutEndMarker(type, chunk))
      return;
    if (waiting_ && stdoutEnded_ && stderrEnded_)
      finish();
  });
}

bool SlurmFileOutputStream::emitWithoutEndMarker(ProcessOutputType type, const std::string& chunk) {
  std::string& held = held_.at(type);
  const std::string text = held + chunk;
  held.clear();

  const std::string& marker = markerText();
  std::string output;
  std::size_t markers = 0;
  std::size_t from = 0;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
    output.append(text, from, at - from);
    from = at + marker.size();
    ++markers;
  }
  output.append(text, from, std::string::npos);

  const std::size_t keep = markerStartAtEnd(output);
  held = output.substr(output.size() - keep);
  output.resize(output.size() - keep);
  if (!output.empty())
    FileOutputStream::emitOutput(type, output);
  if (!held.empty()) {
    const std::uint64_t generation = ++holdGeneration_;
    if (!holdTimer_)
      holdTimer_ = std::make_shared<core::Timer>(ioContext_);
    holdTimer_->expiresFromNow(boost::posix_time::milliseconds(kHoldMilliseconds));
    const std::weak_ptr<SlurmFileOutputStream> weak = self();
    holdTimer_->asyncWait([weak, generation](const boost::system::error_code& ec) {
      if (ec)
        return;
      if (const std::shared_ptr<SlurmFileOutputStream> stream = weak.lock())
        stream->onHoldTimer(generation);
    });
  }

  if (markers == 0)
    return false;
  if (type == Mixed) {
    sharedMarkers_ += markers;
    // Both outputs write their marker into the one file.
    if (sharedMarkers_ >= 2) {
      stdoutEnded_ = true;
      stderrEnded_ = true;
    }
  } else if (type == StandardOutput) {
    stdoutEnded_ = true;
  } else {
    stderrEnded_ = true;
  }
  return true;
}

void SlurmFileOutputStream::onHoldTimer(std::uint64_t generation) {
  underLock(markerMutex_, [&] {
    // A later chunk has taken over what was held.
    if (generation != holdGeneration_)
      return;
    for (ProcessOutputType type : {StandardOutput, StandardError, Mixed})
      releaseHeld(type);
  });
}

void SlurmFileOutputStream::releaseHeld(ProcessOutputType type) {
  std::string& held = held_.at(type);
  if (held.empty())
    return;
  const std::string text = std::move(held);
  held.clear();
  FileOutputStream::emitOutput(type, text);
}

void SlurmFileOutputStream::onExit(ProcessOutputType type, int exitCode) {
  // What a tail printed last is all there is of that file.
  underLock(markerMutex_, [&] { releaseHeld(type); });
  FileOutputStream::onExit(type, exitCode);
}

void SlurmFileOutputStream::endStream() {
  underLock(markerMutex_, [&] {
    if (finished_ || waiting_)
      return;
    if (stdoutEnded_ && stderrEnded_) {
      finish();
      return;
    }
    waiting_ = true;
    endStreamTimer_ = std::make_shared<core::Timer>(ioContext_);
    endStreamTimer_->expiresFromNow(
        boost::posix_time::seconds(Options::getInstance().maxOutputStreamSeconds()));
    // Holds the stream: its owner has usually let go of it by the time the job ends.
    endStreamTimer_->asyncWait(
        [stream = self()](const boost::system::error_code&) { stream->endStreamCallback(); });
  });
}

void SlurmFileOutputStream::endStreamCallback() {
  underLock(markerMutex_, [&] {
    // Completed when the last marker came.
    if (finished_)
      return;
    if (!stdoutEnded_ && core::log::isLogLevel(core::log::LogLevel::DEBUG))
      core::log::logDebugMessage("Standard Output Stream timed out while waiting for last line",
                                 ERROR_LOCATION);
    if (!stderrEnded_ && core::log::isLogLevel(core::log::LogLevel::DEBUG))
      core::log::logDebugMessage("Standard Error Stream timed out while waiting for last line",
                                 ERROR_LOCATION);
    finish();
  });
}

void SlurmFileOutputStream::finish() {
  if (finished_)
    return;
  finished_ = true;
  for (ProcessOutputType type : {StandardOutput, StandardError, Mixed})
    releaseHeld(type);
  completeStream();
  if (endStreamTimer_)
    endStreamTimer_->cancel();
  if (holdTimer_)
    holdTimer_->cancel();
}

}  // namespace job_launcher::impls::slurm
