#include <core/system/AsyncChildProcess.hpp>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include <shared_core/Logger.hpp>

#include <core/Thread.hpp>

#include "ChildProcessImpl.hpp"

namespace core::system {

namespace {

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK) == 0)
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

struct AsyncChildProcess::AsyncImpl {
  bool calledOnStarted = false;
  bool finishedStdout = false;
  bool finishedStderr = false;
  bool childExited = false;
  std::unique_ptr<ChildProcessSubprocPoll> subprocPoll;
};

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

}  // namespace

ChildProcessSubprocPoll::ChildProcessSubprocPoll(pid_t pid, time_duration recentOutputDelay,
                                                 time_duration subprocessInterval,
                                                 time_duration directoryInterval,
                                                 SubprocessLister subprocessLister,
                                                 std::vector<std::string> listedNames,
                                                 DirectoryLister directoryLister)
    : pid_(pid),
      recentOutputDelay_(recentOutputDelay),
      subprocessInterval_(subprocessInterval),
      directoryInterval_(directoryInterval),
      subprocessLister_(std::move(subprocessLister)),
      listedNames_(std::move(listedNames)),
      directoryLister_(std::move(directoryLister)) {}

ChildProcessSubprocPoll::~ChildProcessSubprocPoll() = default;

bool ChildProcessSubprocPoll::poll(bool hadOutput) {
  if (stopped_)
    return false;
  const ptime now = boost::posix_time::microsec_clock::universal_time();
  if (hadOutput) {
    recentOutput_ = true;
    recentOutputUntil_ = now + recentOutputDelay_;
  } else if (recentOutputUntil_.is_not_a_date_time()) {
    recentOutputUntil_ = now + recentOutputDelay_;
  } else if (now > recentOutputUntil_) {
    recentOutput_ = false;
    recentOutputUntil_ = now + recentOutputDelay_;
  }
  const bool checkedSubprocesses = pollSubprocesses(now);
  const bool checkedDirectory = pollWorkingDirectory(now);
  return checkedSubprocesses || checkedDirectory;
}

bool ChildProcessSubprocPoll::pollSubprocesses(const ptime& now) {
  if (!subprocessLister_)
    return false;
  // A quiet child is looked at four times as seldom.
  if (!recentOutput_ && !quietCheckScheduled_) {
    nextSubprocessCheck_ = now + subprocessInterval_ * 4;
    quietCheckScheduled_ = true;
    return false;
  }
  if (nextSubprocessCheck_.is_not_a_date_time()) {
    nextSubprocessCheck_ = now + subprocessInterval_;
    return false;
  }
  if (!(nextSubprocessCheck_ < now))
    return false;

  unlistedSubprocess_ = false;
  listedSubprocess_ = false;
  for (const SubprocInfo& subprocess : subprocessLister_(pid_)) {
    const bool listed =
        std::find(listedNames_.begin(), listedNames_.end(), subprocess.exe) != listedNames_.end();
    if (listed)
      listedSubprocess_ = true;
    else
      unlistedSubprocess_ = true;
  }
  nextSubprocessCheck_ = now + subprocessInterval_;
  quietCheckScheduled_ = false;
  return true;
}

bool ChildProcessSubprocPoll::pollWorkingDirectory(const ptime& now) {
  if (!directoryLister_)
    return false;
  if (nextDirectoryCheck_.is_not_a_date_time()) {
    nextDirectoryCheck_ = now + directoryInterval_;
    return false;
  }
  if (!(nextDirectoryCheck_ < now))
    return false;
  workingDirectory_ = directoryLister_(pid_);
  nextDirectoryCheck_ = now + directoryInterval_;
  return true;
}

void ChildProcessSubprocPoll::stop() {
  stopped_ = true;
}

AsyncChildProcess::AsyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                                     const ProcessOptions& options)
    : pAsyncImpl_(std::make_unique<AsyncImpl>()) {
  if (!options.stdOutFile.isEmpty() || !options.stdErrFile.isEmpty()) {
    log::logWarningMessage("stdOutFile/stdErrFile options cannot be used with runProgram",
                           ERROR_LOCATION);
  }
  init(exe, args, options);
}

AsyncChildProcess::AsyncChildProcess(const std::string& command, const ProcessOptions& options)
    : pAsyncImpl_(std::make_unique<AsyncImpl>()) {
  init(command, options);
}

AsyncChildProcess::AsyncChildProcess(const ProcessOptions& options)
    : pAsyncImpl_(std::make_unique<AsyncImpl>()) {
  init(options);
}

AsyncChildProcess::~AsyncChildProcess() = default;

bool AsyncChildProcess::readStream(bool isStdout) {
  AsyncImpl& state = *pAsyncImpl_;
  bool& finished = isStdout ? state.finishedStdout : state.finishedStderr;
  if (finished)
    return false;
  const int fd = isStdout ? impl().stdoutFd : impl().stderrFd;
  std::string chunk;
  bool eof = false;
  Error error = readPipe(fd, &chunk, &eof);
  if (error) {
    reportError(error);
    return false;
  }
  bool delivered = false;
  const auto& callback = isStdout ? callbacks.onStdout : callbacks.onStderr;
  if (!chunk.empty() && callback) {
    callback(*this, chunk);
    delivered = true;
  }
  if (eof)
    finished = true;
  return delivered;
}

void AsyncChildProcess::poll() {
  if (pollOnlyOnMainThread() && options().callbacksOnMainThread && !thread::isMainThread()) {
    log::logDebugMessage("Skipping poll events for child process - not on main thread",
                         ERROR_LOCATION);
    return;
  }

  AsyncImpl& state = *pAsyncImpl_;
  // The pid is -1 by now, and a wait for -1 would reap any child of this process.
  if (state.childExited)
    return;
  if (!state.calledOnStarted) {
    makeNonBlocking(impl().stdoutFd);
    if (options().pseudoterminal)
      state.finishedStderr = true;
    else
      makeNonBlocking(impl().stderrFd);
    const ProcessOptions& opts = options();
    state.subprocPoll = std::make_unique<ChildProcessSubprocPoll>(
        impl().pid, boost::posix_time::seconds(1), boost::posix_time::milliseconds(200),
        boost::posix_time::seconds(2),
        opts.reportSubprocesses
            ? ChildProcessSubprocPoll::SubprocessLister(getSubprocessesViaProcFs)
            : ChildProcessSubprocPoll::SubprocessLister(),
        opts.listedSubprocesses,
        opts.trackWorkingDirectory ? ChildProcessSubprocPoll::DirectoryLister(currentWorkingDir)
                                   : ChildProcessSubprocPoll::DirectoryLister());
    if (callbacks.onStarted)
      callbacks.onStarted(*this);
    state.calledOnStarted = true;
  }

  if (callbacks.onPoll && !callbacks.onPoll(*this)) {
    Error error = terminate();
    if (error)
      log::logError(error, ERROR_LOCATION);
  }

  bool hadOutput = readStream(true);
  hadOutput = readStream(false) || hadOutput;

  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(impl().pid, &status, WNOHANG);
  } while (result == -1 && errno == EINTR);
  const int waitErrno = errno;

  if (result != 0) {
    hadOutput = readStream(true) || hadOutput;
    hadOutput = readStream(false) || hadOutput;
    impl().pid = -1;
    impl().closeAllDescriptors(ERROR_LOCATION);
    if (callbacks.onExit)
      callbacks.onExit(result == -1 ? -1 : exitCodeFromStatus(status));
    state.childExited = true;
    state.subprocPoll->stop();
    if (result == -1 && waitErrno != ECHILD && waitErrno != ENOENT)
      log::logError(systemError(waitErrno, ERROR_LOCATION), ERROR_LOCATION);
  }

  if (state.subprocPoll->poll(hadOutput)) {
    if (callbacks.onSubprocessState)
      callbacks.onSubprocessState(hasUnlistedSubprocess(), hasListedSubprocess());
    if (callbacks.onWorkingDirectory)
      callbacks.onWorkingDirectory(currentWorkingDirectory());
  }
}

Error AsyncChildProcess::terminate() {
  if (options().cookedTerminal && options().pseudoterminal) {
    pAsyncImpl_->finishedStdout = true;
    pAsyncImpl_->finishedStderr = true;
  }
  return ChildProcess::terminate();
}

void AsyncChildProcess::reportError(const Error& error) {
  if (callbacks.onError) {
    callbacks.onError(*this, error);
    return;
  }
  log::logError(error, ERROR_LOCATION);
  Error terminateError = terminate();
  if (terminateError)
    log::logError(terminateError, ERROR_LOCATION);
}

bool AsyncChildProcess::hasUnlistedSubprocess() {
  const auto& poll = pAsyncImpl_->subprocPoll;
  return poll ? poll->hasUnlistedSubprocess() : true;
}

bool AsyncChildProcess::hasListedSubprocess() {
  const auto& poll = pAsyncImpl_->subprocPoll;
  return poll ? poll->hasListedSubprocess() : false;
}

FilePath AsyncChildProcess::currentWorkingDirectory() {
  const auto& poll = pAsyncImpl_->subprocPoll;
  return poll ? poll->getCwd() : FilePath();
}

bool AsyncChildProcess::producedRecentOutput() {
  const auto& poll = pAsyncImpl_->subprocPoll;
  return poll ? poll->hasRecentOutput() : true;
}

bool AsyncChildProcess::exited() {
  return pAsyncImpl_->childExited;
}

}  // namespace core::system
