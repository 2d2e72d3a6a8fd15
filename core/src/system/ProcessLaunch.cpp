#include <core/system/ProcessLaunch.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/keyctl.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/FileSerializer.hpp>
#include <core/system/Environment.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/ProcessSupport.hpp>
#include <core/system/Signals.hpp>
#include <core/system/UserCache.hpp>

#include "ChildProcessImpl.hpp"

namespace core::system {

namespace {

// What the child does between fork and exec, numbered so that a failure can travel back to
// the parent as plain integers.
enum class Step : int {
  SetProcessGroup = 0,
  RestorePriv,
  PreDropHook,
  Limit,
  DropPriv,
  Keyring,
  ClearSignalMask,
  CloseDescriptors,
  DevNull,
  Exec,
};

const char* stepName(Step step) {
  switch (step) {
    case Step::SetProcessGroup:
      return "setpgid";
    case Step::RestorePriv:
      return "restorePriv";
    case Step::PreDropHook:
      return "preDropHook";
    case Step::Limit:
      return "setProcessLimits";
    case Step::DropPriv:
      return "permanentlyDropPriv";
    case Step::Keyring:
      return "resetKeyring";
    case Step::ClearSignalMask:
      return "clearSignalMask";
    case Step::CloseDescriptors:
      return "closeNonStdFileDescriptors";
    case Step::DevNull:
      return "attachStdFileDescriptorsToDevNull";
    case Step::Exec:
      return "execve";
  }
  return "unknown";
}

// One record on the report pipe. A fatal record ends the child; warnings (limits, keyring)
// are only logged, by the parent.
struct Report {
  int fatal = 0;
  int step = 0;
  int code = 0;
};

struct RawLimit {
  int resource;
  rlim_t value;
};

// Everything the child needs, worked out before the fork: the child itself only makes
// system calls on it.
struct PreparedLaunch {
  std::string path;
  bool switchUser = false;
  uid_t userId = 0;
  gid_t groupId = 0;
  std::vector<gid_t> groups;
  std::vector<RawLimit> limits;
  int priority = 0;
  bool setAffinity = false;
  cpu_set_t affinity{};
  int stdStreamBehavior = 2;
  std::function<Error(const ProcessConfig&)> preDropHook;
  std::unique_ptr<ProcessArgs> argv;
  std::unique_ptr<ProcessArgs> envp;
};

// Where the child's failures go: raw writes on the report pipe in a forked child, the
// logger and an Error when runProcess runs in the caller's own process.
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}

  void warning(Step step, int code) {
    if (fd_ >= 0) {
      write(Report{0, static_cast<int>(step), code});
      return;
    }
    Error error = systemError(code, ERROR_LOCATION);
    error.addProperty("step", stepName(step));
    log::logError(error, ERROR_LOCATION);
  }

  void fatal(Step step, int code) {
    if (fd_ >= 0)
      write(Report{1, static_cast<int>(step), code});
    fatalStep_ = step;
    fatalCode_ = code;
  }

  Step fatalStep() const { return fatalStep_; }
  int fatalCode() const { return fatalCode_; }

 private:
  void write(const Report& report) {
    const char* data = reinterpret_cast<const char*>(&report);
    std::size_t left = sizeof(report);
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return;
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

  int fd_;
  Step fatalStep_ = Step::Exec;
  int fatalCode_ = 0;
};

Error launchError(const std::string& path, Step step, int code, const ErrorLocation& location) {
  Error error = systemError(code, location);
  error.addProperty("child-path", path);
  error.addProperty("step", stepName(step));
  return error;
}

Error prepareLaunch(const std::string& path, const std::string& runAsUser, ProcessConfig& config,
                    const ProcessConfigFilter& filter, PreparedLaunch* pLaunch) {
  pLaunch->path = path;
  pLaunch->switchUser = !runAsUser.empty() && realUserIsRoot();

  User account;
  if (pLaunch->switchUser) {
    Error error = getUserFromUsername(runAsUser, &account);
    if (error)
      return error;
    pLaunch->userId = account.getUserId();
    pLaunch->groupId = account.getGroupId();
    error = accountGroupIds(account.getUsername(), account.getGroupId(), &pLaunch->groups);
    if (error)
      return error;
  }

  // The identity is whoever the program will run as: after the drop that is the target
  // account, which is what the current user would then be.
  User identity;
  if (!config.user.isEmpty()) {
    identity = config.user;
  } else if (pLaunch->switchUser) {
    identity = account;
  } else {
    Error error = User::getCurrentUser(&identity);
    if (error)
      return error;
  }

  // Compared with the account this process runs as, not with the identity: launching fills
  // the identity from runAsUser itself, and an unprivileged caller would then run the
  // program under its own ids while the caller believes it runs as runAsUser.
  if (!realUserIsRoot() && !runAsUser.empty()) {
    User caller;
    Error error = User::getCurrentUser(&caller);
    if (error)
      return error;
    if (runAsUser != caller.getUsername()) {
      return systemError(EPERM,
                         "Attempt to run process '" + path + "' as user '" + runAsUser +
                             "' from unprivileged user account '" + caller.getUsername() + "'",
                         ERROR_LOCATION);
    }
  }

  // The limits, hook and stream handling are taken before the filter runs: the child applies
  // them before the environment is built.
  const ProcessLimits& limits = config.limits;
  const std::pair<int, rlim_t> rlimits[] = {
      {RLIMIT_RSS, limits.memoryLimitBytes},     {RLIMIT_STACK, limits.stackLimitBytes},
      {RLIMIT_NPROC, limits.userProcessesLimit}, {RLIMIT_CPU, limits.cpuLimit},
      {RLIMIT_NICE, limits.niceLimit},           {RLIMIT_NOFILE, limits.filesLimit}};
  for (const auto& [resource, value] : rlimits) {
    if (value != 0)
      pLaunch->limits.push_back(RawLimit{resource, value});
  }
  pLaunch->priority = limits.priority;
  CPU_ZERO(&pLaunch->affinity);
  for (std::size_t cpu = 0; cpu < limits.cpuAffinity.size() && cpu < CPU_SETSIZE; ++cpu) {
    if (limits.cpuAffinity[cpu]) {
      CPU_SET(cpu, &pLaunch->affinity);
      pLaunch->setAffinity = true;
    }
  }
  pLaunch->stdStreamBehavior = config.stdStreamBehavior;
  pLaunch->preDropHook = config.preDropHook;

  // Nothing of the caller's environment passes beyond these.
  Options environment;
  for (const char* name : {"PATH", "MANPATH", "LANG"}) {
    const std::string value = core::system::getenv(name);
    if (!value.empty())
      setenv(&environment, name, value);
  }
  setenv(&environment, "USER", identity.getUsername());
  setenv(&environment, "LOGNAME", identity.getUsername());
  setenv(&environment, "HOME", identity.getHomePath().getPath());
  const std::string callerShell = core::system::getenv("SHELL");
  if (!callerShell.empty())
    setenv(&environment, "SHELL", callerShell);
  else if (!identity.getShell().empty())
    setenv(&environment, "SHELL", identity.getShell());

  if (filter)
    filter(identity, &config);

  for (const auto& [name, value] : config.environment)
    setenv(&environment, name, value);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment)
    entries.push_back(name + "=" + value);
  pLaunch->envp = std::make_unique<ProcessArgs>(entries);

  std::vector<std::string> words{path};
  for (const auto& [name, value] : config.args) {
    words.push_back(name);
    if (!value.empty())
      words.push_back(value);
  }
  pLaunch->argv = std::make_unique<ProcessArgs>(words);
  return Success();
}

// Closes every descriptor from 3 up except `keep` (-1: none).
int closeDescriptorsExcept(int keep) {
  auto closeRange = [](unsigned first, unsigned last) -> int {
    if (first > last)
      return 0;
    if (::syscall(SYS_close_range, first, last, 0) == 0)
      return 0;
    if (errno != ENOSYS)
      return errno;
    // An old kernel: close one by one up to the soft limit.
    struct rlimit limit {};
    rlim_t end = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      end = limit.rlim_cur;
    for (rlim_t fd = first; fd < end && fd <= last; ++fd)
      ::close(static_cast<int>(fd));
    return 0;
  };
  if (keep < 3)
    return closeRange(3, ~0U);
  if (int rc = closeRange(3, static_cast<unsigned>(keep) - 1); rc != 0)
    return rc;
  return closeRange(static_cast<unsigned>(keep) + 1, ~0U);
}

// The child's side, from the privilege steps to the exec. Only system calls, apart from a
// caller's preDropHook. Returns only on failure, which `reporter` has recorded.
void execPrepared(const PreparedLaunch& launch, const ProcessConfig& config, int reportFd,
                  Reporter& reporter, Error* pHookError) {
  if (launch.switchUser) {
    if (::geteuid() != 0 && ::seteuid(0) != 0) {
      reporter.fatal(Step::RestorePriv, errno);
      return;
    }
    if (launch.preDropHook) {
      Error error = launch.preDropHook(config);
      if (error) {
        if (pHookError)
          *pHookError = error;
        reporter.fatal(Step::PreDropHook, error.getCode() != 0 ? error.getCode() : EINVAL);
        return;
      }
    }
  }

  for (const RawLimit& limit : launch.limits) {
    struct rlimit value {
      limit.value, limit.value
    };
    if (::setrlimit(static_cast<__rlimit_resource_t>(limit.resource), &value) != 0)
      reporter.warning(Step::Limit, errno);
  }
  if (launch.priority != 0 && ::setpriority(PRIO_PROCESS, 0, launch.priority) != 0)
    reporter.warning(Step::Limit, errno);
  if (launch.setAffinity && ::sched_setaffinity(0, sizeof(launch.affinity), &launch.affinity) != 0)
    reporter.warning(Step::Limit, errno);

  if (launch.switchUser) {
    // Groups first: once the user id changes they can no longer be set.
    const uid_t uid = launch.userId;
    const gid_t gid = launch.groupId;
    if (::setgroups(launch.groups.size(), launch.groups.data()) != 0 ||
        ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      reporter.fatal(Step::DropPriv, errno);
      return;
    }
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
        ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid) {
      reporter.fatal(Step::DropPriv, EACCES);
      return;
    }
    // The session keyring still is root's; the user gets one of its own.
    if (uid != 0) {
      if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, 0UL, 0UL, 0UL, 0UL) < 0) {
        if (errno != EPERM)
          reporter.warning(Step::Keyring, errno);
      } else if (::syscall(SYS_keyctl, KEYCTL_LINK,
                           static_cast<unsigned long>(KEY_SPEC_USER_KEYRING),
                           static_cast<unsigned long>(KEY_SPEC_SESSION_KEYRING), 0UL, 0UL) < 0) {
        reporter.warning(Step::Keyring, errno);
      }
    }
  }

  if (int rc = unblockAllSignals(); rc != 0) {
    reporter.fatal(Step::ClearSignalMask, rc);
    return;
  }

  if (int rc = closeDescriptorsExcept(reportFd); rc != 0) {
    reporter.fatal(Step::CloseDescriptors, rc);
    return;
  }

  if (launch.stdStreamBehavior == 0 || launch.stdStreamBehavior == 1) {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    if (launch.stdStreamBehavior == 1) {
      // The lowest free numbers are 0, 1 and 2 now.
      const int fd = ::open("/dev/null", O_RDWR);
      if (fd < 0 || ::dup(fd) < 0 || ::dup(fd) < 0)
        reporter.warning(Step::DevNull, errno);
    }
  }

  ::execve(launch.path.c_str(), launch.argv->args(), launch.envp->args());
  reporter.fatal(Step::Exec, errno);
}

}  // namespace

Error runProcess(const std::string& path, const std::string& runAsUser, ProcessConfig& config,
                 const ProcessConfigFilter& filter) {
  PreparedLaunch launch;
  Error error = prepareLaunch(path, runAsUser, config, filter, &launch);
  if (error)
    return error;

  Reporter reporter(-1);
  Error hookError;
  execPrepared(launch, config, -1, reporter, &hookError);
  if (hookError)
    return hookError;
  return launchError(path, reporter.fatalStep(), reporter.fatalCode(), ERROR_LOCATION);
}

Error launchChildProcess(const std::string& path, const std::string& runAsUser,
                         ProcessConfig config, const ProcessConfigFilter& filter,
                         PidType* pProcessId) {
  if (config.user.isEmpty()) {
    Error error;
    if (!runAsUser.empty()) {
      error = getUserFromUsername(runAsUser, &config.user);
      if (error && log::isLogLevel(log::LogLevel::DEBUG)) {
        log::logDebugMessage(
            "Error from getUserFromUsername in launchChildProcess: " + error.asString(),
            ERROR_LOCATION);
      }
    } else {
      error = User::getCurrentUser(&config.user);
    }
    if (error)
      return error;
  }

  // Every lookup happens here: another thread may hold a lock (logger, user cache, name
  // service) at the moment of the fork, and the child would wait on it for ever.
  PreparedLaunch launch;
  Error error = prepareLaunch(path, runAsUser, config, filter, &launch);
  if (error)
    return error;

  // Closed by the exec; anything the child writes before is a failure report.
  int reportPipe[2];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0)
    return systemError(errno, ERROR_LOCATION);

  const pid_t pid = ::fork();
  if (pid < 0) {
    error = systemError(errno, ERROR_LOCATION);
    error.addProperty("commmand", path);
    ::close(reportPipe[0]);
    ::close(reportPipe[1]);
    return error;
  }

  if (pid == 0) {
    ::close(reportPipe[0]);
    int reportFd = reportPipe[1];
    // Keep the report pipe clear of the standard stream numbers the child may close.
    if (reportFd < 3) {
      const int moved = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
      if (moved >= 0)
        reportFd = moved;
    }
    Reporter reporter(reportFd);
    if (::setpgid(0, 0) != 0) {
      reporter.fatal(Step::SetProcessGroup, errno);
      ::_exit(1);
    }
    // No Error here: it allocates, and an allocator lock held by another thread at the fork
    // would never be released in the child.
    execPrepared(launch, config, reportFd, reporter, nullptr);
    ::_exit(1);
  }

  ::close(reportPipe[1]);
  std::vector<Report> reports;
  Report report;
  std::size_t got = 0;
  for (;;) {
    const ssize_t n =
        ::read(reportPipe[0], reinterpret_cast<char*>(&report) + got, sizeof(report) - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof(report)) {
      reports.push_back(report);
      got = 0;
    }
  }
  ::close(reportPipe[0]);

  for (const Report& entry : reports) {
    const Step step = static_cast<Step>(entry.step);
    if (entry.fatal) {
      // The child ends right after its report: reap it, nobody else knows its id.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return launchError(path, step, entry.code, ERROR_LOCATION);
    }
    Error warning = launchError(path, step, entry.code, ERROR_LOCATION);
    log::logError(warning, ERROR_LOCATION);
  }

  if (pProcessId != nullptr)
    *pProcessId = pid;
  return Success();
}

namespace {

Error writePidFile(const FilePath& pidFile, pid_t pid) {
  return writeStringToFile(pidFile, safe_convert::numberToString(pid));
}

}  // namespace

Error daemonize(const std::string& pidFile) {
  const FilePath pidPath(pidFile);
  if (!pidFile.empty()) {
    Error error = writePidFile(pidPath, ::getpid());
    if (error)
      return error;
  }

  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0)
    return systemError(errno, ERROR_LOCATION);

  if (pid > 0) {
    // _exit: the daemon carries on with this program's state; the parent must not run its
    // exit handlers and static destructors on a copy of it.
    if (!pidFile.empty()) {
      Error error = writePidFile(pidPath, pid);
      if (error) {
        log::logError(error, ERROR_LOCATION);
        ::_exit(1);
      }
    }
    ::_exit(0);
  }

  ::setsid();
  Error error = closeAllFileDescriptors();
  if (error)
    return error;
  attachStdFileDescriptorsToDevNull();
  return Success();
}

Error waitForProcessExit(PidType pid) {
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, 0);
    if (result == pid)
      return Success();
    if (result == 0)
      continue;
    if (result > 0) {
      Error error = systemError(ENOTRECOVERABLE, ERROR_LOCATION);
      error.addProperty("result", safe_convert::numberToString(result));
      return error;
    }
    if (errno == EINTR)
      continue;
    if (errno == ECHILD)
      return Success();
    return systemError(errno, ERROR_LOCATION);
  }
}

}  // namespace core::system
