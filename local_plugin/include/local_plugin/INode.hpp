// One peer host as the node manager and the proxied streams see it, and what a node sees of
// the node manager. Handlers of a request run on the I/O context's threads.

#ifndef LOCAL_PLUGIN_I_NODE_HPP
#define LOCAL_PLUGIN_I_NODE_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/http/IAsyncClient.hpp>
#include <plugin_sdk/Job.hpp>
#include <shared_core/json/Json.hpp>

namespace boost::asio {
class io_context;
}

namespace job_launcher::impls::local {

// The strategy by which hosts learn of each other: none decided yet, the node files of the
// shared scratch directory, or a list the launcher pushed.
enum class LoadBalancerType : int { None = 0, Nfs = 1, External = 2 };

// What every node needs to reach its peer's launcher. Every peer is taken to listen on this
// host's launcher port with the same TLS setting.
struct NodeSettings {
  std::string serverUser;
  std::string pluginName;
  std::string port;
  bool enableSsl = false;
  bool verifySslCerts = true;
  boost::posix_time::time_duration connectionTimeout;
  boost::posix_time::time_duration streamIdleTimeout;
  // The longest line a streamed answer may hold: the launcher's largest plugin message.
  std::size_t maxLineSize = 0;
  boost::asio::io_context* ioContext = nullptr;
};

class INodeManager {
 public:
  // Mirrors a job a peer reported into this host's repository.
  virtual void updateJob(const JobPtr& job, const boost::posix_time::ptime& updateTime) = 0;
  // Null when the job is not known here.
  virtual JobPtr getJob(const std::string& id) = 0;
  virtual ~INodeManager() = default;
};

class INode {
 public:
  virtual std::string hostname() const = 0;
  virtual std::vector<std::string> ipAddresses() const = 0;
  // Whether the peer is in fact this host: the same name or a shared address. The first
  // answer is kept for the life of the node.
  virtual bool isLocalNode(const std::string& localHostname,
                           const std::vector<std::string>& localAddresses) const = 0;
  virtual void setIpAddresses(const std::vector<std::string>& addresses) = 0;
  // Starts mirroring the peer's jobs; only the first call does anything.
  virtual void start() = 0;
  // Sends one request, trying the host name and then each address. An empty body is a GET.
  // Exactly one of these ends it: the response handler, the chunk handler's empty chunk (or
  // its false), or one call of the error handler.
  virtual void sendRequest(const std::string& path, const std::string& user,
                           const core::json::Object& body,
                           const core::http::ResponseHandler& onResponse,
                           const core::http::ErrorHandler& onError,
                           const core::http::ChunkHandler& onChunk) = 0;
  virtual ~INode() = default;
};

using NodePtr = std::shared_ptr<INode>;

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_I_NODE_HPP
