// One vocabulary for POSIX signals: a selector, a scoped blocker for the calling thread's
// mask, dispositions, sending signals and dealing with exited children.

#ifndef CORE_SYSTEM_SIGNALS_HPP
#define CORE_SYSTEM_SIGNALS_HPP

#include <sys/types.h>

#include <memory>

#include <shared_core/Error.hpp>

namespace core::system {

// Values index one fixed table of POSIX signals; any other value is refused with EINVAL.
enum SignalType {
  SigInt = 0,
  SigHup = 1,
  SigAbrt = 2,
  SigSegv = 3,
  SigIll = 4,
  SigUsr1 = 5,
  SigUsr2 = 6,
  SigPipe = 7,
  SigChld = 8,
  SigTerm = 9
};

// Blocks signals in the calling thread and puts the mask back when destroyed; it must be
// destroyed on the thread that used it.
class SignalBlocker {
 public:
  SignalBlocker();
  virtual ~SignalBlocker();

  SignalBlocker(const SignalBlocker&) = delete;
  SignalBlocker& operator=(const SignalBlocker&) = delete;

  Error block(SignalType signal);

  // Every signal except SIGSEGV, SIGBUS, SIGILL and SIGFPE, which must still reach the
  // thread that faults.
  Error blockAll();

  struct Impl;

 private:
  std::shared_ptr<Impl> pImpl_;
};

Error ignoreSignal(SignalType signal);
Error useDefaultSignalHandler(SignalType signal);
Error handleSignal(SignalType signal, void (*handler)(int));

// Unblocks every signal of the calling thread.
Error clearSignalMask();

// Raw form for code between fork and exec: 0 on success, else pthread_sigmask's error number.
int unblockAllSignals();

// kill() on the own process; -1 with EINVAL for an unknown type.
int sendSignalToSelf(SignalType signal);

Error killProcess(pid_t pid, int signal);
Error killProcess(pid_t pid);  // SIGTERM

// True when the process exists and the caller may signal it.
bool isProcessRunning(pid_t pid);

// Exited children are not kept as zombies.
Error ignoreChildExits();

// Reaps every exited child on SIGCHLD and discards the statuses.
Error reapChildren();

// SIGHUP, SIGTSTP, SIGTTOU and SIGTTIN are ignored.
Error ignoreTerminalSignals();

}  // namespace core::system

#endif  // CORE_SYSTEM_SIGNALS_HPP
