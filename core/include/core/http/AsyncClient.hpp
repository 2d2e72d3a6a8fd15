// The request cycle shared by the plain and TLS HTTP clients: handlers, request deadline,
// connection retries, writing the request and reading the response, closing. One object
// serves one request. Every completion runs on the active strand and holds the client alive
// through shared_from_this(), so the caller may drop its pointer at any time.
//
// Member definitions live in the library, instantiated for the two socket types the
// concrete clients use (TcpIpAsyncClient.hpp, TcpIpAsyncClientSsl.hpp).

#ifndef CORE_HTTP_ASYNC_CLIENT_HPP
#define CORE_HTTP_ASYNC_CLIENT_HPP

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>

#include <core/http/CloseSocket.hpp>
#include <core/http/IAsyncClient.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

namespace core::http {

class ChunkParser;

// A response is bounded by what the client holds of it: a status line and headers of at most
// kMaxResponseHeadSize bytes, and a body held in memory (every body without a chunk handler,
// and the part of a chunk not yet complete) of at most the body limit. Beyond either the
// request fails with an error naming the limit, whatever the peer declares. A caller's
// "Connection" header, in any spelling, gives way to the client's own.
template <typename SocketService>
class AsyncClient : public boost::enable_shared_from_this<AsyncClient<SocketService>>,
                    public IAsyncClient,
                    boost::noncopyable {
 public:
  static constexpr std::size_t kMaxResponseHeadSize = 65536;
  static constexpr std::uint64_t kDefaultMaxResponseBodySize = 64ULL * 1024 * 1024;

  AsyncClient(boost::asio::io_context& ioContext, bool logToStderr);
  ~AsyncClient() override;

  void asyncReadSome(boost::asio::mutable_buffer buffer, const IoHandler& handler) override;
  void asyncWrite(boost::asio::const_buffer buffer, const IoHandler& handler) override;
  void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                  const IoHandler& handler) override;
  void close() override;

  Request& request() override;
  void setConnectionRetrySettings(const ConnectionRetrySettings& settings) override;
  void setRequestTimeout(const boost::posix_time::time_duration& timeout) override;
  void execute(const ResponseHandler& onResponse, const ErrorHandler& onError,
               const ChunkHandler& onChunk = ChunkHandler()) override;
  void setChunkHandler(const ChunkHandler& handler) override;
  void setConnectHandler(const ConnectHandler& handler) override;
  void resumeChunkProcessing() override;
  void releaseHandlers() override;
  void setStrand(boost::asio::io_context::strand& strand) override;
  // The largest body this request holds in memory (64 MiB unless set); before execute.
  void setMaxResponseBodySize(std::uint64_t bytes) { maxBodySize_ = bytes; }

 protected:
  // The chunks a paused chunk handler has not taken yet (the refused one first), and whether
  // the body had already ended.
  struct ChunkState {
    std::deque<std::shared_ptr<std::string>> chunks;
    bool complete = false;
  };

  virtual SocketService& socket() = 0;
  // Asked once the connection is ready, before the request is written; false with a reason
  // makes the reason a connection failure, which may be retried.
  virtual bool verifyConnection(Error* reason);
  // Adds "host" and "uri" of the request when they are not empty.
  virtual void addErrorProperties(Error& error);
  // One connection attempt, then writeRequest once the connection is ready.
  virtual void connectAndWriteRequest() = 0;
  virtual std::string defaultHostHeader() = 0;
  // Connection errors beyond refused and no-such-file that may be retried.
  virtual bool isRetriableConnectionError(const Error& error);
  // True completes the response before another body read.
  virtual bool isContentComplete();
  // False closes the connection when the response completes.
  virtual bool keepConnectionOpen();
  // A body read error that ends the body like an end of stream.
  virtual bool isEndOfStreamError(const boost::system::error_code& ec);

  // The one path by which a failure ends the request: dropped once the client is closed,
  // otherwise close, error handler (with the error properties), release.
  void handleError(const Error& error);
  // A code 131 (state not recoverable) error carrying `description`.
  void handleUnexpectedError(const std::string& description, const ErrorLocation& location);
  void handleErrorCode(const boost::system::error_code& ec, const ErrorLocation& location);
  void completeResponse();
  void logError(const Error& error) const;

  // Writes the request ("Connection: close" unless it asks for an upgrade), then reads the
  // response. When `requestTarget` is not empty it replaces the uri on the request line.
  void writeRequest(const std::string& requestTarget = std::string());
  // Once connected: writeRequest when verifyConnection agrees, else its reason as a
  // connection failure, retried when the settings allow.
  void writeRequestIfVerified(const std::string& requestTarget = std::string());
  // The failure callback of a connection attempt: a retry, or handleError.
  void handleConnectionFailure(const Error& error);
  // True when a retry was scheduled; `other` receives an error to report instead.
  bool maybeRetryConnection(const Error& error, Error* other);
  bool isClosed();
  // True, with the handlers released, once the client is closed: whatever still arrives
  // belongs to a request that has ended.
  bool stopIfClosed();

  boost::shared_ptr<AsyncClient> sharedSelf() { return this->shared_from_this(); }
  boost::asio::io_context::strand& activeStrand() { return *activeStrand_; }

  Response response_;
  bool chunkedResponse_ = false;
  boost::asio::io_context& ioContext_;
  ConnectionRetrySettings connectionRetrySettings_;
  boost::posix_time::ptime retryDeadline_;
  boost::asio::system_timer connectionRetryTimer_;
  bool logToStderr_;
  ResponseHandler responseHandler_;
  ErrorHandler errorHandler_;
  Request request_;
  boost::asio::streambuf responseBuffer_;
  boost::shared_ptr<ChunkParser> chunkParser_;
  ChunkHandler chunkHandler_;
  boost::shared_ptr<ChunkState> chunkState_;
  boost::posix_time::time_duration requestTimeout_;
  boost::shared_ptr<boost::asio::system_timer> requestDeadlineTimer_;
  boost::mutex mutex_;
  bool closed_ = false;
  bool requestWritten_ = false;
  ConnectHandler connectHandler_;
  boost::asio::io_context::strand strand_;
  boost::asio::io_context::strand* activeStrand_;

 private:
  // The completion of a read or write: `step` on the strand, an escaping exception ending the
  // request.
  auto ioCompletion(void (AsyncClient::*step)(const boost::system::error_code&));
  // `handler` run on the active strand, with this client kept alive until it has run.
  auto onStrand(const IoHandler& handler);
  void handleWrite(const boost::system::error_code& ec);
  void handleReadStatusLine(const boost::system::error_code& ec);
  void handleReadHeaders(const boost::system::error_code& ec);
  void readBody();
  void readMoreContent();
  void handleReadContent(const boost::system::error_code& ec);
  void consumeChunkedContent();
  bool deliverChunks(std::deque<std::shared_ptr<std::string>>& chunks, bool complete);
  void resumeDelivery();
  bool contentLengthReached() const;
  // Fails the request when what it holds of the body passed the limit; true then.
  bool failIfBodyOverLimit();
  void failWithBodyLimit();

  // Closes the socket and stops a pending retry wait; on the strand.
  void closeConnection();

  void startRequestDeadline();
  void handleRequestDeadline(const boost::system::error_code& ec);
  void cancelRequestDeadline();
  bool scheduleRetry();
  void handleConnectionRetryTimer(const boost::system::error_code& ec);

  // What writeRequest hands to the socket, kept until its write has completed: the request
  // with the target of a forward proxy, and the joined head.
  std::unique_ptr<Request> wireRequest_;
  std::string requestHead_;
  std::uint64_t maxBodySize_ = kDefaultMaxResponseBodySize;
};

}  // namespace core::http

#endif  // CORE_HTTP_ASYNC_CLIENT_HPP
