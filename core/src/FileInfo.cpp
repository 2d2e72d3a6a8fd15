#include <core/FileInfo.hpp>

#include <shared_core/FilePath.hpp>

namespace core {

FileInfo::FileInfo(const FilePath& filePath, bool isSymlink)
    : absolutePath_(filePath.getPath()),
      isDirectory_(filePath.isDirectory()),
      isSymlink_(isSymlink) {
  if (!isDirectory_ && filePath.exists()) {
    size_ = filePath.getSize();
    lastWriteTime_ = filePath.getLastWriteTime();
  }
}

FileInfo::FileInfo(const std::string& absolutePath, bool isDirectory, bool isSymlink)
    : absolutePath_(absolutePath), isDirectory_(isDirectory), isSymlink_(isSymlink) {}

FileInfo::FileInfo(const std::string& absolutePath, bool isDirectory, std::uint64_t size,
                   std::time_t lastWriteTime, bool isSymlink)
    : absolutePath_(absolutePath),
      isDirectory_(isDirectory),
      size_(size),
      lastWriteTime_(lastWriteTime),
      isSymlink_(isSymlink) {}

}  // namespace core
