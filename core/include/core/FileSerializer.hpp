// Reading and writing small text files whole, and files of lines and of "key=value" lines.

#ifndef CORE_FILE_SERIALIZER_HPP
#define CORE_FILE_SERIALIZER_HPP

#include <map>
#include <string>
#include <vector>

#include <core/StringUtils.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core {

// Reads the whole file into `pContents` (unchanged on an open failure). When startLine is
// below endLine only that range of lines (1-based, inclusive) is read, the first from
// startCharacter (1-based) and the last up to endCharacter characters. Line endings are then
// converted as `lineEnding` asks.
Error readStringFromFile(const FilePath& filePath, std::string* pContents,
                         string_utils::LineEnding lineEnding = string_utils::LineEndingPassthrough,
                         int startLine = 0, int endLine = 0, int startCharacter = 0,
                         int endCharacter = 0);

// Writes `contents` with its line endings converted, truncating or appending; an empty text
// still creates or truncates the file. `unusedRetrySeconds` is kept for callers that pass it
// and has no effect.
Error writeStringToFile(const FilePath& filePath, const std::string& contents,
                        string_utils::LineEnding lineEnding = string_utils::LineEndingPassthrough,
                        bool truncate = true, int unusedRetrySeconds = 0, bool logErrors = true,
                        bool syncToDisk = false);

// What an atomic write waits for before it returns. By default the new file's data is on
// disk before the rename and the rename is on disk before the return, so that a power cut
// leaves the old or the new file; with FileOnly a power cut soon after the return may leave
// the old file (never a partial one); with None it may also leave the new name with no data,
// on file systems that do not write a renamed file's data first.
enum class AtomicWriteSync { FileAndDirectory, FileOnly, None };

// Replaces the file through a temporary file in the same directory and a rename, so a
// reader sees either the old or the complete new file. With `keepPermissions` the new file
// gets the old one's mode bits, else 0666 less the umask.
Error writeStringToFileAtomic(
    const FilePath& filePath, const std::string& contents,
    string_utils::LineEnding lineEnding = string_utils::LineEndingPassthrough,
    bool keepPermissions = true, AtomicWriteSync sync = AtomicWriteSync::FileAndDirectory);

// key="escaped value" lines in ascending key order.
Error writeMapToFile(const FilePath& filePath, const std::map<std::string, std::string>& map);
// Adds the file's entries to the map; a key already present keeps its value.
Error readMapFromFile(const FilePath& filePath, std::map<std::string, std::string>* pMap);

Error writeLinesToFile(const FilePath& filePath, const std::vector<std::string>& lines);
// Appends the file's lines to the list; with `trimAndIgnoreBlank` each is trimmed and empty
// lines are skipped.
Error readLinesFromFile(const FilePath& filePath, std::vector<std::string>* pLines,
                        bool trimAndIgnoreBlank);

// True for a system error of a full file system (ENOSPC) or an exceeded quota (EDQUOT).
bool isDiskFullError(const Error& error);

// Removes a leading UTF-8 or UTF-16 byte-order mark; true when one was removed.
bool stripByteOrderMark(std::string* pText);

}  // namespace core

#endif  // CORE_FILE_SERIALIZER_HPP
