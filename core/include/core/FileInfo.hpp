// The file record of directory scans: path, directory flag, size, last write time and
// symbolic-link flag.

#ifndef CORE_FILE_INFO_HPP
#define CORE_FILE_INFO_HPP

#include <cstdint>
#include <ctime>
#include <string>

namespace core {

class FilePath;

class FileInfo {
 public:
  FileInfo() = default;

  // From the file system: the directory flag, and for an existing entry that is not a
  // directory its size and modification time (0 otherwise).
  explicit FileInfo(const FilePath& filePath, bool isSymlink = false);

  // A record with size and time 0.
  FileInfo(const std::string& absolutePath, bool isDirectory, bool isSymlink = false);

  FileInfo(const std::string& absolutePath, bool isDirectory, std::uint64_t size,
           std::time_t lastWriteTime, bool isSymlink);

  virtual ~FileInfo() = default;
  FileInfo(const FileInfo&) = default;
  FileInfo& operator=(const FileInfo&) = default;
  FileInfo(FileInfo&&) = default;
  FileInfo& operator=(FileInfo&&) = default;

  const std::string& absolutePath() const { return absolutePath_; }
  bool isDirectory() const { return isDirectory_; }
  std::uint64_t size() const { return size_; }
  std::time_t lastWriteTime() const { return lastWriteTime_; }
  bool isSymlink() const { return isSymlink_; }

 private:
  std::string absolutePath_;
  bool isDirectory_ = false;
  std::uint64_t size_ = 0;
  std::time_t lastWriteTime_ = 0;
  bool isSymlink_ = false;
};

}  // namespace core

#endif  // CORE_FILE_INFO_HPP
