#include <http_server/RequestParser.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/http/Request.hpp>
#include <core/http/Util.hpp>

namespace core::http {

namespace {

constexpr std::string_view kContentLength = "Content-Length";

// What the head's Transfer-Encoding lines, read as one list, say of the body: none, chunks,
// chunks under another coding this server cannot undo, or a framing nobody can rely on (a
// final coding other than chunked, chunked twice, an empty list, any coding in HTTP/1.0).
enum class Coding { None, Chunked, Unsupported, Unframed };

Coding transferCoding(const Request& request) {
  if (!containsHeader(request.headers(), "Transfer-Encoding"))
    return Coding::None;
  if (request.httpVersionMinor() == 0)
    return Coding::Unframed;
  std::vector<std::string> codings = headerListElements(request.headers(), "Transfer-Encoding");
  for (std::string& coding : codings) {
    std::transform(coding.begin(), coding.end(), coding.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (codings.empty() || codings.back() != "chunked" ||
      std::count(codings.begin(), codings.end(), "chunked") > 1)
    return Coding::Unframed;
  return codings.size() == 1 ? Coding::Chunked : Coding::Unsupported;
}

// Bytes are taken as signed characters, so 0x80 to 0xFF are negative and belong to none of
// the classes below: they pass where "anything but a control byte" is allowed and fail
// where a token is needed.
bool isChar(int c) {
  return c >= 0 && c <= 127;
}

bool isControl(int c) {
  return (c >= 0 && c <= 31) || c == 127;
}

bool isSeparator(int c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case ' ':
    case '\t':
      return true;
    default:
      return false;
  }
}

bool isDigit(int c) {
  return c >= '0' && c <= '9';
}

bool isToken(int c) {
  return isChar(c) && !isControl(c) && !isSeparator(c);
}

bool isBlank(int c) {
  return c == ' ' || c == '\t';
}

// Enough of an unconvertible value to recognise it in a log line.
std::string valueForMessage(const std::string& value) {
  constexpr std::size_t kShown = 40;
  if (value.size() <= kShown)
    return value;
  return value.substr(0, kShown) + "...";
}

}  // namespace

RequestParser::RequestParser() = default;

void RequestParser::reset() {
  RequestParser next;
  next.maxContentLength_ = maxContentLength_;
  next.maxHeadSize_ = maxHeadSize_;
  next.formPieceSize_ = formPieceSize_;
  *this = std::move(next);
}

bool RequestParser::continuesText(char byte) const {
  const int c = static_cast<signed char>(byte);
  switch (state_) {
    case Method:
    case HeaderName:
      return isToken(c);
    case Uri:
      return c != ' ' && !isControl(c);
    case HeaderValue:
      // Blanks and tabs within a value are part of it; those at its end are taken off at its CR.
      return !isControl(c) || c == '\t';
    default:
      return false;
  }
}

std::string& RequestParser::currentText() {
  switch (state_) {
    case HeaderName:
      return header_.name;
    case HeaderValue:
      return header_.value;
    default:
      return text_;
  }
}

RequestParser::status RequestParser::consume(Request& request, char byte) {
  if (continuesText(byte)) {
    currentText().push_back(byte);
    return Incomplete;
  }
  const int c = static_cast<signed char>(byte);
  switch (state_) {
    case MethodStart:
      // One empty line before the request line is ignored: some clients end a body with one.
      if (c == '\r' && !leadingLineSeen_) {
        state_ = LeadingLineFeed;
        return Incomplete;
      }
      if (!isToken(c))
        return Malformed;
      text_.push_back(byte);
      state_ = Method;
      return Incomplete;

    case LeadingLineFeed:
      if (c != '\n')
        return Malformed;
      leadingLineSeen_ = true;
      state_ = MethodStart;
      return Incomplete;

    case Method:
      if (c == ' ') {
        request.setMethod(text_);
        // What follows a CONNECT's head is a tunnel's bytes, which no framing of this server
        // reads as a front would: it is refused before any of it is taken.
        if (text_ == "CONNECT") {
          connectRefused_ = true;
          return Malformed;
        }
        text_.clear();
        state_ = Uri;
        return Incomplete;
      }
      return Malformed;

    case Uri:
      if (c == ' ') {
        std::optional<util::RequestTarget> target = util::readRequestTarget(text_);
        if (!target)
          return Malformed;
        targetAuthority_ =
            target->absolute ? std::optional<std::string>(target->authority) : std::nullopt;
        request.setUri(text_);
        text_.clear();
        state_ = VersionH;
        return Incomplete;
      }
      return Malformed;

    case VersionH:
    case VersionT1:
    case VersionT2:
    case VersionP:
      // The four states follow each other, one per letter of "HTTP".
      if (c != "HTTP"[state_ - VersionH])
        return Malformed;
      state_ = static_cast<State>(state_ + 1);
      return Incomplete;

    case VersionSlash:
      if (c != '/')
        return Malformed;
      state_ = Major;
      return Incomplete;

    // "HTTP/" digit "." digit: one digit each, no more.
    case Major:
      if (!isDigit(c))
        return Malformed;
      request.setHttpVersion(c - '0', 0);
      state_ = VersionDot;
      return Incomplete;

    case VersionDot:
      if (c != '.')
        return Malformed;
      state_ = Minor;
      return Incomplete;

    case Minor:
      if (!isDigit(c))
        return Malformed;
      request.setHttpVersion(request.httpVersionMajor(), c - '0');
      state_ = VersionEnd;
      return Incomplete;

    case VersionEnd:
      if (c != '\r')
        return Malformed;
      // Only HTTP/1 is read; a request of another major version is not read on.
      if (request.httpVersionMajor() != 1) {
        unsupportedVersion_ = true;
        return Malformed;
      }
      state_ = RequestLineEnd;
      return Incomplete;

    case RequestLineEnd:
      if (c != '\n')
        return Malformed;
      state_ = HeaderLineStart;
      return Incomplete;

    case HeaderLineStart:
      if (c == '\r') {
        state_ = HeadEnd;
        return Incomplete;
      }
      // A line that starts with a blank would continue the header before it (obs-fold): a
      // front that joins it otherwise reads another request, so none is taken.
      if (!isToken(c))
        return Malformed;
      header_.name.assign(1, byte);
      header_.value.clear();
      state_ = HeaderName;
      return Incomplete;

    case HeaderName:
      if (c == ':') {
        if (header_.name.size() == kContentLength.size() &&
            headerNameEquals(header_, std::string(kContentLength)))
          contentLengthPending_ = true;
        state_ = BeforeHeaderValue;
        return Incomplete;
      }
      return Malformed;

    case BeforeHeaderValue:
      // Any blanks and tabs after the colon, and a value that may be empty ("Authorization:").
      if (isBlank(c))
        return Incomplete;
      if (c == '\r')
        return endValue();
      if (isControl(c))
        return Malformed;
      header_.value.push_back(byte);
      state_ = HeaderValue;
      return Incomplete;

    case HeaderValue:
      if (c == '\r')
        return endValue();
      return Malformed;

    case HeaderLineEnd:
      if (c != '\n')
        return Malformed;
      request.addHeader(header_);
      state_ = HeaderLineStart;
      return Incomplete;

    case HeadEnd:
      if (c != '\n')
        return Malformed;
      return checkHost(request) ? Complete : Malformed;
  }
  return Malformed;
}

RequestParser::status RequestParser::endValue() {
  // The blanks and tabs after a value are no part of it.
  const std::size_t last = header_.value.find_last_not_of(" \t");
  header_.value.erase(last == std::string::npos ? 0 : last + 1);
  if (contentLengthPending_)
    convertContentLength();
  state_ = HeaderLineEnd;
  return Incomplete;
}

bool RequestParser::checkHost(Request& request) const {
  // One Host, which HTTP/1.1 requires; two would leave the host to the reader.
  std::size_t count = 0;
  const Header* host = nullptr;
  for (const Header& header : request.headers()) {
    if (headerNameEquals(header, "Host")) {
      ++count;
      host = &header;
    }
  }
  if (count > 1 || (count == 0 && request.httpVersionMinor() >= 1))
    return false;
  // An absolute target names the host itself, and its Host header gives way to it.
  if (targetAuthority_) {
    request.setHeader("Host", *targetAuthority_);
    return true;
  }
  return host == nullptr || util::isHostAndPort(host->value);
}

void RequestParser::convertContentLength() {
  const std::string& value = header_.value;
  // Digits only: a sign or anything else leaves the length of the body to interpretation.
  const bool digits =
      !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return isDigit(c); });
  const std::optional<std::uint64_t> length =
      digits ? safe_convert::stringTo<std::uint64_t>(value) : std::nullopt;
  if (!length) {
    throw std::invalid_argument("Content-Length is not a number: \"" + valueForMessage(value) +
                                "\"");
  }
  if (contentLengthSeen_ && *length != contentLength_) {
    throw std::invalid_argument(
        "Content-Length given twice with different values: " + std::to_string(contentLength_) +
        " and \"" + valueForMessage(value) + "\"");
  }
  contentLength_ = *length;
  contentLengthSeen_ = true;
  contentLengthPending_ = false;
}

RequestParser::status RequestParser::parse(Request& request, const char* begin, const char* end) {
  const char* const start = begin;
  if (resume_) {
    if (headersComplete_ && contentLength_ == 0 && !chunked_) {
      clearFormHandler();
      bytesAfterRequest_ =
          static_cast<std::size_t>(end - begin) -
          std::min<std::size_t>(resumeOffset_, static_cast<std::size_t>(end - begin));
      return complete;
    }
    begin += std::min<std::size_t>(resumeOffset_, static_cast<std::size_t>(end - begin));
    resume_ = false;
  }
  if (!headersComplete_)
    return parseHead(request, start, begin, end);
  if (formData_ && formHandler_)
    return parseForm(start, begin, end);
  return parseBody(request, begin, end);
}

RequestParser::status RequestParser::parseHead(Request& request, const char* start,
                                               const char* begin, const char* end) {
  for (const char* at = begin; at != end; ++at) {
    // Most bytes of a head belong to a run of one method, target, name or value: such a run
    // is taken whole, which gives what consume() gives byte by byte.
    const char* runEnd = at;
    const char* const runLimit = at + std::min<std::size_t>(end - at, maxHeadSize_ - headBytes_);
    while (runEnd != runLimit && continuesText(*runEnd))
      ++runEnd;
    if (runEnd != at) {
      currentText().append(at, runEnd);
      headBytes_ += static_cast<std::size_t>(runEnd - at);
      at = runEnd;
      if (at == end)
        break;
    }
    // Nothing else bounds a connection's reads, so an endless head must not grow without end.
    if (headBytes_ >= maxHeadSize_) {
      headTooLarge_ = true;
      targetTooLong_ = state_ == Uri;
      log::logErrorMessage("Max header size exceeded for request with uri " + uriReadSoFar(request),
                           ERROR_LOCATION);
      return fail();
    }
    ++headBytes_;
    const status result = consume(request, *at);
    if (result == Malformed)
      return fail();
    if (result == Complete) {
      switch (transferCoding(request)) {
        case Coding::None:
          break;
        case Coding::Chunked:
          chunked_ = true;
          // Read by its chunks; a front that framed it by its length read something else.
          closeAfterAnswer_ = contentLengthSeen_;
          contentLength_ = 0;
          break;
        case Coding::Unsupported:
          unsupportedCoding_ = true;
          return fail();
        case Coding::Unframed:
          return fail();
      }
      if (!chunked_ && contentLength_ != 0 &&
          request.contentType().find("multipart/form-data") != std::string::npos) {
        formData_ = true;
      }
      headersComplete_ = true;
      resumeOffset_ = static_cast<std::size_t>(at + 1 - start);
      resume_ = true;
      return headers_parsed;
    }
  }
  return incomplete;
}

RequestParser::status RequestParser::parseBody(Request& request, const char* begin,
                                               const char* end) {
  if (begin == end)
    return incomplete;
  if (chunked_)
    return parseChunkedBody(request, begin, end);
  if (contentLength_ == 0) {
    clearFormHandler();
    bytesAfterRequest_ = static_cast<std::size_t>(end - begin);
    return complete;
  }
  if (limitCheckArmed_) {
    limitCheckArmed_ = false;
    // The body is about to be held in memory whole.
    if (contentLength_ > maxContentLength_) {
      log::logErrorMessage("Max content length exceeded for request with uri " + request.uri(),
                           ERROR_LOCATION);
      return fail();
    }
  }
  const std::uint64_t have = request.body().size();
  const std::uint64_t wanted = contentLength_ > have ? contentLength_ - have : 0;
  const std::size_t taken = static_cast<std::size_t>(
      std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(end - begin)));
  request.appendBody(begin, taken);
  if (request.body().size() >= contentLength_) {
    clearFormHandler();
    bytesAfterRequest_ = static_cast<std::size_t>(end - begin) - taken;
    return complete;
  }
  return incomplete;
}

RequestParser::status RequestParser::parseChunkedBody(Request& request, const char* begin,
                                                      const char* end) {
  std::size_t used = 0;
  switch (chunkedBody_.feed(begin, end, maxContentLength_, request, used)) {
    case ChunkedRequestBody::Outcome::NeedMore:
      return incomplete;
    case ChunkedRequestBody::Outcome::Complete:
      clearFormHandler();
      bytesAfterRequest_ = static_cast<std::size_t>(end - begin) - used;
      return complete;
    case ChunkedRequestBody::Outcome::TooLarge:
      chunkedBodyTooLarge_ = true;
      log::logErrorMessage("Max content length exceeded for request with uri " + request.uri(),
                           ERROR_LOCATION);
      return fail();
    case ChunkedRequestBody::Outcome::Malformed:
      break;
  }
  log::logErrorMessage("Malformed chunked body for request with uri " + request.uri(),
                       ERROR_LOCATION);
  return fail();
}

RequestParser::status RequestParser::parseForm(const char* start, const char* begin,
                                               const char* end) {
  if (formDataWaiting_) {
    formDataWaiting_ = false;
  } else {
    // Bytes after the declared length are not part of the form.
    const std::uint64_t wanted = contentLength_ > formBytes_ ? contentLength_ - formBytes_ : 0;
    const std::size_t taken = static_cast<std::size_t>(
        std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(end - begin)));
    formBuffer_.append(begin, taken);
    formBytes_ += taken;
  }
  const bool done = formBytes_ >= contentLength_;
  if (formBuffer_.size() < formPieceSize_ && !done)
    return incomplete;

  // A copy, since the handler may replace or clear the installed one while it runs.
  const FormHandler handler = formHandler_;
  if (handler(formBuffer_, done)) {
    formBuffer_.clear();
    if (done) {
      clearFormHandler();
      return form_complete;
    }
    return incomplete;
  }
  formDataWaiting_ = true;
  resumeOffset_ = static_cast<std::size_t>(begin - start);
  resume_ = true;
  return form_data_waiting;
}

RequestParser::status RequestParser::fail() {
  clearFormHandler();
  return error;
}

void RequestParser::setFormHandler(FormHandler handler) {
  formHandler_ = std::move(handler);
}

void RequestParser::clearFormHandler() {
  formHandler_ = FormHandler();
}

std::string RequestParser::uriReadSoFar(const Request& request) const {
  switch (state_) {
    case MethodStart:
    case LeadingLineFeed:
    case Method:
      return std::string();
    case Uri:
      return text_;
    default:
      return request.uri();
  }
}

}  // namespace core::http
