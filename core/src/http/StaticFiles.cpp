/*
 * Serves files from a directory on disk as HTTP responses. handleFileRequest cuts baseUri off the
 * request URI, requestedFile turns the rest into a resolved path inside the web root or an empty
 * path, and a stored .br or .gz sibling is preferred when the client accepts it. sendFile then
 * answers 304 or passes the file to setFileResponse, which fills in headers that are still missing
 * and attaches the body.
 */
#include <core/http/StaticFiles.hpp>

#include <cerrno>
#include <ctime>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/conversion.hpp>

#include <core/BrowserUtils.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>
#include <core/system/HostInfo.hpp>
#include <shared_core/Logger.hpp>

namespace core::http::util {

namespace {

void sendFile(const FilePath& file, const Request& request, Response* pResponse) {
  if (!file.exists()) {
    pResponse->setNotFoundError(request);
    return;
  }
  const std::time_t modified = file.getLastWriteTime();
  const boost::posix_time::ptime modifiedTime = boost::posix_time::from_time_t(modified);
  // Set before the date check, so that a 304 answer carries the header too.
  pResponse->setHeader("Last-Modified", httpDate(modifiedTime));
  // Tests equality, not order: a file replaced by one with an older date is sent again.
  if (request.ifModifiedSince() == modifiedTime) {
    pResponse->removeHeader("Content-Type");
    pResponse->setStatusCode(304);
    return;
  }
  setFileResponse(pResponse, file, request);
}

}  // namespace

FilePath requestedFile(const std::string& wwwPath, const std::string& relativePath) {
  if (boost::algorithm::starts_with(relativePath, "/") ||
      relativePath.find("..") != std::string::npos)
    return FilePath();

  FilePath wwwReal;
  // The root is resolved as well, because the check below compares resolved paths; a root reached
  // through a symbolic link would otherwise match nothing.
  Error error = system::realPath(wwwPath, &wwwReal);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return FilePath();
  }

  FilePath fileReal;
  error = system::realPath(wwwReal.completePath(relativePath).getPath(), &fileReal);
  if (error) {
    if (error.getCode() != ENOENT) {
      error.addProperty("requested-path", relativePath);
      log::logError(error, ERROR_LOCATION);
    }
    return FilePath();
  }

  // The added slash keeps siblings out: with the root /srv/www, the path /srv/www-old/a shares the
  // bare prefix but not "/srv/www/".
  if (fileReal.getPath() == wwwReal.getPath() ||
      boost::algorithm::starts_with(fileReal.getPath(), wwwReal.getPath() + "/"))
    return fileReal;

  log::logWarningMessage("Non www-local-path URI requested: " + relativePath, ERROR_LOCATION);
  return FilePath();
}

void handleFileRequest(const std::string& wwwPath, const std::string& baseUri,
                       const Request& request, Response* pResponse) {
  std::string uri = request.uri();
  uri = uri.substr(0, uri.find('?'));

  // With baseUri "/www/", a request for "/www" is redirected to the form with the slash, so that
  // relative links in the page resolve below it. This expects baseUri to end in a slash.
  if (!baseUri.empty() && uri == baseUri.substr(0, baseUri.size() - 1)) {
    pResponse->setMovedPermanently(request, baseUri);
    return;
  }
  if (!boost::algorithm::starts_with(uri, baseUri)) {
    pResponse->setNotFoundError(request);
    return;
  }
  if (uri == baseUri)
    uri += "index.htm";

  const FilePath file = requestedFile(wwwPath, uri.substr(baseUri.size()));
  if (file.getPath().empty()) {
    pResponse->setNotFoundError(request);
    return;
  }

  struct Variant {
    const char* encoding;
    const char* suffix;
  };
  for (const Variant& variant : {Variant{"br", ".br"}, Variant{"gzip", ".gz"}}) {
    if (!request.acceptsEncoding(variant.encoding))
      continue;
    const FilePath compressed(file.getPath() + variant.suffix);
    if (!compressed.exists())
      continue;
    // The type is taken from the uncompressed name and set here, because setFileResponse keeps a
    // Content-Type and an encoding that are already present. That also stops it from choosing gzip
    // for bytes that are stored compressed.
    pResponse->setContentType(file.getMimeContentType("text/plain"));
    pResponse->setContentEncoding(variant.encoding);
    pResponse->setCacheWithRevalidationHeaders();
    sendFile(compressed, request, pResponse);
    return;
  }
  pResponse->setCacheWithRevalidationHeaders();
  sendFile(file, request, pResponse);
}

void setFileResponse(Response* pResponse, const FilePath& file, const Request& request) {
  if (!file.exists()) {
    pResponse->setNotFoundError(request);
    return;
  }
  const std::string contentType = file.getMimeContentType("text/plain");
  if (!pResponse->containsHeader("Content-Type"))
    pResponse->setContentType(contentType);
  if (pResponse->contentEncoding().empty() && request.acceptsEncoding("gzip"))
    pResponse->setContentEncoding("gzip");

  const bool padding =
      browser_utils::isQtWebKit(request.headerValue("User-Agent")) && contentType == "text/html";
  Error error = pResponse->setBody(file, NullOutputFilter(), 128, padding);
  if (error)
    pResponse->setError(500, error.getMessage());
}

}  // namespace core::http::util
