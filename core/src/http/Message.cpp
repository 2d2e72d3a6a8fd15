/*
 * Holds what requests and responses share, namely version, headers and body, and lays it out for
 * sending. The add, set and replace calls cut header text at line breaks, and lookups ignore ASCII
 * letter case. The body lives either in body_ or in sharedBody_: setBody fills one, empties the
 * other and updates Content-Length, while edits first copy a shared body into body_. headerBuffers
 * and toBuffers produce the outgoing pieces in wire order. ChunkParser works apart from Message:
 * it turns incoming bytes into whole chunks and keeps its state between calls.
 */
#include <core/http/Message.hpp>

#include <utility>

#include <algorithm>
#include <istream>
#include <ostream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include <core/RegexUtils.hpp>
#include <core/http/HttpConstants.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include "WireText.hpp"

namespace core::http {

namespace detail {

// Everything from the first CR or LF on is dropped, so that one header stays one line on the wire:
// "a\r\nb: c" becomes "a".
std::string cutAtLineBreak(const std::string& text, const char* what) {
  // One pass; find_first_of would search the two-byte set once per byte of the text.
  const auto lineBreak =
      std::find_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
  if (lineBreak == text.end())
    return text;
  log::logWarningMessage(std::string("Line break in HTTP ") + what + "; the text is cut before it",
                         ERROR_LOCATION);
  return std::string(text.begin(), lineBreak);
}

}  // namespace detail

namespace {

const char kCrLf[] = "\r\n";
constexpr std::size_t kUsualHeaderCount = 12;
const char kSpace[] = " ";
const char kColonSpace[] = ": ";

Header wireHeader(const std::string& name, const std::string& value) {
  return Header{detail::cutAtLineBreak(name, "header name"),
                detail::cutAtLineBreak(value, "header value")};
}

}  // namespace

bool headerNameEquals(const Header& header, const std::string& name) {
  // Letter case as the classic locale sees it (no program changes the global one): only A-Z
  // and a-z differ by case. Every header lookup of every request comes here.
  const std::string& first = header.name;
  if (first.size() != name.size())
    return false;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto a = static_cast<unsigned char>(first[i]);
    const auto b = static_cast<unsigned char>(name[i]);
    if (a == b)
      continue;
    // Setting bit 0x20 folds upper case onto lower case: 'K' (0x4B) becomes 'k' (0x6B). It also
    // makes pairs such as '@' and '`' equal, which the range check on a to z then rejects.
    const unsigned char lower = a | 0x20;
    if (lower != (b | 0x20) || lower < 'a' || lower > 'z')
      return false;
  }
  return true;
}

// Gives the first match in list order, so with duplicates the earliest header decides the
// single-value lookups.
Headers::const_iterator findHeader(const Headers& headers, const std::string& name) {
  return std::find_if(headers.begin(), headers.end(),
                      [&](const Header& header) { return headerNameEquals(header, name); });
}

bool containsHeader(const Headers& headers, const std::string& name) {
  return findHeader(headers, name) != headers.end();
}

std::string headerValue(const Headers& headers, const std::string& name) {
  auto it = findHeader(headers, name);
  return it == headers.end() ? std::string() : it->value;
}

std::vector<std::string> headerValues(const Headers& headers, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& header : headers) {
    if (headerNameEquals(header, name))
      values.push_back(header.value);
  }
  return values;
}

// Treats repeated headers as one list, in order. Elements are trimmed of spaces and tabs and empty
// ones are left out: "gzip, ,br" gives "gzip" and "br".
std::vector<std::string> headerListElements(const Headers& headers, const std::string& name) {
  std::vector<std::string> elements;
  for (const Header& header : headers) {
    if (!headerNameEquals(header, name))
      continue;
    const std::string& value = header.value;
    std::size_t start = 0;
    // With no further comma, the comma is taken to be at size(), so start becomes size() + 1 and
    // the loop ends.
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string::npos)
        comma = value.size();
      const std::size_t first = value.find_first_not_of(" \t", start);
      // For a blank element, the first non-blank character lies beyond the comma or does not
      // exist. Passing this test also means comma is at least 1, so comma - 1 below cannot wrap.
      if (first != std::string::npos && first < comma) {
        const std::size_t last = value.find_last_not_of(" \t", comma - 1);
        elements.push_back(value.substr(first, last - first + 1));
      }
      start = comma + 1;
    }
  }
  return elements;
}

bool headerListContains(const Headers& headers, const std::string& name, std::string_view element) {
  for (const std::string& found : headerListElements(headers, name)) {
    if (boost::algorithm::iequals(found, element))
      return true;
  }
  return false;
}

// Splits at the first colon followed by a space, so "a: b: c" has the value "b: c". Without that
// separator, or with a null header, it returns false and writes nothing.
bool parseHeader(const std::string& line, Header* header) {
  std::size_t pos = line.find(": ");
  if (pos == std::string::npos || header == nullptr)
    return false;
  header->name = boost::algorithm::trim_copy(line.substr(0, pos));
  // Trimming also removes the '\r' that std::getline leaves at the end of a line.
  header->value = boost::algorithm::trim_copy(line.substr(pos + 2));
  return true;
}

void parseHeaders(std::istream& stream, Headers* headers) {
  std::string line;
  bool readAny = false;
  while (std::getline(stream, line)) {
    // std::getline has taken the '\n', so an empty line arrives as "\r". Such lines are skipped
    // ahead of the first header and end the block after it.
    if (line == "\r") {
      if (readAny)
        break;
      continue;
    }
    // Set before parsing, so a line that is no header still counts as the start of the block.
    readAny = true;
    Header header;
    if (parseHeader(line, &header) && headers != nullptr)
      headers->push_back(std::move(header));
  }
}

Message::Message() = default;
Message::~Message() = default;

void Message::setHttpVersion(int major, int minor) {
  httpVersionMajor_ = major;
  httpVersionMinor_ = minor;
}

std::string Message::headerValue(const std::string& name) const {
  return http::headerValue(headers_, name);
}

bool Message::containsHeader(const std::string& name) const {
  return http::containsHeader(headers_, name);
}

std::string Message::contentType() const {
  return headerValue("Content-Type");
}

// A missing header reads as 0, the same as an explicit "0"; a caller that must tell them apart has
// to use containsHeader.
std::uint64_t Message::contentLength() const {
  static const std::string kName = "Content-Length";
  const auto header = findHeader(headers_, kName);
  if (header == headers_.end())
    return 0;
  // Read for every answer's metrics: up to 19 digits cannot overflow and read as the general
  // conversion reads them; any other text goes through it.
  const std::string& text = header->value;
  if (!text.empty() && text.size() <= 19 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t value = 0;
    for (char c : text)
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
  }
  return safe_convert::parseIntegerOr(text, 0);
}

// Appends without looking for an existing header of that name, so duplicates are possible;
// setHeader is the call that replaces.
void Message::addHeader(const Header& header) {
  headers_.push_back(wireHeader(header.name, header.value));
}

void Message::addHeader(const std::string& name, const std::string& value) {
  headers_.push_back(wireHeader(name, value));
}

void Message::addHeaders(const Headers& headers) {
  for (const auto& header : headers)
    addHeader(header);
}

void Message::setHeader(const std::string& name, const std::string& value) {
  Header header = wireHeader(name, value);
  // An answer gets about ten headers: room for them at once instead of four regrowths.
  if (headers_.capacity() == 0)
    headers_.reserve(kUsualHeaderCount);
  // Only the first match is replaced, and it keeps its place in the order; later duplicates stay
  // as they are.
  auto it = std::find_if(headers_.begin(), headers_.end(),
                         [&](const Header& h) { return headerNameEquals(h, name); });
  if (it == headers_.end())
    headers_.push_back(std::move(header));
  else
    *it = std::move(header);
}

void Message::setHeader(const Header& header) {
  setHeader(header.name, header.value);
}

void Message::setHeader(const std::string& name, int value) {
  setHeader(name, safe_convert::numberToString(value, true));
}

void Message::setHeader(const std::string& name, std::uint64_t value) {
  setHeader(name, safe_convert::numberToString(static_cast<unsigned long>(value), true));
}

void Message::setHeaderLine(const std::string& line) {
  Header header;
  if (parseHeader(line, &header))
    setHeader(header.name, header.value);
}

// Each cookie needs a header of its own, so Set-Cookie accumulates while any other name replaces
// its earlier value.
void Message::setOrAddHeader(const Header& header) {
  if (boost::algorithm::iequals(header.name, "Set-Cookie"))
    addHeader(header);
  else
    setHeader(header);
}

// Changes every header of that name, and unlike setHeader adds nothing when there is none. The
// name is rewritten too, in the spelling given here.
void Message::replaceHeader(const std::string& name, const std::string& value) {
  Header replacement = wireHeader(name, value);
  for (auto& header : headers_) {
    if (headerNameEquals(header, name))
      header = replacement;
  }
}

void Message::removeHeader(const std::string& name) {
  headers_.erase(std::remove_if(headers_.begin(), headers_.end(),
                                [&](const Header& h) { return headerNameEquals(h, name); }),
                 headers_.end());
}

void Message::setContentType(const std::string& type) {
  setHeader("Content-Type", type);
}

void Message::setContentLength(std::uint64_t length) {
  setHeader("Content-Length", length);
}

void Message::setBody(const std::string& body) {
  // A shared body takes precedence over body_ in ownBody, so a stale one would overwrite the new
  // text at the next edit.
  sharedBody_.reset();
  body_ = body;
  setContentLength(body_.size());
}

void Message::setBody(std::string&& body) {
  sharedBody_.reset();
  body_ = std::move(body);
  setContentLength(body_.size());
}

// The message shares the caller's string instead of copying it. A null pointer means an empty body
// with a Content-Length of 0.
void Message::setBody(std::shared_ptr<const std::string> body) {
  body_.clear();
  sharedBody_ = std::move(body);
  setContentLength(sharedBody_ ? sharedBody_->size() : 0);
}

// Leaves the message with an empty body but does not touch its headers, so Content-Length keeps
// its old value. A shared body is copied first, since its const string cannot be moved from.
std::string Message::takeBody() {
  ownBody();
  return std::exchange(body_, std::string());
}

// Must run before any change to body_. The shared string is const and may have other holders, so
// it is copied and then let go.
void Message::ownBody() {
  if (!sharedBody_)
    return;
  body_ = *sharedBody_;
  sharedBody_.reset();
}

// Unlike setBody, this leaves Content-Length alone, so a body can be collected piece by piece
// without altering the header.
void Message::appendBody(const char* data, std::size_t length) {
  ownBody();
  body_.append(data, length);
}

void Message::reserveBody(std::size_t length) {
  ownBody();
  body_.reserve(length);
}

// Returns to an empty HTTP/1.1 message; resetMembers is called last, for the state that is not
// held here.
void Message::reset() {
  httpVersionMajor_ = 1;
  httpVersionMinor_ = 1;
  httpVersion_.clear();
  headers_.clear();
  body_.clear();
  sharedBody_.reset();
  resetMembers();
}

// Lays out the first line, the headers, the override header and the closing empty line. An
// override with an empty name means none: every header is kept and nothing is added.
BufferList Message::headerBuffers(const Header& overrideHeader) {
  BufferList buffers;
  // Each header takes four buffers. Of the 12 extra, four are for the override and two for the
  // line ends, which leaves six for the first line.
  buffers.reserve(4 * headers_.size() + 12);
  appendFirstLineBuffers(buffers);
  buffers.emplace_back(kCrLf, 2);
  // Kept in a member instead of a local, so the text still exists after this call has returned its
  // buffers. The next call replaces it.
  overrideHeader_ = wireHeader(overrideHeader.name, overrideHeader.value);
  // Header names are compared in any letter case: a "connection" of the message must not go
  // out beside the "Connection" that replaces it.
  const bool overriding = !overrideHeader_.name.empty();
  for (const auto& header : headers_) {
    if (!overriding || !headerNameEquals(header, overrideHeader_.name))
      appendHeaderBuffers(buffers, header);
  }
  if (!overrideHeader_.name.empty())
    appendHeaderBuffers(buffers, overrideHeader_);
  buffers.emplace_back(kCrLf, 2);
  return buffers;
}

BufferList Message::toBuffers(const Header& overrideHeader) {
  BufferList buffers = headerBuffers(overrideHeader);
  buffers.emplace_back(body());
  return buffers;
}

bool Message::checkConnectionHeader(const Message& message) {
  // Built once; only read afterwards, so every thread may use it.
  static const boost::regex upgrade(kUpgradeConnectionPattern,
                                    boost::regex::perl | boost::regex::icase);
  std::string value = message.headerValue("Connection");
  if (value.empty())
    return false;
  // Matching can throw, for instance when an expression gets too complex for the text; such a
  // header is reported and counts as no match.
  try {
    return boost::regex_search(value, upgrade);
  } catch (const std::exception& e) {
    regex_utils::detail::reportException("boost::regex_search()", upgrade, e);
    return false;
  }
}

void Message::appendHttpVersionBuffers(BufferList& buffers) {
  // The text is stored in a member because it has to outlive this call, like the override header.
  httpVersion_ = "HTTP/" + safe_convert::numberToString(httpVersionMajor_, true) + "." +
                 safe_convert::numberToString(httpVersionMinor_, true);
  buffers.emplace_back(httpVersion_);
}

void Message::appendSpaceBuffer(BufferList& buffers) {
  buffers.emplace_back(kSpace, 1);
}

void Message::appendHeaderBuffers(BufferList& buffers, const Header& header) {
  buffers.emplace_back(header.name);
  buffers.emplace_back(kColonSpace, 2);
  buffers.emplace_back(header.value);
  buffers.emplace_back(kCrLf, 2);
}

// Copying sharedBody_ copies only the pointer, so both messages then refer to one string. That
// works because neither changes it in place: edits go through ownBody.
void Message::assignMessage(const Message& other) {
  body_ = other.body_;
  sharedBody_ = other.sharedBody_;
  httpVersionMajor_ = other.httpVersionMajor_;
  httpVersionMinor_ = other.httpVersionMinor_;
  headers_ = other.headers_;
  overrideHeader_ = other.overrideHeader_;
  httpVersion_ = other.httpVersion_;
}

// Writes plain line feeds and no request or status line, so the output is for reading and not the
// wire format.
std::ostream& operator<<(std::ostream& stream, const Message& message) {
  for (const auto& header : message.headers())
    stream << header.name << ": " << header.value << std::endl;
  stream << std::endl;
  stream << message.body() << std::endl;
  return stream;
}

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the size as a hexadecimal stream extraction would: leading blanks, an optional
// "0x", digits up to the first other character (so ";ext" is ignored); no digits give 0,
// and a size too large for 64 bits saturates.
std::uint64_t parseChunkSize(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i]))
    ++i;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
    i += 2;
  std::uint64_t size = 0;
  for (; i < text.size(); ++i) {
    int digit = safe_convert::hexDigitValue(text[i]);
    if (digit < 0)
      break;
    // Above this bound the top four bits are in use, and the shift below would push them out.
    if (size > (UINT64_MAX >> 4))
      return UINT64_MAX;
    // Each digit adds four bits: "1A" gives 1, then 1 * 16 + 10 = 26.
    size = (size << 4) | static_cast<std::uint64_t>(digit);
  }
  return size;
}

}  // namespace

// Input may be split at any byte, because the state, the size text and the partial chunk are
// members. For "4\r\nWiki\r\n0\r\n" it reads the size 4, collects "Wiki", passes the line end, and
// is complete at the '\r' after the 0. A true result means complete or failed, so the caller must
// look at the state to know which.
bool ChunkParser::parse(const char* bytes, std::size_t length,
                        std::deque<std::shared_ptr<std::string>>* chunks) {
  std::size_t i = 0;
  while (i < length) {
    switch (state_) {
      case kReadingSize: {
        char c = bytes[i++];
        if (c == '\r') {
          chunkSize_ = parseChunkSize(sizeText_);
          state_ = chunkSize_ != 0 ? kSizeLineFeed : kComplete;
        } else if (c == '\n') {
          state_ = kFailed;
        } else {
          sizeText_ += c;
        }
        break;
      }
      case kSizeLineFeed:
        state_ = bytes[i++] == '\n' ? kReadingData : kFailed;
        break;
      case kReadingData: {
        if (!chunk_)
          chunk_ = std::make_shared<std::string>();
        // Copy the whole run of data at once; it is the same as taking it byte by byte.
        std::uint64_t wanted = chunkSize_ - chunk_->size();
        std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(length - i)));
        chunk_->append(bytes + i, take);
        i += take;
        if (chunk_->size() == chunkSize_) {
          if (chunks != nullptr)
            chunks->push_back(chunk_);
          state_ = kDataLineFeed;
        }
        break;
      }
      case kDataLineFeed:
        // The '\r' ahead of the line feed is passed over by staying in this state.
        if (bytes[i++] == '\n') {
          state_ = kReadingSize;
          sizeText_.clear();
          // The queue may hold this very string, so the pointer is dropped; clearing the string
          // would empty the chunk already delivered.
          chunk_.reset();
          chunkSize_ = 0;
        }
        break;
      default:
        return true;
    }
  }
  // Ending on the very byte that completes or breaks the body still asks for more; the
  // next call answers true without consuming anything.
  return false;
}

}  // namespace core::http
