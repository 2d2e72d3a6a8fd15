// Serving the files below a www directory that is published under a base URI.

#ifndef CORE_HTTP_STATIC_FILES_HPP
#define CORE_HTTP_STATIC_FILES_HPP

#include <string>

#include <shared_core/FilePath.hpp>

namespace core::http {

class Request;
class Response;

namespace util {

// The real path of `relativePath` below `wwwPath`, or an empty path when the request is
// refused (absolute, "..", a link that leads out of the directory) or the file is missing.
FilePath requestedFile(const std::string& wwwPath, const std::string& relativePath);

// Answers a request below `baseUri` (which ends with "/") from `wwwPath`: redirect to the
// base, index.htm, precompressed ".br"/".gz" variants, 304 for an unchanged file, else 404.
void handleFileRequest(const std::string& wwwPath, const std::string& baseUri,
                       const Request& request, Response* pResponse);

// Makes the file the body, gzipped when the request accepts it.
void setFileResponse(Response* pResponse, const FilePath& file, const Request& request);

}  // namespace util
}  // namespace core::http

#endif  // CORE_HTTP_STATIC_FILES_HPP
