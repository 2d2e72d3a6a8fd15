// The read-only endpoints that are not about one job: GET /clusters and GET /info ask every
// cluster the caller may use for its description and answer once all have answered (the first
// error ends the request); GET /user and GET /status answer at once from what the launcher
// holds.

#ifndef LAUNCHER_INFO_ENDPOINTS_HPP
#define LAUNCHER_INFO_ENDPOINTS_HPP

#include <cstdint>
#include <memory>
#include <string>

namespace core::json {
class Object;
}

namespace job_launcher {
class RoutingConnectionContext;
class Server;
}  // namespace job_launcher

namespace job_launcher::api {

// {"metrics": {"runTime", "totalRequests", "connectionCount"}, "status": Green, Yellow, Red or
// Unknown}, from `server`'s counters and the plugin manager's status.
void getStatus(const Server& server, const std::shared_ptr<RoutingConnectionContext>& context);
// The same for the process-wide server.
void getStatus(const std::shared_ptr<RoutingConnectionContext>& context);
// The body getStatus answers: `runSeconds` written as hh:mm:ss (below 0 as 0) and `status` one
// of the plugin manager's status codes.
std::string statusText(long runSeconds, std::uint64_t totalRequests, std::uint64_t connections,
                       int status);

namespace v1 {

// The clusters' descriptions, each with "name" and "type", in the order they answered; as an
// array when `base` is empty, else as its member "clusters".
void getClustersImpl(const std::shared_ptr<RoutingConnectionContext>& context,
                     const core::json::Object& base);
void getClusters(const std::shared_ptr<RoutingConnectionContext>& context);
// {"version": {major, minor, patch, build, revision}, "clusters": [...]}.
void getInfo(const std::shared_ptr<RoutingConnectionContext>& context);
// {"isAdmin": effective user is "*", "username": the caller's own name}.
void getUser(const std::shared_ptr<RoutingConnectionContext>& context);

}  // namespace v1
}  // namespace job_launcher::api

#endif  // LAUNCHER_INFO_ENDPOINTS_HPP
