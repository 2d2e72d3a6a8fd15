/*
 * Keeps a tree of file entries in step with the disk and turns the differences into change events.
 * diffFileLists compares two listings by merging them in sorted order, and
 * discoverAndProcessFileChanges rescans a directory already in the tree and feeds it the old and
 * new states. The three apply functions each take one event for a direct child of a given parent,
 * alter the tree and append only what really changed, so an event that tells nothing new adds
 * nothing. A recursive rescan swaps the whole subtree; a flat one sends each child's change
 * through the apply functions.
 */
#include <core/system/file_monitor/FileSnapshot.hpp>

#include <algorithm>
#include <cstring>

#include <shared_core/Logger.hpp>

#include <core/system/FileScanner.hpp>

namespace core::system::file_monitor::impl {

namespace {

using Node = tree<FileInfo>::iterator_base;

// Compares raw bytes, so the order does not depend on the locale. Both the sort and the merge in
// diffFileLists rest on it.
int comparePaths(const FileInfo& a, const FileInfo& b) {
  return std::strcmp(a.absolutePath().c_str(), b.absolutePath().c_str());
}

void report(FileChangeEvent::Type type, const FileInfo& fileInfo, const FileFilter& filter,
            std::vector<FileChangeEvent>* pEvents) {
  // An empty filter accepts every entry; calling an empty std::function would throw.
  if (!filter || filter(fileInfo))
    pEvents->emplace_back(type, fileInfo);
}

// The first child of `parent` that holds the event's path; an invalid position when none.
tree<FileInfo>::sibling_iterator findChild(const Node& parent, const FileChangeEvent& event) {
  const std::string& path = event.fileInfo().absolutePath();
  for (auto child = tree<FileInfo>::begin(parent); child != tree<FileInfo>::end(parent); ++child) {
    if (fileInfoHasPath(*child, path))
      return child;
  }
  return tree<FileInfo>::end(parent);
}

std::vector<FileInfo> subtreeInPreOrder(const Node& node) {
  std::vector<FileInfo> entries;
  // The copy ends where the subtree ends; an iterator in the original tree would walk on into the
  // node's later siblings.
  tree<FileInfo> copy(node);
  for (auto it = copy.begin(); it != copy.end(); ++it)
    entries.push_back(*it);
  return entries;
}

std::vector<FileInfo> children(const Node& node) {
  std::vector<FileInfo> entries;
  for (auto child = tree<FileInfo>::begin(node); child != tree<FileInfo>::end(node); ++child)
    entries.push_back(*child);
  return entries;
}

}  // namespace

// Entries with the same path but different kinds stay distinct, the directory first, so the merge
// in diffFileLists meets them in a fixed order.
bool fileInfoLess(const FileInfo& a, const FileInfo& b) {
  const int order = comparePaths(a, b);
  if (order != 0)
    return order < 0;
  return a.isDirectory() && !b.isDirectory();
}

bool fileInfoHasPath(const FileInfo& fileInfo, const std::string& path) {
  return fileInfo.absolutePath() == path;
}

// Stricter than fileInfoHasPath: a changed kind, size or write time makes the same path count as a
// different entry.
bool fileInfoEqual(const FileInfo& a, const FileInfo& b) {
  return a.absolutePath() == b.absolutePath() && a.isDirectory() == b.isDirectory() &&
         a.size() == b.size() && a.lastWriteTime() == b.lastWriteTime();
}

// The lists are taken by value because they are sorted here, so their order on entry does not
// matter. Previous {/a, /b} and current {/b, /c} give /a removed, nothing for /b if its write time
// is unchanged, and /c added.
void diffFileLists(std::vector<FileInfo> previous, std::vector<FileInfo> current,
                   const FileFilter& filter, std::vector<FileChangeEvent>* pEvents) {
  std::sort(previous.begin(), previous.end(), fileInfoLess);
  std::sort(current.begin(), current.end(), fileInfoLess);

  auto prev = previous.begin();
  auto curr = current.begin();
  while (prev != previous.end() || curr != current.end()) {
    if (prev == previous.end()) {
      report(FileChangeEvent::FileAdded, *curr++, filter, pEvents);
    } else if (curr == current.end()) {
      report(FileChangeEvent::FileRemoved, *prev++, filter, pEvents);
    } else {
      const int order = comparePaths(*prev, *curr);
      // Both lists are sorted, so a smaller path on the previous side cannot turn up later on the
      // current side: the entry is gone.
      if (order < 0) {
        report(FileChangeEvent::FileRemoved, *prev++, filter, pEvents);
      } else if (order > 0) {
        report(FileChangeEvent::FileAdded, *curr++, filter, pEvents);
      } else if (prev->isDirectory() == curr->isDirectory()) {
        if (prev->lastWriteTime() != curr->lastWriteTime())
          report(FileChangeEvent::FileModified, *curr, filter, pEvents);
        ++prev;
        ++curr;
      } else if (prev->isDirectory()) {
        // A directory replaced by a file: the directory sorts first, so it goes first.
        report(FileChangeEvent::FileRemoved, *prev++, filter, pEvents);
      } else {
        report(FileChangeEvent::FileAdded, *curr++, filter, pEvents);
      }
    }
  }
}

Error discoverAndProcessFileChanges(const FileInfo& fileInfo, bool recursive,
                                    const FileFilter& filter, const BeforeScan& beforeScan,
                                    tree<FileInfo>* pTree, const FilesChanged& onFilesChanged) {
  auto found = pTree->end();
  for (auto it = pTree->begin(); it != pTree->end(); ++it) {
    if (fileInfoEqual(*it, fileInfo)) {
      found = it;
      break;
    }
  }
  if (found == pTree->end())
    return Success();

  // The scan fills a separate tree, so a failed scan leaves pTree as it was.
  tree<FileInfo> scanned(fileInfo);
  FileScannerOptions options;
  options.recursive = recursive;
  options.yield = true;
  options.filter = filter;
  options.onBeforeScanDir = beforeScan;
  Error error = scanFiles(scanned.begin(), options, &scanned);
  if (error)
    return error;

  std::vector<FileChangeEvent> events;
  if (recursive) {
    std::vector<FileInfo> current(scanned.begin(), scanned.end());
    // The filter was already given to the scan, so the diff runs with an empty one.
    diffFileLists(subtreeInPreOrder(found), std::move(current), FileFilter(), &events);
    // The callback runs while pTree still holds the old subtree, and it runs even when the list is
    // empty.
    onFilesChanged(events);
    // The new subtree takes the old one's place among its siblings.
    pTree->replace(found, scanned.begin());
    return Success();
  }

  std::vector<FileChangeEvent> pending;
  // Kept apart from the final events because the apply functions decide which of these changes are
  // reported, and as what type.
  diffFileLists(children(found), children(scanned.begin()), FileFilter(), &pending);
  for (const FileChangeEvent& change : pending) {
    switch (change.type()) {
      case FileChangeEvent::FileRemoved:
        applyFileRemoved(found, change, false, &events, pTree);
        break;
      case FileChangeEvent::FileModified:
        applyFileModified(found, change, &events);
        break;
      case FileChangeEvent::FileAdded: {
        Error addError = applyFileAdded(found, change, false, filter, BeforeScan(), &events, pTree);
        if (addError)
          log::logError(addError, ERROR_LOCATION);
        break;
      }
    }
  }
  onFilesChanged(events);
  return Success();
}

Error applyFileAdded(const tree<FileInfo>::iterator_base& parent, const FileChangeEvent& event,
                     bool recursive, const FileFilter& filter, const BeforeScan& beforeScan,
                     std::vector<FileChangeEvent>* pEvents, tree<FileInfo>* pTree) {
  // The path may already be known, for instance when a scan picked the entry up before its
  // creation event was read. An equal entry is then passed over, and a differing one is reported
  // as modified instead of being added twice.
  auto child = findChild(parent, event);
  if (child != tree<FileInfo>::end(parent)) {
    if (!fileInfoEqual(*child, event.fileInfo())) {
      *child = event.fileInfo();
      pEvents->emplace_back(FileChangeEvent::FileModified, event.fileInfo());
    }
    return Success();
  }

  const FileInfo& entry = event.fileInfo();
  // A symbolic link to a directory is added as a single entry; scanning through it could loop or
  // leave the tree.
  if (recursive && entry.isDirectory() && !entry.isSymlink()) {
    tree<FileInfo> scanned(entry);
    FileScannerOptions options;
    options.recursive = true;
    options.yield = true;
    options.filter = filter;
    options.onBeforeScanDir = beforeScan;
    Error error = scanFiles(scanned.begin(), options, &scanned);
    if (error)
      return error;

    auto added = pTree->append_child(parent, entry);
    pTree->replace(added, scanned.begin());
    for (auto it = scanned.begin(); it != scanned.end(); ++it)
      pEvents->emplace_back(FileChangeEvent::FileAdded, *it);
  } else {
    pTree->append_child(parent, entry);
    pEvents->push_back(event);
  }
  pTree->sort(parent, fileInfoLess);
  return Success();
}

void applyFileModified(const tree<FileInfo>::iterator_base& parent, const FileChangeEvent& event,
                       std::vector<FileChangeEvent>* pEvents) {
  auto child = findChild(parent, event);
  if (child == tree<FileInfo>::end(parent))
    return;
  // One write can raise several events; once the first has stored the new size and time, the
  // repeats find no difference and are dropped.
  if (child->size() == event.fileInfo().size() &&
      child->lastWriteTime() == event.fileInfo().lastWriteTime())
    return;
  *child = event.fileInfo();
  pEvents->push_back(event);
}

void applyFileRemoved(const tree<FileInfo>::iterator_base& parent, const FileChangeEvent& event,
                      bool recursive, std::vector<FileChangeEvent>* pEvents,
                      tree<FileInfo>* pTree) {
  auto child = findChild(parent, event);
  if (child == tree<FileInfo>::end(parent))
    return;
  if (recursive && child->isDirectory() && !child->isSymlink()) {
    // Walk the child's subtree in place: stop when the walk leaves it.
    const int depth = tree<FileInfo>::depth(child);
    tree<FileInfo>::iterator it(child);
    // With the child at depth 2, entries at depth 3 or more belong to it, and the first one at
    // depth 2 or less ends the walk. Parents are reported before their contents.
    do {
      pEvents->emplace_back(FileChangeEvent::FileRemoved, *it);
      ++it;
    } while (it != pTree->end() && tree<FileInfo>::depth(it) > depth);
  } else {
    pEvents->emplace_back(FileChangeEvent::FileRemoved, *child);
  }
  // Erased last, because the walk and the events above read the nodes that this destroys.
  pTree->erase(child);
}

}  // namespace core::system::file_monitor::impl
