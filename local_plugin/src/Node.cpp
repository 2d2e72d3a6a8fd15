#include <local_plugin/Node.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <core/Timer.hpp>
#include <core/http/Cookie.hpp>
#include <core/http/Request.hpp>
#include <core/http/RequestSignature.hpp>
#include <core/http/Response.hpp>
#include <core/http/SecureCookie.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>
#include <launcher_protocol/LauncherUtils.hpp>
#include <local_plugin/LineAssembler.hpp>
#include <local_plugin/Options.hpp>

#include <shared_core/Logger.hpp>
#include "DebugLogging.hpp"
#include "LockedRegion.hpp"

namespace job_launcher {

std::string launcherKey() {
  const std::string& path = impls::local::Options::getInstance().signaturePrivateKeyFile();
  if (path.empty()) {
    core::log::logErrorMessage(
        "No node signing key: signature-private-key-file is not set; requests to other nodes "
        "go out unsigned",
        ERROR_LOCATION);
    return std::string();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    core::Error error = core::systemError(errno, ERROR_LOCATION);
    error.addProperty("path", path);
    error.addProperty("description", "Could not read the node signing key");
    core::log::logError(error, ERROR_LOCATION);
    return std::string();
  }
  std::string key((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (key.empty()) {
    core::log::logErrorMessage("The node signing key file is empty: " + path, ERROR_LOCATION);
    return std::string();
  }
  return key;
}

}  // namespace job_launcher

namespace job_launcher::impls::local {

namespace {

constexpr int kConnectionRefused = 111;  // ECONNREFUSED
constexpr int kProtocolError = 71;       // EPROTO
constexpr int kConnectionReset = 104;    // ECONNRESET
constexpr char kAllJobs[] = "*";
// A job the peer does not know yet is asked for again after 5, 10 and 20 seconds.
constexpr int kJobNotFoundRetries = 3;
constexpr int kRetrySeconds = 5;
const boost::posix_time::time_duration kCookieLifetime = boost::posix_time::minutes(5);

class DefaultNodeDependencies : public Node::IDependencies {
 public:
  boost::shared_ptr<core::http::IAsyncClient> createAsyncClient(
      boost::asio::io_context& ioContext, const std::string& address, const std::string& port,
      bool enableSsl, bool verifySslCerts,
      const boost::posix_time::time_duration& connectionTimeout) override {
    if (enableSsl)
      return boost::make_shared<core::http::TcpIpAsyncClientSsl>(
          ioContext, address, port, verifySslCerts, std::string(), connectionTimeout);
    return boost::make_shared<core::http::TcpIpAsyncClient>(ioContext, address, port,
                                                            connectionTimeout);
  }
  core::TimerPtr createTimer(boost::asio::io_context& ioContext) override {
    return std::make_shared<core::Timer>(ioContext);
  }
};

// The node's regions need no access to the lock itself.
template <typename Region>
bool guarded(std::mutex& mutex, Region region) {
  return runLocked(mutex, [&](std::unique_lock<std::mutex>&) { region(); });
}

bool isFiniteDuration(const boost::posix_time::time_duration& duration) {
  return !duration.is_special();
}

boost::posix_time::ptime now() {
  return boost::posix_time::microsec_clock::universal_time();
}

core::Error protocolError(const std::string& description) {
  return core::systemError(kProtocolError, description, ERROR_LOCATION);
}

// A string member, or `fallback` when it is absent; false when it holds anything else.
bool readString(const core::json::Object& object, const char* name, std::string* pValue,
                const std::optional<std::string>& fallback = std::nullopt) {
  auto it = object.find(name);
  if (it == object.end()) {
    if (!fallback)
      return false;
    *pValue = *fallback;
    return true;
  }
  if (!(*it).getValue().isString())
    return false;
  *pValue = (*it).getValue().getString();
  return true;
}

}  // namespace

Node::Node(const std::string& hostname, const std::vector<std::string>& ipAddresses,
           const std::weak_ptr<INodeManager>& nodeManager, const NodeSettings& settings)
    : Node(hostname, ipAddresses, nodeManager, settings,
           std::make_shared<DefaultNodeDependencies>()) {}

Node::Node(const std::string& hostname, const std::vector<std::string>& ipAddresses,
           const std::weak_ptr<INodeManager>& nodeManager, const NodeSettings& settings,
           std::shared_ptr<IDependencies> dependencies)
    : hostname_(hostname),
      ipAddresses_(ipAddresses),
      nodeManager_(nodeManager),
      settings_(settings),
      dependencies_(std::move(dependencies)) {}

std::vector<std::string> Node::ipAddresses() const {
  std::vector<std::string> addresses;
  guarded(mutex_, [&] { addresses = ipAddresses_; });
  return addresses;
}

void Node::setIpAddresses(const std::vector<std::string>& addresses) {
  guarded(mutex_, [&] { ipAddresses_ = addresses; });
}

bool Node::isLocalNode(const std::string& localHostname,
                       const std::vector<std::string>& localAddresses) const {
  bool local = false;
  guarded(mutex_, [&] {
    if (isLocal_) {
      local = *isLocal_;
      return;
    }
    if (hostname_ == localHostname) {
      core::log::logDebugMessage(
          "Node " + hostname_ + " determined to be a local node. Hostnames match", ERROR_LOCATION);
      isLocal_ = local = true;
      return;
    }
    for (const std::string& address : localAddresses) {
      for (const std::string& own : ipAddresses_) {
        if (address == own) {
          core::log::logDebugMessage(
              "Node " + hostname_ + " determined to be a local node. It shares address " + address,
              ERROR_LOCATION);
          isLocal_ = local = true;
          return;
        }
      }
    }
    isLocal_ = false;
  });
  return local;
}

void Node::start() {
  if (!started_.exchange(true))
    getJobs();
}

std::list<std::string> Node::getNodeAddresses() const {
  std::list<std::string> addresses;
  guarded(mutex_, [&] {
    addresses.push_back(hostname_);
    addresses.insert(addresses.end(), ipAddresses_.begin(), ipAddresses_.end());
  });
  return addresses;
}

std::shared_ptr<Node::ConnectionState> Node::newConnectionState(
    const std::string& path, const std::string& user, const core::json::Object& body) const {
  auto state = std::make_shared<ConnectionState>();
  state->addresses = getNodeAddresses();
  state->path = path;
  state->user = user;
  state->body = body;
  return state;
}

void Node::sendRequest(const std::string& path, const std::string& user,
                       const core::json::Object& body,
                       const core::http::ResponseHandler& onResponse,
                       const core::http::ErrorHandler& onError,
                       const core::http::ChunkHandler& onChunk) {
  std::shared_ptr<ConnectionState> state = newConnectionState(path, user, body);
  state->responseHandler = onResponse;
  state->errorHandler = onError;
  state->chunkHandler = onChunk;
  connectToNextAddress(state);
}

void Node::connectToNextAddress(const std::shared_ptr<ConnectionState>& state) {
  std::string address;
  guarded(mutex_, [&] {
    if (!state->addresses.empty())
      address = state->addresses.front();
  });
  boost::shared_ptr<core::http::IAsyncClient> client = dependencies_->createAsyncClient(
      *settings_.ioContext, address, settings_.port, settings_.enableSsl, settings_.verifySslCerts,
      settings_.connectionTimeout);
  // The status stream's state is copied by job fetches on other threads.
  guarded(mutex_, [&] { state->client = client; });

  core::http::Request& request = client->request();
  request.setHeader("Host", address);
  request.setUri(state->path);
  const bool hasBody = !state->body.isEmpty();
  request.setMethod(hasBody ? "POST" : "GET");
  request.setHeader("Cookie", buildSessionCookie(state->user, request));
  if (hasBody)
    request.setBody(state->body.write());

  if (core::Error error = server_core::sessions::signRequest(launcherKey(), request, false))
    core::log::logError(error, ERROR_LOCATION);

  const std::weak_ptr<Node> weakNode = weak_from_this();
  core::http::ChunkHandler onChunk;
  if (state->chunkHandler) {
    onChunk = [weakNode, state](const core::http::Response& response, const std::string& chunk) {
      // Only this handler sets the flag; others read it under the node's mutex.
      if (!state->answerStarted) {
        if (std::shared_ptr<Node> node = weakNode.lock())
          guarded(node->mutex_, [&] { state->answerStarted = true; });
        else
          state->answerStarted = true;
      }
      return state->chunkHandler(response, chunk);
    };
  }
  client->execute(
      state->responseHandler,
      [weakNode, state](const core::Error& error) {
        if (std::shared_ptr<Node> node = weakNode.lock())
          node->onConnectionError(error, state);
      },
      onChunk);
}

void Node::onConnectionError(const core::Error& error,
                             const std::shared_ptr<ConnectionState>& state) {
  core::log::logDebugMessage("Request to node " + hostname_ + " failed: " + error.asString(),
                             ERROR_LOCATION);
  if (state->answerStarted) {
    // Part of the answer went to the caller already; sending the request again elsewhere
    // would deliver it twice.
    if (state->errorHandler)
      state->errorHandler(error);
    return;
  }
  bool remaining = false;
  guarded(mutex_, [&] {
    if (!state->addresses.empty())
      state->addresses.pop_front();
    remaining = !state->addresses.empty();
  });
  if (remaining) {
    connectToNextAddress(state);
    return;
  }
  const core::Error exhausted = core::systemError(
      kConnectionRefused, "Could not connect to remote node: " + hostname_, ERROR_LOCATION);
  if (state->errorHandler)
    state->errorHandler(exhausted);
}

std::string Node::buildSessionCookie(const std::string& user, const core::http::Request& request) {
  const core::http::Cookie cookie = core::http::secure_cookie::createSecureCookie(
      "user-id", user, request, kCookieLifetime, std::nullopt, "/", false,
      core::http::Cookie::SameSite::Undefined);
  return cookie.cookieHeaderValue();
}

// ---- Job mirroring ---------------------------------------------------------------------------

// What one status stream request carries across its chunks: the flag that lets it be
// restarted only once, its idle timer and the lines split over chunks.
struct Node::StreamContext {
  explicit StreamContext(std::size_t maxLineSize) : lines(maxLineSize) {}
  std::shared_ptr<std::atomic<bool>> restarted = std::make_shared<std::atomic<bool>>(false);
  core::TimerPtr idleTimer;
  LineAssembler lines;
};

bool Node::shouldFetchReportedJob(const std::string& localStatus, const std::string& localMessage,
                                  const std::string& reportedStatus,
                                  const std::string& reportedMessage) {
  if (localStatus == reportedStatus)
    return localMessage != reportedMessage;
  // A final local status is kept, and a running job is never set back to pending.
  if (isFinalJobStatus(localStatus))
    return false;
  return !(localStatus == "Running" && reportedStatus == "Pending");
}

void Node::getJobs() {
  if (isDebug())
    core::log::logDebugMessage("Fetching all jobs from node " + hostname_, ERROR_LOCATION);
  const boost::posix_time::ptime requestTime = now();
  std::shared_ptr<ConnectionState> state =
      newConnectionState("/jobs", settings_.serverUser, core::json::Object());
  const std::weak_ptr<Node> weakNode = weak_from_this();
  state->responseHandler = [weakNode, requestTime](const core::http::Response& response) {
    if (std::shared_ptr<Node> node = weakNode.lock())
      node->onGetJobResponse(response, kAllJobs, requestTime, 0);
  };
  state->errorHandler = [weakNode](const core::Error& error) {
    if (std::shared_ptr<Node> node = weakNode.lock())
      node->onGetJobError(error, kAllJobs, 0);
  };
  connectToNextAddress(state);
}

void Node::getJob(const std::string& encodedId, int attempt) {
  if (isDebug())
    core::log::logDebugMessage("Fetching job details for " + encodedId + " from node " + hostname_,
                               ERROR_LOCATION);
  std::shared_ptr<ConnectionState> copy;
  if (!guarded(mutex_, [&] {
        if (statusStream_)
          copy = std::make_shared<ConnectionState>(*statusStream_);
      }))
    return;
  const std::weak_ptr<Node> weakNode = weak_from_this();
  if (!copy) {
    const core::Error error =
        core::systemError(kConnectionReset,
                          "Could not fetch job " + encodedId + " from node " + hostname_ +
                              " - connection stream is currently unavailable",
                          ERROR_LOCATION);
    boost::asio::post(*settings_.ioContext, [weakNode, error, encodedId, attempt] {
      if (std::shared_ptr<Node> node = weakNode.lock())
        node->onGetJobError(error, encodedId, attempt);
    });
    return;
  }
  const boost::posix_time::ptime requestTime = now();
  copy->path = "/jobs/" + encodedId;
  copy->responseHandler = [weakNode, encodedId, requestTime,
                           attempt](const core::http::Response& response) {
    if (std::shared_ptr<Node> node = weakNode.lock())
      node->onGetJobResponse(response, encodedId, requestTime, attempt);
  };
  copy->errorHandler = [weakNode, encodedId, attempt](const core::Error& error) {
    if (std::shared_ptr<Node> node = weakNode.lock())
      node->onGetJobError(error, encodedId, attempt);
  };
  copy->chunkHandler = core::http::ChunkHandler();
  // The stream's own answer may have begun; this request's has not.
  copy->answerStarted = false;
  connectToNextAddress(copy);
}

void Node::scheduleGetJobRetry(const std::string& encodedId, int delaySeconds, int attempt) {
  core::TimerPtr timer = dependencies_->createTimer(*settings_.ioContext);
  timer->expiresFromNow(boost::posix_time::seconds(delaySeconds));
  const std::weak_ptr<Node> weakNode = weak_from_this();
  // The wait holds its timer until it has run.
  timer->asyncWait([timer, weakNode, encodedId, attempt](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted)
      return;
    std::shared_ptr<Node> node = weakNode.lock();
    if (!node)
      return;
    if (encodedId == kAllJobs)
      node->getJobs();
    else
      node->getJob(encodedId, attempt);
  });
}

void Node::onGetJobResponse(const core::http::Response& response, const std::string& encodedId,
                            const boost::posix_time::ptime& requestTime, int attempt) {
  const int status = response.statusCode();
  if (status == 404 && encodedId != kAllJobs) {
    const int next = attempt + 1;
    if (next > kJobNotFoundRetries) {
      core::log::logErrorMessage("Job " + encodedId + " not found on node " + hostname_ +
                                     " after " + std::to_string(kJobNotFoundRetries) +
                                     " retry attempts - giving up",
                                 ERROR_LOCATION);
      return;
    }
    const int delay = kRetrySeconds << attempt;
    if (isDebug())
      core::log::logDebugMessage("Job " + encodedId + " not found on node " + hostname_ +
                                     " (attempt " + std::to_string(next) + "/" +
                                     std::to_string(kJobNotFoundRetries) + ") - retrying in " +
                                     std::to_string(delay) + " seconds",
                                 ERROR_LOCATION);
    scheduleGetJobRetry(encodedId, delay, next);
    return;
  }
  if (status != 200) {
    onGetJobError(protocolError("Invalid status code received for job " + encodedId + " - " +
                                response.statusMessage()),
                  encodedId, attempt);
    return;
  }

  const std::string& body = response.body();
  if (isDebug())
    core::log::logDebugMessage(
        "Job data received from node", std::string(),
        core::log::LogMessageProperties{{"node", hostname_}, {"data", body}, {"job", encodedId}},
        ERROR_LOCATION);
  core::json::Value value;
  if (core::Error parseError = value.parse(body)) {
    // Retried like any other unusable answer: the peer may have been cut off mid-answer.
    parseError.addProperty(
        "description", "Invalid JSON returned from node " + hostname_ + " for job " + encodedId);
    onGetJobError(parseError, encodedId, attempt);
    return;
  }
  std::vector<core::json::Object> records;
  if (encodedId != kAllJobs) {
    if (!value.isObject()) {
      onGetJobError(protocolError("Invalid job objected returned from node " + hostname_ +
                                  " for job " + encodedId + " - " + body),
                    encodedId, attempt);
      return;
    }
    records.push_back(value.getObject());
  } else {
    if (!value.isArray()) {
      onGetJobError(
          protocolError("Invalid jobs array returned from node " + hostname_ + " - " + body),
          encodedId, attempt);
      return;
    }
    for (const core::json::Value& element : value.getArray()) {
      if (!element.isObject()) {
        onGetJobError(protocolError("Invalid job objected returned from node " + hostname_ +
                                    " for job " + encodedId + " - " + body),
                      encodedId, attempt);
        return;
      }
      records.push_back(element.getObject());
    }
  }

  for (const core::json::Object& record : records) {
    JobPtr job;
    if (core::Error error = Job::fromJson(record, &job, false); error || !job) {
      onGetJobError(protocolError("Invalid job objected returned from node " + hostname_ + " - " +
                                  record.write()),
                    encodedId, attempt);
      return;
    }
    std::string cluster;
    std::string jobId;
    if (!util::decodeJobId(job->id, &cluster, &jobId)) {
      // Retried as the fetch it came from: retrying a full fetch as a fetch of the record's
      // id would end the full fetches for good.
      onGetJobError(protocolError("Invalid job objected returned from node " + hostname_ + " - " +
                                  record.write()),
                    encodedId, attempt);
      return;
    }
    job->id = jobId;
    // The peer's launcher also lists other clusters' jobs, and this cluster's jobs of other
    // hosts, which it mirrors itself.
    if (cluster != settings_.pluginName || job->host != hostname_)
      continue;
    if (std::shared_ptr<INodeManager> manager = nodeManager_.lock())
      manager->updateJob(job, requestTime);
  }
  if (encodedId == kAllJobs)
    startJobStatusStream();
}

void Node::onGetJobError(const core::Error& error, const std::string& encodedId, int attempt) {
  core::log::logError(error, ERROR_LOCATION);
  if (isDebug())
    core::log::logDebugMessage("Failed to get details for job " + encodedId + " from node " +
                                   hostname_ + " - retrying operation",
                               ERROR_LOCATION);
  scheduleGetJobRetry(encodedId, kRetrySeconds, attempt);
}

void Node::startJobStatusStream() {
  std::shared_ptr<ConnectionState> state =
      newConnectionState("/jobs/status", settings_.serverUser, core::json::Object());
  auto stream = std::make_shared<StreamContext>(settings_.maxLineSize);
  stream->idleTimer = dependencies_->createTimer(*settings_.ioContext);
  const core::Error nonStreaming = protocolError("Job status stream on node " + hostname_ +
                                                 " returned unexpected non-streaming response");
  const std::weak_ptr<Node> weakNode = weak_from_this();
  const std::weak_ptr<StreamContext> weakStream = stream;
  state->responseHandler = [weakNode, weakStream, nonStreaming](const core::http::Response&) {
    if (std::shared_ptr<Node> node = weakNode.lock())
      node->onStreamFailure(nonStreaming, weakStream);
  };
  state->errorHandler = [weakNode, weakStream](const core::Error& error) {
    if (std::shared_ptr<Node> node = weakNode.lock())
      node->onStreamFailure(error, weakStream);
  };
  state->chunkHandler = [weakNode, stream](const core::http::Response&, const std::string& chunk) {
    std::shared_ptr<Node> node = weakNode.lock();
    return node && node->onJobStatusStreamChunk(chunk, stream);
  };

  bool open = false;
  // Checking and storing is one step, so that two starts at once make one stream. When the
  // lock fails the stream opens all the same.
  guarded(mutex_, [&] {
    if (statusStream_) {
      open = true;
      return;
    }
    statusStream_ = state;
    statusStreamContext_ = stream;
  });
  if (open) {
    if (isDebug())
      core::log::logDebugMessage(
          "Stream already in progress for node " + hostname_ + " - returning", ERROR_LOCATION);
    return;
  }
  if (isDebug())
    core::log::logDebugMessage("Starting job status stream for node " + hostname_, ERROR_LOCATION);
  connectToNextAddress(state);
}

void Node::stopJobStatusStream() {
  std::shared_ptr<ConnectionState> state;
  std::shared_ptr<StreamContext> stream;
  boost::shared_ptr<core::http::IAsyncClient> client;
  guarded(mutex_, [&] {
    state.swap(statusStream_);
    stream.swap(statusStreamContext_);
    if (state)
      client = state->client.lock();
  });
  if (!state)
    return;
  if (client)
    client->close();
  if (stream) {
    // A stopped stream neither restarts itself nor times out.
    stream->restarted->store(true);
    if (stream->idleTimer)
      stream->idleTimer->cancel();
  }
  if (isDebug())
    core::log::logDebugMessage("Erased node stream connection info", ERROR_LOCATION);
}

void Node::onStreamFailure(const core::Error& error, const std::weak_ptr<StreamContext>& stream) {
  bool current = false;
  guarded(mutex_, [&] {
    current = statusStreamContext_ != nullptr && statusStreamContext_ == stream.lock();
  });
  if (!current) {
    // A stream that was stopped already; the one that replaced it is not affected.
    if (isDebug())
      core::log::logDebugMessage("Ignoring the failure of a replaced job status stream for node " +
                                     hostname_ + ": " + error.asString(),
                                 ERROR_LOCATION);
    return;
  }
  onJobStatusStreamError(error);
}

void Node::onJobStatusStreamError(const core::Error& error) {
  core::log::logError(error, ERROR_LOCATION);
  stopJobStatusStream();
  core::TimerPtr timer = dependencies_->createTimer(*settings_.ioContext);
  timer->expiresFromNow(boost::posix_time::seconds(kRetrySeconds));
  const std::weak_ptr<Node> weakNode = weak_from_this();
  timer->asyncWait([timer, weakNode](const boost::system::error_code& waited) {
    if (waited == boost::asio::error::operation_aborted)
      return;
    if (std::shared_ptr<Node> node = weakNode.lock())
      node->startJobStatusStream();
    timer->cancel();
  });
}

void Node::maybeRestartJobStatusStream(const std::shared_ptr<std::atomic<bool>>& restarted) {
  if (restarted->exchange(true)) {
    if (isDebug())
      core::log::logDebugMessage("The job status stream was already restarted for node " +
                                     hostname_ + " - cancelling duplicate stream start",
                                 ERROR_LOCATION);
    return;
  }
  stopJobStatusStream();
  startJobStatusStream();
}

void Node::onStreamIdleTimerCallback(const std::weak_ptr<Node>& weakNode,
                                     const boost::system::error_code& error,
                                     const std::shared_ptr<std::atomic<bool>>& restarted) {
  if (error == boost::asio::error::operation_aborted)
    return;
  std::shared_ptr<Node> node = weakNode.lock();
  if (!node)
    return;
  if (isDebug())
    core::log::logDebugMessage("Stream for node " + node->hostname_ + " timed out. Restarting.",
                               ERROR_LOCATION);
  node->maybeRestartJobStatusStream(restarted);
}

bool Node::onJobStatusStreamChunk(const std::string& chunk,
                                  const std::shared_ptr<StreamContext>& stream) {
  if (!chunk.empty()) {
    if (isDebug())
      core::log::logDebugMessage("Received chunk from node " + hostname_ + ": " + chunk,
                                 ERROR_LOCATION);
    if (isFiniteDuration(settings_.streamIdleTimeout) && stream->idleTimer) {
      if (isDebug())
        core::log::logDebugMessage("Bumping idle timer for node " + hostname_, ERROR_LOCATION);
      stream->idleTimer->expiresFromNow(settings_.streamIdleTimeout);
      const std::weak_ptr<Node> weakNode = weak_from_this();
      const std::shared_ptr<std::atomic<bool>> restarted = stream->restarted;
      stream->idleTimer->asyncWait([weakNode, restarted](const boost::system::error_code& error) {
        onStreamIdleTimerCallback(weakNode, error, restarted);
      });
    }
  }
  return relayChunk(
      stream->lines, chunk, [&](const std::string& line) { return onJobStatusEntry(line, stream); },
      [&](const std::string& overlong) {
        onStreamFailure(protocolError("Received invalid job status stream object: " + overlong),
                        stream);
      },
      [&] {
        if (isDebug())
          core::log::logDebugMessage(
              "Received empty stream chunk from node " + hostname_ + " - resetting connection",
              ERROR_LOCATION);
        maybeRestartJobStatusStream(stream->restarted);
      });
}

bool Node::onJobStatusEntry(const std::string& line, const std::shared_ptr<StreamContext>& stream) {
  core::json::Value value;
  std::string encodedId;
  std::string status;
  std::string message;
  bool readable = !value.parse(line) && value.isObject();
  if (readable) {
    const core::json::Object entry = value.getObject();
    readable = readString(entry, "id", &encodedId) && readString(entry, "status", &status) &&
               readString(entry, "statusMessage", &message, std::string());
  }
  if (!readable) {
    onStreamFailure(protocolError("Received invalid job status stream object: " + line), stream);
    return false;
  }
  std::string cluster;
  std::string jobId;
  if (!util::decodeJobId(encodedId, &cluster, &jobId)) {
    onStreamFailure(protocolError("Received invalid malformed job ID in stream object: " + line),
                    stream);
    return false;
  }
  if (cluster != settings_.pluginName)
    return true;
  std::shared_ptr<INodeManager> manager = nodeManager_.lock();
  if (!manager)
    return true;
  JobPtr local = manager->getJob(jobId);
  if (!local) {
    getJob(encodedId, 0);
    return true;
  }
  // The copy's lock is held while the fetch is started: a job's lock comes before the node's.
  JobLock lock = local->acquireLock();
  if (shouldFetchReportedJob(local->status, local->statusMessage, status, message))
    getJob(encodedId, 0);
  return true;
}

}  // namespace job_launcher::impls::local
