#include <local_plugin/Node.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/make_shared.hpp>

#include <core/Timer.hpp>
#include <core/http/Cookie.hpp>
#include <core/http/Request.hpp>
#include <core/http/RequestSignature.hpp>
#include <core/http/SecureCookie.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>
#include <local_plugin/Options.hpp>

#include <shared_core/Logger.hpp>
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

void Node::getJobs() {
  core::log::logDebugMessage("Starting job mirroring for node " + hostname_, ERROR_LOCATION);
}

std::list<std::string> Node::getNodeAddresses() const {
  std::list<std::string> addresses;
  guarded(mutex_, [&] {
    addresses.push_back(hostname_);
    addresses.insert(addresses.end(), ipAddresses_.begin(), ipAddresses_.end());
  });
  return addresses;
}

void Node::sendRequest(const std::string& path, const std::string& user,
                       const core::json::Object& body,
                       const core::http::ResponseHandler& onResponse,
                       const core::http::ErrorHandler& onError,
                       const core::http::ChunkHandler& onChunk) {
  auto state = std::make_shared<ConnectionState>();
  state->addresses = getNodeAddresses();
  state->path = path;
  state->user = user;
  state->body = body;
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
  state->client = client;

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
    onChunk = [state](const core::http::Response& response, const std::string& chunk) {
      state->answerStarted = true;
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

}  // namespace job_launcher::impls::local
