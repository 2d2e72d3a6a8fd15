/*
 * Helpers for a server that is given its listening sockets ready made and answers requests itself.
 * adoptListener() puts an open descriptor into the server's acceptor; the others choose a thread
 * count, decode the path of a request, fill in status and body, and build a filter that amends
 * responses.
 */
#include <http_server/ToolFront.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <core/http/Util.hpp>

namespace core::http::tool_front {

namespace {

// Takes over `fd` whatever the outcome: the acceptor owns it on success, and it is closed here on
// failure, so the caller must not close it again. It neither binds nor listens; `what` only opens
// the error's message.
template <typename Server, typename Protocol>
Error adopt(Server& server, Protocol protocol, int fd, const std::string& what) {
  boost::system::error_code ec;
  server.acceptorService().acceptor().assign(protocol, fd, ec);
  if (!ec)
    return Success();
  ::close(fd);
  return Error(ec, what + ": " + ec.message(), ERROR_LOCATION);
}

}  // namespace

Error adoptListener(AsyncServerImpl<boost::asio::ip::tcp>& server, int fd,
                    const std::string& what) {
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  // The acceptor must be told the protocol, so it is read from the address the descriptor is bound
  // to. Anything but a clear IPv6 answer, a failed call included, counts as IPv4.
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
                  bound.ss_family == AF_INET6;
  return adopt(server, v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd, what);
}

Error adoptListener(AsyncServerImpl<boost::asio::local::stream_protocol>& server, int fd,
                    const std::string& what) {
  return adopt(server, boost::asio::local::stream_protocol(), fd, what);
}

std::size_t serviceThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  // One core is left free, but there are at least 8 threads: 16 cores give 15, 4 cores give 8. An
  // unknown count is reported as 0, and subtracting from that would wrap round to a huge unsigned
  // number.
  return std::max(8u, cores > 0 ? cores - 1 : 0u);
}

std::string decodedPath(const std::string& target) {
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path: "/a%3Fb?x=1"
  // gives "/a?b". Without a '?' the whole target is taken.
  const std::string path = target.substr(0, target.find('?'));
  // A path that cannot be decoded is returned as it came.
  return util::percentDecode(path, false).value_or(path);
}

// Never null: a status not listed gives an empty string, which setStatus() passes on as it is.
const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

void setStatus(Response& response, int status) {
  response.setStatusCode(status);
  // Empty: the shared table's phrase, not one left from an earlier status.
  response.setStatusMessage(reasonPhrase(status));
}

void setBody(Response& response, std::string body, bool headOnly) {
  // Read first, since the body may be moved from on the next line.
  const std::size_t length = body.size();
  // An answer to HEAD has no body but states the length it would have had: 1200 bytes of text give
  // an empty body and a length of 1200.
  response.setBody(headOnly ? std::string() : std::move(body));
  if (headOnly)
    response.setContentLength(length);
}

ResponseFilter responseFilter(TooLargeAnswer tooLarge) {
  // The filter owns its copy of `tooLarge`, which may be empty; a 413 then passes unchanged. A 413
  // built by setBody() for HEAD has no body either, but its length keeps it from being taken for
  // the server's own.
  return [tooLarge = std::move(tooLarge)](const Request& request, Response* response) {
    response->removeHeader("Server");
    // The server's own refusal has neither a body nor, yet, a length.
    if (response->statusCode() == 413 && response->body().empty() &&
        response->headerValue("Content-Length").empty() && tooLarge)
      tooLarge(request, response);
  };
}

}  // namespace core::http::tool_front
