#include <drastel/Session.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <shared_core/system/PosixSystem.hpp>

#include <drastel/HooksForTest.hpp>
#include <drastel/LaunchProfile.hpp>

extern char** environ;

namespace drastel {

namespace {

std::string errnoText(int error) {
  return std::strerror(error);
}

Failure failure(int exitCode, const std::string& message) {
  return Failure{exitCode, message};
}

Failure systemFailure(int exitCode, const std::string& what, int error) {
  return Failure{exitCode, what + ": " + errnoText(error)};
}

// One write of the whole line, so that the line is not interleaved with anything else.
// Returns the exit code the failure ends the helper with.
int report(const Failure& failure) {
  std::string line = "drastel: " + failure.message + "\n";
  core::system::posix::writeAll(STDERR_FILENO, line);
  return failure.exitCode;
}

// The identity the shell runs with.
struct Identity {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t primaryGid = 0;
  // Switch to it (root only); otherwise the current user stays.
  bool switchUser = false;
};

std::optional<gid_t> lookUpGroup(const std::string& groupname) {
  errno = 0;
  const struct group* entry = ::getgrnam(groupname.c_str());
  if (entry == nullptr)
    return std::nullopt;
  return entry->gr_gid;
}

Outcome<Identity> resolveIdentity(const Options& options) {
  std::optional<gid_t> groupId;
  if (!options.groupname.empty()) {
    groupId = lookUpGroup(options.groupname);
    if (!groupId)
      return tl::unexpected(
          failure(kExitUser, "unknown group " + quoteForMessage(options.groupname)));
  }

  Identity identity;
  const bool privileged = ::geteuid() == 0 && !options.unprivileged;
  // As root a group without a user applies to root itself.
  if (privileged && (!options.username.empty() || groupId)) {
    const struct passwd* entry =
        options.username.empty() ? ::getpwuid(::getuid()) : ::getpwnam(options.username.c_str());
    if (entry == nullptr)
      return tl::unexpected(failure(
          kExitUser,
          "unknown user " + (options.username.empty() ? "with uid " + std::to_string(::getuid())
                                                      : quoteForMessage(options.username))));
    identity.name = entry->pw_name;
    identity.uid = entry->pw_uid;
    identity.primaryGid = entry->pw_gid;
    identity.gid = groupId ? *groupId : entry->pw_gid;
    identity.switchUser = true;
    return identity;
  }

  // No switch: the current user runs the shell, and a --username must name exactly that user.
  identity.uid = ::getuid();
  identity.gid = ::getgid();
  if (!options.username.empty()) {
    const struct passwd* entry = ::getpwnam(options.username.c_str());
    if (entry == nullptr)
      return tl::unexpected(
          failure(kExitUser, "unknown user " + quoteForMessage(options.username)));
    if (entry->pw_uid != identity.uid)
      return tl::unexpected(failure(
          kExitUser, "cannot run as " + quoteForMessage(options.username) + " without root" +
                         (options.unprivileged ? " (--unprivileged)" : "") +
                         ": this process runs as uid " + std::to_string(identity.uid)));
    identity.name = entry->pw_name;
  }
  return identity;
}

// Supplementary groups come from the user's own entry and primary group. Set before the
// mounts, so that their paths are looked up with all of the user's groups.
std::optional<Failure> setUserGroups(const Identity& identity) {
  if (::initgroups(identity.name.c_str(), identity.primaryGid) != 0)
    return systemFailure(kExitUser, "initgroups for " + quoteForMessage(identity.name), errno);
  return std::nullopt;
}

// The chosen group becomes the real and effective group, then the user id follows.
std::optional<Failure> switchToUser(const Identity& identity) {
  const std::string who = quoteForMessage(identity.name);
  if (::setgid(identity.gid) != 0)
    return systemFailure(kExitUser, "setgid(" + std::to_string(identity.gid) + ") for " + who,
                         errno);
  if (::setuid(identity.uid) != 0)
    return systemFailure(kExitUser, "setuid(" + std::to_string(identity.uid) + ") for " + who,
                         errno);
  // A switch that left any id behind would hand the user's shell root's rights.
  bool switched = ::getuid() == identity.uid && ::geteuid() == identity.uid &&
                  ::getgid() == identity.gid && ::getegid() == identity.gid;
  if (switched && identity.uid != 0 && ::setuid(0) == 0)
    switched = false;
  if (!switched)
    return failure(kExitUser, "the switch to user " + who + " did not take full effect");
  return std::nullopt;
}

// The per-mount flags of a fresh bind mount, so that the remount keeps what the place it came
// from had: a read-only source stays read-only, noexec stays noexec.
unsigned long preservedMountFlags(int mountRoot) {
  struct statvfs info;
  if (::fstatvfs(mountRoot, &info) != 0)
    return 0;
  unsigned long flags = 0;
  if (info.f_flag & ST_RDONLY)
    flags |= MS_RDONLY;
  if (info.f_flag & ST_NOSUID)
    flags |= MS_NOSUID;
  if (info.f_flag & ST_NODEV)
    flags |= MS_NODEV;
  if (info.f_flag & ST_NOEXEC)
    flags |= MS_NOEXEC;
  if (info.f_flag & ST_NOATIME)
    flags |= MS_NOATIME;
  if (info.f_flag & ST_NODIRATIME)
    flags |= MS_NODIRATIME;
  if (info.f_flag & ST_RELATIME)
    flags |= MS_RELATIME;
  return flags;
}

std::string fdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a path for use as a mount source or target. With `user`, the lookup runs with the
// user's file-system ids (and the groups already set), so a mount never reaches a place the
// user could not reach by that path; root's ids are back in place before returning.
int openMountPath(const std::string& path, const Identity* user, int& error) {
  if (user != nullptr) {
    ::setfsgid(user->gid);
    ::setfsuid(user->uid);
    // The second call returns the id now in force.
    if (static_cast<uid_t>(::setfsuid(user->uid)) != user->uid ||
        static_cast<gid_t>(::setfsgid(user->gid)) != user->gid) {
      ::setfsuid(0);
      ::setfsgid(0);
      error = EPERM;
      return -1;
    }
  }
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  error = errno;
  if (user != nullptr) {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  return fd;
}

}  // namespace

Outcome<std::string> readAll(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return tl::unexpected(systemFailure(kExitLaunchProfile, "reading standard input", errno));
    }
    if (got == 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

Outcome<int> createInputFile(const std::string& text) {
  int fd = ::memfd_create("drastel-stdin", MFD_CLOEXEC);
  if (fd < 0) {
    // Kernels without memfd: an unnamed file in /tmp, gone when the last descriptor closes.
    fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
      return tl::unexpected(
          systemFailure(kExitLaunchProfile, "creating the shell's standard input", errno));
  }
  if (!core::system::posix::writeAll(fd, text) || ::lseek(fd, 0, SEEK_SET) != 0) {
    int error = errno;
    ::close(fd);
    return tl::unexpected(
        systemFailure(kExitLaunchProfile, "writing the shell's standard input", error));
  }
  return fd;
}

std::string cgroupProcsPath(const std::string& cgroup) {
  std::string directory = cgroup.front() == '/' ? cgroup : "/sys/fs/cgroup/" + cgroup;
  while (directory.size() > 1 && directory.back() == '/')
    directory.pop_back();
  return directory + "/cgroup.procs";
}

std::optional<Failure> joinCgroup(const std::string& cgroup, int pid) {
  const std::string path = cgroupProcsPath(cgroup);
  // No O_CREAT: a missing cgroup must fail, not leave a stray file behind.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return systemFailure(kExitCgroup, "joining cgroup " + quoteForMessage(cgroup) + ": " + path,
                         errno);
  const std::string text = std::to_string(pid) + "\n";
  bool written = core::system::posix::writeAll(fd, text);
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written)
    return systemFailure(kExitCgroup,
                         "joining cgroup " + quoteForMessage(cgroup) + ": writing " + path, error);
  return std::nullopt;
}

namespace {

// A private mount namespace ("/" recursively private) with every bind mount in place.
std::optional<Failure> applyMounts(const std::vector<MountSpec>& mounts, const Identity* user) {
  if (mounts.empty())
    return std::nullopt;
  if (::unshare(CLONE_NEWNS) != 0)
    return systemFailure(kExitMount, "creating a private mount namespace (unshare)", errno);
  // Without this the bind mounts would propagate back into the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return systemFailure(kExitMount, "making / recursively private", errno);
  for (const MountSpec& mount : mounts) {
    const std::string what =
        "mounting " + quoteForMessage(mount.source) + " on " + quoteForMessage(mount.target);
    int error = 0;
    FdCloser source(openMountPath(mount.source, user, error));
    if (source.get() < 0)
      return systemFailure(kExitMount, what + ": source", error);
    FdCloser target(openMountPath(mount.target, user, error));
    if (target.get() < 0)
      return systemFailure(kExitMount, what + ": target", error);
    // Through the descriptors, so that what is mounted is exactly what was looked up.
    if (::mount(fdPath(source.get()).c_str(), fdPath(target.get()).c_str(), nullptr, MS_BIND,
                nullptr) != 0)
      return systemFailure(kExitMount, what, errno);
    // A bind mount takes the flags of the place it came from; the remount makes every job
    // mount nosuid and nodev, so a mounted host directory never carries set-user-id programs
    // or device files into the job. It needs the new mount's root; the target descriptor
    // still names what lies beneath it. The fresh lookup must land on the source just mounted.
    FdCloser mounted(openMountPath(mount.target, user, error));
    if (mounted.get() < 0)
      return systemFailure(kExitMount, what + ": reopening the target", error);
    struct stat mountedInfo, sourceInfo;
    if (::fstat(mounted.get(), &mountedInfo) != 0 || ::fstat(source.get(), &sourceInfo) != 0 ||
        mountedInfo.st_dev != sourceInfo.st_dev || mountedInfo.st_ino != sourceInfo.st_ino)
      return failure(kExitMount, what + ": the target changed while it was mounted");
    unsigned long flags =
        MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV | preservedMountFlags(mounted.get());
    if (mount.readOnly)
      flags |= MS_RDONLY;
    if (::mount(nullptr, fdPath(mounted.get()).c_str(), nullptr, flags, nullptr) != 0)
      return systemFailure(kExitMount,
                           what + (mount.readOnly ? ": making it read-only, nosuid and nodev"
                                                  : ": making it nosuid and nodev"),
                           errno);
  }
  // A job that chose its own mounts could lay files over /etc and then run a set-user-id
  // program that trusts them; with mounts in place, nothing it runs gains privileges.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return systemFailure(kExitMount, "setting no-new-privileges", errno);
  return std::nullopt;
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
  Outcome<Options> parsed = parseArguments(arguments);
  if (!parsed)
    return report(parsed.error());
  const Options& options = *parsed;
  if (options.help) {
    std::string text = usageText();
    return core::system::posix::writeAll(STDOUT_FILENO, text) ? 0 : kExitUsage;
  }
  Outcome<HooksForTest> hooks =
      readHooksForTest([](const char* name) -> const char* { return ::getenv(name); });
  if (!hooks)
    return report(hooks.error());

  Outcome<std::string> profileText = readAll(STDIN_FILENO);
  if (!profileText)
    return report(profileText.error());
  Outcome<int> input = [&]() -> Outcome<int> {
    Outcome<LaunchProfile> profile = parseLaunchProfile(*profileText);
    if (!profile)
      return tl::unexpected(profile.error());
    return createInputFile(profile->stdInput);
  }();
  if (!input)
    return report(input.error());

  // A plugin that runs as root lowers only its effective user to the server account; its real
  // user stays root, so the helper it starts can take root back, as the plugin itself does
  // for its signals.
  if (!options.unprivileged && ::getuid() == 0 && ::geteuid() != 0 && ::seteuid(0) != 0)
    return report(systemFailure(kExitUser, "taking back root from a lowered caller", errno));

  Outcome<Identity> identity = resolveIdentity(options);
  if (!identity)
    return report(identity.error());

  // The cgroup and the mounts need root's rights, so they come before the user switch.
  std::optional<Failure> step;
  if (!options.cgroup.empty())
    step = joinCgroup(options.cgroup, static_cast<int>(::getpid()));
  if (!step && identity->switchUser)
    step = setUserGroups(*identity);
  if (!step)
    step = applyMounts(options.mounts, identity->switchUser ? &*identity : nullptr);
  if (!step && identity->switchUser)
    step = switchToUser(*identity);
  // As the user, so that a directory the user may not enter is refused.
  if (!step && !options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0)
    step = systemFailure(kExitWorkingDir,
                         "changing to working directory " + quoteForMessage(options.workingDir),
                         errno);
  if (step)
    return report(*step);

  if (::dup2(*input, STDIN_FILENO) < 0)
    return report(systemFailure(kExitLaunchProfile, "setting the shell's standard input", errno));
  ::close(*input);

  if (hooks->handOverDelayMs)
    sleepMilliseconds(*hooks->handOverDelayMs);
  if (hooks->failText)
    return failForTest(*hooks->failText, hooks->failStatus);
  const char* const shellArguments[] = {"/bin/sh", "-c", options.commandLine.c_str(), nullptr};
  ::execve(shellArguments[0], const_cast<char* const*>(shellArguments), environ);
  return report(systemFailure(kExitExec, "executing /bin/sh", errno));
}

}  // namespace drastel
