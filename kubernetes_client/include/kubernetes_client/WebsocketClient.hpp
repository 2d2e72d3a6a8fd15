// One websocket connection to the Kubernetes API server, for exec and attach. Each client runs
// its own I/O loop on its own thread, calls the caller's handlers on that thread, and tears
// itself down on a separate thread once the connection has ended. Payloads pass through
// unchanged: the caller adds and reads the channel byte Kubernetes puts first in each message.
//
// This header stays free of the websocket library (it does not compile as C++20).

#ifndef KUBERNETES_CLIENT_WEBSOCKET_CLIENT_HPP
#define KUBERNETES_CLIENT_WEBSOCKET_CLIENT_HPP

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>

namespace job_launcher::impls::kubernetes {

using WebsocketOpenHandler = std::function<void()>;
using WebsocketMessageHandler = std::function<void(const std::string&)>;
using WebsocketCloseHandler = std::function<void()>;
using WebsocketErrorHandler = std::function<void(const core::Error&)>;

class IWebsocketClient {
 public:
  // A normal close (status 1000, empty reason); nothing before the first received message.
  virtual void close() = 0;
  // Opens the connection; called once. A failure before the connection opened goes to
  // `onError` (code 22 "URL is invalid" for a URL without scheme or host; with "StatusCode"
  // when the handshake got an HTTP answer); a close after it opened to `onClose` only.
  virtual void execute(const WebsocketOpenHandler& onOpen, const WebsocketMessageHandler& onMessage,
                       const WebsocketCloseHandler& onClose,
                       const WebsocketErrorHandler& onError) = 0;
  // Sends `data` as one binary message. Before the first received message, or after the
  // clean-up, nothing is sent and the result is success; code 15 when the connection is gone.
  virtual core::Error write(const std::string& data) = 0;
  virtual ~IWebsocketClient() = default;
};

using WebsocketHeaders = std::vector<std::pair<std::string, std::string>>;

// A client for `url` ("https://…" or "http://…", the endpoint with its query). `headers` go
// into the opening handshake in order. TLS: `verify` checks the server certificate against
// `certificateAuthority` (PEM text; empty: the system's store) and the URL's host name;
// TLS 1.2 at least.
std::shared_ptr<IWebsocketClient> makeWebsocketClient(const std::string& url,
                                                      const WebsocketHeaders& headers, bool tls,
                                                      bool verify,
                                                      const std::string& certificateAuthority);

// A connection still winds down on its own threads after its handlers ran. Waits up to
// `limit` until every client's threads have ended; false if some still run then. A process
// calls it before it ends, so that no such thread outlives the statics it uses.
bool waitForWebsocketClients(std::chrono::milliseconds limit);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_WEBSOCKET_CLIENT_HPP
