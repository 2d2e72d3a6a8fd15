// Free helpers of the HTTP layer: name/value fields and their text forms, URL encoding,
// HTTP dates, chunks, multipart forms and a few small tests. None of them fails: malformed
// input is left as it is, skipped, or gives not-a-date-time.

#ifndef CORE_HTTP_UTIL_HPP
#define CORE_HTTP_UTIL_HPP

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>

namespace core::http {

class Request;

// Ordered (name, value) pairs; names may repeat and lookups take the first.
using Fields = std::vector<std::pair<std::string, std::string>>;

// One uploaded file of a multipart form.
struct File {
  std::string name;
  std::string contentType;
  std::string contents;
};

// Uploaded files by form field name; the first file of a name is kept.
using Files = std::map<std::string, File>;

namespace util {

enum FieldDecodeType { FieldDecodeNone = 0, FieldDecodeForm = 1, FieldDecodeQueryString = 2 };

// The value of the first field named exactly `name`; empty when none.
std::string fieldValue(const Fields& fields, const std::string& name);

// Appends the pairs found in `text`. Every character of `listSeparators` separates pairs and
// every character of `valueSeparators` separates a name from its value; empty pieces are
// dropped, and pairs without a name are skipped.
void parseFields(const std::string& text, const char* listSeparators, const char* valueSeparators,
                 Fields* fields, FieldDecodeType decodeType);
void parseForm(const std::string& text, Fields* fields);
void parseQueryString(const std::string& text, Fields* fields);
void buildQueryString(const Fields& fields, std::string* queryString);
std::string addQueryParam(const std::string& url, const std::string& param);

// The bytes besides ASCII letters and digits that percentEncode leaves as they are, for the
// common rules:
// RFC 3986's unreserved characters: a query value, a form field, a signature's canonical text.
inline constexpr std::string_view kUnreservedMarks = "-._~";
// The same with "/": a path whose slashes separate its segments.
inline constexpr std::string_view kUnreservedPathMarks = "-._~/";
// Everything RFC 3986 allows in a path besides "%": a path written back as it was meant.
inline constexpr std::string_view kPathMarks = "-._~/!$&'()*+,;=:@";
// What urlEncode leaves: the marks JavaScript's encodeURIComponent leaves.
inline constexpr std::string_view kComponentMarks = "-_.!~*'()";

// Letters, digits and the bytes of `plain` stay; with `spaceAsPlus` a space becomes "+";
// every other byte (NUL included) is "%XX" with upper-case hex digits.
std::string percentEncode(std::string_view text, std::string_view plain = kUnreservedMarks,
                          bool spaceAsPlus = false);
// percentEncode with kComponentMarks; a space becomes "+" in query-string mode.
std::string urlEncode(const std::string& text, bool queryStringSpaces = false);
// "+" becomes a space and "%XX" its byte; a "%" not followed by two hex digits (a malformed
// escape) returns `text` unchanged.
std::string urlDecode(const std::string& text);
// "%XX" (either case of hex digit) becomes its byte, and with `plusAsSpace` "+" a space.
// Nothing when a "%" is not followed by two hex digits; `badEscape` then gets its offset.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace,
                                         std::size_t* badEscape = nullptr);

// The rules cleanPath applies besides resolving "." and ".." and dropping empty segments.
enum class CleanPathRule {
  // Lexical: a relative path stays relative, keeping the ".." that climb above its start;
  // ".." above the root vanishes; no final "/"; nothing left gives ".".
  Lexical,
  // A request path: always absolute ("/" when nothing is left); a final "/" of the input stays.
  Route,
  // As Route, and a final "." or ".." segment leaves a final "/" as well ("/a/b/.." is "/a/").
  RouteDotDirectories,
};
std::string cleanPath(std::string_view path, CleanPathRule rule);

// A request target read as HTTP/1.1 reads it: the origin form "/path?query" as it stands,
// the absolute form "scheme://authority/path?query" without its scheme and authority (no path
// is "/"), the asterisk form "*". Nothing for any other text: the authority form of CONNECT,
// a relative path, an empty target, or an absolute one whose authority is not a host with an
// optional port (a user part is refused, as HTTP URIs take none).
struct RequestTarget {
  // Of the absolute form; empty for the others.
  std::string authority;
  bool absolute = false;
  // As sent, escapes undecoded.
  std::string path;
  // What follows the first "?"; nothing without one.
  std::optional<std::string> query;
};
std::optional<RequestTarget> readRequestTarget(std::string_view target);
// Whether `text` is a host with an optional port, as a Host header gives it: a name or IPv4
// address of the characters a URI host allows ("%XX" escapes among them), or an IPv6 literal in
// brackets, then optionally ":" and digits. The empty text is one (a Host of a target without
// an authority).
bool isHostAndPort(std::string_view text);

// Path before the first "?", and the query after it when something follows.
void splitUriAtQuery(const std::string& uri, std::string* path, std::string* query);
// The request's path below `prefix`, decoded and normalised. Empty when the decoded path
// would still climb with ".." or holds a NUL byte, so that joining it to a directory
// cannot leave that directory.
std::string pathAfterPrefix(const Request& request, const std::string& prefix);

// One chunk of a chunked body: hex length, CRLF, data, CRLF.
std::string formatChunk(const std::string& data);

// A literal IPv6 address (optionally with a "%scope") or a dotted IPv4 address.
bool isIpAddress(const std::string& text);
// Whether the system resolver finds at least one TCP endpoint for the host name or numeric
// address `text` (no service, nothing connected). Any resolver error, the empty text
// included, gives false.
bool isNetworkAddress(const std::string& text);
// A TLS error from the asynchronous I/O library saying that certificate verification failed.
bool isCertificateVerifyError(const Error& error);

// "Fri, 03 May 2024 07:08:09 GMT"; the time is written as given (pass UTC).
std::string httpDate(const boost::posix_time::ptime& time);
// Not-a-date-time when the text does not fit the HTTP date form.
boost::posix_time::ptime parseHttpDate(const std::string& text);
// Whether an HTTP date appears anywhere in `text`.
bool isValidHttpDate(const std::string& text);
boost::posix_time::ptime parseIsoDateTime(const std::string& text);

// Appends the plain fields of a multipart/form-data body to `fields` and stores its files.
void parseMultipartForm(const std::string& contentType, const std::string& body, Fields* fields,
                        Files* files);

}  // namespace util

// Also known as the test whether an address resolves.
bool addressResolves(const std::string& address);

}  // namespace core::http

#endif  // CORE_HTTP_UTIL_HPP
