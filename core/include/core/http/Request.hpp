// An HTTP request: method and URI on top of a message, with its query, form, uploaded files
// and cookies read lazily, and the address the caller used in front of any proxies.

#ifndef CORE_HTTP_REQUEST_HPP
#define CORE_HTTP_REQUEST_HPP

#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/http/Message.hpp>
#include <core/http/Util.hpp>
#include <core/system/UserIdentity.hpp>

namespace core::http {

class Request : public Message {
 public:
  Request();
  ~Request() override;
  // Copies every field, the message's included (the message itself is not copyable).
  Request(const Request& other);
  Request& operator=(const Request& other);

  const std::string& method() const { return method_; }
  // The method and URI never carry a line break onto the request line: a CR or LF cuts
  // the text there and is logged.
  void setMethod(const std::string& method);
  const std::string& uri() const { return uri_; }
  void setUri(const std::string& uri);

  const std::string& defaultRootPath() const { return defaultRootPath_; }
  void setDefaultRootPath(const std::string& path) { defaultRootPath_ = path; }
  const system::user::UserIdentity& peerIdentity() const { return peerIdentity_; }
  void setPeerIdentity(const system::user::UserIdentity& identity) { peerIdentity_ = identity; }
  // A TCP peer's address as the server learnt it at accept ("127.0.0.1", "::1"); empty on a
  // local socket, or where the server did not look.
  const std::string& peerAddress() const { return peerAddress_; }
  void setPeerAddress(const std::string& address) { peerAddress_ = address; }
  const std::string& connectionLabel() const { return connectionLabel_; }
  void setConnectionLabel(const std::string& label) { connectionLabel_ = label; }
  const std::string& handlerPrefix() const { return handlerPrefix_; }
  void setHandlerPrefix(const std::string& prefix) { handlerPrefix_ = prefix; }
  std::int64_t connectionNumber() const { return connectionNumber_; }
  void setConnectionNumber(std::int64_t number) { connectionNumber_ = number; }
  const boost::posix_time::ptime& startTime() const { return startTime_; }
  void setStartTime(const boost::posix_time::ptime& time) { startTime_ = time; }
  const boost::posix_time::ptime& handlerStartTime() const { return handlerStartTime_; }
  void setHandlerStartTime(const boost::posix_time::ptime& time) { handlerStartTime_ = time; }
  const boost::posix_time::ptime& handlerEndTime() const { return handlerEndTime_; }
  void setHandlerEndTime(const boost::posix_time::ptime& time) { handlerEndTime_ = time; }

  // The path of the URI (of an absolute URI, the part after its scheme and authority), and
  // the text after its first "?". A URI that is no request target gives its text before "?".
  std::string path() const;
  std::string queryString() const;

  // The lists below are read on first use and kept until reset.
  const Fields& queryParams() const;
  std::string queryParamValue(const std::string& name) const;
  // Only the exact type "application/x-www-form-urlencoded" or "multipart/form-data..."
  // bodies give fields.
  const Fields& formFields() const;
  std::string formFieldValue(const std::string& name) const;
  // The empty file when no file of that field name was uploaded.
  const File& uploadedFile(const std::string& name) const;

  // Falls back to "<name>-legacy" when the cookie is absent or empty.
  std::string cookieValue(const std::string& name) const;
  // The value of the first cookie-like field of the named header, whatever its name.
  std::string cookieValueFromHeader(const std::string& headerName) const;
  // Change the cookies of a request to be sent and rewrite its "Cookie" header.
  void addCookie(const std::string& name, const std::string& value);
  void removeCookie(const std::string& name);

  bool acceptsContentType(const std::string& type) const;
  bool acceptsEncoding(const std::string& encoding) const;
  boost::posix_time::ptime ifModifiedSince() const;

  std::string rootPath() const;
  std::string externalBaseUri() const;
  std::string absoluteUri() const;
  std::string baseUri(bool emptyAtRoot) const;
  bool isSecure() const;

  // "<caption>: <uri>" on standard error; concurrent calls never mix their lines.
  void debugPrintUri(const std::string& caption) const;

 protected:
  void appendFirstLineBuffers(BufferList& buffers) override;
  void resetMembers() override;

 private:
  void copyRequestFields(const Request& other);
  void parseCookies() const;
  void parseForm() const;
  void writeCookieHeader();

  std::string defaultRootPath_;
  std::string method_;
  std::string uri_;
  system::user::UserIdentity peerIdentity_;
  std::string peerAddress_;
  std::string connectionLabel_;
  std::string handlerPrefix_;
  std::int64_t connectionNumber_ = 0;
  boost::posix_time::ptime startTime_;
  boost::posix_time::ptime handlerStartTime_;
  boost::posix_time::ptime handlerEndTime_;
  mutable bool cookiesParsed_ = false;
  mutable Fields cookies_;
  mutable bool formParsed_ = false;
  mutable Fields formFields_;
  mutable Files uploadedFiles_;
  File emptyFile_;
  mutable bool queryParsed_ = false;
  mutable Fields queryParams_;
};

// Debug form: the request line, then the message.
std::ostream& operator<<(std::ostream& stream, const Request& request);

// "<uri> (<label>:<number>)".
std::string connectionLogLabel(const Request& request);
// The label with how long the request has taken so far, how long it was queued before its
// handler and how long it has waited since the handler returned (each only past 0.1 s).
std::string requestTimingText(const Request& request);

namespace detail {
// requestTimingText as seen at `now`.
std::string requestTimingText(const Request& request, const boost::posix_time::ptime& now);
}  // namespace detail

}  // namespace core::http

#endif  // CORE_HTTP_REQUEST_HPP
