// The node manager: which Local hosts share this cluster's jobs and how to reach them. This is
// the single-node form: it knows no peer, so every job lives on this host; the load-balancing
// strategies and the peer connections replace its body, never its interface. Its state is
// guarded by its own mutex.

#ifndef LOCAL_PLUGIN_NODE_MANAGER_HPP
#define LOCAL_PLUGIN_NODE_MANAGER_HPP

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/http/IAsyncClient.hpp>
#include <launcher_protocol/LoadBalancerNode.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace boost::asio {
class io_context;
}

namespace job_launcher::impls {
class JobRepository;
class JobStatusNotifier;
}  // namespace job_launcher::impls

namespace job_launcher::impls::local {

class FileUtils;

class NodeManager : public std::enable_shared_from_this<NodeManager> {
 public:
  // The active strategy: none yet, a shared scratch directory, or a list the launcher pushed.
  enum LoadBalancerType : int { None = 0, Nfs = 1, External = 2 };

  // Starts nothing.
  NodeManager(boost::asio::io_context& ioContext, const FileUtils& fileUtils,
              const std::string& pluginName, const std::string& hostname,
              const std::string& loadBalancerPreference,
              const boost::posix_time::time_duration& nodeConnectionTimeout,
              const boost::posix_time::time_duration& streamIdleTimeout);

  // Starts load balancing; the single node has nothing to start.
  core::Error initialize(const std::shared_ptr<JobRepository>& repository,
                         const std::shared_ptr<JobStatusNotifier>& notifier);
  // Stops the timers and streams.
  void beginShutdown();

  std::string hostname() const;
  // Where the manager's timers and its peers' HTTP clients run.
  boost::asio::io_context& ioContext() const { return ioContext_; }
  int loadBalancerType() const;
  // Replaces the node list; from then on the strategy is External.
  void updateNodeList(const std::vector<plugins::LoadBalancerNode>& nodes);
  // The node's addresses followed by its name; empty for a node this manager does not know.
  std::vector<std::string> nodeAddresses(const std::string& node) const;
  // Sends the request to the node's launcher. An unknown node gets the error handler at once,
  // inside the call: system error 113 "No addresses found for node: <name>".
  void connectToNode(const std::string& node, const std::string& path, const std::string& user,
                     const core::json::Object& body, const core::http::ResponseHandler& onResponse,
                     const core::http::ErrorHandler& onError,
                     const core::http::ChunkHandler& onChunk);

 private:
  boost::asio::io_context& ioContext_;
  const FileUtils& fileUtils_;
  const std::string pluginName_;
  const std::string loadBalancerPreference_;
  const boost::posix_time::time_duration nodeConnectionTimeout_;
  const boost::posix_time::time_duration streamIdleTimeout_;

  mutable std::mutex mutex_;
  std::string hostname_;
  int loadBalancerType_ = None;
  std::vector<plugins::LoadBalancerNode> nodes_;
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_NODE_MANAGER_HPP
