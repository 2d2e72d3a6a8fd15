// HTTP messages: ordered headers with case-insensitive access, the common base of requests
// and responses, and the decoder of chunked bodies.

#ifndef CORE_HTTP_MESSAGE_HPP
#define CORE_HTTP_MESSAGE_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core::http {

struct Header {
  std::string name;
  std::string value;
};

// Wire order; several headers may share a name and nothing merges them.
using Headers = std::vector<Header>;

// A pointer-and-length view of bytes to write; boost::asio::buffer() takes each one as is.
using ConstBuffer = std::string_view;
using BufferList = std::vector<ConstBuffer>;

// Names compare without letter case (the global locale's upper-casing).
bool headerNameEquals(const Header& header, const std::string& name);
Headers::const_iterator findHeader(const Headers& headers, const std::string& name);
bool containsHeader(const Headers& headers, const std::string& name);
// The first match's value; empty when none matches.
std::string headerValue(const Headers& headers, const std::string& name);
std::vector<std::string> headerValues(const Headers& headers, const std::string& name);
// The elements of a list-valued field across all its lines, in order: each value cut at its
// commas, blanks and tabs around each element taken off, empty elements dropped. "Connection:
// a" and "Connection: b, ,c" give a, b and c.
std::vector<std::string> headerListElements(const Headers& headers, const std::string& name);
// Whether one of those elements is `element`, letter case aside.
bool headerListContains(const Headers& headers, const std::string& name, std::string_view element);

// Splits "Name: value" at the first ": " and trims both sides. False, with `header`
// untouched, when there is no ": ".
bool parseHeader(const std::string& line, Header* header);
// Appends the headers of one block: a lone CR line after at least one line ends it; lines
// without ": " are dropped; the end of the stream ends it too.
void parseHeaders(std::istream& stream, Headers* headers);

class Message {
 public:
  Message();
  virtual ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  int httpVersionMajor() const { return httpVersionMajor_; }
  int httpVersionMinor() const { return httpVersionMinor_; }
  void setHttpVersion(int major, int minor);

  const Headers& headers() const { return headers_; }
  const std::string& body() const { return sharedBody_ ? *sharedBody_ : body_; }

  std::string headerValue(const std::string& name) const;
  bool containsHeader(const std::string& name) const;
  std::string contentType() const;
  // 0 when absent, empty or not a number.
  std::uint64_t contentLength() const;

  // Header names and values never carry a line break onto the wire: every setter cuts the
  // text at its first CR or LF and logs a warning, so outside text cannot add headers.
  void addHeader(const Header& header);
  void addHeader(const std::string& name, const std::string& value);
  void addHeaders(const Headers& headers);
  // Replaces name and value of the first match, or appends.
  void setHeader(const std::string& name, const std::string& value);
  void setHeader(const Header& header);
  void setHeader(const std::string& name, int value);
  void setHeader(const std::string& name, std::uint64_t value);
  void setHeaderLine(const std::string& line);
  // "Set-Cookie" is appended (several may coexist); any other header goes through setHeader.
  void setOrAddHeader(const Header& header);
  // Changes every match; adds nothing when none matches.
  void replaceHeader(const std::string& name, const std::string& value);
  void removeHeader(const std::string& name);

  void setContentType(const std::string& type);
  void setContentLength(std::uint64_t length);
  void setBody(const std::string& body);
  // The same, taking the text without copying it.
  void setBody(std::string&& body);
  // The same for a text others hold too (an answer kept for the next caller): written from
  // where it is, never changed; null is an empty body.
  void setBody(std::shared_ptr<const std::string> body);
  // Adds bytes at the end of the body in place; no header changes.
  void appendBody(const char* data, std::size_t length);
  // Hands the body over without a copy and leaves it empty; no header changes.
  std::string takeBody();
  // Room for a body of `length` bytes, so that appending up to that many never moves it: a
  // body that arrives in pieces is then held once, not also in every smaller copy before.
  void reserveBody(std::size_t length);

  // Back to the constructed state for the next request on a kept-alive connection; the
  // override header stays, since buffers handed out earlier may still point into it.
  void reset();

  // Start line, CRLF, each header except those named byte-for-byte like `overrideHeader`,
  // then `overrideHeader` when it has a name, then CRLF. The buffers point into this message
  // and stay valid until it changes.
  BufferList headerBuffers(const Header& overrideHeader);
  // headerBuffers followed by the body.
  BufferList toBuffers(const Header& overrideHeader);

  // True when the "Connection" header names the word Upgrade in any letter case.
  static bool checkConnectionHeader(const Message& message);

 protected:
  virtual void appendFirstLineBuffers(BufferList& buffers) = 0;
  virtual void resetMembers() = 0;

  void appendHttpVersionBuffers(BufferList& buffers);
  static void appendSpaceBuffer(BufferList& buffers);
  static void appendHeaderBuffers(BufferList& buffers, const Header& header);

  // Copies every field of `other` for subclasses that are copyable themselves.
  void assignMessage(const Message& other);

  // For removals by rules other than the case-insensitive name match; anything added here
  // must go through the setters above.
  Headers& mutableHeaders() { return headers_; }

 private:
  // A body set as shared; body_ is then empty, and any change takes a copy into body_ first.
  void ownBody();

  std::string body_;
  std::shared_ptr<const std::string> sharedBody_;
  int httpVersionMajor_ = 1;
  int httpVersionMinor_ = 1;
  Headers headers_;
  Header overrideHeader_;
  std::string httpVersion_;
};

// Debug form: the headers, an empty line and the body.
std::ostream& operator<<(std::ostream& stream, const Message& message);

// Decodes a chunked body piece by piece. Each complete chunk goes into the queue as the very
// string the parser filled. One parser per body: once ended it stays ended.
class ChunkParser {
 public:
  ChunkParser() = default;

  // True when the body has ended (terminating chunk) or the parser failed on a malformed
  // size line; false when it wants more bytes.
  bool parse(const char* bytes, std::size_t length,
             std::deque<std::shared_ptr<std::string>>* chunks);

  // Which of the two ends parse() reached, so a client can refuse a corrupt body.
  bool isComplete() const { return state_ == kComplete; }
  bool hasFailed() const { return state_ == kFailed; }
  // What the parser holds and has not handed out: the chunk size line and data so far.
  std::uint64_t heldBytes() const { return sizeText_.size() + (chunk_ ? chunk_->size() : 0); }

 private:
  static constexpr int kReadingSize = 1;
  static constexpr int kSizeLineFeed = 2;
  static constexpr int kReadingData = 3;
  static constexpr int kDataLineFeed = 4;
  static constexpr int kComplete = 5;
  static constexpr int kFailed = -1;

  int state_ = kReadingSize;
  std::uint64_t chunkSize_ = 0;
  std::string sizeText_;
  std::shared_ptr<std::string> chunk_;
};

}  // namespace core::http

#endif  // CORE_HTTP_MESSAGE_HPP
