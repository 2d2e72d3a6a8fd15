/*
 * Relays resource usage samples for a job from the node that runs it to the local listener. After
 * init sends the request, each chunk is handed to relayChunk, and relayLine parses a line and
 * reports it as a sample. Bad lines, errors and the normal end all lead to complete, where the
 * atomic ended_ lets a single final report through.
 */
#include <local_plugin/ProxiedResourceUtilizationStream.hpp>

#include <cerrno>

#include <core/http/Response.hpp>
#include <launcher_protocol/Config.hpp>
#include <local_plugin/NodeManager.hpp>
#include <shared_core/Logger.hpp>

#include "PeerStream.hpp"

namespace job_launcher::impls::local {

namespace {

constexpr int kResourceProtocolError = 71;  // EPROTO

}  // namespace

ProxiedResourceUtilizationStream::ProxiedResourceUtilizationStream(
    std::shared_ptr<NodeManager> nodeManager, std::uint64_t requestId, const std::string& host,
    const std::string& encodedJobId, const std::string& requestUsername, const DataCallback& onData)
    : ResourceUtilizationStream(requestId, nodeManager->ioContext(), onData),
      nodeManager_(std::move(nodeManager)),
      host_(host),
      encodedJobId_(encodedJobId),
      requestUsername_(requestUsername),
      path_("/jobs/" + encodedJobId + "/resourceUtilization"),
      lines_(job_launcher::config().maxMessageSize()) {}

// Success means that the request was handed over, not that the peer answered. Even an error raised
// during the call reaches listeners as a completion.
core::Error ProxiedResourceUtilizationStream::init() {
  std::shared_ptr<ProxiedResourceUtilizationStream> self = weak_from_this().lock();
  if (!self)
    return core::systemError(
        EINVAL, "A proxied resource utilization stream must be owned by a shared pointer",
        ERROR_LOCATION);
  const core::Error notChunked = core::systemError(
      kResourceProtocolError,
      "Resource utilization stream returned unexpected non-chunked response", ERROR_LOCATION);
  requestStreamFromPeer(self, *nodeManager_, host_, path_, requestUsername_, notChunked);
  return core::Success();
}

void ProxiedResourceUtilizationStream::complete() {
  // The exchange returns the old value, so of two threads arriving together only one sees false
  // and sends the empty object marked as final.
  if (!ended_.exchange(true))
    reportData(core::json::Object(), true);
}

bool ProxiedResourceUtilizationStream::onChunk(const core::http::Response&,
                                               const std::string& chunk) {
  // Returning false tells the reader that no more chunks are wanted.
  if (ended_)
    return false;
  return relayChunk(
      lines_, chunk, [this](const std::string& line) { return relayLine(line); },
      [this](const std::string& overlong) {
        core::log::logErrorMessage("Received invalid resource stream object: " + overlong,
                                   ERROR_LOCATION);
        complete();
      },
      [this] { complete(); });
}

bool ProxiedResourceUtilizationStream::relayLine(const std::string& line) {
  core::json::Object sample;
  core::Error parseError;
  const StreamLine kind = readStreamLine(line, &sample, &parseError);
  if (kind != StreamLine::Object) {
    core::log::logErrorMessage("Received invalid resource stream object: " + line, ERROR_LOCATION);
    // Only a line that fails to parse has a parse error to log; valid JSON of another kind, such
    // as an array, leaves parseError unset.
    if (kind == StreamLine::NotJson)
      core::log::logError(parseError, ERROR_LOCATION);
    complete();
    return false;
  }
  reportData(sample, false);
  return true;
}

void ProxiedResourceUtilizationStream::onError(const core::Error& error) {
  // This test only keeps late errors out of the log; the guarantee of a single completion comes
  // from the exchange in complete.
  if (ended_)
    return;
  core::log::logError(error, ERROR_LOCATION);
  // Listeners of a resource stream get no error answer: the stream just completes.
  complete();
}

}  // namespace job_launcher::impls::local
