#include <launcher/InfoEndpoints.hpp>

#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/BuildVersion.hpp>
#include <launcher/ApiResponses.hpp>
#include <launcher/Launcher.hpp>
#include <launcher/PluginManager.hpp>
#include <launcher/Server.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include "GuardedCallback.hpp"

namespace job_launcher::api {

namespace {

const char* statusName(int status) {
  switch (status) {
    case plugins::PluginManager::kStatusGreen:
      return "Green";
    case plugins::PluginManager::kStatusYellow:
      return "Yellow";
    case plugins::PluginManager::kStatusRed:
      return "Red";
    default:
      return "Unknown";
  }
}

// Two digits, or more when the value needs them.
void appendTwoDigitsOrMore(std::string& out, long value) {
  if (value < 10)
    out += '0';
  out += std::to_string(value);
}

// hh:mm:ss with at least two digits each; the hours are not wrapped at 24.
void appendRunTime(std::string& out, long seconds) {
  if (seconds < 0)
    seconds = 0;
  appendTwoDigitsOrMore(out, seconds / 3600);
  out += ':';
  appendTwoDigitsOrMore(out, (seconds / 60) % 60);
  out += ':';
  appendTwoDigitsOrMore(out, seconds % 60);
}

}  // namespace

std::string statusText(long runSeconds, std::uint64_t totalRequests, std::uint64_t connections,
                       int status) {
  // Written straight into one string: every monitor polls this, and the members are fixed, so
  // a document per answer would only cost.
  std::string text = "{\"metrics\":{\"runTime\":\"";
  appendRunTime(text, runSeconds);
  text += "\",\"totalRequests\":";
  text += std::to_string(totalRequests);
  text += ",\"connectionCount\":";
  text += std::to_string(connections);
  text += "},\"status\":\"";
  text += statusName(status);
  text += "\"}";
  return text;
}

void getStatus(const Server& server, const std::shared_ptr<RoutingConnectionContext>& context) {
  int status = plugins::PluginManager::kStatusRed;
  if (std::shared_ptr<plugins::PluginManager> manager = context->pluginManager())
    status = manager->getCurrentStatus();
  long seconds = 0;
  const boost::posix_time::ptime start = server.startTime();
  if (!start.is_not_a_date_time())
    seconds = (core::date_time::currentTimeInSeconds() - start).total_seconds();
  writeJsonText(statusText(seconds, static_cast<std::uint64_t>(server.totalRequests()),
                           static_cast<std::uint64_t>(std::max(0, server.liveContexts())), status),
                context, 200);
}

void getStatus(const std::shared_ptr<RoutingConnectionContext>& context) {
  getStatus(server(), context);
}

namespace v1 {

void getClustersImpl(const std::shared_ptr<RoutingConnectionContext>& context,
                     const core::json::Object& base) {
  std::shared_ptr<plugins::PluginManager> manager = context->pluginManager();
  if (!manager) {
    writeErrorResponse(503, 503, "Clusters are currently unavailable. Please try again later.",
                       context);
    return;
  }
  struct Collected {
    std::mutex mutex;
    core::json::Array clusters;
    core::json::Object base;
  };
  auto collected = std::make_shared<Collected>();
  collected->base = base;

  plugins::ClusterInfoRequest request(context->requestId(), context->requestUser(),
                                      context->effectiveUser());
  core::Error error = manager->sendRequest(
      "*", request,
      guarded([collected](const std::shared_ptr<plugins::ClusterInfoResponse>& response) {
        core::json::Object& entry = removeMessageEnvelope(response->toJson());
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->clusters.push_back(entry);
      }),
      [context](const std::shared_ptr<plugins::ErrorResponse>& response) {
        handleErrorResponse(response, context);
      },
      guarded([collected, context]() {
        std::lock_guard<std::mutex> lock(collected->mutex);
        if (collected->base.isEmpty()) {
          writeJsonResponse(collected->clusters, context, 200);
          return;
        }
        core::json::Object answer = collected->base.clone().getObject();
        answer["clusters"] = collected->clusters;
        writeJsonResponse(answer, context, 200);
      }));
  if (error)
    writeSendRefusal(error, context);
}

void getClusters(const std::shared_ptr<RoutingConnectionContext>& context) {
  getClustersImpl(context, core::json::Object());
}

void getInfo(const std::shared_ptr<RoutingConnectionContext>& context) {
  core::json::Object version;
  version["major"] = core::build::versionMajor();
  version["minor"] = core::build::versionMinor();
  version["patch"] = core::build::versionPatch();
  version["build"] = core::build::buildNumber();
  version["revision"] = std::string(core::build::revision());
  core::json::Object base;
  base["version"] = version;
  getClustersImpl(context, base);
}

void getUser(const std::shared_ptr<RoutingConnectionContext>& context) {
  core::json::Object body;
  body["isAdmin"] = context->effectiveUser() == "*";
  body["username"] = context->requestUser();
  writeJsonResponse(body, context, 200);
}

}  // namespace v1
}  // namespace job_launcher::api
