#include <core/system/Signals.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <shared_core/Logger.hpp>
#include <shared_core/system/PosixSystem.hpp>

namespace core::system {

namespace {

// -1 for a value outside the table.
int signalNumber(SignalType type) {
  static constexpr int kSignals[] = {SIGINT,  SIGHUP,  SIGABRT, SIGSEGV, SIGILL,
                                     SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGTERM};
  const int value = static_cast<int>(type);
  if (value < 0 || value > 9)
    return -1;
  return kSignals[value];
}

void reapChildrenHandler(int) {
  // The handler interrupts arbitrary code, which may be about to read errno.
  const int savedErrno = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = savedErrno;
}

}  // namespace

struct SignalBlocker::Impl {
  bool blocked = false;
  sigset_t oldMask;
};

SignalBlocker::SignalBlocker() : pImpl_(std::make_shared<Impl>()) {
  ::sigemptyset(&pImpl_->oldMask);
}

SignalBlocker::~SignalBlocker() {
  if (!pImpl_->blocked)
    return;
  const int result = ::pthread_sigmask(SIG_SETMASK, &pImpl_->oldMask, nullptr);
  if (result != 0)
    log::logError(systemError(result, ERROR_LOCATION), ERROR_LOCATION);
}

Error SignalBlocker::block(SignalType signal) {
  const int number = signalNumber(signal);
  if (number < 0)
    return systemError(EINVAL, ERROR_LOCATION);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, number);
  sigset_t previous;
  const int result = ::pthread_sigmask(SIG_BLOCK, &set, &previous);
  if (result != 0)
    return systemError(result, ERROR_LOCATION);
  pImpl_->oldMask = previous;
  pImpl_->blocked = true;
  return Success();
}

Error SignalBlocker::blockAll() {
  sigset_t set;
  ::sigfillset(&set);
  ::sigdelset(&set, SIGSEGV);
  ::sigdelset(&set, SIGBUS);
  ::sigdelset(&set, SIGILL);
  ::sigdelset(&set, SIGFPE);
  sigset_t previous;
  const int result = ::pthread_sigmask(SIG_BLOCK, &set, &previous);
  if (result != 0)
    return systemError(result, ERROR_LOCATION);
  pImpl_->oldMask = previous;
  pImpl_->blocked = true;
  return Success();
}

Error ignoreSignal(SignalType signal) {
  const int number = signalNumber(signal);
  if (number < 0)
    return systemError(EINVAL, ERROR_LOCATION);
  return posix::ignoreSignal(number);
}

Error useDefaultSignalHandler(SignalType signal) {
  const int number = signalNumber(signal);
  if (number < 0)
    return systemError(EINVAL, ERROR_LOCATION);
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  if (::sigaction(number, &action, nullptr) < 0)
    return systemError(errno, ERROR_LOCATION);
  return Success();
}

Error handleSignal(SignalType signal, void (*handler)(int)) {
  const int number = signalNumber(signal);
  if (number < 0)
    return systemError(EINVAL, ERROR_LOCATION);
  ::signal(number, handler);
  return Success();
}

int unblockAllSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  return ::pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

Error clearSignalMask() {
  const int result = unblockAllSignals();
  if (result != 0)
    return systemError(result, ERROR_LOCATION);
  return Success();
}

int sendSignalToSelf(SignalType signal) {
  return ::kill(::getpid(), signalNumber(signal));
}

Error killProcess(pid_t pid, int signal) {
  if (::kill(pid, signal) < 0)
    return systemError(errno, ERROR_LOCATION);
  return Success();
}

Error killProcess(pid_t pid) {
  return killProcess(pid, SIGTERM);
}

bool isProcessRunning(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

Error ignoreChildExits() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  action.sa_flags = SA_NOCLDWAIT;
  if (::sigaction(SIGCHLD, &action, nullptr) < 0)
    return systemError(errno, ERROR_LOCATION);
  return Success();
}

Error reapChildren() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = reapChildrenHandler;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGCHLD, &action, nullptr) < 0)
    return systemError(errno, ERROR_LOCATION);
  return Success();
}

Error ignoreTerminalSignals() {
  for (int signal : {SIGHUP, SIGTSTP, SIGTTOU, SIGTTIN}) {
    Error error = posix::ignoreSignal(signal);
    if (error)
      return error;
  }
  return Success();
}

}  // namespace core::system
