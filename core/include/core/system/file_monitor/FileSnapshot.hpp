// Keeping a registration's snapshot of its directory in step with the file system: applying
// one added, modified or removed entry under a parent node, and rescanning a directory and
// reporting how it differs from the snapshot. No state of their own and no locks: the
// snapshot and the event list belong to the caller.

#ifndef CORE_SYSTEM_FILE_MONITOR_FILE_SNAPSHOT_HPP
#define CORE_SYSTEM_FILE_MONITOR_FILE_SNAPSHOT_HPP

#include <functional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

#include <core/FileInfo.hpp>
#include <core/Tree.hpp>
#include <core/system/FileChangeEvent.hpp>

namespace core::system::file_monitor::impl {

using FileFilter = std::function<bool(const FileInfo&)>;
using BeforeScan = std::function<Error(const FileInfo&)>;
using FilesChanged = std::function<void(const std::vector<FileChangeEvent>&)>;

// Path order (bytewise, as C strings); for one path a directory comes before a file.
bool fileInfoLess(const FileInfo& a, const FileInfo& b);

bool fileInfoHasPath(const FileInfo& fileInfo, const std::string& path);

// Same path, directory flag, size and modification time (the symbolic-link flag is not
// compared).
bool fileInfoEqual(const FileInfo& a, const FileInfo& b);

// Appends to `pEvents` what turns `previous` into `current`, in one merge pass over sorted
// copies. Only the modification time counts as a modification, never the size alone.
void diffFileLists(std::vector<FileInfo> previous, std::vector<FileInfo> current,
                   const FileFilter& filter, std::vector<FileChangeEvent>* pEvents);

// Rescans the directory `fileInfo` (found in `pTree`), updates the snapshot and hands the
// differences to `onFilesChanged` (also when there are none). A directory not in the snapshot
// is left alone. A scan error is returned with the snapshot unchanged.
Error discoverAndProcessFileChanges(const FileInfo& fileInfo, bool recursive,
                                    const FileFilter& filter, const BeforeScan& beforeScan,
                                    tree<FileInfo>* pTree, const FilesChanged& onFilesChanged);

// Adds the event's entry under `parent` (scanning a new directory when recursive); an entry
// already there is updated and reported as modified when it differs.
Error applyFileAdded(const tree<FileInfo>::iterator_base& parent, const FileChangeEvent& event,
                     bool recursive, const FileFilter& filter, const BeforeScan& beforeScan,
                     std::vector<FileChangeEvent>* pEvents, tree<FileInfo>* pTree);

// Updates the entry when its size or modification time changed.
void applyFileModified(const tree<FileInfo>::iterator_base& parent, const FileChangeEvent& event,
                       std::vector<FileChangeEvent>* pEvents);

// Removes the entry with its subtree; when recursive, a directory's removal reports every
// entry below it too (pre-order, the directory first).
void applyFileRemoved(const tree<FileInfo>::iterator_base& parent, const FileChangeEvent& event,
                      bool recursive, std::vector<FileChangeEvent>* pEvents, tree<FileInfo>* pTree);

}  // namespace core::system::file_monitor::impl

#endif  // CORE_SYSTEM_FILE_MONITOR_FILE_SNAPSHOT_HPP
