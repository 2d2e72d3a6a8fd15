#include <core/http/Request.hpp>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

#include <boost/regex.hpp>

#include <core/RegexUtils.hpp>
#include <core/http/URL.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include "WireText.hpp"

namespace core::http {

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// A header's text up to its first ",", as proxies append their own values after one.
std::string firstValue(const std::string& value) {
  return value.substr(0, value.find(','));
}

// The first group of the first match of `pattern` in `text`; empty without a match.
std::string firstGroup(const std::string& text, const char* pattern) {
  const boost::regex expression(pattern, boost::regex::perl);
  boost::smatch results;
  try {
    if (boost::regex_search(text, results, expression))
      return results[1].str();
  } catch (const std::exception& e) {
    regex_utils::detail::reportException("boost::regex_search()", expression, e);
  }
  return std::string();
}

// Whole seconds, a point, three digits of milliseconds and "s".
std::string durationText(const time_duration& duration) {
  std::int64_t milliseconds = duration.total_milliseconds();
  std::string sign;
  if (milliseconds < 0) {
    sign = "-";
    milliseconds = -milliseconds;
  }
  std::string fraction = safe_convert::numberToString(milliseconds % 1000, true);
  fraction.insert(0, 3 - fraction.size(), '0');
  return sign + safe_convert::numberToString(milliseconds / 1000, true) + "." + fraction + "s";
}

const std::int64_t kReportedWaitMicroseconds = 100999;

}  // namespace

Request::Request() = default;
Request::~Request() = default;

Request::Request(const Request& other) : Message() {
  assignMessage(other);
  copyRequestFields(other);
}

Request& Request::operator=(const Request& other) {
  if (this != &other) {
    assignMessage(other);
    copyRequestFields(other);
  }
  return *this;
}

void Request::copyRequestFields(const Request& other) {
  defaultRootPath_ = other.defaultRootPath_;
  method_ = other.method_;
  uri_ = other.uri_;
  peerIdentity_ = other.peerIdentity_;
  peerAddress_ = other.peerAddress_;
  connectionLabel_ = other.connectionLabel_;
  handlerPrefix_ = other.handlerPrefix_;
  connectionNumber_ = other.connectionNumber_;
  startTime_ = other.startTime_;
  handlerStartTime_ = other.handlerStartTime_;
  handlerEndTime_ = other.handlerEndTime_;
  cookiesParsed_ = other.cookiesParsed_;
  cookies_ = other.cookies_;
  formParsed_ = other.formParsed_;
  formFields_ = other.formFields_;
  uploadedFiles_ = other.uploadedFiles_;
  emptyFile_ = other.emptyFile_;
  queryParsed_ = other.queryParsed_;
  queryParams_ = other.queryParams_;
}

void Request::setMethod(const std::string& method) {
  method_ = detail::cutAtLineBreak(method, "request method");
}

void Request::setUri(const std::string& uri) {
  uri_ = detail::cutAtLineBreak(uri, "request URI");
}

std::string Request::path() const {
  if (std::optional<util::RequestTarget> target = util::readRequestTarget(uri_))
    return std::move(target->path);
  return uri_.substr(0, uri_.find('?'));
}

std::string Request::queryString() const {
  std::size_t pos = uri_.find('?');
  return pos == std::string::npos ? std::string() : uri_.substr(pos + 1);
}

const Fields& Request::queryParams() const {
  if (!queryParsed_) {
    util::parseQueryString(queryString(), &queryParams_);
    queryParsed_ = true;
  }
  return queryParams_;
}

std::string Request::queryParamValue(const std::string& name) const {
  return util::fieldValue(queryParams(), name);
}

void Request::parseForm() const {
  if (formParsed_)
    return;
  std::string type = contentType();
  if (type == "application/x-www-form-urlencoded")
    util::parseFields(body(), "&", "=", &formFields_, util::FieldDecodeForm);
  else if (type.rfind("multipart/form-data", 0) == 0)
    util::parseMultipartForm(type, body(), &formFields_, &uploadedFiles_);
  formParsed_ = true;
}

const Fields& Request::formFields() const {
  parseForm();
  return formFields_;
}

std::string Request::formFieldValue(const std::string& name) const {
  return util::fieldValue(formFields(), name);
}

const File& Request::uploadedFile(const std::string& name) const {
  parseForm();
  auto it = uploadedFiles_.find(name);
  return it == uploadedFiles_.end() ? emptyFile_ : it->second;
}

void Request::parseCookies() const {
  if (cookiesParsed_)
    return;
  for (const auto& header : headers()) {
    if (headerNameEquals(header, "cookie"))
      util::parseFields(header.value, ";, ", "= ", &cookies_, util::FieldDecodeNone);
  }
  cookiesParsed_ = true;
}

std::string Request::cookieValue(const std::string& name) const {
  parseCookies();
  std::string value = util::fieldValue(cookies_, name);
  if (value.empty())
    value = util::fieldValue(cookies_, name + "-legacy");
  return value;
}

std::string Request::cookieValueFromHeader(const std::string& headerName) const {
  Fields fields;
  util::parseFields(headerValue(headerName), ";, ", "= ", &fields, util::FieldDecodeNone);
  return fields.empty() ? std::string() : fields.front().second;
}

void Request::writeCookieHeader() {
  std::string value;
  for (const auto& [name, cookie] : cookies_) {
    if (!value.empty())
      value += "; ";
    value += name + "=" + cookie;
  }
  setHeader("Cookie", value);
}

void Request::addCookie(const std::string& name, const std::string& value) {
  cookies_.emplace_back(name, value);
  writeCookieHeader();
}

void Request::removeCookie(const std::string& name) {
  std::erase_if(cookies_, [&](const auto& cookie) { return cookie.first == name; });
  writeCookieHeader();
}

bool Request::acceptsContentType(const std::string& type) const {
  return headerValue("Accept").find(type) != std::string::npos;
}

bool Request::acceptsEncoding(const std::string& encoding) const {
  std::string value = headerValue("Accept-Encoding");
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(", ", start);
    if (end == std::string::npos)
      end = value.size();
    if (end > start && value.compare(start, end - start, encoding) == 0 &&
        end - start == encoding.size())
      return true;
    start = end + 1;
  }
  return false;
}

ptime Request::ifModifiedSince() const {
  std::string value = headerValue("If-Modified-Since");
  if (value.empty())
    return ptime(boost::posix_time::not_a_date_time);
  return util::parseHttpDate(value);
}

std::string Request::rootPath() const {
  std::string root = headerValue("X-Vexmoor-Root-Path");
  if (root.empty())
    root = defaultRootPath_;
  if (root.empty() || root[0] != '/')
    root.insert(0, "/");
  if (root.size() > 1 && root.back() == '/')
    root.pop_back();
  return root;
}

std::string Request::externalBaseUri() const {
  std::string request = headerValue("X-Vexmoor-Request");
  if (!request.empty())
    return request;

  std::string root = rootPath();
  root += headerValue("X-Vexmoor-Virtual-Path");
  const std::string target = root + "/" + uri_;

  std::string forwarded = headerValue("Forwarded");
  if (!forwarded.empty()) {
    std::string host = firstGroup(forwarded, "host=([\\w.:]+);?");
    std::string protocol = firstGroup(forwarded, "proto=([\\w.:]+);?");
    if (protocol.empty())
      protocol = "http";
    return URL::complete(protocol + "://" + host, target);
  }

  std::string protocol = headerValue("X-Forwarded-Proto");
  protocol = protocol.empty() ? "http" : firstValue(protocol);
  std::string host = headerValue("X-Forwarded-Host");
  if (!host.empty()) {
    host = firstValue(host);
    std::string port = headerValue("X-Forwarded-Port");
    if (!port.empty()) {
      if (host[0] == '[') {
        std::size_t close = host.find(']');
        if (close != std::string::npos)
          host.erase(close + 1);
      } else {
        host = host.substr(0, host.find(':'));
      }
      host += ":" + firstValue(port);
    }
  } else {
    host = headerValue("Host");
  }
  return URL::complete(protocol + "://" + host, target);
}

std::string Request::absoluteUri() const {
  return URL(externalBaseUri()).protocol() + "://" + headerValue("Host") + uri_;
}

std::string Request::baseUri(bool emptyAtRoot) const {
  if (rootPath() != "/")
    return externalBaseUri();
  return emptyAtRoot ? std::string() : absoluteUri();
}

bool Request::isSecure() const {
  return URL(externalBaseUri()).protocol() == "https";
}

void Request::debugPrintUri(const std::string& caption) const {
  static std::mutex* const printMutex = new std::mutex();
  try {
    std::lock_guard<std::mutex> lock(*printMutex);
    std::cerr << caption << ": " << uri_ << std::endl;
  } catch (const std::system_error& e) {
    log::logError(systemError(e.code(), ERROR_LOCATION), ERROR_LOCATION);
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
}

void Request::appendFirstLineBuffers(BufferList& buffers) {
  buffers.emplace_back(method_);
  appendSpaceBuffer(buffers);
  buffers.emplace_back(uri_);
  appendSpaceBuffer(buffers);
  appendHttpVersionBuffers(buffers);
}

void Request::resetMembers() {
  method_.clear();
  uri_.clear();
  cookiesParsed_ = false;
  cookies_.clear();
  formParsed_ = false;
  formFields_.clear();
  queryParsed_ = false;
  queryParams_.clear();
}

std::ostream& operator<<(std::ostream& stream, const Request& request) {
  stream << request.method() << " " << request.uri() << " HTTP/" << request.httpVersionMajor()
         << "." << request.httpVersionMinor() << std::endl;
  return stream << static_cast<const Message&>(request);
}

std::string connectionLogLabel(const Request& request) {
  return request.uri() + " (" + request.connectionLabel() + ":" +
         safe_convert::numberToString(request.connectionNumber(), true) + ")";
}

std::string requestTimingText(const Request& request) {
  return detail::requestTimingText(request, date_time::currentTimeWithMicroseconds());
}

namespace detail {

std::string requestTimingText(const Request& request, const ptime& now) {
  std::string label = connectionLogLabel(request);
  if (request.startTime().is_special())
    return label;
  std::string queued;
  if (!request.handlerStartTime().is_special()) {
    time_duration wait = request.handlerStartTime() - request.startTime();
    if (wait.total_microseconds() > kReportedWaitMicroseconds)
      queued = " queued: " + durationText(wait) + " ";
  }
  std::string afterHandler;
  if (!request.handlerEndTime().is_special()) {
    time_duration wait = now - request.handlerEndTime();
    if (wait.total_microseconds() > kReportedWaitMicroseconds)
      afterHandler = " after handler: " + durationText(wait);
  }
  return label + queued + " in " + durationText(now - request.startTime()) + afterHandler;
}

}  // namespace detail

}  // namespace core::http
