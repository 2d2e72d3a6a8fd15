#include <core/http/Response.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/regex.hpp>

#include <core/BrowserUtils.hpp>
#include <core/FileSerializer.hpp>
#include <core/RegexUtils.hpp>
#include <core/StringUtils.hpp>
#include <core/http/Request.hpp>
#include <core/http/URL.hpp>
#include <core/http/Util.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Hash.hpp>
#include <shared_core/SafeConvert.hpp>

#include "StreamResponses.hpp"
#include "WireText.hpp"

namespace core::http {

namespace {

constexpr std::size_t kPaddedLength = 1024;
constexpr long kSecondsPerYear = 31536000;  // 365 days

boost::posix_time::ptime nowInSeconds() {
  return core::date_time::currentTimeInSeconds();
}

std::string number(std::uint64_t value) {
  return safe_convert::numberToString(static_cast<unsigned long>(value), true);
}

}  // namespace

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::shared_ptr<StreamBuffer> StreamBuffer::create(std::unique_ptr<char[]> data, std::size_t size) {
  return std::shared_ptr<StreamBuffer>(new StreamBuffer(std::move(data), size));
}

StreamBuffer::StreamBuffer(std::unique_ptr<char[]> data, std::size_t size)
    : data_(std::move(data)), size_(size) {}

StreamResponse::~StreamResponse() = default;

Response::Response() = default;
Response::~Response() = default;

void Response::assign(const Response& other, const Headers& extraHeaders) {
  if (&other != this) {
    assignMessage(other);
    statusCode_ = other.statusCode_;
    statusMessage_ = other.statusMessage_;
    statusCodeText_ = other.statusCodeText_;
    notFoundHandler_ = other.notFoundHandler_;
    streamResponse_ = other.streamResponse_;
    apiErrorText_ = other.apiErrorText_;
  }
  for (const auto& header : extraHeaders)
    setOrAddHeader(header);
}

const std::string& Response::statusMessage() const {
  ensureStatusMessage();
  return statusMessage_;
}

void Response::ensureStatusMessage() const {
  if (statusMessage_.empty())
    statusMessage_ = reasonPhrase(statusCode_);
}

void Response::appendFirstLineBuffers(BufferList& buffers) {
  appendHttpVersionBuffers(buffers);
  appendSpaceBuffer(buffers);
  statusCodeText_ = safe_convert::numberToString(statusCode_, true);
  buffers.emplace_back(statusCodeText_);
  appendSpaceBuffer(buffers);
  ensureStatusMessage();
  buffers.emplace_back(statusMessage_);
}

void Response::setStreamResponse(std::shared_ptr<StreamResponse> stream) {
  setHeader("Transfer-Encoding", "chunked");
  streamResponse_ = std::move(stream);
}

void Response::resetMembers() {
  statusCode_ = 200;
  statusMessage_.clear();
  statusCodeText_.clear();
  // The next response on the connection must not send this one's streamed body or error.
  streamResponse_.reset();
  apiErrorText_.clear();
}

std::string Response::contentEncoding() const {
  return headerValue("Content-Encoding");
}

void Response::setContentEncoding(const std::string& encoding) {
  setHeader("Content-Encoding", encoding);
}

void Response::setNoCacheHeaders() {
  // On most answers: the texts are made once.
  static const std::string kExpires = "Expires";
  static const std::string kLongAgo = "Fri, 01 Jan 1990 00:00:00 GMT";
  static const std::string kPragma = "Pragma";
  static const std::string kNoCache = "no-cache";
  static const std::string kCacheControl = "Cache-Control";
  static const std::string kNoStore = "no-cache, no-store, max-age=0, must-revalidate";
  setHeader(kExpires, kLongAgo);
  setHeader(kPragma, kNoCache);
  setHeader(kCacheControl, kNoStore);
}

void Response::removeCachingHeaders() {
  removeHeader("Expires");
  removeHeader("Pragma");
  removeHeader("Cache-Control");
  removeHeader("Last-Modified");
  removeHeader("ETag");
}

void Response::setCacheForeverHeaders(bool publicAccessible) {
  setHeader("Expires",
            util::httpDate(nowInSeconds() + boost::posix_time::seconds(kSecondsPerYear)));
  setHeader("Cache-Control", std::string(publicAccessible ? "public" : "private") + ", max-age=" +
                                 safe_convert::numberToString(kSecondsPerYear, true));
}

void Response::setPrivateCacheForeverHeaders() {
  setCacheForeverHeaders(false);
}

void Response::setCacheWithRevalidationHeaders() {
  setHeader("Expires", util::httpDate(nowInSeconds()));
  setHeader("Cache-Control", "public, max-age=0, must-revalidate");
}

void Response::setBrowserCompatible(const Request& request) {
  if (request.headerValue("User-Agent").find("Trident") != std::string::npos)
    setHeader("X-UA-Compatible", "IE=edge");
}

void Response::setFrameOptions(const std::string& option) {
  std::string value;
  if (option.empty() || option == "none") {
    value = "DENY";
  } else if (option == "same") {
    value = "SAMEORIGIN";
  } else if (option != "any") {
    value = "ALLOW-FROM " + option;
    setHeader("Content-Security-Policy", "frame-ancestors " + option);
  }
  // X-Frame-Options names one origin at most; several are left to the policy header.
  if (!value.empty() && boost::algorithm::trim_copy(option).find(' ') == std::string::npos)
    setHeader("X-Frame-Options", value);
}

void Response::addCookie(const Cookie& cookie) {
  addHeader("Set-Cookie", cookie.cookieHeaderValue());
  if (cookie.sameSite() == Cookie::SameSite::None) {
    Cookie legacy(cookie);
    legacy.name_ = cookie.name() + "-legacy";
    legacy.setSameSite(Cookie::SameSite::Undefined);
    addHeader("Set-Cookie", legacy.cookieHeaderValue());
  }
}

Headers Response::getCookies(const std::vector<std::string>& names) const {
  Headers cookies;
  for (const auto& header : headers()) {
    if (header.name != "Set-Cookie")
      continue;
    if (names.empty()) {
      cookies.push_back(header);
      continue;
    }
    for (const auto& name : names) {
      if (boost::algorithm::starts_with(header.value, name) ||
          boost::algorithm::starts_with(header.value, name + "-legacy"))
        cookies.push_back(header);
    }
  }
  return cookies;
}

void Response::clearCookies() {
  Headers& all = mutableHeaders();
  all.erase(std::remove_if(all.begin(), all.end(),
                           [](const Header& header) { return header.name == "Set-Cookie"; }),
            all.end());
}

void Response::setBodyUnencoded(const std::string& content) {
  removeHeader("Content-Encoding");
  Message::setBody(content);
}

void Response::setError(int statusCode, const std::string& message) {
  setStatusCode(statusCode);
  removeCachingHeaders();
  setContentType("text/html");
  setBodyUnencoded(string_utils::htmlEscape(message, false));
}

void Response::setError(const Error& error) {
  setError(500, error.getMessage());
}

void Response::setNotFoundError(const std::string& uri) {
  setError(404, uri + " not found");
}

void Response::setNotFoundError(const Request& request) {
  if (notFoundHandler_) {
    notFoundHandler_(request, this);
    return;
  }
  setNotFoundError(request.uri());
}

void Response::setMovedPermanently(const Request& request, const std::string& location) {
  setMoved(301, request, location);
}

void Response::setMovedTemporarily(const Request& request, const std::string& location) {
  setMoved(302, request, location);
}

void Response::setMoved(int statusCode, const Request& request, const std::string& location) {
  std::string target;
  if (!URL(location).protocol().empty()) {
    target = location;
  } else {
    target = request.rootPath() + "/" + location.substr(0, location.find_first_of("\r\n"));
  }
  std::string url = URL::complete(request.baseUri(false), target);
  setError(statusCode, url);
  // The header setter keeps a line break in an absolute location off the wire.
  setHeader("Location", url);
}

Error Response::setBody(std::istream& stream, const NullOutputFilter& filter,
                        std::streamsize bufferSize, bool padding, bool compress) {
  std::string collected;
  try {
    stream.exceptions(std::istream::failbit | std::istream::badbit);
    const std::streamsize size = bufferSize > 0 ? bufferSize : 1;
    {
      boost::iostreams::filtering_ostream chain;
      if (compress && contentEncoding() == "gzip") {
        boost::iostreams::gzip_params params(boost::iostreams::zlib::default_compression,
                                             boost::iostreams::zlib::deflated, 15, 8,
                                             boost::iostreams::zlib::default_strategy, "", "", 0);
        chain.push(boost::iostreams::gzip_compressor(params, 4096), size);
      }
      // The pass-through filter adds nothing to the chain.
      (void)filter;
      chain.push(boost::iostreams::back_inserter(collected), size);
      // Only now is the chain complete; a write that fails must not pass for a full body.
      chain.exceptions(std::ostream::badbit);

      std::unique_ptr<char[]> buffer(new char[size]);
      std::streambuf* source = stream.rdbuf();
      while (source != nullptr) {
        std::streamsize count = source->sgetn(buffer.get(), size);
        if (count <= 0)
          break;
        chain.write(buffer.get(), count);
      }
      // Closing flushes the compressor and writes the gzip trailer.
      chain.reset();
    }
  } catch (const std::exception& e) {
    Error error = systemError(EIO, ERROR_LOCATION);
    error.addProperty("what", e.what());
    return error;
  }

  if (padding && collected.size() < kPaddedLength)
    collected.append(kPaddedLength - collected.size(), ' ');
  Message::setBody(collected);
  return Success();
}

Error Response::setBody(const FilePath& file, const NullOutputFilter& filter,
                        std::streamsize bufferSize, bool padding) {
  std::shared_ptr<std::istream> stream;
  Error error = file.openForRead(stream);
  if (error)
    return error;
  const bool compress = !boost::algorithm::ends_with(file.getPath(), ".gz");
  try {
    error = setBody(*stream, filter, bufferSize, padding, compress);
  } catch (const std::exception& e) {
    error = systemError(EIO, ERROR_LOCATION);
    error.addProperty("what", e.what());
  }
  if (error && error.getProperty("path").empty())
    error.addProperty("path", file);
  return error;
}

Error Response::setFilteredBody(const std::string& content) {
  std::istringstream stream(content);
  return setBody(stream, NullOutputFilter(), 128, false, true);
}

void Response::setDynamicHtml(const std::string& content, const Request& request) {
  setContentType("text/html");
  setNoCacheHeaders();
  if (request.acceptsEncoding("gzip"))
    setContentEncoding("gzip");
  // A page that failed to encode must not go out as a success with a partial body.
  if (Error error = setFilteredBody(content))
    setError(error);
}

std::string Response::eTagForContent(const std::string& content) const {
  return crc32Hash(content);
}

Error Response::setCacheableBody(const std::string& content, const Request& request) {
  std::string etag = eTagForContent(content);
  setHeader("ETag", etag);
  if (request.headerValue("If-None-Match") == etag) {
    removeHeader("Content-Type");
    setStatusCode(304);
    return Success();
  }
  return setFilteredBody(content);
}

Error Response::setCacheableFile(const FilePath& file, const Request& request) {
  std::string contents;
  Error error = readStringFromFile(file, &contents, string_utils::LineEndingPassthrough);
  if (error)
    return error;
  return setCacheableBody(contents, request);
}

void Response::setRangeableFile(const std::string& contents, const std::string& mimeType,
                                const Request& request) {
  setContentType(mimeType);
  const std::uint64_t size = contents.size();
  const std::string unsatisfiable = "bytes */" + number(size);

  static const boost::regex rangePattern("bytes=(\\d*)\\-(\\d*)");
  const std::string range = request.headerValue("Range");
  boost::smatch match;
  if (!regex_utils::match(range.begin(), range.end(), match, rangePattern)) {
    setStatusCode(416);
    addHeader("Content-Range", unsatisfiable);
    return;
  }

  // A number too large to read counts as larger than any contents.
  constexpr std::uint64_t kHuge = static_cast<std::uint64_t>(-1);
  const bool hasStart = match[1].length() > 0;
  const bool hasEnd = match[2].length() > 0;
  std::uint64_t start = hasStart ? safe_convert::parseIntegerOr(match[1].str(), kHuge) : 0;
  std::uint64_t end = hasEnd ? safe_convert::parseIntegerOr(match[2].str(), kHuge) : 0;

  // Only a range that lies within the contents is answered; a too-long end or suffix is
  // cut to the contents, so "Content-Range" always names the bytes that are sent.
  bool satisfiable = size > 0;
  if (satisfiable) {
    if (!hasStart) {
      // A suffix: the last `end` bytes, or the last size-1 bytes for a bare "bytes=-".
      std::uint64_t count = hasEnd ? end : size - 1;
      start = count >= size ? 0 : size - count;
      end = size - 1;
      satisfiable = count > 0;
    } else {
      if (!hasEnd || end >= size)
        end = size - 1;
      satisfiable = start < size && end >= start;
    }
  }
  if (!satisfiable) {
    setStatusCode(416);
    addHeader("Content-Range", unsatisfiable);
    return;
  }

  setStatusCode(206);
  addHeader("Accept-Ranges", "bytes");
  addHeader("Content-Range", "bytes " + number(start) + "-" + number(end) + "/" + number(size));
  if (request.acceptsEncoding("gzip"))
    setContentEncoding("gzip");
  Error error = start == 0 && end + 1 == size
                    ? setFilteredBody(contents)
                    : setFilteredBody(contents.substr(start, end + 1 - start));
  if (error) {
    // A part that failed to encode must not go out as the requested range.
    removeHeader("Content-Range");
    setError(error);
  }
}

void Response::setRangeableFile(const FilePath& file, const Request& request) {
  std::string contents;
  Error error = readStringFromFile(file, &contents, string_utils::LineEndingPassthrough);
  if (error) {
    setError(error);
    return;
  }
  setRangeableFile(contents, file.getMimeContentType("text/plain"), request);
}

void Response::setStreamFile(const FilePath& file, const Request& request,
                             std::streamsize bufferSize) {
  const std::string contentType = file.getMimeContentType("application/octet-stream");
  setContentType(contentType);

  static const char* const kCompressed[] = {"application/x-gzip", "application/zip",
                                            "application/x-bzip", "application/x-bzip2",
                                            "application/x-tar"};
  const bool compressible = std::none_of(std::begin(kCompressed), std::end(kCompressed),
                                         [&](const char* type) { return contentType == type; });
  int compression = -1;
  if (compressible && request.acceptsEncoding("gzip")) {
    setContentEncoding("gzip");
    compression = detail::ZlibCompressionStreamResponse::kGzip;
  } else if (compressible && request.acceptsEncoding("deflate")) {
    setContentEncoding("deflate");
    compression = detail::ZlibCompressionStreamResponse::kDeflate;
  }
  setHeader("Transfer-Encoding", "chunked");

  const bool padding = browser_utils::isQtWebKit(request.headerValue("User-Agent")) &&
                       file.getMimeContentType("text/plain") == "text/html";

  auto fileStream = std::make_shared<detail::FileStreamResponse>(file, bufferSize, padding);
  if (compression >= 0) {
    streamResponse_ = std::make_shared<detail::ZlibCompressionStreamResponse>(
        fileStream, bufferSize, compression);
  } else {
    streamResponse_ = fileStream;
  }

  Error error = streamResponse_->initialize();
  if (error) {
    // The error page goes out as an ordinary body, not as a chunked stream.
    streamResponse_.reset();
    removeHeader("Transfer-Encoding");
    setError(error);
  }
}

std::ostream& operator<<(std::ostream& stream, const Response& response) {
  stream << "HTTP/" << response.httpVersionMajor() << "." << response.httpVersionMinor() << " "
         << response.statusCode() << " " << response.statusMessage() << std::endl;
  return stream << static_cast<const Message&>(response);
}

std::string requestLogText(const Request& request, const Response& response) {
  std::string text = requestTimingText(request) +
                     " code: " + safe_convert::numberToString(response.statusCode(), true);
  if (!response.apiErrorText().empty())
    text += " api error: " + response.apiErrorText();
  return text;
}

}  // namespace core::http
