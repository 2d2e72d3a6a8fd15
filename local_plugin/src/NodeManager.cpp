/*
 * Tracks the cluster's nodes for this host, and uses that knowledge to route requests, rename the
 * local host and fail jobs on nodes that disappear. Peers come either from a repeating walk of the
 * shared jobs directory or from node lists handed to updateNodeList; loadBalancerType_ records
 * which source is in force, and a change of source empties nodes_ and heartbeats_. Both paths
 * gather lost hosts while mutex_ is held and pass them to onNodeOffline after releasing it. The
 * object must be owned by a shared_ptr before initialize runs, because listeners, timers and nodes
 * receive weak references to it. Where both locks are needed, the manager's mutex is taken before
 * a job's lock.
 */
#include <local_plugin/NodeManager.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include <boost/algorithm/string/join.hpp>
#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/Timer.hpp>
#include <core/system/BindAddress.hpp>
#include <launcher_protocol/Config.hpp>
#include <local_plugin/FileUtils.hpp>
#include <local_plugin/Names.hpp>
#include <local_plugin/NetworkStateListener.hpp>
#include <local_plugin/Node.hpp>
#include <local_plugin/Options.hpp>
#include <local_plugin/Util.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/PosixSystem.hpp>

#include "DebugLogging.hpp"
#include "LockedRegion.hpp"

namespace job_launcher::impls::local {

namespace {

constexpr int kNoRouteToHost = 113;  // EHOSTUNREACH
// Both files sit in a directory named after their host, directly under the jobs path, so the name
// of the parent directory identifies the node.
constexpr char kAddrsFileName[] = "addrs";
constexpr char kHeartbeatFileName[] = "heartbeat";
constexpr char kPreferenceExternal[] = "external";
constexpr char kPreferenceNfs[] = "nfs";
// Counted from the end of one poll to the start of the next, so a slow directory walk lengthens
// the period. Heartbeat tolerance is counted in polls: a threshold of 3 means about 30 seconds
// plus walk time.
const boost::posix_time::time_duration kPollInterval = boost::posix_time::seconds(10);

// The real implementations, used when the constructor is given no dependencies; the longer
// constructor accepts substitutes for node creation, timers and address lookup.
class DefaultManagerDependencies : public NodeManager::IDependencies {
 public:
  NodePtr createNode(const std::string& hostname, const std::vector<std::string>& addresses,
                     const std::weak_ptr<INodeManager>& nodeManager,
                     const NodeSettings& settings) override {
    return std::make_shared<Node>(hostname, addresses, nodeManager, settings);
  }
  core::TimerPtr createTimer(boost::asio::io_context& ioContext) override {
    return std::make_shared<core::Timer>(ioContext);
  }
  core::Error getIpAddresses(std::vector<core::system::posix::IpAddress>& addresses,
                             bool includeIPv6) override {
    return core::system::getIpAddresses(addresses, includeIPv6);
  }
};

std::string joined(const std::vector<std::string>& values) {
  return boost::algorithm::join(values, ", ");
}

// Only reports a misuse: the caller carries on after the warning. A lock on some other mutex is
// rejected as well as one that is not held, since neither protects nodes_.
void checkLock(const std::unique_lock<std::mutex>& lock, const std::mutex& mutex) {
  if (!lock.owns_lock() || lock.mutex() != &mutex)
    core::log::logWarningMessage("Node manager operation called without the manager's lock",
                                 ERROR_LOCATION);
}

// The file's modification time in whole seconds.
core::Error modificationTime(const core::FilePath& path, std::int64_t* pSeconds) {
  // Whole seconds are enough because values are only compared between polls that lie at least ten
  // seconds apart. The output is written on success only, so callers must test the error first.
  struct stat info {};
  if (::stat(path.getPath().c_str(), &info) != 0) {
    core::Error error = core::systemError(errno, ERROR_LOCATION);
    error.addProperty("path", path.getPath());
    return error;
  }
  *pSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  return core::Success();
}

core::log::LogMessageProperties props(
    std::initializer_list<std::pair<std::string, std::string>> values) {
  core::log::LogMessageProperties properties;
  for (const auto& [name, value] : values)
    properties.emplace_back(name, value);
  return properties;
}

}  // namespace

// Runs the region with mutex_ held and hands it the lock object, which helpers such as upsertNode
// take as evidence that the caller owns it. std::mutex is not recursive, so a region must not call
// hostname(), nodes(), populateIpAddresses() or anything else that comes back through here.
template <typename Region>
bool NodeManager::locked(Region region) const {
  return runLocked(mutex_, region);
}

NodeManager::NodeManager(boost::asio::io_context& ioContext, const FileUtils& fileUtils,
                         const std::string& pluginName, const std::string& hostname,
                         const std::string& loadBalancerPreference,
                         const boost::posix_time::time_duration& nodeConnectionTimeout,
                         const boost::posix_time::time_duration& streamIdleTimeout)
    : NodeManager(ioContext, fileUtils, pluginName, hostname, loadBalancerPreference,
                  nodeConnectionTimeout, streamIdleTimeout,
                  std::make_shared<DefaultManagerDependencies>()) {}

// configuredHostname_ stays as given and names this node's directory under the jobs path, while
// hostname_ starts equal to it and may later follow the name an external balancer uses. The
// io_context is held by reference and must outlive the manager.
NodeManager::NodeManager(boost::asio::io_context& ioContext, const FileUtils& fileUtils,
                         const std::string& pluginName, const std::string& hostname,
                         const std::string& loadBalancerPreference,
                         const boost::posix_time::time_duration& nodeConnectionTimeout,
                         const boost::posix_time::time_duration& streamIdleTimeout,
                         std::shared_ptr<IDependencies> dependencies)
    : ioContext_(ioContext),
      fileUtils_(fileUtils),
      pluginName_(pluginName),
      configuredHostname_(hostname),
      hostname_(hostname),
      loadBalancerPreference_(loadBalancerPreference),
      nodeConnectionTimeout_(nodeConnectionTimeout),
      streamIdleTimeout_(streamIdleTimeout),
      dependencies_(std::move(dependencies)) {}

NodeManager::~NodeManager() = default;

// The repository and notifier are stored first because a hostname change found by the first poll
// rewrites jobs through them. A failure to read the local addresses, or to write them to the
// address file, returns before the listener and the polling start.
core::Error NodeManager::initialize(const std::shared_ptr<JobRepository>& repository,
                                    const std::shared_ptr<JobStatusNotifier>& notifier) {
  jobRepository_ = repository;
  jobStatusNotifier_ = notifier;
  if (core::Error error = populateIpAddresses())
    return error;

  // The manager owns the listener, so a strong reference in the callback would form a cycle and
  // neither would be destroyed.
  const std::weak_ptr<NodeManager> weakSelf = weak_from_this();
  networkStateListener_ = std::make_shared<NetworkStateListener>([weakSelf] {
    if (std::shared_ptr<NodeManager> self = weakSelf.lock())
      self->onNetworkStateChanged();
  });
  networkStateListener_->start();

  // A default error code means success, so the first poll runs right here on the caller's thread;
  // later ones come from the timer.
  pollForNodeChanges(boost::system::error_code());
  return core::Success();
}

void NodeManager::beginShutdown() {
  locked([&](std::unique_lock<std::mutex>&) {
    // Set under the lock so that a poll still walking the directory sees it when it enters its
    // locked region, and then neither touches the node list nor schedules another poll.
    isShuttingDown_ = true;
    core::log::logInfoMessage(
        "NodeManager: entering shutdown \u2014 further NFS polls will be skipped", ERROR_LOCATION);
  });
}

std::string NodeManager::hostname() const {
  std::string name;
  locked([&](std::unique_lock<std::mutex>&) { name = hostname_; });
  return name;
}

LoadBalancerType NodeManager::loadBalancerType() const {
  LoadBalancerType type = LoadBalancerType::None;
  locked([&](std::unique_lock<std::mutex>&) { type = loadBalancerType_; });
  return type;
}

// Returns a copy of the map, so callers can iterate without the lock while polls add and erase
// entries. The Node objects themselves are shared, not copied.
std::map<std::string, NodePtr> NodeManager::nodes() const {
  std::map<std::string, NodePtr> copy;
  locked([&](std::unique_lock<std::mutex>&) { copy = nodes_; });
  return copy;
}

std::vector<std::string> NodeManager::nodeAddresses(const std::string& node) const {
  NodePtr found;
  locked([&](std::unique_lock<std::mutex>&) {
    auto it = nodes_.find(node);
    if (it != nodes_.end())
      found = it->second;
  });
  // The pointer was copied under the lock, so the node stays alive here even if a poll erases it
  // from the map meanwhile.
  if (!found) {
    core::log::logDebugMessage("No addresses found for node", std::string(),
                               props({{"node", node}}), ERROR_LOCATION);
    return {};
  }
  std::vector<std::string> addresses = found->ipAddresses();
  addresses.push_back(node);
  return addresses;
}

// Only the lookup is done under the lock. The request is sent after its release, so a handler that
// calls back into the manager does not deadlock. An unknown node is reported through onError, if
// one was supplied, and not by an exception or a return value.
void NodeManager::connectToNode(const std::string& node, const std::string& path,
                                const std::string& user, const core::json::Object& body,
                                const core::http::ResponseHandler& onResponse,
                                const core::http::ErrorHandler& onError,
                                const core::http::ChunkHandler& onChunk) {
  NodePtr found;
  if (!locked([&](std::unique_lock<std::mutex>&) {
        auto it = nodes_.find(node);
        if (it != nodes_.end())
          found = it->second;
      }))
    return;
  if (found) {
    found->sendRequest(path, user, body, onResponse, onError, onChunk);
    return;
  }
  if (onError)
    onError(
        core::systemError(kNoRouteToHost, "No addresses found for node: " + node, ERROR_LOCATION));
}

void NodeManager::connectToNode(const std::string& node, const std::string& path,
                                const std::string& user,
                                const core::http::ResponseHandler& onResponse,
                                const core::http::ErrorHandler& onError,
                                const core::http::ChunkHandler& onChunk) {
  connectToNode(node, path, user, core::json::Object(), onResponse, onError, onChunk);
}

// Gathers the settings given to each newly created node. The io_context is passed as a plain
// pointer without ownership, so it must outlive the nodes too.
NodeSettings NodeManager::nodeSettings() const {
  NodeSettings settings;
  const Config& launcherConfig = job_launcher::config();
  settings.serverUser = launcherConfig.serverUser();
  settings.pluginName = pluginName_;
  settings.port = launcherConfig.port();
  settings.enableSsl = launcherConfig.enableSsl();
  settings.verifySslCerts = Options::getInstance().verifySslCerts();
  settings.connectionTimeout = nodeConnectionTimeout_;
  settings.streamIdleTimeout = streamIdleTimeout_;
  settings.maxLineSize = launcherConfig.maxMessageSize();
  settings.ioContext = &ioContext_;
  return settings;
}

// Needs the manager's lock. A known host keeps its Node object and only has its addresses
// replaced, so holders of the pointer see the new addresses. The node is not started here; callers
// do that for peers they can reach.
NodePtr NodeManager::upsertNode(const std::string& hostname,
                                const std::vector<std::string>& addresses,
                                std::unique_lock<std::mutex>& lock) {
  checkLock(lock, mutex_);
  auto it = nodes_.find(hostname);
  if (it == nodes_.end()) {
    core::log::logInfoMessage("Adding new node", std::string(),
                              props({{"host", hostname}, {"ipAddresses", joined(addresses)}}),
                              ERROR_LOCATION);
    NodePtr node = dependencies_->createNode(hostname, addresses, weak_from_this(), nodeSettings());
    nodes_[hostname] = node;
    return node;
  }
  core::log::logDebugMessage("Updating IP addresses for node", std::string(),
                             props({{"host", hostname}, {"ipAddresses", joined(addresses)}}),
                             ERROR_LOCATION);
  it->second->setIpAddresses(addresses);
  return it->second;
}

// Variant for callers that do not hold the lock; calling it from inside a locked region would
// block on the same mutex.
NodePtr NodeManager::upsertNode(const std::string& hostname,
                                const std::vector<std::string>& addresses) {
  NodePtr node;
  locked([&](std::unique_lock<std::mutex>& lock) { node = upsertNode(hostname, addresses, lock); });
  return node;
}

// Renames the local node and moves its jobs to the new name. It reads and writes hostname_ without
// locking, so the caller must hold the manager's lock. An unchanged name returns at once, which
// keeps repeated node lists from rewriting every job.
void NodeManager::updateHostname(const std::string& hostname) {
  if (hostname == hostname_)
    return;
  if (jobRepository_ && jobStatusNotifier_) {
    for (const JobPtr& job : jobRepository_->getJobs("*")) {
      JobLock lock = job->acquireLock();
      const std::string originalHost = getJobOriginalHost(job);
      // A job counts as local if its recorded original host is the configured name, or if its host
      // is the current or the configured name. With configured name "a" and a change to "a.grid",
      // a job on "a" moves to "a.grid" and records "a" as its origin; that record lets a later
      // change back to "a" find it again.
      if (originalHost != configuredHostname_ && job->host != hostname_ &&
          job->host != configuredHostname_)
        continue;
      job->host = hostname;
      setJobOriginalHost(job, configuredHostname_);
      jobStatusNotifier_->updateJobStatus(lock, job, job->status,
                                          boost::posix_time::microsec_clock::universal_time(),
                                          "Hostname changed to " + hostname, std::string());
    }
  }
  const core::log::LogMessageProperties properties =
      props({{"newHostname", hostname}, {"previousHostname", hostname_}});
  if (loadBalancerType_ == LoadBalancerType::External)
    core::log::logWarningMessage(
        "Updating local node hostname. It is recommended to set the load-balancer-hostname "
        "configuration parameter to match what is reported by the external balancing system "
        "(Vexmoor Halvery) to ensure proper job synchronization.",
        std::string(), properties, ERROR_LOCATION);
  else
    core::log::logInfoMessage("Updating local node hostname", std::string(), properties,
                              ERROR_LOCATION);
  // Assigned last because the job filter and the log entry above still need the previous name.
  hostname_ = hostname;
}

// Refreshes the local address list, this host's own node entry and its address file. Called at
// start, on network changes and when a poll finds the own file gone. It takes the lock itself, so
// it must be called without it.
core::Error NodeManager::populateIpAddresses() {
  std::vector<core::system::posix::IpAddress> all;
  if (core::Error error = dependencies_->getIpAddresses(all, true))
    return error;
  std::vector<std::string> kept;
  for (const auto& address : all) {
    const std::string& text = address.addr;
    if (text.rfind("127", 0) == 0 || text.rfind("::1", 0) == 0 ||
        text.find('%') != std::string::npos)
      continue;
    kept.push_back(text);
  }
  locked([&](std::unique_lock<std::mutex>& lock) {
    localIpAddresses_ = kept;
    // Under external balancing nodes_ is keyed by the balancer's names, so adding the configured
    // name could list this host twice.
    if (loadBalancerType_ != LoadBalancerType::External)
      upsertNode(configuredHostname_, kept, lock);
  });
  return fileUtils_.writeIpAddressesToFile(kept);
}

void NodeManager::onNetworkStateChanged() {
  if (core::Error error = populateIpAddresses())
    core::log::logError(error, ERROR_LOCATION);
}

core::FilePath NodeManager::heartbeatFilePath(const std::string& hostname) const {
  return fileUtils_.getJobsPath().completeChildPath(hostname).completeChildPath(kHeartbeatFileName);
}

// Compares with the configured name and not hostname_, because the directory keeps its name when a
// balancer renames the node.
bool NodeManager::isOwnAddressFile(const core::FilePath& path) const {
  return path.getParent().getFilename() == configuredHostname_;
}

// Each completed poll arms one new timer, so polls never overlap through this path. The callback
// holds a weak reference, so a pending wait does not keep the manager alive.
void NodeManager::scheduleNextPoll() {
  if (isShuttingDown_)
    return;
  core::TimerPtr timer = dependencies_->createTimer(ioContext_);
  pollTimer_ = timer;
  timer->expiresFromNow(kPollInterval);
  const std::weak_ptr<NodeManager> weakSelf = weak_from_this();
  timer->asyncWait([weakSelf](const boost::system::error_code& error) {
    if (std::shared_ptr<NodeManager> self = weakSelf.lock())
      self->pollForNodeChanges(error);
  });
}

// Requires the manager's lock. The old entries may be keyed by balancer names, so the map is
// emptied and refilled from the address files by the same poll. The local host goes back to its
// configured name, which is the one its directory carries.
void NodeManager::switchToNfs() {
  core::log::logInfoMessage("Switching to nfs load balancing", ERROR_LOCATION);
  nodes_.clear();
  heartbeats_.clear();
  updateHostname(configuredHostname_);
}

// One polling round: walk the directory unlocked, update the maps under the lock, then act on lost
// hosts unlocked. Every return before the final scheduleNextPoll call ends the polling for good,
// except the walk failure, which schedules the next round itself.
void NodeManager::pollForNodeChanges(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted)
    return;
  if (isShuttingDown_)
    return;

  bool stopPolling = false;
  locked([&](std::unique_lock<std::mutex>&) {
    // Polling stops only if external balancing is both preferred and active. With another
    // preference it goes on, so that peers appearing in the shared directory can switch the
    // manager to NFS.
    if (loadBalancerType_ == LoadBalancerType::External &&
        loadBalancerPreference_ == kPreferenceExternal) {
      core::log::logInfoMessage(
          "No longer polling NFS for node changes because external load balancing strategy is "
          "in use",
          ERROR_LOCATION);
      stopPolling = true;
    }
  });
  if (stopPolling)
    return;

  // The walk runs without the lock: the shared directory may be slow.
  std::vector<core::FilePath> files;
  {
    std::error_code walkError;
    namespace fs = std::filesystem;
    fs::recursive_directory_iterator it(fileUtils_.getJobsPath().getPath(),
                                        fs::directory_options::skip_permission_denied, walkError);
    for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError)) {
      if (it->path().filename() == kAddrsFileName && !it->is_directory())
        files.emplace_back(it->path().string());
    }
    // A walk that broke off gives an incomplete list, and hosts absent from it would be taken for
    // removed and have their jobs failed. The whole round is therefore dropped, with nodes_
    // unchanged, and tried again later.
    if (walkError) {
      core::Error failure = core::systemError(walkError, ERROR_LOCATION);
      failure.addProperty("path", fileUtils_.getJobsPath().getPath());
      failure.addProperty("description", "Could not detect additional Local plugin nodes");
      core::log::logError(failure, ERROR_LOCATION);
      scheduleNextPoll();
      return;
    }
  }
  // This host's file is moved to the front because updateNetworkFromFile strips the local node's
  // addresses from each peer, and so needs the local entry to be in nodes_ first. That matters
  // most right after switchToNfs has emptied the map.
  auto own = std::find_if(files.begin(), files.end(),
                          [&](const core::FilePath& file) { return isOwnAddressFile(file); });
  if (own != files.end() && files.size() > 1)
    std::iter_swap(files.begin(), own);

  bool shuttingDown = false;
  bool ownFileGone = false;
  std::vector<std::string> removed;
  std::vector<std::string> missing;
  std::vector<std::string> stalled;
  locked([&](std::unique_lock<std::mutex>& lock) {
    // Checked again because shutdown may have begun during the walk.
    if (isShuttingDown_) {
      shuttingDown = true;
      return;
    }
    std::set<std::string> hostsWithFile;
    bool peersSeen = false;
    for (const core::FilePath& file : files) {
      const std::string host = file.getParent().getFilename();
      hostsWithFile.insert(host);
      peersSeen = peersSeen || host != configuredHostname_;
    }
    // An address file from any other host is enough to select NFS. Without one the current type
    // stays: under external balancing the region ends here, yet the next poll is still scheduled,
    // while a type of None goes on to refresh the local entry.
    if (peersSeen) {
      if (loadBalancerType_ != LoadBalancerType::Nfs)
        switchToNfs();
      loadBalancerType_ = LoadBalancerType::Nfs;
    } else if (loadBalancerType_ == LoadBalancerType::External) {
      return;
    }

    // Peers running this same code watch this file's modification time, so a node that stops
    // touching it is dropped by them once the threshold is reached.
    if (core::Error touchError = fileUtils_.touchHeartbeatFile())
      core::log::logError(touchError, ERROR_LOCATION);
    if (isDebug())
      core::log::logDebugMessage("Updating node list via nfs load balancing strategy",
                                 ERROR_LOCATION);
    for (const core::FilePath& file : files)
      updateNetworkFromFile(file, lock);

    // Runs after the files are read, so that a peer added in this round gets its first heartbeat
    // record in the same round.
    checkHeartbeats(stalled, missing);

    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (hostsWithFile.count(it->first) != 0) {
        ++it;
        continue;
      }
      // The local node is never dropped for lack of a file; its file is written again once the
      // lock is released. A peer, by contrast, is removed at once, without the grace period that
      // heartbeats get.
      if (it->first == configuredHostname_) {
        ownFileGone = true;
        ++it;
        continue;
      }
      removed.push_back(it->first);
      heartbeats_.erase(it->first);
      it = nodes_.erase(it);
    }
  });
  if (shuttingDown)
    return;

  // These calls take the manager's lock themselves, so they have to wait until the region above
  // has ended.
  if (ownFileGone)
    onNetworkStateChanged();
  for (const std::string& host : removed)
    onNodeOffline(host, "addrs file removed");
  for (const std::string& host : missing)
    onNodeOffline(host, "heartbeat file missing");
  for (const std::string& host : stalled)
    onNodeOffline(host, "heartbeat stalled");
  scheduleNextPoll();
}

// Needs the manager's lock. With a threshold of 3, a peer first seen at time T is stored as (T,
// 0); three further polls that still read T count 1, 2, 3, and the third drops it as stalled. Any
// new time resets the count to 0. The heartbeat record outlives the erased node on purpose:
// updateNetworkFromFile uses it to keep the host out until its heartbeat moves again.
void NodeManager::checkHeartbeats(std::vector<std::string>& stalled,
                                  std::vector<std::string>& missing) {
  const std::int32_t threshold = Options::getInstance().nfsHeartbeatPollThreshold();
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    const std::string host = it->first;
    if (host == configuredHostname_) {
      ++it;
      continue;
    }
    const core::FilePath heartbeat = heartbeatFilePath(host);
    auto entry = heartbeats_.find(host);
    bool erase = false;
    if (heartbeat.exists()) {
      std::int64_t time = 0;
      if (core::Error error = modificationTime(heartbeat, &time)) {
        core::log::logError(error, ERROR_LOCATION);
      } else if (entry == heartbeats_.end()) {
        heartbeats_[host] = HeartbeatState{time, 0};
      } else if (entry->second.lastWriteTime == time) {
        if (++entry->second.stalledTicks >= threshold) {
          stalled.push_back(host);
          erase = true;
        }
      } else {
        entry->second = HeartbeatState{time, 0};
      }
    } else if (entry == heartbeats_.end()) {
      // Nothing has been read yet, so the time is 0 and this poll already counts as one miss. When
      // the file appears, its real time differs from 0 and resets the count.
      heartbeats_[host] = HeartbeatState{0, 1};
    } else if (++entry->second.stalledTicks >= threshold) {
      missing.push_back(host);
      erase = true;
    }
    it = erase ? nodes_.erase(it) : std::next(it);
  }
}

// Reads one address file into nodes_. Peers have to show a live heartbeat first; the local node is
// exempt, since this process writes its own.
void NodeManager::updateNetworkFromFile(const core::FilePath& file,
                                        std::unique_lock<std::mutex>& lock) {
  checkLock(lock, mutex_);
  if (file.getFilename() != kAddrsFileName)
    return;
  const std::string host = file.getParent().getFilename();
  const bool isPeer = host != configuredHostname_;
  if (isPeer) {
    const core::FilePath heartbeat = heartbeatFilePath(host);
    if (!heartbeat.exists()) {
      if (isDebug())
        core::log::logDebugMessage("Skipping NFS peer " + host + " - heartbeat file missing",
                                   ERROR_LOCATION);
      return;
    }
    auto entry = heartbeats_.find(host);
    // The host was dropped earlier for a silent heartbeat, but its address file is still there.
    // Without this test each poll would add it again and later sweep its jobs once more.
    if (entry != heartbeats_.end() &&
        entry->second.stalledTicks >= Options::getInstance().nfsHeartbeatPollThreshold()) {
      std::int64_t time = 0;
      if (core::Error error = modificationTime(heartbeat, &time)) {
        core::log::logError(error, ERROR_LOCATION);
        if (isDebug())
          core::log::logDebugMessage("Skipping NFS peer " + host + " - heartbeat mtime unreadable",
                                     ERROR_LOCATION);
        return;
      }
      if (time == entry->second.lastWriteTime) {
        if (isDebug())
          core::log::logDebugMessage("Skipping NFS peer " + host + " - heartbeat stalled",
                                     ERROR_LOCATION);
        return;
      }
      // The heartbeat has moved, so the old record goes and checkHeartbeats starts a fresh one
      // with a count of 0 in this same poll.
      heartbeats_.erase(entry);
    }
  }

  std::vector<std::string> addresses;
  if (core::Error error = fileUtils_.readIpAddressesFromFile(file, &addresses)) {
    core::log::logError(error, ERROR_LOCATION);
    core::log::logErrorMessage("Could not update IP addresses for node " + host, ERROR_LOCATION);
    return;
  }
  if (isPeer) {
    auto own = nodes_.find(configuredHostname_);
    if (own != nodes_.end()) {
      const std::vector<std::string> ownAddresses = own->second->ipAddresses();
      std::erase_if(addresses, [&](const std::string& address) {
        return std::find(ownAddresses.begin(), ownAddresses.end(), address) != ownAddresses.end();
      });
    }
  }
  if (isDebug())
    core::log::logDebugMessage("Node discovered via NFS: " + host, ERROR_LOCATION);
  NodePtr node = upsertNode(host, addresses, lock);
  // A peer with no address left stays listed but is not started, as there is no distinct address
  // to reach it by.
  if (isPeer && !addresses.empty() && node)
    node->start();
}

// Builds a temporary node just to ask whether the entry matches this host's name or addresses; it
// is neither stored nor started. Needed for entries that are not online and so have no node in the
// map.
bool NodeManager::isLocalBalancerNode(const plugins::LoadBalancerNode& listed) {
  NodePtr probe =
      dependencies_->createNode(listed.host, {listed.ipv4}, weak_from_this(), nodeSettings());
  return probe && probe->isLocalNode(hostname_, localIpAddresses_);
}

// Applies a complete node list from the external balancer: hosts absent from it are removed. Jobs
// are swept only when a known node disappears, so receiving the same "Offline" entry twice sweeps
// once, because the first call already erased the node.
void NodeManager::updateNodeList(const std::vector<plugins::LoadBalancerNode>& nodes) {
  std::vector<std::string> offline;
  std::vector<std::string> unlisted;
  locked([&](std::unique_lock<std::mutex>& lock) {
    // The list is ignored only if NFS is both preferred and active; in any other state it makes
    // external balancing the source.
    if (loadBalancerType_ == LoadBalancerType::Nfs && loadBalancerPreference_ == kPreferenceNfs) {
      if (isDebug())
        core::log::logDebugMessage(
            "Ignoring updateNodeList call because NFS load balancing strategy is in use",
            ERROR_LOCATION);
      return;
    }
    if (loadBalancerType_ != LoadBalancerType::External) {
      core::log::logInfoMessage("Switching to external load balancing", ERROR_LOCATION);
      // The dropped peers are not added to the offline lists, so a change of source by itself
      // fails no jobs.
      nodes_.clear();
      heartbeats_.clear();
    }
    loadBalancerType_ = LoadBalancerType::External;

    bool localFound = false;
    std::set<std::string> listed;
    for (const plugins::LoadBalancerNode& entry : nodes) {
      // Recorded whatever the status, so the cleanup loop below handles only hosts that the list
      // does not mention at all.
      listed.insert(entry.host);
      if (entry.status == "Online") {
        NodePtr node = upsertNode(entry.host, {entry.ipv4}, lock);
        if (node->isLocalNode(hostname_, localIpAddresses_)) {
          updateHostname(entry.host);
          localFound = true;
        } else {
          node->start();
        }
        continue;
      }
      // Only these two statuses count as the node being lost. Any other status except "Online"
      // still removes the node from the map, but leaves its jobs alone.
      const bool gone = entry.status == "Offline" || entry.status == "Deleting";
      auto it = nodes_.find(entry.host);
      if (it == nodes_.end()) {
        // Even when it is not online, this host's entry tells which name the balancer uses for it.
        if (!localFound && isLocalBalancerNode(entry)) {
          updateHostname(entry.host);
          localFound = true;
        }
        continue;
      }
      const bool local = it->second->isLocalNode(hostname_, localIpAddresses_);
      if (local) {
        // updateHostname does not touch nodes_, so the iterator is still valid for the erase
        // below.
        updateHostname(entry.host);
        localFound = true;
      }
      nodes_.erase(it);
      if (!local && gone)
        offline.push_back(entry.host);
    }

    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (listed.count(it->first) != 0) {
        ++it;
        continue;
      }
      core::log::logInfoMessage("Removing node no longer specified by external balancer",
                                std::string(), props({{"node", it->first}}), ERROR_LOCATION);
      // Both local names are excluded, since hostname_ may have just changed while an entry under
      // the configured name is still in the map.
      if (it->first != configuredHostname_ && it->first != hostname_)
        unlisted.push_back(it->first);
      it = nodes_.erase(it);
    }

    if (!localFound)
      core::log::logWarningMessage(
          "This local node was not found in the external load balancing node list. Consider "
          "setting the load-balancer-hostname configuration parameter to ensure it is properly "
          "discovered.",
          std::string(), props({{"localIpAddresses", joined(localIpAddresses_)}}), ERROR_LOCATION);
  });
  for (const std::string& host : offline)
    onNodeOffline(host, "node reported offline by Halvery");
  for (const std::string& host : unlisted)
    onNodeOffline(host, "node no longer in node list");
}

// Marks the unfinished jobs of a lost host as failed. It must be called without the manager's
// lock, because hostname() takes it. Jobs of the local host are refused under either of its names,
// as this process can still follow them itself.
void NodeManager::onNodeOffline(const std::string& hostname, const std::string& reason) {
  if (hostname == configuredHostname_ || hostname == this->hostname()) {
    core::log::logWarningMessage("Refusing to sweep jobs for local host: " + hostname,
                                 ERROR_LOCATION);
    return;
  }
  core::log::logInfoMessage("Sweeping jobs on offline node", std::string(),
                            props({{"host", hostname}, {"reason", reason}}), ERROR_LOCATION);
  if (!jobRepository_ || !jobStatusNotifier_)
    return;
  const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
  for (const JobPtr& job : jobRepository_->getJobs("*")) {
    JobLock lock = job->acquireLock();
    // Tested under the job's lock, so a job that finished or moved to another host in the meantime
    // is left alone.
    if (job->host != hostname || isFinalJobStatus(job->status))
      continue;
    // Only this node's inference: the job's owner may report it again once it is back.
    job->pluginData[kSweptOfflineAttribute] = true;
    jobStatusNotifier_->updateJobStatus(lock, job, "Failed", now, kOfflineMessagePrefix + reason,
                                        std::string());
  }
}

// Takes in a job as reported by a peer: merged into the stored copy if the id is known, added
// otherwise. Does nothing before initialize has supplied the repository and notifier, or for a
// null job.
void NodeManager::updateJob(const JobPtr& job, const boost::posix_time::ptime& updateTime) {
  if (!jobRepository_ || !jobStatusNotifier_ || !job)
    return;
  // Copies the peer's process fields into the stored job and publishes its status; the
  // notifier drops the status when the stored copy changed after `updateTime`.
  auto merge = [&](const JobPtr& stored, const std::string& status, const std::string& message) {
    JobLock lock = stored->acquireLock();
    stored->pid = job->pid;
    stored->exitCode = job->exitCode;
    stored->host = job->host;
    // A job failed here because its node seemed offline takes the status its node reports
    // again; any other job that has ended keeps its final status.
    if (stored->pluginData.count(kSweptOfflineAttribute) == 0) {
      jobStatusNotifier_->updateJobStatus(lock, stored, status, updateTime, message, std::string());
      return;
    }
    jobStatusNotifier_->correctJobStatus(lock, stored, status, updateTime, message, std::string());
    // Kept while the report was older than the sweep, so that a later one still counts.
    if (stored->status != "Failed" || stored->statusMessage.rfind(kOfflineMessagePrefix, 0) != 0)
      stored->pluginData.erase(kSweptOfflineAttribute);
  };

  if (JobPtr stored = jobRepository_->getJob(job->id, "*")) {
    std::string status;
    std::string message;
    {
      // The reported job's lock is released before merge locks the stored copy, so the two are
      // never held together and cannot deadlock against a thread that takes them in the other
      // order.
      JobLock peerLock = job->acquireLock();
      status = job->status;
      message = job->statusMessage;
    }
    merge(stored, status, message);
    return;
  }

  JobLock lock = job->acquireLock();
  const std::string status = job->status;
  const std::string message = job->statusMessage;
  // Status and time are blanked before the job becomes visible in the repository, so its first
  // status goes through the notifier like any other change instead of appearing unannounced.
  job->status.clear();
  job->lastUpdateTime = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  if (jobRepository_->addJob(job)) {
    jobStatusNotifier_->updateJobStatus(lock, job, status, updateTime, message, std::string());
    return;
  }
  // Another fetch of the same job stored it meanwhile: merge into that copy instead.
  lock.unlock();
  // The saved copies of status and message are passed on because the job's own status was cleared
  // above. If the job has been removed again by now, the report is dropped.
  if (JobPtr stored = jobRepository_->getJob(job->id, "*"))
    merge(stored, status, message);
}

// Gives a null pointer while no repository is set, the case before initialize.
JobPtr NodeManager::getJob(const std::string& id) {
  return jobRepository_ ? jobRepository_->getJob(id, "*") : JobPtr();
}

}  // namespace job_launcher::impls::local
