// What the tools that answer through this server (the admin service, the SAML helper) share on
// top of it: a listening socket the tool bound itself (for the owner, mode, address family and
// backlog it needs) handed to the server, their pool of service threads, the decoded path of a
// request, and answers as the tools have always written them: the reason phrases the shared
// table lacks, only the length of the body for HEAD, no "Server" header, and the tool's own
// answer where the server refuses a body past the limit.

#ifndef HTTP_SERVER_TOOL_FRONT_HPP
#define HTTP_SERVER_TOOL_FRONT_HPP

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <http_server/AsyncServerImpl.hpp>

namespace core::http::tool_front {

// Makes `fd`, a bound and listening socket, the server's listener. The server owns the
// descriptor from then on; when this fails it is closed. The error begins with `what`
// ("listen tcp localhost:3031").
Error adoptListener(AsyncServerImpl<boost::asio::ip::tcp>& server, int fd, const std::string& what);
Error adoptListener(AsyncServerImpl<boost::asio::local::stream_protocol>& server, int fd,
                    const std::string& what);

// Eight service threads, or one fewer than the cores where there are more: a request that
// waits on another program does not hold up the others.
std::size_t serviceThreadCount();

// The path of a request target (before any "?"), percent-decoded ("+" stays); the path as
// sent when one of its escapes is malformed.
std::string decodedPath(const std::string& target);

// The standard reason phrase of the status (RFC 9110 and its registry); empty for a code
// without one.
const char* reasonPhrase(int status);

// The status with its standard reason phrase, also for the codes the shared table has none
// for (308, 413, 422, 431, ...); a code without one keeps the shared table's.
void setStatus(Response& response, int status);

// The body; for an answer to HEAD only the length the body would have had.
void setBody(Response& response, std::string body, bool headOnly);

// Fills the answer to a request whose body the server refused as too large.
using TooLargeAnswer = std::function<void(const Request& request, Response* response)>;

// The response filter of a tool: every answer, the server's own ones included, goes without
// the server's name, and the server's refusal of a body past the limit (413 without a body,
// for a body in chunks) becomes `tooLarge`'s answer.
ResponseFilter responseFilter(TooLargeAnswer tooLarge);

}  // namespace core::http::tool_front

#endif  // HTTP_SERVER_TOOL_FRONT_HPP
