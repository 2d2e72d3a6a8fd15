// The file-system path value and every operation on files.

#ifndef SHARED_CORE_FILE_PATH_HPP
#define SHARED_CORE_FILE_PATH_HPP

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <memory>
#include <string>

#include <shared_core/Error.hpp>

namespace core {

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

}  // namespace core

#endif  // SHARED_CORE_FILE_PATH_HPP
