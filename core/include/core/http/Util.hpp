// Free helpers of the HTTP layer: name/value fields and their text forms, URL encoding,
// HTTP dates, chunks, multipart forms and a few small tests. None of them fails: malformed
// input is left as it is, skipped, or gives not-a-date-time.

#ifndef CORE_HTTP_UTIL_HPP
#define CORE_HTTP_UTIL_HPP

#include <map>
#include <string>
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

// Unreserved characters stay; a space becomes "+" in query-string mode; everything else is
// "%XX" with upper-case hex digits.
std::string urlEncode(const std::string& text, bool queryStringSpaces = false);
// The strict form (RFC 3986): only letters, digits, "-", ".", "_" and "~" stay, "/" too with
// `keepSlash`; every other byte is "%XX" with upper-case hex digits.
std::string percentEncode(const std::string& text, bool keepSlash = false);
// "+" becomes a space and "%XX" its byte; a malformed escape returns `text` unchanged.
std::string urlDecode(const std::string& text);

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
