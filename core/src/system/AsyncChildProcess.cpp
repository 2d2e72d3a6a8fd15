#include <core/system/AsyncChildProcess.hpp>

#include <fcntl.h>
#include <sys/wait.h>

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
};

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
    if (result == -1 && waitErrno != ECHILD && waitErrno != ENOENT)
      log::logError(systemError(waitErrno, ERROR_LOCATION), ERROR_LOCATION);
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
  return true;
}

bool AsyncChildProcess::hasListedSubprocess() {
  return false;
}

FilePath AsyncChildProcess::currentWorkingDirectory() {
  return FilePath();
}

bool AsyncChildProcess::producedRecentOutput() {
  return true;
}

bool AsyncChildProcess::exited() {
  return pAsyncImpl_->childExited;
}

}  // namespace core::system
