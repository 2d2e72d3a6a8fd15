/*
 * Reads and writes the texts that HTTP is made of: form fields, percent escapes, request targets,
 * paths, chunks, dates and multipart bodies. The public functions are free functions that put
 * small steps together: field lists are split first and decoded after, and a multipart body is cut
 * at its boundary and handed on part by part. What outlives a call is the pair of process-wide
 * date facets, a compiled date pattern and the last date text of each thread. Bad input shows in
 * the result, as nullopt, false, an empty string or not_a_date_time, depending on the function.
 */
#include <core/http/Util.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <locale>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>

#include <core/RegexUtils.hpp>
#include <core/http/HttpConstants.hpp>
#include <core/http/Message.hpp>
#include <core/http/Request.hpp>
#include <core/http/URL.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/SafeConvert.hpp>

namespace core::http {

namespace util {

namespace {

using boost::posix_time::ptime;

// Cuts at every character of `separators`, dropping empty pieces.
std::vector<std::string> splitOn(const std::string& text, const char* separators) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The bound includes text.size(), where the search finds nothing and the last piece ends; start
  // then becomes size + 1 and stops the loop. "a&&b" cut at "&" gives "a", an empty stretch at 2
  // that is dropped, and "b".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The date facets are made once for the process and owned by it (reference count 1), so
// the locales that use them never delete them.
boost::posix_time::time_facet* httpDateOutputFacet() {
  static auto* facet = [] {
    auto* made = new boost::posix_time::time_facet(1);
    made->format(kHttpDateFormat);
    return made;
  }();
  return facet;
}

boost::posix_time::time_input_facet* httpDateInputFacet() {
  static auto* facet = new boost::posix_time::time_input_facet(std::string(kHttpDateFormat), 1);
  return facet;
}

// Built during static initialisation, before any thread starts.
[[maybe_unused]] const bool kFacetsReady = (httpDateOutputFacet(), httpDateInputFacet(), true);

// The locale holds the facet under the reference count it was made with: a count of 1 keeps it
// alive after the stream, a count of 0 lets it die with the last locale using it. A failed read
// and an exception both come back as not_a_date_time, so callers test the result and need no
// handler.
ptime readTime(const std::string& text, boost::posix_time::time_input_facet* facet) {
  try {
    std::istringstream stream(text);
    stream.imbue(std::locale(std::locale::classic(), facet));
    ptime time;
    stream >> time;
    if (stream.fail() || stream.bad())
      return ptime(boost::posix_time::not_a_date_time);
    return time;
  } catch (...) {
    return ptime(boost::posix_time::not_a_date_time);
  }
}

// A search that reports an engine exception and answers no match.
bool guardedSearch(const std::string& text, boost::smatch& results, const boost::regex& pattern) {
  try {
    return boost::regex_search(text, results, pattern);
  } catch (const std::exception& e) {
    regex_utils::detail::reportException("boost::regex_search()", pattern, e);
    return false;
  }
}

// Reads one part: the headers through the stream, the content by offset from the string, so that
// its bytes stay as sent. A part with a file name becomes a file and is dropped when `files` is
// null; it does not fall back to a field. Field values are trimmed, file contents are not.
void parseMultipartPart(const std::string& part, Fields* fields, Files* files) {
  std::istringstream stream(part);
  Headers headers;
  parseHeaders(stream, &headers);
  std::string content;
  // tellg answers -1 once the stream has failed, and the content then stays empty.
  std::streamoff offset = stream.tellg();
  if (offset >= 0)
    content = part.substr(static_cast<std::size_t>(offset));

  std::string disposition = headerValue(headers, "Content-Disposition");
  if (disposition.empty() && !containsHeader(headers, "Content-Disposition"))
    return;
  const boost::regex namePattern("form-data; name=\"(.*)\"");
  const boost::regex filePattern("form-data; name=\"(.*)\"; filename=\"(.*)\"");
  // A match holds iterators into the searched string, so `disposition` has to outlive both match
  // objects.
  boost::smatch nameMatch;
  if (!guardedSearch(disposition, nameMatch, namePattern))
    return;
  boost::smatch fileMatch;
  // The file pattern must be tried before the name match is used. Its groups are greedy: for
  // `form-data; name="a"; filename="b"` the name pattern alone captures `a"; filename="b`.
  if (guardedSearch(disposition, fileMatch, filePattern)) {
    File file;
    file.name = fileMatch[2].str();
    file.contentType = headerValue(headers, "Content-Type");
    if (file.contentType.empty())
      file.contentType = "application/octet-stream";
    file.contents = std::move(content);
    if (files != nullptr)
      files->emplace(fileMatch[1].str(), std::move(file));
    return;
  }
  if (fields != nullptr)
    fields->emplace_back(nameMatch[1].str(), boost::algorithm::trim_copy(content));
}

}  // namespace

// The first of several equal names wins. A missing name and an empty value give the same empty
// string.
std::string fieldValue(const Fields& fields, const std::string& name) {
  for (const auto& field : fields) {
    if (field.first == name)
      return field.second;
  }
  return std::string();
}

// Appends to `fields` without clearing it, keeping order and duplicates. Splitting comes before
// decoding, so an escaped separator stays part of its value: "a=1%262&b" with "&" and "=" gives
// ("a", "1&2") and ("b", "").
void parseFields(const std::string& text, const char* listSeparators, const char* valueSeparators,
                 Fields* fields, FieldDecodeType decodeType) {
  if (fields == nullptr || listSeparators == nullptr || valueSeparators == nullptr)
    return;
  for (const auto& token : splitOn(text, listSeparators)) {
    std::vector<std::string> pieces = splitOn(token, valueSeparators);
    if (pieces.empty())
      continue;
    std::string name = pieces[0];
    std::string value = pieces.size() > 1 ? pieces[1] : std::string();
    // Every decode type but FieldDecodeNone takes the same way, so "+" turns into a space for
    // forms and query strings alike.
    if (decodeType != FieldDecodeNone) {
      name = urlDecode(name);
      value = urlDecode(value);
    }
    if (!name.empty())
      fields->emplace_back(std::move(name), std::move(value));
  }
}

void parseForm(const std::string& text, Fields* fields) {
  parseFields(text, "&", "=", fields, FieldDecodeForm);
}

void parseQueryString(const std::string& text, Fields* fields) {
  parseFields(text, "&", "=", fields, FieldDecodeQueryString);
}

// Replaces what the string held. Each pair is written with a "&" behind it and the last one is
// taken off: ("a", "1") and ("b", "") give "a=1&b=&" and then "a=1&b=". The emptiness test is
// needed because pop_back on an empty string is undefined.
void buildQueryString(const Fields& fields, std::string* queryString) {
  if (queryString == nullptr)
    return;
  queryString->clear();
  for (const auto& [name, value] : fields)
    *queryString += urlEncode(name, true) + "=" + urlEncode(value, true) + "&";
  if (!queryString->empty())
    queryString->pop_back();
}

// `param` goes in as it stands, so the caller encodes it first. "/p" with "a=1" gives "/p?a=1",
// and adding "b=2" to that gives "/p?a=1&b=2".
std::string addQueryParam(const std::string& url, const std::string& param) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + param;
}

// ASCII letters, digits and the characters of `plain` pass through, and other bytes become "%XX".
// A zero byte is escaped even if `plain` lists it. `plain` is asked before the space rule, so a
// space listed there stays a space.
std::string percentEncode(std::string_view text, std::string_view plain, bool spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char ch : text) {
    // The high half indexes kHex, so the byte must be unsigned: 0xE9 gives 14 and 9, hence "%E9",
    // while a negative char would shift to a negative index.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        (c != '\0' && plain.find(ch) != std::string_view::npos)) {
      encoded += ch;
    } else if (c == ' ' && spaceAsPlus) {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

std::string urlEncode(const std::string& text, bool queryStringSpaces) {
  return percentEncode(text, kComponentMarks, queryStringSpaces);
}

// The strict decoder: the first malformed escape ends it with nullopt and its position in
// `badEscape`, which is left alone on success. For "a%2" the second digit is missing and the
// position is 1. "%41" gives 4 * 16 + 1 = 65, the letter "A".
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace,
                                         std::size_t* badEscape) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusAsSpace) {
      decoded += ' ';
    } else if (c != '%') {
      decoded += c;
    } else {
      const int high = i + 1 < text.size() ? safe_convert::hexDigitValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? safe_convert::hexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        if (badEscape != nullptr)
          *badEscape = i;
        return std::nullopt;
      }
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return decoded;
}

// The lenient decoder: one malformed escape returns the whole input as it came, including what was
// already decoded. "a+b" gives "a b", but "a+b%zz" stays "a+b%zz".
std::string urlDecode(const std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c != '%') {
      decoded += c;
    } else {
      // Two hex digits exactly: no sign, blank or single digit stands for a byte.
      const int high = i + 1 < text.size() ? safe_convert::hexDigitValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? safe_convert::hexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0)
        return text;
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return decoded;
}

namespace {

// The ranges are spelled out because std::isalpha depends on the C locale and is undefined for
// negative char values.
bool isUriLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isUriDigit(char c) {
  return c >= '0' && c <= '9';
}

// RFC 3986's unreserved characters and sub-delims: what a host name may hold besides escapes.
bool isHostNameCharacter(char c) {
  return isUriLetter(c) || isUriDigit(c) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A name or IPv4 address: host characters and "%XX" escapes.
bool isHostName(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || safe_convert::hexDigitValue(text[i + 1]) < 0 ||
          safe_convert::hexDigitValue(text[i + 2]) < 0)
        return false;
      i += 2;
    } else if (!isHostNameCharacter(text[i])) {
      return false;
    }
  }
  return true;
}

// What a URI puts in brackets: an IPv6 address, or "v", a hex version, "." and text.
bool isIpLiteral(std::string_view text) {
  // No IPv6 address starts with "v", so the first letter settles the form. The dot must stand at 2
  // or later, leaving room for one hex digit, and text must follow it: "v1.a" passes, "v.a" and
  // "v1." do not.
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size())
      return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (safe_convert::hexDigitValue(text[i]) < 0)
        return false;
    }
    for (std::size_t i = dot + 1; i < text.size(); ++i) {
      if (!isHostNameCharacter(text[i]) && text[i] != ':')
        return false;
    }
    return true;
  }
  // inet_pton wants a terminated string, which a view does not promise, hence the copy. It answers
  // 1 for a valid address.
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

}  // namespace

// Colons inside brackets belong to the address, so the port is looked for behind "]": in
// "[::1]:80" the bracket closes at 4 and the port colon is at 5. Without brackets the first colon
// ends the host, which makes a bare "::1" fail on its port ":1". User information fails too, since
// "@" is neither a host character nor a digit. The port is checked for digits, not for range, and
// may be empty.
bool isHostAndPort(std::string_view text) {
  std::size_t portColon = std::string_view::npos;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || !isIpLiteral(text.substr(1, close - 1)))
      return false;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':')
        return false;
      portColon = close + 1;
    }
  } else {
    portColon = text.find(':');
    if (!isHostName(text.substr(0, portColon)))
      return false;
  }
  if (portColon == std::string_view::npos)
    return true;
  const std::string_view port = text.substr(portColon + 1);
  return std::all_of(port.begin(), port.end(), isUriDigit);
}

std::optional<RequestTarget> readRequestTarget(std::string_view target) {
  RequestTarget read;
  std::string_view rest = target;
  if (rest != "*" && (rest.empty() || rest.front() != '/')) {
    // scheme "://" authority, the scheme a letter and then letters, digits, "+", "-" or ".".
    const std::size_t separator = rest.find("://");
    // An empty target has no separator and stops at the first test, before front() could be called
    // on an empty view.
    if (separator == std::string_view::npos || separator == 0 || !isUriLetter(rest.front()))
      return std::nullopt;
    for (const char c : rest.substr(0, separator)) {
      if (!isUriLetter(c) && !isUriDigit(c) && c != '+' && c != '-' && c != '.')
        return std::nullopt;
    }
    rest.remove_prefix(separator + 3);
    // npos is the largest value, so min picks whichever mark exists. With neither, substr takes
    // all that is left, and the removal below is capped at the size because remove_prefix past the
    // end is undefined.
    const std::size_t end = std::min(rest.find('/'), rest.find('?'));
    read.authority = std::string(rest.substr(0, end));
    if (read.authority.empty() || !isHostAndPort(read.authority))
      return std::nullopt;
    read.absolute = true;
    rest.remove_prefix(std::min(end, rest.size()));
  }
  const std::size_t question = rest.find('?');
  read.path = std::string(rest.substr(0, question));
  if (read.path.empty())
    read.path = "/";
  if (question != std::string_view::npos)
    read.query = std::string(rest.substr(question + 1));
  return read;
}

// Outputs are written only when there is something to write, so the caller sets them beforehand:
// an empty URI leaves both as they were, and "/a?" sets the path but not the query.
void splitUriAtQuery(const std::string& uri, std::string* path, std::string* query) {
  if (uri.empty())
    return;
  std::size_t pos = uri.find('?');
  if (path != nullptr)
    *path = uri.substr(0, pos);
  if (pos != std::string::npos && pos + 1 < uri.size() && query != nullptr)
    *query = uri.substr(pos + 1);
}

// Gives the decoded, normalised path without the prefix, or the whole path if the prefix does not
// match. An empty string is both the refusal and the answer for a path equal to the prefix.
std::string pathAfterPrefix(const Request& request, const std::string& prefix) {
  // Decoding comes first, so that encoded dots and slashes are normalised like plain ones.
  std::string path = urlDecode(request.uri().substr(0, request.uri().find('?')));
  path = normalizePath(path);
  if (!prefix.empty() && path.compare(0, prefix.size(), prefix) == 0)
    path.erase(0, prefix.size());
  // A decoded "%00" would end the path early for functions that read up to a zero byte.
  if (path.find('\0') != std::string::npos)
    return std::string();
  // What normalising leaves of ".." (a last name, or text behind a decoded "#") climbs.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    // Only a whole segment counts: "a..b" stays, "a/../b" is refused.
    if (path.compare(start, end - start, "..") == 0 && end - start == 2)
      return std::string();
    start = end + 1;
  }
  return path;
}

// Lexical keeps a relative path relative, with its leading "..", and drops a trailing slash; the
// other rules root the result and drop ".." at the top. "a/../../b" becomes "../b" under Lexical
// and "/b" otherwise.
std::string cleanPath(std::string_view path, CleanPathRule rule) {
  const bool lexical = rule == CleanPathRule::Lexical;
  if (lexical && path.empty())
    return ".";
  // Lexical has returned for an empty path already, so front() has a character to read.
  const bool rooted = !lexical || path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // A kept ".." can't be cancelled by the next one: relative "../.." has to stay two steps up.
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!rooted)
        kept.push_back(segment);
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0)
      cleaned += '/';
    cleaned += kept[i];
  }
  if (lexical)
    return cleaned.empty() ? "." : cleaned;
  auto endsWith = [&path](std::string_view tail) {
    return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
  };
  // Judged from the original path, as the segments have lost their slashes. "/a/b/.." ends as
  // "/a/" under RouteDotDirectories and as "/a" under the other rooted rules; the size test keeps
  // the root from becoming "//".
  const bool directory = endsWith("/") || (rule == CleanPathRule::RouteDotDirectories &&
                                           (endsWith("/.") || endsWith("/..")));
  if (directory && cleaned.size() > 1)
    cleaned += '/';
  return cleaned;
}

// Empty data gives "0\r\n\r\n", which in chunked coding ends the body, so an empty piece must not
// be sent in mid-stream. 26 bytes of data start with "1a\r\n".
std::string formatChunk(const std::string& data) {
  // Every piece of a streamed answer is one: the size in lower-case hexadecimal, written
  // directly into the chunk.
  char size[2 * sizeof(std::size_t)];
  // Two hex digits for each byte of size_t hold the largest size, so the conversion cannot run out
  // of room.
  const std::to_chars_result written = std::to_chars(size, size + sizeof(size), data.size(), 16);
  std::string chunk;
  chunk.reserve(static_cast<std::size_t>(written.ptr - size) + data.size() + 4);
  chunk.append(size, written.ptr).append("\r\n").append(data).append("\r\n");
  return chunk;
}

bool isIpAddress(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(text, ec);
  if (!ec)
    return true;
  ec.clear();
  boost::asio::ip::make_address_v4(text, ec);
  return !ec;
}

// The hints do not ask for numeric addresses alone, so getaddrinfo also looks names up: the call
// may block, and its answer depends on the resolver. isIpAddress judges the text alone.
bool isNetworkAddress(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos)
    return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  int status = ::getaddrinfo(text.c_str(), nullptr, &hints, &results);
  // A failed lookup leaves no list to free.
  if (status != 0)
    return false;
  bool found = results != nullptr;
  ::freeaddrinfo(results);
  return found;
}

// The number has this meaning in the "asio.ssl" category alone, so the name is tested first. A
// match is (20 << 23) + 134 = 167772294.
bool isCertificateVerifyError(const Error& error) {
  if (error.getName() != "asio.ssl")
    return false;
  auto code = static_cast<unsigned int>(error.getCode());
  // OpenSSL packs its codes as a system flag (top bit), the library (bits 23 to 30) and the
  // reason (low 23 bits); library 20 is SSL and reason 134 a failed certificate check.
  constexpr unsigned int kSystemFlag = 0x80000000u;
  constexpr unsigned int kSslLibrary = 20;
  constexpr unsigned int kCertificateVerifyFailed = 134;
  if (code & kSystemFlag)
    return false;
  return ((code >> 23) & 0xFF) == kSslLibrary && (code & 0x7FFFFF) == kCertificateVerifyFailed;
}

std::string httpDate(const ptime& time) {
  // Every response carries one: the text is written from the time's fields, as the facet in
  // the classic locale writes it; special times go through the facet.
  if (!time.is_special()) {
    // Every answer of a second carries the same text: each thread keeps its last one.
    thread_local ptime lastTime;
    thread_local std::string lastText;
    // Being thread-local, the pair needs no lock. The text is assigned before the time: if
    // formatting threw, lastTime would still belong to the old text.
    if (time != lastTime || lastText.empty()) {
      lastText = core::date_time::formatTime(time, kHttpDateFormat);
      lastTime = time;
    }
    return lastText;
  }
  std::ostringstream stream;
  stream.imbue(std::locale(std::locale::classic(), httpDateOutputFacet()));
  stream << time;
  return stream.str();
}

// Only ReadTime::Read ends the work here. Any other outcome goes to the facet, which answers
// not_a_date_time for what it cannot read.
ptime parseHttpDate(const std::string& text) {
  // Every signed request and user cookie carries one: a date in the written form is read from
  // its fields, the facet judges the rest.
  ptime time;
  if (core::date_time::readTimeDirectly(text, kHttpDateFormat, &time) ==
      core::date_time::ReadTime::Read)
    return time;
  return readTime(text, httpDateInputFacet());
}

// The pattern counts digits and does not check ranges: "Mon, 99 Jan 2024 00:00:00 GMT" matches, so
// a match is not yet a real date.
bool isValidHttpDate(const std::string& text) {
  // Built once: a pattern is compiled with a locale of its own, too dear for every request.
  static const boost::regex pattern(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun),\\s\\d{2}\\s(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
      "Dec)\\s\\d{4}\\s\\d{2}:\\d{2}:\\d{2}\\sGMT");
  boost::smatch results;
  return guardedSearch(text, results, pattern);
}

ptime parseIsoDateTime(const std::string& text) {
  // The locale owns this facet (reference count 0) and deletes it with the stream.
  return readTime(text, new boost::posix_time::time_input_facet("%Y-%m-%dT%H:%M:%S%F%Q"));
}

// With "boundary=X" the first mark sought is "--X", which may open the body, and the later ones
// are "\r\n--X", so the line break before a boundary stays out of the content. The closing "--X--"
// ends the last part, and as no delimiter follows it, its tail is not read as a part. A part
// without an end is dropped.
void parseMultipartForm(const std::string& contentType, const std::string& body, Fields* fields,
                        Files* files) {
  std::size_t at = contentType.find("boundary=");
  if (at == std::string::npos)
    return;  // Without a boundary nothing delimits the parts.
  const std::string boundary =
      "--" + boost::algorithm::trim_copy(contentType.substr(at + std::strlen("boundary=")));
  const std::string delimiter = "\r\n" + boundary;

  std::size_t first = body.find(boundary);
  if (first == std::string::npos)
    return;
  std::size_t start = first + boundary.size();
  while (start <= body.size()) {
    std::size_t end = body.find(delimiter, start);
    if (end == std::string::npos)
      break;
    parseMultipartPart(body.substr(start, end - start), fields, files);
    start = end + delimiter.size();
  }
}

}  // namespace util

bool addressResolves(const std::string& address) {
  return util::isNetworkAddress(address);
}

}  // namespace core::http
