// The file-system path value and every operation on files.

#ifndef SHARED_CORE_FILE_PATH_HPP
#define SHARED_CORE_FILE_PATH_HPP

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

namespace core {

namespace system {
class User;
}

// The permission sets a file can be given or recognised by. Values 0 to 8 in this order;
// anything else is refused by changeFileMode.
enum FileMode {
  Mode600 = 0,  // rw-------
  Mode700 = 1,  // rwx------
  Mode640 = 2,  // rw-r-----
  Mode644 = 3,  // rw-r--r--
  Mode755 = 4,  // rwxr-xr-x
  Mode775 = 5,  // rwxrwxr-x
  Mode444 = 6,  // r--r--r--
  Mode666 = 7,  // rw-rw-rw-
  Mode777 = 8,  // rwxrwxrwx
};

// An immutable path. Copies share one body, so any number of threads may copy and read a
// path. Members that return a core::Error report failures with the path in the property
// "path" and log nothing; members that return a plain value log a failure at ERROR and
// answer a fixed fallback. No member throws.
class FilePath {
 public:
  FilePath();
  explicit FilePath(const std::string& path);
  // A null pointer gives the empty path.
  explicit FilePath(const char* path);

  bool operator==(const FilePath& other) const;
  bool operator!=(const FilePath& other) const { return !(*this == other); }
  bool operator<(const FilePath& other) const;
  static bool caseInsensitiveLess(const FilePath& first, const FilePath& second);

  // ---- text ---------------------------------------------------------------------------

  bool isEmpty() const;
  // Runs of "/" collapsed to one, except a leading network root ("//name").
  std::string getPath() const;
  std::string getNativePath() const;
  std::string getFilename() const;
  std::string getStem() const;
  std::string getExtension() const;
  std::string getExtensionLowerCase() const;
  bool hasExtension(const std::string& extension) const;
  bool hasExtensionLowerCase(const std::string& extension) const;
  bool isHidden() const;
  bool isAbsolute() const;
  bool isRelative() const;
  static bool isRootPath(const std::string& path);
  FilePath getParent() const;
  std::string getLexicallyNormalPath() const;
  std::string getRelativePath(const FilePath& parent) const;
  bool isWithin(const FilePath& scope) const;

  // An absolute text unchanged, otherwise the text appended to this path made absolute.
  FilePath completePath(const std::string& path) const;
  // A child that stays inside this path; absolute texts and escapes are refused with ENOENT,
  // and `child` is then this path.
  Error completeChildPath(const std::string& path, FilePath& child) const;
  // The same; a refusal is logged and gives the empty path, so a caller cannot go on
  // working on the parent by mistake.
  FilePath completeChildPath(const std::string& path) const;

  std::string getMimeContentType(const std::string& defaultType = "application/octet-stream") const;
  bool hasTextMimeType() const;

  // ---- queries ------------------------------------------------------------------------

  bool exists() const;
  static bool exists(const std::string& path);
  bool isDirectory() const;
  bool isRegularFile() const;
  bool isSymlink() const;
  Error isReadable(bool& readable) const;
  Error isWriteable(bool& writeable) const;
  std::uint64_t getSize() const;
  std::time_t getLastWriteTime() const;
  Error getLastWriteTime(std::time_t& time) const;
  void setLastWriteTime(std::time_t time) const;
  std::time_t getStatusChangeTime() const;
  std::string getCanonicalPath() const;
  std::string getWeaklyCanonicalPath() const;
  bool isEquivalentTo(const FilePath& other) const;
  Error readSymlink(std::string& target) const;
  FilePath resolveSymlink() const;
  Error getFileMode(FileMode& mode) const;
  Error getFileOwner(uid_t& owner) const;
  Error getFileOwner(std::string* owner) const;

  // With `setStickyBit` the sticky bit (octal 1000) is added to the set's bits.
  Error changeFileMode(FileMode mode, bool setStickyBit = false) const;
  // The text is read as an octal number ("640", "0640").
  Error changeFileMode(const std::string& octalMode) const;

  // ---- creation, removal, copying, streams --------------------------------------------

  Error remove() const;
  Error removeIfExists() const;
  Error resetDirectory() const;
  Error copy(const FilePath& target, bool overwrite = false) const;
  Error createDirectory(const std::string& childName = std::string()) const;
  Error ensureDirectory() const;
  Error ensureFile(bool createParent = false) const;
  Error testWritePermissions() const;
  Error openForRead(std::shared_ptr<std::istream>& stream) const;
  Error openForWrite(std::shared_ptr<std::ostream>& stream, bool truncate = true) const;

  // A random name "hhhh-hhhh-hhhh-hhhh" below `basePath` with `extension` appended as it is
  // (it carries its own dot). The file is not created.
  static Error uniqueFilePath(const std::string& basePath, const std::string& extension,
                              FilePath& path);
  static Error uniqueFilePath(const std::string& basePath, FilePath& path);
  // The same in the system's temporary directory (TMPDIR, TMP, TEMP, TEMPDIR or /tmp).
  static Error tempFilePath(const std::string& extension, FilePath& path);
  static Error tempFilePath(FilePath& path);

  // ---- directory walks, moving, ownership ---------------------------------------------

  // Called for each entry of a walk with its depth (0 for a direct child, 1 for a grandchild,
  // ...). True continues the walk, false stops it; a stopped walk is a success.
  using RecursiveIterationFunction = std::function<bool(int depth, const FilePath& child)>;

  enum MoveType {
    RenameOnly = 0,
    // When source and target lie on different file systems, copy and then remove the source.
    AllowCrossDevice = 1,
  };

  // Appends one path per entry, in the order the directory yields them.
  Error getChildren(std::vector<FilePath>& children) const;
  // Parents before their contents; links to directories are listed but not entered.
  Error getChildrenRecursive(const RecursiveIterationFunction& function) const;
  // The sum of the sizes of every file in the tree (links followed); a walk failure is
  // logged and the sum so far answered.
  std::uint64_t getSizeRecursive() const;
  // Failures of single entries are logged and the copy goes on.
  Error copyDirectoryRecursive(const FilePath& target, bool overwrite = false) const;
  Error move(const FilePath& target, MoveType type = AllowCrossDevice,
             bool overwrite = false) const;
  // Into `target` when it is an existing directory, else onto it. A failed removal of the
  // source after a good copy is logged, not returned.
  Error moveAcrossDevices(const FilePath& target, bool overwrite = false) const;
  // Gives this path to the user's id and primary group, following a link here. With
  // `recursive`, every entry below that `filter` (when set) accepts follows; links below are
  // changed themselves and never followed, so a link planted in a tree that others can write
  // cannot hand its target to the user. The first change that fails is returned, naming its
  // path; a walk cut short leaves the rest unchanged and is logged, not returned.
  Error changeOwnership(
      const system::User& newUser, bool recursive = false,
      const RecursiveIterationFunction& filter = RecursiveIterationFunction()) const;

  // ---- working directory and home-relative paths --------------------------------------

  // The working directory belongs to the whole process: changing it affects every thread.
  Error makeCurrentPath(bool create = false) const;
  static Error makeCurrentPath(const std::string& path);
  // The working directory; when it cannot be read (say it was removed), changes into
  // `revertToPath`, or into HOME when that is missing too, and answers that path.
  static FilePath safeCurrentPath(const FilePath& revertToPath);

  // "~" or a text beginning with "~/".
  static bool isHomeAliasText(const std::string& text);
  // "~", "~/..." below the home path, or the path text unchanged.
  std::string toHomeAliasedPath(const FilePath& userHomePath) const;
  // A leading "~" resolved against the home path; other relative texts are completed against
  // the working directory.
  static FilePath resolveHomeAlias(const std::string& text, const FilePath& userHomePath);
  // The first $USER, ${USER}, $HOME and ${HOME} replaced (each once), then resolveHomeAlias.
  static FilePath expandUserVariables(const std::string& text, const FilePath& userHomePath,
                                      const std::string& username);

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

std::ostream& operator<<(std::ostream& os, const FilePath& path);

// The file errors: EEXIST and ENOENT as system errors.
Error fileExistsError(const ErrorLocation& location);
Error fileExistsError(const FilePath& path, const ErrorLocation& location);
Error fileNotFoundError(const ErrorLocation& location);
Error fileNotFoundError(const std::string& path, const ErrorLocation& location);
Error fileNotFoundError(const FilePath& path, const ErrorLocation& location);
Error pathNotFoundError(const ErrorLocation& location);
Error pathNotFoundError(const std::string& path, const ErrorLocation& location);
// "path" is added only for a non-empty path.
Error pathNotFoundError(const FilePath& path, const ErrorLocation& location);
bool isFileNotFoundError(const Error& error);
bool isPathNotFoundError(const Error& error);

// Removes a temporary path when the scope that made it ends, whichever way it ends.
class RemoveOnExitScope {
 public:
  RemoveOnExitScope(const FilePath& path, const ErrorLocation& location);
  virtual ~RemoveOnExitScope();
  RemoveOnExitScope(const RemoveOnExitScope&) = delete;
  RemoveOnExitScope& operator=(const RemoveOnExitScope&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

// Changes back into a directory when the scope ends; a failure is logged with the location
// where the scope was made.
class RestoreCurrentPathScope {
 public:
  RestoreCurrentPathScope(const FilePath& restorePath, const ErrorLocation& location);
  virtual ~RestoreCurrentPathScope();
  RestoreCurrentPathScope(const RestoreCurrentPathScope&) = delete;
  RestoreCurrentPathScope& operator=(const RestoreCurrentPathScope&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace core

#endif  // SHARED_CORE_FILE_PATH_HPP
