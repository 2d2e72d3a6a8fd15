// An HTTP response: status and reason phrase on top of a message, the ready-made answers of
// request handlers (errors, redirects, cache headers, cookies), and its body setters, whole
// or streamed.

#ifndef CORE_HTTP_RESPONSE_HPP
#define CORE_HTTP_RESPONSE_HPP

#include <cstddef>
#include <functional>
#include <ios>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <core/http/Cookie.hpp>
#include <core/http/Message.hpp>
#include <shared_core/Error.hpp>

namespace core {
class FilePath;
}  // namespace core

namespace core::http {

class Request;
class Response;

// Answers a request that no handler took.
using NotFoundHandler = std::function<void(const Request&, Response*)>;

// One piece of a streamed body: an owned byte array of which the first size() bytes count.
class StreamBuffer {
 public:
  static std::shared_ptr<StreamBuffer> create(std::unique_ptr<char[]> data, std::size_t size);

  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  StreamBuffer(std::unique_ptr<char[]> data, std::size_t size);

  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

// A body handed out piece by piece. The writer asks for the next piece only after the
// previous one went out; an empty pointer means the body is complete. No piece is empty.
class StreamResponse {
 public:
  virtual ~StreamResponse();
  virtual Error initialize() = 0;
  virtual std::shared_ptr<StreamBuffer> nextBuffer() = 0;
};

// The pass-through output filter of the body setters.
struct NullOutputFilter {};

// The standard reason phrase of the status (RFC 9110 and the IANA registry of status codes);
// empty for a code without one.
const char* reasonPhrase(int status);

class Response : public Message {
 public:
  Response();
  ~Response() override;

  // A full copy of `other` (the stream response is shared, not copied), then each extra
  // header through setOrAddHeader.
  void assign(const Response& other, const Headers& extraHeaders = Headers());

  int statusCode() const { return statusCode_; }
  void setStatusCode(int statusCode) { statusCode_ = statusCode; }
  // The reason phrase, filled from reasonPhrase when none was set.
  const std::string& statusMessage() const;
  void setStatusMessage(const std::string& message) { statusMessage_ = message; }
  // Fills an empty reason phrase from reasonPhrase; unknown codes leave it empty.
  void ensureStatusMessage() const;

  // The text of the API error this response answers with, for the request log.
  const std::string& apiErrorText() const { return apiErrorText_; }
  void setApiErrorText(const std::string& text) { apiErrorText_ = text; }

  void setNotFoundHandler(const NotFoundHandler& handler) { notFoundHandler_ = handler; }
  // Empty unless setStreamFile or setStreamResponse installed a body to be sent in chunks.
  const std::shared_ptr<StreamResponse>& streamResponse() const { return streamResponse_; }
  // The body comes from `stream` (already initialised), sent with "Transfer-Encoding: chunked".
  void setStreamResponse(std::shared_ptr<StreamResponse> stream);

  std::string contentEncoding() const;
  void setContentEncoding(const std::string& encoding);

  void setNoCacheHeaders();
  void removeCachingHeaders();
  void setCacheForeverHeaders(bool publicAccessible = true);
  void setPrivateCacheForeverHeaders();
  void setCacheWithRevalidationHeaders();
  void setBrowserCompatible(const Request& request);
  // "" or "none" deny framing, "same" allows the same origin, "any" sets nothing, anything
  // else names the origins allowed to frame this response.
  void setFrameOptions(const std::string& option);

  // A cookie with SameSite None also goes out as "<name>-legacy" without SameSite, for
  // browsers that reject that value.
  void addCookie(const Cookie& cookie);
  // The "Set-Cookie" headers (name spelled exactly so) whose value begins with one of the
  // names; every one when `names` is empty. Listed once per matching name.
  Headers getCookies(const std::vector<std::string>& names = {}) const;
  void clearCookies();

  void setBodyUnencoded(const std::string& content);
  // The message, HTML-escaped, is the whole body of a text/html page.
  void setError(int statusCode, const std::string& message);
  void setError(const Error& error);
  void setNotFoundError(const std::string& uri);
  // Goes to the not-found handler when one is installed.
  void setNotFoundError(const Request& request);
  // A location with a scheme is used as it is; any other is taken below the request's root.
  void setMovedPermanently(const Request& request, const std::string& location);
  void setMovedTemporarily(const Request& request, const std::string& location);

  using Message::setBody;
  // Copies the stream into the body, gzipped when `compress` is set and "Content-Encoding"
  // is already "gzip"; with `padding` a body shorter than 1024 bytes is filled with spaces
  // up to 1024. Sets Content-Length. On failure (EIO with the property "what") the body
  // stays as it was.
  Error setBody(std::istream& stream, const NullOutputFilter& filter = NullOutputFilter(),
                std::streamsize bufferSize = 128, bool padding = false, bool compress = true);
  // The same for a file; a ".gz" file is copied unchanged. An open error is returned as is.
  Error setBody(const FilePath& file, const NullOutputFilter& filter, std::streamsize bufferSize,
                bool padding);
  Error setFilteredBody(const std::string& content);
  void setDynamicHtml(const std::string& content, const Request& request);

  // The CRC-32 of the content in decimal.
  std::string eTagForContent(const std::string& content) const;
  // Answers 304 when the request's "If-None-Match" is the content's entity tag.
  Error setCacheableBody(const std::string& content, const Request& request);
  Error setCacheableFile(const FilePath& file, const Request& request);

  // Answers the request's "Range" (bytes=start-end, bytes=start-, bytes=-count) with 206 and
  // that part, or with 416 when the range is missing or lies outside the contents.
  void setRangeableFile(const std::string& contents, const std::string& mimeType,
                        const Request& request);
  void setRangeableFile(const FilePath& file, const Request& request);

  // Sends the file in chunks of at most `bufferSize` bytes, gzip- or deflate-compressed when
  // the request accepts it; a file that cannot be opened gets an ordinary 500 page.
  void setStreamFile(const FilePath& file, const Request& request, std::streamsize bufferSize);

 protected:
  void appendFirstLineBuffers(BufferList& buffers) override;
  void resetMembers() override;

 private:
  void setMoved(int statusCode, const Request& request, const std::string& location);

  int statusCode_ = 200;
  mutable std::string statusMessage_;
  std::string statusCodeText_;
  NotFoundHandler notFoundHandler_;
  std::shared_ptr<StreamResponse> streamResponse_;
  std::string apiErrorText_;
};

// Status line, then the headers and the body.
std::ostream& operator<<(std::ostream& stream, const Response& response);

// The request's timing text, " code: " and the status; then the API error, when there is one.
std::string requestLogText(const Request& request, const Response& response);

}  // namespace core::http

#endif  // CORE_HTTP_RESPONSE_HPP
