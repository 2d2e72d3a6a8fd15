#include <launcher/JobEndpoints.hpp>

#include <optional>

#include <core/StringUtils.hpp>
#include <core/http/Request.hpp>
#include <http_server/AsyncConnection.hpp>
#include <launcher/ApiResponses.hpp>
#include <launcher/Launcher.hpp>
#include <launcher/PluginManager.hpp>
#include <launcher/Server.hpp>
#include <launcher/StreamShares.hpp>
#include <launcher_protocol/LauncherProtocolNames.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include "GuardedCallback.hpp"

namespace job_launcher::api::v1 {

namespace {

const char* const kJsonType = "application/json";

// A stream's error: before the head the caller gets the JSON error; once the chunked body has
// begun, a complete response cannot follow, and the stream is cut: it ends without the
// terminating chunk, which only a stream that reached its end gets, so that the caller cannot
// take what came for the whole.
plugins::ErrorResponseHandler streamErrorHandler(const JobContext& context) {
  return guarded([context](const std::shared_ptr<plugins::ErrorResponse>& response) {
    if (!context->cutStreamIfBegun())
      handleErrorResponse(response, context);
  });
}

plugins::OnCompleteHandler streamCompletion(const JobContext& context) {
  return guarded([context]() { context->endStream(); });
}

// Output and resource chunks: the response without its envelope. A response that carried
// nothing else (the plugin's word that it has taken the stream on) writes only the head, so
// that the caller knows at once that the stream runs.
template <typename Response>
std::function<void(const std::shared_ptr<Response>&)> contentChunkWriter(
    const JobContext& context) {
  return guarded([context](const std::shared_ptr<Response>& response) {
    core::json::Object chunk(response->toJson());
    removeMessageEnvelope(chunk);
    if (chunk.isEmpty()) {
      context->beginStream(200, kJsonType);
      return;
    }
    context->writeStreamJson(chunk, 200, kJsonType);
  });
}

plugins::JobStatusResponseHandler statusChunkWriter(const JobContext& context) {
  return guarded([context](const std::shared_ptr<plugins::JobStatusResponse>& response) {
    // One response may serve several requests: each works on its own copy.
    core::json::Object chunk(response->toJson());
    removeMessageEnvelope(chunk);
    if (chunk.isEmpty()) {
      context->beginStream(200, kJsonType);
      return;
    }
    if (!replaceJobIdWithEncoded(response->getClusterName(), &chunk)) {
      core::log::logErrorMessage("Could not replace Job id from JobStatusResponse", std::string(),
                                 core::log::LogMessageProperties{{"response", chunk.write()}},
                                 ERROR_LOCATION);
    }
    context->writeStreamJson(chunk, 200, kJsonType);
  });
}

// Whose share a stream counts against: the signed-in user; without one (authorization off),
// the peer's address, or the peer's account on a local socket.
std::string shareHolder(const JobContext& context) {
  if (!context->requestUser().empty())
    return "user " + context->requestUser();
  const core::http::Request& request = *context->connection()->request();
  if (!request.peerAddress().empty())
    return "address " + request.peerAddress();
  return "account " + std::to_string(request.peerIdentity().userId);
}

// Opens the stream; on a refusal the caller gets the JSON error and the handle made for it is
// released on return (false). Otherwise the connection's close releases it, and the context's
// back-pressure pauses the stream in its plugin while the caller falls behind (what the
// plugin cannot pause is only bounded).
template <typename Request, typename Handler>
bool openStream(const JobContext& context, const std::string& cluster, const Request& request,
                Handler onResponse) {
  std::shared_ptr<plugins::PluginManager> manager = context->pluginManager();
  if (!manager) {
    writeErrorResponse(503, 503, "Clusters are currently unavailable. Please try again later.",
                       context);
    return false;
  }
  // What one caller's streams hold is bounded before the stream costs anything.
  server_core::http::StreamShares& shares = server_core::http::streamShares();
  std::shared_ptr<server_core::http::StreamShare> share = shares.open(shareHolder(context));
  if (!share) {
    const std::string caller =
        context->requestUser().empty() ? std::string("this caller") : context->requestUser();
    writeErrorResponse(429, 429,
                       "Too many open streams: " + caller + " has " +
                           std::to_string(shares.limits().maxStreams) +
                           " open, the most one caller may hold at once; close one first",
                       context);
    return false;
  }
  context->setStreamShare(std::move(share));
  std::shared_ptr<plugins::StreamHandle> handle;
  if (core::Error error =
          manager->sendStreamRequest(cluster, request, handle, std::move(onResponse),
                                     streamErrorHandler(context), streamCompletion(context))) {
    context->setStreamShare(nullptr);
    writeSendRefusal(error, context);
    return false;
  }
  std::weak_ptr<plugins::StreamHandle> paused = handle;
  context->setPauseHandler([paused](bool pause, int seqId) {
    if (std::shared_ptr<plugins::StreamHandle> stream = paused.lock())
      stream->pause(pause, seqId);
  });
  std::weak_ptr<RoutingConnectionContext> weak = context;
  context->setConnectionClosedHandler([weak, handle]() mutable {
    // The context is alive while its own handler runs; the handler must not keep it alive.
    if (std::shared_ptr<RoutingConnectionContext> self = weak.lock())
      connectionClosedCallback(self, handle);
    else
      handle.reset();
  });
  return true;
}

}  // namespace

void connectionClosedCallback(const JobContext& context,
                              std::shared_ptr<plugins::StreamHandle>& handle) {
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"requestId", context->requestId()},
                                                 {"user", context->effectiveUser()}};
    return std::string("Streaming connection closed");
  });
  handle.reset();
}

void getJobStatuses(const JobContext& context) {
  plugins::JobStatusRequest request(context->requestId(), context->requestUser(),
                                    context->effectiveUser(), "*", "*", false);
  // The plugins take a stream of every job without a word (they refuse none), and send
  // nothing before a caller without jobs has one: the head goes at once.
  if (openStream(context, "*", request, statusChunkWriter(context)))
    context->beginStream(200, kJsonType);
}

void getJobStatus(const JobContext& context, const JobPathParams& params) {
  std::string cluster;
  std::string jobId;
  if (!decodeJobIdParam(params, context, &cluster, &jobId))
    return;
  plugins::JobStatusRequest request(context->requestId(), context->requestUser(),
                                    context->effectiveUser(), params.at("jobId"), jobId, false);
  openStream(context, cluster, request, statusChunkWriter(context));
}

void getJobOutput(const JobContext& context, const JobPathParams& params) {
  std::string cluster;
  std::string jobId;
  if (!decodeJobIdParam(params, context, &cluster, &jobId))
    return;
  std::string type =
      core::string_utils::toLower(context->connection()->request()->queryParamValue("type"));
  if (type.empty())
    type = "both";
  const auto& codes = plugins::outputTypeCodes();
  auto outputType = codes.find(type);
  if (outputType == codes.end()) {
    writeErrorResponse(
        400, 1, "Invalid query string parameter type: must be one of stdout, stderr, or both",
        context);
    return;
  }
  plugins::JobOutputRequest request(context->requestId(), context->requestUser(),
                                    context->effectiveUser(), params.at("jobId"), jobId,
                                    outputType->second);
  openStream(context, cluster, request, contentChunkWriter<plugins::JobOutputResponse>(context));
}

void getJobResourceUtilization(const JobContext& context, const JobPathParams& params) {
  std::string cluster;
  std::string jobId;
  if (!decodeJobIdParam(params, context, &cluster, &jobId))
    return;
  plugins::JobResourceUtilizationRequest request(context->requestId(), context->requestUser(),
                                                 context->effectiveUser(), params.at("jobId"),
                                                 jobId, false);
  openStream(context, cluster, request,
             contentChunkWriter<plugins::JobResourceUtilizationResponse>(context));
}

}  // namespace job_launcher::api::v1
