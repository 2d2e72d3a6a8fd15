// Reads one HTTP/1.x request from the bytes of a connection, incrementally: the request line
// and headers byte by byte, then a body of the declared Content-Length or in chunks, or, for
// an upload, a multipart form body handed to the form handler in pieces. One parser per
// connection; it has no lock of its own (the connection serialises its parse calls).
//
// A head is read as HTTP/1.1 defines it, and its framing strictly, so that no front before
// this server can read a request otherwise:
// - one empty line (CRLF) before the request line is ignored; a second is malformed;
// - the version is "HTTP/", a digit, "." and a digit; a major version other than 1 is not
//   read on (unsupportedVersion);
// - the target is in the origin form ("/..."), the absolute form ("http://host/...", whose
//   authority then stands in for the Host header) or "*"; anything else is malformed;
// - a CONNECT is refused at its method (connectRefused), before anything of what follows;
// - blanks and tabs around a header value are not part of it, those within are; a header
//   line continued on the next (obs-fold) is malformed;
// - HTTP/1.1 requires one Host header, and no request may have two; its value is a host and
//   optional port (see util::isHostAndPort);
// - the Transfer-Encoding lines are one list whose last coding must be chunked, alone (any
//   other coding before it is unsupported; none at all, chunked twice, or the header in
//   HTTP/1.0 is malformed); chunks take the place of a Content-Length beside them, and the
//   connection is then not kept after the answer.

#ifndef HTTP_SERVER_REQUEST_PARSER_HPP
#define HTTP_SERVER_REQUEST_PARSER_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <core/http/Message.hpp>
#include <http_server/ChunkedRequestBody.hpp>

namespace core::http {

class Request;

class RequestParser {
 public:
  // Results of parse(); consume() gives only Incomplete, Complete and Malformed.
  enum status {
    incomplete = 0,         // all input used; more bytes are needed
    headers_parsed = 1,     // request line and headers done; parsing stopped right after them
    form_data_waiting = 2,  // the form handler declined the buffered form data
    complete = 3,           // the request is complete (from consume(): the head is complete)
    form_complete = 4,      // the form handler took the last piece of the form body
    error = 5,              // the request is malformed or over a limit
    Incomplete = incomplete,
    Complete = complete,
    Malformed = error,
  };

  // Gets the buffered form data and whether it is the last piece; true when it took the
  // data, false when it cannot take it now (the same data is offered again next time).
  using FormHandler = std::function<bool(const std::string& data, bool complete)>;

  static constexpr std::uint64_t kDefaultMaxContentLength = 104857600;
  // Bytes of request line and headers, final empty line included, that parse() accepts.
  static constexpr std::size_t kMaxHeadSize = 65536;
  static constexpr std::size_t kFormPieceSize = 1048576;

  RequestParser();

  // One byte of the request head. Fills the method, URI, version and headers of `request`,
  // which should start empty; each part reaches the request once its last byte has been
  // read, a header once its line has ended; Complete comes at the final LF of a head whose
  // Host headers are as required above. On Malformed the state stays where it was. A Content-Length
  // value that is not a decimal number (digits only, within 64 bits), or one that differs from an
  // earlier Content-Length of the same request, throws std::invalid_argument at the CR that ends
  // it: the framing of the request is unknown, and no guess may stand in for it.
  status consume(Request& request, char byte);

  // Parses [begin, end) into `request`. After headers_parsed the next call with the same
  // input goes on with the byte after the head; after form_data_waiting the next call with
  // the same input takes no new bytes and offers the buffered form data again. Bytes after
  // the end of the body are ignored. A head over kMaxHeadSize bytes, and a body over the
  // content-length limit that would be collected into the request, log an ERROR and give
  // error. Returning complete, form_complete or error clears the form handler. Throws what
  // consume() or the form handler throws.
  status parse(Request& request, const char* begin, const char* end);

  // A multipart/form-data body goes to `handler` instead of the request body.
  void setFormHandler(FormHandler handler);
  void clearFormHandler();

  // Largest Content-Length whose body is collected into the request; larger ones are
  // refused at their first body byte.
  void setMaxContentLength(std::uint64_t limit) { maxContentLength_ = limit; }
  std::uint64_t maxContentLength() const { return maxContentLength_; }

  // The Content-Length read; 0 when the request has none.
  std::uint64_t contentLength() const { return contentLength_; }

  // After error: a chunked body would have grown past the content-length limit (its data
  // is collected, so the limit holds whatever the chunks announce).
  bool chunkedBodyTooLarge() const { return chunkedBodyTooLarge_; }

  // The bytes of request line and headers that parse() accepts (kMaxHeadSize unless set).
  void setMaxHeadSize(std::size_t limit) { maxHeadSize_ = limit; }

  // Whether the request line and headers have all been read.
  bool headComplete() const { return headersComplete_; }
  // After error: the head passed that limit; while the target was still being read, too.
  bool headTooLarge() const { return headTooLarge_; }
  bool targetTooLong() const { return targetTooLong_; }
  // After error: the body comes under a transfer coding besides chunked.
  bool unsupportedCoding() const { return unsupportedCoding_; }
  // After error: the request is of an HTTP major version other than 1.
  bool unsupportedVersion() const { return unsupportedVersion_; }
  // After error: the method is CONNECT.
  bool connectRefused() const { return connectRefused_; }
  // Once the head is complete: the request came with both a Content-Length and chunks, and
  // its connection must end after the answer.
  bool closeAfterAnswer() const { return closeAfterAnswer_; }
  // Once the head is complete: the request carries a body (a length above 0, or chunks).
  bool hasBody() const { return chunked_ || contentLength_ > 0; }

  // After complete: how many bytes at the end of the last parse() input came after the
  // request (the start of the next one on a persistent connection).
  std::size_t bytesAfterRequest() const { return bytesAfterRequest_; }

  // Ready for the next request of the connection; the limits stay as set.
  void reset();

 private:
  enum State {
    MethodStart,
    LeadingLineFeed,
    Method,
    Uri,
    VersionH,
    VersionT1,
    VersionT2,
    VersionP,
    VersionSlash,
    Major,
    VersionDot,
    Minor,
    VersionEnd,
    RequestLineEnd,
    HeaderLineStart,
    HeaderName,
    BeforeHeaderValue,
    HeaderValue,
    HeaderLineEnd,
    HeadEnd,
  };

  status parseHead(Request& request, const char* start, const char* begin, const char* end);
  status parseBody(Request& request, const char* begin, const char* end);
  status parseForm(const char* start, const char* begin, const char* end);
  status parseChunkedBody(Request& request, const char* begin, const char* end);
  status fail();
  // The CR that ends a header value: its trailing blanks go, and a Content-Length is read.
  status endValue();
  // Whether the head's Host headers are as required; an absolute target's authority then
  // becomes the Host.
  bool checkHost(Request& request) const;
  // Whether `byte` only extends the method, target, name or value being read, and which.
  bool continuesText(char byte) const;
  std::string& currentText();
  void convertContentLength();
  std::string uriReadSoFar(const Request& request) const;

  State state_ = MethodStart;
  std::uint64_t contentLength_ = 0;
  bool contentLengthPending_ = false;
  bool contentLengthSeen_ = false;

  bool headersComplete_ = false;
  bool limitCheckArmed_ = true;
  bool formData_ = false;
  bool formDataWaiting_ = false;
  FormHandler formHandler_;
  bool resume_ = false;
  std::size_t resumeOffset_ = 0;
  std::uint64_t formBytes_ = 0;
  std::string formBuffer_;
  std::size_t formPieceSize_ = kFormPieceSize;
  std::uint64_t maxContentLength_ = kDefaultMaxContentLength;
  std::size_t headBytes_ = 0;
  bool chunked_ = false;
  ChunkedRequestBody chunkedBody_;
  bool chunkedBodyTooLarge_ = false;
  std::size_t maxHeadSize_ = kMaxHeadSize;
  bool headTooLarge_ = false;
  bool targetTooLong_ = false;
  bool unsupportedCoding_ = false;
  bool closeAfterAnswer_ = false;
  std::size_t bytesAfterRequest_ = 0;
  bool leadingLineSeen_ = false;
  bool unsupportedVersion_ = false;
  bool connectRefused_ = false;
  // The authority of an absolute target.
  std::optional<std::string> targetAuthority_;

  // The method or URI being read, and the header whose line is being read: they go into the
  // request whole, since the request offers no appending setters.
  std::string text_;
  Header header_;
};

}  // namespace core::http

#endif  // HTTP_SERVER_REQUEST_PARSER_HPP
