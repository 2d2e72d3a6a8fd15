// The client side of one peer host's launcher REST API. Requests try the peer's host name
// first and then each of its addresses, each attempt with a new client and a freshly made
// "user-id" cookie and signature. The node's mutex guards the addresses, the status stream's
// state and the locality answer, and is never held across a call into a client or handler.
//
// A started node mirrors its peer's jobs into this host's repository (through the manager's
// updateJob): one full fetch of the peer's GET /jobs, repeated every 5 seconds until it
// succeeds, then the peer's job status stream, held open for the life of the node, and a fetch
// of one job (GET /jobs/<id>) whenever the stream reports something the local copy does not
// show. Mirroring only reads from the peer. Everything it does is logged, never reported.

#ifndef LOCAL_PLUGIN_NODE_HPP
#define LOCAL_PLUGIN_NODE_HPP

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <core/ITimer.hpp>
#include <local_plugin/INode.hpp>

namespace core::http {
class Request;
class Response;
}  // namespace core::http

namespace boost::system {
class error_code;
}

namespace job_launcher {

// The node signing key as PEM text, read from the file of the Local option
// "signature-private-key-file"; empty, after an ERROR line, when there is none or it cannot
// be read.
std::string launcherKey();

}  // namespace job_launcher

namespace job_launcher::impls::local {

class Node : public INode, public std::enable_shared_from_this<Node> {
 public:
  class IDependencies {
   public:
    virtual boost::shared_ptr<core::http::IAsyncClient> createAsyncClient(
        boost::asio::io_context& ioContext, const std::string& address, const std::string& port,
        bool enableSsl, bool verifySslCerts,
        const boost::posix_time::time_duration& connectionTimeout) = 0;
    virtual core::TimerPtr createTimer(boost::asio::io_context& ioContext) = 0;
    virtual ~IDependencies() = default;
  };

  // One request across the peer's addresses; the front address is the one in use.
  struct ConnectionState {
    std::list<std::string> addresses;
    std::string path;
    std::string user;
    core::json::Object body;
    core::http::ResponseHandler responseHandler;
    core::http::ErrorHandler errorHandler;
    core::http::ChunkHandler chunkHandler;
    boost::weak_ptr<core::http::IAsyncClient> client;
    // Set once the peer delivered part of a streamed answer: a failure after that is not
    // retried elsewhere, since the caller already passed those chunks on.
    bool answerStarted = false;
  };

  Node(const std::string& hostname, const std::vector<std::string>& ipAddresses,
       const std::weak_ptr<INodeManager>& nodeManager, const NodeSettings& settings);
  Node(const std::string& hostname, const std::vector<std::string>& ipAddresses,
       const std::weak_ptr<INodeManager>& nodeManager, const NodeSettings& settings,
       std::shared_ptr<IDependencies> dependencies);

  std::string hostname() const override { return hostname_; }
  std::vector<std::string> ipAddresses() const override;
  bool isLocalNode(const std::string& localHostname,
                   const std::vector<std::string>& localAddresses) const override;
  void setIpAddresses(const std::vector<std::string>& addresses) override;
  void start() override;
  void sendRequest(const std::string& path, const std::string& user, const core::json::Object& body,
                   const core::http::ResponseHandler& onResponse,
                   const core::http::ErrorHandler& onError,
                   const core::http::ChunkHandler& onChunk) override;

  // The host name followed by every address, duplicates kept; never empty.
  std::list<std::string> getNodeAddresses() const;
  void connectToNextAddress(const std::shared_ptr<ConnectionState>& state);
  void onConnectionError(const core::Error& error, const std::shared_ptr<ConnectionState>& state);
  // The "user-id" secure cookie in its Set-Cookie form, valid for 5 minutes.
  static std::string buildSessionCookie(const std::string& user,
                                        const core::http::Request& request);

  // Mirroring. The encoded job id "*" stands for the full fetch.
  // Fetches every job of the peer; the status stream opens once a fetch succeeded.
  void getJobs();
  // Fetches one job on a copy of the status stream's request state (so it goes first to the
  // address the stream reached); without a stream it fails with code 104.
  void getJob(const std::string& encodedId, int attempt);
  void scheduleGetJobRetry(const std::string& encodedId, int delaySeconds, int attempt);
  void onGetJobResponse(const core::http::Response& response, const std::string& encodedId,
                        const boost::posix_time::ptime& requestTime, int attempt);
  // Logs the failure and asks again after 5 seconds, with the same attempt number.
  void onGetJobError(const core::Error& error, const std::string& encodedId, int attempt);
  // Opens the peer's job status stream unless one is open.
  void startJobStatusStream();
  // Closes the open stream's client and forgets it.
  void stopJobStatusStream();
  // Logs the failure, stops the stream and opens a new one after 5 seconds.
  void onJobStatusStreamError(const core::Error& error);
  // Stops and reopens the stream at once, only the first time for a given stream.
  void maybeRestartJobStatusStream(const std::shared_ptr<std::atomic<bool>>& restarted);
  // Whether a status the stream reports calls for the job's full record: not when the local
  // copy already shows it, has a final status, or runs while the peer still says "Pending".
  static bool shouldFetchReportedJob(const std::string& localStatus,
                                     const std::string& localMessage,
                                     const std::string& reportedStatus,
                                     const std::string& reportedMessage);

 private:
  struct StreamContext;

  std::shared_ptr<ConnectionState> newConnectionState(const std::string& path,
                                                      const std::string& user,
                                                      const core::json::Object& body) const;
  bool onJobStatusStreamChunk(const std::string& chunk,
                              const std::shared_ptr<StreamContext>& stream);
  // One entry of the status stream; false, after the stream's failure, when it cannot be read.
  bool onJobStatusEntry(const std::string& line, const std::shared_ptr<StreamContext>& stream);
  // A failure of the stream `stream`; ignored once another stream replaced it.
  void onStreamFailure(const core::Error& error, const std::weak_ptr<StreamContext>& stream);
  static void onStreamIdleTimerCallback(const std::weak_ptr<Node>& weakNode,
                                        const boost::system::error_code& error,
                                        const std::shared_ptr<std::atomic<bool>>& restarted);

  const std::string hostname_;
  std::vector<std::string> ipAddresses_;
  std::weak_ptr<INodeManager> nodeManager_;
  const NodeSettings settings_;
  std::shared_ptr<IDependencies> dependencies_;
  std::atomic<bool> started_{false};
  std::shared_ptr<ConnectionState> statusStream_;
  std::shared_ptr<StreamContext> statusStreamContext_;
  mutable std::optional<bool> isLocal_;
  mutable std::mutex mutex_;
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_NODE_HPP
