// Reads a directory into a tree of file records, optionally descending into subdirectories.

#ifndef CORE_SYSTEM_FILE_SCANNER_HPP
#define CORE_SYSTEM_FILE_SCANNER_HPP

#include <functional>

#include <shared_core/Error.hpp>

#include <core/FileInfo.hpp>
#include <core/Tree.hpp>

namespace core {
class FilePath;
}

namespace core::system {

struct FileScannerOptions {
  // Descend into subdirectories (never through symbolic links).
  bool recursive = false;
  // With `recursive`, give up the processor once before each directory is read.
  bool yield = false;
  // Entries it refuses are left out with their subtrees; empty admits everything.
  std::function<bool(const FileInfo&)> filter;
  // Called with a directory's record before it is read; an error ends that directory's scan.
  std::function<Error(const FileInfo&)> onBeforeScanDir;
};

// Replaces the children of `node` (whose record holds a directory's absolute path) by the
// directory's entries in ascending byte order of their names. A pending interruption of the
// calling thread ends the scan with EINTR, marked expected.
Error scanFiles(const tree<FileInfo>::iterator_base& node, const FileScannerOptions& options,
                tree<FileInfo>* pTree);

// True when the file name is not empty and begins with '.'.
bool isHiddenFile(const FilePath& filePath);
bool isHiddenFile(const FileInfo& fileInfo);

// The filter that leaves hidden entries out.
bool isVisibleFile(const FileInfo& fileInfo);

}  // namespace core::system

#endif  // CORE_SYSTEM_FILE_SCANNER_HPP
