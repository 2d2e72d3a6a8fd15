// Whole-file reading and writing.

#include <core/FileSerializer.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <istream>
#include <iterator>

#include <boost/algorithm/string/trim.hpp>

#include <core/CollectionFiles.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/PosixSystem.hpp>

namespace core {

namespace {

Error fileError(int code, const FilePath& path, const ErrorLocation& location) {
  Error error = systemError(code, location);
  error.addProperty("path", path.getPath());
  return error;
}

Error streamError(const std::exception& e, const FilePath& path, const ErrorLocation& location) {
  Error error = systemError(EIO, location);
  error.addProperty("what", e.what());
  error.addProperty("path", path.getPath());
  return error;
}

int openRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool syncRetrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// A close interrupted by a signal has released the descriptor on Linux: count it as done.
bool closeFile(int fd) {
  return ::close(fd) == 0 || errno == EINTR;
}

// Writes an open descriptor through to the end and closes it; the error names `path`.
Error writeAndClose(int fd, const std::string& text, bool syncToDisk, const FilePath& path) {
  if (!system::posix::writeAll(fd, text) || (syncToDisk && !syncRetrying(fd))) {
    int code = errno;
    ::close(fd);
    return fileError(code, path, ERROR_LOCATION);
  }
  if (!closeFile(fd))
    return fileError(errno, path, ERROR_LOCATION);
  return Success();
}

// The umask without changing it: setting and restoring it would give any file another
// thread creates in between a mode of 0666.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
      } catch (const std::exception&) {
        break;
      }
    }
  }
  // Kernels without the field: the most restrictive guess keeps others out.
  return 077;
}

void readLineRange(std::istream& stream, std::string* pContents, int startLine, int endLine,
                   int startCharacter, int endCharacter) {
  stream.exceptions(std::istream::badbit);
  std::string collected;
  std::string line;
  for (int i = 1; i <= endLine; ++i) {
    if (stream.peek() == std::char_traits<char>::eof())
      break;
    std::getline(stream, line);
    if (i < startLine)
      continue;
    std::string piece;
    if (i == startLine) {
      std::size_t from = static_cast<std::size_t>(std::max(startCharacter - 1, 0));
      piece = line.substr(std::min(from, line.size()));
    } else if (i == endLine) {
      piece = line.substr(
          0, std::min(line.size(), static_cast<std::size_t>(std::max(endCharacter, 0))));
    } else {
      piece = line;
    }
    collected += piece;
    if (i != endLine)
      collected += "\n";
  }
  *pContents = collected;
}

}  // namespace

Error readStringFromFile(const FilePath& filePath, std::string* pContents,
                         string_utils::LineEnding lineEnding, int startLine, int endLine,
                         int startCharacter, int endCharacter) {
  std::shared_ptr<std::istream> stream;
  Error error = filePath.openForRead(stream);
  if (error)
    return error;
  try {
    if (startLine < endLine) {
      readLineRange(*stream, pContents, startLine, endLine, startCharacter, endCharacter);
    } else {
      stream->exceptions(std::istream::failbit | std::istream::badbit);
      pContents->assign(std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>());
    }
    string_utils::convertLineEndings(pContents, lineEnding);
  } catch (const std::exception& e) {
    return streamError(e, filePath, ERROR_LOCATION);
  }
  return Success();
}

Error writeStringToFile(const FilePath& filePath, const std::string& contents,
                        string_utils::LineEnding lineEnding, bool truncate,
                        int /*unusedRetrySeconds*/, bool logErrors, bool syncToDisk) {
  std::string text = contents;
  string_utils::convertLineEndings(&text, lineEnding);

  Error result;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd = openRetrying(filePath.getPath(), flags, 0666);
  if (fd < 0)
    result = fileError(errno, filePath, ERROR_LOCATION);
  else
    result = writeAndClose(fd, text, syncToDisk, filePath);

  if (result && logErrors)
    log::logError(result, ERROR_LOCATION);
  return result;
}

Error writeStringToFileAtomic(const FilePath& filePath, const std::string& contents,
                              string_utils::LineEnding lineEnding, bool keepPermissions,
                              AtomicWriteSync sync) {
  FilePath tempPath;
  Error error = FilePath::uniqueFilePath(filePath.getParent().getPath(), tempPath);
  if (error)
    return error;

  mode_t finalMode = 0666 & ~currentUmask();
  if (keepPermissions && filePath.exists()) {
    struct stat info {};
    if (::stat(filePath.getPath().c_str(), &info) != 0)
      return fileError(errno, filePath, ERROR_LOCATION);
    finalMode = info.st_mode & 07777;
  }

  std::string text = contents;
  string_utils::convertLineEndings(&text, lineEnding);

  // Only the owner can read the temporary file until it is complete; key and job files
  // pass through here. O_EXCL and O_NOFOLLOW keep a name planted in the directory from
  // redirecting the write.
  int fd =
      openRetrying(tempPath.getPath(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = fileError(errno, tempPath, ERROR_LOCATION);
    log::logError(error, ERROR_LOCATION);
    return error;
  }
  if (!system::posix::writeAll(fd, text) || (sync != AtomicWriteSync::None && !syncRetrying(fd))) {
    error = fileError(errno, tempPath, ERROR_LOCATION);
    ::close(fd);
    ::unlink(tempPath.getPath().c_str());
    log::logError(error, ERROR_LOCATION);
    return error;
  }
  if (::fchmod(fd, finalMode) != 0) {
    error = fileError(errno, tempPath, ERROR_LOCATION);
    ::close(fd);
    ::unlink(tempPath.getPath().c_str());
    return error;
  }
  if (!closeFile(fd)) {
    error = fileError(errno, tempPath, ERROR_LOCATION);
    ::unlink(tempPath.getPath().c_str());
    log::logError(error, ERROR_LOCATION);
    return error;
  }

  if (::rename(tempPath.getPath().c_str(), filePath.getPath().c_str()) != 0) {
    error = fileError(errno, tempPath, ERROR_LOCATION);
    error.addProperty("target-path", filePath.getPath());
    ::unlink(tempPath.getPath().c_str());
    return error;
  }

  if (sync != AtomicWriteSync::FileAndDirectory)
    return Success();
  // Without this the rename may not survive a crash even though the data does.
  int dirFd = openRetrying(filePath.getParent().getPath(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd >= 0) {
    syncRetrying(dirFd);
    ::close(dirFd);
  }
  return Success();
}

Error writeMapToFile(const FilePath& filePath, const std::map<std::string, std::string>& map) {
  using Map = std::map<std::string, std::string>;
  return writeCollectionToFile<Map>(filePath, map, [](const Map::value_type& entry) {
    return entry.first + "=\"" + string_utils::jsLiteralEscape(entry.second) + "\"";
  });
}

Error readMapFromFile(const FilePath& filePath, std::map<std::string, std::string>* pMap) {
  using Map = std::map<std::string, std::string>;
  auto parseEntry = [](const std::string& line, CollectionItemType<Map>* entry) {
    std::string::size_type equals = line.find('=');
    if (equals == std::string::npos)
      return ReadCollectionIgnoreLine;
    std::string key = boost::algorithm::trim_copy(line.substr(0, equals));
    std::string value = boost::algorithm::trim_copy(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = string_utils::jsonLiteralUnescape(value);
    entry->first = key;
    entry->second = value;
    return ReadCollectionAddLine;
  };
  return readCollectionFromFile<Map>(filePath, pMap, parseEntry, true);
}

Error writeLinesToFile(const FilePath& filePath, const std::vector<std::string>& lines) {
  using Lines = std::vector<std::string>;
  return writeCollectionToFile<Lines>(filePath, lines,
                                      [](const std::string& line) { return line; });
}

Error readLinesFromFile(const FilePath& filePath, std::vector<std::string>* pLines,
                        bool trimAndIgnoreBlank) {
  using Lines = std::vector<std::string>;
  // The collection reader puts new items in front of existing ones; callers of this one
  // expect the file's lines after what the list held.
  Lines read;
  Error error = readCollectionFromFile<Lines>(
      filePath, &read,
      [](const std::string& line, std::string* item) {
        *item = line;
        return ReadCollectionAddLine;
      },
      trimAndIgnoreBlank);
  pLines->insert(pLines->end(), std::make_move_iterator(read.begin()),
                 std::make_move_iterator(read.end()));
  return error;
}

bool isDiskFullError(const Error& error) {
  if (!error)
    return false;
  return error.getName() == "system" && (error.getCode() == ENOSPC || error.getCode() == EDQUOT);
}

bool stripByteOrderMark(std::string* pText) {
  if (pText == nullptr || pText->empty())
    return false;
  if (pText->rfind("\xEF\xBB\xBF", 0) == 0) {
    pText->erase(0, 3);
    return true;
  }
  if (pText->rfind("\xFF\xFE", 0) == 0 || pText->rfind("\xFE\xFF", 0) == 0) {
    pText->erase(0, 2);
    return true;
  }
  return false;
}

}  // namespace core
