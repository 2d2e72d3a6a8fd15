// Users' home directories on the local file system: made from the skeleton directory as a new
// user is stored, renamed when a replace moves a user's home. The user store calls these
// inside its write transactions; they need CAP_CHOWN and CAP_DAC_OVERRIDE (root) to hand the
// files to the user.

#ifndef IDCREST_HOME_DIR_HPP
#define IDCREST_HOME_DIR_HPP

#include <sys/types.h>

#include <string>

#include <shared_core/Error.hpp>

namespace idcrest::homedir {

inline constexpr const char* kSkeletonDirectory = "/etc/skel";
inline constexpr const char* kDefaultHomeDirRoot = "/home";

// HALVERY_IDCREST_HOME_DIR_ROOT, or "/home" when it is unset or empty.
std::string homeDirRoot();

// Whether `path` is absolute and strictly below `root`, compared segment by segment, with no
// "." or ".." segment that could lead it out again.
bool liesUnder(const std::string& path, const std::string& root);

// Makes `path` (mode 0700) owned by uid:gid with a copy of the skeleton tree, every entry
// owned by uid:gid, links not followed. An existing path owned by exactly uid:gid is
// accepted as it is (`*created` false); with any other owner it is refused. The path must be
// absolute, lie below the home root without "." or ".." segments, and its parent must exist.
// When this call made the directory and a later step fails, the tree it made is removed
// again. `created` (optional) tells whether this call made the directory.
core::Error CreateHomeDirectoryFromSkeleton(const std::string& path, uid_t uid, gid_t gid,
                                            const std::string& skeleton, bool* created = nullptr);

// Renames `oldPath` to `newPath` (same file system only). Both must lie below the home root
// without "." or ".." segments; the new path must be absolute.
core::Error RenameHomeDirectory(const std::string& oldPath, const std::string& newPath);

// Removes the tree at `path` without following any link in it; for undoing a directory this
// process has just made. A missing path is no error.
core::Error RemoveHomeDirectoryTree(const std::string& path);

}  // namespace idcrest::homedir

#endif  // IDCREST_HOME_DIR_HPP
