/*
 * Creates a home directory from a skeleton, renames it and removes it, with failures handed back
 * as a core::Error that tests true. Creating and renaming first compare the path, as text, with a
 * configurable root. The tree walks then work on directory descriptors: a level lists its names,
 * looks at each entry without following links and descends through a newly opened descriptor,
 * while the path strings carried alongside serve the messages. Creating relies on removing, which
 * clears away a home that could not be completed.
 */
#include <idcrest/HomeDir.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include <shared_core/Result.hpp>
#include <shared_core/WaitScope.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>
#include <tools_common/Quote.hpp>

namespace idcrest::homedir {

namespace {

// st_mode also carries the file type. The mask keeps the nine rwx bits plus set-user-ID,
// set-group-ID and sticky, so 0100644 of a regular file becomes 0644 before it is passed on as a
// creation mode.
constexpr mode_t kPermissionAndSpecialBits = 07777;

// "<op> <path>: <reason>", as a single file operation reports its failure.
core::Error pathError(const std::string& op, const std::string& path, int error) {
  return tools::newError(op + " " + path + ": " + std::strerror(error), ERROR_LOCATION);
}

// Owns one descriptor and closes it at the end of the scope, which covers the many early returns
// below. A negative number means that nothing is owned.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Splits at '/' and drops empty pieces, so "/a//b/" gives "a" and "b", and "/" gives nothing. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos)
      end = path.size();
    if (end > at)
      parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

core::Error checkUnderRoot(const std::string& path) {
  const std::string root = homeDirRoot();
  if (!liesUnder(path, root))
    return tools::newError(
        "home directory path " + tools::quote(path) + " must lie under " + tools::quote(root),
        ERROR_LOCATION);
  return core::Success();
}

core::Error checkAbsolute(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return tools::newError("home directory path " + tools::quote(path) + " must be absolute",
                           ERROR_LOCATION);
  return core::Success();
}

// Works on the text alone and ignores trailing and doubled slashes: "/home//ada/" loses its last
// slash, is cut at the slash before "ada" and trimmed again to "/home". For "/ada" the cut leaves
// nothing, which stands for "/", and a bare "ada" has the parent ".".
std::string parentOf(const std::string& path) {
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/')
    parent.pop_back();
  const std::size_t slash = parent.rfind('/');
  if (slash == std::string::npos)
    return ".";
  parent.resize(slash);
  while (parent.size() > 1 && parent.back() == '/')
    parent.pop_back();
  return parent.empty() ? "/" : parent;
}

// The names of a directory's entries in byte order, "." and ".." left out. Takes over `fd`
// for reading (the descriptor stays open for the caller).
core::Result<std::vector<std::string>> listEntries(int fd, const std::string& path) {
  // closedir also closes the descriptor the stream was made from, so the stream gets a duplicate.
  // The duplicate shares its read position with `fd`: after this call `fd` stands at the end of
  // the directory.
  const int copy = ::dup(fd);
  if (copy < 0)
    return core::unexpected(pathError("open", path, errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // close may overwrite errno, so the reason is saved first.
    const int error = errno;
    ::close(copy);
    return core::unexpected(pathError("open", path, error));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before each call.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0)
    return core::unexpected(pathError("readdirent", path, error));
  // The whole list is read before a caller acts on it, so removeEntries can delete entries without
  // disturbing a listing in progress.
  std::sort(names.begin(), names.end());
  return names;
}

// Carries the owner that every copied entry receives. The walk stops at the first error and leaves
// what it has copied so far; clearing that away is up to the caller.
struct Copier {
  uid_t uid;
  gid_t gid;

  core::Error copyFile(int sourceDir, int targetDir, const std::string& name,
                       const std::string& source, const std::string& target, mode_t mode) {
    // Non-blocking, so that a FIFO in the skeleton cannot stop the walk.
    Fd in(::openat(sourceDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid())
      return pathError("open", source, errno);
    // The process umask still applies to the mode given here. O_NOFOLLOW makes the open fail if
    // the last component in the target is a symbolic link.
    Fd out(::openat(targetDir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    mode & kPermissionAndSpecialBits));
    if (!out.valid())
      return pathError("open", target, errno);
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
      if (got == 0)
        break;
      if (got < 0) {
        if (errno == EINTR)
          continue;
        // A FIFO that has a writer but no data yet answers EAGAIN under O_NONBLOCK. That counts as
        // the end of the contents, since waiting here could last forever.
        if (errno == EAGAIN)
          break;
        return tools::wrapAfter(
            "failed to copy file contents from " + source + " to " + target + ": ",
            pathError("read", source, errno), ERROR_LOCATION);
      }
      // write may accept less than it was given. If 65536 bytes were read and the first call takes
      // 40000, the next one starts at buffer + 40000 with the remaining 25536.
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
        if (put < 0) {
          if (errno == EINTR)
            continue;
          return tools::wrapAfter(
              "failed to copy file contents from " + source + " to " + target + ": ",
              pathError("write", target, errno), ERROR_LOCATION);
        }
        done += put;
      }
    }
    // Goes through the open descriptor, so the owner changes on the very file just written,
    // whatever its name refers to by now.
    if (::fchown(out.get(), uid, gid) != 0)
      return pathError("chown", target, errno);
    return core::Success();
  }

  // Copies the entries of the open skeleton directory `sourceDir` (at `source`) into the
  // open directory `targetDir` (at `target`), depth first in byte order of the names.
  core::Error copyTree(int sourceDir, const std::string& source, int targetDir,
                       const std::string& target) {
    auto names = listEntries(sourceDir, source);
    if (!names)
      return names.error();
    for (const std::string& name : *names) {
      const std::string from = source + "/" + name;
      const std::string to = target + "/" + name;
      struct stat info {};
      if (::fstatat(sourceDir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return pathError("lstat", from, errno);
      // The type comes from the entry itself, not from what a link points to. Whatever is neither
      // a link nor a directory ends up in copyFile.
      if (S_ISLNK(info.st_mode)) {
        // The reported size is only a hint, as some file systems give 0 for a link. The spare 256
        // bytes cover that: a size of 11 gives a buffer of 267, a size of 0 one of 256.
        std::string link(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 256, '\0');
        const ssize_t length = ::readlinkat(sourceDir, name.c_str(), link.data(), link.size());
        if (length < 0)
          continue;  // a link that cannot be read is left out
        // readlinkat adds no terminating zero, so its return value alone says where the link text
        // ends. The text is copied as it stands, and a relative link stays relative.
        link.resize(static_cast<std::size_t>(length));
        if (::symlinkat(link.c_str(), targetDir, name.c_str()) != 0)
          return tools::wrapAfter(
              "failed to create symlink at " + to + ": ",
              tools::newError("symlink " + link + " " + to + ": " + std::strerror(errno),
                              ERROR_LOCATION),
              ERROR_LOCATION);
        // Without AT_SYMLINK_NOFOLLOW the owner of the file the link points to would change
        // instead of the link's own.
        if (::fchownat(targetDir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
          return pathError("lchown", to, errno);
      } else if (S_ISDIR(info.st_mode)) {
        if (::mkdirat(targetDir, name.c_str(), info.st_mode & kPermissionAndSpecialBits) != 0)
          return pathError("mkdir", to, errno);
        if (::fchownat(targetDir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
          return pathError("chown", to, errno);
        // Opening relative to the parent with O_DIRECTORY and O_NOFOLLOW fails if the name has
        // become a link since the fstatat above. Each level keeps `sub` and `made` open while
        // deeper ones run, so the depth is limited by the process's descriptor limit.
        Fd sub(::openat(sourceDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid())
          return pathError("open", from, errno);
        Fd made(::openat(targetDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid())
          return pathError("open", to, errno);
        if (core::Error error = copyTree(sub.get(), from, made.get(), to))
          return error;
      } else if (core::Error error = copyFile(sourceDir, targetDir, name, from, to, info.st_mode)) {
        return error;
      }
    }
    return core::Success();
  }
};

// Removes the entries of the open directory, depth first, following no link.
core::Error removeEntries(int dirFd, const std::string& path) {
  auto names = listEntries(dirFd, path);
  if (!names)
    return names.error();
  for (const std::string& name : *names) {
    const std::string entry = path + "/" + name;
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has vanished since the listing is already in the wanted state, so ENOENT
      // counts as done here and at both unlinkat calls.
      if (errno == ENOENT)
        continue;
      return pathError("lstat", entry, errno);
    }
    if (S_ISDIR(info.st_mode)) {
      Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid())
        return pathError("open", entry, errno);
      // AT_REMOVEDIR works only on an empty directory, so the contents have to go first.
      if (core::Error error = removeEntries(sub.get(), entry))
        return error;
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return pathError("remove", entry, errno);
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return pathError("remove", entry, errno);
    }
  }
  return core::Success();
}

}  // namespace

// Compares whole segments, not characters: under "/home", "/home/ada" passes, while
// "/homework/ada" fails at the first segment and "/home" itself fails for having no segment more.
// "." and ".." are refused because they would let the text differ from the place it names.
bool liesUnder(const std::string& path, const std::string& root) {
  if (path.empty() || path.front() != '/')
    return false;
  const auto parts = segments(path);
  const auto rootParts = segments(root);
  for (std::string_view part : parts) {
    if (part == "." || part == "..")
      return false;
  }
  return parts.size() > rootParts.size() &&
         std::equal(rootParts.begin(), rootParts.end(), parts.begin());
}

// The environment is read at each call, and a variable set to nothing counts as unset.
std::string homeDirRoot() {
  const char* root = std::getenv("HALVERY_IDCREST_HOME_DIR_ROOT");
  return root != nullptr && *root != '\0' ? root : kDefaultHomeDirRoot;
}

core::Error CreateHomeDirectoryFromSkeleton(const std::string& path, uid_t uid, gid_t gid,
                                            const std::string& skeleton, bool* created) {
  // Homes are often on a file server.
  core::WaitScope wait;
  // Cleared before the first check, so the caller gets a defined value on every refusal too.
  if (created != nullptr)
    *created = false;
  if (core::Error error = checkAbsolute(path))
    return error;
  if (core::Error error = checkUnderRoot(path))
    return error;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    // A repeated call for the same owner succeeds without copying anything, and `created` stays
    // false.
    if (existing.st_uid == uid && existing.st_gid == gid)
      return core::Success();
    return tools::newError(
        "home directory path " + tools::quote(path) + " seems to be owned by an existing user",
        ERROR_LOCATION);
  }
  if (errno != ENOENT)
    return pathError("stat", path, errno);
  const std::string parent = parentOf(path);
  struct stat parentInfo {};
  if (::stat(parent.c_str(), &parentInfo) != 0)
    return tools::wrapAfter("home directory parent " + tools::quote(parent) + " must exist: ",
                            pathError("stat", parent, errno), ERROR_LOCATION);
  // mkdir fails if something has appeared at the path since the stat. This return bypasses `fail`
  // below, which would otherwise delete a directory that this call did not make.
  if (::mkdir(path.c_str(), 0700) != 0)
    return tools::wrapAfter("failed to create home directory " + tools::quote(path) + ": ",
                            pathError("mkdir", path, errno), ERROR_LOCATION);
  if (created != nullptr)
    *created = true;

  // From here on the directory is ours: a half-made home left behind would be refused as
  // "owned by an existing user" on every later try, so a failure removes it again.
  auto fail = [&](core::Error error) {
    // A failed removal is only logged, so the caller still receives the error that stopped the
    // creation.
    if (core::Error removal = RemoveHomeDirectoryTree(path))
      tools::log::Default().Warn("Error removing a home directory left half made",
                                 {tools::log::Err(removal)});
    if (created != nullptr)
      *created = false;
    return error;
  };
  core::Error copied;
  // The skeleton path may itself be a symbolic link, whereas the new home is opened with
  // O_NOFOLLOW.
  Fd source(::open(skeleton.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source.valid()) {
    copied = pathError("open", skeleton, errno);
  } else {
    Fd target(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.valid())
      copied = pathError("open", path, errno);
    else
      copied = Copier{uid, gid}.copyTree(source.get(), skeleton, target.get(), path);
  }
  if (copied)
    return fail(tools::wrapAfter(
        "failed to copy the contents of " + skeleton + " to home directory: ", copied,
        ERROR_LOCATION));
  // The owner changes last because the check at the top takes a matching owner for a finished
  // home. Were it set before the copy, a run broken off halfway could pass as complete on the next
  // call.
  if (::chown(path.c_str(), uid, gid) != 0)
    return fail(tools::wrapAfter("failed to change home directory ownership: ",
                                 pathError("chown", path, errno), ERROR_LOCATION));
  return core::Success();
}

core::Error RenameHomeDirectory(const std::string& oldPath, const std::string& newPath) {
  core::WaitScope wait;
  // Only the new path gets this more specific message; a relative old path is still refused, by
  // checkUnderRoot.
  if (core::Error error = checkAbsolute(newPath))
    return error;
  if (core::Error error = checkUnderRoot(newPath))
    return error;
  if (core::Error error = checkUnderRoot(oldPath))
    return error;
  // rename works only within one file system and fails when the new path is a directory with
  // entries.
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0)
    return tools::wrapAfter(
        "failed to rename home directory " + tools::quote(oldPath) + " to " +
            tools::quote(newPath) + ": ",
        tools::newError("rename " + oldPath + " " + newPath + ": " + std::strerror(errno),
                        ERROR_LOCATION),
        ERROR_LOCATION);
  return core::Success();
}

core::Error RemoveHomeDirectoryTree(const std::string& path) {
  core::WaitScope wait;
  struct stat info {};
  // lstat looks at the path itself: a missing path counts as success, so removal can be repeated,
  // and a symbolic link is unlinked below without touching its target.
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT ? core::Success() : pathError("lstat", path, errno);
  if (S_ISDIR(info.st_mode)) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
      return pathError("open", path, errno);
    if (core::Error error = removeEntries(dir.get(), path))
      return error;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
      return pathError("remove", path, errno);
    return core::Success();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return pathError("remove", path, errno);
  return core::Success();
}

}  // namespace idcrest::homedir
