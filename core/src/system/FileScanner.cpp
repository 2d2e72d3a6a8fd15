#include <core/system/FileScanner.hpp>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/thread/thread.hpp>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

namespace core::system {

namespace {

int notDotOrDotDot(const struct dirent* entry) {
  return std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
}

int byteOrder(const struct dirent** a, const struct dirent** b) {
  return std::strcmp((*a)->d_name, (*b)->d_name);
}

// The name list scandir allocates, freed whichever way the scan ends.
class NameList {
 public:
  ~NameList() {
    for (int i = 0; i < count; ++i)
      std::free(names[i]);
    std::free(names);
  }
  struct dirent** names = nullptr;
  int count = 0;
};

}  // namespace

Error scanFiles(const tree<FileInfo>::iterator_base& node, const FileScannerOptions& options,
                tree<FileInfo>* pTree) {
  pTree->erase_children(node);
  const FileInfo directory = *node;
  const FilePath directoryPath(directory.absolutePath());

  if (options.recursive && options.yield)
    ::sched_yield();

  if (options.onBeforeScanDir) {
    Error error = options.onBeforeScanDir(directory);
    if (error)
      return error;
  }

  NameList list;
  list.count = ::scandir(directory.absolutePath().c_str(), &list.names, notDotOrDotDot, byteOrder);
  if (list.count < 0) {
    list.count = 0;
    Error error = systemError(errno, ERROR_LOCATION);
    error.addProperty("path", directory.absolutePath());
    return error;
  }

  for (int i = 0; i < list.count; ++i) {
    if (boost::this_thread::interruption_requested()) {
      Error error = systemError(EINTR, ERROR_LOCATION);
      error.setExpected();
      return error;
    }

    const FilePath childPath = directoryPath.completeChildPath(list.names[i]->d_name);
    const std::string path = childPath.getPath();
    if (path.empty())
      continue;  // refused as a child; already logged

    struct stat status;
    if (::lstat(path.c_str(), &status) < 0) {
      if (errno != ENOENT && errno != EACCES) {
        Error error = systemError(errno, ERROR_LOCATION);
        error.addProperty("path", path);
        log::logError(error, ERROR_LOCATION);
      }
      continue;
    }

    const FileInfo record = S_ISDIR(status.st_mode)
                                ? FileInfo(path, true, false)
                                : FileInfo(path, false, static_cast<std::uint64_t>(status.st_size),
                                           status.st_mtime, S_ISLNK(status.st_mode));

    if (options.filter && !options.filter(record))
      continue;

    auto child = pTree->append_child(node, record);
    if (record.isDirectory() && options.recursive && !record.isSymlink()) {
      Error error = scanFiles(child, options, pTree);
      if (error)
        log::logError(error, ERROR_LOCATION);
    }
  }
  return Success();
}

bool isHiddenFile(const FilePath& filePath) {
  const std::string name = filePath.getFilename();
  return !name.empty() && name[0] == '.';
}

bool isHiddenFile(const FileInfo& fileInfo) {
  return isHiddenFile(FilePath(fileInfo.absolutePath()));
}

bool isVisibleFile(const FileInfo& fileInfo) {
  return !isHiddenFile(fileInfo);
}

}  // namespace core::system
