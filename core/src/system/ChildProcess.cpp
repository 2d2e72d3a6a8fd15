#include <core/system/ChildProcess.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>

#include <shared_core/Logger.hpp>
#include <shared_core/system/PosixSystem.hpp>
#include <shared_core/system/User.hpp>

#include <core/ShellUtils.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/PosixCall.hpp>
#include <core/system/ProcessSupport.hpp>
#include <core/system/ResourceLimits.hpp>
#include <core/system/Signals.hpp>

#include "ChildProcessImpl.hpp"
#include "ChildSpawn.hpp"

namespace core::system {

namespace {

// An exit status that is never 0, whatever the error code's low byte is.
int failureStatus(int code) {
  return (code & 0xff) != 0 ? code : 1;
}

// The account a child switches to in threadSafe mode, looked up before the fork because the
// child may not allocate or take locks.
struct ChildAccount {
  uid_t userId = 0;
  gid_t groupId = 0;
  std::vector<gid_t> groups;
};

}  // namespace

Error accountGroupIds(const std::string& username, gid_t groupId, std::vector<gid_t>* pGroups) {
  int count = 32;
  for (int attempt = 0; attempt < 16; ++attempt) {
    pGroups->assign(static_cast<std::size_t>(count), 0);
    int found = count;
    if (::getgrouplist(username.c_str(), groupId, pGroups->data(), &found) >= 0) {
      pGroups->resize(static_cast<std::size_t>(found));
      return Success();
    }
    // -1 with a larger count asks for a bigger buffer; anything else is a lookup failure.
    if (found <= count)
      break;
    count = found;
  }
  Error error = systemError(EINVAL, "Could not read the group list of the account", ERROR_LOCATION);
  error.addProperty("user", username);
  return error;
}

namespace {

Error lookUpChildAccount(const std::string& name, ChildAccount* pAccount) {
  User user;
  Error error = name == "root" ? User::getUserById(0, &user) : User::getUserByName(name, &user);
  if (error)
    return error;
  pAccount->userId = user.getUserId();
  pAccount->groupId = user.getGroupId();
  return accountGroupIds(user.getUsername(), user.getGroupId(), &pAccount->groups);
}

// Makes the calling (child) process the account for good: group list, real, effective and
// saved group and user ids. Not permanentlyDropPriv: that one looks the account up under the
// user cache's mutex and reopens every log destination under the logger's lock, and after a
// fork either lock may be held by a parent thread that does not exist in the child.
Error becomeAccountForGood(const std::string& name) {
  ChildAccount account;
  Error error = lookUpChildAccount(name, &account);
  if (error)
    return error;
  if (::setgroups(account.groups.size(), account.groups.data()) < 0 ||
      ::setresgid(account.groupId, account.groupId, account.groupId) < 0 ||
      ::setresuid(account.userId, account.userId, account.userId) < 0) {
    error = systemError(errno, ERROR_LOCATION);
    error.addProperty("user", name);
    return error;
  }
  if (::getuid() != account.userId || ::geteuid() != account.userId) {
    error = systemError(EACCES, ERROR_LOCATION);
    error.addProperty("user", name);
    return error;
  }
  return Success();
}

// Makes the first `count` pipes, or none of them.
Error createPipes(int* const pipes[], int count) {
  for (int i = 0; i < count; ++i) {
    Error error = posixCall([fds = pipes[i]]() { return ::pipe(fds); }, ERROR_LOCATION);
    if (error) {
      for (int j = 0; j < i; ++j)
        closePipe(pipes[j], ERROR_LOCATION);
      return error;
    }
  }
  return Success();
}

// Writes what the empty pipe takes at once, without waiting for a reader: the count written.
// The descriptor is back in blocking mode afterwards.
std::size_t writeWithoutWaiting(int fd, const std::string& text) {
  if (text.empty())
    return 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return 0;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count > 0)
      written += static_cast<std::size_t>(count);
    else if (count < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  ::fcntl(fd, F_SETFL, flags);
  return written;
}

void closeOpenEnds(int fds[2], const ErrorLocation& location) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0)
      safeClose(fds[i], location);
  }
}

}  // namespace

int exitCodeFromStatus(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return status;
}

void ChildProcess::Impl::closeAllDescriptors(const ErrorLocation& location) {
  if (masterFd < 0) {
    for (int* fd : {&stdinFd, &stdoutFd, &stderrFd}) {
      if (*fd >= 0)
        safeClose(*fd, location);
      *fd = -1;
    }
  } else {
    safeClose(masterFd, location);
    masterFd = -1;
    stdinFd = -1;
    stdoutFd = -1;
  }
}

void safeClose(int fd, const ErrorLocation& location) {
  safePosixCall([fd]() { return ::close(fd); }, location);
}

void closePipe(int fds[2], const ErrorLocation& location) {
  closePipe(fds[0], fds[1], location);
}

void closePipe(int readFd, int writeFd, const ErrorLocation& location) {
  safeClose(readFd, location);
  safeClose(writeFd, location);
}

ChildProcess::ChildProcess() : pImpl_(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess() = default;

void ChildProcess::init(const std::string& exe, const std::vector<std::string>& args,
                        const ProcessOptions& options) {
  exe_ = exe;
  args_ = args;
  options_ = options;
}

void ChildProcess::init(const std::string& command, const ProcessOptions& options) {
  std::string commandLine = command;
  if (!options.stdOutFile.isEmpty())
    commandLine += " > " + shell_utils::escape(options.stdOutFile);
  if (!options.stdErrFile.isEmpty())
    commandLine += " 2> " + shell_utils::escape(options.stdErrFile);
  exe_ = "/bin/sh";
  args_ = {"-c", commandLine};
  options_ = options;
}

void ChildProcess::init(const ProcessOptions& options) {
  if (!options.stdOutFile.isEmpty() || !options.stdErrFile.isEmpty()) {
    log::logErrorMessage("stdOutFile/stdErrFile options cannot be used with interactive terminal",
                         ERROR_LOCATION);
  }
  exe_ = options.terminalShell.getPath();
  args_ = options.terminalShellArgs;
  options_ = options;
}

Error ChildProcess::run() {
  if (::access(exe_.c_str(), X_OK) != 0) {
    Error error = systemError(errno, ERROR_LOCATION);
    error.addProperty("exe", exe_);
    return error;
  }

  std::vector<std::string> argList{exe_};
  argList.insert(argList.end(), args_.begin(), args_.end());
  ProcessArgs argv(argList);

  RLimitType fileLimit = 0;
  RLimitType fileLimitHard = 0;
  Error error = getResourceLimit(FilesLimit, &fileLimit, &fileLimitHard);
  if (error)
    return error;

  std::vector<std::string> envList;
  if (options_.environment) {
    for (const Option& variable : *options_.environment)
      envList.push_back(variable.first + "=" + variable.second);
  }
  ProcessArgs envp(envList);
  const bool explicitEnvironment = options_.environment.has_value();

  std::optional<ChildAccount> account;
  if (options_.threadSafe && !options_.switchToUser.empty()) {
    account.emplace();
    error = lookUpChildAccount(options_.switchToUser, &*account);
    if (error)
      return error;
  }

  if (options_.threadSafe && options_.pseudoterminal) {
    return systemError(EOPNOTSUPP,
                       "Usage of threadSafe and pseudoterminal options together is not supported",
                       ERROR_LOCATION);
  }

  const bool onTerminal = options_.pseudoterminal.has_value();
  const pid_t parentPid = ::getpid();
  int master = -1;
  int stdinPipe[2] = {-1, -1};
  int stdoutPipe[2] = {-1, -1};
  int stderrPipe[2] = {-1, -1};
  pid_t pid = -1;

  if (onTerminal) {
    struct winsize size {};
    size.ws_col = static_cast<unsigned short>(options_.pseudoterminal->columns);
    size.ws_row = static_cast<unsigned short>(options_.pseudoterminal->rows);
    // Raw call, as for the fork below.
    pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
      return systemError(errno, ERROR_LOCATION);
  } else {
    int* const pipes[] = {stdinPipe, stdoutPipe, stderrPipe};
    constexpr int pipeCount = static_cast<int>(std::size(pipes));
    error = createPipes(pipes, pipeCount);
    if (error)
      return error;
    // Written now, the input is there the moment the child reads it, however late this
    // thread runs again after the start; a whole input closes the pipe, so the child also
    // sees its end without waiting for this process.
    if (options_.initialStdin) {
      const std::string& input = *options_.initialStdin;
      const std::size_t written = writeWithoutWaiting(stdinPipe[1], input);
      if (written == input.size()) {
        safeClose(stdinPipe[1], ERROR_LOCATION);
        stdinPipe[1] = -1;
      } else {
        pImpl_->initialStdinRest = input.substr(written);
      }
      options_.initialStdin.reset();
    }
    if (options_.threadSafe) {
      // The child runs in this process's memory until it executes the program, so nothing is
      // copied; it makes raw system calls only, since another thread may hold a lock
      // (allocator, logger) at any moment.
      ChildSpawnRequest request;
      request.exe = exe_.c_str();
      request.argv = argv.args();
      request.envp = explicitEnvironment ? envp.args() : environ;
      if (account) {
        request.switchAccount = true;
        request.userId = account->userId;
        request.groupId = account->groupId;
        request.groups = account->groups.data();
        request.groupCount = account->groups.size();
      }
      request.effectiveIdsOnly = options_.effectiveIdsOnly;
      request.newSession = options_.newSession;
      request.ownProcessGroup = options_.ownProcessGroup;
      request.dieWithParent = options_.dieWithParent;
      request.parentPid = parentPid;
      request.stdinPipe = stdinPipe;
      request.stdoutPipe = stdoutPipe;
      request.stderrPipe = stderrPipe;
      request.stderrToStdout = options_.stderrToStdout;
      request.sweepEnd = descriptorSweepEnd(fileLimit);
      pid = spawnChild(request);
    } else {
      // A raw call with nothing in this block to destroy after it: whatever the child freed
      // on its way out (a wrapper's error location, a list of the pipes) would go back to an
      // allocator whose lock another thread of the parent may have held at the fork, and the
      // child would wait for ever.
      pid = ::fork();
    }
    if (pid < 0) {
      error = systemError(errno, ERROR_LOCATION);
      for (int i = 0; i < pipeCount; ++i)
        closeOpenEnds(pipes[i], ERROR_LOCATION);
      return error;
    }
  }

  // Only a child of the forking launch gets here: the thread-safe one went its own way above.
  if (pid == 0) {
    if (!options_.switchToUser.empty()) {
      // Running the program with this process's privilege instead of the account's would
      // be worse than not running it at all.
      Error switchError = posix::restorePrivileges();
      if (!switchError && options_.switchToUser != "root")
        switchError = becomeAccountForGood(options_.switchToUser);
      if (switchError) {
        switchError.addProperty("user", options_.switchToUser);
        log::logError(switchError, ERROR_LOCATION);
        ::_exit(failureStatus(switchError.getCode()));
      }
    }

    if (options_.afterFork)
      options_.afterFork();

    if (!onTerminal) {
      if (options_.newSession)
        safePosixCall([]() { return ::setsid(); }, ERROR_LOCATION);
      else if (options_.ownProcessGroup)
        safePosixCall([]() { return ::setpgid(0, 0); }, ERROR_LOCATION);
    }

    Error maskError = clearSignalMask();
    if (maskError)
      log::logError(maskError, ERROR_LOCATION);

    if (onTerminal) {
      struct termios attributes {};
      Error termError =
          posixCall([&]() { return ::tcgetattr(STDIN_FILENO, &attributes); }, ERROR_LOCATION);
      if (termError) {
        log::logError(termError, ERROR_LOCATION);
      } else {
        if (options_.cookedTerminal) {
          attributes.c_oflag |= (OPOST | ONLCR);
          attributes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
          attributes.c_lflag |= ECHO;
        } else {
          ::cfmakeraw(&attributes);
        }
        // The interrupt character must still raise SIGINT in the child.
        attributes.c_lflag |= ISIG;
        safePosixCall([&]() { return ::tcsetattr(STDIN_FILENO, TCSANOW, &attributes); },
                      ERROR_LOCATION);
      }
    } else {
      if (stdinPipe[1] >= 0)
        safeClose(stdinPipe[1], ERROR_LOCATION);
      safeClose(stdoutPipe[0], ERROR_LOCATION);
      safeClose(stderrPipe[0], ERROR_LOCATION);
      const int stderrTarget = options_.stderrToStdout ? stdoutPipe[1] : stderrPipe[1];
      safePosixCall([&]() { return ::dup2(stdinPipe[0], STDIN_FILENO); }, ERROR_LOCATION);
      safePosixCall([&]() { return ::dup2(stdoutPipe[1], STDOUT_FILENO); }, ERROR_LOCATION);
      safePosixCall([&]() { return ::dup2(stderrTarget, STDERR_FILENO); }, ERROR_LOCATION);
    }

    Error closeError = closeFileDescriptorsFrom(3);
    if (closeError)
      log::logError(closeError, ERROR_LOCATION);

    if (!options_.workingDirectory.isEmpty()) {
      const std::string& directory = options_.workingDirectory.getPath();
      if (::chdir(directory.c_str()) != 0) {
        log::logError(
            systemError(errno, "Error changing directory: '" + directory + "'", ERROR_LOCATION),
            ERROR_LOCATION);
      }
    }

    if (options_.dieWithParent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == -1) {
        log::logError(systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
      } else if (::getppid() != parentPid) {
        // The parent died before the request was made, so the kernel will not send it.
        ::kill(::getpid(), SIGTERM);
      }
    }

    if (explicitEnvironment)
      ::execve(exe_.c_str(), argv.args(), envp.args());
    else
      ::execv(exe_.c_str(), argv.args());

    const int execErrno = errno;
    Error execError = systemError(execErrno, ERROR_LOCATION);
    execError.addProperty("exe", exe_);
    log::logError(execError, ERROR_LOCATION);
    ::_exit(execErrno);
  }

  Impl& state = *pImpl_;
  state.pid = pid;
  if (onTerminal) {
    state.masterFd = master;
    state.stdinFd = master;
    state.stdoutFd = master;
    state.stderrFd = -1;
    return Success();
  }

  safeClose(stdinPipe[0], ERROR_LOCATION);
  safeClose(stdoutPipe[1], ERROR_LOCATION);
  safeClose(stderrPipe[1], ERROR_LOCATION);
  state.stdinFd = stdinPipe[1];
  state.stdoutFd = stdoutPipe[0];
  state.stderrFd = stderrPipe[0];
  state.masterFd = -1;
  return Success();
}

Error ChildProcess::writeToStdin(const std::string& input, bool eof) {
  Impl& state = *pImpl_;
  int written = 0;
  Error error = posixCall(
      [&]() { return static_cast<int>(::write(state.stdinFd, input.data(), input.size())); },
      ERROR_LOCATION, &written);
  if (error)
    return error;
  if (eof) {
    safeClose(state.stdinFd, ERROR_LOCATION);
    // On a terminal the same descriptor is the master: nothing may use it any more.
    if (state.masterFd == state.stdinFd) {
      state.masterFd = -1;
      state.stdoutFd = -1;
    }
    state.stdinFd = -1;
  }
  if (static_cast<std::size_t>(written) < input.size())
    return systemError(EIO, ERROR_LOCATION);
  return Success();
}

Error ChildProcess::ptySetSize(int columns, int rows) {
  if (!options_.pseudoterminal)
    return systemError(EOPNOTSUPP, ERROR_LOCATION);
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(pImpl_->masterFd, TIOCSWINSZ, &size) == -1)
    return systemError(errno, ERROR_LOCATION);
  return Success();
}

Error ChildProcess::ptyInterrupt() {
  if (!options_.pseudoterminal)
    return systemError(EOPNOTSUPP, ERROR_LOCATION);
  Impl& state = *pImpl_;
  return posixCall(
      [&]() { return static_cast<int>(::write(state.masterFd, &state.interruptChar, 1)); },
      ERROR_LOCATION);
}

Error ChildProcess::terminate() {
  Impl& state = *pImpl_;
  if (state.pid == -1)
    return systemError(ESRCH, ERROR_LOCATION);

  if (options_.pseudoterminal) {
    if (options_.cookedTerminal)
      state.closeAllDescriptors(ERROR_LOCATION);
    // The child leads its own group once it has started; until then its group is ours, which
    // must never be signalled, so fall back to the child alone.
    if (::killpg(state.pid, SIGTERM) == -1 &&
        (errno != ESRCH || ::kill(state.pid, SIGTERM) == -1)) {
      if (errno != EPERM)
        return systemError(errno, ERROR_LOCATION);
    }
    return Success();
  }

  const bool wholeGroup = options_.newSession || options_.ownProcessGroup;
  const pid_t target = wholeGroup ? -state.pid : state.pid;
  if (::kill(target, SIGTERM) == -1) {
    const int failure = errno;
    if (failure != ESRCH && !(failure == EPERM && wholeGroup))
      return systemError(failure, ERROR_LOCATION);
  }
  return Success();
}

pid_t ChildProcess::getPid() {
  return pImpl_->pid;
}

bool ChildProcess::hasUnlistedSubprocess() {
  return true;
}

bool ChildProcess::hasListedSubprocess() {
  return false;
}

FilePath ChildProcess::currentWorkingDirectory() {
  return FilePath();
}

bool ChildProcess::producedRecentOutput() {
  return true;
}

Error ChildProcess::readAllStdout(std::string* pOutput) {
  return readPipe(pImpl_->stdoutFd, pOutput);
}

Error ChildProcess::readAllStderr(std::string* pOutput) {
  return readPipe(pImpl_->stderrFd, pOutput);
}

Error ChildProcess::readPipe(int fd, std::string* pOutput, bool* pEof) {
  if (pEof != nullptr)
    *pEof = false;
  char buffer[512];
  for (;;) {
    int count = 0;
    Error error = posixCall([&]() { return static_cast<int>(::read(fd, buffer, sizeof(buffer))); },
                            ERROR_LOCATION, &count);
    if (error) {
      if (error.getCode() == EAGAIN)
        return Success();
      if (error.getCode() == EIO && ::isatty(fd)) {
        if (pEof != nullptr)
          *pEof = true;
        return Success();
      }
      return error;
    }
    if (count == 0) {
      if (pEof != nullptr)
        *pEof = true;
      return Success();
    }
    pOutput->append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace core::system
