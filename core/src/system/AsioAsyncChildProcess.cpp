#include <core/system/AsioAsyncChildProcess.hpp>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/assert.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Logger.hpp>

#include <core/system/LockedSection.hpp>

#include "ChildProcessImpl.hpp"

namespace core::system {

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const std::size_t kReadSize = 1024;
const auto kExitCheckInterval = std::chrono::milliseconds(20);
const time_duration kEndOfStreamGrace = boost::posix_time::seconds(5);
const int kKilledExitCode = 128 + SIGKILL;

// The chains of exit checks count on this one-second clock, so a 5 s limit passes after
// between 4 and 5 s.
ptime nowSeconds() {
  return boost::posix_time::second_clock::universal_time();
}

// A descriptor that becomes readable when the process exits, or -1 where the kernel has none
// (before Linux 5.3); the exit checks then rely on their timer alone.
int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

struct AsioAsyncChildProcess::Impl : std::enable_shared_from_this<AsioAsyncChildProcess::Impl> {
  struct WriteEntry {
    std::string input;
    bool eof = false;
    // Bytes of `input` already written; a partial write goes on from here.
    std::size_t written = 0;
  };

  // What a completion holds while it runs: the Impl and, for an object owned by a shared
  // pointer, the process object, so neither can go away under a callback.
  struct Pin {
    std::shared_ptr<Impl> self;
    std::shared_ptr<ProcessOperations> parent;

    bool take(const std::weak_ptr<Impl>& weak) {
      self = weak.lock();
      if (!self)
        return false;
      if (self->parentShared_) {
        parent = self->parentRef_.lock();
        if (!parent)
          return false;
      }
      return true;
    }
  };

  Impl(AsioAsyncChildProcess* parent, boost::asio::io_context& ioContext,
       const ProcessOptions& options)
      : parent_(parent),
        maxReadSize_(std::max(options.maxReadSize, kReadSize)),
        terminateGrace_(options.terminateGrace
                            ? boost::posix_time::milliseconds(options.terminateGrace->count())
                            : time_duration(boost::posix_time::pos_infin)),
        watchExit_(options.endGroupAtExit && (options.ownProcessGroup || options.newSession) &&
                   !options.pseudoterminal),
        ioContext_(ioContext),
        stdOut_(ioContext),
        stdErr_(ioContext),
        stdIn_(ioContext),
        pidFd_(ioContext) {}

  Error attachDescriptors(int stdoutFd, int stderrFd, int stdinFd);
  // With mutex_ held.
  void closeAll();
  void startRead(bool isStdout);
  void onRead(bool isStdout, const boost::system::error_code& ec, std::size_t count);
  // With mutex_ held.
  void beginWriteStdIn(std::unique_lock<std::mutex>& lock);
  void onWriteStdIn(const boost::system::error_code& ec, std::size_t count);
  // From a completion of this child's own I/O (`inCompletion`), which holds the objects alive
  // and no lock of the caller's, onExit is called at once; from a caller's thread it is posted.
  // `afterExit`: the chain the exit watch started, which waits for the output to end first.
  void checkExited(const time_duration& timeout, const boost::system::error_code& error, bool force,
                   const ptime& start, bool inCompletion = true, bool afterExit = false);
  void onExitCheckTimer(const boost::system::error_code& ec, std::uint64_t chain,
                        const time_duration& timeout, const boost::system::error_code& error,
                        bool force, const ptime& start, bool afterExit);
  // With mutex_ held: collects the child when it has ended; true once it is collected (or can
  // no longer be waited for).
  bool reapLocked();
  // With mutex_ held: once the child has ended, and only for a watched child, SIGTERM to what
  // is left of its group. While the ended child is not collected its group id stays its own.
  void endGroupIfExited();
  void invokeOnError(const Error& error);
  // With mutex_ held: wakes the latest chain of exit checks as soon as the child exits.
  void awaitProcessDescriptor();
  void onProcessDescriptorReadable(const boost::system::error_code& ec);

  AsioAsyncChildProcess* parent_;
  const std::size_t maxReadSize_;
  const time_duration terminateGrace_;
  const bool watchExit_;
  bool groupEnded_ = false;
  // A chain of exit checks has begun (its arguments below are valid).
  bool chainActive_ = false;
  bool chainAfterExit_ = false;
  // Set by run(): whether the process object lives in a shared pointer, and a weak link to it.
  std::weak_ptr<ProcessOperations> parentRef_;
  bool parentShared_ = false;
  pid_t pid_ = -1;
  boost::asio::io_context& ioContext_;
  boost::asio::posix::stream_descriptor stdOut_;
  boost::asio::posix::stream_descriptor stdErr_;
  boost::asio::posix::stream_descriptor stdIn_;
  // The child's process descriptor, when the kernel gives one; closed with the streams.
  boost::asio::posix::stream_descriptor pidFd_;
  bool pidFdWaiting_ = false;
  // The arguments of the latest chain of exit checks, which the process descriptor wakes.
  time_duration chainTimeout_;
  boost::system::error_code chainError_;
  bool chainForce_ = false;
  ptime chainStart_;
  std::atomic<bool> exited_{false};
  std::atomic<bool> stdOutEof_{false};
  std::atomic<bool> stdErrEof_{false};
  int exitCode_ = 0;
  std::shared_ptr<boost::asio::system_timer> exitTimer_;
  // The chain of exit checks that owns the timer; a timer completion of an older chain that
  // was already under way when a new chain started does nothing.
  std::atomic<std::uint64_t> currentChain_{0};
  // Once terminate has started its chain, an end-of-stream chain no longer replaces it.
  bool forcedChain_ = false;
  ProcessCallbacks callbacks_;
  std::vector<char> stdOutBuffer_ = std::vector<char>(kReadSize);
  std::vector<char> stdErrBuffer_ = std::vector<char>(kReadSize);
  // pauseOutput: no further read starts while set; a stream whose next read was held back
  // then is marked, and resuming starts it. Under mutex_.
  bool outputPaused_ = false;
  bool stdOutHeld_ = false;
  bool stdErrHeld_ = false;
  std::deque<WriteEntry> writeQueue_;
  // After an eof entry or a failed write no text may reach the child any more.
  bool stdinClosed_ = false;
  std::mutex mutex_;
  bool descriptorsClosed_ = false;
};

Error AsioAsyncChildProcess::Impl::attachDescriptors(int stdoutFd, int stderrFd, int stdinFd) {
  const int fds[3] = {stdoutFd, stderrFd, stdinFd};
  boost::asio::posix::stream_descriptor* descriptors[3] = {&stdOut_, &stdErr_, &stdIn_};
  boost::system::error_code ec;
  int attached = 0;
  for (; attached < 3; ++attached) {
    // Standard input already closed: its whole input went into the pipe before the start.
    if (fds[attached] < 0 && descriptors[attached] == &stdIn_) {
      stdinClosed_ = true;
      continue;
    }
    descriptors[attached]->assign(fds[attached], ec);
    if (ec)
      break;
  }
  if (!ec)
    return Success();

  lockedSection(mutex_, ERROR_LOCATION, [&](std::unique_lock<std::mutex>&) { closeAll(); });
  // The descriptors that were never attached are still ours to close; on a pseudo-terminal
  // the same number stands for several streams and is closed once.
  for (int i = attached; i < 3; ++i) {
    bool seen = fds[i] < 0;
    for (int j = 0; j < i && !seen; ++j)
      seen = fds[j] == fds[i];
    if (!seen)
      safeClose(fds[i], ERROR_LOCATION);
  }
  return Error(ec, ERROR_LOCATION);
}

void AsioAsyncChildProcess::Impl::closeAll() {
  if (descriptorsClosed_)
    return;
  boost::system::error_code ignored;
  for (auto* descriptor : {&stdOut_, &stdErr_, &stdIn_, &pidFd_}) {
    if (descriptor->is_open())
      descriptor->close(ignored);
  }
  descriptorsClosed_ = true;
}

void AsioAsyncChildProcess::Impl::startRead(bool isStdout) {
  std::weak_ptr<Impl> weak = weak_from_this();
  // The next read starts under the lock and only while the descriptors are open: closeAll
  // runs under the same lock, and a closed descriptor's number may already belong to
  // something else.
  const bool started = lockedSection(mutex_, ERROR_LOCATION, [&](std::unique_lock<std::mutex>&) {
    if (descriptorsClosed_) {
      (isStdout ? stdOutEof_ : stdErrEof_).exchange(true);
      return;
    }
    auto& descriptor = isStdout ? stdOut_ : stdErr_;
    auto& buffer = isStdout ? stdOutBuffer_ : stdErrBuffer_;
    descriptor.async_read_some(
        boost::asio::buffer(buffer),
        [weak, isStdout](const boost::system::error_code& ec, std::size_t count) {
          Pin pin;
          if (pin.take(weak))
            pin.self->onRead(isStdout, ec, count);
        });
  });
  if (!started)
    (isStdout ? stdOutEof_ : stdErrEof_).exchange(true);
}

void AsioAsyncChildProcess::Impl::onRead(bool isStdout, const boost::system::error_code& ec,
                                         std::size_t count) {
  if (ec || count == 0) {
    (isStdout ? stdOutEof_ : stdErrEof_).exchange(true);
    if (ec != boost::asio::error::operation_aborted)
      checkExited(kEndOfStreamGrace, ec, false, nowSeconds());
    return;
  }
  std::vector<char>& buffer = isStdout ? stdOutBuffer_ : stdErrBuffer_;
  const auto& callback = isStdout ? callbacks_.onStdout : callbacks_.onStderr;
  if (callback) {
    const std::string chunk(buffer.data(), count);
    callback(*parent_, chunk);
  }
  // No read of this stream is under way until startRead, so the buffer may grow here.
  if (count == buffer.size() && buffer.size() < maxReadSize_)
    buffer.resize(std::min(buffer.size() * 4, maxReadSize_));
  bool held = false;
  lockedSection(mutex_, ERROR_LOCATION, [&]() {
    held = outputPaused_;
    if (held)
      (isStdout ? stdOutHeld_ : stdErrHeld_) = true;
  });
  if (!held)
    startRead(isStdout);
}

void AsioAsyncChildProcess::Impl::beginWriteStdIn(std::unique_lock<std::mutex>& lock) {
  BOOST_ASSERT(lock.owns_lock());
  if (exited_ || writeQueue_.empty())
    return;
  // Entries stay put in the deque while others are appended, so the front text is the
  // write buffer itself.
  const WriteEntry& entry = writeQueue_.front();
  std::weak_ptr<Impl> weak = weak_from_this();
  stdIn_.async_write_some(
      boost::asio::buffer(entry.input.data() + entry.written, entry.input.size() - entry.written),
      [weak](const boost::system::error_code& ec, std::size_t count) {
        Pin pin;
        if (pin.take(weak))
          pin.self->onWriteStdIn(ec, count);
      });
}

void AsioAsyncChildProcess::Impl::onWriteStdIn(const boost::system::error_code& ec,
                                               std::size_t count) {
  if (exited_)
    return;
  bool failed = false;
  lockedSection(mutex_, ERROR_LOCATION, [&](std::unique_lock<std::mutex>& lock) {
    if (writeQueue_.empty())
      return;
    if (ec) {
      // Nothing queued now or later can reach the child in order any more.
      failed = true;
      writeQueue_.clear();
      stdinClosed_ = true;
      boost::system::error_code ignored;
      if (stdIn_.is_open())
        stdIn_.close(ignored);
      return;
    }
    WriteEntry& entry = writeQueue_.front();
    entry.written += count;
    if (entry.written < entry.input.size()) {
      beginWriteStdIn(lock);
      return;
    }
    const bool eof = entry.eof;
    writeQueue_.pop_front();
    if (eof) {
      writeQueue_.clear();
      stdinClosed_ = true;
      boost::system::error_code ignored;
      if (stdIn_.is_open())
        stdIn_.close(ignored);
      return;
    }
    beginWriteStdIn(lock);
  });
  if (!failed)
    return;
  if (ec != boost::asio::error::operation_aborted) {
    Error error(ec, ERROR_LOCATION);
    error.addProperty("description", "Writing to the child's standard input failed");
    error.addProperty("pid", std::to_string(pid_));
    log::logError(error, ERROR_LOCATION);
    checkExited(kEndOfStreamGrace, ec, false, nowSeconds());
  }
}

bool AsioAsyncChildProcess::Impl::reapLocked() {
  endGroupIfExited();
  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result == -1 && errno == EINTR);
  if (result == 0)
    return false;
  exited_ = true;
  closeAll();
  exitTimer_.reset();
  exitCode_ = result > 0 ? exitCodeFromStatus(status) : -1;
  return true;
}

void AsioAsyncChildProcess::Impl::endGroupIfExited() {
  if (!watchExit_ || groupEnded_ || exited_)
    return;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid_)
    return;
  groupEnded_ = true;
  // A group without other members is no error.
  ::kill(-pid_, SIGTERM);
}

void AsioAsyncChildProcess::Impl::checkExited(const time_duration& timeout,
                                              const boost::system::error_code& error, bool force,
                                              const ptime& start, bool inCompletion,
                                              bool afterExit) {
  if (exited_)
    return;
  // The first stream to end does nothing; the check begins when the second one ends.
  if (!force && !afterExit && !(stdOutEof_ && stdErrEof_))
    return;

  bool done = false;
  bool exited = false;
  lockedSection(mutex_, ERROR_LOCATION, [&](std::unique_lock<std::mutex>&) {
    if (exited_) {
      done = true;
      return;
    }
    const bool withinLimit = !timeout.is_not_a_date_time() && nowSeconds() - start < timeout;
    // After the child's own exit its output is read to the end first, within the limit.
    const bool readOn = afterExit && withinLimit && !(stdOutEof_ && stdErrEof_);
    if (!readOn && reapLocked()) {
      exited = true;
      return;
    }

    if (withinLimit) {
      if (!force && forcedChain_) {
        // terminate's chain is already watching the child and ends in its exit.
        done = true;
        return;
      }
      if (force)
        forcedChain_ = true;
      const std::uint64_t chain = ++currentChain_;
      auto timer = std::make_shared<boost::asio::system_timer>(ioContext_);
      timer->expires_after(kExitCheckInterval);
      std::weak_ptr<Impl> weak = weak_from_this();
      timer->async_wait([weak, chain, timeout, error, force, start,
                         afterExit](const boost::system::error_code& ec) {
        Pin pin;
        if (ec != boost::asio::error::operation_aborted && pin.take(weak))
          pin.self->onExitCheckTimer(ec, chain, timeout, error, force, start, afterExit);
      });
      // Releasing the previous timer cancels its pending wait.
      exitTimer_ = std::move(timer);
      // The timer keeps the limit; the process descriptor reports the exit without waiting
      // for the next tick.
      chainActive_ = true;
      chainTimeout_ = timeout;
      chainError_ = error;
      chainForce_ = force;
      chainStart_ = start;
      chainAfterExit_ = afterExit;
      done = true;
      // Once the child has ended its descriptor stays readable: a chain that waits for the
      // output after the exit is left to its timer.
      if (afterExit)
        return;
      awaitProcessDescriptor();
      // The descriptor signals the exit only once: an exit the reactor took before the wait
      // began would otherwise be left to the timer.
      if (pidFd_.is_open() && reapLocked()) {
        exited = true;
        done = false;
      }
      return;
    }

    if (force) {
      exited_ = true;
      closeAll();
      ::kill(pid_, SIGKILL);
      exitCode_ = kKilledExitCode;
      exited = true;
    }
  });

  if (done)
    return;

  if (exited) {
    if (!callbacks_.onExit)
      return;
    // Another trip through the I/O context would only hand the call to a thread that has to
    // be woken first.
    if (inCompletion) {
      callbacks_.onExit(exitCode_);
      return;
    }
    boost::asio::post(ioContext_,
                      [onExit = callbacks_.onExit, code = exitCode_]() { onExit(code); });
    return;
  }

  if (!error)
    return;

  Error failure = systemError(error.value(), error.message(), ERROR_LOCATION);
  if (callbacks_.onError) {
    std::weak_ptr<Impl> weak = weak_from_this();
    boost::asio::post(ioContext_, [weak, failure]() {
      Pin pin;
      if (pin.take(weak))
        pin.self->invokeOnError(failure);
    });
  } else {
    log::logError(failure, ERROR_LOCATION);
  }
  Error terminateError = parent_->terminate();
  if (terminateError)
    log::logError(terminateError, ERROR_LOCATION);
}

void AsioAsyncChildProcess::Impl::onExitCheckTimer(const boost::system::error_code& ec,
                                                   std::uint64_t chain,
                                                   const time_duration& timeout,
                                                   const boost::system::error_code& error,
                                                   bool force, const ptime& start, bool afterExit) {
  if (ec == boost::asio::error::operation_aborted || chain != currentChain_)
    return;
  checkExited(timeout, error, force, start, true, afterExit);
}

void AsioAsyncChildProcess::Impl::awaitProcessDescriptor() {
  if (pidFdWaiting_ || !pidFd_.is_open())
    return;
  pidFdWaiting_ = true;
  std::weak_ptr<Impl> weak = weak_from_this();
  pidFd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [weak](const boost::system::error_code& ec) {
                      Pin pin;
                      if (ec != boost::asio::error::operation_aborted && pin.take(weak))
                        pin.self->onProcessDescriptorReadable(ec);
                    });
}

void AsioAsyncChildProcess::Impl::onProcessDescriptorReadable(const boost::system::error_code& ec) {
  time_duration timeout;
  boost::system::error_code error;
  bool force = false;
  ptime start;
  bool afterExit = false;
  bool check = false;
  lockedSection(mutex_, ERROR_LOCATION, [&](std::unique_lock<std::mutex>&) {
    pidFdWaiting_ = false;
    if (exited_ || ec)
      return;
    check = true;
    if (chainActive_) {
      timeout = chainTimeout_;
      error = chainError_;
      force = chainForce_;
      start = chainStart_;
      afterExit = chainAfterExit_;
      return;
    }
    // The watched child ended while its output may still be open: its group is told to end,
    // and the output is read on within the limit before the exit is reported.
    endGroupIfExited();
    timeout = kEndOfStreamGrace;
    start = nowSeconds();
    afterExit = true;
  });
  // A failed wait leaves the exit to the timer.
  if (check)
    checkExited(timeout, error, force, start, true, afterExit);
}

void AsioAsyncChildProcess::Impl::invokeOnError(const Error& error) {
  if (callbacks_.onError)
    callbacks_.onError(*parent_, error);
}

AsioAsyncChildProcess::AsioAsyncChildProcess(boost::asio::io_context& ioContext,
                                             const std::string& exe,
                                             const std::vector<std::string>& args,
                                             const ProcessOptions& options)
    : AsyncChildProcess(exe, args, options),
      pImpl_(std::make_shared<Impl>(this, ioContext, options)) {}

AsioAsyncChildProcess::AsioAsyncChildProcess(boost::asio::io_context& ioContext,
                                             const std::string& command,
                                             const ProcessOptions& options)
    : AsyncChildProcess(command, options),
      pImpl_(std::make_shared<Impl>(this, ioContext, options)) {}

AsioAsyncChildProcess::~AsioAsyncChildProcess() = default;

Error AsioAsyncChildProcess::run(const ProcessCallbacks& callbacks) {
  Impl& impl = *pImpl_;
  impl.callbacks_ = callbacks;

  Error error = ChildProcess::run();
  if (error)
    return error;

  impl.pid_ = getPid();
  impl.parentRef_ = weak_from_this();
  impl.parentShared_ = !impl.parentRef_.expired();
  const int pidFd = openProcessDescriptor(impl.pid_);
  if (pidFd >= 0) {
    boost::system::error_code ignored;
    impl.pidFd_.assign(pidFd, ignored);
    if (ignored)
      ::close(pidFd);
  }

  // From here the I/O context owns the output descriptors; the stdin number stays known to
  // the base for its direct write.
  ChildProcess::Impl& state = this->impl();
  const int stdoutFd = state.stdoutFd;
  const int stderrFd = state.stderrFd;
  const int stdinFd = state.stdinFd;
  error = impl.attachDescriptors(stdoutFd, stderrFd, stdinFd);
  if (error) {
    // Whatever was attached is closed now; the base must not close those numbers again.
    state.masterFd = -1;
    state.stdoutFd = -1;
    state.stderrFd = -1;
    state.stdinFd = -1;
    Error terminateError = ChildProcess::terminate();
    if (terminateError)
      log::logError(terminateError, ERROR_LOCATION);
    return error;
  }
  state.stdoutFd = -1;
  state.stderrFd = -1;

  if (!state.initialStdinRest.empty()) {
    asyncWriteToStdin(state.initialStdinRest, true);
    state.initialStdinRest.clear();
  }

  impl.startRead(true);
  impl.startRead(false);
  if (impl.watchExit_) {
    lockedSection(impl.mutex_, ERROR_LOCATION,
                  [&](std::unique_lock<std::mutex>&) { impl.awaitProcessDescriptor(); });
  }
  return Success();
}

void AsioAsyncChildProcess::asyncWriteToStdin(const std::string& input, bool eof) {
  Impl& impl = *pImpl_;
  if (impl.exited_)
    return;
  lockedSection(impl.mutex_, ERROR_LOCATION, [&](std::unique_lock<std::mutex>& lock) {
    if (impl.stdinClosed_)
      return;
    const bool wasEmpty = impl.writeQueue_.empty();
    impl.writeQueue_.push_back({input, eof, 0});
    if (wasEmpty)
      impl.beginWriteStdIn(lock);
  });
}

bool AsioAsyncChildProcess::exited() {
  return pImpl_->exited_;
}

void AsioAsyncChildProcess::pauseOutput(bool paused) {
  Impl& impl = *pImpl_;
  std::vector<bool> resume;
  lockedSection(impl.mutex_, ERROR_LOCATION, [&]() {
    impl.outputPaused_ = paused;
    if (paused)
      return;
    for (bool* held : {&impl.stdOutHeld_, &impl.stdErrHeld_}) {
      if (*held)
        resume.push_back(held == &impl.stdOutHeld_);
      *held = false;
    }
  });
  for (bool isStdout : resume)
    impl.startRead(isStdout);
}

Error AsioAsyncChildProcess::terminate() {
  if (exited())
    return Success();
  Error error = AsyncChildProcess::terminate();
  if (!error)
    pImpl_->checkExited(pImpl_->terminateGrace_, boost::system::error_code(), true, nowSeconds(),
                        false);
  return error;
}

bool AsioAsyncChildProcess::reap() {
  Impl& impl = *pImpl_;
  if (impl.exited_)
    return true;
  bool reaped = false;
  lockedSection(impl.mutex_, ERROR_LOCATION,
                [&](std::unique_lock<std::mutex>&) { reaped = impl.exited_ || impl.reapLocked(); });
  return reaped;
}

bool AsioAsyncChildProcess::hasUnlistedSubprocess() {
  return AsyncChildProcess::hasUnlistedSubprocess();
}

bool AsioAsyncChildProcess::hasListedSubprocess() {
  return AsyncChildProcess::hasListedSubprocess();
}

FilePath AsioAsyncChildProcess::currentWorkingDirectory() {
  return FilePath();
}

bool AsioAsyncChildProcess::producedRecentOutput() {
  return false;
}

}  // namespace core::system
