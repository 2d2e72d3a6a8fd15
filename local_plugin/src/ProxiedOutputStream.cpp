/*
 * Relays a job's output from the node that runs it to the local listener, line by line, as JSON
 * objects renumbered on the way. The constructor builds the request path, init sends the request,
 * and the peer's chunks then pass through onChunk to relayLine and on to the data callback. The
 * stream ends once, by completion or by error, and claimEnd decides which of several competing
 * ends is reported. The flags for the end, the start phase and the self-reference are guarded by
 * endMutex_, which is released before any callback runs.
 */
#include <local_plugin/ProxiedOutputStream.hpp>

#include <cerrno>

#include <core/http/Response.hpp>
#include <launcher_protocol/Config.hpp>
#include <launcher_protocol/LauncherProtocolNames.hpp>
#include <local_plugin/NodeManager.hpp>
#include <shared_core/Logger.hpp>

#include "DebugLogging.hpp"
#include "PeerStream.hpp"

namespace job_launcher::impls::local {

namespace {

constexpr int kOutputProtocolError = 71;  // EPROTO

}  // namespace

ProxiedOutputStream::ProxiedOutputStream(std::shared_ptr<NodeManager> nodeManager,
                                         const std::string& host, int outputType,
                                         const std::string& encodedJobId,
                                         const std::string& requestUsername,
                                         const DataCallback& onData, const ErrorCallback& onError)
    : OutputStream(onData, onError),
      nodeManager_(std::move(nodeManager)),
      host_(host),
      outputType_(outputType),
      encodedJobId_(encodedJobId),
      requestUsername_(requestUsername),
      lines_(job_launcher::config().maxMessageSize()) {
  // An output type with no entry in the table adds no query, so the request goes out as the bare
  // "/jobs/<id>/output" path.
  const auto& names = plugins::outputTypeNames();
  const auto name = names.find(outputType_);
  path_ = "/jobs/" + encodedJobId_ + "/output";
  if (name != names.end())
    path_ += "?type=" + name->second;
}

// Returns the error of a start that fails while the request is being made; later errors go through
// the error callback. The object must already be owned by a shared pointer, because the handlers
// are built from one.
core::Error ProxiedOutputStream::init() {
  std::shared_ptr<ProxiedOutputStream> self = weak_from_this().lock();
  if (!self || !nodeManager_)
    return core::systemError(EINVAL, "A proxied output stream must be owned by a shared pointer",
                             ERROR_LOCATION);
  {
    // The lock covers the flag only. Holding it during the request would deadlock if a handler ran
    // inside that call, since onChunk and onError take the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(endMutex_);
    initializing_ = true;
  }
  const core::Error notChunked =
      core::systemError(kOutputProtocolError,
                        "Output stream returned unexpected non-chunked response", ERROR_LOCATION);
  requestStreamFromPeer(self, *nodeManager_, host_, path_, requestUsername_, notChunked);
  // Clearing the flag and reading initError_ under one lock leaves no gap: an error is either
  // stored before this point and returned, or arrives after it and is reported by callback.
  std::lock_guard<std::mutex> guard(endMutex_);
  initializing_ = false;
  // The stream's owner answers a failed start itself, and registers the stream only after a
  // good one: reporting it through the callbacks as well would answer twice.
  return initError_;
}

void ProxiedOutputStream::endStream() {
  std::lock_guard<std::mutex> guard(endMutex_);
  if (ended_ || initError_)
    return;
  if (isDebug())
    core::log::logDebugMessage(
        "Job " + encodedJobId_ + " has ended; relaying the rest of its output from node " + host_,
        ERROR_LOCATION);
  // The stream now owns itself, so output still on its way is relayed even if the owner lets go.
  // claimEnd breaks this cycle; a stream that has already ended is turned away above, since
  // nothing would release it later.
  keepAlive_ = weak_from_this().lock();
}

bool ProxiedOutputStream::claimEnd() {
  // Declared outside the locked block so that the reference is dropped after the mutex is
  // unlocked.
  std::shared_ptr<ProxiedOutputStream> released;
  {
    std::lock_guard<std::mutex> guard(endMutex_);
    if (ended_)
      return false;
    ended_ = true;
    released.swap(keepAlive_);
  }
  // The caller's handler holds the stream while it runs, so dropping the reference here never
  // ends this object's life under it.
  return true;
}

void ProxiedOutputStream::complete() {
  if (claimEnd())
    reportComplete();
}

bool ProxiedOutputStream::onChunk(const core::http::Response&, const std::string& chunk) {
  {
    // The lock is dropped before relaying, because the handlers below may call complete, which
    // locks the same mutex again through claimEnd.
    std::lock_guard<std::mutex> guard(endMutex_);
    if (ended_)
      return false;
  }
  return relayChunk(
      lines_, chunk, [this](const std::string& line) { return relayLine(line); },
      [this](const std::string& overlong) {
        core::log::logErrorMessage(
            "Received invalid output stream object for job " + encodedJobId_ + " : " + overlong,
            ERROR_LOCATION);
        complete();
      },
      [this] { complete(); });
}

// Returns true when the line was passed on and false when it ended the stream. A bad line
// completes the stream rather than reporting an error, so listeners see a normal end and the cause
// is only logged.
bool ProxiedOutputStream::relayLine(const std::string& line) {
  core::json::Object object;
  core::Error parseError;
  switch (readStreamLine(line, &object, &parseError)) {
    case StreamLine::NotJson:
      core::log::logErrorMessage(
          "Received invalid output stream object for job " + encodedJobId_ + " : " + line,
          ERROR_LOCATION);
      core::log::logError(parseError, ERROR_LOCATION);
      complete();
      return false;
    case StreamLine::NotObject:
      core::log::logErrorMessage(
          "Received invalid output stream object: for job " + encodedJobId_ + " : " + line,
          ERROR_LOCATION);
      complete();
      return false;
    case StreamLine::Object:
      break;
  }
  // This stream numbers what it relays; a number the peer sent is replaced.
  object.insert("seqId", getNextSeqId());
  if (onData_)
    onData_(object, false);
  return true;
}

void ProxiedOutputStream::onError(const core::Error& error) {
  {
    std::lock_guard<std::mutex> guard(endMutex_);
    // Setting ended_ here makes a later chunk or error a no-op, so the failure reaches the owner
    // only as init's return value.
    if (initializing_ && !ended_) {
      initError_ = error;
      ended_ = true;
      return;
    }
  }
  if (!claimEnd())
    return;
  core::log::logError(error, ERROR_LOCATION);
  if (onError_)
    onError_();
}

}  // namespace job_launcher::impls::local
