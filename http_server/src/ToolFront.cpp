#include <http_server/ToolFront.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <core/http/Util.hpp>

namespace core::http::tool_front {

namespace {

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
  return std::max(8u, cores > 0 ? cores - 1 : 0u);
}

std::string decodedPath(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  return util::percentDecode(path, false).value_or(path);
}

void setStatus(Response& response, int status) {
  response.setStatusCode(status);
  switch (status) {
    case 308:
      response.setStatusMessage("Permanent Redirect");
      break;
    case 413:
      response.setStatusMessage("Payload Too Large");
      break;
    case 422:
      response.setStatusMessage("Unprocessable Entity");
      break;
    default:
      // The shared table's phrase, not one left from an earlier status.
      response.setStatusMessage(std::string());
  }
}

void setBody(Response& response, std::string body, bool headOnly) {
  const std::size_t length = body.size();
  response.setBody(headOnly ? std::string() : std::move(body));
  if (headOnly)
    response.setContentLength(length);
}

ResponseFilter responseFilter(TooLargeAnswer tooLarge) {
  return [tooLarge = std::move(tooLarge)](const Request& request, Response* response) {
    response->removeHeader("Server");
    // The server's own refusal has neither a body nor, yet, a length.
    if (response->statusCode() == 413 && response->body().empty() &&
        response->headerValue("Content-Length").empty() && tooLarge)
      tooLarge(request, response);
  };
}

}  // namespace core::http::tool_front
