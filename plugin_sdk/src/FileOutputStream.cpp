#include <plugin_sdk/FileOutputStream.hpp>

#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/system/Environment.hpp>

#include <core/ShellUtils.hpp>
#include <core/system/AsioAsyncChildProcess.hpp>
#include <core/system/AsioProcessSupervisor.hpp>
#include <core/system/Process.hpp>

#include <plugin_sdk/ProcessSpawning.hpp>
#include <plugin_sdk/ResponseBacklog.hpp>

#include "RunGuarded.hpp"

namespace job_launcher::impls {

namespace {

// How long a search still under way at the job's end may take to find the files.
constexpr std::chrono::seconds kEndStreamDelay{2};
// Once the job has ended, how long a tail may relay nothing before the stream gives up, and
// how often that is looked at.
constexpr std::chrono::seconds kDrainStallLimit{30};
constexpr std::chrono::milliseconds kDrainCheckInterval{1000};
constexpr std::chrono::microseconds kSearchDelayStep{50000};
constexpr std::uint64_t kSearchStepsBeforeSlowDelay = 9;
constexpr std::chrono::microseconds kSlowSearchDelay{1000000};
constexpr std::uint32_t kQuietLsFailures = 10;

}  // namespace

struct FileOutputStream::SearchTimer {
  explicit SearchTimer(boost::asio::io_context& ioContext) : timer(ioContext) {}
  boost::asio::steady_timer timer;
};

FileOutputStream::FileOutputStream(core::system::AsioProcessSupervisor& processSupervisor,
                                   bool follow, const std::string& username,
                                   const core::FilePath& stdoutFile,
                                   const core::FilePath& stderrFile,
                                   boost::asio::io_context& ioContext, const DataCallback& onData,
                                   const ErrorCallback& onError,
                                   std::uint64_t fileFindTimeoutSeconds)
    : OutputStream(onData, onError),
      ioContext_(ioContext),
      processSupervisor_(processSupervisor),
      follow_(follow),
      username_(username),
      stdoutFile_(stdoutFile),
      stderrFile_(stderrFile),
      fileFindTimeoutSeconds_(fileFindTimeoutSeconds),
      stdoutFound_(stdoutFile.isEmpty()),
      stderrFound_(stderrFile.isEmpty()),
      fileFindTimer_(std::make_shared<SearchTimer>(ioContext)),
      drainTimer_(std::make_shared<SearchTimer>(ioContext)) {}

// Running tails are left alone: an owner that lets a following stream go stops it first.
FileOutputStream::~FileOutputStream() = default;

void FileOutputStream::setHooksForTest(const HooksForTest& hooks) {
  std::lock_guard<boost::mutex> guard(streamMutex_);
  hooks_ = hooks;
}

core::Error FileOutputStream::init() {
  std::weak_ptr<FileOutputStream> weak = weak_from_this();
  boost::asio::post(ioContext_, [weak]() {
    if (std::shared_ptr<FileOutputStream> self = weak.lock())
      self->onFileFindTimer();
  });
  return core::Success();
}

void FileOutputStream::endStream() {
  // Never in the caller, which may hold its own locks; the handler keeps the stream alive, as
  // the owner has usually let go of it by now.
  boost::asio::post(ioContext_, [self = shared_from_this()]() { self->beginDrain(); });
}

void FileOutputStream::beginDrain() {
  bool complete = false;
  std::shared_ptr<FileOutputStream> release;
  runGuarded(ERROR_LOCATION, [&] {
    std::unique_lock<boost::mutex> lock(streamMutex_);
    if (ended_ || streamStopped_ || draining_)
      return;
    draining_ = true;
    self_ = shared_from_this();
    if (!tailsStarted_) {
      std::weak_ptr<FileOutputStream> weak = weak_from_this();
      drainTimer_->timer.expires_after(kEndStreamDelay);
      drainTimer_->timer.async_wait([weak](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted)
          return;
        if (std::shared_ptr<FileOutputStream> self = weak.lock())
          self->onDrainGraceOver();
      });
      return;
    }
    // A following tail never ends by itself: each is replaced, once it has exited, by one that
    // prints the file from the first byte not yet relayed to its end.
    bool replacing = false;
    for (ProcessOutputType type : {StandardOutput, StandardError}) {
      std::shared_ptr<core::system::AsioAsyncChildProcess>& process = tailProcess(type);
      const bool exited = type == StandardOutput ? stdoutExited_ : stderrExited_;
      if (!process || exited)
        continue;
      tailState(type).replacing = true;
      replacing = true;
      if (core::Error error = process_spawning::terminateProcess(process))
        core::log::logError(error, ERROR_LOCATION);
    }
    if (!replacing) {
      // Every tail has ended on its own, without ending the stream (a derived stream's rule).
      stopChildProcesses(lock);
      complete = finish(lock);
      release = releaseSelf(lock);
      return;
    }
    drainCheckedBytes_ = stdoutTail_.relayed + stderrTail_.relayed;
    drainProgressTime_ = std::chrono::steady_clock::now();
    scheduleDrainCheck();
  });
  if (complete)
    reportComplete();
}

void FileOutputStream::onDrainGraceOver() {
  bool complete = false;
  std::shared_ptr<FileOutputStream> release;
  runGuarded(ERROR_LOCATION, [&] {
    std::unique_lock<boost::mutex> lock(streamMutex_);
    if (tailsStarted_ || ended_)
      return;
    stopChildProcesses(lock);
    complete = finish(lock);
    release = releaseSelf(lock);
  });
  if (complete)
    reportComplete();
}

void FileOutputStream::scheduleDrainCheck() {
  std::weak_ptr<FileOutputStream> weak = weak_from_this();
  drainTimer_->timer.expires_after(kDrainCheckInterval);
  drainTimer_->timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted)
      return;
    if (std::shared_ptr<FileOutputStream> self = weak.lock())
      self->onDrainCheck();
  });
}

void FileOutputStream::onDrainCheck() {
  bool fail = false;
  std::shared_ptr<FileOutputStream> release;
  runGuarded(ERROR_LOCATION, [&] {
    std::unique_lock<boost::mutex> lock(streamMutex_);
    if (ended_ || streamStopped_)
      return;
    const std::uint64_t relayed = stdoutTail_.relayed + stderrTail_.relayed;
    const auto now = std::chrono::steady_clock::now();
    // A paused stream relays nothing by design.
    if (relayed != drainCheckedBytes_ || sourcePaused()) {
      drainCheckedBytes_ = relayed;
      drainProgressTime_ = now;
    } else if (now - drainProgressTime_ >= hooks_.drainStallLimit.value_or(kDrainStallLimit)) {
      // A file that is not at its end yet gives nothing more (a pipe, a file on a hung
      // mount): the stream cannot say it relayed everything.
      core::log::logWarningMessage(
          "Output stream of a job that has ended relayed nothing for too long before the end "
          "of its files; ending it as failed",
          std::string(),
          core::log::LogMessageProperties{{"stdoutFile", stdoutFile_.getPath()},
                                          {"stderrFile", stderrFile_.getPath()},
                                          {"relayedBytes", std::to_string(relayed)}},
          ERROR_LOCATION);
      stopChildProcesses(lock);
      fail = finish(lock);
      release = releaseSelf(lock);
      return;
    }
    scheduleDrainCheck();
  });
  if (fail && onError_)
    onError_();
}

std::shared_ptr<FileOutputStream> FileOutputStream::releaseSelf(
    std::unique_lock<boost::mutex>& lock) {
  BOOST_ASSERT(lock.owns_lock() && lock.mutex() == &streamMutex_);
  drainTimer_->timer.cancel();
  return std::move(self_);
}

FileOutputStream::TailState& FileOutputStream::tailState(ProcessOutputType type) {
  return type == StandardError ? stderrTail_ : stdoutTail_;
}

std::shared_ptr<core::system::AsioAsyncChildProcess>& FileOutputStream::tailProcess(
    ProcessOutputType type) {
  return type == StandardError ? stderrProcess_ : stdoutProcess_;
}

const core::FilePath& FileOutputStream::tailPath(ProcessOutputType type) const {
  return type == StandardError ? stderrFile_ : stdoutFile_;
}

void FileOutputStream::stop() {
  runGuarded(ERROR_LOCATION, [&] {
    std::unique_lock<boost::mutex> lock(streamMutex_);
    ended_ = true;
    stopChildProcesses(lock);
    // Let go of on the I/O context: `stop` runs under the base's lock, which must not be
    // destroyed with the stream while it is held.
    if (std::shared_ptr<FileOutputStream> release = releaseSelf(lock))
      boost::asio::post(ioContext_, [release]() {});
  });
}

void FileOutputStream::pauseSource(bool paused) {
  runGuarded(ERROR_LOCATION, [&] {
    std::unique_lock<boost::mutex> lock(streamMutex_);
    launcherPaused_ = paused;
    applySourcePause(lock);
  });
}

void FileOutputStream::applySourcePause(std::unique_lock<boost::mutex>& lock) {
  BOOST_ASSERT(lock.owns_lock() && lock.mutex() == &streamMutex_);
  const bool paused = sourcePaused();
  for (const std::shared_ptr<core::system::AsioAsyncChildProcess>& process :
       {stdoutProcess_, stderrProcess_}) {
    if (process)
      process->pauseOutput(paused);
  }
  // The time a draining stream waited is no sign of a file that does not end.
  drainProgressTime_ = std::chrono::steady_clock::now();
}

void FileOutputStream::waitForBacklog() {
  const std::shared_ptr<ResponseBacklog>& backlog = responseBacklog();
  if (!backlog || backlog->isOpen())
    return;
  runGuarded(ERROR_LOCATION, [&] {
    {
      std::unique_lock<boost::mutex> lock(streamMutex_);
      if (backlogWaiting_ || streamStopped_)
        return;
      backlogWaiting_ = true;
      applySourcePause(lock);
    }
    // Outside the lock: an open backlog runs this at once.
    std::weak_ptr<FileOutputStream> weak = weak_from_this();
    backlog->whenOpen([weak] {
      if (std::shared_ptr<FileOutputStream> self = weak.lock())
        self->onBacklogOpen();
    });
  });
}

void FileOutputStream::onBacklogOpen() {
  runGuarded(ERROR_LOCATION, [&] {
    std::unique_lock<boost::mutex> lock(streamMutex_);
    backlogWaiting_ = false;
    applySourcePause(lock);
  });
}

void FileOutputStream::completeStream() {
  bool deliver = false;
  std::shared_ptr<FileOutputStream> release;
  runGuarded(ERROR_LOCATION, [&] {
    std::unique_lock<boost::mutex> lock(streamMutex_);
    stopChildProcesses(lock);
    deliver = finish(lock);
    release = releaseSelf(lock);
  });
  // A stream whose tails have already completed it, or that failed or was stopped, has
  // nothing left to say; a second completion chunk would reach a request that is gone.
  if (deliver)
    reportComplete();
}

void FileOutputStream::stopChildProcesses() {
  runGuarded(ERROR_LOCATION, [&] {
    std::unique_lock<boost::mutex> lock(streamMutex_);
    stopChildProcesses(lock);
  });
}

void FileOutputStream::stopChildProcesses(std::unique_lock<boost::mutex>& lock) {
  BOOST_ASSERT(lock.owns_lock() && lock.mutex() == &streamMutex_);
  streamStopped_ = true;
  for (std::shared_ptr<core::system::AsioAsyncChildProcess>* process :
       {&stdoutProcess_, &stderrProcess_}) {
    if (!*process)
      continue;
    if (core::Error error = process_spawning::terminateProcess(*process))
      core::log::logError(error, ERROR_LOCATION);
    // Its exit is only seen once its pipes have been read to their end: a tail left paused
    // would stay a zombie, and its pipes and process descriptor open, for good. What it
    // printed last is dropped, the stream being stopped.
    (*process)->pauseOutput(false);
    process->reset();
  }
}

bool FileOutputStream::finish(std::unique_lock<boost::mutex>& lock) {
  BOOST_ASSERT(lock.owns_lock() && lock.mutex() == &streamMutex_);
  const bool wasEnded = ended_;
  ended_ = true;
  return !wasEnded;
}

void FileOutputStream::emitOutput(ProcessOutputType type, const std::string& output) {
  bool deliver = false;
  runGuarded(ERROR_LOCATION, [&] {
    std::lock_guard<boost::mutex> guard(streamMutex_);
    if (streamStopped_)
      return;
    outputEmitted_ = true;
    deliver = true;
  });
  // Outside the lock: the owner's callback may take its own locks and call back into us.
  if (deliver)
    reportOutput(type, output);
}

void FileOutputStream::onTailOutput(ProcessOutputType type, std::uint64_t generation,
                                    const std::string& output) {
  bool current = false;
  runGuarded(ERROR_LOCATION, [&] {
    std::lock_guard<boost::mutex> guard(streamMutex_);
    TailState& tail = tailState(type);
    current = tail.generation == generation;
    // A tail's pieces come one after the other, and a replacing tail starts only after the
    // tail it replaces has exited, so this counts the file's bytes in order.
    if (current)
      tail.relayed += output.size();
  });
  if (current) {
    emitOutput(type, output);
    waitForBacklog();
  }
}

void FileOutputStream::onTailExit(ProcessOutputType type, std::uint64_t generation, int exitCode) {
  bool handOn = false;
  bool fail = false;
  std::shared_ptr<FileOutputStream> release;
  runGuarded(ERROR_LOCATION, [&] {
    std::unique_lock<boost::mutex> lock(streamMutex_);
    TailState& tail = tailState(type);
    if (tail.generation != generation)
      return;
    if (!tail.replacing) {
      handOn = true;
      return;
    }
    tail.replacing = false;
    tailProcess(type).reset();
    if (streamStopped_)
      return;
    // Everything that tail printed has been relayed: its exit comes after its last output.
    if (core::Error error = startTailFrom(tailPath(type), type, tail.relayed, false)) {
      core::log::logError(error, ERROR_LOCATION);
      stopChildProcesses(lock);
      fail = finish(lock);
      release = releaseSelf(lock);
    }
  });
  if (handOn)
    onExit(type, exitCode);
  else if (fail && onError_)
    onError_();
}

void FileOutputStream::onExit(ProcessOutputType type, int exitCode) {
  bool complete = false;
  bool fail = false;
  std::shared_ptr<FileOutputStream> release;
  runGuarded(ERROR_LOCATION, [&] {
    std::unique_lock<boost::mutex> lock(streamMutex_);
    if (streamStopped_)
      return;
    // The tails that read a file to its end after the job ended exit by design.
    if (follow_ && !draining_)
      core::log::logWarningMessage(
          "OutputStream tail process exited with code: " + std::to_string(exitCode),
          ERROR_LOCATION);
    exitCodes_ |= exitCode;
    bool allExited = true;
    if (type == StandardOutput) {
      stdoutExited_ = true;
      allExited = stderrFile_.isEmpty() || stderrExited_;
    } else if (type == StandardError) {
      stderrExited_ = true;
      allExited = stdoutFile_.isEmpty() || stdoutExited_;
    }
    if (!allExited)
      return;
    streamStopped_ = true;
    release = releaseSelf(lock);
    if (!finish(lock))
      return;
    if (outputEmitted_ || exitCodes_ == 0)
      complete = true;
    else
      fail = true;
  });
  if (complete)
    reportComplete();
  else if (fail && onError_)
    onError_();
}

core::Error FileOutputStream::fileExistsForUser(const core::FilePath& path,
                                                const std::string& username, bool* pFound) {
  // Listing the parent first makes a network file system look at the directory again, so a
  // file another host has just created shows up.
  core::system::ProcessResult parentResult;
  core::ignore(process_spawning::runProcess("ls", {path.getParent().getPath()}, username,
                                            &parentResult, true),
               "only the listing's effect counts; the check below reports its own failure");

  core::system::ProcessResult result;
  if (core::Error error =
          process_spawning::runProcess("ls", {path.getPath()}, username, &result, true))
    return error;

  *pFound = result.exitCode == 0;
  if (result.exitCode == 127) {
    if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
      core::log::logDebugMessage(
          "The 'ls' executable could not be found. Please verify that the 'ls' executable exists "
          "and has appropriate permissions on the PATH: \"" +
              core::system::getenv("PATH") + ":/bin\"",
          ERROR_LOCATION);
    }
  } else if (result.exitCode != 0) {
    // A file that is not there yet fails every step, so only a search that goes on and on
    // is worth a line.
    ++lsFailureCount_;
    if (lsFailureCount_ > kQuietLsFailures && core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
      core::log::logDebugMessage("'ls " + path.getPath() + "' failed with error code (" +
                                     std::to_string(result.exitCode) + ") and stderr \"" +
                                     result.stderrText + "\"",
                                 ERROR_LOCATION);
    }
  }
  return core::Success();
}

void FileOutputStream::onFileFindTimer() {
  // A step that failed unexpectedly is not rescheduled: the stream stays silent, as it would
  // with a search that can never succeed.
  runGuarded(ERROR_LOCATION, [&] { stepSearch(); });
}

void FileOutputStream::stepSearch() {
  std::unique_lock<boost::mutex> lock(streamMutex_);
  if (streamStopped_)
    return;
  if (fileFindStart_.is_not_a_date_time())
    fileFindStart_ = now();

  auto fail = [&](const core::Error& error) {
    if (error)
      core::log::logError(error, ERROR_LOCATION);
    const bool deliver = finish(lock);
    std::shared_ptr<FileOutputStream> release = releaseSelf(lock);
    lock.unlock();
    if (deliver && onError_)
      onError_();
  };

  if (!stdoutFound_) {
    if (core::Error error = fileExistsForUser(stdoutFile_, username_, &stdoutFound_))
      return fail(error);
    if (stdoutFile_ == stderrFile_)
      stderrFound_ = stdoutFound_;
  }
  if (!stderrFound_) {
    if (core::Error error = fileExistsForUser(stderrFile_, username_, &stderrFound_))
      return fail(error);
  }

  if (stdoutFound_ && stderrFound_) {
    bool failed = false;
    if (stdoutFile_ == stderrFile_) {
      if (core::Error error = startTail(stdoutFile_, Mixed, &stdoutProcess_)) {
        core::log::logError(error, ERROR_LOCATION);
        failed = true;
      }
    } else {
      if (core::Error error = startTail(stdoutFile_, StandardOutput, &stdoutProcess_)) {
        core::log::logError(error, ERROR_LOCATION);
        failed = true;
      }
      if (core::Error error = startTail(stderrFile_, StandardError, &stderrProcess_)) {
        core::log::logError(error, ERROR_LOCATION);
        failed = true;
      }
    }
    if (failed) {
      stopChildProcesses(lock);
      fail(core::Success());
      return;
    }
    tailsStarted_ = true;
    if (draining_) {
      drainCheckedBytes_ = 0;
      drainProgressTime_ = std::chrono::steady_clock::now();
      scheduleDrainCheck();
    }
    return;
  }

  const boost::posix_time::time_duration elapsed = now() - fileFindStart_;
  bool timedOut = false;
  if (elapsed.is_pos_infinity()) {
    timedOut = true;
  } else if (!elapsed.is_special()) {
    // A timeout beyond what microseconds can count never ends the search.
    constexpr std::uint64_t kMaxSeconds =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000;
    timedOut =
        fileFindTimeoutSeconds_ <= kMaxSeconds &&
        elapsed.total_microseconds() > static_cast<std::int64_t>(fileFindTimeoutSeconds_ * 1000000);
  }
  if (timedOut) {
    if (!stdoutFound_)
      core::log::logErrorMessage("Could not find " + stdoutFile_.getPath() + " within timeout.",
                                 ERROR_LOCATION);
    if (!stderrFound_)
      core::log::logErrorMessage("Could not find " + stderrFile_.getPath() + " within timeout.",
                                 ERROR_LOCATION);
    return fail(core::Success());
  }

  scheduleSearchStep(lock);
}

void FileOutputStream::scheduleSearchStep(std::unique_lock<boost::mutex>& lock) {
  BOOST_ASSERT(lock.owns_lock() && lock.mutex() == &streamMutex_);
  ++fileFindAttempts_;
  std::chrono::microseconds delay =
      fileFindAttempts_ <= kSearchStepsBeforeSlowDelay
          ? kSearchDelayStep * static_cast<std::int64_t>(fileFindAttempts_)
          : kSlowSearchDelay;
  if (hooks_.searchDelay)
    delay = hooks_.searchDelay(delay);

  std::weak_ptr<FileOutputStream> weak = weak_from_this();
  fileFindTimer_->timer.expires_after(delay);
  fileFindTimer_->timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted)
      return;
    if (std::shared_ptr<FileOutputStream> self = weak.lock())
      self->onFileFindTimer();
  });
}

boost::posix_time::ptime FileOutputStream::now() const {
  if (hooks_.now)
    return hooks_.now();
  return boost::posix_time::microsec_clock::universal_time();
}

core::Error FileOutputStream::startTail(
    const core::FilePath& path, ProcessOutputType type,
    std::shared_ptr<core::system::AsioAsyncChildProcess>* pProcess) {
  if (*pProcess || path.isEmpty())
    return core::Success();
  return startTailFrom(path, type, 0, follow_ && !draining_);
}

core::Error FileOutputStream::startTailFrom(const core::FilePath& path, ProcessOutputType type,
                                            std::uint64_t offset, bool follow) {
  if (hooks_.tailStartFailure) {
    if (core::Error error = hooks_.tailStartFailure(path))
      return error;
  }

  TailState& tail = tailState(type);
  const std::uint64_t generation = ++tail.generation;
  std::weak_ptr<FileOutputStream> weak = weak_from_this();
  core::system::ProcessCallbacks callbacks;
  // What tail writes to its standard error never becomes job output.
  callbacks.onStdout = [weak, type, generation](core::system::ProcessOperations&,
                                                const std::string& text) {
    if (std::shared_ptr<FileOutputStream> self = weak.lock())
      self->onTailOutput(type, generation, text);
  };
  callbacks.onExit = [weak, type, generation](int exitCode) {
    if (std::shared_ptr<FileOutputStream> self = weak.lock())
      self->onTailExit(type, generation, exitCode);
  };
  // launchCommand hands the whole line to the shell, so the path must be one quoted word.
  std::string command = offset == 0 && follow == follow_
                            ? buildTailCommand(path)
                            : "tail -c +" + std::to_string(offset + 1) + (follow ? " -f " : " ") +
                                  core::shell_utils::escape(path.getPath());
  if (core::Error error = process_spawning::launchCommand(processSupervisor_, command, username_,
                                                          callbacks, &tailProcess(type)))
    return error;
  if (sourcePaused() && tailProcess(type))
    tailProcess(type)->pauseOutput(true);
  return core::Success();
}

std::string FileOutputStream::buildTailCommand(const core::FilePath& path) const {
  // launchCommand hands the whole line to the shell, so the path must be one quoted word.
  std::string command = "tail -n +1";
  if (follow_)
    command += " -f";
  return command + " " + core::shell_utils::escape(path.getPath());
}

}  // namespace job_launcher::impls
