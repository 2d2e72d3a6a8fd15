// The plugin's end of the launcher-plugin protocol. Framed requests arrive on standard input
// and go, each as its own task, to the handler registered for their type; responses leave on
// standard output, framed, whole and in the order they were queued; a heartbeat response is
// written after every interval in which nothing else was. The communicator also owns the I/O
// context and the service threads on which all of the plugin's asynchronous work runs. Every
// failure of the pipe or of the protocol stops it and is reported through one callback.

#ifndef PLUGIN_SDK_FRAMEWORK_COMMUNICATOR_HPP
#define PLUGIN_SDK_FRAMEWORK_COMMUNICATOR_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <shared_core/Error.hpp>

#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace job_launcher::impls {

class ResponseBacklog;

template <typename Request>
using RequestHandlerFunction = std::function<void(const std::shared_ptr<Request>&)>;

// A handler for one request type; the alternative decides the type it is registered under.
// There is none for heartbeat requests, which the communicator ignores.
using RequestHandler = std::variant<RequestHandlerFunction<plugins::ClusterInfoRequest>,
                                    RequestHandlerFunction<plugins::SubmitJobRequest>,
                                    RequestHandlerFunction<plugins::JobStateRequest>,
                                    RequestHandlerFunction<plugins::JobStatusRequest>,
                                    RequestHandlerFunction<plugins::JobControlRequest>,
                                    RequestHandlerFunction<plugins::JobOutputRequest>,
                                    RequestHandlerFunction<plugins::JobResourceUtilizationRequest>,
                                    RequestHandlerFunction<plugins::JobNetworkRequest>,
                                    RequestHandlerFunction<plugins::BootstrapRequest>,
                                    RequestHandlerFunction<plugins::SetLoadBalancerNodesRequest>,
                                    RequestHandlerFunction<plugins::ConfigReloadRequest>>;

// The launcher refuses a message that is not UTF-8 and restarts the plugin, which fails every
// running job. Texts a plugin takes from outside JSON (a scheduler's job names, a file) may
// hold other bytes; outside strings a response's text is ASCII, so replacing each invalid
// sequence with U+FFFD leaves its structure as it is. Logged, as a warning the first time.
void makeValidResponseText(std::string* text);

class IFrameworkCommunicator {
 public:
  virtual ~IFrameworkCommunicator();

  // Before start only; a second handler for a type is discarded.
  virtual void registerRequestHandler(RequestHandler handler) = 0;
  // Queues one response for the launcher; never waits for the pipe. Dropped when not running.
  virtual void sendResponse(const plugins::PluginResponse& response) = 0;
  // The same for a response whose compact text the caller has written already (what
  // sendResponse sends for the response object). This form reads the text back into its
  // response and passes that to sendResponse; a communicator on the pipe sends the text.
  virtual void sendResponseText(std::string text);
  // The same for a text made of `head`, `body` and `tail`, whose body is valid UTF-8 already
  // (makeValidResponseText). A communicator on the pipe writes the body from where it is,
  // without a copy, keeping it until it is written; this form joins the three.
  virtual void sendResponseParts(std::string head, std::shared_ptr<const std::string> body,
                                 std::string tail);
  virtual core::Error start() = 0;
  // Any number of times, from any thread.
  virtual void stop() = 0;
  // From a thread that is not a service thread, after stop.
  virtual void join() = 0;
  // What waits to be written to the launcher, for the output relays that wait on it; none
  // (no waiting) unless the communicator writes to a pipe.
  virtual std::shared_ptr<ResponseBacklog> responseBacklog() const;

  // The context every timer, signal set and task of the plugin runs on.
  boost::asio::io_context& ioContext() const { return *ioContext_; }

 protected:
  IFrameworkCommunicator();

 private:
  std::unique_ptr<boost::asio::io_context> ioContext_;
};

class FrameworkCommunicator : public std::enable_shared_from_this<FrameworkCommunicator>,
                              public IFrameworkCommunicator {
 public:
  using ErrorHandler = std::function<void(const core::Error&)>;

  // Reads file descriptor 0 and writes file descriptor 1. Starts no thread and no I/O. A
  // heartbeat interval of 0 sends no heartbeats.
  FrameworkCommunicator(int heartbeatIntervalSeconds, int threadPoolSize,
                        const ErrorHandler& errorHandler);
  ~FrameworkCommunicator() override;

  FrameworkCommunicator(const FrameworkCommunicator&) = delete;
  FrameworkCommunicator& operator=(const FrameworkCommunicator&) = delete;

  void registerRequestHandler(RequestHandler handler) override;
  void sendResponse(const plugins::PluginResponse& response) override;
  void sendResponseText(std::string text) override;
  void sendResponseParts(std::string head, std::shared_ptr<const std::string> body,
                         std::string tail) override;
  std::shared_ptr<ResponseBacklog> responseBacklog() const override;
  // Starts the service threads, the first read and the heartbeats. The communicator must be
  // owned by a shared pointer. A failing step is returned; the communicator then does not
  // run and its context is stopped, so join returns.
  core::Error start() override;
  void stop() override;
  void join() override;

 private:
  struct Impl;

  core::Error startThreads();
  void runIoContext();
  void readStdin();
  void onStdin(const boost::system::error_code& error, std::size_t bytesRead);
  void handleMessage(const std::string& payload);
  void notifyRequestReceived(const std::shared_ptr<plugins::PluginRequest>& request);
  void writeNext();
  // The steps of a frame whose long kept body goes into the pipe by reference (vmsplice):
  // the body from `offset` once the frame's head is written, then the tail.
  void spliceBody(std::size_t offset);
  void onWrite(const boost::system::error_code& error);
  void startHeartbeat();
  void sendHeartbeat();
  void onError(const core::Error& error);

  const int heartbeatIntervalSeconds_;
  const int threadPoolSize_;
  const ErrorHandler errorHandler_;
  std::unique_ptr<Impl> pImpl_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_FRAMEWORK_COMMUNICATOR_HPP
