// Member definitions of AsyncClient, included only by the sources that instantiate it.

#ifndef CORE_HTTP_ASYNC_CLIENT_IMPL_HPP
#define CORE_HTTP_ASYNC_CLIENT_IMPL_HPP

#include <iostream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/system/errc.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/http/AsyncClient.hpp>
#include <core/http/Message.hpp>
#include <core/http/ResponseParser.hpp>
#include <core/http/SocketUtils.hpp>
#include <core/http/URL.hpp>

#include "ClientTiming.hpp"
#include "HeaderBlockEnd.hpp"

namespace core::http {

namespace detail {

// Where one connection attempt goes: the proxy when there is one (host without brackets,
// its port number, any address family), else the server itself.
struct ConnectTarget {
  std::string host;
  std::string port;
  boost::optional<boost::asio::ip::tcp> protocol;
};

inline ConnectTarget connectTarget(const std::string& address, const std::string& port,
                                   const boost::optional<boost::asio::ip::tcp>& protocol,
                                   const std::optional<URL>& proxy) {
  if (!proxy)
    return {address, port, protocol};
  return {proxy->hostname(), std::to_string(proxy->port()), boost::none};
}

// A request goes out in several small writes (a TLS handshake's last flight, then the
// request); with Nagle's algorithm each later one waits for the peer's delayed acknowledgement
// of the one before, about 40 ms per exchange. Called on the client's strand once connected.
inline void sendWithoutDelay(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

// The largest piece a chunk handler receives at once.
constexpr std::size_t kMaxChunkPiece = 1048576;

inline std::string_view readableBytes(const boost::asio::streambuf& buffer) {
  auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

// Runs `body`; a lock failure or an exception inside it is logged and the section skipped.
template <typename Body>
void runLocked(boost::mutex& mutex, const Body& body) {
  try {
    boost::lock_guard<boost::mutex> guard(mutex);
    body();
  } catch (const boost::lock_error& e) {
    log::logError(Error(e.code(), ERROR_LOCATION));
  } catch (const std::exception& e) {
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
}

}  // namespace detail

// Wraps a completion step so that an escaping exception ends the request with code 131.
#define VX_CLIENT_GUARDED(client, ...)                                                \
  try {                                                                               \
    __VA_ARGS__;                                                                      \
  } catch (const std::exception& e) {                                                 \
    (client)->handleUnexpectedError(std::string("Unexpected exception: ") + e.what(), \
                                    ERROR_LOCATION);                                  \
  } catch (...) {                                                                     \
    (client)->handleUnexpectedError("Unknown exception", ERROR_LOCATION);             \
  }

template <typename SocketService>
AsyncClient<SocketService>::AsyncClient(boost::asio::io_context& ioContext, bool logToStderr)
    : ioContext_(ioContext),
      connectionRetryTimer_(ioContext),
      logToStderr_(logToStderr),
      // Reads that look for the end of the status line or the headers fail once this much is
      // buffered without it; body reads are drained as they come and stay below it.
      responseBuffer_(kMaxResponseHeadSize),
      requestTimeout_(boost::posix_time::pos_infin),
      strand_(ioContext),
      activeStrand_(&strand_) {
  responseBuffer_.prepare(8192);
}

template <typename SocketService>
AsyncClient<SocketService>::~AsyncClient() = default;

template <typename SocketService>
auto AsyncClient<SocketService>::ioCompletion(
    void (AsyncClient::*step)(const boost::system::error_code&)) {
  return boost::asio::bind_executor(
      *activeStrand_,
      [self = sharedSelf(), step](const boost::system::error_code& ec, std::size_t) {
        VX_CLIENT_GUARDED(self, ((*self).*step)(ec));
      });
}

template <typename SocketService>
auto AsyncClient<SocketService>::onStrand(const IoHandler& handler) {
  return boost::asio::bind_executor(
      *activeStrand_, [self = sharedSelf(), handler](const boost::system::error_code& ec,
                                                     std::size_t bytes) { handler(ec, bytes); });
}

template <typename SocketService>
void AsyncClient<SocketService>::asyncReadSome(boost::asio::mutable_buffer buffer,
                                               const IoHandler& handler) {
  socket().async_read_some(buffer, onStrand(handler));
}

template <typename SocketService>
void AsyncClient<SocketService>::asyncWrite(boost::asio::const_buffer buffer,
                                            const IoHandler& handler) {
  boost::asio::async_write(socket(), buffer, onStrand(handler));
}

template <typename SocketService>
void AsyncClient<SocketService>::asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                                            const IoHandler& handler) {
  boost::asio::async_write(socket(), buffers, onStrand(handler));
}

template <typename SocketService>
void AsyncClient<SocketService>::close() {
  bool closedNow = false;
  detail::runLocked(mutex_, [&] {
    closedNow = !closed_;
    closed_ = true;
  });
  if (!closedNow)
    return;
  // Nothing is reported from now on. The socket and the retry timer belong to the strand, so
  // a caller on another thread hands their closing there.
  if (activeStrand_->running_in_this_thread()) {
    closeConnection();
    return;
  }
  boost::shared_ptr<AsyncClient> self;
  try {
    self = sharedSelf();
  } catch (const std::exception&) {
    // Not owned by a shared pointer: no operation can be pending either.
    closeConnection();
    return;
  }
  boost::asio::post(*activeStrand_, [self] { self->closeConnection(); });
}

template <typename SocketService>
void AsyncClient<SocketService>::closeConnection() {
  Error error = closeSocket(socket().lowest_layer());
  if (error && !isConnectionEndError(error))
    logError(error);
  // A pending retry wait must not start an attempt for a request that has ended.
  try {
    connectionRetryTimer_.cancel();
  } catch (const boost::system::system_error&) {
    // The wait then completes on its own and finds the client closed.
  }
}

template <typename SocketService>
Request& AsyncClient<SocketService>::request() {
  return request_;
}

template <typename SocketService>
void AsyncClient<SocketService>::setConnectionRetrySettings(
    const ConnectionRetrySettings& settings) {
  connectionRetrySettings_ = settings;
}

template <typename SocketService>
void AsyncClient<SocketService>::setRequestTimeout(
    const boost::posix_time::time_duration& timeout) {
  requestTimeout_ = timeout;
}

template <typename SocketService>
void AsyncClient<SocketService>::execute(const ResponseHandler& onResponse,
                                         const ErrorHandler& onError, const ChunkHandler& onChunk) {
  responseHandler_ = onResponse;
  errorHandler_ = onError;
  if (onChunk)
    chunkHandler_ = onChunk;
  if (request_.headerValue("Host").empty())
    request_.setHeader("Host", defaultHostHeader());
  startRequestDeadline();
  connectAndWriteRequest();
}

template <typename SocketService>
void AsyncClient<SocketService>::setChunkHandler(const ChunkHandler& handler) {
  chunkHandler_ = handler;
}

template <typename SocketService>
void AsyncClient<SocketService>::setConnectHandler(const ConnectHandler& handler) {
  bool written = false;
  detail::runLocked(mutex_, [&] {
    written = requestWritten_;
    if (!written)
      connectHandler_ = handler;
  });
  if (written)
    handler();
}

template <typename SocketService>
void AsyncClient<SocketService>::resumeChunkProcessing() {
  // Through the strand, so that the delivery never runs beside a deadline that empties the
  // handlers it is using.
  boost::asio::post(ioContext_, boost::asio::bind_executor(*activeStrand_, [self = sharedSelf()] {
                      VX_CLIENT_GUARDED(self, self->resumeDelivery());
                    }));
}

template <typename SocketService>
void AsyncClient<SocketService>::releaseHandlers() {
  cancelRequestDeadline();
  ResponseHandler().swap(responseHandler_);
  ErrorHandler().swap(errorHandler_);
  ChunkHandler().swap(chunkHandler_);
  // The connect handler is shared with setConnectHandler on the caller's threads; the old
  // one is destroyed outside the lock.
  ConnectHandler released;
  detail::runLocked(mutex_, [&] { released.swap(connectHandler_); });
}

template <typename SocketService>
void AsyncClient<SocketService>::setStrand(boost::asio::io_context::strand& strand) {
  activeStrand_ = &strand;
}

template <typename SocketService>
bool AsyncClient<SocketService>::verifyConnection(Error*) {
  return true;
}

template <typename SocketService>
void AsyncClient<SocketService>::addErrorProperties(Error& error) {
  std::string host = request_.headerValue("Host");
  if (!host.empty())
    error.addProperty("host", host);
  if (!request_.uri().empty())
    error.addProperty("uri", request_.uri());
}

template <typename SocketService>
bool AsyncClient<SocketService>::isRetriableConnectionError(const Error&) {
  return false;
}

template <typename SocketService>
bool AsyncClient<SocketService>::isContentComplete() {
  return false;
}

template <typename SocketService>
bool AsyncClient<SocketService>::keepConnectionOpen() {
  return false;
}

template <typename SocketService>
bool AsyncClient<SocketService>::isEndOfStreamError(const boost::system::error_code&) {
  return false;
}

template <typename SocketService>
bool AsyncClient<SocketService>::isClosed() {
  bool closed = false;
  detail::runLocked(mutex_, [&] { closed = closed_; });
  return closed;
}

template <typename SocketService>
bool AsyncClient<SocketService>::stopIfClosed() {
  if (!isClosed())
    return false;
  // Whatever still arrives belongs to a request that has ended; let go of what it held.
  releaseHandlers();
  return true;
}

template <typename SocketService>
void AsyncClient<SocketService>::handleError(const Error& error) {
  Error reported = error;
  addErrorProperties(reported);
  if (stopIfClosed())
    return;
  close();
  if (errorHandler_)
    errorHandler_(reported);
  releaseHandlers();
}

template <typename SocketService>
void AsyncClient<SocketService>::handleUnexpectedError(const std::string& description,
                                                       const ErrorLocation& location) {
  handleError(systemError(boost::system::errc::state_not_recoverable, description, location));
}

template <typename SocketService>
void AsyncClient<SocketService>::handleErrorCode(const boost::system::error_code& ec,
                                                 const ErrorLocation& location) {
  handleError(Error(ec, location));
}

template <typename SocketService>
void AsyncClient<SocketService>::completeResponse() {
  // A caller's close that raced the last read wins: nothing is delivered after it.
  if (stopIfClosed())
    return;
  if (!keepConnectionOpen())
    close();
  if (responseHandler_ && (!chunkedResponse_ || !chunkHandler_))
    responseHandler_(response_);
  else if (chunkHandler_)
    chunkHandler_(response_, std::string());
  releaseHandlers();
}

template <typename SocketService>
void AsyncClient<SocketService>::logError(const Error& error) const {
  if (logToStderr_)
    std::cerr << error << std::endl;
  else
    log::logError(error);
}

template <typename SocketService>
void AsyncClient<SocketService>::writeRequest(const std::string& requestTarget) {
  Header extra;
  // Written in place of the caller's Connection header, whatever its spelling.
  if (!Message::checkConnectionHeader(request_))
    extra = Header{"Connection", "close"};
  Request* wire = &request_;
  if (!requestTarget.empty()) {
    wireRequest_ = std::make_unique<Request>(request_);
    wireRequest_->setUri(requestTarget);
    wire = wireRequest_.get();
  }
  // The head goes out as one piece and the body as another, so that a TLS stream does not
  // turn every header line into a record of its own.
  BufferList pieces = wire->toBuffers(extra);
  requestHead_.clear();
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
    requestHead_.append(pieces[i].data(), pieces[i].size());
  std::vector<boost::asio::const_buffer> buffers;
  buffers.emplace_back(requestHead_.data(), requestHead_.size());
  if (!pieces.empty() && !pieces.back().empty())
    buffers.emplace_back(pieces.back().data(), pieces.back().size());
  boost::asio::async_write(socket(), buffers, ioCompletion(&AsyncClient::handleWrite));
}

template <typename SocketService>
void AsyncClient<SocketService>::writeRequestIfVerified(const std::string& requestTarget) {
  Error reason = Success();
  if (verifyConnection(&reason)) {
    writeRequest(requestTarget);
    return;
  }
  Error other = Success();
  if (!maybeRetryConnection(reason, &other))
    handleError(other ? other : reason);
}

template <typename SocketService>
void AsyncClient<SocketService>::handleWrite(const boost::system::error_code& ec) {
  if (ec) {
    handleErrorCode(ec, ERROR_LOCATION);
    return;
  }
  ConnectHandler onConnect;
  detail::runLocked(mutex_, [&] {
    requestWritten_ = true;
    onConnect = connectHandler_;
  });
  if (onConnect)
    onConnect();
  if (stopIfClosed())
    return;
  boost::asio::async_read_until(socket(), responseBuffer_, "\r\n",
                                ioCompletion(&AsyncClient::handleReadStatusLine));
}

namespace detail {

inline Error responseHeadTooLarge(std::size_t limit, const ErrorLocation& location) {
  return systemError(EMSGSIZE,
                     "The response's status line and headers are longer than the limit of " +
                         std::to_string(limit) + " bytes",
                     location);
}

}  // namespace detail

template <typename SocketService>
void AsyncClient<SocketService>::handleReadStatusLine(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::not_found) {
    handleError(detail::responseHeadTooLarge(kMaxResponseHeadSize, ERROR_LOCATION));
    return;
  }
  if (ec) {
    handleErrorCode(ec, ERROR_LOCATION);
    return;
  }
  Error error = ResponseParser::parseStatusLine(&responseBuffer_, &response_);
  if (error) {
    handleError(error);
    return;
  }
  boost::asio::async_read_until(socket(), responseBuffer_, detail::HeaderBlockEnd(),
                                ioCompletion(&AsyncClient::handleReadHeaders));
}

template <typename SocketService>
void AsyncClient<SocketService>::handleReadHeaders(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::not_found) {
    handleError(detail::responseHeadTooLarge(kMaxResponseHeadSize, ERROR_LOCATION));
    return;
  }
  if (ec) {
    handleErrorCode(ec, ERROR_LOCATION);
    return;
  }
  if (detail::HeaderBlockEnd::isEmptyBlock(detail::readableBytes(responseBuffer_)))
    responseBuffer_.consume(2);
  else
    ResponseParser::parseHeaders(&responseBuffer_, &response_);

  // Only the exact value "chunked" without a length is read as chunks; anything else is
  // taken as it comes.
  if (response_.headerValue("Transfer-Encoding") == "chunked" && response_.contentLength() == 0) {
    chunkedResponse_ = true;
    if (responseBuffer_.size() > 0)
      consumeChunkedContent();
    else
      readMoreContent();
    return;
  }
  // A declared length beyond the limit fails before any of the body is held.
  const auto declared =
      safe_convert::stringTo<std::uint64_t>(response_.headerValue("Content-Length"));
  if (declared && *declared > maxBodySize_) {
    failWithBodyLimit();
    return;
  }
  if (responseBuffer_.size() > 0)
    ResponseParser::appendBody(&responseBuffer_, &response_);
  if (failIfBodyOverLimit())
    return;
  if (contentLengthReached())
    completeResponse();
  else
    readMoreContent();
}

template <typename SocketService>
void AsyncClient<SocketService>::failWithBodyLimit() {
  handleError(systemError(
      EMSGSIZE,
      "The response body is larger than the limit of " + std::to_string(maxBodySize_) + " bytes",
      ERROR_LOCATION));
}

template <typename SocketService>
bool AsyncClient<SocketService>::failIfBodyOverLimit() {
  std::uint64_t held = response_.body().size();
  if (chunkParser_)
    held += chunkParser_->heldBytes();
  if (held <= maxBodySize_)
    return false;
  failWithBodyLimit();
  return true;
}

template <typename SocketService>
bool AsyncClient<SocketService>::contentLengthReached() const {
  auto length = safe_convert::stringTo<std::uint64_t>(response_.headerValue("Content-Length"));
  return length && response_.body().size() >= *length;
}

template <typename SocketService>
void AsyncClient<SocketService>::readMoreContent() {
  if (isContentComplete()) {
    completeResponse();
    return;
  }
  boost::asio::async_read(socket(), responseBuffer_, boost::asio::transfer_at_least(1),
                          ioCompletion(&AsyncClient::handleReadContent));
}

template <typename SocketService>
void AsyncClient<SocketService>::handleReadContent(const boost::system::error_code& ec) {
  if (!ec) {
    if (chunkedResponse_) {
      consumeChunkedContent();
      return;
    }
    ResponseParser::appendBody(&responseBuffer_, &response_);
    if (failIfBodyOverLimit())
      return;
    if (contentLengthReached())
      completeResponse();
    else
      readMoreContent();
    return;
  }
  if (ec != boost::asio::error::eof && !isEndOfStreamError(ec)) {
    handleErrorCode(ec, ERROR_LOCATION);
    return;
  }
  // The end of the stream ends a body only when nothing said how long it is. A body whose
  // length or chunk framing promised more was cut off, and must not pass for a whole one.
  if (chunkedResponse_ ||
      safe_convert::stringTo<std::uint64_t>(response_.headerValue("Content-Length"))) {
    handleError(systemError(boost::system::errc::protocol_error,
                            "Connection closed before the whole body arrived", ERROR_LOCATION));
    return;
  }
  completeResponse();
}

template <typename SocketService>
void AsyncClient<SocketService>::consumeChunkedContent() {
  if (!chunkParser_)
    chunkParser_ = boost::make_shared<ChunkParser>();
  std::deque<std::shared_ptr<std::string>> parsed;
  std::string_view bytes = detail::readableBytes(responseBuffer_);
  bool complete = chunkParser_->parse(bytes.data(), bytes.size(), &parsed);
  // The parser keeps a partly received chunk itself; after the end the rest is not wanted.
  responseBuffer_.consume(bytes.size());
  if (chunkParser_->hasFailed()) {
    // Broken framing must not pass for a complete body.
    handleError(
        systemError(boost::system::errc::protocol_error, "Malformed chunked body", ERROR_LOCATION));
    return;
  }

  std::deque<std::shared_ptr<std::string>> chunks;
  for (auto& chunk : parsed) {
    if (chunk->size() <= detail::kMaxChunkPiece) {
      chunks.push_back(std::move(chunk));
      continue;
    }
    for (std::size_t at = 0; at < chunk->size(); at += detail::kMaxChunkPiece)
      chunks.push_back(std::make_shared<std::string>(chunk->substr(at, detail::kMaxChunkPiece)));
  }

  if (!deliverChunks(chunks, complete))
    return;
  if (failIfBodyOverLimit())
    return;
  if (complete)
    completeResponse();
  else
    readMoreContent();
}

template <typename SocketService>
bool AsyncClient<SocketService>::deliverChunks(std::deque<std::shared_ptr<std::string>>& chunks,
                                               bool complete) {
  while (!chunks.empty()) {
    if (chunkHandler_) {
      if (!chunkHandler_(response_, *chunks.front())) {
        auto state = boost::make_shared<ChunkState>();
        state->chunks = std::move(chunks);
        state->complete = complete;
        chunkState_ = state;
        return false;
      }
      // The handler may have closed the client; nothing more is delivered then.
      if (isClosed())
        return false;
    } else {
      response_.appendBody(chunks.front()->data(), chunks.front()->size());
    }
    chunks.pop_front();
  }
  chunkState_.reset();
  return true;
}

template <typename SocketService>
void AsyncClient<SocketService>::resumeDelivery() {
  if (!chunkState_ || stopIfClosed())
    return;
  // Held here: a second pause replaces chunkState_ while its queue is being delivered.
  boost::shared_ptr<ChunkState> state = chunkState_;
  bool complete = state->complete;
  if (!deliverChunks(state->chunks, complete))
    return;
  if (complete)
    completeResponse();
  else
    readMoreContent();
}

template <typename SocketService>
void AsyncClient<SocketService>::startRequestDeadline() {
  if (!detail::isFiniteDuration(requestTimeout_) ||
      requestTimeout_ < boost::posix_time::microseconds(1000))
    return;
  auto timer = boost::make_shared<boost::asio::system_timer>(ioContext_);
  timer->expires_at(detail::expiryAfter(requestTimeout_));
  requestDeadlineTimer_ = timer;
  timer->async_wait(boost::asio::bind_executor(
      *activeStrand_, [self = sharedSelf()](const boost::system::error_code& ec) {
        VX_CLIENT_GUARDED(self, self->handleRequestDeadline(ec));
      }));
}

template <typename SocketService>
void AsyncClient<SocketService>::handleRequestDeadline(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted)
    return;
  handleError(systemError(boost::system::errc::timed_out, ERROR_LOCATION));
}

template <typename SocketService>
void AsyncClient<SocketService>::cancelRequestDeadline() {
  if (!requestDeadlineTimer_)
    return;
  boost::asio::post(
      ioContext_, boost::asio::bind_executor(*activeStrand_, [self = sharedSelf(),
                                                              timer = requestDeadlineTimer_] {
        try {
          timer->cancel();
        } catch (const boost::system::system_error& e) {
          if (log::isLogLevel(log::LogLevel::DEBUG)) {
            log::logDebugMessage(
                std::string("error cancelling AsyncClient request deadline: ") + e.what(),
                ERROR_LOCATION);
          }
        }
      }));
}

template <typename SocketService>
void AsyncClient<SocketService>::handleConnectionFailure(const Error& error) {
  if (stopIfClosed())
    return;
  Error other;
  if (!maybeRetryConnection(error, &other))
    handleError(other ? other : error);
}

template <typename SocketService>
bool AsyncClient<SocketService>::maybeRetryConnection(const Error& error, Error* other) {
  namespace errc = boost::system::errc;
  bool retriable = error == systemError(errc::no_such_file_or_directory, ErrorLocation()) ||
                   error == systemError(errc::connection_refused, ErrorLocation()) ||
                   isRetriableConnectionError(error);
  if (!retriable)
    return false;
  const ConnectionRetrySettings& settings = connectionRetrySettings_;
  if (settings.maxRetryDuration.is_not_a_date_time())
    return false;
  // Without a finite wait there is nothing to schedule; the failure is reported at once.
  if (!detail::isFiniteDuration(settings.retryInterval))
    return false;

  bool firstAttempt = false;
  if (retryDeadline_.is_not_a_date_time()) {
    retryDeadline_ =
        boost::posix_time::microsec_clock::universal_time() + settings.maxRetryDuration;
    firstAttempt = true;
  }
  if (settings.recoveryHandler) {
    Error recoveryError = settings.recoveryHandler(request_, firstAttempt);
    if (recoveryError) {
      if (other != nullptr)
        *other = recoveryError;
      return false;
    }
  }
  if (boost::posix_time::microsec_clock::universal_time() < retryDeadline_)
    return scheduleRetry();
  return false;
}

template <typename SocketService>
bool AsyncClient<SocketService>::scheduleRetry() {
  try {
    connectionRetryTimer_.expires_at(detail::expiryAfter(connectionRetrySettings_.retryInterval));
    connectionRetryTimer_.async_wait(boost::asio::bind_executor(
        *activeStrand_, [self = sharedSelf()](const boost::system::error_code& ec) {
          VX_CLIENT_GUARDED(self, self->handleConnectionRetryTimer(ec));
        }));
    return true;
  } catch (const boost::system::system_error& e) {
    log::logError(Error(e.code(), ERROR_LOCATION));
  } catch (const std::exception& e) {
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    log::logErrorMessage("Unexpected exception: <no information available>", ERROR_LOCATION);
  }
  return false;
}

template <typename SocketService>
void AsyncClient<SocketService>::handleConnectionRetryTimer(const boost::system::error_code& ec) {
  // A request that ended meanwhile (its deadline, or the caller's close) gets no new attempt:
  // the server must never see a request whose failure was already reported.
  if (stopIfClosed())
    return;
  if (!ec)
    connectAndWriteRequest();
  else
    handleErrorCode(ec, ERROR_LOCATION);
}

}  // namespace core::http

#endif  // CORE_HTTP_ASYNC_CLIENT_IMPL_HPP
