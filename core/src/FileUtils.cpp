#include <core/FileUtils.hpp>

#include <cerrno>
#include <fstream>
#include <memory>
#include <ostream>

#include <boost/filesystem.hpp>

#include <core/system/Environment.hpp>
#include <shared_core/Logger.hpp>

#include "FileUtilsForTest.hpp"

namespace core::file_utils {

namespace {

namespace fs = boost::filesystem;

constexpr int kUniqueNameAttempts = 100;

Error withPath(Error error, const FilePath& path) {
  error.addProperty("path", path);
  return error;
}

// Writes `text` to a new or truncated file; a failure is logged at ERROR and returned.
Error writeLoggedFile(const FilePath& path, const std::string& text) {
  Error error = writeTextFile(path, text);
  if (error)
    log::logError(error, ERROR_LOCATION);
  return error;
}

}  // namespace

bool isDirectoryWriteable(const FilePath& directory) {
  FilePath testFile = directory.completePath(".write-test-" + system::generateUuid(true));
  if (writeLoggedFile(testFile, "test"))
    return false;

  Error error = testFile.removeIfExists();
  if (error)
    log::logError(error, ERROR_LOCATION);
  return true;
}

FilePath uniqueChildPathForTest(const FilePath& parent, const std::string& prefix,
                                const std::string& extension,
                                const std::function<std::string()>& shortId) {
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    FilePath candidate = parent.completeChildPath(prefix + shortId() + extension);
    // A refused name gives the empty path, which never exists: it comes back as it is.
    if (!candidate.exists())
      return candidate;
  }
  return parent.completeChildPath(prefix + system::generateUuid(false) + extension);
}

FilePath uniqueChildPath(const FilePath& parent, const std::string& prefix,
                         const std::string& extension) {
  return uniqueChildPathForTest(parent, prefix, extension, system::generateShortUuid);
}

std::string readTextFileViaStream(const FilePath& path) {
  // A directory opens as a stream but has no size to seek to.
  if (path.isDirectory())
    return std::string();
  try {
    std::ifstream stream(path.getPath(), std::ios_base::in | std::ios_base::binary);
    if (!stream)
      return std::string();
    stream.seekg(0, std::ios_base::end);
    std::streamoff size = stream.tellg();
    if (size <= 0)
      return std::string();
    stream.seekg(0, std::ios_base::beg);
    std::string content(static_cast<std::size_t>(size), '\0');
    stream.read(content.data(), size);
    // A file that shrank meanwhile keeps only what could be read.
    content.resize(static_cast<std::size_t>(stream.gcount()));
    return content;
  } catch (const std::exception& e) {
    log::logErrorMessage(
        "Unexpected exception: " + std::string(e.what()) + " reading " + path.getPath(),
        ERROR_LOCATION);
    return std::string();
  }
}

Error writeTextFile(const FilePath& path, const std::string& text) {
  std::shared_ptr<std::ostream> stream;
  Error error = path.openForWrite(stream, true);
  if (error)
    return error;
  stream->write(text.data(), static_cast<std::streamsize>(text.size()));
  stream->flush();
  if (stream->fail())
    return withPath(systemError(EIO, ERROR_LOCATION), path);
  return Success();
}

Error copyDirectory(const FilePath& source, const FilePath& target) {
  Error error = target.ensureDirectory();
  if (error)
    return error;

  if (!source.exists())
    return pathNotFoundError(source, ERROR_LOCATION);

  fs::path sourcePath(source.getPath());
  boost::system::error_code ec;
  // No options: links to directories are copied as entries, never entered, and a
  // subdirectory that cannot be opened ends the walk.
  fs::recursive_directory_iterator it(sourcePath, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    FilePath entry(it->path().string());
    FilePath entryTarget =
        target.completePath(it->path().lexically_relative(sourcePath).generic_string());
    if (entry.isDirectory()) {
      Error entryError = entryTarget.ensureDirectory();
      if (entryError)
        log::logError(entryError, ERROR_LOCATION);
    } else {
      Error entryError = entry.copy(entryTarget, false);
      if (entryError)
        log::logError(entryError, ERROR_LOCATION);
    }
  }
  if (ec)
    return withPath(Error(ec, ERROR_LOCATION), source);
  return Success();
}

}  // namespace core::file_utils
