// The registry of the Local hosts that share this cluster's scratch directory and so its jobs.
// It publishes this host's addresses in its node files, learns its peers from their node files
// (every 10 seconds) or from a list the launcher pushes, marks the unfinished jobs of a host
// that went offline Failed, mirrors jobs its peers report and routes requests to a named peer.
//
// One non-recursive mutex guards the node map, the addresses, the current host name, the
// strategy and the heartbeat counters. Lock order: this mutex, then the job repository, then a
// job, then the status notifier. The offline sweep and job mirroring run without the mutex.
// Timer and listener callbacks hold only a weak reference to the manager.

#ifndef LOCAL_PLUGIN_NODE_MANAGER_HPP
#define LOCAL_PLUGIN_NODE_MANAGER_HPP

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/ITimer.hpp>
#include <core/http/IAsyncClient.hpp>
#include <launcher_protocol/LoadBalancerNode.hpp>
#include <local_plugin/INode.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/json/Json.hpp>

namespace boost::system {
class error_code;
}

namespace core::system::posix {
struct IpAddress;
}

namespace job_launcher::impls {
class JobRepository;
class JobStatusNotifier;
}  // namespace job_launcher::impls

namespace job_launcher::impls::local {

class FileUtils;
class NetworkStateListener;

class NodeManager : public INodeManager, public std::enable_shared_from_this<NodeManager> {
 public:
  // Outside effects, replaceable in tests.
  class IDependencies {
   public:
    virtual NodePtr createNode(const std::string& hostname,
                               const std::vector<std::string>& addresses,
                               const std::weak_ptr<INodeManager>& nodeManager,
                               const NodeSettings& settings) = 0;
    virtual core::TimerPtr createTimer(boost::asio::io_context& ioContext) = 0;
    virtual core::Error getIpAddresses(std::vector<core::system::posix::IpAddress>& addresses,
                                       bool includeIPv6) = 0;
    virtual ~IDependencies() = default;
  };

  // A peer's heartbeat file as last seen: its modification time in seconds (0: missing) and
  // how many ticks in a row it did not move.
  struct HeartbeatState {
    std::int64_t lastWriteTime = 0;
    std::int32_t stalledTicks = 0;
  };

  // Starts nothing. `hostname` names this host's node directory for the life of the manager.
  NodeManager(boost::asio::io_context& ioContext, const FileUtils& fileUtils,
              const std::string& pluginName, const std::string& hostname,
              const std::string& loadBalancerPreference,
              const boost::posix_time::time_duration& nodeConnectionTimeout,
              const boost::posix_time::time_duration& streamIdleTimeout);
  NodeManager(boost::asio::io_context& ioContext, const FileUtils& fileUtils,
              const std::string& pluginName, const std::string& hostname,
              const std::string& loadBalancerPreference,
              const boost::posix_time::time_duration& nodeConnectionTimeout,
              const boost::posix_time::time_duration& streamIdleTimeout,
              std::shared_ptr<IDependencies> dependencies);
  ~NodeManager() override;

  // Collects and publishes this host's addresses (the error, when that fails, is returned and
  // nothing is started), starts the address listener and runs the first discovery tick.
  core::Error initialize(const std::shared_ptr<JobRepository>& repository,
                         const std::shared_ptr<JobStatusNotifier>& notifier);
  // No discovery tick runs or is scheduled afterwards; requests keep working.
  void beginShutdown();

  // The name stamped on jobs made here; the external balancer may rename this host.
  std::string hostname() const;
  // Where the manager's timers and its peers' HTTP clients run.
  boost::asio::io_context& ioContext() const { return ioContext_; }
  LoadBalancerType loadBalancerType() const;
  std::map<std::string, NodePtr> nodes() const;
  // The node's addresses followed by its name; empty for an unknown node.
  std::vector<std::string> nodeAddresses(const std::string& node) const;
  // Sends one request to the node's launcher. An unknown node gets the error handler once,
  // inside the call: system error 113 "No addresses found for node: <name>".
  void connectToNode(const std::string& node, const std::string& path, const std::string& user,
                     const core::json::Object& body, const core::http::ResponseHandler& onResponse,
                     const core::http::ErrorHandler& onError,
                     const core::http::ChunkHandler& onChunk);
  // The same with an empty body (a GET).
  void connectToNode(const std::string& node, const std::string& path, const std::string& user,
                     const core::http::ResponseHandler& onResponse,
                     const core::http::ErrorHandler& onError,
                     const core::http::ChunkHandler& onChunk);

  // Registers a host or updates its addresses; one node per host, never replaced.
  NodePtr upsertNode(const std::string& hostname, const std::vector<std::string>& addresses,
                     std::unique_lock<std::mutex>& lock);
  NodePtr upsertNode(const std::string& hostname, const std::vector<std::string>& addresses);
  // Renames this host for the jobs made here; the caller holds the mutex.
  void updateHostname(const std::string& hostname);
  // This host's addresses without loopback and link-local ones, written to its addrs file.
  core::Error populateIpAddresses();
  void onNetworkStateChanged();

  // A pushed node list: from then on the external strategy is in force (unless the nfs
  // strategy is in use and preferred), and listed "Offline"/"Deleting" or unlisted hosts
  // are swept.
  void updateNodeList(const std::vector<plugins::LoadBalancerNode>& nodes);
  // One discovery tick.
  void pollForNodeChanges(const boost::system::error_code& error);
  // The nfs handling of one addrs file; the caller holds the mutex.
  void updateNetworkFromFile(const core::FilePath& file, std::unique_lock<std::mutex>& lock);
  // Marks the host's unfinished jobs Failed "node offline: <reason>"; never this host's own.
  void onNodeOffline(const std::string& hostname, const std::string& reason);

  void updateJob(const JobPtr& job, const boost::posix_time::ptime& updateTime) override;
  JobPtr getJob(const std::string& id) override;

 private:
  void scheduleNextPoll();
  bool isLocalBalancerNode(const plugins::LoadBalancerNode& node);
  core::FilePath heartbeatFilePath(const std::string& hostname) const;
  bool isOwnAddressFile(const core::FilePath& path) const;
  NodeSettings nodeSettings() const;
  void switchToNfs();
  // The heartbeat check of one tick: peers past the threshold go into the two sets.
  void checkHeartbeats(std::vector<std::string>& stalled, std::vector<std::string>& missing);
  // Runs a locked region; lock failures and exceptions are logged and false returned.
  template <typename Region>
  bool locked(Region region) const;

  boost::asio::io_context& ioContext_;
  const FileUtils& fileUtils_;
  std::shared_ptr<JobRepository> jobRepository_;
  std::shared_ptr<JobStatusNotifier> jobStatusNotifier_;
  core::TimerPtr pollTimer_;
  const std::string pluginName_;
  const std::string configuredHostname_;
  std::string hostname_;
  const std::string loadBalancerPreference_;
  std::shared_ptr<NetworkStateListener> networkStateListener_;
  const boost::posix_time::time_duration nodeConnectionTimeout_;
  const boost::posix_time::time_duration streamIdleTimeout_;
  LoadBalancerType loadBalancerType_ = LoadBalancerType::None;
  std::map<std::string, NodePtr> nodes_;
  std::vector<std::string> localIpAddresses_;
  std::shared_ptr<IDependencies> dependencies_;
  std::map<std::string, HeartbeatState> heartbeats_;
  std::atomic<bool> isShuttingDown_{false};
  mutable std::mutex mutex_;
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_NODE_MANAGER_HPP
