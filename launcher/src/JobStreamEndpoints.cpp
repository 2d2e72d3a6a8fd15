#include <launcher/JobEndpoints.hpp>

#include <optional>

#include <core/StringUtils.hpp>
#include <core/http/Request.hpp>
#include <http_server/AsyncConnection.hpp>
#include <launcher/ApiResponses.hpp>
#include <launcher/Launcher.hpp>
#include <launcher/PluginManager.hpp>
#include <launcher/Server.hpp>
#include <launcher_protocol/LauncherProtocolNames.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include "GuardedCallback.hpp"

namespace job_launcher::api::v1 {

namespace {

const char* const kJsonType = "application/json";

// A stream's error: before the first chunk the caller gets the JSON error; once the chunked
// body has begun, a complete response cannot follow, so the stream just ends.
plugins::ErrorResponseHandler streamErrorHandler(const JobContext& context) {
  return guarded([context](const std::shared_ptr<plugins::ErrorResponse>& response) {
    if (!context->endStreamIfBegun())
      handleErrorResponse(response, context);
  });
}

plugins::OnCompleteHandler streamCompletion(const JobContext& context) {
  return guarded([context]() { context->endStream(); });
}

// Output and resource chunks: the response without its envelope; nothing for a response that
// carried nothing else.
template <typename Response>
std::function<void(const std::shared_ptr<Response>&)> contentChunkWriter(
    const JobContext& context) {
  return guarded([context](const std::shared_ptr<Response>& response) {
    core::json::Object chunk(response->toJson());
    removeMessageEnvelope(chunk);
    if (chunk.isEmpty())
      return;
    context->writeStreamJson(chunk, 200, kJsonType);
  });
}

plugins::JobStatusResponseHandler statusChunkWriter(const JobContext& context) {
  return guarded([context](const std::shared_ptr<plugins::JobStatusResponse>& response) {
    // One response may serve several requests: each works on its own copy.
    core::json::Object chunk(response->toJson());
    removeMessageEnvelope(chunk);
    if (!replaceJobIdWithEncoded(response->getClusterName(), &chunk)) {
      core::log::logErrorMessage("Could not replace Job id from JobStatusResponse", std::string(),
                                 core::log::LogMessageProperties{{"response", chunk.write()}},
                                 ERROR_LOCATION);
    }
    context->writeStreamJson(chunk, 200, kJsonType);
  });
}

// Opens the stream; on a refusal the caller gets the JSON error and the handle made for it is
// released on return. Otherwise the connection's close releases it, and the context's
// back-pressure pauses the stream in its plugin while the caller falls behind (what the
// plugin cannot pause is only bounded).
template <typename Request, typename Handler>
void openStream(const JobContext& context, const std::string& cluster, const Request& request,
                Handler onResponse) {
  std::shared_ptr<plugins::PluginManager> manager = context->pluginManager();
  if (!manager) {
    writeErrorResponse(503, 503, "Clusters are currently unavailable. Please try again later.",
                       context);
    return;
  }
  std::shared_ptr<plugins::StreamHandle> handle;
  if (core::Error error =
          manager->sendStreamRequest(cluster, request, handle, std::move(onResponse),
                                     streamErrorHandler(context), streamCompletion(context))) {
    writeSendRefusal(error, context);
    return;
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
  openStream(context, "*", request, statusChunkWriter(context));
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
