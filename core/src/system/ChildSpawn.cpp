#include "ChildSpawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "DescriptorDirectory.hpp"

namespace core::system {

namespace {

#if defined(__SANITIZE_THREAD__)
#define VX_SPAWN_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_SPAWN_BY_FORK 1
#endif
#endif
#ifndef VX_SPAWN_BY_FORK
#define VX_SPAWN_BY_FORK 0
#endif

// Code that runs in the child shares the parent's memory: it must not touch a sanitizer's
// bookkeeping (which belongs to the parent's threads), so it is left uninstrumented and makes
// its system calls directly instead of through wrappers a sanitizer may intercept.
#define VX_SPAWNED_CHILD_CODE VX_UNINSTRUMENTED

// The child's stack: the child function, a directory buffer for the descriptor listing and
// the system call wrappers fit with room to spare.
constexpr std::size_t kSpawnStackSize = 64 * 1024;

// The kernel's form of a signal action. The handler comes first on every architecture; the
// fields after it are only ever zero (the default action) or copied back unchanged.
struct SpawnKernelSigaction {
  void* handler = nullptr;
  unsigned long flags = 0;
  void* restorer = nullptr;
  unsigned long mask[2] = {0, 0};
};

// The signal-set size the kernel's rt_ calls expect.
constexpr unsigned long kKernelSigsetSize = 8;
constexpr int kHighestSignal = 64;

// The id calls that take 32-bit ids, where the architecture also has 16-bit ones.
#if defined(SYS_setgroups32)
#define VX_ID_SYSCALL(name) SYS_##name##32
#else
#define VX_ID_SYSCALL(name) SYS_##name
#endif

[[noreturn]] VX_SPAWNED_CHILD_CODE void spawnedExit(int code) {
  for (;;)
    ::syscall(SYS_exit_group, code);
}

VX_SPAWNED_CHILD_CODE void spawnedClose(int fd) {
  while (::syscall(SYS_close, fd) < 0 && errno == EINTR) {
  }
}

VX_SPAWNED_CHILD_CODE long spawnedDup2(int from, int to) {
  if (from == to)
    return ::syscall(SYS_fcntl, from, F_GETFD) < 0 ? -1 : to;
  return ::syscall(SYS_dup3, from, to, 0);
}

// The parent's handlers are functions in memory the child shares, and must never run in the
// child: every caught signal goes back to its default action (as exec would do anyway), an
// ignored one stays ignored.
VX_SPAWNED_CHILD_CODE void spawnedResetSignalHandlers() {
  for (int signal = 1; signal <= kHighestSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP)
      continue;
    SpawnKernelSigaction defaultAction;
    SpawnKernelSigaction previous;
    if (::syscall(SYS_rt_sigaction, signal, &defaultAction, &previous, kKernelSigsetSize) != 0)
      continue;
    if (previous.handler == reinterpret_cast<void*>(SIG_IGN))
      ::syscall(SYS_rt_sigaction, signal, &previous, nullptr, kKernelSigsetSize);
  }
}

// Closes a listed number from 3 up, but not the listing's own directory.
VX_SPAWNED_CHILD_CODE bool spawnedCloseListed(void* context, int number) {
  if (number >= 3 && number != *static_cast<const int*>(context))
    spawnedClose(number);
  return true;
}

// Closes every descriptor from 3 up: as one range where the kernel can, else each number the
// process's descriptor directory lists, else every number below the sweep's end.
VX_SPAWNED_CHILD_CODE void spawnedCloseFrom3(RLimitType sweepEnd) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, UINT_MAX, 0U) == 0)
    return;
#endif
  int directory = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory >= 0) {
    const bool complete = readDescriptorDirectory(directory, spawnedCloseListed, &directory);
    spawnedClose(directory);
    if (complete)
      return;
  }
  for (RLimitType fd = 3; fd < sweepEnd && fd <= INT_MAX; ++fd)
    spawnedClose(static_cast<int>(fd));
}

// The child, in the order the forking launch has always used: account, ids, session or
// group, signals, standard streams, descriptors, parent-death signal, program.
VX_SPAWNED_CHILD_CODE int spawnedChildMain(void* argument) {
  const ChildSpawnRequest& request = *static_cast<const ChildSpawnRequest*>(argument);
  if (request.switchAccount) {
    // The account's own groups go first: once the user id changes, the group ids can no
    // longer be set.
    if (::syscall(VX_ID_SYSCALL(setgroups), request.groupCount, request.groups) < 0 ||
        ::syscall(VX_ID_SYSCALL(setgid), request.groupId) < 0 ||
        ::syscall(VX_ID_SYSCALL(setuid), request.userId) < 0)
      spawnedExit(errno);
  }
  if (request.effectiveIdsOnly) {
    const long group = ::syscall(VX_ID_SYSCALL(getegid));
    const long user = ::syscall(VX_ID_SYSCALL(geteuid));
    if (::syscall(VX_ID_SYSCALL(setresgid), group, group, group) < 0 ||
        ::syscall(VX_ID_SYSCALL(setresuid), user, user, user) < 0)
      spawnedExit(errno);
  }
  if (request.newSession) {
    if (::syscall(SYS_setsid) < 0)
      spawnedExit(errno);
  } else if (request.ownProcessGroup) {
    if (::syscall(SYS_setpgid, 0, 0) < 0)
      spawnedExit(errno);
  }

  spawnedResetSignalHandlers();
  const std::uint64_t noSignals[2] = {0, 0};
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, noSignals, nullptr, kKernelSigsetSize) != 0)
    spawnedExit(errno);

  spawnedClose(request.stdinPipe[1]);
  spawnedClose(request.stdoutPipe[0]);
  spawnedClose(request.stderrPipe[0]);
  const int stderrTarget = request.stderrToStdout ? request.stdoutPipe[1] : request.stderrPipe[1];
  if (spawnedDup2(request.stdinPipe[0], STDIN_FILENO) < 0 ||
      spawnedDup2(request.stdoutPipe[1], STDOUT_FILENO) < 0 ||
      spawnedDup2(stderrTarget, STDERR_FILENO) < 0)
    spawnedExit(errno);
  spawnedCloseFrom3(request.sweepEnd);

  if (request.dieWithParent) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) == 0 &&
        ::syscall(SYS_getppid) != request.parentPid) {
      // The parent died before the request was made, so the kernel will not send it.
      ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGTERM);
    }
  }

  ::syscall(SYS_execve, request.exe, request.argv, request.envp);
  spawnedExit(errno);
}

}  // namespace

pid_t spawnChild(const ChildSpawnRequest& request) {
  auto* argument = const_cast<ChildSpawnRequest*>(&request);
#if !VX_SPAWN_BY_FORK
  void* stack = ::mmap(nullptr, kSpawnStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED)
    return -1;
#endif

  // With every signal blocked no handler of the parent can run in the child before it has
  // put them back to their defaults; the calling thread gets its own mask back afterwards.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
#if VX_SPAWN_BY_FORK
  // ThreadSanitizer takes every clone for a fork and resets its records of this process in
  // the child, which here would be the parent's own records; a forked child takes the same
  // steps on a copy instead.
  const pid_t pid = ::fork();
  if (pid == 0)
    spawnedChildMain(argument);
#else
  const pid_t pid = ::clone(spawnedChildMain, static_cast<char*>(stack) + kSpawnStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
#endif
  const int launchErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#if !VX_SPAWN_BY_FORK
  ::munmap(stack, kSpawnStackSize);
#endif
  errno = launchErrno;
  return pid;
}

}  // namespace core::system
