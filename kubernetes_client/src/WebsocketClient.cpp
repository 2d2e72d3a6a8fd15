// The websocket client behind exec and attach. The websocket library does not compile as
// C++20, so this file is built as C++17 and only C++17-clean project headers come in here.

#include <kubernetes_client/WebsocketClient.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/thread/thread.hpp>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

#include <core/Thread.hpp>
#include <core/http/SslStream.hpp>
#include <core/http/SslUtils.hpp>
#include <core/http/URL.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// How long the clean-up lets the I/O loop wind down on its own before stopping it.
constexpr auto kWindDownLimit = std::chrono::seconds(60);
// The library's value for a connection that no longer exists.
constexpr int kConnectionGone = 15;

// The clients whose threads still run. A connection winds down on its own threads after its
// caller has heard the outcome; a process that ended meanwhile would destroy the statics
// those threads still use (error categories, the TLS library's state) under them.
struct RunningClients {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
};

// Never destroyed: the last client thread uses it as its very last step.
RunningClients& runningClients() {
  static RunningClients* const clients = new RunningClients();
  return *clients;
}

void clientThreadsStarted() {
  RunningClients& clients = runningClients();
  std::lock_guard<std::mutex> lock(clients.mutex);
  ++clients.count;
}

void clientThreadsEnded() {
  RunningClients& clients = runningClients();
  std::lock_guard<std::mutex> lock(clients.mutex);
  --clients.count;
  clients.ended.notify_all();
}

template <bool Tls>
struct EndpointConfig {
  using type = websocketpp::config::asio_client;
};
template <>
struct EndpointConfig<true> {
  using type = websocketpp::config::asio_tls_client;
};

// The host part of an authority: an IPv6 literal without its brackets, else the text before
// the first ":".
std::string bareHost(const std::string& authority) {
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close != std::string::npos)
      return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

template <bool Tls>
class WebsocketClient : public IWebsocketClient,
                        public std::enable_shared_from_this<WebsocketClient<Tls>> {
  using Endpoint = websocketpp::client<typename EndpointConfig<Tls>::type>;
  using ConnectionPtr = typename Endpoint::connection_ptr;
  using MessagePtr = typename Endpoint::message_ptr;

 public:
  WebsocketClient(std::string url, WebsocketHeaders headers, bool verifySsl,
                  std::string certificateAuthority)
      : url_(std::move(url)),
        headers_(std::move(headers)),
        verifySsl_(verifySsl),
        certificateAuthority_(std::move(certificateAuthority)) {}

  void execute(const WebsocketOpenHandler& onOpen, const WebsocketMessageHandler& onMessage,
               const WebsocketCloseHandler& onClose,
               const WebsocketErrorHandler& onError) override {
    const core::http::URL url(url_);
    if (url.protocol().empty() || url.host().empty()) {
      if (onError)
        onError(core::systemError(22, "URL is invalid", ERROR_LOCATION));
      return;
    }
    bool hasHost = false;
    for (const auto& header : headers_)
      hasHost = hasHost || header.first == "Host";
    if (!hasHost)
      headers_.emplace_back("Host", url.host());

    endpoint_ = std::make_shared<Endpoint>();
    // The library's access log goes to standard output, which in the plugin carries the
    // launcher protocol. Its error log goes to standard error, whose lines the launcher logs.
    endpoint_->clear_access_channels(websocketpp::log::alevel::all);
    auto self = this->shared_from_this();
    endpoint_->set_message_handler([self](websocketpp::connection_hdl handle, MessagePtr message) {
      self->onMessage(handle, message);
    });
    endpoint_->set_open_handler([self](websocketpp::connection_hdl) { self->onOpen(); });
    endpoint_->set_close_handler(
        [self](websocketpp::connection_hdl handle) { self->onClose(handle); });
    endpoint_->set_fail_handler(
        [self](websocketpp::connection_hdl handle) { self->onClose(handle); });
    if constexpr (Tls) {
      endpoint_->set_tls_init_handler(
          [self](websocketpp::connection_hdl) { return self->onTlsInit(); });
      endpoint_->set_socket_init_handler(
          [self](websocketpp::connection_hdl, core::http::ssl::SslStream& stream) {
            self->onSocketInit(stream);
          });
    }

    websocketpp::lib::error_code ec;
    endpoint_->init_asio(ec);
    if (!ec) {
      endpoint_->start_perpetual();
      clientThreadsStarted();
      running_ = true;
      thread_ = std::make_shared<boost::thread>();
      std::shared_ptr<Endpoint> endpoint = endpoint_;
      core::thread::safeLaunchThread([endpoint] { endpoint->run(); }, thread_.get());
      connection_ = endpoint_->get_connection(url_, ec);
    }
    if (ec) {
      tearDownNow();
      if (onError)
        onError(core::systemError(ec.value(), ec.message(), ERROR_LOCATION));
      return;
    }
    for (const auto& header : headers_)
      connection_->append_header(header.first, header.second);
    openHandler_ = onOpen;
    messageHandler_ = onMessage;
    closeHandler_ = onClose;
    errorHandler_ = onError;
    endpoint_->connect(connection_);
  }

  core::Error write(const std::string& data) override {
    if (!endpoint_ || !connectionHandle_)
      return core::Success();
    websocketpp::lib::error_code ec;
    ConnectionPtr connection = endpoint_->get_con_from_hdl(*connectionHandle_, ec);
    if (ec || !connection)
      return core::systemError(kConnectionGone, "The websocket connection no longer exists",
                               ERROR_LOCATION);
    ec = connection->send(data, websocketpp::frame::opcode::binary);
    if (ec)
      return core::systemError(ec.value(), ec.message(), ERROR_LOCATION);
    return core::Success();
  }

  void close() override {
    if (!connectionHandle_ || !endpoint_)
      return;
    websocketpp::lib::error_code ignored;
    endpoint_->close(*connectionHandle_, websocketpp::close::status::normal, "", ignored);
  }

 private:
  void onOpen() {
    opened_ = true;
    if (openHandler_)
      openHandler_();
  }

  void onMessage(websocketpp::connection_hdl handle, MessagePtr message) {
    if (!connectionHandle_)
      connectionHandle_ = std::make_shared<websocketpp::connection_hdl>(handle);
    if (messageHandler_)
      messageHandler_(message->get_payload());
  }

  void onClose(websocketpp::connection_hdl handle) {
    if (opened_) {
      if (closeHandler_)
        closeHandler_();
    } else {
      websocketpp::lib::error_code ignored;
      ConnectionPtr connection = endpoint_->get_con_from_hdl(handle, ignored);
      const int status = connection ? static_cast<int>(connection->get_response_code()) : 0;
      const std::string reason = connection ? connection->get_response_msg() : std::string();
      const websocketpp::lib::error_code failure =
          connection ? connection->get_ec() : websocketpp::lib::error_code();
      core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
        return "WebsocketClient::onClose() connection closed before successful opening. "
               "Response code: " +
               websocketpp::http::status_code::get_string(
                   static_cast<websocketpp::http::status_code::value>(status)) +
               " Response message: " + reason;
      });
      std::string description = "Connection closed before it was successfully opened";
      if (status > 0)
        description += ": HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + reason);
      if (!failure.message().empty())
        description += ": " + failure.message();
      core::Error error = core::systemError(failure.value(), description, ERROR_LOCATION);
      if (status > 0)
        error.addProperty("StatusCode", std::to_string(status));
      if (errorHandler_)
        errorHandler_(error);
      else
        core::log::logError(error);
    }
    cleanup();
  }

  std::shared_ptr<boost::asio::ssl::context> onTlsInit() {
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    context->set_options(boost::asio::ssl::context::no_compression);
    // No system policy may lower the floor: older protocol versions are refused.
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    core::http::ssl::initializeSslContext(context.get(), verifySsl_, certificateAuthority_);
    return context;
  }

  void onSocketInit(core::http::ssl::SslStream& stream) {
    const std::string host = bareHost(core::http::URL(url_).host());
    core::http::ssl::initializeSslStream(&stream, host);
    // The certificate must name the host of the URL, as it must for every HTTPS request.
    if (verifySsl_)
      stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  }

  // The clean-up joins the I/O thread, so it cannot run on it.
  void cleanup() {
    auto self = this->shared_from_this();
    core::thread::safeLaunchThread([self] {
      self->cleanupThread();
      self->threadsEnded();
    });
  }

  void threadsEnded() {
    if (running_.exchange(false))
      clientThreadsEnded();
  }

  void cleanupThread() {
    endpoint_->stop_perpetual();
    if (!thread_->try_join_for(boost::chrono::seconds(kWindDownLimit.count()))) {
      core::log::logDebugMessage("Forcefully stopping websocketpp io_service");
      endpoint_->stop();
      thread_->join();
    }
    core::log::logDebugMessage("Releasing websocketpp connection");
    connection_.reset();
    core::log::logDebugMessage("Released websocketpp connection");
    connectionHandle_.reset();
    // The endpoint's handlers hold this client; releasing them lets it go.
    endpoint_.reset();
    openHandler_ = nullptr;
    messageHandler_ = nullptr;
    closeHandler_ = nullptr;
    errorHandler_ = nullptr;
  }

  // A connection that could not be made: nothing will ever close it.
  void tearDownNow() {
    if (thread_) {
      endpoint_->stop_perpetual();
      endpoint_->stop();
      thread_->join();
    }
    thread_.reset();
    connection_.reset();
    endpoint_.reset();
    threadsEnded();
  }

  std::string url_;
  WebsocketHeaders headers_;
  bool verifySsl_;
  std::string certificateAuthority_;
  bool opened_ = false;
  // Counted among the running clients, from the I/O thread's start to the clean-up's end.
  std::atomic<bool> running_{false};
  std::shared_ptr<Endpoint> endpoint_;
  ConnectionPtr connection_;
  std::shared_ptr<websocketpp::connection_hdl> connectionHandle_;
  std::shared_ptr<boost::thread> thread_;
  WebsocketOpenHandler openHandler_;
  WebsocketMessageHandler messageHandler_;
  WebsocketCloseHandler closeHandler_;
  WebsocketErrorHandler errorHandler_;
};

}  // namespace

bool waitForWebsocketClients(std::chrono::milliseconds limit) {
  RunningClients& clients = runningClients();
  std::unique_lock<std::mutex> lock(clients.mutex);
  return clients.ended.wait_for(lock, limit, [&clients] { return clients.count == 0; });
}

std::shared_ptr<IWebsocketClient> makeWebsocketClient(const std::string& url,
                                                      const WebsocketHeaders& headers, bool tls,
                                                      bool verify,
                                                      const std::string& certificateAuthority) {
  if (tls)
    return std::make_shared<WebsocketClient<true>>(url, headers, verify, certificateAuthority);
  return std::make_shared<WebsocketClient<false>>(url, headers, true, std::string());
}

}  // namespace job_launcher::impls::kubernetes
