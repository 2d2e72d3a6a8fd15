// The file-system path value and its operations, on top of Boost.Filesystem's path with its
// version-3 rules (a trailing "/" is a final "." element; ".bashrc" is all extension).

#define BOOST_FILESYSTEM_VERSION 3

#include <shared_core/FilePath.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <locale>
#include <ostream>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <shared_core/Logger.hpp>

#include "FilePathErrors.hpp"

namespace core {

namespace fs = boost::filesystem;

struct FilePath::Impl {
  explicit Impl(const std::string& text) : path(text) {}
  const fs::path path;
};

namespace {

const std::shared_ptr<const FilePath::Impl>& emptyImpl() {
  static const auto* empty =
      new std::shared_ptr<const FilePath::Impl>(std::make_shared<FilePath::Impl>(std::string()));
  return *empty;
}

// Path text form: runs of "/" collapse to one, except that a text starting with exactly two
// slashes and a name keeps them (a network root name, which POSIX leaves to the
// implementation to interpret).
std::string textForm(const std::string& raw) {
  std::string text;
  text.reserve(raw.size());
  std::size_t start = 0;
  if (raw.size() > 2 && raw[0] == '/' && raw[1] == '/' && raw[2] != '/') {
    text = "//";
    start = 2;
  }
  for (std::size_t i = start; i < raw.size(); ++i) {
    if (raw[i] == '/' && !text.empty() && text.back() == '/' && i > start)
      continue;
    text.push_back(raw[i]);
  }
  return text;
}

std::string textForm(const fs::path& path) {
  return textForm(path.string());
}

std::string lowerCase(const std::string& text) {
  std::locale locale;
  std::string lower = text;
  for (char& c : lower)
    c = std::tolower(c, locale);
  return lower;
}

std::string upperCase(const std::string& text) {
  std::locale locale;
  std::string upper = text;
  for (char& c : upper)
    c = std::toupper(c, locale);
  return upper;
}

// The library reports a missing path both as the not-found type and as ENOENT or ENOTDIR in
// the code; for these members a missing path is an answer, not a failure.
fs::file_status statusOf(const fs::path& path, boost::system::error_code& ec,
                         bool followLinks = true) {
  fs::file_status status = followLinks ? fs::status(path, ec) : fs::symlink_status(path, ec);
  if (status.type() == fs::file_not_found)
    ec.clear();
  return status;
}

using file_path_errors::libraryError;

void logLibraryError(const boost::system::error_code& ec, const std::string& path,
                     const ErrorLocation& location) {
  log::logError(libraryError(ec, path, location), location);
}

Error withPath(Error error, const std::string& path) {
  error.addProperty("path", path);
  return error;
}

// The octal bits of each FileMode, indexed by the enumerator.
constexpr mode_t kModeBits[] = {0600, 0700, 0640, 0644, 0755, 0775, 0444, 0666, 0777};
constexpr const char* kModeTexts[] = {"rw-------", "rwx------", "rw-r-----",
                                      "rw-r--r--", "rwxr-xr-x", "rwxrwxr-x",
                                      "r--r--r--", "rw-rw-rw-", "rwxrwxrwx"};

Error applyMode(const std::string& path, mode_t mode, const ErrorLocation& location) {
  errno = 0;
  if (::chmod(path.c_str(), mode) < 0)
    return withPath(systemError(errno, location), path);
  return Success();
}

struct MimeType {
  const char* extension;
  const char* type;
};

// Content types by file extension (without the dot); compared case-insensitively.
constexpr MimeType kMimeTypes[] = {
    {"htm", "text/html"},
    {"html", "text/html"},
    {"shtml", "text/html"},
    {"css", "text/css"},
    {"vxtheme", "text/css"},
    {"sass", "text/sass"},
    {"scss", "text/scss"},
    {"less", "text/less"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"js", "text/javascript"},
    {"ojs", "text/javascript"},
    {"pdf", "application/pdf"},
    {"svg", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"ttf", "application/x-font-ttf"},
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff2"},
    {"wasm", "application/wasm"},
    {"md", "text/x-markdown"},
    {"mdtxt", "text/x-markdown"},
    {"markdown", "text/x-markdown"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
    {"f", "text/x-fortran"},
    {"py", "text/x-python"},
    {"smk", "text/x-python"},
    {"sh", "text/x-shell"},
    {"env", "text/x-shell"},
    {"Renviron", "text/x-shell"},
    {"sql", "text/x-sql"},
    {"stan", "text/x-stan"},
    {"clj", "text/x-clojure"},
    {"ts", "text/x-typescript"},
    {"lua", "text/x-lua"},
    {"groovy", "text/x-groovy"},
    {"nf", "text/x-groovy"},
    {"xml", "text/xml"},
    {"vcxproj", "text/xml"},
    {"csv", "text/csv"},
    {"ico", "image/x-icon"},
    {"zip", "application/zip"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"gz", "application/x-gzip"},
    {"tar", "application/x-tar"},
    {"json", "application/json"},
    {"tsv", "text/tab-separated-values"},
    {"tab", "text/tab-separated-values"},
    {"cl", "text/plain"},
    {"i", "text/plain"},
    {"ini", "text/plain"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"lintr", "text/plain"},
    {"out", "text/plain"},
    {"Rout", "text/plain"},
    {"po", "text/plain"},
    {"pot", "text/plain"},
    {"ps1", "text/plain"},
    {"rst", "text/plain"},
    {"gitignore", "text/plain"},
    {"Rbuildignore", "text/plain"},
    {"bib", "text/plain"},
    {"dcf", "text/debian-control-file"},
    {"mml", "text/mathml"},
    {"csl", "text/x-csl"},
    {"R", "text/x-r-source"},
    {"S", "text/x-r-source"},
    {"q", "text/x-r-source"},
    {"Rprofile", "text/x-r-source"},
    {"Rd", "text/x-r-doc"},
    {"Rnw", "text/x-r-sweave"},
    {"Rmd", "text/x-r-markdown"},
    {"Rhtml", "text/x-r-html"},
    {"Rpres", "text/x-r-presentation"},
    {"fmd", "text/x-folvik-markdown"},
    {"rkelsor", "text/x-r-profile"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"bmp", "image/bmp"},
    {"ps", "application/postscript"},
    {"eps", "application/postscript"},
    {"dvi", "application/x-dvi"},
    {"atom", "application/atom+xml"},
    {"rss", "application/rss+xml"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"rtf", "application/rtf"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ods", "application/x-vnd.oasis.opendocument.spreadsheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"sit", "application/x-stuffit"},
    {"sxw", "application/vnd.sun.xml.writer"},
    {"iso", "application/octet-stream"},
    {"dmg", "application/octet-stream"},
    {"exe", "application/octet-stream"},
    {"dll", "application/octet-stream"},
    {"deb", "application/octet-stream"},
    {"otf", "application/octet-stream"},
    {"xpi", "application/x-xpinstall"},
    {"mp2", "audio/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"flv", "video/x-flv"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mp3", "audio/mp3"},
    {"wav", "audio/wav"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {nullptr, nullptr},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

FilePath::FilePath() : impl_(emptyImpl()) {}

FilePath::FilePath(const std::string& path)
    // A text with an embedded NUL cannot name a file; keep what the C library would see.
    : impl_(path.empty() ? emptyImpl() : std::make_shared<Impl>(std::string(path.c_str()))) {}

FilePath::FilePath(const char* path) : impl_(emptyImpl()) {
  if (path == nullptr)
    log::logDebugMessage("Creating an empty FilePath from a null path", ERROR_LOCATION);
  else if (*path != '\0')
    impl_ = std::make_shared<Impl>(std::string(path));
}

bool FilePath::operator==(const FilePath& other) const {
  return impl_->path == other.impl_->path;
}

bool FilePath::operator<(const FilePath& other) const {
  return impl_->path < other.impl_->path;
}

bool FilePath::caseInsensitiveLess(const FilePath& first, const FilePath& second) {
  return lowerCase(first.getPath()) < lowerCase(second.getPath());
}

std::ostream& operator<<(std::ostream& os, const FilePath& path) {
  return os << path.getPath();
}

// ---------------------------------------------------------------------------------------------
// Text

bool FilePath::isEmpty() const {
  return impl_->path.empty();
}

std::string FilePath::getPath() const {
  return textForm(impl_->path);
}

std::string FilePath::getNativePath() const {
  return getPath();
}

std::string FilePath::getFilename() const {
  return textForm(impl_->path.filename());
}

std::string FilePath::getStem() const {
  return impl_->path.stem().string();
}

std::string FilePath::getExtension() const {
  return impl_->path.extension().string();
}

std::string FilePath::getExtensionLowerCase() const {
  return lowerCase(getExtension());
}

bool FilePath::hasExtension(const std::string& extension) const {
  return getExtension() == extension;
}

bool FilePath::hasExtensionLowerCase(const std::string& extension) const {
  return getExtensionLowerCase() == extension;
}

bool FilePath::isHidden() const {
  std::string name = getFilename();
  return !name.empty() && name[0] == '.';
}

bool FilePath::isAbsolute() const {
  return impl_->path.has_root_directory();
}

bool FilePath::isRelative() const {
  return !isAbsolute();
}

bool FilePath::isRootPath(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

FilePath FilePath::getParent() const {
  try {
    return FilePath(textForm(impl_->path.parent_path()));
  } catch (const fs::filesystem_error& e) {
    logLibraryError(e.code(), getPath(), ERROR_LOCATION);
  } catch (const std::exception& e) {
    Error error = withPath(systemError(EIO, ERROR_LOCATION), getPath());
    error.addProperty("what", e.what());
    log::logError(error, ERROR_LOCATION);
  }
  return *this;
}

std::string FilePath::getLexicallyNormalPath() const {
  if (isEmpty())
    return std::string();
  return textForm(impl_->path.lexically_normal());
}

std::string FilePath::getRelativePath(const FilePath& parent) const {
  fs::path self(impl_->path.generic_string());
  fs::path base(parent.impl_->path.generic_string());
  return textForm(self.lexically_normal().lexically_relative(base.lexically_normal()));
}

bool FilePath::isWithin(const FilePath& scope) const {
  if (*this == scope)
    return true;

  fs::path child(getLexicallyNormalPath());
  fs::path parent(scope.getLexicallyNormalPath());
  if (parent.string().size() > child.string().size())
    return false;

  auto childIt = child.begin();
  auto parentIt = parent.begin();
  for (;;) {
    if (parentIt == parent.end())
      return true;
    // A parent written with a trailing "/" ends in ".", which holds everything below it.
    if (parentIt->string() == ".")
      return true;
    if (childIt == child.end() || *childIt != *parentIt)
      return false;
    ++childIt;
    ++parentIt;
  }
}

FilePath FilePath::completePath(const std::string& path) const {
  fs::path text(path);
  if (text.is_absolute())
    return FilePath(textForm(text));

  boost::system::error_code ec;
  fs::path base = impl_->path;
  if (!base.has_root_directory()) {
    fs::path cwd = fs::current_path(ec);
    if (!ec)
      base = fs::absolute(base, cwd, ec);
  }
  if (ec) {
    Error error = libraryError(ec, getPath(), ERROR_LOCATION);
    error.addProperty("path", path);
    log::logError(error, ERROR_LOCATION);
    return *this;
  }
  return FilePath(textForm(base / text));
}

Error FilePath::completeChildPath(const std::string& path, FilePath& child) const {
  if (path.empty()) {
    child = *this;
    return Success();
  }

  bool refused = isRootPath(path);
  if (!refused) {
    try {
      child = completePath(path);
      refused = !child.isWithin(*this);
    } catch (const std::exception&) {
      refused = true;
    }
  }
  if (!refused)
    return Success();

  child = *this;
  Error error(boost::system::error_code(ENOENT, boost::system::system_category()), ERROR_LOCATION);
  error.addProperty("path", getPath());
  error.addProperty("path", path);
  return error;
}

FilePath FilePath::completeChildPath(const std::string& path) const {
  FilePath child;
  Error error = completeChildPath(path, child);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return FilePath();
  }
  return child;
}

std::string FilePath::getMimeContentType(const std::string& defaultType) const {
  std::string extension = getExtensionLowerCase();
  if (extension.empty())
    return defaultType;
  std::string name = upperCase(extension.substr(1));
  if (name.empty())
    return defaultType;
  for (const MimeType* row = kMimeTypes; row->extension != nullptr; ++row) {
    if (upperCase(row->extension) == name)
      return row->type;
  }
  return defaultType;
}

bool FilePath::hasTextMimeType() const {
  std::string type = getMimeContentType("application/octet-stream");
  return type.starts_with("text/") || type.ends_with("+xml");
}

// ---------------------------------------------------------------------------------------------
// Queries

bool FilePath::exists() const {
  if (isEmpty())
    return false;
  boost::system::error_code ec;
  fs::file_status status = statusOf(impl_->path, ec);
  if (ec) {
    // A path below a directory we may not search is as good as absent to this process.
    if (ec != boost::system::errc::permission_denied)
      logLibraryError(ec, getPath(), ERROR_LOCATION);
    return false;
  }
  return status.type() != fs::file_not_found;
}

bool FilePath::exists(const std::string& path) {
  if (path.empty())
    return false;
  boost::system::error_code ec;
  fs::file_status status = statusOf(fs::path(path), ec);
  if (ec) {
    logLibraryError(ec, path, ERROR_LOCATION);
    return false;
  }
  return status.type() != fs::file_not_found;
}

bool FilePath::isDirectory() const {
  boost::system::error_code ec;
  return fs::is_directory(impl_->path, ec);
}

bool FilePath::isRegularFile() const {
  if (!exists())
    return false;
  boost::system::error_code ec;
  fs::file_status status = statusOf(impl_->path, ec);
  if (ec) {
    logLibraryError(ec, getPath(), ERROR_LOCATION);
    return false;
  }
  return status.type() == fs::regular_file;
}

bool FilePath::isSymlink() const {
  if (isEmpty())
    return false;
  boost::system::error_code ec;
  fs::file_status status = statusOf(impl_->path, ec, false);
  if (ec) {
    logLibraryError(ec, getPath(), ERROR_LOCATION);
    return false;
  }
  return status.type() == fs::symlink_file;
}

namespace {

Error checkAccess(const std::string& path, int mode, bool& allowed, const ErrorLocation& location) {
  if (::access(path.c_str(), mode) == 0) {
    allowed = true;
    return Success();
  }
  int code = errno;
  if (code == EACCES) {
    allowed = false;
    return Success();
  }
  return systemError(code, location);
}

}  // namespace

Error FilePath::isReadable(bool& readable) const {
  return checkAccess(getPath(), R_OK, readable, ERROR_LOCATION);
}

Error FilePath::isWriteable(bool& writeable) const {
  return checkAccess(getPath(), W_OK, writeable, ERROR_LOCATION);
}

std::uint64_t FilePath::getSize() const {
  if (!exists())
    return 0;
  boost::system::error_code ec;
  fs::file_status status = statusOf(impl_->path, ec);
  if (!ec && status.type() != fs::regular_file)
    return 0;
  std::uintmax_t size = ec ? 0 : fs::file_size(impl_->path, ec);
  if (ec) {
    logLibraryError(ec, getPath(), ERROR_LOCATION);
    return 0;
  }
  return size;
}

std::time_t FilePath::getLastWriteTime() const {
  if (!exists())
    return 0;
  boost::system::error_code ec;
  std::time_t time = fs::last_write_time(impl_->path, ec);
  if (ec) {
    logLibraryError(ec, getPath(), ERROR_LOCATION);
    return 0;
  }
  return time;
}

Error FilePath::getLastWriteTime(std::time_t& time) const {
  if (!exists())
    return pathNotFoundError(*this, ERROR_LOCATION);
  boost::system::error_code ec;
  std::time_t found = fs::last_write_time(impl_->path, ec);
  if (ec)
    return libraryError(ec, getPath(), ERROR_LOCATION);
  time = found;
  return Success();
}

void FilePath::setLastWriteTime(std::time_t time) const {
  if (!exists())
    return;
  boost::system::error_code ec;
  fs::last_write_time(impl_->path, time, ec);
  if (ec)
    logLibraryError(ec, getPath(), ERROR_LOCATION);
}

std::time_t FilePath::getStatusChangeTime() const {
  struct stat info {};
  if (::stat(getPath().c_str(), &info) != 0)
    return 0;
  return info.st_ctime;
}

std::string FilePath::getCanonicalPath() const {
  if (isEmpty())
    return std::string();
  boost::system::error_code ec;
  fs::path cwd = fs::current_path(ec);
  fs::path canonical;
  if (!ec)
    canonical = fs::canonical(impl_->path, cwd, ec);
  if (ec) {
    logLibraryError(ec, getPath(), ERROR_LOCATION);
    return getWeaklyCanonicalPath();
  }
  return textForm(canonical);
}

std::string FilePath::getWeaklyCanonicalPath() const {
  if (isEmpty())
    return std::string();
  boost::system::error_code ec;
  fs::path cwd = fs::current_path(ec);
  fs::path canonical;
  if (!ec)
    canonical = fs::weakly_canonical(impl_->path, cwd, ec);
  if (ec) {
    logLibraryError(ec, getPath(), ERROR_LOCATION);
    return getLexicallyNormalPath();
  }
  return textForm(canonical.lexically_normal());
}

bool FilePath::isEquivalentTo(const FilePath& other) const {
  if (!exists() || !other.exists())
    return false;
  boost::system::error_code ec;
  bool same = fs::equivalent(impl_->path, other.impl_->path, ec);
  if (ec) {
    Error error = libraryError(ec, getPath(), ERROR_LOCATION);
    error.addProperty("equivalent-to", other.getPath());
    log::logError(error, ERROR_LOCATION);
    return false;
  }
  return same;
}

Error FilePath::readSymlink(std::string& target) const {
  boost::system::error_code ec;
  fs::path found = fs::read_symlink(impl_->path, ec);
  if (ec)
    return libraryError(ec, getPath(), ERROR_LOCATION);
  target = textForm(found);
  return Success();
}

FilePath FilePath::resolveSymlink() const {
  if (!isSymlink())
    return *this;
  boost::system::error_code ec;
  fs::path found = fs::read_symlink(impl_->path, ec);
  if (ec) {
    logLibraryError(ec, getPath(), ERROR_LOCATION);
    return *this;
  }
  return FilePath(textForm(found));
}

Error FilePath::getFileMode(FileMode& mode) const {
  struct stat info {};
  if (::stat(getPath().c_str(), &info) != 0)
    return withPath(systemError(errno, ERROR_LOCATION), getPath());

  // Set-user-id, set-group-id and sticky bits play no part in the nine sets.
  std::string text = "---------";
  constexpr mode_t kBits[] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                              S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  constexpr char kLetters[] = {'r', 'w', 'x', 'r', 'w', 'x', 'r', 'w', 'x'};
  for (int i = 0; i < 9; ++i) {
    if ((info.st_mode & kBits[i]) != 0)
      text[i] = kLetters[i];
  }
  for (int i = 0; i <= Mode777; ++i) {
    if (text == kModeTexts[i]) {
      mode = static_cast<FileMode>(i);
      return Success();
    }
  }
  return systemError(EOPNOTSUPP, ERROR_LOCATION);
}

Error FilePath::getFileOwner(uid_t& owner) const {
  struct stat info {};
  if (::stat(getPath().c_str(), &info) != 0)
    return withPath(systemError(errno, ERROR_LOCATION), getPath());
  owner = info.st_uid;
  return Success();
}

Error FilePath::getFileOwner(std::string* owner) const {
  struct stat info {};
  if (::stat(getPath().c_str(), &info) != 0)
    return withPath(systemError(errno, ERROR_LOCATION), getPath());

  // The reentrant look-up keeps other threads' look-ups from overwriting the name.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int result;
  while ((result = ::getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (result != 0)
    return withPath(systemError(result, ERROR_LOCATION), getPath());
  // No account has this id: errno says nothing useful then, so name it "no such entry".
  if (found == nullptr)
    return withPath(systemError(ENOENT, ERROR_LOCATION), getPath());
  if (owner != nullptr)
    *owner = found->pw_name;
  return Success();
}

Error FilePath::changeFileMode(FileMode mode, bool setStickyBit) const {
  int index = static_cast<int>(mode);
  if (index < 0 || index > Mode777)
    return systemError(EOPNOTSUPP, ERROR_LOCATION);
  mode_t bits = kModeBits[index];
  if (setStickyBit)
    bits |= S_ISVTX;
  return applyMode(getPath(), bits, ERROR_LOCATION);
}

Error FilePath::changeFileMode(const std::string& octalMode) const {
  std::istringstream input(octalMode);
  input >> std::ws;
  int first = input.peek();
  unsigned int mode = 0;
  // The stream would take a sign too; a mode text starts with an octal digit.
  if (first >= '0' && first <= '7')
    input >> std::oct >> mode;
  else
    input.setstate(std::ios_base::failbit);
  // Guessing a mode for an unreadable text could open a file to everyone; refuse instead.
  if (input.fail())
    return withPath(systemError(EINVAL, ERROR_LOCATION), getPath());
  return applyMode(getPath(), static_cast<mode_t>(mode), ERROR_LOCATION);
}

// ---------------------------------------------------------------------------------------------
// Creation, removal, copying, streams

Error FilePath::remove() const {
  boost::system::error_code ec;
  // A link to a directory is not a directory to remove_all, which removes the link alone.
  if (isDirectory())
    fs::remove_all(impl_->path, ec);
  else
    fs::remove(impl_->path, ec);
  if (ec)
    return libraryError(ec, getPath(), ERROR_LOCATION);
  return Success();
}

Error FilePath::removeIfExists() const {
  if (exists())
    return remove();
  return Success();
}

Error FilePath::resetDirectory() const {
  Error error = removeIfExists();
  if (error)
    return error;
  return ensureDirectory();
}

Error FilePath::copy(const FilePath& target, bool overwrite) const {
  boost::system::error_code ec;
  fs::copy_file(impl_->path, target.impl_->path,
                overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, ec);
  if (ec) {
    Error error = libraryError(ec, getPath(), ERROR_LOCATION);
    error.addProperty("target-path", target.getPath());
    return error;
  }
  return Success();
}

Error FilePath::createDirectory(const std::string& childName) const {
  boost::system::error_code ec;
  fs::path directory = impl_->path;
  if (!childName.empty()) {
    fs::path child(childName);
    if (child.is_absolute()) {
      directory = child;
    } else {
      fs::path cwd = fs::current_path(ec);
      if (!ec)
        directory = fs::absolute(impl_->path, cwd, ec) / child;
    }
  }
  if (!ec)
    fs::create_directories(directory, ec);
  if (ec) {
    Error error = libraryError(ec, getPath(), ERROR_LOCATION);
    error.addProperty("target-dir", childName);
    return error;
  }
  return Success();
}

Error FilePath::ensureDirectory() const {
  if (exists())
    return Success();
  return createDirectory(std::string());
}

Error FilePath::ensureFile(bool createParent) const {
  if (exists())
    return Success();
  if (createParent) {
    // A bare file name's parent is the working directory, which is there already.
    FilePath parent = getParent();
    if (!parent.isEmpty()) {
      Error error = parent.ensureDirectory();
      if (error)
        return error;
    }
  }
  std::shared_ptr<std::ostream> stream;
  Error error = openForWrite(stream, true);
  if (error)
    return error;
  stream->flush();
  stream.reset();
  return Success();
}

Error FilePath::testWritePermissions() const {
  if (isDirectory())
    return withPath(systemError(EISDIR, ERROR_LOCATION), getPath());
  try {
    // In and out together: the file must exist already, and nothing is truncated.
    std::ofstream stream(getPath(), std::ios_base::in | std::ios_base::out | std::ios_base::binary);
    if (stream.fail())
      return withPath(systemError(ENOENT, ERROR_LOCATION), getPath());
    stream.close();
  } catch (const std::exception& e) {
    Error error = systemError(EIO, ERROR_LOCATION);
    error.addProperty("what", e.what());
    error.addProperty("path", getPath());
    return error;
  }
  return Success();
}

Error FilePath::openForRead(std::shared_ptr<std::istream>& stream) const {
  errno = 0;
  try {
    stream = std::make_shared<std::ifstream>(getPath(), std::ios_base::in | std::ios_base::binary);
    if (stream->fail()) {
      int code = errno != 0 ? errno : ENOENT;
      stream.reset();
      return withPath(systemError(code, ERROR_LOCATION), getPath());
    }
  } catch (const std::exception& e) {
    stream.reset();
    Error error = systemError(EIO, ERROR_LOCATION);
    error.addProperty("what", e.what());
    error.addProperty("path", getPath());
    return error;
  }
  return Success();
}

Error FilePath::openForWrite(std::shared_ptr<std::ostream>& stream, bool truncate) const {
  try {
    std::ios_base::openmode mode = std::ios_base::out | std::ios_base::binary |
                                   (truncate ? std::ios_base::trunc : std::ios_base::app);
    stream = std::make_shared<std::ofstream>(getPath(), mode);
    if (stream->fail()) {
      stream.reset();
      return withPath(systemError(ENOENT, ERROR_LOCATION), getPath());
    }
  } catch (const std::exception& e) {
    stream.reset();
    Error error = systemError(EIO, ERROR_LOCATION);
    error.addProperty("what", e.what());
    error.addProperty("path", getPath());
    return error;
  }
  return Success();
}

Error FilePath::uniqueFilePath(const std::string& basePath, const std::string& extension,
                               FilePath& path) {
  boost::system::error_code ec;
  fs::path name = fs::unique_path("%%%%-%%%%-%%%%-%%%%", ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);

  fs::path base(basePath);
  if (!base.has_root_directory()) {
    fs::path cwd = fs::current_path(ec);
    if (!ec)
      base = fs::absolute(base, cwd, ec);
    if (ec)
      return Error(ec, ERROR_LOCATION);
  }
  path = FilePath(textForm(base / name) + extension);
  return Success();
}

Error FilePath::uniqueFilePath(const std::string& basePath, FilePath& path) {
  return uniqueFilePath(basePath, std::string(), path);
}

Error FilePath::tempFilePath(const std::string& extension, FilePath& path) {
  boost::system::error_code ec;
  fs::path directory = fs::temp_directory_path(ec);
  if (ec)
    return Error(ec, ERROR_LOCATION);
  return uniqueFilePath(directory.string(), extension, path);
}

Error FilePath::tempFilePath(FilePath& path) {
  return tempFilePath(std::string(), path);
}

// ---------------------------------------------------------------------------------------------
// File errors

Error fileExistsError(const ErrorLocation& location) {
  return systemError(EEXIST, location);
}

Error fileExistsError(const FilePath& path, const ErrorLocation& location) {
  return withPath(systemError(EEXIST, location), path.getPath());
}

Error fileNotFoundError(const ErrorLocation& location) {
  return systemError(ENOENT, location);
}

Error fileNotFoundError(const std::string& path, const ErrorLocation& location) {
  return withPath(systemError(ENOENT, location), path);
}

Error fileNotFoundError(const FilePath& path, const ErrorLocation& location) {
  return withPath(systemError(ENOENT, location), path.getPath());
}

Error pathNotFoundError(const ErrorLocation& location) {
  return systemError(ENOENT, location);
}

Error pathNotFoundError(const std::string& path, const ErrorLocation& location) {
  return withPath(systemError(ENOENT, location), path);
}

Error pathNotFoundError(const FilePath& path, const ErrorLocation& location) {
  Error error = systemError(ENOENT, location);
  if (!path.isEmpty())
    error.addProperty("path", path.getPath());
  return error;
}

bool isFileNotFoundError(const Error& error) {
  return error == systemError(ENOENT, ErrorLocation());
}

bool isPathNotFoundError(const Error& error) {
  return isFileNotFoundError(error);
}

// ---------------------------------------------------------------------------------------------
// Error properties that hold a path

void Error::addProperty(const std::string& name, const FilePath& value) {
  addProperty(name, value.getPath());
}

void Error::addOrUpdateProperty(const std::string& name, const FilePath& value) {
  addOrUpdateProperty(name, value.getPath());
}

// ---------------------------------------------------------------------------------------------
// RemoveOnExitScope

struct RemoveOnExitScope::Impl {
  FilePath path;
  ErrorLocation location;
};

RemoveOnExitScope::RemoveOnExitScope(const FilePath& path, const ErrorLocation& location)
    : impl_(new Impl{path, location}) {}

RemoveOnExitScope::~RemoveOnExitScope() {
  try {
    Error error = impl_->path.removeIfExists();
    if (error)
      log::logError(error, impl_->location);
  } catch (...) {
    // A destructor runs during unwinding too; nothing may escape it.
  }
  delete impl_;
}

}  // namespace core
