// Errors of the file-path operations, shared by the files that implement them.

#ifndef SHARED_CORE_FILE_PATH_ERRORS_HPP
#define SHARED_CORE_FILE_PATH_ERRORS_HPP

#include <string>

#include <boost/system/error_code.hpp>

#include <shared_core/Error.hpp>

namespace core::file_path_errors {

// A file-system library error with the path it was about.
inline Error libraryError(const boost::system::error_code& ec, const std::string& path,
                          const ErrorLocation& location) {
  Error error(ec, location);
  error.addProperty("path", path);
  return error;
}

}  // namespace core::file_path_errors

#endif  // SHARED_CORE_FILE_PATH_ERRORS_HPP
