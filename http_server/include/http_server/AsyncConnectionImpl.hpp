// The server side of one accepted socket, over TCP or a unix socket, plain or TLS. It runs
// the TLS handshake, reads into one 8192-byte buffer, feeds the request parser and hands the
// request to the server twice: once its headers are complete and once all of it has
// arrived. Unless its options keep it alive, it serves exactly one request: no second
// request is ever read from the socket.
// Until the request is dispatched (or its form data first reaches an upload handler) a read
// deadline runs: a TLS client that has not finished the handshake by then is closed, any
// other gets 408 with "Connection: close". A request the parser refuses is answered and the
// connection closed: 413 for chunks past the body limit, 414 for a head that passed its limit
// within the target, the options' status for any other head past it, 501 for a transfer
// coding besides chunked, 400 for anything else. The TLS types stay out of this header.

#ifndef HTTP_SERVER_ASYNC_CONNECTION_IMPL_HPP
#define HTTP_SERVER_ASYNC_CONNECTION_IMPL_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/SslForward.hpp>
#include <core/system/UserIdentity.hpp>

#include <http_server/AsyncConnection.hpp>
#include <http_server/RequestParser.hpp>
#include <http_server/SocketOperations.hpp>

namespace core::http {

template <typename SocketType>
class AsyncConnectionImpl : public AsyncConnection,
                            public std::enable_shared_from_this<AsyncConnectionImpl<SocketType>>,
                            boost::noncopyable {
 public:
  using HeadersParsedHandler =
      std::function<bool(std::shared_ptr<AsyncConnectionImpl<SocketType>>, Request*)>;
  using ConnectionHandler =
      std::function<void(std::shared_ptr<AsyncConnectionImpl<SocketType>>, Request*)>;
  // (the connection, whether the destructor closed it, whether the request was dispatched)
  using ClosedHandler =
      std::function<void(std::weak_ptr<AsyncConnectionImpl<SocketType>>, bool, bool)>;

  static constexpr std::chrono::milliseconds kDefaultReadTimeout{30000};

  // `sslContext` empty: a plain connection.
  AsyncConnectionImpl(boost::asio::io_context& ioContext,
                      std::shared_ptr<boost::asio::ssl::context> sslContext,
                      std::uint64_t sequenceNumber, HeadersParsedHandler onHeadersParsed,
                      ConnectionHandler onConnection, ClosedHandler onClosed,
                      RequestFilter requestFilter, ResponseFilter responseFilter);
  ~AsyncConnectionImpl() override;

  // Socket
  void asyncReadSome(boost::asio::mutable_buffer buffer, const IoHandler& handler) override;
  void asyncWrite(boost::asio::const_buffer buffer, const IoHandler& handler) override;
  void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                  const IoHandler& handler) override;
  void close() override;

  // AsyncConnection
  boost::asio::io_context& ioContext() override { return ioContext_; }
  Request* request() override { return &request_; }
  Response* response() override { return &response_; }
  void writeResponse(bool close, const IoHandler& handler) override;
  void writeResponse(const Response& response, bool close, const Headers& extraHeaders,
                     const IoHandler& handler) override;
  void writeResponseHeaders(const IoHandler& handler) override;
  void writeError(const Error& error) override;
  void continueParsing() override;
  void setData(const boost::any& data) override;
  boost::any getData() override;
  const std::string& requestLabel() override { return request_.connectionLabel(); }
  void setRequestLabel(const std::string& label) override;
  const std::string& handlerPrefix() override { return request_.handlerPrefix(); }
  void setHandlerPrefix(const std::string& prefix) override { request_.setHandlerPrefix(prefix); }
  ConnectionStrand& strand() override { return strand_; }
  void close(bool destroying) override;

  // The lowest-layer socket, which the server accepts into.
  SocketType& socket() { return *socket_; }
  // Called once the accept has succeeded; the start time is the current UTC time unless given.
  void startReading();
  void startReading(const boost::posix_time::ptime& startTime);
  // Installs an upload handler as the parser's form handler, bound to this connection.
  void setFormHandler(const AsyncUriUploadHandlerFunction& handler);
  // Deadline for the handshake and the request's arrival; zero or less: none. Set it before
  // startReading.
  void setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
  // The largest body collected into the request; set it before startReading.
  void setMaxContentLength(std::uint64_t limit) { parser_.setMaxContentLength(limit); }
  // Set it before startReading.
  void setOptions(const ConnectionOptions& options);
  // The requests whose answers were written whole on this connection.
  std::size_t requestsAnswered() const { return requestsAnswered_; }
  // How long the connection's writes have waited for the client to take a byte of them;
  // zero while nothing is being written. Any thread.
  std::chrono::steady_clock::duration writeStalledFor(
      std::chrono::steady_clock::time_point now) const {
    return socketOperations_->writeStalledFor(now);
  }
  // The write under way: how long since it started, and its size. Any thread.
  std::optional<ISocketOperations::WriteUnderWay> writeUnderWay(
      std::chrono::steady_clock::time_point now) const {
    return socketOperations_->writeUnderWay(now);
  }
  // Writes note their progress for writeStalledFor, writeUnderWay and lastActivity, and tell
  // `meter` their bytes (see ISocketOperations); before startReading.
  void trackWrites(ISocketOperations::ByteMeter meter = {}) {
    socketOperations_->trackWrites(std::move(meter));
  }
  // The last time the client sent or took anything (from startReading on; its answers only
  // when writes are tracked). Any thread.
  std::chrono::steady_clock::time_point lastActivity() const;
  // Whether a handler holds the request and has not begun its answer. Any thread.
  bool inHandler() const { return requestDispatched_ && !responseStarted_; }
  // Whether the handler writes the answer's body itself, after its header block (a stream,
  // which keeps deadlines of its own). Any thread.
  bool writesItsOwnBody() const { return writesOwnBody_; }
  // Who the client is, given to every request read on the connection, and the key it is
  // counted by; before startReading.
  void setPeer(const system::user::UserIdentity& peer, const std::string& address,
               const std::string& key);
  // Empty unless set.
  const std::string& peerKey() const { return peerKey_; }
  // Answers with a copy of `answer` and closes, on the connection's strand, when its client
  // has sent nothing of a request by then (none read or waiting in the socket); a client whose
  // request comes later finds the connection answered. For a stop, once the listener is
  // closed.
  void answerIfSilent(const Response& answer);

  // Whether the connection holds a request of its client's that has not been answered: bytes
  // of it read or waiting in the socket, or the request dispatched or its answer begun. False
  // once closed. Any thread.
  bool hasRequestInProgress();

  bool isClosed() const { return closed_; }
  bool isRequestDispatched() const { return requestDispatched_; }
  bool isResponseStarted() const { return responseStarted_; }
  const boost::posix_time::ptime& startTime() const { return startTime_; }
  std::uint64_t sequenceNumber() const { return sequenceNumber_; }

  // What the server's statistics read of the request, possibly while it is being read or
  // handled on another thread: a copy taken under a lock of its own.
  struct StatsView {
    std::string uri;
    std::string label;
    boost::posix_time::ptime startTime;
    boost::posix_time::ptime handlerStartTime;
    boost::posix_time::ptime handlerEndTime;
  };
  StatsView statsView() const;
  // Set around the handler call, in the request and in the view.
  void setHandlerStartTime(const boost::posix_time::ptime& time);
  void setHandlerEndTime(const boost::posix_time::ptime& time);

 private:
  using SslStream = boost::asio::ssl::stream<SocketType>;
  // Where the wait for the client stands, for the read deadline.
  enum class ReadPhase { Idle, Handshake, WaitingForClient, ServerDeciding };

  std::shared_ptr<AsyncConnectionImpl> self() { return this->shared_from_this(); }
  void readSome();
  // The timer's functions run on the strand.
  void armReadTimer(std::chrono::milliseconds timeout);
  // After an answer that keeps the connection: the wait for the first byte of the next request.
  void armIdleTimer();
  void waitForTimer(std::chrono::steady_clock::time_point until, std::uint64_t generation);
  void handleTimer(const boost::system::error_code& ec);
  // The request is whole: its deadline ends.
  void stopReadTimer();
  // Under the mutex, before a read of a request while its timer is not armed.
  void armDeadlineUnlessWaiting();
  // Under the mutex: the timer for what is left of the unarmed deadline (at least 1 ms),
  // which it clears.
  void armUnarmedDeadline();
  // Whether the answer now being finished leaves the connection open for another request.
  bool keepsAlive();
  // After such an answer: the connection as for a new request, then its first bytes.
  void startNextRequest();
  // Before the body of an admitted request, the interim answer its client waits for.
  bool sendInterimContinue();
  void handleHandshake(const boost::system::error_code& ec);
  void handleRead(const boost::system::error_code& ec, std::size_t bytes);
  void handleRequestFilterResult(const boost::system::error_code& ec, std::size_t bytes,
                                 const std::shared_ptr<Response>& response);
  void afterHeadersParsed(const boost::system::error_code& ec, std::size_t bytes);
  // The status of the answer to a request the parser refused.
  int refusalStatus() const;
  void handleWrite(const boost::system::error_code& ec, bool close);
  void handleReadTimeout(const boost::system::error_code& ec);
  void endReadDeadline();
  void answerTimeout();
  void logConnectionError(Error error);
  void closeLowestLayer();

  boost::asio::io_context& ioContext_;
  std::shared_ptr<SslStream> sslStream_;
  std::shared_ptr<SocketType> socket_;
  std::shared_ptr<ISocketOperations> socketOperations_;
  HeadersParsedHandler onHeadersParsed_;
  ConnectionHandler onConnection_;
  ClosedHandler onClosed_;
  RequestFilter requestFilter_;
  ResponseFilter responseFilter_;
  // Left unfilled: only the bytes a read delivered are ever looked at, and clearing 8 KB for
  // every connection showed in the cost of short requests.
  std::array<char, 8192> buffer_;
  RequestParser parser_;
  Request requestSnapshot_;
  Request request_;
  Response response_;
  // The header block of the response being written.
  std::string responseHead_;
  std::recursive_mutex mutex_;
  // Read without the mutex by close's log test and by the server's statistics.
  std::atomic<bool> closed_{false};
  std::atomic<bool> requestDispatched_{false};
  std::atomic<bool> responseStarted_{false};
  std::atomic<bool> writesOwnBody_{false};
  boost::posix_time::ptime startTime_;
  std::uint64_t sequenceNumber_;
  // Taken last and alone: nothing is called while it is held.
  mutable std::mutex statsMutex_;
  StatsView statsView_;
  std::size_t lastReadBytes_ = 0;
  // Steady clock ticks of the last read's completion (or of startReading).
  std::atomic<std::chrono::steady_clock::rep> lastRead_{0};
  std::optional<system::user::UserIdentity> peer_;
  std::string peerAddress_;
  std::string peerKey_;
  std::unique_ptr<boost::any> data_;
  ConnectionStrand strand_;

  // Read deadline; the phase flags below are guarded by the mutex.
  std::chrono::milliseconds readTimeout_ = kDefaultReadTimeout;
  boost::asio::steady_timer readTimer_;
  ReadPhase readPhase_ = ReadPhase::Idle;
  bool deadlinePassed_ = false;
  bool timedOut_ = false;
  bool formDataStarted_ = false;
  // Stale expiries of an earlier wait find another generation and do nothing.
  std::uint64_t timerGeneration_ = 0;
  // A request's deadline until its timer is armed: the first request of a plain connection
  // whose bytes are already waiting when reading starts is read at once, and a kept
  // connection's next request from its first byte; the timer is armed only if a further read
  // must wait (a timer armed and cancelled for every short request made the reactor reset its
  // clock for each one, and queued two more handlers on the strand, which went behind the
  // other connections' work).
  std::optional<std::chrono::steady_clock::time_point> unarmedDeadline_;
  bool unarmedReadDone_ = false;
  // A kept connection's wait for its next request: one timer wait serves many quick
  // requests. Each answer moves the deadline on, and a wait that ends before it waits for
  // the rest.
  std::chrono::steady_clock::time_point idleDeadline_;
  bool idleWaitPending_ = false;

  ConnectionOptions options_;
  // Whether the parser has read the whole request (kept alive only then).
  bool requestComplete_ = false;
  // No byte of the current request has arrived yet.
  bool awaitingRequest_ = true;
  bool continueSent_ = false;
  std::size_t requestsAnswered_ = 0;
  // Bytes read with a request that belong to the next one.
  std::string nextRequestBytes_;
};

extern template class AsyncConnectionImpl<boost::asio::ip::tcp::socket>;
extern template class AsyncConnectionImpl<boost::asio::local::stream_protocol::socket>;

}  // namespace core::http

#endif  // HTTP_SERVER_ASYNC_CONNECTION_IMPL_HPP
