#include <core/CollectionFiles.hpp>

#include <cerrno>

#include <boost/algorithm/string/trim.hpp>

namespace core::detail {

void trimLine(std::string& line) {
  boost::algorithm::trim(line);
}

Error collectionIoError(const std::string& what, const FilePath& path,
                        const ErrorLocation& location, int code) {
  Error error = systemError(code, location);
  if (!what.empty())
    error.addProperty("what", what);
  error.addProperty("path", path);
  return error;
}

}  // namespace core::detail
