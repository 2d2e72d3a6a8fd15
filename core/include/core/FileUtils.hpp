// Whole-file and directory operations: writability test, unique names, reading and writing
// a file in one piece, copying a tree.

#ifndef CORE_FILE_UTILS_HPP
#define CORE_FILE_UTILS_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::file_utils {

// Whether a file can be created and written in `directory`: a ".write-test-<uuid>" file is
// written and removed again. A failed write is logged at ERROR and answers false.
bool isDirectoryWriteable(const FilePath& directory);

// A child of `parent` named prefix + 8 upper-case hex digits + extension that does not
// exist yet; after 100 taken names, prefix + 32 lower-case hex digits + extension,
// unchecked. The extension carries its own dot. A name that would leave the parent is
// refused, logged, and gives the empty path.
FilePath uniqueChildPath(const FilePath& parent, const std::string& prefix,
                         const std::string& extension);

// The file's bytes exactly; the empty text when it cannot be opened (an unreadable file
// and an empty one are not told apart).
std::string readTextFileViaStream(const FilePath& path);

// Creates or truncates the file and writes `text` unchanged.
Error writeTextFile(const FilePath& path, const std::string& text);

// Copies the tree below `source` into `target`, creating `target` when needed. Existing
// files in the target are kept; each entry that cannot be copied is logged at ERROR and
// skipped. Only a failure to create the target or to walk the source is returned.
Error copyDirectory(const FilePath& source, const FilePath& target);

}  // namespace core::file_utils

#endif  // CORE_FILE_UTILS_HPP
