// How a REST handler hands one request to the plugin manager: the plugins' error answers go
// to the caller as they are, and a refusal of the manager (or no manager at all) is the
// caller's answer at once.

#ifndef LAUNCHER_SEND_TO_PLUGINS_HPP
#define LAUNCHER_SEND_TO_PLUGINS_HPP

#include <memory>
#include <string>
#include <utility>

#include <launcher/ApiResponses.hpp>
#include <launcher/PluginManager.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include "GuardedCallback.hpp"

namespace job_launcher::api {

inline plugins::ErrorResponseHandler errorHandlerFor(const Context& context) {
  return guarded([context](const std::shared_ptr<plugins::ErrorResponse>& response) {
    handleErrorResponse(response, context);
  });
}

// `onError` defaults to answering with the plugin's error (errorHandlerFor).
template <typename Request, typename Handler>
void sendToPlugins(const Context& context, const std::string& cluster, const Request& request,
                   Handler onResponse,
                   plugins::OnCompleteHandler onComplete = plugins::OnCompleteHandler(),
                   plugins::ErrorResponseHandler onError = plugins::ErrorResponseHandler()) {
  std::shared_ptr<plugins::PluginManager> manager = context->pluginManager();
  if (!manager) {
    writeErrorResponse(503, 503, "Clusters are currently unavailable. Please try again later.",
                       context);
    return;
  }
  if (!onError)
    onError = errorHandlerFor(context);
  if (core::Error error = manager->sendRequest(cluster, request, std::move(onResponse),
                                               std::move(onError), std::move(onComplete)))
    writeSendRefusal(error, context);
}

}  // namespace job_launcher::api

#endif  // LAUNCHER_SEND_TO_PLUGINS_HPP
