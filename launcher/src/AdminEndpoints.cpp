#include <launcher/AdminEndpoints.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/system/MemoryInfo.hpp>
#include <http_server/AsyncConnection.hpp>
#include <launcher/ApiResponses.hpp>
#include <launcher/LauncherMetrics.hpp>
#include <launcher/Server.hpp>
#include <launcher_protocol/LoadBalancerNode.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include "GuardedCallback.hpp"
#include "SendToPlugins.hpp"

namespace job_launcher::api::v2 {

namespace {

// The optional string "cluster" of `body`; false (and the caller answered) when it has
// another type.
bool readClusterMember(const core::json::Object& body, const std::string& defaultValue,
                       const Context& context, std::string* pCluster) {
  if (core::Error error =
          core::json::readObjectOrDefault(body, "cluster", defaultValue, *pCluster)) {
    writeErrorResponse(400, error.getCode(), error.getMessage(), context);
    return false;
  }
  return true;
}

struct ConfigReloadError {
  plugins::ConfigReloadErrorType errorType;
  std::string errorMessage;
};

// What the callbacks of one reload share: the failures reported so far, by cluster name.
struct ReloadState {
  std::mutex mutex;
  std::map<std::string, ConfigReloadError> errors;
};

}  // namespace

void setLoadBalancerNodes(const std::shared_ptr<RoutingConnectionContext>& context) {
  if (context->effectiveUser() != "*") {
    writeErrorResponse(401, 401, "Endpoint requires admin permissions", context);
    return;
  }
  core::json::Object body;
  if (!readRequestObject(context, &body))
    return;
  core::json::Array nodesArray;
  if (core::Error error = core::json::readObject(body, "nodes", nodesArray)) {
    writeErrorResponse(400, 400, error.getMessage(), context);
    return;
  }
  std::vector<plugins::LoadBalancerNode> nodes;
  if (core::Error error = plugins::LoadBalancerNode::listFromArray(nodesArray, &nodes)) {
    writeErrorResponse(400, error.getCode(), error.getMessage(), context);
    return;
  }
  std::string cluster;
  if (!readClusterMember(body, std::string(), context, &cluster))
    return;

  plugins::SetLoadBalancerNodesRequest request(context->requestId(), context->requestUser(),
                                               context->effectiveUser(), nodes);
  // Addressed to "*", every cluster answers on its own and the first answer or error is
  // the caller's; the connection takes one answer only.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  sendToPlugins(
      context, cluster, request,
      guarded([context, answered](const std::shared_ptr<plugins::SetLoadBalancerNodesResponse>&) {
        if (!answered->exchange(true))
          writeJsonResponse(core::json::Object(), context, 200);
      }),
      plugins::OnCompleteHandler(),
      guarded([context, answered](const std::shared_ptr<plugins::ErrorResponse>& response) {
        if (!answered->exchange(true))
          handleErrorResponse(response, context);
      }));
}

void reloadConfig(const std::shared_ptr<RoutingConnectionContext>& context) {
  std::string cluster = "*";
  if (!context->connection()->request()->body().empty()) {
    core::json::Object body;
    if (!readRequestObject(context, &body) || !readClusterMember(body, "*", context, &cluster))
      return;
  }

  auto state = std::make_shared<ReloadState>();
  plugins::ConfigReloadRequest request(context->requestId(), context->requestUser(),
                                       context->effectiveUser());
  sendToPlugins(context, cluster, request,
                guarded([state](const std::shared_ptr<plugins::ConfigReloadResponse>& response) {
                  // A plugin that names no problem reloaded, whatever type it reported.
                  if (response->getErrorMessage().empty())
                    return;
                  std::lock_guard<std::mutex> lock(state->mutex);
                  state->errors[response->getClusterName()] =
                      ConfigReloadError{response->getErrorType(), response->getErrorMessage()};
                }),
                guarded([state, context]() {
                  std::lock_guard<std::mutex> lock(state->mutex);
                  if (state->errors.empty()) {
                    writeJsonResponse(core::json::Object(), context, 200);
                    return;
                  }
                  core::json::Array failures;
                  for (const auto& [name, error] : state->errors) {
                    core::json::Object entry;
                    entry["cluster"] = name;
                    entry["errorType"] = plugins::configReloadErrorTypeToString(error.errorType);
                    entry["errorMessage"] = error.errorMessage;
                    failures.push_back(entry);
                  }
                  writeJsonResponse(failures, context, 500);
                }));
}

void getMetrics(const std::shared_ptr<RoutingConnectionContext>& context,
                const std::shared_ptr<metrics::LauncherMetrics>& metrics) {
  std::stringstream body;
  if (metrics) {
    metrics->pluginManagerMetrics().setMemoryBytes(
        static_cast<std::uint64_t>(core::system::getCurrentProcessMemoryUsed()) * 1024u);
    body << metrics->serialize();
  }
  core::http::Response* response = context->connection()->response();
  response->setContentType("text/plain;version=0.0.4");
  core::ignore(response->setBody(body, core::http::NullOutputFilter(), 128, false, true),
               "collecting text held in memory fails only when memory runs out; the status "
               "still goes out");
  response->setStatusCode(200);
  sendResponse(context);
}

}  // namespace job_launcher::api::v2
