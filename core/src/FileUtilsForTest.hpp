// Seams of the file utilities that tests use to reach paths random names never take.

#ifndef CORE_FILE_UTILS_FOR_TEST_HPP
#define CORE_FILE_UTILS_FOR_TEST_HPP

#include <functional>
#include <string>

#include <shared_core/FilePath.hpp>

namespace core::file_utils {

// uniqueChildPath with the source of the 8-digit ids supplied by the caller.
FilePath uniqueChildPathForTest(const FilePath& parent, const std::string& prefix,
                                const std::string& extension,
                                const std::function<std::string()>& shortId);

}  // namespace core::file_utils

#endif  // CORE_FILE_UTILS_FOR_TEST_HPP
