#include <local_plugin/NodeManager.hpp>

#include <shared_core/Logger.hpp>

namespace job_launcher::impls::local {

namespace {
// EHOSTUNREACH: no route to the node.
constexpr int kNoRouteToHost = 113;
}  // namespace

NodeManager::NodeManager(boost::asio::io_context& ioContext, const FileUtils& fileUtils,
                         const std::string& pluginName, const std::string& hostname,
                         const std::string& loadBalancerPreference,
                         const boost::posix_time::time_duration& nodeConnectionTimeout,
                         const boost::posix_time::time_duration& streamIdleTimeout)
    : ioContext_(ioContext),
      fileUtils_(fileUtils),
      pluginName_(pluginName),
      loadBalancerPreference_(loadBalancerPreference),
      nodeConnectionTimeout_(nodeConnectionTimeout),
      streamIdleTimeout_(streamIdleTimeout),
      hostname_(hostname) {}

core::Error NodeManager::initialize(const std::shared_ptr<JobRepository>&,
                                    const std::shared_ptr<JobStatusNotifier>&) {
  return core::Success();
}

void NodeManager::beginShutdown() {}

std::string NodeManager::hostname() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return hostname_;
}

int NodeManager::loadBalancerType() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return loadBalancerType_;
}

void NodeManager::updateNodeList(const std::vector<plugins::LoadBalancerNode>& nodes) {
  std::lock_guard<std::mutex> guard(mutex_);
  nodes_ = nodes;
  loadBalancerType_ = External;
}

std::vector<std::string> NodeManager::nodeAddresses(const std::string& node) const {
  core::log::logDebugMessage("No addresses known for node " + node, ERROR_LOCATION);
  return {};
}

void NodeManager::connectToNode(const std::string& node, const std::string&, const std::string&,
                                const core::json::Object&, const core::http::ResponseHandler&,
                                const core::http::ErrorHandler& onError,
                                const core::http::ChunkHandler&) {
  if (onError)
    onError(
        core::systemError(kNoRouteToHost, "No addresses found for node: " + node, ERROR_LOCATION));
}

}  // namespace job_launcher::impls::local
