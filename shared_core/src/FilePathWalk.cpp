// File path members that walk directory trees (sizes, copies, moves, ownership) and that
// deal with the working directory and the home notation ("~", $USER, $HOME).

#define BOOST_FILESYSTEM_VERSION 3

#include <shared_core/FilePath.hpp>

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include "FilePathErrors.hpp"

namespace core {

namespace fs = boost::filesystem;

namespace {

using file_path_errors::libraryError;

// chown(2) follows a link; lchown(2) changes the link itself.
Error changeOwner(const std::string& path, const system::User& user, bool followLinks,
                  const ErrorLocation& location) {
  int rc;
  // A signal can interrupt the call before it has done anything, so EINTR means trying again. Any
  // other errno ends the loop and is handed back as a system error.
  do {
    rc = followLinks ? ::chown(path.c_str(), user.getUserId(), user.getGroupId())
                     : ::lchown(path.c_str(), user.getUserId(), user.getGroupId());
  } while (rc < 0 && errno == EINTR);
  if (rc < 0)
    return systemError(errno, location);
  return Success();
}

const char* const kHomePathAlias = "~";
const char* const kHomePathLeafAlias = "~/";

// Changes `text` in place and touches the first match only; text without a match stays as it is.
void replaceFirst(std::string& text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Walks

Error FilePath::getChildren(std::vector<FilePath>& children) const {
  if (!exists())
    return pathNotFoundError(*this, ERROR_LOCATION);

  boost::system::error_code ec;
  fs::directory_iterator it(fs::path(getPath()), ec);
  // An end iterator alone does not prove success, since a failed open yields one too, so `ec` is
  // tested here and again after the loop. Entries are appended: what `children` held before stays,
  // and so do the entries found before a failure.
  while (!ec && it != fs::directory_iterator()) {
    children.emplace_back(it->path().string());
    it.increment(ec);
  }
  if (ec)
    return libraryError(ec, getPath(), ERROR_LOCATION);
  return Success();
}

// Visits a folder before its contents, which copyDirectoryRecursive relies on, and passes depth 0
// for direct children. A callback that returns false ends the walk with Success, so a caller that
// stops because of an error must keep that error itself, as changeOwnership does.
Error FilePath::getChildrenRecursive(const RecursiveIterationFunction& function) const {
  if (!exists())
    return pathNotFoundError(*this, ERROR_LOCATION);

  boost::system::error_code ec;
  // With no options set, a link to a folder is reported as an entry but not entered, so a cycle of
  // links cannot make the walk endless.
  fs::recursive_directory_iterator it(fs::path(getPath()), fs::directory_options::none, ec);
  while (!ec && it != fs::recursive_directory_iterator()) {
    FilePath child(it->path().string());
    // An empty `function` is allowed: the walk then runs to its end without calling anything.
    if (function && !function(it.depth(), child))
      return Success();
    it.increment(ec);
  }
  if (ec)
    return libraryError(ec, getPath(), ERROR_LOCATION);
  return Success();
}

// Adds up the sizes of the entries that are not folders; folders themselves count for nothing, so
// files of 10 and 20 bytes in different subfolders give 30. A path that is not a folder gives its
// own size.
std::uint64_t FilePath::getSizeRecursive() const {
  if (!isDirectory())
    return getSize();

  std::uint64_t total = 0;
  Error error = getChildrenRecursive([&total](int, const FilePath& child) {
    if (!child.isDirectory())
      total += child.getSize();
    return true;
  });
  // There is no way to return the error, so a walk that fails is logged and the sum reached so far
  // is returned.
  if (error)
    log::logError(error, ERROR_LOCATION);
  return total;
}

Error FilePath::copyDirectoryRecursive(const FilePath& target, bool overwrite) const {
  // The target has to exist first, because the walk reports only what lies below this folder and
  // never the folder itself.
  Error error = target.ensureDirectory();
  if (error)
    return error;

  return getChildrenRecursive([&](int, const FilePath& child) {
    // The path relative to this folder is rebuilt under the target: copying /a to /b sends
    // /a/x/y.txt to /b/x/y.txt. The folder /b/x is made by an earlier step, since the walk reports
    // /a/x before its contents.
    FilePath destination = target.completePath(child.getRelativePath(*this));
    Error stepError =
        child.isDirectory() ? destination.ensureDirectory() : child.copy(destination, overwrite);
    // A child that fails is logged and the walk goes on, so the returned error covers making the
    // target and walking the source, not the single copies.
    if (stepError)
      log::logError(stepError, ERROR_LOCATION);
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// Moving

Error FilePath::move(const FilePath& target, MoveType type, bool overwrite) const {
  boost::system::error_code ec;
  fs::rename(fs::path(getPath()), fs::path(target.getPath()), ec);
  if (!ec)
    return Success();

  // A rename cannot cross file systems. Just this error, and just when the caller chose
  // AllowCrossDevice, leads to copying; any other failure is returned with both paths attached.
  if (type == AllowCrossDevice && ec == boost::system::errc::cross_device_link)
    return moveAcrossDevices(target, overwrite);

  Error error = libraryError(ec, getPath(), ERROR_LOCATION);
  error.addProperty("target-path", target.getPath());
  return error;
}

Error FilePath::moveAcrossDevices(const FilePath& target, bool overwrite) const {
  // An existing folder as target means "move into it": /a/f.txt moved to the folder /b becomes
  // /b/f.txt. Otherwise the target is the new name itself.
  FilePath destination = target.isDirectory() ? target.completePath(getFilename()) : target;
  Error error =
      isDirectory() ? copyDirectoryRecursive(destination, overwrite) : copy(destination, overwrite);
  if (error)
    return error;

  error = remove();
  if (error)
    log::logError(error, ERROR_LOCATION);
  return Success();
}

// ---------------------------------------------------------------------------------------------
// Ownership

Error FilePath::changeOwnership(const system::User& newUser, bool recursive,
                                const RecursiveIterationFunction& filter) const {
  // The path the caller named is changed through a link, while the entries found below it are
  // changed with lchown, so a link inside the tree cannot pass the change on to a file outside it.
  Error error = changeOwner(getPath(), newUser, true, ERROR_LOCATION);
  if (error) {
    error.addProperty("path", getPath());
    return error;
  }
  if (!recursive || !isDirectory())
    return Success();

  Error result = Success();
  const Error walked = getChildrenRecursive([&](int depth, const FilePath& child) {
    // A filtered entry keeps its owner, but the walk still goes into it: the filter picks entries
    // one by one and does not cut off subtrees.
    if (filter && !filter(depth, child))
      return true;
    // `result` lives outside the callback because stopping the walk with false makes
    // getChildrenRecursive return Success. The first failed change is therefore the one returned,
    // and later entries are not tried.
    result = changeOwner(child.getPath(), newUser, false, ERROR_LOCATION);
    if (result) {
      result.addProperty("path", child.getPath());
      return false;
    }
    return true;
  });
  // The result says whether each change that was tried was made. A walk cut short (a folder
  // below unreadable, or removed meanwhile) leaves what it had not reached with its old owner,
  // and the log says so.
  if (walked)
    log::logError(walked, ERROR_LOCATION);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Working directory

Error FilePath::makeCurrentPath(bool create) const {
  // With `create` false a missing folder is left missing, and the change of directory below
  // reports the error.
  if (create) {
    Error error = ensureDirectory();
    if (error)
      return error;
  }
  boost::system::error_code ec;
  // The working directory belongs to the whole process, so this changes how relative paths resolve
  // in all its threads.
  fs::current_path(fs::path(getPath()), ec);
  if (ec)
    return libraryError(ec, getPath(), ERROR_LOCATION);
  return Success();
}

Error FilePath::makeCurrentPath(const std::string& path) {
  return FilePath(path).makeCurrentPath(false);
}

// Returns the working directory, or moves the process to a fallback when it cannot be read. A
// caller must therefore expect that this query can change the working directory.
FilePath FilePath::safeCurrentPath(const FilePath& revertToPath) {
  try {
    return FilePath(fs::current_path().string());
  } catch (const fs::filesystem_error& e) {
    // A removed working directory is the expected case here and not worth a line.
    if (e.code() != boost::system::errc::no_such_file_or_directory)
      log::logError(Error(e.code(), ERROR_LOCATION), ERROR_LOCATION);
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }

  FilePath path = revertToPath.exists() ? revertToPath : system::User::getUserHomePath("");
  // A failed change is only logged; the fallback path is returned even so.
  Error error = path.makeCurrentPath(false);
  if (error)
    log::logError(error, ERROR_LOCATION);
  return path;
}

// ---------------------------------------------------------------------------------------------
// Home notation

bool FilePath::isHomeAliasText(const std::string& text) {
  return text == kHomePathAlias || text.starts_with(kHomePathLeafAlias);
}

std::string FilePath::toHomeAliasedPath(const FilePath& userHomePath) const {
  // The home folder itself is tested first so that it becomes a plain "~". With home /home/u,
  // /home/u/docs becomes "~/docs" and /srv stays unchanged.
  if (*this == userHomePath)
    return kHomePathAlias;
  if (isWithin(userHomePath))
    return kHomePathLeafAlias + getRelativePath(userHomePath);
  return getPath();
}

FilePath FilePath::resolveHomeAlias(const std::string& text, const FilePath& userHomePath) {
  if (text.empty() || text == kHomePathAlias)
    return userHomePath;
  // Dropping just the "~" keeps the slash that joins the parts: "~/docs" with home /home/u gives
  // /home/u/docs. Text such as "~bob" is no alias and is resolved below like other names.
  if (text.starts_with(kHomePathLeafAlias))
    return FilePath(userHomePath.getPath() + text.substr(1));
  // Reading the working directory here may also reset it to the home folder, if the current one is
  // gone.
  return safeCurrentPath(userHomePath).completePath(text);
}

FilePath FilePath::expandUserVariables(const std::string& text, const FilePath& userHomePath,
                                       const std::string& username) {
  std::string expanded = text;
  if (expanded.find('$') != std::string::npos) {
    // Variables are replaced before the alias is resolved. The plain and braced forms need
    // separate calls, as "${USER}" does not contain "$USER".
    replaceFirst(expanded, "$USER", username);
    replaceFirst(expanded, "${USER}", username);
    replaceFirst(expanded, "$HOME", userHomePath.getPath());
    replaceFirst(expanded, "${HOME}", userHomePath.getPath());
  }
  return resolveHomeAlias(expanded, userHomePath);
}

// ---------------------------------------------------------------------------------------------
// RestoreCurrentPathScope

struct RestoreCurrentPathScope::Impl {
  FilePath path;
  ErrorLocation location;
};

RestoreCurrentPathScope::RestoreCurrentPathScope(const FilePath& restorePath,
                                                 const ErrorLocation& location)
    : impl_(new Impl{restorePath, location}) {}

RestoreCurrentPathScope::~RestoreCurrentPathScope() {
  try {
    Error error = impl_->path.makeCurrentPath(false);
    if (error)
      log::logError(error, impl_->location);
  } catch (...) {
    // Logging can throw as well, so it gets its own guard.
    try {
      log::logErrorMessage(
          "An unexpected error occurred when attempting to restore the working directory.",
          impl_->location);
    } catch (...) {
      // A destructor runs during unwinding too; nothing may escape it.
    }
  }
  // Placed after the try block so that it runs whether or not the restore worked; the handlers
  // above still need `impl_->location`.
  delete impl_;
}

}  // namespace core
